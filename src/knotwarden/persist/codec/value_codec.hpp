// The tagged binary form of values and property maps (docs/formats/kpack.md,
// "Values"): one tag byte (0 null, 1 false, 2 true, 3 integer as zigzag
// varint, 4 float as 8 bytes, 5 string, 6 UUID big-endian, 7 list, 8 object)
// and the body. Two variants differ only in how object and property-map
// keys are written: as strings (plain), or as references into a chunk's
// string table (keyed; the interner builds the table while writing).
//
// Writing walks with an explicit stack (4096 container levels at most);
// reading recurses at most the caller's depth limit. A compressed string is
// written as the text it stands for; one that does not decompress fails the
// write (a file never silently holds "" in its place).
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::persist {

inline constexpr std::uint64_t kMaxEncodeDepth = 4096;
inline constexpr std::uint64_t kDefaultMaxValueDepth = 128;

// Hands out the string-table number of a key (adding it when new).
class KeyInterner {
 public:
  virtual ~KeyInterner() = default;
  virtual std::uint64_t intern(std::string_view key) = 0;
};

// On failure the buffer keeps what was appended; callers cut it back.
std::expected<void, std::string> encode_value(std::string& out, const value::Value& v,
                                              KeyInterner* keys = nullptr);
std::expected<void, std::string> encode_property_map(std::string& out, const value::PropertyMap& m,
                                                     KeyInterner* keys = nullptr);

Decoded<value::Value> decode_value(ByteReader& in, std::uint64_t max_depth,
                                   std::span<const value::ShortString> table = {}, bool keyed = false);
Decoded<value::PropertyMap> decode_property_map(ByteReader& in, std::uint64_t max_depth,
                                                std::span<const value::ShortString> table = {},
                                                bool keyed = false);

// The one entry of a keyed property map where it holds a number: its key's
// place in the string table of `table_size` keys and the number, `in` moved
// past the map. Any other map, and bytes decode_property_map would refuse,
// leave `in` where it was and give nothing (that reader then says why).
struct OnlyNumber {
  std::uint64_t key = 0;
  value::Number number;
};
std::optional<OnlyNumber> read_only_number(ByteReader& in, std::size_t table_size);

}  // namespace knotwarden::persist
