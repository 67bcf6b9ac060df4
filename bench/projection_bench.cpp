// Grouping, projection, text and math steps over a million vertices,
// compiled from recorded calls and run through the executor as a script
// terminal runs them. The text and math cases have a yardstick: plain
// values() of the same property (goal: within 3x of it).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/compiler.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using value::PropertyMap;
using value::ShortString;
using graph::TraversalGraph;

// `n` person vertices with a name and one of 100 ages, no edges.
TraversalGraph people(std::uint64_t n) {
  TraversalGraph g;
  g.reserve(n, 0);
  const ShortString person("person");
  for (std::uint64_t i = 0; i < n; ++i) {
    PropertyMap props;
    // Appended, not "p" + text: GCC 12 warns falsely (-Wrestrict) on that.
    std::string name = "p";
    name += std::to_string(i);
    props.insert(ShortString("name"), value::Value::string(ShortString(name)));
    props.insert(ShortString("age"), value::Value::integer(static_cast<std::int64_t>(i % 100)));
    (void)g.add_vertex(ShortString(std::to_string(i)), {person}, std::move(props));
  }
  return g;
}

const TraversalGraph& million() {
  static const TraversalGraph g = people(1'000'000);
  return g;
}

void run_case(benchmark::State& state, const testing::Traversal& t) {
  const TraversalGraph& g = million();
  Result<step::Pipeline> p = testing::compile(t);
  if (!p) {
    state.SkipWithError(p.error()->message().c_str());
    return;
  }
  // The verdicts of an optimised run: nothing reads a path.
  const std::vector<PathRequirement> none(p->size(), PathRequirement::none());
  std::uint64_t n = 0;
  for (auto _ : state) {
    TraversalContext ctx;
    ctx.attach_graph(g);
    Result<TraverserBatch> out = run_traversal(ctx, *p, none);
    if (!out) {
      state.SkipWithError(out.error()->message().c_str());
      return;
    }
    n = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["results"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1'000'000);
}

void BM_GroupCountByAge1M(benchmark::State& state) {
  run_case(state, testing::v().group_count().by("age"));
}
BENCHMARK(BM_GroupCountByAge1M)->Unit(benchmark::kMillisecond);

void BM_ValueMap1M(benchmark::State& state) { run_case(state, testing::v().value_map()); }
BENCHMARK(BM_ValueMap1M)->Unit(benchmark::kMillisecond);

void BM_ValuesName1M(benchmark::State& state) { run_case(state, testing::v().values({"name"})); }
BENCHMARK(BM_ValuesName1M)->Unit(benchmark::kMillisecond);

void BM_ValuesNameToUpper1M(benchmark::State& state) {
  run_case(state, testing::v().values({"name"}).to_upper());
}
BENCHMARK(BM_ValuesNameToUpper1M)->Unit(benchmark::kMillisecond);

void BM_ValuesAgeMath1M(benchmark::State& state) {
  run_case(state, testing::v().values({"age"}).math("_ * 2 + 1"));
}
BENCHMARK(BM_ValuesAgeMath1M)->Unit(benchmark::kMillisecond);

void BM_Format1M(benchmark::State& state) {
  run_case(state, testing::v().format("%{name} is %{age}"));
}
BENCHMARK(BM_Format1M)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace knotwarden::traversal::compiler
