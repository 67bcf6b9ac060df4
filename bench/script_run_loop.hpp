// The loop of the script benchmarks: the script is compiled once on the
// given engine, then only its runs are timed. A failure stops the case with
// the engine's message.
#pragma once

#include <benchmark/benchmark.h>

#include <string_view>

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"

namespace knotwarden::bench {

inline void time_script_runs(benchmark::State& state, engine::Engine& engine, std::string_view script) {
  auto ast = engine::compile(engine, script);
  if (!ast) {
    state.SkipWithError(ast.error()->message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = engine::run_ast(engine, *ast);
    if (!r) {
      state.SkipWithError(r.error()->message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->tag());
  }
}

}  // namespace knotwarden::bench
