// The statements the register machine runs itself rather than handing them
// to the tree: constant and exported declarations, `throw`, `return`
// outside a function's own frame, `break` with a value, switches whose
// guards are evaluated, and blocks and `try`s nested to any depth. Each is
// generated in every place a program is made and held to the general road
// at every operation limit.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal {
namespace {

using testing::expect_same_as_general;
using testing::run_text;
using testing::use_general_path;

Engine statement_engine(OptLevel level) {
  Engine engine = Engine::for_scripts(0, 0, 0);
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

// The statements the compile's programs leave to the tree, by name, in the
// top level's program and every function's: "" where there are none.
std::string statements_left_to_the_tree(Engine& engine, std::string_view script) {
  auto ast = compile(engine, script);
  if (!ast) return "parse: " + ast.error()->debug();
  const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(*ast, engine);
  if (programs == nullptr) return "no programs";
  std::vector<const Program*> made;
  // (A top level of one expression makes none: the tree's call is all.)
  if (programs->top_level() != nullptr) made.push_back(programs->top_level());
  if (ast->lib) {
    for (const auto& def : ast->lib->script_functions()) {
      const ScriptPrograms::Found f = programs->function(*def);
      if (f.program == nullptr) return "no program of " + def->name.str();
      made.push_back(f.program);
    }
  }
  std::string left;
  for (const Program* p : made) {
    for (const Insn& in : p->code) {
      // (A closure's captures, `Share`, are made into cells by the tree's
      // statement still: no statement of the kinds these tests list.)
      if (in.op == RegOp::Untaken && in.b != 0 && static_cast<const Stmt*>(in.node)->kind() == StmtKind::Share) {
        continue;
      }
      if (in.op == RegOp::Untaken && in.b != 0) left += std::string(" ") + reg_op_name(in.op);
    }
  }
  return left;
}

// A statement of the kinds the road takes, over `n` (a loop's variable or a
// parameter) and the accumulator `s`. Some fail for some `n` only, so that
// a run meets both the failure and the way past it.
const char* const kStatements[] = {
    // Constants, read after and, for one `n`, written to.
    "const c = n * 2; s += c;",
    "const c = n; if n == 2 { const d = c + 1; s += d; } s += c;",
    "if n == 3 { const c = [n]; c.push(1); } s += 1;",
    // `throw` caught in place, caught by a `try` around, or not at all.
    "try { if n % 2 == 0 { throw n; } s += 1; } catch (e) { s += e * 10; }",
    "try { try { throw n + 1; } catch (e) { throw e * 2; } } catch (f) { s += f; }",
    "if n == 4 { throw \"four: \" + n; } s += n;",
    "try { throw; } catch (e) { s += 1; }",
    // `return`: a function's, or the run's at the top level and in a loop.
    "if n == 2 { return s + 100; } s += n;",
    "if n > 9 { return; } s += 1;",
    // Guards evaluated: key and range cases, a guard that fails falling on
    // to the next case or the default, one that is no bool.
    "switch n % 4 { 0 if s > 2 => s += 10, 1 | 2 if n > 1 => { s += n; } 3 if s > 100 => s -= 1, _ => s += 1 }",
    "switch n { 0..2 if s == 0 => s += 5, 1..4 if n != 2 => { let t = n * 3; s += t; } _ => s += 1 }",
    "switch n { 3 if n => s += 1, _ => s += 2 }",
    "switch \"k\" + n { \"k1\" if s >= 0 => s += 7, \"k2\" if false => s += 8, _ => {} }",
    "switch n { 1 if s > 0 && n < 5 || s == 0 => s += 3, 1 => s += 4, _ => s -= 1 }",
};

// `break` with a value, and `continue`, where a loop is around them.
const char* const kLoopStatements[] = {
    "if s > 5 { break s * 2; } s += n;",
    "if n == 1 { continue; } if n == 3 { break; } s += n;",
    "switch n { 2 if s > 0 => { break n + s; } _ => s += n }",
};

// The places a program is made for: the top level, a function, loops of
// each kind (whole, nested in another, in a function whose value the loop
// is), a `try` in a loop, and a function called from a loop.
struct Place {
  const char* before;
  const char* after;
  bool loop;
  // The loop is its function's or the script's value.
  bool valued = false;
};
const Place kPlaces[] = {
    {"let s = 0; let n = 3; ", " s", false},
    {"fn f(n) { let s = 0; ", " s } f(1) + f(2) * 10 + f(4) * 100", false},
    {"let s = 0; for n in 0..6 { ", " } s", true},
    {"let s = 0; let n = 0; while n < 6 { n += 1; ", " } s", true},
    {"let s = 0; let n = 0; do { n += 1; ", " } until n >= 5; s", true},
    {"let s = 0; for k in 0..2 { for n in 0..4 { ", " } s += 1; } s", true},
    {"fn f() { let s = 0; for n in 0..6 { ", " } } let r = f(); r", true, true},
    // (Over an array the tree's loop runs the passes, its value handed back.)
    {"fn f() { let s = 0; for n in [0, 1, 2, 3, 4, 5] { ", " } } let r = f(); r", true, true},
    {"fn f() { let s = 0; let n = 0; while n < 6 { n += 1; ", " } } let r = f(); r", true, true},
    {"fn f() { let s = 0; let n = 0; do { n += 1; ", " } while n < 5 } let r = f(); [r, s]", true, true},
    {"let s = 0; for n in 0..6 { ", " }", true, true},
    {"let s = 0; for n in [5, 4, 3, 2, 1, 0] { ", " }", true, true},
    {"let s = 0; let n = 0; loop { n += 1; if n > 6 { break -1; } ", " }", true, true},
    {"let s = 0; for n in 0..5 { try { ", " } catch (e) { s += 100; } } s", true},
    {"fn g(n, s) { ", " s } let s = 0; for n in 0..5 { s += g(n, s); } s", false},
};

// The statement inside `depth` blocks.
std::string nested(std::string_view statement, std::size_t depth) {
  std::string out;
  for (std::size_t k = 0; k < depth; ++k) out += "{ ";
  out += statement;
  for (std::size_t k = 0; k < depth; ++k) out += " }";
  return out;
}

// `try`s nested `depth` deep around a `throw`, each `catch` throwing on
// what it caught plus one but the outermost; and `for` loops of one pass
// nested as deep around a `break` with a value of the innermost and a
// `continue` of the outermost: more than a frame keeps room for in itself.
std::string nested_tries(std::size_t depth) {
  std::string out;
  for (std::size_t k = 0; k < depth; ++k) out += "try { ";
  out += "if n % 2 == 1 { throw n; } s += 1;";
  for (std::size_t k = 0; k < depth; ++k) out += k + 1 < depth ? " } catch (e) { throw e + 1; }" : " } catch (e) { s += e; }";
  return out;
}
std::string nested_loops(std::size_t depth) {
  std::string out;
  for (std::size_t k = 0; k < depth; ++k) out += "for q" + std::to_string(k) + " in 0..1 { ";
  out += "s += n; if s > 4 { break s; }";
  for (std::size_t k = 0; k < depth; ++k) out += k == 0 ? " }" : " if n == 2 { continue; } }";
  return out;
}

std::vector<std::string> generated_scripts(std::size_t depth) {
  std::vector<std::string> scripts;
  for (const Place& place : kPlaces) {
    const auto add = [&](std::string_view statement) {
      scripts.push_back(place.before + nested(statement, depth) + place.after);
    };
    for (const char* s : kStatements) add(s);
    // (Deeper than the frame's room, within the parser's depth.)
    if (depth == 0) {
      add(nested_tries(kMaxBlocks + 2));
      add(nested_loops(kMaxBlocks + 2));
    }
    if (place.loop) {
      for (const char* s : kLoopStatements) add(s);
    }
  }
  return scripts;
}

TEST(StatementProgramsTest, GeneratedStatementsMatchTheGeneralRoadAtEveryLimit) {
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (const std::size_t depth : {0u, 2u, 9u}) {
      for (const std::string& script : generated_scripts(depth)) {
        Engine fast = statement_engine(level);
        Engine general = statement_engine(level);
        use_general_path(general);
        expect_same_as_general(fast, general, script.c_str());
      }
    }
  }
}

// The generated statements leave nothing to the tree in the programs the
// compile makes, a loop whose value is wanted among them.
TEST(StatementProgramsTest, GeneratedStatementsAreTheProgramsOwn) {
  for (const std::size_t depth : {0u, 2u, 9u}) {
    for (const std::string& script : generated_scripts(depth)) {
      Engine engine = statement_engine(OptLevel::Basic);
      EXPECT_EQ(statements_left_to_the_tree(engine, script), "") << script;
    }
  }
}

// The text of a statement as a script's string literal.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Each statement `eval`'d where it stood (none of a loop's: a text has no
// loop around it), its text's top-level list a program of the script's: at
// every limit, and again in later runs of the same compiled script, which
// take the text's tree and programs as the first run left them.
TEST(StatementProgramsTest, GeneratedEvaldStatementsMatchTheGeneralRoad) {
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (const Place& place : kPlaces) {
      for (const char* statement : kStatements) {
        const std::string script =
            std::string(place.before) + "eval(" + quoted(statement) + ");" + place.after;
        Engine fast = statement_engine(level);
        Engine general = statement_engine(level);
        use_general_path(general);
        expect_same_as_general(fast, general, script.c_str());
        fast.max_operations = general.max_operations = 0;
        auto ast = compile(fast, script);
        ASSERT_TRUE(ast.has_value()) << script;
        RunStats full;
        const std::string expected = run_text(general, script, &full);
        for (int run = 0; run < 3; ++run) {
          RunStats stats;
          auto r = run_ast(fast, *ast, stats);
          const std::string got = r ? "value: " + debug_dynamic(*r)
                                    : "error: " + std::string(r.error()->variant_name()) + ": " + r.error()->message();
          EXPECT_EQ(got, expected) << script << " run " << run;
          EXPECT_EQ(stats.operations, full.operations) << script << " run " << run;
        }
      }
    }
  }
}

// Constants and exported variables of the top level: read by functions
// through the run's constants, captured by a closure, written to (a
// failure), shadowed in a block, declared again at the same level.
TEST(StatementProgramsTest, TopLevelConstantsAndExportsMatchTheGeneralRoad) {
  const char* const scripts[] = {
      "const K = 5; fn f(x) { x + global::K } f(1) + f(2)",
      "const K = 5; fn f(x) { x + K } f(1)",
      "const K = [1, 2]; fn f() { global::K.len() } let s = f(); s + K[1]",
      "const K = 5; let g = |x| x * K; g.call(3)",
      "const K = [5]; K.push(6); K",
      "const K = 5; { const K = K + 1; K } + K",
      "const K = 1; const K = K + 1; fn f() { global::K } f() + K",
      "export const E = 3; export let V = 4; E + V",
      "let v = 1; const C = v; v += 1; C * 10 + v",
      "const K = 2; for i in 0..3 { const K = K * i; } K",
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (const char* script : scripts) {
      Engine fast = statement_engine(level);
      Engine general = statement_engine(level);
      use_general_path(general);
      expect_same_as_general(fast, general, script);
      Engine listed = statement_engine(level);
      EXPECT_EQ(statements_left_to_the_tree(listed, script), "") << script;
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal
