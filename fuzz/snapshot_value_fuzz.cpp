// The value codec of snapshots as a file feeds it: the first byte picks the
// plain form of one value or the keyed form of a property map (keys as
// references into a three-entry string table); the rest is decoded. What
// decodes is written again in the plain form, and that must decode and
// write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "knotwarden/persist/codec/value_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = knotwarden::persist;
  namespace v = knotwarden::value;
  if (size == 0) return 0;
  const bool keyed = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const v::ShortString table[] = {v::ShortString("name"), v::ShortString("age"), v::ShortString("")};
  p::ByteReader in(body);
  std::string once;
  if (keyed) {
    auto m = p::decode_property_map(in, p::kDefaultMaxValueDepth, table, true);
    if (!m) return 0;
    if (!p::encode_property_map(once, *m).has_value()) std::abort();
    p::ByteReader again(once);
    auto back = p::decode_property_map(again, p::kDefaultMaxValueDepth);
    std::string twice;
    if (!back || !again.at_end() || !p::encode_property_map(twice, *back).has_value() || twice != once) std::abort();
  } else {
    auto value = p::decode_value(in, p::kDefaultMaxValueDepth);
    if (!value) return 0;
    if (!p::encode_value(once, *value).has_value()) std::abort();
    p::ByteReader again(once);
    auto back = p::decode_value(again, p::kDefaultMaxValueDepth);
    std::string twice;
    if (!back || !again.at_end() || !p::encode_value(twice, *back).has_value() || twice != once) std::abort();
  }
  return 0;
}
