// Statements a register program runs itself that it once handed to the
// tree whole: loops with nothing in their bodies (`for` over every kind of
// item, `while`, `do`), exports, and blocks whose value is taken that hold
// a loop's `break` or `continue`, or statements, where other values are
// live. Generated from their dimensions and held
// to the general road at every operation limit; the programs made for them
// hold no statement for the tree.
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
#include "knotwarden/engine/eval/testing/programs_made.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal {
namespace {

using testing::expect_same_as_general;
using testing::expect_scripts_same_as_general_at_both_levels;
using testing::use_general_path;

// A loop with no end runs into this limit, on both roads alike.
constexpr std::uint64_t kLimit = 400;

Engine loop_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  engine.max_operations = kLimit;
  return engine;
}

// What a `for` loop goes over: ranges with passes and without, an array,
// an empty one, a string of more than one byte a character, an iterator
// of the packages, a computed range, and items no loop takes (a map, an
// integer, unit: made at run time, since a literal one fails the compile),
// whose error stands where the item does.
const char* const kItems[] = {
    "0..5",       "0..=0", "5..0", "[1, 2, 3]", "[]",     "\"h\u00e9llo\"", "range(0, 10, 3)",
    "7.bits(0, 3)", "0..a.len()", "[#{x: 1}][0]", "a.len()", "a.get(9)",
};
// The empty loops: `for` with and without a counter; `while`, `do while`
// and `do until` whose tests change the array they read (so they end),
// a test that is no bool, and loops with no test that end at the limit.
std::vector<std::string> empty_loops() {
  std::vector<std::string> out;
  for (const char* item : kItems) {
    out.push_back(std::string("for x in ") + item + " {}");
    out.push_back(std::string("for (x, i) in ") + item + " { }");
  }
  for (const char* loop : {
           "while a.len() > 0 && a.pop() > 0 {}",
           "while a.len() > 5 {}",
           "do {} while a.len() > 0 && a.pop() > 0",
           "do { } until a.len() == 0 || a.pop() < 0",
           "do {} until a",
           "while a {}",
           "loop {}",
           "while true {}",
       }) {
    out.push_back(loop);
  }
  return out;
}

// Where the loop stands (LOOP): the top level, its last statement (whose
// value is the loop's), a function's body and its last statement, another
// loop's body, an `if`'s branch, a value block, a `try`.
const char* const kLoopPlaces[] = {
    "let a = [3, 2, 1]; let s = 1; LOOP; s + a.len()",
    "let a = [3, 2, 1]; let s = 1; LOOP",
    "fn f(a) { let s = 2; LOOP; s + a.len() } f([3, 2, 1]) + f([])",
    "fn f(a) { LOOP } [f([3, 2, 1]), f([1])]",
    "let s = 0; for k in 0..2 { let a = [3, 2, k]; LOOP; s += a.len(); } s",
    "let a = [3, 2, 1]; let s = 0; if a.len() > 1 { LOOP; s = 5; } else { s = 6; } s",
    "let a = [3, 2, 1]; let v = { let w = 4; LOOP; w + a.len() }; v",
    "let a = [3, 2, 1]; let s = 0; try { LOOP; s = 1; } catch (e) { s = 2; } s",
};

std::vector<std::string> loop_scripts() {
  std::vector<std::string> out;
  for (const char* place : kLoopPlaces) {
    for (const std::string& loop : empty_loops()) out.push_back(testing::filled(place, "LOOP", loop));
  }
  return out;
}

// Exports on the top level: a variable, under an alias, twice, a
// constant, one declared exported, a name not there (its error at the
// name), the last statement (unit its value), after a block and a loop.
const char* const kExports[] = {
    "let x = 1; export x; x + 1",
    "let x = 1; export x as y; export x as y; x",
    "const K = 3; export K as k; let z = K; export z; z",
    "export let x = 1; export x as y;",
    "let x = 1; export nope; x",
    "let x = 1; { let q = 2; x += q; } export x as y",
    "let x = 0; for i in 0..3 { x += i; } export x; let y = 2; export y as x; x * y",
    "fn f() { 1 } let x = f(); export x; export f;",
};

// Blocks whose value is taken (VALUE, the control CONTROL inside) in the
// body of each kind of loop: the block declared into, added to a local,
// as a test's value, as a switch's arm (whose block the optimizer may end
// with the control), and a block in a block; the control taken at some
// passes only, with work before and after it.
std::vector<std::string> value_block_scripts() {
  const char* const uses[] = {
      "let v = { let w = n * 2; if n == 2 { CONTROL; } w + 1 }; s += v;",
      "s += { if n % 2 == 1 { s += 100; CONTROL; } n };",
      "let t = { if n == 3 { CONTROL; } n > 0 }; if t { s += 10; }",
      "s += switch n { 1 => { CONTROL; 0 } _ => { n * 3 } };",
      "let v = { let u = { if n >= 2 { CONTROL; } n }; u + 1 }; s += v;",
  };
  const char* const loops[] = {
      "for n in 0..5 { BODY }",
      "for (n, c) in 0..5 { s += c; BODY }",
      "for n in [0, 1, 2, 3, 4] { BODY }",
      "let n = 0; while n < 5 { n += 1; BODY }",
      "let n = 0; do { n += 1; BODY } until n >= 5;",
      "let n = 0; loop { n += 1; if n > 5 { break; } BODY }",
  };
  const char* const places[] = {
      "let s = 0; LOOP s",
      "fn f(k) { let s = k; LOOP s } f(1) + f(2)",
      "let s = 0; for k in 0..2 { LOOP s += k; } s",
  };
  std::vector<std::string> out;
  for (const char* place : places) {
    for (const char* loop : loops) {
      for (const char* use : uses) {
        for (const char* control : {"break", "continue"}) {
          out.push_back(testing::filled(place, "LOOP", testing::filled(loop, "BODY", testing::filled(use, "CONTROL", control))));
        }
      }
    }
  }
  return out;
}

// Blocks whose value is an operand while other values are live (OPERAND
// the place, BLOCK the block): a binary operator's right side, a call's
// middle argument, an array's and a map's item, an interpolated part, a
// method's argument, an index, a test's right side; each block's
// statements making values of their own (declarations, assignments to a
// local, an element and a chain, a loop, a switch, a `try` that catches,
// a call, a block), and a `break` or a `continue` of the loop around.
std::vector<std::string> operand_block_scripts() {
  const char* const operands[] = {
      "s += n * 100 + BLOCK;",
      "s += g(n, BLOCK, n + 1);",
      "s += [n, n + 1, BLOCK][2];",
      "s += #{a: n, b: BLOCK, c: n + 2}.b;",
      "s += `${n}:${BLOCK}`.len();",
      "a.push(BLOCK); s += a[-1];",
      "s += [7, 8, 9, 10, 11, 12][BLOCK % 6];",
      "if n + 1 < BLOCK { s += 1000; }",
  };
  const char* const blocks[] = {
      "{ let t = n * 2; t += 1; if t > 3 { t -= 1; } t }",
      "{ a[0] = n + 4; a[0] * 2 }",
      "{ m.k.z += n; m.k.z }",
      "{ let u = 0; for j in 0..n { u += j; } u }",
      "{ let q = switch n % 3 { 0 => 5, 1 => { let r = n; r * 2 } _ => 9 }; q + 1 }",
      "{ let c = 0; try { if n == 2 { throw n; } c = 1; } catch (e) { c = e * 10; } c }",
      "{ g(n, n, n); { let z = n + 3; z } }",
      "{ if n == 3 { continue; } n + 5 }",
      "{ let w = n; if w == 4 { break; } w * 3 }",
  };
  const char* const places[] = {
      "fn g(x, y, z) { x + y * 2 + z * 3 } let s = 0; let a = [0]; let m = #{k: #{z: 1}}; "
      "for n in 0..6 { OPERAND } [s, a.len()]",
      "fn g(x, y, z) { x + y * 2 + z * 3 } fn f(k) { let s = k; let a = [0]; let m = #{k: #{z: 1}}; "
      "let n = 0; while n < 6 { n += 1; OPERAND } s } f(1) + f(2)",
  };
  std::vector<std::string> out;
  for (const char* place : places) {
    for (const char* operand : operands) {
      for (const char* block : blocks) out.push_back(testing::filled(place, "OPERAND", testing::filled(operand, "BLOCK", block)));
    }
  }
  return out;
}

TEST(LoopsAndExportsTest, GeneratedFormsMatchTheGeneralRoadAtEveryLimit) {
  std::vector<std::string> scripts = loop_scripts();
  for (const char* s : kExports) scripts.emplace_back(s);
  for (const std::string& s : value_block_scripts()) scripts.push_back(s);
  for (const std::string& s : operand_block_scripts()) scripts.push_back(s);
  expect_scripts_same_as_general_at_both_levels(scripts, loop_engine);
}

// None of them is a statement, or a block's value, the machine hands to
// the tree.
TEST(LoopsAndExportsTest, TheFormsAreTheProgramsOwn) {
  std::vector<std::string> scripts = loop_scripts();
  for (const char* s : kExports) scripts.emplace_back(s);
  for (const std::string& s : value_block_scripts()) scripts.push_back(s);
  for (const std::string& s : operand_block_scripts()) scripts.push_back(s);
  for (const std::string& script : scripts) {
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
      Engine engine = loop_engine(level);
      auto ast = compile(engine, script);
      ASSERT_TRUE(ast.has_value()) << script;
      const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(*ast, engine);
      ASSERT_NE(programs, nullptr) << script;
      if (ast->lib) {
        for (const auto& def : ast->lib->script_functions()) {
          // (The optimizer may leave nothing of a body that only loops
          // over constants.)
          ASSERT_TRUE(def->body.statements.empty() || programs->function(*def).program != nullptr) << script;
        }
      }
      for (const Program* p : testing::programs_made(*ast, *programs)) {
        for (const Insn& in : p->code) {
          EXPECT_TRUE(in.op != RegOp::Untaken || (in.b == 0 && static_cast<const Expr*>(in.node)->kind() != ExprKind::Stmt))
              << script << "\n" << dump_program(*p);
        }
      }
    }
  }
}

// What the loops give, read by hand: an empty body still counts a pass,
// so a loop with no end stops at the limit where the body stands.
TEST(LoopsAndExportsTest, EmptyLoopsCountTheirPassesAndEndAtTheLimit) {
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    Engine engine = loop_engine(level);
    testing::check_table(
        engine,
        {
            {"let a = [3, 2, 1]; while a.len() > 0 && a.pop() > 0 {} a", "value: []"},
            {"let a = [3, -2, 1]; do {} until a.len() == 0 || a.pop() < 0; a", "value: [3]"},
            {"let n = 0; for x in \"h\u00e9llo\" {} for (x, i) in [1, 2] {} n", "value: 0"},
            {"let m = #{x: 1}; for x in m {}", "error: ErrorFor: For loop expects iterable type (line 1, position 27)"},
            {"let s = 0; loop {}", "error: ErrorTooManyOperations: Too many operations (line 1, position 17)"},
            {"let x = 1; export nope; x", "error: ErrorVariableNotFound: Variable not found: nope (line 1, position 19)"},
        });
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal
