// Compiling a recorded traversal into its pipeline: the compiler's share of
// every script terminal (which compiles twice: a probe, then the run).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "knotwarden/traversal/compiler/compiler.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script

// Five calls: v().has_label("person").has("name", "marko").out("knows").values("name").
void BM_CompileFiveCalls(benchmark::State& state) {
  const Traversal t =
      v().has_label({"person"}).has("name", val("marko")).out({"knows"}).values({"name"});
  for (auto _ : state) {
    Result<step::Pipeline> p = compile_pipeline(t.source(), true);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CompileFiveCalls);

// n distinct labels: "l0", "l1", ...
NameArgs many_names(std::int64_t n) {
  NameArgs a;
  a.names.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) a.names.emplace_back("l" + std::to_string(i));
  return a;
}

// select() of n labels compiled: each label finds its slot by a hash
// lookup, so the cost grows with n, not n^2.
void BM_CompileSelectManyLabels(benchmark::State& state) {
  const Traversal t = v().call(StepCallKind::kSelectLabels, many_names(state.range(0)));
  for (auto _ : state) {
    Result<step::Pipeline> p = compile_pipeline(t.source(), true);
    benchmark::DoNotOptimize(p);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CompileSelectManyLabels)->Arg(4'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace knotwarden::traversal::compiler
