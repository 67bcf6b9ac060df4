#include "knotwarden/value/value_hash.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {

std::uint64_t canonical_float_key(double x) noexcept {
  if (std::isnan(x)) return 0x7FF8000000000000ULL;
  const std::uint64_t b = std::bit_cast<std::uint64_t>(x + 0.0);  // -0.0 becomes +0.0
  const std::uint64_t e = (b >> 52) & 0x7FF;
  const std::uint64_t m = (e == 0 ? b << 1 : b) & 0x000FFFFFFFFFFFFFULL;
  const std::uint64_t positive = (b >> 63) == 0 ? 1 : 0;
  return (positive << 63) | (((e + 973) % 2048) << 52) | m;
}

namespace {

// Writes a value that holds no other value.
void hash_scalar(const Value& v, base::Fnv1a& h) noexcept {
  if (const auto* c = v.as_compressed()) {
    hash_compressed_text(*c, h);
    return;
  }
  h.u8(static_cast<std::uint8_t>(v.kind()));
  switch (v.kind()) {
    case ValueKind::String: h.str(v.as_string()->view()); return;
    case ValueKind::Number: {
      const Number& n = *v.as_number();
      h.u64(static_cast<std::uint64_t>(n.kind));
      h.u64(n.is_int() ? n.bits : canonical_float_key(n.float_value()));
      return;
    }
    case ValueKind::Bool: h.u8(*v.as_bool() ? 1 : 0); return;
    case ValueKind::Uuid: h.u128(*v.as_uuid()); return;
    default: return;
  }
}

// A container being hashed. A list writes its members into the hasher its
// parent gave it; an object or a map hashes each entry with a fresh hasher
// and writes the order-free sum of those when it ends.
struct HashFrame {
  const Value* v;
  std::size_t out;  // the frame whose entry hasher takes this one's bytes, or kRootSink
  std::size_t next = 0;  // next member (for maps: key and value count apart)
  base::Fnv1a entry{};
  std::uint64_t sum = 0;
};
constexpr std::size_t kRootSink = static_cast<std::size_t>(-1);

std::size_t entry_count(const Value& v) noexcept {
  if (const auto* l = v.as_list()) return l->size();
  if (const auto* m = v.as_map()) return m->size();
  return v.as_property_map()->size();
}

}  // namespace

// An explicit stack of the containers entered: values of any depth hash
// without recursion, to the same bytes a member-by-member walk writes.
void hash_value(const Value& root, base::Fnv1a& h) noexcept {
  if (!root.is_container()) {
    hash_scalar(root, h);
    return;
  }
  std::vector<HashFrame> stack;
  auto sink = [&](std::size_t out) -> base::Fnv1a& {
    return out == kRootSink ? h : stack[out].entry;
  };
  // Writes `v` into sink `out`; a container's members follow from its frame.
  auto put = [&](const Value& v, std::size_t out) {
    if (!v.is_container()) {
      hash_scalar(v, sink(out));
      return;
    }
    base::Fnv1a& o = sink(out);
    o.u8(static_cast<std::uint8_t>(v.kind()));
    if (const auto* l = v.as_list()) o.u64(l->size());
    stack.push_back(HashFrame{&v, out});
  };
  put(root, kRootSink);
  while (!stack.empty()) {
    const std::size_t top = stack.size() - 1;
    const Value& v = *stack[top].v;
    const std::size_t i = stack[top].next++;
    if (const auto* l = v.as_list()) {
      if (i < l->size()) {
        put((*l)[i], stack[top].out);
        continue;
      }
    } else if (const auto* m = v.as_map()) {
      // Members 2k and 2k+1 are entry k's key and value; 2k+2 closes it.
      if (i > 0 && i % 2 == 0) stack[top].sum += stack[top].entry.finish();
      if (i / 2 < m->size()) {
        if (i % 2 == 0) stack[top].entry = base::Fnv1a();
        const auto& e = m->entry_at(i / 2);
        put(i % 2 == 0 ? e.key() : e.value(), top);
        continue;
      }
    } else {
      const PropertyMap& pm = *v.as_property_map();
      if (i > 0) stack[top].sum += stack[top].entry.finish();
      if (i < pm.size()) {
        const auto& e = pm.entry_at(i);
        stack[top].entry = base::Fnv1a();
        stack[top].entry.str(e.key().view());
        put(e.value(), top);
        continue;
      }
    }
    // Every member written: an object or a map closes with its size and sum.
    if (!v.is_list()) {
      const std::uint64_t sum = stack[top].sum;
      base::Fnv1a& o = sink(stack[top].out);
      o.u64(entry_count(v));
      o.u64(sum);
    }
    stack.pop_back();
  }
}

std::optional<ScalarKey> scalar_key_of(const Value& v) {
  using Kind = ScalarKey::Kind;
  ScalarKey key;
  switch (v.kind()) {
    case ValueKind::Null:
      return key;
    case ValueKind::Bool:
      key.kind = Kind::kBool;
      key.bits = *v.as_bool() ? 1 : 0;
      return key;
    case ValueKind::Number: {
      const Number& n = *v.as_number();
      if (n.is_int()) {
        key.kind = Kind::kInt;
        key.bits = n.bits;
      } else {
        key.kind = Kind::kFloat;
        key.bits = std::isnan(n.float_value()) ? 0x7FF8000000000000ULL
                                               : std::bit_cast<std::uint64_t>(n.float_value());
      }
      return key;
    }
    case ValueKind::String:
      key.kind = Kind::kString;
      key.text = v.as_string()->str();
      return key;
    case ValueKind::Compressed: {
      const DecodedText decoded(*v.as_compressed());
      key.kind = Kind::kString;
      key.text = decoded.text();
      return key;
    }
    case ValueKind::Uuid:
      key.kind = Kind::kUuid;
      key.uuid = *v.as_uuid();
      return key;
    case ValueKind::List:
    case ValueKind::Object:
    case ValueKind::Vertex:
    case ValueKind::Edge:
    case ValueKind::Map:
      return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t hash_scalar_key(const ScalarKey& key) noexcept {
  using Kind = ScalarKey::Kind;
  base::Fnv1a h;
  h.u64(static_cast<std::uint64_t>(key.kind));
  switch (key.kind) {
    case Kind::kNull: break;
    case Kind::kBool: h.u8(static_cast<std::uint8_t>(key.bits)); break;
    case Kind::kInt:
    case Kind::kFloat: h.u64(key.bits); break;
    case Kind::kString: h.str(key.text); break;
    case Kind::kUuid: h.u128(key.uuid); break;
  }
  return h.finish();
}

std::uint64_t value_hash(const Value& v) noexcept {
  base::Fnv1a h;
  hash_value(v, h);
  return h.finish();
}

}  // namespace knotwarden::value
