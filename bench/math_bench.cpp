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

class ConstReader final : public MathVarReader {
 public:
  bool read(const MathVarRef& ref, double& out) override {
    out = 1.5 + ref.name_index;
    return true;
  }
};

const char* const kEquations[] = {
    "_ + 1",
    "(a + b) * 2 / c - sqrt(a ^ 2 + b ^ 2)",
    "sin(x) ^ 2 + cos(x) ^ 2 + log2(y) % 3 + pow(z, 0.5) * signum(-x)",
};

void BM_MathCompile(benchmark::State& state) {
  const std::string text = kEquations[state.range(0)];
  for (auto _ : state) {
    auto p = compile_math_expr(text);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_MathCompile)->DenseRange(0, 2);

void BM_MathRun(benchmark::State& state) {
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
