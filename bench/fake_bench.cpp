// The Fake module from scripts: the cost of one call of a name and of a
// lorem sentence inside a script loop (items are calls; a loop of seed()
// calls, which draw nothing, shows what the loop and the call cost alone),
// and building a graph of fake people (name, city, age) with edges whose
// ends f.int draws, side by side with the same shape loaded from plain
// script maps whose values need no generator (items are vertices plus
// edges).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/engine.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/raised_errors.hpp"
#include "script_job_loop.hpp"

namespace {

namespace script = knotwarden::script;

constexpr std::int64_t kCalls = 100'000;

// One job per iteration on a fresh graph, without the operation and size
// limits of a default run (the loads run longer than they allow).
void load_jobs(benchmark::State& state, const std::string& text, std::int64_t items) {
  const auto authorizer =
      std::make_shared<knotwarden::access::PolicyAuthorizer>(knotwarden::access::AccessPolicy::allow_all());
  const script::ScriptRunInput in{text, nullptr, script::ScriptLimits::unlimited(), authorizer};
  std::shared_ptr<knotwarden::graph::SharedGraph> graph;
  for (auto _ : state) {
    // The last run's graph is dropped outside the timing.
    state.PauseTiming();
    graph = knotwarden::graph::SharedGraph::make();
    state.ResumeTiming();
    const script::RaisedErrorScope raised;
    script::RunResult r = script::script_job_body(graph, in, false);
    if (!r) {
      state.SkipWithError(r.error()->message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->tag());
  }
  state.SetItemsProcessed(state.iterations() * items);
}

void call_loop(benchmark::State& state, const char* call) {
  const std::string text =
      "let f = Fake(7); let n = 0; for i in 0.." + std::to_string(kCalls) + " { n += " + call + ".len(); } n";
  knotwarden::bench::time_script_jobs(state, knotwarden::graph::SharedGraph::make(), text,
                                      [](const knotwarden::engine::Dynamic& r) { benchmark::DoNotOptimize(r.tag()); });
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_FakeSeedCall(benchmark::State& state) { call_loop(state, "f.seed().to_string()"); }
BENCHMARK(BM_FakeSeedCall)->Unit(benchmark::kMillisecond);

void BM_FakeFullNameCall(benchmark::State& state) { call_loop(state, "f.full_name()"); }
BENCHMARK(BM_FakeFullNameCall)->Unit(benchmark::kMillisecond);

void BM_FakeLoremSentenceCall(benchmark::State& state) { call_loop(state, "f.lorem_sentence()"); }
BENCHMARK(BM_FakeLoremSentenceCall)->Unit(benchmark::kMillisecond);

// Vertices "0" to nv - 1, then ne edges with ids of their own, each batch of
// maps injected and merged; `vertex` and `edge` are the map texts of item k
// (`f` is the generator of the run).
std::string load_script(std::int64_t nv, std::int64_t ne, const std::string& vertex, const std::string& edge) {
  const std::string chunk = "50000";
  return "let f = Fake(7);\n"
         "let nv = " + std::to_string(nv) + "; let ne = " + std::to_string(ne) + ";\n"
         "let i = 0;\n"
         "while i < nv {\n"
         "  let end = min(i + " + chunk + ", nv); let batch = [];\n"
         "  for k in i..end { batch.push(" + vertex + "); }\n"
         "  g.inject(batch).unfold().merge_v(__.identity()).iterate();\n"
         "  i = end;\n"
         "}\n"
         "let j = 0;\n"
         "while j < ne {\n"
         "  let end = min(j + " + chunk + ", ne); let batch = [];\n"
         "  for k in j..end { batch.push(" + edge + "); }\n"
         "  g.inject(batch).unfold().merge_e(__.identity()).iterate();\n"
         "  j = end;\n"
         "}\n"
         "g.e().count().next()";
}

void BM_FakeGraphLoad(benchmark::State& state) {
  const std::int64_t nv = state.range(0);
  const std::int64_t ne = state.range(1);
  load_jobs(state,
            load_script(nv, ne,
                       R"(#{"T.id": `${k}`, "T.label": "person", name: f.full_name(), city: f.city(), age: f.int(18, 90)})",
                       R"(#{"T.id": `e${k}`, "T.label": "knows", "Direction.OUT": `${f.int(0, nv - 1)}`, )"
                       R"("Direction.IN": `${f.int(0, nv - 1)}`})"),
            nv + ne);
}
BENCHMARK(BM_FakeGraphLoad)->Args({100'000, 1'000'000})->Args({1'000'000, 10'000'000})->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_PlainMapGraphLoad(benchmark::State& state) {
  const std::int64_t nv = state.range(0);
  const std::int64_t ne = state.range(1);
  load_jobs(state,
            load_script(nv, ne,
                       R"(#{"T.id": `${k}`, "T.label": "person", name: "Person " + k, city: "Springfield", age: 18 + k % 73})",
                       R"(#{"T.id": `e${k}`, "T.label": "knows", "Direction.OUT": `${(k * 7919) % nv}`, )"
                       R"("Direction.IN": `${(k * 104729 + 1) % nv}`})"),
            nv + ne);
}
BENCHMARK(BM_PlainMapGraphLoad)->Args({100'000, 1'000'000})->Args({1'000'000, 10'000'000})->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
