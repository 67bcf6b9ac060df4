// JSON texts read into script values, as the script function parse_json
// does with whatever a script hands it: every byte string is either read or
// refused with a message, never a crash (deep nesting included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "knotwarden/script/dynamic/json_values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = knotwarden::script::read_json_text(text);
  if (!read) {
    if (read.error().empty()) std::abort();
    return 0;
  }
  (void)read->type_name();
  return 0;
}
