// Fuzz target of a vesk run: any bytes are compiled and, when they parse,
// run under small limits. A value or an error comes out, never a crash, a
// hang or a sanitizer finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "knotwarden/engine/api/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/standin_module.hpp"

extern "C" int kw_engine_run_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using knotwarden::engine::Engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Small limits so every limit is reachable from short inputs and no input
  // runs long.
  Engine engine = Engine::for_scripts(64, 8, 8);
  engine.max_operations = 20000;
  engine.max_call_levels = 16;
  engine.global_modules.push_back(knotwarden::engine::make_standin_module());
  auto result = knotwarden::engine::eval_script(engine, text);
  std::string shown = result ? knotwarden::engine::debug_dynamic(*result) : result.error()->message();
  (void)shown;
  return 0;
}

// The unit tests link this file beside the compile target, which owns the
// fuzzer entry there.
#ifndef KW_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kw_engine_run_fuzz_one(data, size);
}
#endif
