// Run cost of the array package on 10^6 elements: building by `push`,
// sorting by the natural order and by a script comparer, and `map` and
// `filter` with a closure; and 10^6 pushes and callbacks on small arrays.
// Each script builds its array too; the same work in Lua 5.4 is in
// eval_yardstick.lua, for comparison on this machine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "script_run_loop.hpp"

namespace {

using knotwarden::engine::Engine;

constexpr const char* kBuild = "let a = []; for i in 0..1000000 { a.push((i * 7919) % 1000003); } ";

// No data-size limits unless given, as in Lua.
void run_array_script(benchmark::State& state, const std::string& script, std::uint64_t max_array_size = 0) {
  Engine engine = Engine::for_scripts(0, max_array_size, 0);
  engine.global_modules.push_back(knotwarden::engine::thread_standard_module());
  knotwarden::bench::time_script_runs(state, engine, script);
}

void BM_ArrayPush1M(benchmark::State& state) { run_array_script(state, std::string(kBuild) + "a.len()"); }
BENCHMARK(BM_ArrayPush1M)->Unit(benchmark::kMillisecond);

// Under an array limit each push is checked by what it added, so building
// stays linear.
void BM_ArrayPushLimited1M(benchmark::State& state) {
  run_array_script(state, std::string(kBuild) + "a.len()", 2000000);
}
BENCHMARK(BM_ArrayPushLimited1M)->Unit(benchmark::kMillisecond);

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

// The per-call costs alone: 10^6 pushes and 10^6 `map` callbacks over
// arrays of 1000 elements, without the memory of a 10^6-element array.
void BM_ArrayPushSmall1M(benchmark::State& state) {
  run_array_script(state, "let a = []; for i in 0..1000 { a = []; for j in 0..1000 { a.push(j); } } a.len()");
}
BENCHMARK(BM_ArrayPushSmall1M)->Unit(benchmark::kMillisecond);

void BM_ArrayMapSmall1M(benchmark::State& state) {
  run_array_script(state,
                   "let a = []; for j in 0..1000 { a.push(j); } let t = 0; for i in 0..1000 { t += a.map(|v| v * 2).len(); } t");
}
BENCHMARK(BM_ArrayMapSmall1M)->Unit(benchmark::kMillisecond);

void BM_ArrayFilter1M(benchmark::State& state) {
  run_array_script(state, std::string(kBuild) + "let b = a.filter(|v| v % 2 == 0); b.len()");
}
BENCHMARK(BM_ArrayFilter1M)->Unit(benchmark::kMillisecond);

}  // namespace
