// What the compile of a long script keeps, a line at a time: a script of a
// declaration per line keeps about the same bytes a line whatever its
// length, so that nothing the compile makes or keeps grows with the lines
// before it (a table grown past its need, a record kept twice, a search
// that allocates). Measured by the heap's bytes in use, never by time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "knotwarden/base/os/process_memory.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

// The declarations, as line i writes them.
std::string line(int kind, int i) {
  const std::string n = std::to_string(i);
  const std::string prev = std::to_string(i > 0 ? i - 1 : 0);
  switch (kind) {
    case 0: return "let v" + n + " = |x| x + " + n + ";\n";
    case 1: return "let v" + n + " = v" + prev + " + 1;\n";
    default: return "const v" + n + " = " + (i > 0 ? "v" + prev + " + 1" : std::string("1")) + ";\n";
  }
}

std::string lines_script(int kind, int lines, bool in_function) {
  std::string s = in_function ? "fn lines() {\nlet v0 = 0;\n" : "let v0 = 0;\n";
  for (int i = 1; i < lines; ++i) s += line(kind, i);
  s += in_function ? "0 }\nlines()" : "0";
  return s;
}

// Bytes the compiled script holds, a line.
double kept_bytes_a_line(Engine& engine, const std::string& script, int lines) {
  const std::uint64_t before = base::os::heap_bytes_in_use();
  EngineResult<Ast> ast = compile(engine, script);
  const std::uint64_t after = base::os::heap_bytes_in_use();
  EXPECT_TRUE(ast.has_value());
  return static_cast<double>(after - before) / lines;
}

TEST(CompileMemoryTest, EachLineKeepsTheSameBytesAtEveryLength) {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  for (const int kind : {0, 1, 2}) {
    for (const bool in_function : {false, true}) {
      const double small = kept_bytes_a_line(engine, lines_script(kind, 2000, in_function), 2000);
      const double large = kept_bytes_a_line(engine, lines_script(kind, 32000, in_function), 32000);
      EXPECT_LT(large, small * 1.1) << "kind " << kind << (in_function ? " in a function" : "");
      EXPECT_GT(large, small * 0.5) << "kind " << kind << (in_function ? " in a function" : "");
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine
