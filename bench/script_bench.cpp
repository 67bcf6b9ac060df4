// The script side of a traversal: building one from script text (compile
// and run the script, which records the step calls), compiling the record
// into a pipeline, appending steps in a loop (the records share their
// prefix, so the cost per step stays flat), and registering the traversal
// API on a thread's module.
#include <benchmark/benchmark.h>

#include <string>

#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/source/testing/script_fixture.hpp"
#include "knotwarden/script/source/traversal_api.hpp"
#include "knotwarden/traversal/compiler/compiler.hpp"

namespace {

using knotwarden::script::testing::RecordingEngine;

void BM_ScriptRecordMainRoad(benchmark::State& state) {
  RecordingEngine e;
  for (auto _ : state) {
    auto r = e.run(R"(g.v("1").out("knows").values("name"))");
    if (!r.has_value()) {
      state.SkipWithError("script failed");
      return;
    }
    benchmark::DoNotOptimize(r->tag());
  }
}
BENCHMARK(BM_ScriptRecordMainRoad)->Unit(benchmark::kMicrosecond);

void BM_ScriptRecordAndCompile(benchmark::State& state) {
  RecordingEngine e;
  for (auto _ : state) {
    auto r = e.run(R"(g.v("1").values("name"))");
    if (!r.has_value()) {
      state.SkipWithError("script failed");
      return;
    }
    auto p = knotwarden::traversal::compiler::compile_pipeline(*knotwarden::script::traversal_of(*r), true);
    if (!p.has_value()) {
      state.SkipWithError("compile failed");
      return;
    }
    benchmark::DoNotOptimize(p->size());
  }
}
BENCHMARK(BM_ScriptRecordAndCompile)->Unit(benchmark::kMicrosecond);

void BM_ScriptAppendLoop(benchmark::State& state) {
  RecordingEngine e;
  const std::string script =
      "let t = g.v(); for i in 0.." + std::to_string(state.range(0)) + " { t = t.out(); } t";
  for (auto _ : state) {
    auto r = e.run(script);
    if (!r.has_value()) {
      state.SkipWithError("script failed");
      return;
    }
    benchmark::DoNotOptimize(r->tag());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ScriptAppendLoop)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity()->Unit(benchmark::kMillisecond);

void BM_TraversalApiRegistration(benchmark::State& state) {
  for (auto _ : state) {
    knotwarden::engine::Module m;
    auto refusals = knotwarden::script::register_traversal_api(m);
    benchmark::DoNotOptimize(refusals.size());
  }
}
BENCHMARK(BM_TraversalApiRegistration)->Unit(benchmark::kMicrosecond);

}  // namespace
