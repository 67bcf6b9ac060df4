// Run cost of the text and object-map packages on scripts a user writes:
// growing a 1 MiB string by appending, splitting a 1 MiB text of distinct
// words,
// and 10^6 inserts and lookups in an object map. Scripts are compiled once;
// only the run is measured. bench/text_yardstick.lua does the same work in
// Lua 5.4 as a yardstick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/packages/testing/text_packages_engine.hpp"
#include "script_run_loop.hpp"

namespace {

using knotwarden::engine::Dynamic;
using knotwarden::engine::Engine;

// `text`, when given, is the script's variable `text`.
void run_text_script(benchmark::State& state, const char* script, const std::string* text = nullptr) {
  // No array or map limit: the work itself makes a 10^6-entry map and a
  // 131072-word array.
  Engine engine = knotwarden::engine::testing::text_packages_engine(16 * 1024 * 1024, 0, 0);
  if (text != nullptr) {
    const Dynamic value = Dynamic::from_string(*text);
    engine.variable_resolver = [value](std::string_view name, std::uint64_t,
                                       const knotwarden::engine::EvalCallbackContext&)
        -> std::expected<std::optional<Dynamic>, knotwarden::engine::EvalError> {
      if (name == "text") return value;
      return std::nullopt;
    };
  }
  knotwarden::bench::time_script_runs(state, engine, script);
}

void BM_TextAppend1MiB(benchmark::State& state) {
  run_text_script(state, "let s = \"\"; for i in 0..1048576 { s += \"x\"; } s.len()");
}
BENCHMARK(BM_TextAppend1MiB)->Unit(benchmark::kMillisecond);

// 131072 distinct seven-digit words, each followed by a blank (1 MiB).
void BM_TextSplit1MiB(benchmark::State& state) {
  std::string text;
  text.reserve(1 << 20);
  for (int i = 1; i <= 131072; ++i) {
    const std::string digits = std::to_string(i);
    text.append(7 - digits.size(), '0');
    text += digits;
    text.push_back(' ');
  }
  run_text_script(state, "text.split(' ')", &text);
}
BENCHMARK(BM_TextSplit1MiB)->Unit(benchmark::kMillisecond);

void BM_MapInsertLookup1M(benchmark::State& state) {
  run_text_script(state,
                  "let m = #{}; for i in 0..1000000 { m[to_string(i)] = i; } "
                  "let t = 0; for i in 0..1000000 { t += m[to_string(i)]; } t");
}
BENCHMARK(BM_MapInsertLookup1M)->Unit(benchmark::kMillisecond);

}  // namespace
