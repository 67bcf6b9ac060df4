#include "knotwarden/value/value_hash.hpp"

#include <bit>
#include <cmath>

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

void hash_object_entries(const PropertyMap& m, base::Fnv1a& h) noexcept {
  std::uint64_t sum = 0;
  for (const auto& e : m) {
    base::Fnv1a entry;
    entry.str(e.key().view());
    hash_value(e.value(), entry);
    sum += entry.finish();
  }
  h.u64(m.size());
  h.u64(sum);
}

void hash_value(const Value& v, base::Fnv1a& h) noexcept {
  if (const auto* c = v.as_compressed()) {
    hash_compressed_text(*c, h);
    return;
  }
  h.u8(static_cast<std::uint8_t>(v.kind()));
  switch (v.kind()) {
    case ValueKind::Null: return;
    case ValueKind::String: h.str(v.as_string()->view()); return;
    case ValueKind::Number: {
      const Number& n = *v.as_number();
      h.u64(static_cast<std::uint64_t>(n.kind));
      h.u64(n.is_int() ? n.bits : canonical_float_key(n.float_value()));
      return;
    }
    case ValueKind::Bool: h.u8(*v.as_bool() ? 1 : 0); return;
    case ValueKind::Uuid: h.u128(*v.as_uuid()); return;
    case ValueKind::List: {
      const ValueList& l = *v.as_list();
      h.u64(l.size());
      for (const auto& e : l) hash_value(e, h);
      return;
    }
    case ValueKind::Object:
    case ValueKind::Vertex:
    case ValueKind::Edge: hash_object_entries(*v.as_property_map(), h); return;
    case ValueKind::Map: {
      const ValueMap& m = *v.as_map();
      std::uint64_t sum = 0;
      for (const auto& e : m) {
        base::Fnv1a entry;
        hash_value(e.key(), entry);
        hash_value(e.value(), entry);
        sum += entry.finish();
      }
      h.u64(m.size());
      h.u64(sum);
      return;
    }
    case ValueKind::Compressed: return;  // handled above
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
