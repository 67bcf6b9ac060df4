// math(): compiling an equation once and running it per traverser.
#include <benchmark/benchmark.h>

#include <string>

#include "knotwarden/value/math_expr/math_machine.hpp"
#include "knotwarden/value/math_expr/parser.hpp"

namespace {

using knotwarden::value::compile_math_expr;
using knotwarden::value::MathVarReader;
using knotwarden::value::MathVarRef;
using knotwarden::value::run_math_ops;

// Answers every variable without a lookup, so the run benchmark measures evaluation and not
// binding. The value depends only on the index: 0 reads as 1.5, 2 as 3.5.
class ConstReader final : public MathVarReader {
 public:
  bool read(const MathVarRef& ref, double& out) override {
    out = 1.5 + ref.name_index;
    return true;
  }
};

// Benchmark arguments index this array directly, so both DenseRange(0, 2) registrations must
// follow when an entry is added or removed. Every entry has to compile, as the run benchmark uses
// the program straight away.
const char* const kEquations[] = {
    "_ + 1",
    "(a + b) * 2 / c - sqrt(a ^ 2 + b ^ 2)",
    "sin(x) ^ 2 + cos(x) ^ 2 + log2(y) % 3 + pow(z, 0.5) * signum(-x)",
};

void BM_MathCompile(benchmark::State& state) {
  // The string is made before the loop, so its allocation is not charged to compiling.
  const std::string text = kEquations[state.range(0)];
  for (auto _ : state) {
    auto p = compile_math_expr(text);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_MathCompile)->DenseRange(0, 2);

void BM_MathRun(benchmark::State& state) {
  // One compiled program serves all rounds; an item is one evaluation of it.
  const auto program = compile_math_expr(kEquations[state.range(0)]);
  ConstReader reader;
  for (auto _ : state) {
    auto r = run_math_ops(*program, reader);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MathRun)->DenseRange(0, 2);

}  // namespace

// Binding per traverser: `_` and a key of the current map, read through an
// access path, then the run.
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/math_expr/math_eval.hpp"
#include "knotwarden/value/property_map.hpp"

namespace {

using namespace knotwarden::value;

// A scope in which names can be resolved only from the current value: there are no modulators,
// side effects or path labels to supply them.
class MapScope final : public MathScope {
 public:
  TraverserValue cur;
  const TraverserValue& current() const override { return cur; }
  std::size_t modulator_count() const override { return 0; }
  // With a modulator count of zero there is nothing to apply, so the value comes back unchanged
  // whatever the index.
  knotwarden::Result<std::optional<TraverserValue>> project(std::size_t,
                                                            const TraverserValue& v) override {
    return std::optional(v);
  }
  std::optional<TraverserValue> side_effect(std::string_view) override { return std::nullopt; }
  std::optional<TraverserValue> path_label(std::string_view) override { return std::nullopt; }
  std::optional<Value> property_value(const TraverserValue&) const override { return std::nullopt; }
  // The current value is a plain object and not a graph element, so there are no element
  // properties to offer.
  const PropertyMap* element_properties(const TraverserValue&) const override { return nullptr; }
};

void BM_MathBindAndRun(benchmark::State& state) {
  // The three variables take different routes: a bare key, a key reached through the current
  // value, and a key one object deeper. With the values below, (29 + 70.5) / 2 * 1.5 gives 74.625.
  const std::string expr = "(age + _.weight) / 2 * x.scale";
  const auto program = compile_math_expr(expr);
  MapScope scope;
  PropertyMap inner;
  inner.insert("scale", Value::float64(1.5));
  PropertyMap m;
  m.insert("age", Value::integer(29));
  m.insert("weight", Value::float64(70.5));
  // The inner object is moved in here, so it must be complete by this point, as must the outer map
  // before it becomes the current value.
  m.insert("x", Value::object(std::move(inner)));
  scope.cur = TraverserValue::computed(Value::object(std::move(m)));
  for (auto _ : state) {
    // Takes the text along with the program compiled from it, so the two have to stay a matching
    // pair.
    auto r = bind_math_variables(expr, *program, scope);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MathBindAndRun);

}  // namespace
