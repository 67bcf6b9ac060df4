// What the register machine hands to the tree's walk, over every golden
// script and fuzz corpus input at both levels: the run's own count of the
// statements (RunStats::tree_statements) and the expressions
// (RunStats::tree_expressions) it handed to the walk as it ran, where each
// entry fails (a failure a script may catch, so the outcome need not show
// it), and the pieces the compile's programs leave untaken, by kind. The
// figures are printed for the record; what the test holds is that none of
// it happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/run.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/internal/tree_walk.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/eval/testing/programs_made.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/packages/testing/golden_cases.hpp"

namespace knotwarden::engine {

Engine engine_for_run_fuzz();

namespace internal {
namespace {

struct TallySource {
  std::string label;
  std::string script;
  Engine (*make)();
};

Engine tally_golden_engine() {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

Engine tally_fuzz_engine() {
  Engine engine = engine_for_run_fuzz();
  engine.max_operations = 200000;
  return engine;
}

std::vector<TallySource> tally_sources() {
  std::vector<TallySource> out;
  const std::filesystem::path dir(KW_VESK_SCRIPT_DIR);
  // (As the recorded outcomes hold them: the long filtered cases, whose
  // text for `eval` is more than a run keeps, left out.)
  for (const std::filesystem::path& d : {dir, dir / "filtered"}) {
    for (const std::string& file : testing::golden_files(d)) {
      for (const testing::GoldenCase& c : testing::read_golden_cases(d / file)) {
        if (d != dir && c.name.ends_with("(long)")) continue;
        out.push_back({file + ": " + c.name, c.script, tally_golden_engine});
      }
    }
  }
  for (const char* corpus : {KW_ENGINE_RUN_CORPUS, KW_ENGINE_COMPILE_CORPUS}) {
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& path : inputs) {
      std::ifstream in(path, std::ios::binary);
      out.push_back({path.filename().string(),
                     std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                     tally_fuzz_engine});
    }
  }
  return out;
}

const char* const kTallyStmtNames[] = {"Noop", "If",     "Switch", "While",    "Do",    "For",    "Var",
                                  "Assignment", "FnCall", "Block", "TryCatch", "Expr", "BreakLoop",
                                  "Return", "Import", "Export", "Share"};

// What a statement the machine hands to the tree is, in a word or two.
std::string tally_form_of(const Stmt& s) {
  std::string form = kTallyStmtNames[static_cast<std::size_t>(s.kind())];
  if (s.kind() == StmtKind::Assignment) {
    const Expr& lhs = s.as<AssignmentNode>().lhs;
    form += lhs.kind() == ExprKind::Dot || lhs.kind() == ExprKind::Index ? " to a chain" : " to a name";
  }
  return form;
}

const char* const kTallyExprNames[] = {
    "DynamicConstant", "BoolConstant", "IntegerConstant", "FloatConstant", "CharConstant", "StringConstant",
    "InterpolatedString", "Array", "Map", "Unit", "Variable", "ThisPtr", "Property", "MethodCall", "Stmt",
    "FnCall", "Dot", "Index", "And", "Or", "Coalesce", "Custom"};

using Tally = std::map<std::string, std::pair<std::uint64_t, std::string>>;

// The statements and expressions the compile's programs (the top level's
// and every function's) hand to the tree, by form.
void tally_handed(const Engine& engine, const Ast& ast, const std::string& label, Tally& handed, Tally& exprs) {
  const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(ast, engine);
  if (programs == nullptr) return;
  for (const Program* p : testing::programs_made(ast, *programs)) {
    for (const Insn& in : p->code) {
      if (in.op == RegOp::Untaken && in.b != 0) {
        auto& [n, first] = handed[tally_form_of(*static_cast<const Stmt*>(in.node))];
        if (n++ == 0) first = label;
      }
      if (in.op == RegOp::Untaken && in.b == 0) {
        auto& [n, first] = exprs[kTallyExprNames[static_cast<std::size_t>(static_cast<const Expr*>(in.node)->kind())]];
        if (n++ == 0) first = label;
      }
    }
  }
}

TEST(TreeStatementsTest, StatementFormsTheMachineTakesNeverReachTheTree) {
  std::uint64_t ran = 0;
  std::uint64_t ran_exprs = 0;
  std::uint64_t runs = 0;
  std::vector<std::pair<std::uint64_t, std::string>> most;
  std::vector<std::pair<std::uint64_t, std::string>> most_exprs;
  Tally handed;
  Tally exprs;
  for (const TallySource& source : tally_sources()) {
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
      Engine engine = source.make();
      engine.optimization_level = level;
      const EngineResult<Ast> ast = compile(engine, source.script);
      if (!ast) continue;
      RunStats stats;
      (void)run_ast(engine, *ast, stats);
      ran += stats.tree_statements;
      ran_exprs += stats.tree_expressions;
      ++runs;
      const std::string label = source.label + (level == OptLevel::Off ? " (not optimized)" : "");
      most.emplace_back(stats.tree_statements, label);
      if (stats.tree_expressions != 0) most_exprs.emplace_back(stats.tree_expressions, label);
      tally_handed(engine, *ast, source.label, handed, exprs);
    }
  }
  std::cout << "statements handed to the tree's walk in " << runs << " runs: " << ran << "\n";
  std::sort(most.rbegin(), most.rend());
  for (std::size_t k = 0; k < std::min<std::size_t>(8, most.size()); ++k) {
    std::cout << "  " << most[k].first << " in " << most[k].second << "\n";
  }
  std::cout << "statements the programs hand to the tree, by form:\n";
  for (const auto& [form, seen] : handed) {
    std::cout << "  " << form << ": " << seen.first << " (first in " << seen.second << ")\n";
  }
  std::cout << "expressions handed to the tree's walk in " << runs << " runs: " << ran_exprs << " in "
            << most_exprs.size() << " runs\n";
  std::sort(most_exprs.rbegin(), most_exprs.rend());
  for (std::size_t k = 0; k < std::min<std::size_t>(8, most_exprs.size()); ++k) {
    std::cout << "  " << most_exprs[k].first << " in " << most_exprs[k].second << "\n";
  }
  std::cout << "expressions the programs hand to the tree, by form:\n";
  for (const auto& [form, seen] : exprs) {
    std::cout << "  " << form << ": " << seen.first << " (first in " << seen.second << ")\n";
  }
  // Every top level is a program, whatever it holds: no run of the
  // corpora enters the tree's statements.
  EXPECT_EQ(ran, 0u);
  EXPECT_EQ(handed.count("Assignment to a chain"), 0u);
  EXPECT_EQ(handed.count("Share"), 0u);
  EXPECT_EQ(handed.count("Assignment to a name"), 0u);
  EXPECT_EQ(handed.count("Import"), 0u);
  EXPECT_EQ(handed.count("Export"), 0u);
  EXPECT_EQ(exprs.count("Stmt"), 0u);  // a block's value
  // Loops whose body evaluates text or holds a custom syntax, and calls
  // with `this` first.
  EXPECT_EQ(handed.count("For"), 0u);
  EXPECT_EQ(handed.count("While"), 0u);
  EXPECT_EQ(handed.count("Do"), 0u);
  EXPECT_EQ(handed.count("FnCall"), 0u);
  EXPECT_EQ(exprs.count("FnCall"), 0u);
  // Nor any other form: the programs leave nothing untaken, and no run
  // hands an expression to the tree.
  EXPECT_TRUE(handed.empty());
  EXPECT_TRUE(exprs.empty());
  EXPECT_EQ(ran_exprs, 0u);
}

// Each entry of the walk a run on the machine's road reaches fails as
// unreachable code and counts what it was handed: the statements of a
// block or a pass, or the expression, on the run's counts that RunStats
// reports.
TEST(TreeStatementsTest, TheWalkOnTheMachinesRoadFailsAndCountsWhatItWasHanded) {
  Engine engine = tally_golden_engine();
  const EngineResult<Ast> ast = compile(engine, "let y = [1]; let x = y.len() + 2; x");
  ASSERT_TRUE(ast.has_value());
  ASSERT_EQ(ast->body.size(), 3u);
  const std::span<const Stmt> stmts = ast->body;
  const Expr& e = *ast->body[2].as<ExprStmtNode>().expr;
  const TreeWalk& walk = production_walk();
  internal::Run run(engine, *ast);
  VariableScope scope;
  const auto failure_of = [](auto result) -> EvalError {
    if (result) return nullptr;
    return std::move(result.error());
  };
  std::uint64_t statements = 0;
  std::uint64_t expressions = 0;
  const auto expect_handed = [&](const char* entry, const EvalError& failure, std::size_t more_statements,
                                 std::size_t more_expressions) {
    ASSERT_NE(failure, nullptr) << entry;
    EXPECT_EQ(failure->kind, EvalErrorKind::ErrorSystem) << entry;
    EXPECT_NE(failure->debug().find(std::string("the tree's walk (") + entry + ")"), std::string::npos)
        << failure->debug();
    statements += more_statements;
    expressions += more_expressions;
    EXPECT_EQ(run.tree_statements(), statements) << entry;
    EXPECT_EQ(run.tree_expressions(), expressions) << entry;
  };
  expect_handed("expression", failure_of(walk.expression(run, scope, e)), 0, 1);
  expect_handed("operand", failure_of(walk.operand(run, scope, e)), 0, 1);
  expect_handed("block", failure_of(walk.block(run, scope, stmts, true)), stmts.size(), 0);
  expect_handed("passes", failure_of(walk.passes(run, scope, stmts, 0)), stmts.size(), 0);
}

}  // namespace
}  // namespace internal
}  // namespace knotwarden::engine
