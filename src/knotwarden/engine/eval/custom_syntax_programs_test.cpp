// Custom syntax run by the register machine: the syntax's evaluation
// function called from a program, and every input it evaluates made by a
// program of its own in the scope the function hands back, held to the
// general road (the tree's walk of the same inputs) at every operation
// limit.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

void add_form(Engine& engine, std::vector<std::string_view> segments, bool scope_may_be_changed,
              decltype(CustomSyntaxDef::evaluate) evaluate) {
  ASSERT_TRUE(engine.register_custom_syntax(segments, scope_may_be_changed, std::move(evaluate)).has_value());
}

// Forms that evaluate their inputs in every way a function may: once, not
// at all or many times, one of two, each of them into an array, and after
// declaring a variable of the running scope.
Engine custom_engine(std::uint64_t limit, OptLevel level) {
  Engine engine = Engine::for_scripts(limit, limit, limit);
  engine.global_modules.push_back(thread_standard_module());
  engine.optimization_level = level;
  add_form(engine, {"set", "$ident$", "=", "$expr$"}, true,
           [](const EvalCallbackContext& ctx, std::span<const Expr> inputs, const Dynamic&) -> EvalResult {
             auto v = eval_expression_tree(ctx, inputs[1]);
             if (!v) return v;
             ctx.scope.push(inputs[0].as<VariableNode>().name, ValueAccess::Writable, std::move(*v));
             return Dynamic();
           });
  add_form(engine, {"repeat", "$int$", "$block$"}, false,
           [](const EvalCallbackContext& ctx, std::span<const Expr> inputs, const Dynamic&) -> EvalResult {
             Dynamic last;
             for (std::int64_t i = 0; i < inputs[0].int_value(); ++i) {
               auto v = eval_expression_tree(ctx, inputs[1]);
               if (!v) return v;
               last = std::move(*v);
             }
             return last;
           });
  add_form(engine, {"pick", "$bool$", "$expr$", "else", "$expr$"}, false,
           [](const EvalCallbackContext& ctx, std::span<const Expr> inputs, const Dynamic&) -> EvalResult {
             return eval_expression_tree(ctx, inputs[inputs[0].bool_value() ? 1 : 2]);
           });
  add_form(engine, {"both", "$expr$", "and", "$expr$", ";"}, false,
           [](const EvalCallbackContext& ctx, std::span<const Expr> inputs, const Dynamic&) -> EvalResult {
             Array out;
             for (const Expr& e : inputs) {
               auto v = eval_expression_tree(ctx, e);
               if (!v) return v;
               out.push_back(std::move(*v));
             }
             return Dynamic::from_array(std::move(out));
           });
  return engine;
}

// Built from their dimensions: the form (`%` its input) × the input (locals
// and operators, a block that changes a local, calls and a local's method,
// a block that declares, a failure part-way, a closure made and called, a
// form inside the input) × where it stands (a loop, a function body, the
// top-level list, a loop's `try`).
TEST(CustomSyntaxProgramsTest, GeneratedFormsAndInputsMatchTheGeneralRoad) {
  const char* const forms[] = {
      "(%)",  // no form: the same input as the program's own expression
      "repeat 3 { % }",
      "pick true % else 0",
      "pick false 0 else %",
      "both % and s ;",
      "{ set w = %; w + 1 }",
  };
  const char* const inputs[] = {
      "i * k + 1",
      "{ s += i; s }",
      "a.len() + f(i, k)",
      "{ let t = i * 2; t + k }",
      "if i > 1 { throw \"at \" + i } else { i }",
      "(|x| x + k).call(i)",
      "pick true i + 1 else 0",
  };
  const std::string head = "fn f(x, y) { x + y } let a = [1, 2]; let k = 3; ";
  std::vector<std::string> scripts;
  for (const char* form : forms) {
    for (const char* input : inputs) {
      std::string e = form;
      e.replace(e.find('%'), 1, input);
      scripts.push_back(head + "let s = 0; for i in 0..3 { s += " + e + "; } s");
      scripts.push_back(head + "fn run(i) { let s = 10; let k = 2; [" + e + ", s] } [run(1), run(2)]");
      scripts.push_back(head + "let s = 1; let i = 1; let r = " + e + "; [r, s]");
      scripts.push_back(head + "let s = 0; for i in 0..4 { try { s += " + e + "; } catch (x) { s -= 100; } } s");
    }
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return custom_engine(0, level); });
  }
  std::vector<std::string> limited;
  for (std::size_t k = 0; k < scripts.size(); k += 5) limited.push_back(scripts[k]);
  testing::expect_scripts_same_as_general(limited, [] { return custom_engine(64, OptLevel::Basic); });
}

// A custom syntax and the inputs it evaluates run on the machine: the tree
// is handed no expression of them. (A loop holding a custom syntax is
// still run by the tree's loop statement, its body a program: an input
// may hold a `break` the loop must take.)
TEST(CustomSyntaxProgramsTest, FormsAndTheirInputsNeverReachTheTree) {
  const char* const scripts[] = {
      "let s = 0; for i in 0..20 { s += repeat 2 { s += i; s }; } s",
      "fn g(i) { both i * 2 and { let t = i; t + 1 } ; } let r = []; for i in 0..5 { r += g(i); } r",
      "let s = 0; for i in 0..5 { s += pick false 0 else (|x| x * 2).call(i); } s",
  };
  for (const char* script : scripts) {
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
      Engine engine = custom_engine(0, level);
      RunStats stats;
      const std::string got = testing::run_text(engine, script, &stats);
      EXPECT_EQ(got.rfind("value: ", 0), 0u) << script << " " << got;
      EXPECT_EQ(stats.tree_expressions, 0u) << script;
    }
  }
}

// The inputs of forms in `eval`'d texts the run does not keep (under a
// memory limit neither the script nor the run keeps them): each text's
// tree goes once it has run, and the next may come to stand where its
// nodes were. Each input is made as its own text says, never by what was
// made of an input gone.
TEST(CustomSyntaxProgramsTest, InputsOfTextsThatGoAreMadeAsTheirOwnTextSays) {
  const std::string script =
      "let s = []; for n in 0..150 { let i = n; "
      "s += eval(\"pick true i * 2 + \" + n + \" else 0\") - 3 * n; } "
      "s.filter(|x| x != 0).len()";
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    Engine engine = custom_engine(0, level);
    engine.max_run_memory = std::size_t{1} << 30;
    EXPECT_EQ(testing::run_text(engine, script), "value: 0");
  }
}

}  // namespace
}  // namespace knotwarden::engine
