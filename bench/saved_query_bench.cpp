// Saved queries as a script meets them: a call of a stored query from the
// thread's compile cache against the same traversal written inline (both
// built 1000 times in one run, so the figure is per call), define_queries of
// a source of 100 functions, and g.queries() over catalogs of 300 and of
// 10,000 definitions.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/definition_ops.hpp"
#include "knotwarden/graph/saved_query_codec.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/raised_errors.hpp"

namespace {

namespace script = knotwarden::script;
namespace graph = knotwarden::graph;

// Used both as the script's loop bound and in the per-call counter, so the two cannot drift apart.
constexpr int kSavedQueryCalls = 1000;

std::shared_ptr<const knotwarden::access::Authorizer> sq_allow_all() {
  return std::make_shared<knotwarden::access::PolicyAuthorizer>(knotwarden::access::AccessPolicy::allow_all());
}

// Runs the text as one script job. On failure the state is already marked as skipped, so a caller
// in a timed loop has only to return.
bool sq_run(benchmark::State& state, const std::shared_ptr<graph::SharedGraph>& g, const std::string& text) {
  // Limits are lifted so that the long loops and large sources here run to their end.
  const script::ScriptRunInput in{text, nullptr, script::ScriptLimits::unlimited(), sq_allow_all()};
  // Declared before the result, so it outlives it and is still open when the error message is
  // read.
  const script::RaisedErrorScope raised;
  script::RunResult r = script::script_job_body(g, in, false);
  if (!r) {
    state.SkipWithError(r.error()->message().c_str());
    return false;
  }
  benchmark::DoNotOptimize(r->tag());
  return true;
}

std::shared_ptr<graph::SharedGraph> sq_modern_with_older(benchmark::State& state) {
  auto g = graph::SharedGraph::make(graph::build_modern_graph());
  // The result is not tested: a failure has marked the state, and the benchmark library then does
  // not enter the timed loop. In the raw string, \" reaches the script as an escaped quote inside
  // the body text.
  sq_run(state, g,
         R"(g.define_query(#{name: "older", params: #{min: #{schema: #{type: "integer"}, default: 30}}, )"
         R"(body: "fn older(min) { g.v().has(\"age\", P.gt(min)) }"}))");
  return g;
}

// Times a script that evaluates the body 1000 times. A body without next() only builds its
// traversal; the script returns the counter n, not the traversal.
void sq_calls(benchmark::State& state, const std::string& body) {
  auto g = sq_modern_with_older(state);
  const std::string text = "let n = 0; for i in 0.." + std::to_string(kSavedQueryCalls) + " { let t = " + body +
                           "; n += 1; } n";
  if (!sq_run(state, g, text)) return;  // the first run fills the compile cache
  for (auto _ : state) {
    if (!sq_run(state, g, text)) return;
  }
  // The rate is 0.001 per iteration divided by its seconds, then inverted. An iteration of 2 ms
  // gives 0.001 / 0.002 = 0.5, inverted 2 microseconds per call.
  state.counters["us_per_call"] = benchmark::Counter(kSavedQueryCalls * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                                   benchmark::Counter::kInvert);
}

// Passes min as 30, the bound the inline case writes out, so both describe the same traversal.
void BM_SavedQueryCallFromCache(benchmark::State& state) { sq_calls(state, R"(g.query("older", #{min: 30}))"); }
BENCHMARK(BM_SavedQueryCallFromCache)->Unit(benchmark::kMillisecond);

void BM_SavedQueryInlineTraversal(benchmark::State& state) { sq_calls(state, R"(g.v().has("age", P.gt(30)))"); }
BENCHMARK(BM_SavedQueryInlineTraversal)->Unit(benchmark::kMillisecond);

// Both run to a count: the traversal's run on top of the call.
void BM_SavedQueryCallCounted(benchmark::State& state) {
  sq_calls(state, R"(g.query("older", #{min: 30}).count().next())");
}
BENCHMARK(BM_SavedQueryCallCounted)->Unit(benchmark::kMillisecond);

void BM_SavedQueryInlineCounted(benchmark::State& state) {
  sq_calls(state, R"(g.v().has("age", P.gt(30)).count().next())");
}
BENCHMARK(BM_SavedQueryInlineCounted)->Unit(benchmark::kMillisecond);

void BM_DefineQueries100Functions(benchmark::State& state) {
  auto g = graph::SharedGraph::make(graph::build_modern_graph());
  std::string source;
  for (int i = 0; i < 100; ++i) {
    // The doubled backslash leaves \n in the script text, where the script's own string literal
    // turns it into a line break. Each doc line thus stands above its function.
    source += "/// Query " + std::to_string(i) + ".\\nfn q" + std::to_string(i) + "(n) { g.v().limit(n) }\\n";
  }
  std::string params = "#{";
  // Gives every function an entry for its parameter, such as q0: #{n: "integer"}.
  for (int i = 0; i < 100; ++i) params += "q" + std::to_string(i) + ": #{n: \"integer\"}, ";
  params += "}";
  const std::string text = "g.define_queries(\"lib\", \"" + source + "\", " + params + ").len()";
  // The graph is kept between iterations, so later ones define the same names again.
  for (auto _ : state) {
    if (!sq_run(state, g, text)) return;
  }
}
BENCHMARK(BM_DefineQueries100Functions)->Unit(benchmark::kMillisecond);

void BM_ListQueries(benchmark::State& state) {
  auto g = graph::SharedGraph::make();
  std::vector<graph::Definition> defs;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    const std::string name = "q" + std::to_string(i);
    // The stored function bears the name of its definition, for example q7 with "fn q7() { 1 }".
    defs.push_back(graph::make_query_definition(name, graph::new_query_definition("fn " + name + "() { 1 }")));
  }
  {
    // The inner block ends the write guard before the timed scripts use the same graph.
    graph::WriteGuard guard(*g);
    // All definitions go in with one call and without a script, so the setup stays outside the
    // timing.
    if (auto s = graph::set_definitions(guard.graph(), std::move(defs)); !s.has_value()) {
      state.SkipWithError(s.error()->message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    if (!sq_run(state, g, "g.queries().len()")) return;
  }
}
BENCHMARK(BM_ListQueries)->Arg(300)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
