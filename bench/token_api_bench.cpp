// The registration of the whole token API, which every script worker thread
// runs once when it builds its script API: type names, natives with their
// descriptions and doc lines, the token modules and their constants.
#include <benchmark/benchmark.h>

#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/token_api.hpp"

namespace {

void BM_TokenApiRegistration(benchmark::State& state) {
  for (auto _ : state) {
    knotwarden::script::RegistrationEngine registry;
    knotwarden::script::register_token_modules(registry);
    benchmark::DoNotOptimize(registry.static_installs.data());
  }
}
BENCHMARK(BM_TokenApiRegistration)->Unit(benchmark::kMicrosecond);

}  // namespace
