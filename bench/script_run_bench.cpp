// The script run as the Python module drives it: a thread's first
// registration of the script API and packages (paid once per worker thread),
// the engine a run builds from the registered modules, and a whole job from
// script text (engine, scope, compile, evaluate, result checks) over the
// modern graph. A thread keeps its engines, scopes and compiled scripts
// between runs, so a repeated text measures the run without its parse.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/engine.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/raised_errors.hpp"

namespace {

namespace script = knotwarden::script;

std::shared_ptr<const knotwarden::access::Authorizer> bench_allow_all() {
  return std::make_shared<knotwarden::access::PolicyAuthorizer>(knotwarden::access::AccessPolicy::allow_all());
}

// One fresh thread per iteration: its first engine registers everything.
// Includes the thread's start and join.
void BM_ScriptThreadRegistration(benchmark::State& state) {
  const auto authorizer = bench_allow_all();
  for (auto _ : state) {
    std::thread t([&] { benchmark::DoNotOptimize(script::engine_with_limits(script::ScriptLimits{}, authorizer)); });
    t.join();
  }
}
BENCHMARK(BM_ScriptThreadRegistration)->Unit(benchmark::kMicrosecond);

// The same thread after the first time: what every later run pays.
void BM_ScriptEngineOfARun(benchmark::State& state) {
  const auto authorizer = bench_allow_all();
  (void)script::thread_script_modules();
  for (auto _ : state) benchmark::DoNotOptimize(script::engine_with_limits(script::ScriptLimits{}, authorizer));
}
BENCHMARK(BM_ScriptEngineOfARun)->Unit(benchmark::kMicrosecond);

// `fresh_text`: a new text at every iteration (a comment with a count
// after `text`), so that no run finds its tree among the thread's compiled
// scripts.
void run_job(benchmark::State& state, const char* text, bool fresh_text = false) {
  auto graph = knotwarden::graph::SharedGraph::make(knotwarden::graph::build_modern_graph());
  const auto authorizer = bench_allow_all();
  std::uint64_t n = 0;
  std::string script = text;
  // The thread's first run registers the script API
  // (BM_ScriptThreadRegistration): not part of a job.
  {
    const script::ScriptRunInput in{"0", nullptr, script::ScriptLimits{}, authorizer};
    const script::RaisedErrorScope raised;
    benchmark::DoNotOptimize(script::run_script_plain(graph, in).has_value());
  }
  for (auto _ : state) {
    if (fresh_text) script = std::string(text) + " // " + std::to_string(n++);
    const script::ScriptRunInput in{script, nullptr, script::ScriptLimits{}, authorizer};
    const script::RaisedErrorScope raised;
    script::RunResult r = script::script_job_body(graph, in, false);
    if (!r) {
      state.SkipWithError(r.error()->message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->tag());
  }
}

// Compile and run from script text, the Python round trip without the
// thread hand-off and the conversion.
void BM_ScriptJobValuesNext(benchmark::State& state) { run_job(state, R"(g.v("1").values("name").next())"); }
BENCHMARK(BM_ScriptJobValuesNext)->Unit(benchmark::kMicrosecond);

// The same job with a text the thread has not compiled yet (the parse
// included).
void BM_ScriptJobValuesNextNewText(benchmark::State& state) {
  run_job(state, R"(g.v("1").values("name").next())", true);
}
BENCHMARK(BM_ScriptJobValuesNextNewText)->Unit(benchmark::kMicrosecond);

void BM_ScriptJobArithmetic(benchmark::State& state) { run_job(state, "let x = 40; x + 2"); }
BENCHMARK(BM_ScriptJobArithmetic)->Unit(benchmark::kMicrosecond);

}  // namespace
