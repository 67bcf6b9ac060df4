// Run cost of the vesk evaluator: a tight counting loop (three operations
// per iteration) and a call-heavy recursive Fibonacci. Scripts are compiled
// once; only the run is measured.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "knotwarden/engine/parser/parser.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"

namespace {

using knotwarden::engine::Engine;

void run_script(benchmark::State& state, const char* script) {
  Engine engine = Engine::for_scripts();
  auto ast = knotwarden::engine::compile(engine, script);
  if (!ast) {
    state.SkipWithError("compile failed");
    return;
  }
  for (auto _ : state) {
    auto r = knotwarden::engine::run_ast(engine, *ast);
    if (!r) {
      state.SkipWithError("run failed");
      return;
    }
    benchmark::DoNotOptimize(r->as_int());
  }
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
