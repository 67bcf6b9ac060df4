// A loop body's declarations let go at the end of each pass: one scalar
// (let go in line), a text, a container, a closure and a value a closure
// captures (a shared cell), two declarations, a body in a function's frame
// and in an `eval`'d text, and a run whose host binds names first. Each
// held to the general road at every operation limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal {
namespace {

TEST(PassDeclarationsTest, DeclarationsLetGoEachPassMatchTheGeneralRoadAtEveryLimit) {
  const std::vector<std::string> bodies = {
      "let w = i * 2; s += w;",
      "let w = \"ab\"; s += w.len();",
      "let w = [i]; s += w.len() + w[0];",
      "let w = || i; s += w.call();",
      "let w = i; let c = || w; s += c.call();",
      "let w = i; let v = w + 1; s += v;",
      "if i % 2 == 0 { let w = i; s += w; } else { let w = [i, i]; s += w.len(); }",
      "let w = i; if w == 3 { continue; } s += w;",
  };
  std::vector<std::string> scripts;
  for (const std::string& body : bodies) {
    const std::string loop = "for i in 0..6 { " + body + " }";
    scripts.push_back("let s = 0; " + loop + " s");
    scripts.push_back("fn f(n) { let s = 0; " + loop + " s } f(6) + f(6)");
    scripts.push_back("let s = 0; eval(\"" + testing::filled(loop, "\"", "\\\"") + "\"); s");
  }
  testing::expect_scripts_same_as_general_at_both_levels(scripts, [](OptLevel level) {
    Engine engine = Engine::for_scripts();
    engine.optimization_level = level;
    engine.global_modules.push_back(thread_standard_module());
    return engine;
  });
}

}  // namespace
}  // namespace knotwarden::engine::internal
