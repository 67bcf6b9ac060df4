/*
 * Turns values and property maps into tagged bytes and back. Encoding walks the tree with an
 * explicit stack, writing a container's tag and count before its children; decoding recurses, with
 * a depth limit from the caller that bounds the recursion. Keys are either inline strings or
 * indexes into a table. The bytes do not record which, so the reader must be given the mode, and a
 * table in the order, that the writer used.
 */
#include "knotwarden/persist/codec/value_codec.hpp"

#include <bit>
#include <utility>
#include <vector>

#include "knotwarden/value/compressed.hpp"

namespace knotwarden::persist {

namespace {

using value::PropertyMap;
using value::ShortString;
using value::Value;
using value::ValueKind;

// These numbers are stored, so changing one would make existing bytes read as another kind. Null
// and the two booleans are complete with the tag alone.
enum Tag : std::uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInteger = 3,
  kFloat = 4,
  kString = 5,
  kUuid = 6,
  kList = 7,
  kObject = 8,
};

void write_key(std::string& out, std::string_view key, KeyInterner* keys) {
  // With an interner only the index is written, and the caller has to keep the table itself for
  // reading.
  if (keys != nullptr) {
    write_varint(out, keys->intern(key));
  } else {
    write_str(out, key);
  }
}

std::string nests_too_deep() {
  return "a value nests deeper than " + std::to_string(kMaxEncodeDepth) + " levels";
}

// A scalar's tag and body; false for a container (handled by the caller).
std::expected<bool, std::string> encode_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      write_u8(out, kNull);
      return true;
    case ValueKind::Bool:
      write_u8(out, *v.as_bool() ? kTrue : kFalse);
      return true;
    case ValueKind::Number: {
      const value::Number n = *v.as_number();
      if (n.is_int()) {
        const std::int64_t i = n.int_value();
        write_u8(out, kInteger);
        // Zigzag keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. The left
        // shift is done unsigned because i may be negative, and i >> 63 is all ones for a negative
        // i and zero otherwise.
        write_varint(out, (static_cast<std::uint64_t>(i) << 1) ^ static_cast<std::uint64_t>(i >> 63));
      } else {
        write_u8(out, kFloat);
        // The bits are written as they are, with no conversion, so the decoder rebuilds exactly
        // the same pattern.
        write_u64(out, n.bits);
      }
      return true;
    }
    case ValueKind::String:
      write_u8(out, kString);
      write_str(out, v.as_string()->view());
      return true;
    case ValueKind::Compressed: {
      // Compressed text is expanded and stored as an ordinary string, so it decodes as kind
      // String. Damage is reported before the tag is written.
      const value::DecodedText text(*v.as_compressed());
      if (!text.ok()) return std::unexpected(std::string(value::compressed_damage_message(*text.damage())));
      write_u8(out, kString);
      write_str(out, text.text());
      return true;
    }
    case ValueKind::Uuid:
      write_u8(out, kUuid);
      write_id128(out, *v.as_uuid());
      return true;
    case ValueKind::Vertex:
      return std::unexpected(std::string("a vertex is not a storable value"));
    case ValueKind::Edge:
      return std::unexpected(std::string("an edge is not a storable value"));
    case ValueKind::Map:
      return std::unexpected(std::string("a map with a non-string key is not a storable value"));
    case ValueKind::Object:
    case ValueKind::List:
      return false;
  }
  return std::unexpected(std::string("unknown value kind"));
}

// One open container of the explicit stack.
struct Frame {
  // Borrowed from the tree being encoded, which must stay unchanged during the walk.
  const Value* container;
  // Index of the next child to write; the container is finished when it equals the size.
  std::size_t next;
};

}  // namespace

// Each round writes `pending` if there is one, then asks the innermost open container for the next
// child. The heap-held stack lets thousands of levels nest without using the call stack. On an
// error `out` keeps what was already appended, so the caller must discard it.
std::expected<void, std::string> encode_value(std::string& out, const Value& root, KeyInterner* keys) {
  std::vector<Frame> stack;
  const Value* pending = &root;
  while (true) {
    if (pending != nullptr) {
      auto scalar = encode_scalar(out, *pending);
      if (!scalar) return std::unexpected(std::move(scalar.error()));
      if (!*scalar) {
        // The stack holds the containers around this one: the 4096th sees 4095 and passes, the
        // 4097th sees 4096 and is refused before its tag is written.
        if (stack.size() >= kMaxEncodeDepth) return std::unexpected(nests_too_deep());
        if (const auto* list = pending->as_list()) {
          write_u8(out, kList);
          write_varint(out, list->size());
        } else {
          write_u8(out, kObject);
          write_varint(out, pending->as_object()->size());
        }
        // An empty container is pushed as well; the code below pops it at once because next
        // already equals its size.
        stack.push_back(Frame{pending, 0});
      }
      pending = nullptr;
    }
    if (stack.empty()) return {};
    Frame& top = stack.back();
    if (const auto* list = top.container->as_list()) {
      if (top.next == list->size()) {
        stack.pop_back();
        continue;
      }
      // The index moves on before the child is handled, since a later push_back may relocate the
      // frames and invalidate `top`.
      pending = &(*list)[top.next++];
    } else {
      const PropertyMap& map = *top.container->as_object();
      if (top.next == map.size()) {
        stack.pop_back();
        continue;
      }
      const auto& entry = map.entry_at(top.next++);
      write_key(out, entry.key().view(), keys);
      pending = &entry.value();
    }
  }
}

std::expected<void, std::string> encode_property_map(std::string& out, const PropertyMap& m, KeyInterner* keys) {
  write_varint(out, m.size());
  for (const auto& entry : m) {
    write_key(out, entry.key().view(), keys);
    auto r = encode_value(out, entry.value(), keys);
    // The name added is that of the outermost property, even when the refused value lies deep
    // inside it.
    if (!r) return std::unexpected("property '" + entry.key().str() + "': " + r.error());
  }
  return {};
}

namespace {

// Undoes the encoder's zigzag: ~(u & 1) + 1 is 0 for an even u and all ones for an odd one. So 2
// gives 1 ^ 0 = 1, and 1 gives 0 with all bits flipped, which is -1.
std::int64_t unzigzag(std::uint64_t u) { return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1)); }

// Holds the reader by reference, so the caller's position moves along with the decoding and stays
// wherever a failure stopped it. `depth` in the methods is the number of containers counted around
// the value being read.
struct Decoder {
  ByteReader& in;
  std::uint64_t max_depth;
  std::span<const ShortString> table;
  bool keyed;

  Decoded<ShortString> key() {
    if (!keyed) {
      auto s = in.read_str();
      if (!s) return std::unexpected(std::move(s.error()));
      return ShortString(*s);
    }
    // Taken before the varint, so that an index out of range is reported at the reference itself.
    const std::uint64_t at = in.position();
    auto index = in.read_varint();
    if (!index) return std::unexpected(std::move(index.error()));
    if (*index >= table.size()) {
      return decode_fail("string table reference " + std::to_string(*index) + " out of range", at);
    }
    return table[*index];
  }

  Decoded<Value> tagged(std::uint64_t depth) {
    // Kept for the errors that body reports at the tag, which has been consumed by then.
    const std::uint64_t tag_at = in.position();
    auto tag = in.read_u8();
    if (!tag) return std::unexpected(std::move(tag.error()));
    return body(*tag, tag_at, depth);
  }

  Decoded<Value> body(std::uint8_t tag, std::uint64_t tag_at, std::uint64_t depth) {
    switch (tag) {
      case kNull:
        return Value();
      case kFalse:
        return Value::boolean(false);
      case kTrue:
        return Value::boolean(true);
      case kInteger: {
        auto u = in.read_varint();
        if (!u) return std::unexpected(std::move(u.error()));
        return Value::integer(unzigzag(*u));
      }
      case kFloat: {
        auto bits = in.read_u64();
        if (!bits) return std::unexpected(std::move(bits.error()));
        return Value::number(value::Number{value::NumberKind::Float64, *bits});
      }
      case kString: {
        auto s = in.read_str();
        if (!s) return std::unexpected(std::move(s.error()));
        return Value::string(ShortString(*s));
      }
      case kUuid: {
        auto u = in.read_id128();
        if (!u) return std::unexpected(std::move(u.error()));
        return Value::uuid(*u);
      }
      case kList: {
        // The root has depth 0, so a limit of 128 admits depths 0 to 127. Testing before the
        // children are read is what bounds the recursion.
        if (depth >= max_depth) return too_deep(tag_at);
        // Even the shortest value takes one byte, its tag. The count therefore cannot exceed the
        // bytes left, which also bounds the reserve below.
        auto count = in.read_count(1);
        if (!count) return std::unexpected(std::move(count.error()));
        value::ValueList items;
        items.reserve(*count);
        for (std::uint64_t i = 0; i < *count; ++i) {
          auto item = tagged(depth + 1);
          if (!item) return item;
          items.push_back(std::move(*item));
        }
        return Value::list(std::move(items));
      }
      case kObject: {
        if (depth >= max_depth) return too_deep(tag_at);
        auto map = entries(depth + 1, "duplicate key in an object");
        if (!map) return std::unexpected(std::move(map.error()));
        return Value::object(std::move(*map));
      }
      default:
        return decode_fail("unknown value tag " + std::to_string(tag), tag_at);
    }
  }

  Decoded<Value> too_deep(std::uint64_t at) const {
    return decode_fail("value nests deeper than " + std::to_string(max_depth) + " levels", at);
  }

  // A count and its entries; values at `depth`.
  Decoded<PropertyMap> entries(std::uint64_t depth, std::string_view duplicate) {
    // An entry takes at least two bytes, one for the key's length or index and one for the value's
    // tag.
    auto count = in.read_count(2);
    if (!count) return std::unexpected(std::move(count.error()));
    PropertyMap map(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
      const std::uint64_t key_at = in.position();
      auto k = key();
      if (!k) return std::unexpected(std::move(k.error()));
      auto v = tagged(depth);
      if (!v) return std::unexpected(std::move(v.error()));
      // The key goes in only after its value has decoded, so a bad value under a repeated key is
      // reported as a bad value. A duplicate is an error and never overwrites the first entry.
      auto [slot, inserted] = map.find_or_insert(std::move(*k));
      if (!inserted) return decode_fail(std::string(duplicate), key_at);
      *slot = std::move(*v);
    }
    return map;
  }
};

}  // namespace

Decoded<Value> decode_value(ByteReader& in, std::uint64_t max_depth, std::span<const ShortString> table,
                            bool keyed) {
  return Decoder{in, max_depth, table, keyed}.tagged(0);
}

Decoded<PropertyMap> decode_property_map(ByteReader& in, std::uint64_t max_depth,
                                         std::span<const ShortString> table, bool keyed) {
  // The outer map has no tag and does not count as a level: its values start at depth 0, whereas
  // values in a tagged object are one deeper than the object.
  return Decoder{in, max_depth, table, keyed}.entries(0, "duplicate property key");
}

// Recognises a keyed map of exactly one integer or float entry without building a PropertyMap. An
// empty answer covers both another shape and unreadable bytes, and `in` has not moved then, so
// decode_property_map can still start from the same place and give the precise error.
std::optional<OnlyNumber> read_only_number(ByteReader& in, std::size_t table_size) {
  // Works on a copy, which is assigned back to `in` only once the whole entry has been read.
  ByteReader r = in;
  auto count = r.read_count(2);
  if (!count || *count != 1) return std::nullopt;
  auto key = r.read_varint();
  // The index is checked as in Decoder::key, so a key that is returned is valid for a table of
  // this size.
  if (!key || *key >= table_size) return std::nullopt;
  auto tag = r.read_u8();
  if (!tag) return std::nullopt;
  OnlyNumber out;
  out.key = *key;
  if (*tag == kInteger) {
    auto u = r.read_varint();
    if (!u) return std::nullopt;
    out.number = value::Number::from_int(unzigzag(*u));
  } else if (*tag == kFloat) {
    auto bits = r.read_u64();
    if (!bits) return std::nullopt;
    out.number = value::Number{value::NumberKind::Float64, *bits};
  } else {
    return std::nullopt;
  }
  in = r;
  return out;
}

}  // namespace knotwarden::persist
