// Predicate evaluation over one million values: comparisons and their
// combinations, list membership, text tests and regular expressions, on
// plain values and on computed traverser values.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "knotwarden/value/predicate/predicate_eval.hpp"
#include "knotwarden/value/predicate/traverser_predicate.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::value {
namespace {

// Shared by the sample and by the traverser copy made from it, so the item rates of the cases
// compare directly.
constexpr std::size_t kValues = 1'000'000;

// Integers, floats and short strings in a fixed mix.
const std::vector<Value>& sample_values() {
  // Built once, on the first call. Callers fetch the values before their timed loop, so this cost
  // stays out of the figures.
  static const std::vector<Value> values = [] {
    std::vector<Value> out;
    out.reserve(kValues);
    // The seed is fixed, so the values are the same on every run. It must not be zero: shifts and
    // xors would then yield zero forever.
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < kValues; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // A quarter are integers 0 to 11, a quarter floats 0.00 to 11.99, and the remaining half
      // strings "name-0" to "name-4999".
      switch (i % 4) {
        case 0: out.push_back(Value::integer(static_cast<std::int64_t>(x % 12))); break;
        case 1: out.push_back(Value::float64(static_cast<double>(x % 1200) / 100.0)); break;
        default: out.push_back(Value::string(ShortString("name-" + std::to_string(x % 5000)))); break;
      }
    }
    return out;
  }();
  return values;
}

using Op = PredicateOperand;

void run_over_values(benchmark::State& state, const Predicate& p) {
  const std::vector<Value>& values = sample_values();
  for (auto _ : state) {
    std::size_t kept = 0;
    // A test that gives no value counts as not kept, so an operand of another type cannot end the
    // run.
    for (const Value& v : values) kept += test_predicate_on_value(p, v).value_or(false) ? 1 : 0;
    // Using the count keeps the compiler from dropping the whole loop.
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

// Of the integers 0 to 11 this keeps 2, 3, 4 and 9.
void BM_PredicateCompareTree(benchmark::State& state) {
  const Predicate p = Predicate::or_(
      Predicate::and_(Predicate::gt(Op::integer(1)), Predicate::lt(Op::integer(5))),
      Predicate::eq(Op::integer(9)));
  run_over_values(state, p);
}
BENCHMARK(BM_PredicateCompareTree)->Unit(benchmark::kMillisecond);

void BM_PredicateWithin(benchmark::State& state) {
  std::vector<Op> items;
  // The items are 0, 3, 6 up to 21. The sample stays below 12, so 12 to 21 match nothing and only
  // lengthen the list.
  for (int i = 0; i < 8; ++i) items.push_back(Op::integer(i * 3));
  items.push_back(Op::string("name-42"));
  run_over_values(state, Predicate::within(std::move(items)));
}
BENCHMARK(BM_PredicateWithin)->Unit(benchmark::kMillisecond);

// Matches 1, 10 to 19, 100 to 199 and 1000 to 1999 after the dash: 1111 of the 5000 possible
// names.
void BM_PredicateStartingWith(benchmark::State& state) {
  run_over_values(state, Predicate::unary(PredicateKind::kStartingWith, Op::string("name-1")));
}
BENCHMARK(BM_PredicateStartingWith)->Unit(benchmark::kMillisecond);

void BM_PredicateRegex(benchmark::State& state) {
  // The pattern needs at least one digit between the 4 and the final 7: "name-417" matches,
  // "name-47" does not. The regex is built once, before the timing.
  run_over_values(state, Predicate::regex(*build_regex("-4[0-9]+7$")));
}
BENCHMARK(BM_PredicateRegex)->Unit(benchmark::kMillisecond);

// A context for computed values only: nothing is read from a graph.
class NoGraph final : public PredicateContext {
 public:
  // Empty text counts as success here, not as an error.
  Result<std::string_view> vertex_id_text(VertexRef) const override { return std::string_view(); }
  Result<std::string_view> edge_id_text(EdgeRef) const override { return std::string_view(); }
  std::optional<std::string_view> vertex_label(VertexRef) const override { return std::nullopt; }
  std::optional<std::string_view> edge_label(EdgeRef) const override { return std::nullopt; }
  const Value* vertex_property(VertexRef, std::string_view) const override { return nullptr; }
  const Value* edge_property(EdgeRef, std::string_view) const override { return nullptr; }
  Result<std::optional<Value>> resolve_plain_value(const TraverserValue&) const override {
    // A successful result holding no value, which differs from a failed one.
    return std::optional<Value>();
  }
  std::optional<TraverserValue> path_label_value(PathRef, std::string_view) const override {
    return std::nullopt;
  }
};

void BM_PredicateTraverserValues(benchmark::State& state) {
  std::vector<TraverserValue> values;
  values.reserve(kValues);
  // The shared sample is const and serves the other cases too, so each value is cloned, before the
  // timing starts.
  for (const Value& v : sample_values()) values.push_back(TraverserValue::computed(clone_value(v)));
  const NoGraph ctx;
  const Predicate p = Predicate::or_(
      Predicate::and_(Predicate::gt(Op::integer(1)), Predicate::lt(Op::integer(5))),
      Predicate::eq(Op::string("name-9")));
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const TraverserValue& v : values) {
      const Result<bool> r = test_predicate(p, ctx, v, kNoPath, true);
      // A failed test is counted as not kept.
      kept += (r.has_value() && *r) ? 1 : 0;
    }
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_PredicateTraverserValues)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace knotwarden::value
