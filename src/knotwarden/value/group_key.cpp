/*
 * Compares and hashes grouping keys so that equal keys land in the same bucket of a hashed
 * container. Both functions dispatch on the tag and must cover the same fields for each one:
 * whatever the comparison ignores, the hash must ignore too. Values are delegated to value_eq and
 * hash_value, which therefore have to agree with each other.
 */
#include "knotwarden/value/group_key.hpp"

#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_hash.hpp"

namespace knotwarden::value {

bool operator==(const GroupKey& a, const GroupKey& b) noexcept {
  // Once the tags match, the as_ accessor chosen below is non-null on both sides.
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case GroupKey::Tag::kVertex:
      return *a.as_vertex() == *b.as_vertex();
    case GroupKey::Tag::kEdge:
      return *a.as_edge() == *b.as_edge();
    case GroupKey::Tag::kValue:
      return value_eq(*a.as_value(), *b.as_value());
    case GroupKey::Tag::kVertexProperty:
      return a.as_vertex_property()->vertex == b.as_vertex_property()->vertex &&
             a.as_vertex_property()->key == b.as_vertex_property()->key;
    case GroupKey::Tag::kKeyedValue:
      return a.as_keyed_value()->key == b.as_keyed_value()->key &&
             value_eq(a.as_keyed_value()->value, b.as_keyed_value()->value);
    case GroupKey::Tag::kList:
      return *a.as_list() == *b.as_list();
  }
  return false;
}

void hash_group_key(const GroupKey& k, base::Fnv1a& h) noexcept {
  h.u8(static_cast<std::uint8_t>(k.tag()));
  switch (k.tag()) {
    case GroupKey::Tag::kVertex:
      h.u32(k.as_vertex()->slot);
      h.u32(k.as_vertex()->stamp);
      return;
    case GroupKey::Tag::kEdge:
      h.u32(k.as_edge()->slot);
      h.u32(k.as_edge()->stamp);
      return;
    case GroupKey::Tag::kValue:
      hash_value(*k.as_value(), h);
      return;
    case GroupKey::Tag::kVertexProperty:
      h.u32(k.as_vertex_property()->vertex.slot);
      h.u32(k.as_vertex_property()->vertex.stamp);
      h.str(k.as_vertex_property()->key.view());
      return;
    case GroupKey::Tag::kKeyedValue:
      h.str(k.as_keyed_value()->key.view());
      hash_value(k.as_keyed_value()->value, h);
      return;
    case GroupKey::Tag::kList:
      // The length marks where a nested list ends: without it [[a], b] and [[a, b]] would both
      // write list, list, a, b.
      h.u64(k.as_list()->size());
      for (const GroupKey& part : *k.as_list()) hash_group_key(part, h);
      return;
  }
}

std::uint64_t group_key_hash(const GroupKey& k) noexcept {
  base::Fnv1a h;
  hash_group_key(k, h);
  return h.finish();
}

}  // namespace knotwarden::value
