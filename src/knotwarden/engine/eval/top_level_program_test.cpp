// A script's top-level statement list as a register program: what it is
// made of, that a script carries its programs from its compile to every run
// (and makes others for a run on another road), that its declarations' names
// stay with a scope the host keeps after the script is gone, and that the
// host's variables beneath the list read and change as on the general road.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/roads.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

std::unique_ptr<internal::Program> top_program(std::string_view script) {
  Engine engine = Engine::for_scripts();
  auto ast = compile(engine, script);
  if (!ast) return nullptr;
  return internal::emit_top_level(ast->body, {true, true, nullptr, true});
}

std::size_t count_of(const internal::Program& p, internal::RegOp op, bool (*also)(const internal::Insn&) = nullptr) {
  return static_cast<std::size_t>(std::ranges::count_if(
      p.code, [&](const internal::Insn& in) { return in.op == op && (also == nullptr || also(in)); }));
}
bool owns_its_name(const internal::Insn& in) { return in.b != 0; }
bool lends_its_name(const internal::Insn& in) { return in.b == 0; }

// A top-level list is one program, made whole (nothing left untaken), which
// ends in a Ret; each case holds what its shape asks of the program (how
// many of an instruction, none of another), and the run's values, errors,
// positions and counts at every operation limit are the general road's.
TEST(TopLevelProgramTest, TopLevelListsAreProgramsOfTheirOwn) {
  using internal::RegOp;
  struct Count {
    RegOp op;
    std::size_t n;
    bool (*also)(const internal::Insn&) = nullptr;
  };
  struct Case {
    const char* script;
    std::vector<Count> counts;
  };
  const Case cases[] = {
      // A declaration of a literal goes the way of any other; the list's own
      // declarations own their names, a block's lend them.
      {"let a = 1; let b = \"x\"; let c = 2.5; let d = a + 1; { let e = 2; e += d; } d",
       {{RegOp::Declare, 4, owns_its_name}, {RegOp::Declare, 1, lends_its_name}, {RegOp::EnterBlock, 1},
        {RegOp::DeclareGeneral, 0}}},
      // A declaration as the list's last statement gives unit.
      {"let a = 1; let b = a", {{RegOp::Declare, 2, owns_its_name}, {RegOp::Ret, 1}}},
      // `return` and `throw` raise their failures, which the run's top
      // level takes as the tree's.
      {"let a = 1; if a > 0 { return a; } throw a;", {{RegOp::Raise, 2}}},
      {"let a = 0; if a > 0 { return a; } throw a;", {{RegOp::Raise, 2}}},
      // Blocks with nothing to put back are taken out as they close, the
      // jumps over them sent on; the last statement's value goes out by
      // the Rets its jumps became.
      {"let a = 1; if a > 0 { a += 1; } else { a -= 1; } if a > 1 { a } else { 0 }",
       {{RegOp::EnterBlock, 0}, {RegOp::LeaveBlock, 0}, {RegOp::Ret, 2}}},
      // A `for` of the list's own is made in its program, as one inside
      // a loop.
      {"let s = 0; for i in 0..3 { s += i; } s", {{RegOp::ForPrep, 1}, {RegOp::ForLoop, 1}, {RegOp::ForEnd, 1}}},
      // A list of one expression is a program too, however little of it
      // is the machine's own; an import of the list's own is the
      // program's (the statement's count, then the import).
      {"g.v(\"1\").out(\"knows\").to_list()", {{RegOp::ChainRead, 1}}},
      {"import \"m\" as m; let a = 1; a", {{RegOp::ImportModule, 1}}},
  };
  std::vector<std::string> scripts;
  for (const Case& c : cases) {
    const std::unique_ptr<internal::Program> p = top_program(c.script);
    ASSERT_NE(p, nullptr) << c.script;
    const std::string listing = internal::dump_program(*p);
    EXPECT_TRUE(internal::made_whole(*p)) << c.script << "\n" << listing;
    EXPECT_EQ(p->code.back().op, RegOp::Ret) << c.script << "\n" << listing;
    for (const Count& k : c.counts) {
      EXPECT_EQ(count_of(*p, k.op, k.also), k.n) << c.script << ": " << internal::reg_op_name(k.op) << "\n" << listing;
    }
    scripts.emplace_back(c.script);
  }
  EXPECT_EQ(internal::reg_op_name(top_program("import \"m\" as m; let a = 1; a")->code.front().op),
            std::string("ImportModule"));
  testing::expect_scripts_same_as_general(scripts, [] { return Engine::for_scripts(); });
}

Engine engine_with_packages() {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

struct RunOutcome {
  std::string text;
  std::uint64_t operations = 0;
  bool operator==(const RunOutcome&) const = default;
};

RunOutcome run_once(Engine& engine, const Ast& ast) {
  RunStats stats;
  auto r = run_ast(engine, ast, stats);
  return {r ? "value: " + debug_dynamic(*r) : "error: " + r.error()->debug(), stats.operations};
}

TEST(TopLevelProgramTest, ACompiledScriptCarriesItsProgramsToEveryRun) {
  const char* scripts[] = {
      "fn f(x) { x * 2 } let a = 1; let b = f(a); let c = f(b); let s = \"\"; s += c; s += 'x'; [a, b, c, s]",
      "let a = 1; let b = a / 0; b",
      "fn deep(n) { deep(n + 1) } let a = 0; deep(a)",
      "let a = 2; eval(\"let b = a * 3;\"); let c = 1; b + c",
  };
  for (const char* script : scripts) {
    Engine engine = engine_with_packages();
    Engine general = engine_with_packages();
    testing::use_general_path(general);
    // A variable filter takes declarations off the program: another
    // program for that road.
    Engine filtered = engine_with_packages();
    filtered.var_def_filter = [](bool, std::string_view, std::uint64_t, bool, bool,
                                 const EvalCallbackContext&) -> EngineResult<bool> { return true; };
    auto ast = compile(engine, script);
    ASSERT_TRUE(ast) << script;
    auto general_ast = compile(general, script);
    ASSERT_TRUE(general_ast) << script;
    const RunOutcome reference = run_once(general, *general_ast);

    // The compile made the programs, and every run takes them.
    const auto first = ast->programs.get();
    ASSERT_NE(first, nullptr) << script;
    ASSERT_NE(first->top_level(), nullptr) << script;
    EXPECT_EQ(run_once(engine, *ast), reference) << script;
    EXPECT_EQ(run_once(engine, *ast), reference) << script;
    EXPECT_EQ(ast->programs.get(), first) << script;
    // Other roads in between: each run gives the general road's outcome,
    // the general road leaves the programs as they were, and a road that
    // emits otherwise makes its own.
    EXPECT_EQ(run_once(general, *ast), reference) << script;
    EXPECT_EQ(ast->programs.get(), first) << script;
    EXPECT_EQ(run_once(filtered, *ast), reference) << script;
    EXPECT_NE(ast->programs.get(), first) << script;
    EXPECT_EQ(run_once(engine, *ast), reference) << script;
    EXPECT_EQ(run_once(engine, *ast), reference) << script;
    // Under operation limits, run after run.
    for (std::uint64_t limit = 1; limit <= reference.operations; limit += 3) {
      engine.max_operations = limit;
      general.max_operations = limit;
      const RunOutcome expected = run_once(general, *general_ast);
      EXPECT_EQ(run_once(engine, *ast), expected) << script << " with the limit " << limit;
      EXPECT_EQ(run_once(engine, *ast), expected) << script << " with the limit " << limit << ", again";
    }
  }
}

// Runs on other threads than the compile's, one after another (a script's
// values stay on one thread at a time), share the programs of one
// compiled script, a loop body's among them made at its first asking by
// whichever run asks first, and each run gives the general road's outcome.
TEST(TopLevelProgramTest, RunsOnOtherThreadsShareOneScriptsPrograms) {
  const char* const script =
      "fn f(a) { let s = 0; for x in a { s += x; } s } let t = 0; "
      "for i in 0..40 { t += f([i, i + 1]); let k = 0; while k < 3 { k += 1; t += k; } for (x, n) in [i] { t += n; } } t";
  Engine general = engine_with_packages();
  testing::use_general_path(general);
  auto general_ast = compile(general, script);
  ASSERT_TRUE(general_ast);
  const RunOutcome reference = run_once(general, *general_ast);
  Engine compiler = engine_with_packages();
  auto ast = compile(compiler, script);
  ASSERT_TRUE(ast);
  const auto programs = ast->programs.get();
  ASSERT_NE(programs, nullptr);
  for (int k = 0; k < 4; ++k) {
    RunOutcome outcome;
    std::thread([&] {
      Engine engine = engine_with_packages();
      outcome = run_once(engine, *ast);
    }).join();
    EXPECT_EQ(outcome, reference) << k;
  }
  EXPECT_EQ(ast->programs.get(), programs);
}

// A moved script's nodes stay where they were: it takes its programs
// along, and a script whose list was replaced makes them again.
TEST(TopLevelProgramTest, AMovedScriptTakesItsProgramsAlong) {
  Engine engine = engine_with_packages();
  auto ast = compile(engine, "let a = 1; let b = a + 1; for i in 0..3 { b += i; } b");
  ASSERT_TRUE(ast);
  EXPECT_EQ(run_once(engine, *ast).text, "value: 5");
  const auto programs = ast->programs.get();
  ASSERT_NE(programs, nullptr);
  Ast moved = std::move(*ast);
  EXPECT_EQ(moved.programs.get(), programs);
  EXPECT_EQ(run_once(engine, moved).text, "value: 5");
  EXPECT_EQ(moved.programs.get(), programs);
  auto other = compile(engine, "let c = 7; c * 2");
  ASSERT_TRUE(other);
  moved.body = std::move(other->body);
  moved.nodes = std::move(other->nodes);
  EXPECT_EQ(run_once(engine, moved).text, "value: 14");
  EXPECT_NE(moved.programs.get(), programs);
}

// The scope a host keeps: its variables beneath the script's, and what the
// script's list left there.
struct HostRun {
  std::string text;
  std::string scope;
  bool operator==(const HostRun&) const = default;
};

HostRun run_in_host_scope(bool fast, std::string_view script, bool drop_script_first) {
  Engine engine = engine_with_packages();
  testing::set_fast_roads_for_testing(engine, fast);
  VariableScope scope;
  scope.push(ImmutableString("h"), ValueAccess::Writable, Dynamic::from_int(10));
  scope.push(ImmutableString("s"), ValueAccess::Writable, Dynamic::from_string("ab"));
  HostRun out;
  {
    auto ast = compile(engine, script);
    if (!ast) return {"parse: " + ast.error()->debug(), ""};
    auto r = run_ast_with_scope(engine, *ast, scope);
    out.text = r ? "value: " + debug_dynamic(*r) : "error: " + r.error()->debug();
    if (!drop_script_first) {
      auto again = run_ast_with_scope(engine, *ast, scope);
      out.text += again ? " then " + debug_dynamic(*again) : " then error: " + again.error()->debug();
    }
  }
  // (The script's tree is gone by now: a name lent from it would be read
  // after it was freed.)
  for (std::size_t i = 0; i < scope.len(); ++i) {
    out.scope += std::string(scope.name_at(i).view()) + "=" + debug_dynamic(scope.value_at(i)) + ";";
  }
  return out;
}

// `for` loops of the list's own over each kind of item, with and without
// a counter, their own `break`s and `continue`s, a failure inside, and
// loops nested in them, give what the general road gives at every
// operation limit.
TEST(TopLevelProgramTest, GeneratedForLoopsOfTheListMatchTheGeneralRoad) {
  const char* const heads[] = {"for i in ", "for (i, c) in "};
  const char* const items[] = {"0..3", "2..=4", "3..1", "[5, 6, 7]", "\"ab\"", "#{a: 1}"};
  const char* const bodies[] = {"s += i;", "if s > 4 { break; } s += 2;", "if s == 0 { s += 1; continue; } s *= 2;",
                                "s += 10 / (s - 3);", "for j in 0..2 { s += j; }", "let t = s; s = [t];"};
  std::vector<std::string> scripts;
  for (const char* head : heads) {
    for (const char* item : items) {
      for (const char* body : bodies) {
        scripts.push_back(std::string("let s = 0; ") + head + item + " { " + body + " } s");
        scripts.push_back(std::string("let s = 0; ") + head + item + " { " + body + " } " + head + item + " { s += 1; } s");
      }
    }
  }
  testing::expect_scripts_same_as_general(scripts, [] { return engine_with_packages(); });
}

TEST(TopLevelProgramTest, HostVariablesBeneathTheList) {
  const char* scripts[] = {
      "let a = h + 1; let h = 3; let b = 4; a + h + b",
      "h += 1; let x = h; let y = 2; x * y",
      "s += \"c\"; s += 'd'; let t = s; let u = \"e\"; t + u",
      "let a = 1; eval(\"let h = 99;\"); let b = 2; h + a + b",
      "let a = 1; let b = 2; let c = a / 0; c",
      "let a = 1; if a == 1 { let h = 5; h += 1; } let b = 7; h + b",
      "fn f(x) { x + 1 } let a = f(1); let b = \"x\"; let c = f(a); [a, b, c]",
      "let a = 1; return a + h; let b = 2; b",
  };
  for (const char* script : scripts) {
    for (const bool drop_first : {true, false}) {
      const HostRun general = run_in_host_scope(false, script, drop_first);
      const HostRun program = run_in_host_scope(true, script, drop_first);
      EXPECT_EQ(program, general) << script;
      EXPECT_TRUE(program.scope.starts_with("h=")) << script << ": " << program.scope;
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine
