// Schemas: validating a large graph against a schema (what set_schema and
// validate_schema cost), and what the check on every write adds under a
// closed schema compared with a graph without one.
#include <benchmark/benchmark.h>

#include <string>

#include "knotwarden/graph/schema/schema_operations.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_validation.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph::schema {
namespace {

using value::Value;

constexpr std::string_view kPersonSchema =
    R"({"mode":"closed","vertices":{"person":{"schema":{"type":"object","properties":{)"
    R"("name":{"type":"string","minLength":1},"age":{"type":"integer","minimum":0},"score":{"type":"number"}},)"
    R"("required":["name"]}}},"edges":{"knows":{"connections":[{"from":"person","to":"person"}],)"
    R"("schema":{"type":"object","properties":{"weight":{"type":"number"}}}}}})";

GraphSchema PersonSchema() { return *parse_schema_text(kPersonSchema); }

PropertyMap PersonProps(std::int64_t i) {
  PropertyMap p(3);
  p.insert("name", value::string_value_from_text("p" + std::to_string(i)));
  p.insert("age", Value::integer(i % 90));
  p.insert("score", Value::float64(static_cast<double>(i) / 7));
  return p;
}

// 500,000 vertices and 500,000 edges, all valid under the schema.
const TraversalGraph& MillionElementGraph() {
  static const TraversalGraph* graph = [] {
    auto* g = new TraversalGraph();  // NOLINT: lives for the benchmark process
    constexpr std::int64_t kVertices = 500000;
    g->begin_bulk_load(kVertices, kVertices);
    std::vector<ElementRef> refs;
    refs.reserve(kVertices);
    for (std::int64_t i = 0; i < kVertices; ++i) {
      refs.push_back(*g->add_vertex(std::nullopt, {ShortString("person")}, PersonProps(i)));
    }
    for (std::int64_t i = 0; i < kVertices; ++i) {
      PropertyMap w(1);
      w.insert("weight", Value::float64(0.5));
      (void)g->add_edge(std::nullopt, ShortString("knows"), refs[i], refs[(i * 7 + 1) % kVertices], std::move(w));
    }
    g->finish_bulk_load();
    return g;
  }();
  return *graph;
}

void BM_ValidateMillionElements(benchmark::State& state) {
  const TraversalGraph& g = MillionElementGraph();
  const GraphSchema schema = PersonSchema();
  for (auto _ : state) {
    error::SchemaViolationReport report = validate_graph_data(g, schema);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_ValidateMillionElements)->Unit(benchmark::kMillisecond);

// One property write on a person, with or without the closed schema.
void BM_PropertyWrite(benchmark::State& state) {
  TraversalGraph g;
  const ElementRef v = *g.add_vertex(std::nullopt, {ShortString("person")}, PersonProps(1));
  if (state.range(0) != 0) (void)set_graph_schema(g, PersonSchema());
  std::int64_t i = 0;
  for (auto _ : state) {
    Status s = g.set_vertex_property(v, ShortString("age"), Value::integer(++i % 90));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PropertyWrite)->Arg(0)->Arg(1)->ArgName("closed_schema");

// Adding a vertex with three properties, with or without the closed schema.
void BM_AddVertex(benchmark::State& state) {
  TraversalGraph g;
  if (state.range(0) != 0) (void)set_graph_schema(g, PersonSchema());
  std::int64_t i = 0;
  for (auto _ : state) {
    auto r = g.add_vertex(std::nullopt, {ShortString("person")}, PersonProps(++i));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AddVertex)->Arg(0)->Arg(1)->ArgName("closed_schema");

}  // namespace
}  // namespace knotwarden::graph::schema
