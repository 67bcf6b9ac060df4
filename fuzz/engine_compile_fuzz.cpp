// Fuzz target of the vesk compile entry: any bytes in, a syntax tree or a
// parse error out, never a crash, a hang or a sanitizer finding. The tree
// is dumped and the error rendered so that both walks are exercised too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/parser/ast_dump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using knotwarden::engine::Engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Small literal limits so the size checks are reachable from short inputs.
  Engine engine = Engine::for_scripts(64, 8, 8);
  auto ast = knotwarden::engine::compile(engine, text);
  if (ast) {
    const std::string dump = knotwarden::engine::dump_ast(*ast);
    (void)dump;
  } else {
    const std::string message = ast.error()->message();
    (void)message;
  }
  return 0;
}
