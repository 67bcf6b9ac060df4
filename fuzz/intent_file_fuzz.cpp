// INTENT (and ATTIC) records: any text. An accepted record writes back to
// a text that reads as the same record, and that text is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "knotwarden/persist/store/intent_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = knotwarden::persist;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = p::parse_intent(text);
  if (!r) return 0;
  const std::string again = p::encode_intent(*r);
  auto back = p::parse_intent(again);
  if (!back || back->op != r->op || back->files != r->files || back->started_at != r->started_at ||
      back->members != r->members || p::encode_intent(*back) != again) {
    std::abort();
  }
  for (const auto& [name, value] : r->members) {
    const auto found = p::intent_member(*r, name);
    if (!found) std::abort();
  }
  return 0;
}
