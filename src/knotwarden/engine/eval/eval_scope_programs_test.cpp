// Blocks whose value is wanted that hold `eval` or a custom syntax run as
// programs: their names are found by name once the text or the form
// changed the scope, and whatever the text does (declares, shadows,
// assigns an outer name, throws, returns, fails to parse) or the form
// raises (`break`, `continue`, a throw, a `return`) ends as the tree
// ends it, with the same count, at every limit.
#include <gtest/gtest.h>

#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace eval_scope_programs {
namespace {

// `when c { ... }` evaluates its block where c holds; `set x = e` declares
// x in the running scope (a form that may change the scope).
Engine scope_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  engine.optimization_level = level;
  engine.max_operations = 2000;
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
                  .register_custom_syntax(std::vector<std::string_view>{"set", "$ident$", "=", "$expr$"}, true,
                                          [](const EvalCallbackContext& ctx, std::span<const Expr> inputs,
                                             const Dynamic&) -> EvalResult {
                                            auto v = eval_expression_tree(ctx, inputs[1]);
                                            if (!v) return v;
                                            ctx.scope.push(inputs[0].as<VariableNode>().name, ValueAccess::Writable,
                                                           std::move(*v));
                                            return Dynamic();
                                          })
                  .has_value());
  return engine;
}

// What changes the block's scope: texts that assign an outer name,
// declare one the block then reads, shadow an outer one, capture it in a
// closure, evaluate text in turn, throw, return, hold a `break` (refused)
// or fail to parse; forms that declare, raise a `break` or a `continue`
// of the loop around, throw or return.
const char* const kChanges[] = {
    "eval(\"s += i\")",
    "eval(\"let t = i * 3\")",
    "eval(\"let s = 100 + i\")",
    "eval(\"let f = |x| x + s; s = f(i)\")",
    "eval(\"eval(\\\"s += 2\\\"); let t = s\")",
    "eval(\"if i > 0 { throw \\\"at \\\" + i }\")",
    "eval(\"return i + 50\")",
    "eval(\"break\")",
    "eval(\"let = 1\")",
    "set t = i + 7",
    "set s = 9",
    "when i == 1 { break; }",
    "when i == 1 { continue; }",
    "when i == 1 { throw i; }",
    "when i == 1 { return i + 70; }",
};
// The block, the change at %: read after it (a name the change may have
// declared, shadowed or assigned), inside a block of its own, in a `try`,
// and the block's own declaration shadowed by the change.
const char* const kBlocks[] = {
    "{ %; s + i }",
    "{ let t = 1; %; t + s }",
    "{ if i >= 0 { %; } s }",
    "{ try { %; } catch (e) { s -= 1000; } s * 2 }",
    "{ let s = 5; %; s }",
};
// Where the block's value goes: a declaration, an operand, an argument,
// an array's item, an `if`'s test, and a loop's test that makes it again
// at every pass.
const char* const kUses[] = {
    "let v = @; s += v;",
    "s = 1 + @;",
    "s += g(@, i);",
    "let a = [i, @]; s += a[1];",
    "if (@) > 12 { s += 1; } else { s -= 1; }",
    "let n = 0; while n < 2 && n < (@) { n += 1; } s += n;",
};
// Where that stands: a counting loop and a `while` loop of the top-level
// list, a function's body (its `i` a parameter; no loop for a form's
// `break` or `continue`), a loop of a function.
struct Place {
  const char* text;
  bool loop;
};
const Place kPlaces[] = {
    {"fn g(x, y) { x - y } let s = 0; for i in 0..3 { @ } s", true},
    {"fn g(x, y) { x - y } let s = 0; let i = 0; while i < 3 { i += 1; @ } s", true},
    {"fn g(x, y) { x - y } fn run(i) { let s = 10; @ s } let r = [run(0), run(1)]; r", false},
    {"fn g(x, y) { x - y } fn run() { let s = 0; for i in 0..3 { @ } s } let r = run(); r", true},
};

std::vector<std::string> scope_scripts() {
  std::vector<std::string> out;
  for (const Place& place : kPlaces) {
    for (const char* use : kUses) {
      for (const char* block : kBlocks) {
        for (const char* change : kChanges) {
          const std::string_view c = change;
          if (!place.loop && (c.find("break;") != c.npos || c.find("continue;") != c.npos)) continue;
          out.push_back(testing::filled(place.text, "@", testing::filled(use, "@", testing::filled(block, "%", change))));
        }
      }
    }
  }
  return out;
}

TEST(EvalScopeProgramsTest, GeneratedBlocksMatchTheGeneralRoadAtEveryLimit) {
  testing::expect_scripts_same_as_general_at_both_levels(scope_scripts(), scope_engine);
}

// None of their statements reaches the tree: the blocks, the texts and
// the forms' inputs are all programs.
TEST(EvalScopeProgramsTest, NoStatementOfTheBlocksReachesTheTree) {
  for (const std::string& script : scope_scripts()) {
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
      Engine engine = scope_engine(level);
      RunStats stats;
      testing::run_text(engine, script, &stats);
      EXPECT_EQ(stats.tree_statements, 0u) << script;
      EXPECT_EQ(stats.tree_expressions, 0u) << script;
    }
  }
}

// What the blocks give, read by hand, on the machine and on the general
// road alike.
TEST(EvalScopeProgramsTest, BlocksAsReadByHand) {
  const testing::Case cases[] = {
      // The text's declaration is the block's, gone after it.
      {"let s = 0; let v = { eval(\"let t = 4\"); t + 1 }; [v, is_def_var(\"t\")]", "value: [5, false]"},
      // A shadowing `s` inside the block leaves the outer one alone.
      {"let s = 1; let v = { eval(\"let s = 10\"); s + 1 }; [v, s]", "value: [11, 1]"},
      // The text assigns the outer name before `+=` reads it.
      {"let s = 1; for i in 0..3 { s += { eval(\"s *= 2\"); s }; } s", "value: 64"},
      // A form's `break` or `continue` in a block is the loop's around it.
      {"let s = 0; for i in 0..9 { s += { when i == 3 { break; }; i }; } s", "value: 3"},
      {"let s = 0; for i in 0..4 { s += { when i == 1 { continue; }; i }; } s", "value: 5"},
      // A form's declaration is the block's, read in it.
      {"let v = { set w = 6; w * 7 }; v", "value: 42"},
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (const bool general : {false, true}) {
      Engine engine = scope_engine(level);
      if (general) testing::use_general_path(engine);
      testing::check_table(std::begin(cases), std::end(cases), &engine);
    }
  }
}

}  // namespace
}  // namespace eval_scope_programs
}  // namespace knotwarden::engine
