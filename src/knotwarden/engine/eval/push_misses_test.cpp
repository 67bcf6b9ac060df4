// Calls of the push form (`local.m(x)`, `local.name.m(x)`, `local[i].m(x)`)
// whose method does not append: the register machine's Push instructions
// miss and make the call as any other method call, on the machine where
// the method is a script's, held to the general road.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

Engine method_engine(std::uint64_t limit, OptLevel level) {
  Engine engine = Engine::for_scripts(limit, limit, limit);
  engine.global_modules.push_back(thread_standard_module());
  engine.optimization_level = level;
  return engine;
}

// Built from their dimensions (the method's body: a value of `this`, a
// change of `this`, a failure part-way, a call of another method, one that
// declares; the root: a map, a map's entry, an array's item, a root that
// changes type part-way; the item: a local, a literal, a captured local)
// in a loop, in a function body and on the top-level list, at every
// operation limit, with and without data limits.
TEST(PushMissTest, GeneratedScriptMethodsOfThePushFormMatchTheGeneralRoad) {
  const char* const bodies[] = {
      "this.v + x",
      "this.v += x; this.v",
      "if x == 2 { throw \"at \" + x; } this.v * x",
      "let t = x * 2; this.w = t; t + this.v",
      "this.g(x) + 1",
  };
  struct Root {
    const char* decl;  // declares `o`
    const char* call;  // `%` is the item
  };
  const Root roots[] = {
      {"let o = #{v: 1};", "o.f(%)"},
      {"let o = #{e: #{v: 2}};", "o.e.f(%)"},
      {"let o = [#{v: 3}];", "o[0].f(%)"},
      {"let o = #{v: 1}; let z = 0;", "o[z].f(%)"},  // not a map's item: the chain's error
  };
  const char* const items[] = {"i", "7", "c"};
  std::vector<std::string> scripts;
  for (const char* body : bodies) {
    const std::string fns = std::string("fn f(x) { ") + body + " } fn g(y) { this.v - y } let c = 4; let h = || c; ";
    for (const Root& root : roots) {
      for (const char* item : items) {
        std::string call = root.call;
        call.replace(call.find('%'), 1, item);
        scripts.push_back(fns + root.decl + " let s = 0; for i in 0..4 { s += " + call + "; } [s, o]");
        scripts.push_back(fns + "fn run(i) { " + root.decl + " " + call + " } [run(1), run(3)]");
        scripts.push_back(fns + root.decl + " let i = 1; let a = " + call + "; let b = " + call + "; [a, b, o]");
        scripts.push_back(fns + root.decl + " let s = 0; for i in 0..4 { try { s += " + call +
                          "; } catch (e) { s -= 100; } } s");
      }
    }
  }
  // The root changes type under the loop, and a method of that name that
  // appends stays a push.
  scripts.push_back("fn f(x) { this.v + x } let o = #{v: 1}; let s = []; for i in 0..4 { s.push(o.f(i)); "
                    "if i == 1 { o = [1]; } } s");
  scripts.push_back("fn push(x) { this.v + x } let o = #{v: 1}; let s = 0; for i in 0..3 { s += o.push(i); } s");
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return method_engine(0, level); });
  }
  testing::expect_scripts_same_as_general(std::vector<std::string>(scripts.begin(), scripts.begin() + 24),
                                          [] { return method_engine(8, OptLevel::Basic); });
}

}  // namespace
}  // namespace knotwarden::engine
