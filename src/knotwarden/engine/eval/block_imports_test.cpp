// Imports inside the blocks a register program opens (an `if`'s branches,
// a block, a switch's arm, a `try` and its `catch`, a block's value, a
// function's body) and on the top-level list's own level, which the
// machine runs itself (ImportModule): the module found and pushed for the
// block, the block's resolution cache level made anew, both put back
// when it ends (the list's, never). Generated from their
// dimensions and held to the general road at every operation limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/programs_made.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal {
namespace {

using testing::expect_same_as_general;
using testing::expect_scripts_same_as_general_at_both_levels;
using testing::use_general_path;

Engine import_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  engine.module_resolver = std::make_shared<testing::FactorModulesResolver>();
  return engine;
}

// The imports: one module, one under an alias, two (the newest's g
// answering), a module not found, a path that is no string.
const char* const kImports[] = {
    "import \"g\";", "import \"h\" as m; s += m::g(1);", "import \"g\"; import \"h\";",
    "import \"nowhere\";", "import 5;",
};
// The blocks an import sits in (BODY): the block's statements are the
// import between calls of g, whose answer the import changes; after the
// block, g is called again where a failure is caught (the import gone,
// none answers).
const char* const kBlocks[] = {
    "if n > 0 { BODY }",
    "if n < 0 { s += 1; } else { BODY }",
    "{ BODY }",
    "{ { BODY } s += g(n); }",
    "switch n % 2 { 0 => { BODY } _ => { s += 3; BODY } }",
    "try { BODY } catch (e) { s += 7; }",
    "try { throw n; } catch (e) { s += e; BODY }",
    "s += { BODY 5 };",
};
const char* const kBodies[] = {
    "IMPORT s += g(n);",
    "s += 1; IMPORT s += g(n); s += g(n + 1);",
};
// Where the block sits: the top level, a loop, a function's body (its
// import then at the body's own level too), a `while` loop in a function.
struct ImportPlace {
  const char* before;
  const char* after;
};
const ImportPlace kImportPlaces[] = {
    {"let s = 0; let n = 2; ", " try { s += g(n); } catch (e) { s += 10000; } s"},
    {"let s = 0; for n in 0..3 { ", " try { s += g(n); } catch (e) { s += 10000; } } s"},
    {"fn f(n) { let s = 0; ", " try { s += g(n); } catch (e) { s += 10000; } s } f(1) + f(2)"},
    {"fn w(k) { let s = 0; let n = 0; while n < k { n += 1; ", " } s } w(3)"},
};

std::vector<std::string> import_scripts() {
  std::vector<std::string> out;
  for (const ImportPlace& place : kImportPlaces) {
    for (const char* block : kBlocks) {
      for (const char* body : kBodies) {
        for (const char* import : kImports) {
          out.push_back(place.before + testing::filled(block, "BODY", testing::filled(body, "IMPORT", import)) + place.after);
        }
      }
    }
    // At a function's own level, before and after a call.
    out.push_back(std::string("fn at_own_level(n) { let s = 0; try { s += g(n); } catch (e) { s += 5; } import \"g\"; ") +
                  "s += g(n); s } " + place.before + "s += at_own_level(3);" + place.after);
  }
  // At the top-level list's own level, before and after a block and a
  // loop that call g.
  for (const char* import : kImports) {
    out.push_back(std::string("let s = 0; try { s += g(1); } catch (e) { s += 5; } ") + import +
                  " s += g(3); { s += g(4); } for n in 0..2 { s += g(n); } s");
  }
  return out;
}

// Imports on a loop's own level, whose passes' blocks the loop opens:
// each pass imports again, and the pass's end puts the import back.
std::vector<std::string> loop_level_import_scripts() {
  std::vector<std::string> out;
  for (const char* import : kImports) {
    out.push_back(std::string("let s = 0; for n in 0..3 { ") + import + " s += g(n); } try { s += g(1); } catch (e) { s += 5; } s");
    out.push_back(std::string("fn f(k) { let s = 0; let n = 0; while n < k { n += 1; ") + import + " s += g(n); } s } f(3)");
  }
  // The loops (LOOP the body): `for` over a range with and without a
  // counter, over an array (the tree's loop), `while`, `do` both ways, and
  // `loop` ended by a `break`; each around a body that imports first, after
  // a call, and after a `continue` some passes take.
  const char* const loops[] = {
      "for n in 0..3 { BODY }",
      "for (n, c) in 1..=3 { s += c; BODY }",
      "for n in [0, 1, 2] { BODY }",
      "let n = 0; while n < 3 { n += 1; BODY }",
      "let n = 0; do { n += 1; BODY } while n < 3;",
      "let n = 0; do { n += 1; BODY } until n >= 3;",
      "let n = 0; loop { n += 1; if n > 3 { break; } BODY }",
  };
  const char* const bodies[] = {
      "IMPORT s += g(n);",
      "try { s += g(n); } catch (e) { s += 1; } IMPORT s += g(n);",
      "if n == 1 { continue; } IMPORT s += g(n); { s += g(n + 1); }",
  };
  // Where the loop stands: the top level, a function, another loop.
  const ImportPlace places[] = {
      {"let s = 0; ", " try { s += g(1); } catch (e) { s += 10000; } s"},
      {"fn f() { let s = 0; ", " try { s += g(1); } catch (e) { s += 10000; } s } f() + f()"},
      {"let s = 0; for k in 0..2 { ", " s += k; } try { s += g(1); } catch (e) { s += 10000; } s"},
  };
  for (const ImportPlace& place : places) {
    for (const char* loop : loops) {
      for (const char* body : bodies) {
        for (const char* import : kImports) {
          out.push_back(place.before + testing::filled(loop, "BODY", testing::filled(body, "IMPORT", import)) + place.after);
        }
      }
    }
  }
  return out;
}

// Imports on the own level of loops the tree runs, whose body is a loop
// body's program: the loop opens each pass's block, and the program
// imports into it. Loops the tree runs stand in text the
// script evaluates and in closures a native function calls back; the
// loops and bodies are the loop-level ones above.
std::vector<std::string> tree_loop_import_scripts() {
  std::vector<std::string> out;
  const char* const loops[] = {
      "for n in 0..3 { BODY }",
      "for (n, c) in 1..=3 { s += c; BODY }",
      "for n in [0, 1, 2] { BODY }",
      "let n = 0; while n < 3 { n += 1; BODY }",
      "let n = 0; do { n += 1; BODY } until n >= 3;",
  };
  const char* const bodies[] = {
      "IMPORT s += g(n);",
      "try { s += g(n); } catch (e) { s += 1; } IMPORT s += g(n);",
      "if n == 1 { continue; } IMPORT s += g(n); if n == 2 { break; } { s += g(n + 1); }",
  };
  for (const char* loop : loops) {
    for (const char* body : bodies) {
      for (const char* import : kImports) {
        const std::string made = testing::filled(loop, "BODY", testing::filled(body, "IMPORT", import));
        std::string quoted;
        for (const char c : made) {
          if (c == '"') quoted += '\\';
          quoted += c;
        }
        out.push_back("let s = 0; eval(\"" + quoted + "\"); try { s += g(1); } catch (e) { s += 10000; } s");
        out.push_back("let t = [1, 2].map(|k| { let s = k; " + made + " s }); t");
      }
    }
  }
  return out;
}

TEST(BlockImportsTest, GeneratedImportsInBlocksMatchTheGeneralRoadAtEveryLimit) {
  std::vector<std::string> scripts = import_scripts();
  for (const std::string& s : loop_level_import_scripts()) scripts.push_back(s);
  for (const std::string& s : tree_loop_import_scripts()) scripts.push_back(s);
  expect_scripts_same_as_general_at_both_levels(scripts, import_engine);
}

// The imports the scripts make in blocks and on loops' own levels are the
// programs' own: only the statements of loops the tree runs (a `for` over
// an array's body, run by the loop's own road) would be handed over.
TEST(BlockImportsTest, ImportsInBlocksAreTheProgramsOwn) {
  std::vector<std::string> scripts = import_scripts();
  for (const std::string& s : loop_level_import_scripts()) scripts.push_back(s);
  for (const std::string& script : scripts) {
    Engine engine = import_engine(OptLevel::Basic);
    auto ast = compile(engine, script);
    ASSERT_TRUE(ast.has_value()) << script;
    const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(*ast, engine);
    ASSERT_NE(programs, nullptr) << script;
    if (ast->lib) {
      for (const auto& def : ast->lib->script_functions()) ASSERT_NE(programs->function(*def).program, nullptr) << script;
    }
    for (const Program* p : testing::programs_made(*ast, *programs)) {
      for (const Insn& in : p->code) {
        EXPECT_TRUE(in.op != RegOp::Untaken) << script << "\n" << dump_program(*p);
      }
    }
  }
}

// A loop body's program, and the top-level program the loop is made in,
// take an import on the body's own level: into the pass the tree's loop
// opened (b 3), or into the pass of the program's own `for` (b 2), where
// the tree's loop once ran the whole body.
TEST(BlockImportsTest, ImportsOnTheLevelOfALoopsBodyAreItsProgramsOwn) {
  Engine engine = import_engine(OptLevel::Off);
  auto ast = compile(engine, "let s = 0; for n in 0..3 { s += 1; import \"g\"; s += g(n); } s");
  ASSERT_TRUE(ast.has_value());
  const std::span<const Stmt> body = ast->body[1].as<ForNode>().flow.body.statements;
  const struct {
    std::unique_ptr<Program> program;
    Reg into;
  } made[] = {{emit_loop_body(body, {true, true}), 3}, {emit_top_level(ast->body, {true, true}), 2}};
  for (const auto& [p, into] : made) {
    ASSERT_NE(p, nullptr);
    const std::string listing = dump_program(*p);
    const auto imports = std::ranges::count_if(p->code, [](const Insn& in) { return in.op == RegOp::ImportModule; });
    const auto into_pass = std::ranges::count_if(
        p->code, [into](const Insn& in) { return in.op == RegOp::ImportModule && in.b == into; });
    EXPECT_EQ(imports, 1) << listing;
    EXPECT_EQ(into_pass, 1) << listing;
    EXPECT_EQ(listing.find("Untaken statement"), std::string::npos) << listing;
  }
}

TEST(BlockImportsTest, AnImportsFunctionsAnswerInItsBlockOnly) {
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
  Engine engine = import_engine(level);
  testing::check_table(
      engine,
      {
          {"let s = []; for n in 1..3 { if n > 1 { import \"g\"; s.push(g(n)); { import \"h\"; s.push(g(n)); } "
           "s.push(g(n)); } try { g(n) } catch (e) { s.push(0); } } s",
           "value: [0, 200, 2000, 200, 0]"},
          {"fn f(n) { import \"h\" as m; m::g(n) + g(n) } [f(1), f(2)]", "value: [2000, 4000]"},
          // (A block of nothing but the import the optimizer may drop.)
          {"let s = 0; for n in 0..2 { try { import \"nowhere\"; s += 100; } catch (e) { s += 1; } } s", "value: 2"},
      });
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal
