// UUID texts: parse_canonical_uuid accepts exactly the 36-character
// hyphenated form; whatever it accepts must format back to text that parses
// to the same UUID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "knotwarden/value/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace knotwarden::value;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto uuid = parse_canonical_uuid(text);
  if (!uuid.has_value()) return 0;
  if (text.size() != kUuidTextLength) std::abort();
  const auto formatted = format_uuid(*uuid);
  const auto again = parse_canonical_uuid(formatted.view());
  if (!again.has_value() || *again != *uuid) std::abort();
  return 0;
}
