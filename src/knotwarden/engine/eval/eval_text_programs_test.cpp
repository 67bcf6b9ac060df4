// The texts a run hands to `eval`: their trees and the programs made of
// them, kept with the compiled script for all its runs (up to a bound), or
// for the rest of the run, or dropped with the tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

using testing::run_text;
using testing::use_general_path;

Engine standard_engine() {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

// Texts alike but for one literal, each with loops whose programs the run
// makes: more of them than the run keeps, so later ones are dropped after
// their call while their trees take the places earlier ones had. Each must
// run its own loops and its top level, on the machine as on the general
// road, with the same count, and so under a bound on the run's memory
// (where no tree is kept).
TEST(EvalTextProgramsTest, EveryTextRunsItsOwnLoops) {
  const char* const scripts[] = {
      // One text per pass, each a different bound.
      "let s = 0; for k in 1..=150 { s += eval(\"let t = 0; while t < \" + k + \" { t += 1; } t\"); } s",
      // The same texts again: the kept ones and the dropped ones alike.
      "let s = 0; for r in 0..2 { for k in 1..=80 { s += eval(\"let t = 0; for i in 0..\" + k + \" { t += 1; } t\"); } } s",
      // Texts inside texts.
      "let s = 0; for k in 1..=70 { s += eval(\"let u = 0; do { u += eval(\\\"let w = 0; while w < 2 { w += 1; } w\\\"); } "
      "while u < \" + k + \"; u\"); } s",
  };
  for (const std::uint64_t memory : {std::uint64_t{0}, std::uint64_t{1} << 32}) {
    for (const char* script : scripts) {
      Engine fast = standard_engine();
      Engine general = standard_engine();
      fast.max_run_memory = general.max_run_memory = memory;
      use_general_path(general);
      RunStats expected_stats;
      const std::string expected = run_text(general, script, &expected_stats);
      RunStats stats;
      EXPECT_EQ(run_text(fast, script, &stats), expected) << script;
      EXPECT_EQ(stats.operations, expected_stats.operations) << script;
      EXPECT_EQ(stats.tree_statements, 0u) << script;
      EXPECT_EQ(expected.rfind("value: ", 0), 0u) << expected;
    }
  }
  Engine engine = standard_engine();
  EXPECT_EQ(run_text(engine, "let s = 0; for k in 1..=150 { s += eval(\"let t = 0; while t < \" + k + \" { t += 1; } t\"); } s"),
            "value: 11325");
}

std::string outcome(Engine& engine, const Ast& ast, RunStats& stats) {
  auto r = run_ast(engine, ast, stats);
  if (r) return "value: " + debug_dynamic(*r);
  return "error: " + std::string(r.error()->variant_name()) + ": " + r.error()->message();
}

// One compiled script run again and again: a text it evaluates is parsed
// and made into programs at the first run only, its top-level list one
// of them; past the script's bound the texts are the runs' own, each run
// still running its own loops and top levels on the machine. Every run
// gives what the general road gives, with its count.
TEST(EvalTextProgramsTest, TextsAreKeptWithTheScriptForEveryRun) {
  using internal::ScriptPrograms;
  const std::size_t texts = ScriptPrograms::kKeptTexts + 40;
  const std::string script = "let s = 0; for k in 1..=" + std::to_string(texts) +
                             " { s += eval(\"let t = 0; for i in 0..\" + k + \" { t += 1; } const c = t; c\"); } s";
  Engine fast = standard_engine();
  Engine general = standard_engine();
  use_general_path(general);
  RunStats expected_stats;
  const std::string expected = run_text(general, script, &expected_stats);
  EXPECT_EQ(expected, "value: " + std::to_string(texts * (texts + 1) / 2));
  auto ast = compile(fast, script);
  ASSERT_TRUE(ast.has_value());
  const std::string first_text = "let t = 0; for i in 0..1 { t += 1; } const c = t; c";
  std::shared_ptr<const ScriptPrograms::EvalText> kept;
  for (int run = 0; run < 3; ++run) {
    RunStats stats;
    EXPECT_EQ(outcome(fast, *ast, stats), expected) << "run " << run;
    EXPECT_EQ(stats.operations, expected_stats.operations) << "run " << run;
    EXPECT_EQ(stats.tree_statements, 0u) << "run " << run;
    const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(*ast, fast);
    ASSERT_NE(programs, nullptr);
    const auto now = programs->eval_text(first_text, fast);
    ASSERT_NE(now, nullptr);
    if (run == 0) kept = now;
    // The same tree and programs as the first run made, their sites
    // numbered on in the script's numbering (a run keeps one block of them).
    EXPECT_EQ(now, kept);
    EXPECT_EQ(now->programs->numbering(), programs->numbering());
    ASSERT_NE(now->programs->top_level(), nullptr);
    for (const internal::Insn& in : now->programs->top_level()->code) {
      EXPECT_NE(in.op, internal::RegOp::Untaken) << internal::dump_program(*now->programs->top_level());
    }
    // A text past the bound is none of the script's.
    EXPECT_EQ(programs->eval_text("let t = 0; for i in 0..999 { t += 1; } const c = t; c", fast), nullptr);
  }
  // Another engine's run of the same script parses the texts itself.
  Engine other = standard_engine();
  RunStats stats;
  EXPECT_EQ(outcome(other, *ast, stats), expected);
  EXPECT_EQ(ScriptPrograms::of(*ast, other)->eval_text(first_text, other), nullptr);
}

// The values of a syntax's inputs, in order: a text parsed under other
// segments gives another array, or fails.
EngineResult<Dynamic> inputs_array(const EvalCallbackContext& ctx, std::span<const Expr> inputs, const Dynamic&) {
  Array out;
  for (const Expr& e : inputs) {
    auto v = eval_expression_tree(ctx, e);
    if (!v) return v;
    out.push_back(std::move(*v));
  }
  return Dynamic::from_array(std::move(out));
}

// Sets of syntaxes under one keyword, the first none at all: each parses
// the texts of kSyntaxScript its own way.
const std::vector<std::vector<std::string_view>> kSyntaxSets = {
    {},
    {"pair", "$expr$"},
    {"pair", "$expr$", "with", "$expr$"},
    {"pair", "$ident$"},
    {"pair", "$expr$", "$expr$"},
};
constexpr const char* kSyntaxScript =
    "let r = []; for t in [\"pair 1\", \"pair 1 with 2\", \"pair 1 2\", \"pair x\", \"let x = 5; pair x\"] "
    "{ try { r.push(eval(t)); } catch (e) { r.push(e); } } r";

void add_syntax(Engine& engine, std::size_t set) {
  if (kSyntaxSets[set].empty()) return;
  ASSERT_TRUE(engine.register_custom_syntax(kSyntaxSets[set], false, inputs_array).has_value());
}

// What a fresh engine of the set gives, parsing every text itself.
std::string fresh_outcome(std::size_t set) {
  Engine engine = standard_engine();
  add_syntax(engine, set);
  return run_text(engine, kSyntaxScript);
}

// One compiled script run by engine after engine made in the same place,
// each of other syntaxes than the last (every ordered pair of sets), and by
// one engine whose syntax is registered again between runs: a text kept
// under one engine's syntaxes must never serve another's, whatever address
// the engine has.
TEST(EvalTextProgramsTest, TextsKeptUnderOneSyntaxServeNoOther) {
  std::vector<std::string> expected;
  for (std::size_t set = 0; set < kSyntaxSets.size(); ++set) expected.push_back(fresh_outcome(set));
  for (std::size_t set = 1; set < kSyntaxSets.size(); ++set) ASSERT_NE(expected[set], expected[0]);
  std::optional<Engine> slot;
  slot.emplace(standard_engine());
  auto ast = compile(*slot, kSyntaxScript);
  ASSERT_TRUE(ast.has_value());
  const Engine* const place = &*slot;
  for (std::size_t from = 0; from < kSyntaxSets.size(); ++from) {
    for (std::size_t to = 0; to < kSyntaxSets.size(); ++to) {
      if (from == to) continue;
      for (const std::size_t set : {from, to}) {
        slot.reset();
        slot.emplace(standard_engine());
        ASSERT_EQ(&*slot, place);
        add_syntax(*slot, set);
        for (int run = 0; run < 2; ++run) {
          RunStats stats;
          EXPECT_EQ(outcome(*slot, *ast, stats), expected[set]) << "from " << from << " to " << to << " set " << set;
        }
      }
    }
  }
  // The same engine, its keyword given other segments between runs.
  Engine engine = standard_engine();
  for (const std::size_t set : {1, 2, 1, 3, 4, 2, 4}) {
    add_syntax(engine, set);
    RunStats stats;
    EXPECT_EQ(outcome(engine, *ast, stats), expected[set]) << "set " << set;
  }
  // An engine moved keeps its syntaxes and so the texts kept for it; the
  // one moved from has none left and takes a stamp of its own.
  using internal::ScriptPrograms;
  Engine before = standard_engine();
  add_syntax(before, 2);
  auto own = compile(before, kSyntaxScript);
  ASSERT_TRUE(own.has_value());
  RunStats stats;
  EXPECT_EQ(outcome(before, *own, stats), expected[2]);
  const auto kept = ScriptPrograms::of(*own, before)->eval_text("pair 1 with 2", before);
  ASSERT_NE(kept, nullptr);
  Engine moved = std::move(before);
  EXPECT_EQ(ScriptPrograms::of(*own, moved)->eval_text("pair 1 with 2", moved), kept);
  EXPECT_NE(moved.syntax_stamp.value(), before.syntax_stamp.value());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(ScriptPrograms::of(*own, before)->eval_text("pair 1 with 2", before), nullptr);
}

}  // namespace
}  // namespace knotwarden::engine
