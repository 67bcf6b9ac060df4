// JSON text of values: compact writing of a large nested value, directly and
// through a node tree, and the indented form of the same document. For the
// large document the fresh-string cases mostly measure the growth of the
// output buffer (page faults of each doubling); the reused-buffer case shows
// the writer alone.
#include <benchmark/benchmark.h>

#include <string>

#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {
namespace {

// `n` records shaped like exported vertices: strings needing an escape or
// two, integers, floats, a tag list and a small non-string-keyed map.
Value Document(int n) {
  ValueList records;
  records.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    PropertyMap m;
    m.insert(ShortString("id"), Value::string(ShortString("v" + std::to_string(i))));
    m.insert(ShortString("label"), Value::string(ShortString("person")));
    m.insert(ShortString("name"),
             Value::string(ShortString("name \"" + std::to_string(i) + "\"\twith a longer tail")));
    m.insert(ShortString("age"), Value::integer(20 + i % 60));
    m.insert(ShortString("score"), Value::float64(i * 0.37 + 1e-3));
    ValueList tags;
    for (int t = 0; t < 4; ++t) tags.push_back(Value::string(ShortString("tag" + std::to_string(t))));
    m.insert(ShortString("tags"), Value::list(std::move(tags)));
    ValueMap weights;
    weights.insert(Value::integer(i), Value::float64(0.5));
    weights.insert(Value::boolean(true), Value::null());
    m.insert(ShortString("weights"), Value::map(std::move(weights)));
    records.push_back(Value::vertex(std::move(m)));
  }
  return Value::list(std::move(records));
}

void BM_ValueToJsonCompact(benchmark::State& state) {
  const Value doc = Document(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = value_to_json_text_compact(doc);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ValueToJsonCompact)->Arg(100)->Arg(10000);

// The writer alone: the buffer keeps its capacity from one round to the next,
// as a caller writing many values into one buffer would.
void BM_ValueJsonReusedBuffer(benchmark::State& state) {
  const Value doc = Document(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_value_json_lenient(out, doc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ValueJsonReusedBuffer)->Arg(100)->Arg(10000);

void BM_ValueToJsonNodeThenCompact(benchmark::State& state) {
  const Value doc = Document(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    const JsonNode node = value_to_json_node(doc).value();
    auto r = write_json_node(node, out);
    benchmark::DoNotOptimize(r);
    bytes = out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ValueToJsonNodeThenCompact)->Arg(100)->Arg(10000);

void BM_JsonNodePretty(benchmark::State& state) {
  const Value doc = Document(static_cast<int>(state.range(0)));
  const JsonNode node = value_to_json_node(doc).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    JsonPrettyState s{out};
    auto r = write_json_node_pretty(node, s);
    benchmark::DoNotOptimize(r);
    bytes = out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonNodePretty)->Arg(10000);

}  // namespace
}  // namespace knotwarden::value
