// Run cost of the vesk evaluator: a tight counting loop (three operations
// per iteration) and a call-heavy recursive Fibonacci. Scripts are compiled
// once; only the run is measured.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "script_run_loop.hpp"

namespace {

using knotwarden::engine::Engine;

void run_script(benchmark::State& state, const char* script) {
  Engine engine = Engine::for_scripts();
  knotwarden::bench::time_script_runs(state, engine, script);
}

void BM_EvalSumLoop(benchmark::State& state) {
  run_script(state, "let s = 0; for i in 0..10000000 { s += i; } s");
}
BENCHMARK(BM_EvalSumLoop)->Unit(benchmark::kMillisecond);

void BM_EvalFib25(benchmark::State& state) {
  run_script(state, "fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } } fib(25)");
}
BENCHMARK(BM_EvalFib25)->Unit(benchmark::kMillisecond);

}  // namespace
