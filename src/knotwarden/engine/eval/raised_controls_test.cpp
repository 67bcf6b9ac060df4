// Loops inside a register program whose body may raise a `break` or a
// `continue` the program cannot see as one of its own jumps: a custom
// syntax whose input holds one, and text the body evaluates. The program
// runs such a loop itself (its record takes what is raised as the tree's
// loop takes it); generated from the loop's kind, the way a control
// leaves, the body around it and where the loop stands, and held to the
// general road at every operation limit.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/programs_made.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal::raised_control_cases {
namespace {

using testing::expect_same_as_general;
using testing::expect_scripts_same_as_general_at_both_levels;
using testing::use_general_path;

// A loop the control fails to end runs into this limit, on both roads.
constexpr std::uint64_t kRaisedLimit = 600;

// `when c { ... }` evaluates its block where its condition holds, and
// `twice { ... }` evaluates its block two times: whatever the block
// raises (a `break`, a `continue`, a `return`, a throw, an exit) is the
// form's failure, which the loop around it must take as its own.
Engine raised_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  engine.max_operations = kRaisedLimit;
  EXPECT_TRUE(engine
                  .register_custom_syntax(std::vector<std::string_view>{"when", "$expr$", "$block$"}, false,
                                          [](const EvalCallbackContext& ctx, std::span<const Expr> inputs,
                                             const Dynamic&) -> EvalResult {
                                            auto c = eval_expression_tree(ctx, inputs[0]);
                                            if (!c) return c;
                                            if (c->tag() != DynamicTag::Bool || !c->as_bool()) return Dynamic();
                                            return eval_expression_tree(ctx, inputs[1]);
                                          })
                  .has_value());
  EXPECT_TRUE(engine
                  .register_custom_syntax(std::vector<std::string_view>{"twice", "$block$"}, false,
                                          [](const EvalCallbackContext& ctx, std::span<const Expr> inputs,
                                             const Dynamic&) -> EvalResult {
                                            auto v = eval_expression_tree(ctx, inputs[0]);
                                            if (!v) return v;
                                            return eval_expression_tree(ctx, inputs[0]);
                                          })
                  .has_value());
  return engine;
}

// The loops, each with its pass's number in `i` and its body at `@`:
// counting, with a counter, over an array (the tree's loop over the
// items), `while`, `do while`, `do until`, and one with no test.
const char* const kRaisedLoops[] = {
    "for i in 0..5 { @ }",
    "for (i, c) in 0..5 { s += c; @ }",
    "for i in [0, 1, 2, 3, 4] { @ }",
    "let i = 0; while i < 5 { i += 1; @ }",
    "let i = 0; do { i += 1; @ } while i < 5;",
    "let i = 0; do { i += 1; @ } until i >= 5;",
    "let i = 0; loop { i += 1; if i > 5 { break; } @ }",
};
// How a control leaves the body: raised from a form's input (`continue`,
// `break`, a `break` with a value, a throw, a `return`, an exit, the
// second of two evaluations), or through text the body evaluates
// (changing a local, declaring one, throwing, a `break` the text cannot
// hold), or by the program's own `break` beside a form that raises
// nothing.
const char* const kRaisedControls[] = {
    "when i == 2 { continue; }",
    "when i == 3 { break; }",
    "when i == 3 { break i * 10; }",
    "when i == 2 { throw \"at \" + i; }",
    "when i == 3 { return i + 100; }",
    "when i == 3 { exit(i + 200); }",
    "twice { s += 1; when s > 6 { break; } }",
    "eval(\"s += i;\")",
    "eval(\"let q = i; s += q;\")",
    "eval(\"if i == 3 { throw i }\")",
    "eval(\"break\")",
    "when false { 0 }; if i == 3 { break; }",
};
// The body around the control: plain, in a block of its own, in a `try`
// whose catch goes on, and in a loop of its own inside it (whose control
// it then is).
const char* const kRaisedBodies[] = {
    "s += i; % s += 1;",
    "if i >= 0 { let t = i; % s += t; }",
    "try { % s += 2; } catch (e) { s -= 100; }",
    "for j in 0..2 { s += j; % }",
};
// Where the loop stands: the top-level list, a function's body, a pass of
// an outer loop, and a block whose value is the loop's.
const char* const kRaisedPlaces[] = {
    "let s = 0; @ s",
    "fn run(k) { let s = k; @ s } run(0) + run(1)",
    "let s = 0; for o in 0..2 { s += o; @ } s",
    "let s = 0; let v = { s += 1; @ }; [s, v]",
};

// The scripts whose loop stands at one place.
void add_raised_scripts(const char* place, std::vector<std::string>& out) {
  for (const char* loop : kRaisedLoops) {
    for (const char* body : kRaisedBodies) {
      for (const char* control : kRaisedControls) {
        out.push_back(testing::filled(place, "@", testing::filled(loop, "@", testing::filled(body, "%", std::string(control) + ";"))));
      }
    }
  }
}

std::vector<std::string> raised_scripts() {
  std::vector<std::string> out;
  for (const char* place : kRaisedPlaces) add_raised_scripts(place, out);
  return out;
}

// One test per place, so that ctest spreads the sweep over its cores. Each
// place holds an even number of scripts, so every script runs at the
// optimization level it had in the sweep as one test.
class RaisedLoopSweepTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RaisedLoopSweepTest, GeneratedLoopsMatchTheGeneralRoadAtEveryLimit) {
  std::vector<std::string> scripts;
  add_raised_scripts(kRaisedPlaces[GetParam()], scripts);
  ASSERT_EQ(scripts.size() % 2, 0u);
  expect_scripts_same_as_general_at_both_levels(scripts, raised_engine);
}

INSTANTIATE_TEST_SUITE_P(Places, RaisedLoopSweepTest, ::testing::Range<std::size_t>(0, std::size(kRaisedPlaces)));

// The programs run every such loop themselves: none of them is a
// statement the machine hands to the tree.
TEST(RaisedControlsTest, TheLoopsAreTheProgramsOwn) {
  for (const std::string& script : raised_scripts()) {
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
      Engine engine = raised_engine(level);
      auto ast = compile(engine, script);
      ASSERT_TRUE(ast.has_value()) << script;
      const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(*ast, engine);
      ASSERT_NE(programs, nullptr) << script;
      for (const Program* p : testing::programs_made(*ast, *programs)) {
        for (const Insn& in : p->code) {
          const bool loop = in.op == RegOp::Untaken && in.b != 0 &&
                            (static_cast<const Stmt*>(in.node)->kind() == StmtKind::For ||
                             static_cast<const Stmt*>(in.node)->kind() == StmtKind::While ||
                             static_cast<const Stmt*>(in.node)->kind() == StmtKind::Do);
          EXPECT_FALSE(loop) << script << "\n" << dump_program(*p);
        }
      }
    }
  }
}

// What the loops give, read by hand: a raised `continue` skips the rest
// of its pass only, a raised `break` ends its own loop (not the one
// around it) with its value where the loop's value is taken.
TEST(RaisedControlsTest, RaisedControlsAreTheirOwnLoopsAsReadByHand) {
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    Engine engine = raised_engine(level);
    testing::check_table(
        engine,
        {
            {"fn run() { let s = 0; for i in 0..5 { when i == 2 { continue; }; s += i; } s } run()", "value: 8"},
            {"fn run() { let s = 0; let i = 0; while i < 5 { i += 1; when i == 2 { continue; }; s += i; } s } run()",
             "value: 13"},
            {"let s = 0; for o in 0..3 { for i in 0..9 { when i == 2 { break; }; s += 1; } s += 10; } s", "value: 36"},
            {"let s = 0; let v = { let i = 0; loop { i += 1; when i == 4 { break i * 7; }; } }; v", "value: 28"},
            {"let s = 0; for o in 0..2 { let v = { for i in 0..9 { when i == 3 { break i; }; } }; s += v ?? 50; } s",
             "value: 6"},
            // Raised from a `catch` while its `try`'s record still holds
            // the caught error: the control passes that record and is
            // its loop's, not the error's.
            {"let s = 0; let i = 0; while i < 4 { i += 1; try { throw i; } catch (e) { when e == 2 { continue; }; s += e; "
             "} s += 100; } s",
             "value: 308"},
            {"let s = 0; for x in [1, 2, 3] { try { throw x; } catch (e) { when e == 2 { break; }; s += e; } } s",
             "value: 1"},
            // A `try` whose record stands where such a loop's stood, in a
            // frame made again for the next call: it catches as any other.
            {"fn a() { for i in 0..2 { eval(\"1\"); } 0 } fn b() { let r = 0; try { throw 1; } catch (e) { r = e + 4; } r } a() + b()",
             "value: 5"},
            {"fn a() { for i in 0..2 { when i == 1 { continue; }; } 0 } fn b(k) { let s = 0; for i in 0..k { try { "
             "throw i; } catch (e) { s += e; } } s } a() + b(4)",
             "value: 6"},
        });
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal::raised_control_cases
