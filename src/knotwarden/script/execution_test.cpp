#include "knotwarden/script/execution.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/graph/unit/change_set.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/raised_errors.hpp"
#include "knotwarden/script/unit_access.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::script {
namespace {

// The graph the test natives write to; set by each test.
std::shared_ptr<graph::SharedGraph>& run_test_graph() {
  static std::shared_ptr<graph::SharedGraph> g;
  return g;
}

// Adds a vertex: inside a whole-script unit through the unit's access,
// otherwise as a unit of its own under the lock, as a terminal would.
engine::EvalResult add_test_vertex(const engine::CallContext*, std::span<engine::Dynamic*> args) {
  graph::SharedGraph& shared = *run_test_graph();
  const std::string id(args[0]->as_string().view());
  const auto add = [&](graph::TraversalGraph& g) -> Status {
    return g.with_write_unit([&](graph::TraversalGraph& w) -> Status {
      auto added = w.add_vertex(value::ShortString(id), {}, {});
      if (!added) return std::unexpected(std::move(added.error()));
      return {};
    });
  };
  Status s;
  if (graph::TraversalGraph* held = unit_graph_of(shared)) {
    s = add(*held);
  } else {
    graph::WriteGuard guard(shared);
    s = add(guard.graph());
  }
  if (!s) return std::unexpected(raise_recorded_error(std::move(s.error())));
  return engine::Dynamic::unit();
}

engine::EvalResult throw_from_native(const engine::CallContext*, std::span<engine::Dynamic*>) {
  throw std::runtime_error("a native function failed with an exception");
}

// An administrative read of the script's graph: inside a whole-script unit
// it must answer from the unit's access, never wait on the held lock.
engine::EvalResult count_by_statistics(const engine::CallContext*, std::span<engine::Dynamic*>) {
  const auto stats = graph_ops_of(*run_test_graph()).statistics();
  return engine::Dynamic::from_int(stats ? static_cast<std::int64_t>(stats->vertex_count) : -1);
}

// n bytes the counting allocator saw the run's thread allocate (hold) or
// free (drop): the test binaries do not count their own allocations.
engine::EvalResult hold_bytes(const engine::CallContext*, std::span<engine::Dynamic*> args) {
  base::thread_allocation_note_alloc(static_cast<std::uint64_t>(args[0]->as_int()));
  return engine::Dynamic::unit();
}
engine::EvalResult drop_bytes(const engine::CallContext*, std::span<engine::Dynamic*> args) {
  base::thread_allocation_note_free(static_cast<std::uint64_t>(args[0]->as_int()));
  return engine::Dynamic::unit();
}

void register_run_test_natives(RegistrationEngine& registry) {
  auto m = std::make_shared<engine::Module>();
  const engine::NativeRow rows[] = {
      {"kw_test_add_vertex", {engine::kStringType}, add_test_vertex},
      {"kw_test_throw", {}, throw_from_native},
      {"kw_test_count", {}, count_by_statistics},
      {"kw_test_hold", {engine::kIntType}, hold_bytes},
      {"kw_test_drop", {engine::kIntType}, drop_bytes},
  };
  const auto refused = engine::register_natives(*m, rows);
  if (refused.empty()) registry.install_global(m);
}

[[maybe_unused]] const bool kRunTestNativesRegistered = (add_api_registrar(&register_run_test_natives), true);

std::uint64_t vertex_count_of(graph::SharedGraph& g) {
  graph::ReadGuard guard(g);
  return guard.graph().live_vertex_count();
}

class ScriptRunTest : public ::testing::Test {
 protected:
  void SetUp() override { run_test_graph() = graph::SharedGraph::make(); }
  void TearDown() override { run_test_graph().reset(); }

  ScriptRunInput input(std::string_view script) const {
    return ScriptRunInput{script, &params_, limits_,
                          std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all())};
  }
  // "value: <debug>" or "error: <the error's text>" (a raised program
  // error's rendered text, else the engine's message).
  static std::string outcome(const RunResult& r) {
    if (r) return "value: " + engine::debug_dynamic(*r);
    const engine::EvalAltResult& e = *r.error();
    if (e.kind == engine::EvalErrorKind::ErrorRuntime && e.value.tag() == engine::DynamicTag::Str) {
      return "error: " + std::string(e.value.as_string().view());
    }
    return "error: " + e.message();
  }
  std::string run(std::string_view script, bool atomic) {
    const RaisedErrorScope raised;
    return outcome(script_job_body(run_test_graph(), input(script), atomic));
  }
  std::uint64_t vertices() const { return vertex_count_of(*run_test_graph()); }

  value::PropertyMap params_;
  ScriptLimits limits_;
};

TEST_F(ScriptRunTest, AtomicRunsAreOneUnit) {
  EXPECT_EQ(run("kw_test_add_vertex(\"a\"); throw \"late\"", true), "error: late");
  EXPECT_EQ(vertices(), 0u);
  EXPECT_EQ(run("kw_test_add_vertex(\"a\"); kw_test_add_vertex(\"b\"); kw_test_count()", true), "value: 2");
  EXPECT_EQ(vertices(), 2u);
  // A plain run keeps what its own units did before the failure.
  EXPECT_EQ(run("kw_test_add_vertex(\"c\"); throw \"late\"", false), "error: late");
  EXPECT_EQ(vertices(), 3u);
  EXPECT_EQ(run("return 5; 6", true), "value: 5");
}

TEST_F(ScriptRunTest, TraversalsInsideAWholeScriptUnit) {
  // Terminals inside the unit run under its hold and see its writes.
  EXPECT_EQ(run("kw_test_add_vertex(\"a\"); g.v().count().next()", true), "value: 1");
  // A returned traversal runs after the commit, against the real graph.
  EXPECT_EQ(run("kw_test_add_vertex(\"b\"); g.v().count()", true), "value: [2]");
  const RaisedErrorScope raised;
  auto dry = dry_run_script(run_test_graph(), input("kw_test_add_vertex(\"c\"); [g.v().count()]"));
  ASSERT_TRUE(dry.has_value());
  EXPECT_EQ(engine::debug_dynamic(dry->value), "[[3]]");
  EXPECT_EQ(vertices(), 2u);
}

TEST_F(ScriptRunTest, ANativeExceptionRollsTheUnitBack) {
  const std::string out = run("kw_test_add_vertex(\"a\"); kw_test_throw()", true);
  EXPECT_NE(out.find("a native function failed with an exception"), std::string::npos) << out;
  EXPECT_EQ(vertices(), 0u);
  EXPECT_EQ(run("kw_test_add_vertex(\"a\"); 1", true), "value: 1");
  EXPECT_EQ(vertices(), 1u);
}

TEST_F(ScriptRunTest, ReturnedClosuresAreRefusedWhereTheyLeaveAUnit) {
  const struct {
    const char* script;
    const char* location;
  } cases[] = {
      {"|| 1", "the result"},
      {"[1, 2, || 3]", "result[2]"},
      {"#{f: || 1, g: 2}", "result.f"},
      {"#{a: [|| 1]}", "result.a[0]"},
      {"let f = Fn(\"x\"); [f]", "result[0]"},
  };
  for (const auto& c : cases) {
    const std::string script = std::string("kw_test_add_vertex(\"a\"); ") + c.script;
    const std::string expected =
        std::string("error: Error: A script run as one unit cannot return a closure or function pointer (") +
        c.location + ")\nHelp";
    EXPECT_EQ(run(script, true).substr(0, expected.size()), expected) << c.script;
    EXPECT_EQ(vertices(), 0u) << c.script;
  }
  // A plain run hands the closure on; the caller's conversion decides.
  const RaisedErrorScope raised;
  const RunResult plain = run_script_plain(run_test_graph(), input("|| 1"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->tag(), engine::DynamicTag::FnPtr);
}

TEST_F(ScriptRunTest, DryRunsHandBackTheirChanges) {
  const RaisedErrorScope raised;
  auto answer = dry_run_script(run_test_graph(), input("kw_test_add_vertex(\"a\"); kw_test_count() + 6"));
  ASSERT_TRUE(answer.has_value()) << outcome(std::unexpected(std::move(answer.error())));
  EXPECT_EQ(engine::debug_dynamic(answer->value), "7");
  ASSERT_EQ(answer->changes.mutations.size(), 1u);
  EXPECT_EQ(graph::mutation_op_name(answer->changes.mutations[0]), "add_vertex");
  const auto* added = std::get_if<graph::mutation::AddVertex>(&answer->changes.mutations[0]);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->id, "a");
  EXPECT_TRUE(added->labels.empty());
  EXPECT_TRUE(added->properties.empty());
  EXPECT_EQ(vertices(), 0u);

  auto closure = dry_run_script(run_test_graph(), input("kw_test_add_vertex(\"a\"); || 1"));
  EXPECT_FALSE(closure.has_value());
  EXPECT_EQ(vertices(), 0u);
}

TEST_F(ScriptRunTest, ResultDepth) {
  const std::string build = "let v = []; for i in 0..N { v = [v]; } v";
  const auto nested = [&](int wraps) {
    std::string s = build;
    s.replace(s.find('N'), 1, std::to_string(wraps));
    return s;
  };
  EXPECT_EQ(run(nested(127), false).substr(0, 9), "value: [[");
  const std::string limit_error = "error: Error: Resource limit 'script.max_value_depth' exceeded (limit 128)\nHelp";
  for (bool atomic : {false, true}) {
    EXPECT_EQ(run(nested(128), atomic).substr(0, limit_error.size()), limit_error);
  }
  limits_.max_value_depth = 0;
  EXPECT_EQ(run(nested(128), false).substr(0, limit_error.size()), limit_error);
  // Far too deep for any recursion: the walks use explicit stacks.
  engine::Dynamic deep = engine::Dynamic::from_array({});
  for (int i = 0; i < 1'000'000; ++i) {
    engine::Array one;
    one.push_back(std::move(deep));
    deep = engine::Dynamic::from_array(std::move(one));
  }
  const RaisedErrorScope raised;
  EXPECT_EQ(outcome(result_to_dynamic_checked(std::move(deep), 1'000'000)).substr(0, 62),
            "error: Error: Resource limit 'script.max_value_depth' exceeded");
}

TEST_F(ScriptRunTest, NamedParameters) {
  const struct {
    std::vector<std::string> names;
    const char* refusal;
  } cases[] = {
      {{"g"}, "Invalid script parameter 'g': 'g' is reserved by the script scope for the Gremlin DSL"},
      {{"params"}, "Invalid script parameter 'params': 'params' is reserved by the script scope for the Gremlin DSL"},
      {{"T"}, "Invalid script parameter 'T': 'T' is reserved by the script scope for the Gremlin DSL"},
      {{"x", "g"}, "Invalid script parameter 'g': 'g' is reserved"},
      {{"_a", "9"}, "Invalid script parameter '9': a named parameter must be an identifier: ASCII letters, digits "
                    "and underscores, not starting with a digit"},
      {{"9lives"}, "Invalid script parameter '9lives': a named parameter must be an identifier"},
      {{"a-b"}, "Invalid script parameter 'a-b': a named parameter must be an identifier"},
      {{""}, "Invalid script parameter '': a named parameter must be an identifier"},
      {{"caf\xc3\xa9"}, "Invalid script parameter 'caf\xc3\xa9': a named parameter must be an identifier"},
  };
  for (const auto& c : cases) {
    params_ = value::PropertyMap();
    for (const auto& n : c.names) params_.insert(value::ShortString(n), value::Value::integer(1));
    const std::string expected = std::string("error: Error: ") + c.refusal;
    EXPECT_EQ(run("1", false).substr(0, expected.size()), expected) << c.names.back();
  }
  params_ = value::PropertyMap();
  params_.insert(value::ShortString("b"), value::Value::integer(2));
  params_.insert(value::ShortString("a"), value::Value::string(value::ShortString("x")));
  params_.insert(value::ShortString("first"), value::Value::integer(3));
  EXPECT_EQ(run("params", false), R"(value: #{"a": "x", "b": 2, "first": 3})");
  EXPECT_EQ(run("g = 1; b = b + first; g + b", false), "value: 6");

  // A parameter nested too deeply fails before the script is compiled.
  value::Value deep = value::Value::list({});
  for (int i = 0; i < 200; ++i) {
    value::ValueList one;
    one.push_back(std::move(deep));
    deep = value::Value::list(std::move(one));
  }
  params_ = value::PropertyMap();
  params_.insert(value::ShortString("x"), std::move(deep));
  const std::string too_deep = "error: Error: Resource limit 'script.max_value_depth' exceeded (limit 128)\nHelp";
  EXPECT_EQ(run("let = ", false).substr(0, too_deep.size()), too_deep);
}

// Runs on one thread reuse its engines, dialect scopes and compiled
// scripts: nothing one run did may reach the next.
TEST_F(ScriptRunTest, RunsOnOneThreadLeaveNothingToTheNext) {
  EXPECT_EQ(run("kw_test_add_vertex(\"a\"); g = 1; let P = 5; let x = 3; x", false), "value: 3");
  EXPECT_EQ(run("g.v().count().next()", false), "value: 1");
  EXPECT_EQ(run("type_of(P)", false), "value: \"P\"");
  EXPECT_EQ(run("x", false).substr(0, 27), "error: Variable not found: ");
  // A closure that captures a namespace object turns its variable into a
  // shared cell; the next run still gets the plain constant.
  EXPECT_EQ(run("let f = || Direction; is_shared(Direction)", false), "value: true");
  EXPECT_EQ(run("is_shared(Direction)", false), "value: false");
  // The dialect's names are variables: one a run assigns holds the
  // namespace again in the next run.
  EXPECT_EQ(run("Direction = 1; Direction", false), "value: 1");
  EXPECT_EQ(run("Direction.OUT.to_string()", false), "value: \"Direction.OUT\"");

  // `_g` is a graph of the run's own, made when first used: a value taken
  // from it before that shares it, and the next run starts from an empty
  // one. `__` runs each terminal against a fresh empty graph.
  EXPECT_EQ(run("let t = _g.v(); _g.add_v(\"x\").iterate(); [t.count().next(), _g.v().count().next()]", false),
            "value: [1, 1]");
  EXPECT_EQ(run("_g.v().count().next()", false), "value: 0");
  EXPECT_EQ(run("__.add_v(\"x\").iterate(); __.v().count().next()", false), "value: 0");

  // The same text under other limits is compiled under those.
  const std::string text = "\"abcd\".len()";
  limits_.max_string_size = 3;
  EXPECT_EQ(run(text, false).substr(0, 21), "error: Syntax error: ");
  limits_ = ScriptLimits{};
  EXPECT_EQ(run(text, false), "value: 4");
  limits_.max_string_size = 3;
  EXPECT_EQ(run(text, false).substr(0, 21), "error: Syntax error: ");
  limits_ = ScriptLimits{};
  // And at the optimizing level asked for: folded, the sum is one constant
  // within an operation limit that the sum worked out step by step passes.
  const auto at = [&](engine::OptLevel level) {
    ScriptRunInput in = input("1 + 2 + 3 + 4 + 5 + 6 + 7 + 8");
    in.optimization_level = level;
    return outcome(script_job_body(run_test_graph(), in, false));
  };
  limits_.max_operations = 4;
  EXPECT_EQ(at(engine::OptLevel::Basic), "value: 36");
  EXPECT_EQ(at(engine::OptLevel::Off).substr(0, 71),
            "error: Error: Resource limit 'script.max_operations' exceeded (limit 4)");
  EXPECT_EQ(at(engine::OptLevel::Basic), "value: 36");
  limits_ = ScriptLimits{};

  // Each run asks its own authorizer.
  const RaisedErrorScope raised;
  ScriptRunInput refused = input("g.v().count().next()");
  refused.authorizer = nullptr;
  const std::string denied = outcome(script_job_body(run_test_graph(), refused, false));
  EXPECT_NE(denied.find("no access record reached this call, so nothing is allowed"), std::string::npos) << denied;
  EXPECT_EQ(run("g.v().count().next()", false), "value: 1");
  // So does each run's import, through the resolver its engine keeps.
  const std::string import_text = "import \"kw_no_such_module\"; 1";
  ScriptRunInput refused_import = input(import_text);
  refused_import.authorizer = nullptr;
  for (int round = 0; round < 2; ++round) {
    const std::string allowed = run(import_text, false);
    EXPECT_EQ(allowed.find("no access record"), std::string::npos) << allowed;
    EXPECT_NE(allowed.find("kw_no_such_module"), std::string::npos) << allowed;
    const std::string refused_text = outcome(script_job_body(run_test_graph(), refused_import, false));
    EXPECT_NE(refused_text.find("no access record reached this call, so nothing is allowed"), std::string::npos)
        << refused_text;
  }
}

// The thread keeps the box of its last run's `g`, and the context in it,
// for its next run: never the graph. Once its caller lets go, a graph a
// run used is gone, whatever the run did with `g` (read through it, failed,
// gave it a tag, copied it, kept a traversal of it in a variable, was
// stopped in the middle of a traversal) and in every kind of run; and the
// next run, over another graph, reads that one.
TEST_F(ScriptRunTest, TheKeptGOfARunHoldsNoGraphPastTheRun) {
  struct Use {
    const char* script;
    bool cancelled;  // run with the thread's cancel flag set
  };
  const Use uses[] = {
      {"g.v().count().next()", false},
      {"g.v().no_such_step()", false},
      {"g.tag = 4; g.v().count().next()", false},
      {"let h = g; let t = h.v(); t.count().next()", false},
      {"let f = || g; f.call().v().count().next()", false},
      {"g = 5; g", false},
      {"1", false},
      // Stopped by its caller inside the traversal.
      {"let t = g.v().out(); t.count().next()", true},
  };
  enum class Kind { kPlain, kAtomic, kDry };
  for (const Kind kind : {Kind::kPlain, Kind::kAtomic, Kind::kDry}) {
    for (const auto& [use, cancelled] : uses) {
      std::shared_ptr<graph::SharedGraph> used = graph::SharedGraph::make(graph::build_modern_graph());
      const std::weak_ptr<graph::SharedGraph> watch = used;
      {
        const RaisedErrorScope raised;
        const traversal::ThreadCancelFlagScope cancel(
            cancelled ? std::make_shared<std::atomic<bool>>(true) : traversal::CancelFlag());
        if (kind == Kind::kDry) {
          const bool ran = dry_run_script(used, input(use)).has_value();
          if (cancelled) {
            EXPECT_FALSE(ran) << use;
          }
        } else {
          const std::string out = outcome(script_job_body(used, input(use), kind == Kind::kAtomic));
          if (cancelled) {
            EXPECT_NE(out.find("ancel"), std::string::npos) << out;
          }
        }
      }
      used.reset();
      EXPECT_TRUE(watch.expired()) << use << " in run kind " << static_cast<int>(kind);
      // The next run is over the fixture's empty graph, and reads it.
      EXPECT_EQ(run("g.v().count().next()", kind == Kind::kAtomic), "value: 0") << use;
    }
  }
}

// A graph with a memory budget bounds what a script run may hold beyond
// the graph's own footprint, by the counting allocator's figures for the
// run's thread: past it the run fails naming `memory.limit`, and an atomic
// run keeps nothing. What the rest of the process holds is not the run's.
// Without the budget, or where nothing counts, nothing is bounded.
TEST_F(ScriptRunTest, AGraphsMemoryBudgetBoundsTheRun) {
  const auto graph_with_budget = [](std::optional<std::int64_t> limit) {
    graph::ExecutionPolicy policy;
    if (limit) policy.defaults.insert("memory.limit", value::Value::integer(*limit));
    return graph::SharedGraph::make(graph::TraversalGraph::with_execution_policy(graph::TraversalGraph(), policy));
  };
  // What the thread holds at the end is what it held before the script.
  const auto run_balanced = [&](std::string_view script, bool atomic) {
    const std::int64_t before = base::thread_allocation_counters().current_bytes;
    std::string out = run(script, atomic);
    const std::int64_t after = base::thread_allocation_counters().current_bytes;
    if (after > before) base::thread_allocation_note_free(static_cast<std::uint64_t>(after - before));
    return out;
  };
  // The graph's footprint and 5,000 bytes: the run has 5,000 to spare,
  // however much the rest of the process holds.
  const auto budget = static_cast<std::int64_t>(graph::TraversalGraph().memory_total_bytes()) + 5'000;
  const std::string over =
      "error: Error: Resource limit 'memory.limit' exceeded (limit " + std::to_string(budget) + ")";
  base::allocation_total_add(1'000'000'000);
  run_test_graph() = graph_with_budget(budget);
  EXPECT_EQ(run_balanced("kw_test_hold(3000); kw_test_hold(3000); 1", false).substr(0, over.size()), over);
  EXPECT_EQ(run_balanced("fn f() { kw_test_hold(6000); 1 } try { f() } catch { 2 }", false).substr(0, over.size()),
            over);
  EXPECT_EQ(run_balanced("kw_test_add_vertex(\"a\"); kw_test_hold(6000); 1", true).substr(0, over.size()), over);
  EXPECT_EQ(vertices(), 0u);
  EXPECT_EQ(run_balanced("kw_test_hold(3000); kw_test_drop(3000); kw_test_hold(4000); 1", false), "value: 1");
  EXPECT_EQ(run_balanced("kw_test_add_vertex(\"b\"); kw_test_hold(4000); 2", true), "value: 2");
  EXPECT_EQ(vertices(), 1u);

  run_test_graph() = graph_with_budget(std::nullopt);
  EXPECT_EQ(run_balanced("kw_test_hold(100000000); 1", false), "value: 1");
  // The rest of the process, far over the budget, takes none of the run's
  // room; the run's own bytes still do.
  run_test_graph() = graph_with_budget(64);
  EXPECT_EQ(run_balanced("kw_test_hold(56); 1", false), "value: 1");
  EXPECT_EQ(run_balanced("kw_test_hold(65); 1", false).substr(0, 58),
            "error: Error: Resource limit 'memory.limit' exceeded (limi");
  // The text is the run's too: one longer than the room is refused.
  EXPECT_EQ(run_balanced("/*" + std::string(64, 'x') + "*/ 1", false).substr(0, 58),
            "error: Error: Resource limit 'memory.limit' exceeded (limi");
  base::allocation_total_add(-1'000'000'000);
  EXPECT_EQ(run_balanced("kw_test_hold(100000000); 1", false), "value: 1");
}

}  // namespace
}  // namespace knotwarden::script
