// JSON path texts, as scripts give them to property and value steps: the
// parser must refuse or accept every byte string without crashing, and an
// accepted path's canonical text must parse back to the same path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "knotwarden/value/json_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto path = knotwarden::value::parse_json_path(text);
  if (!path.has_value()) return 0;
  const std::string canonical = knotwarden::value::fmt_json_path(*path);
  const auto again = knotwarden::value::parse_json_path(canonical);
  if (!again.has_value() || !(*again == *path)) std::abort();
  for (std::size_t n = 0; n <= path->size(); ++n) {
    (void)knotwarden::value::json_path_prefix_text(*path, n);
  }
  return 0;
}
