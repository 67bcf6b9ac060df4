// A script terminal from script text to the answer: the whole job a Python
// call hands its worker (engine, scope, compile, record, the write test, the
// lock, the run through the optimizer and the executor, the conversion),
// for a one-result read and for to_list of a short navigation, and the
// runner alone over a compiled recording.
#include <benchmark/benchmark.h>

#include <memory>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/terminal/run_script_traversal.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"

namespace {

namespace kw = knotwarden;

void run_script_job(benchmark::State& state, const char* script) {
  const auto graph = kw::graph::SharedGraph::make(kw::graph::build_modern_graph());
  kw::script::ScriptRunInput in;
  in.script = script;
  in.authorizer = std::make_shared<kw::access::PolicyAuthorizer>(kw::access::AccessPolicy::allow_all());
  for (auto _ : state) {
    kw::script::RunResult r = kw::script::script_job_body(graph, in, false);
    if (!r.has_value()) {
      state.SkipWithError("script failed");
      return;
    }
    benchmark::DoNotOptimize(r->tag());
  }
}

void BM_ScriptTerminalNextFromText(benchmark::State& state) {
  run_script_job(state, R"(g.v("1").values("name").next())");
}
BENCHMARK(BM_ScriptTerminalNextFromText)->Unit(benchmark::kMicrosecond);

void BM_ScriptTerminalToListFromText(benchmark::State& state) {
  run_script_job(state, R"(g.v("1").out("knows").values("name").to_list())");
}
BENCHMARK(BM_ScriptTerminalToListFromText)->Unit(benchmark::kMicrosecond);

void BM_RunScriptTraversalNext(benchmark::State& state) {
  const auto graph = kw::graph::SharedGraph::make(kw::graph::build_modern_graph());
  const auto allow = std::make_shared<kw::access::PolicyAuthorizer>(kw::access::AccessPolicy::allow_all());
  const auto t = kw::traversal::compiler::testing::v({"1"}).values({"name"});
  for (auto _ : state) {
    auto a = kw::script::run_script_traversal(*graph, t.source(), false,
                                              kw::traversal::terminal::ToList{1}, allow);
    benchmark::DoNotOptimize(a.index());
  }
}
BENCHMARK(BM_RunScriptTraversalNext)->Unit(benchmark::kMicrosecond);

}  // namespace
