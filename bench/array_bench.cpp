// Run cost of the array package on 10^6 elements: building by `push`,
// sorting by the natural order and by a script comparer, and `map` and
// `filter` with a closure. Each script builds its array too; the same work
// in Lua 5.4 is in eval_yardstick.lua, for comparison on this machine.
#include <benchmark/benchmark.h>

#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/parser/parser.hpp"

namespace {

using knotwarden::engine::Engine;

constexpr const char* kBuild = "let a = []; for i in 0..1000000 { a.push((i * 7919) % 1000003); } ";

void run_array_script(benchmark::State& state, const std::string& script) {
  // No data-size limits, as in Lua: with them every method call on an array
  // measures the whole array afterwards.
  Engine engine = Engine::for_scripts(0, 0, 0);
  engine.global_modules.push_back(knotwarden::engine::thread_standard_module());
  auto ast = knotwarden::engine::compile(engine, script);
  if (!ast) {
    state.SkipWithError("compile failed");
    return;
  }
  for (auto _ : state) {
    auto r = knotwarden::engine::run_ast(engine, *ast);
    if (!r) {
      state.SkipWithError(r.error()->message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->as_int());
  }
}

void BM_ArrayPush1M(benchmark::State& state) { run_array_script(state, std::string(kBuild) + "a.len()"); }
BENCHMARK(BM_ArrayPush1M)->Unit(benchmark::kMillisecond);

void BM_ArraySortNatural1M(benchmark::State& state) {
  run_array_script(state, std::string(kBuild) + "a.sort(); a[0]");
}
BENCHMARK(BM_ArraySortNatural1M)->Unit(benchmark::kMillisecond);

void BM_ArraySortComparer1M(benchmark::State& state) {
  run_array_script(state, std::string(kBuild) + "a.sort(|x, y| x < y); a[0]");
}
BENCHMARK(BM_ArraySortComparer1M)->Unit(benchmark::kMillisecond);

void BM_ArrayMap1M(benchmark::State& state) {
  run_array_script(state, std::string(kBuild) + "let b = a.map(|v| v * 2); b.len()");
}
BENCHMARK(BM_ArrayMap1M)->Unit(benchmark::kMillisecond);

void BM_ArrayFilter1M(benchmark::State& state) {
  run_array_script(state, std::string(kBuild) + "let b = a.filter(|v| v % 2 == 0); b.len()");
}
BENCHMARK(BM_ArrayFilter1M)->Unit(benchmark::kMillisecond);

}  // namespace
