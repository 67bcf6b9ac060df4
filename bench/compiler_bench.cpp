// Compiling a recorded traversal into its pipeline: the compiler's share of
// every script terminal (which compiles twice: a probe, then the run).
#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace knotwarden::traversal::compiler
