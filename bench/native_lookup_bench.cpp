// Resolution cost of a native call with ten arguments that no registered
// function takes: the engine holds `out` with an "any value" parameter, so
// a miss must still rule out that overload before it can fail. Every
// iteration is a fresh run (a fresh resolution cache), so each one pays the
// full miss.
#include <benchmark/benchmark.h>

#include <memory>
#include <span>

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"

namespace {

using knotwarden::engine::CallContext;
using knotwarden::engine::Dynamic;
using knotwarden::engine::Engine;
using knotwarden::engine::Module;
using knotwarden::engine::EvalResult;

void BM_EvalMissedNativeLookup(benchmark::State& state) {
  namespace e = knotwarden::engine;
  Engine engine = Engine::for_scripts();
  Module m;
  // out(INT, any x 9): a call with ten strings matches none of its forms.
  auto r = e::register_native_fn(
      m, "out",
      {e::kIntType, e::kDynamicType, e::kDynamicType, e::kDynamicType, e::kDynamicType, e::kDynamicType,
       e::kDynamicType, e::kDynamicType, e::kDynamicType, e::kDynamicType},
      [](const CallContext*, std::span<Dynamic*>) -> EvalResult { return Dynamic(); });
  if (!r) {
    state.SkipWithError("registration failed");
    return;
  }
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  auto ast = e::compile(engine, R"(out("a", "b", "c", "d", "e", "f", "g", "h", "i", "j"))");
  if (!ast) {
    state.SkipWithError("compile failed");
    return;
  }
  for (auto _ : state) {
    auto run = e::run_ast(engine, *ast);
    if (run) {
      state.SkipWithError("the call was found");
      return;
    }
    benchmark::DoNotOptimize(run.error().get());
  }
}
BENCHMARK(BM_EvalMissedNativeLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
