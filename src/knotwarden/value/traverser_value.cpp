/*
 * Gives traverser values their equality, their hash and the insertion-ordered map that relies on
 * both. Equality and hash switch on the kind and recurse into nested values; what one of them
 * takes into account has to be matched in the other, or the map would miss keys it holds. The map
 * keeps its entries in a vector and finds them through a separate index of positions, probed by
 * hash and confirmed by equality. Bulking uses a hash of its own, which also mixes in path and
 * sack references.
 */
#include "knotwarden/value/traverser_value.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <string>

#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_hash.hpp"

namespace knotwarden::value {

namespace {

// Position i names kind number i, so the order has to follow the alternatives of
// TraverserValue::Repr.
constexpr std::array<std::string_view, 13> kKindNames = {
    "computed", "vertexProperty", "vertex", "edge",  "edgeProperty", "pathProperty", "path",
    "record",   "object",         "entry",  "array", "schema",       "graph",
};

// A record without a key list is treated as one with an empty list. The static object outlives the
// call, so the returned reference stays valid in both cases.
const RecordKeys& keys_of(const Record& r) noexcept {
  static const RecordKeys kNoKeys;
  return r.keys != nullptr ? *r.keys : kNoKeys;
}

// The kind number keeps apart kinds with the same payload: a vertex and an edge with slot 3 and
// stamp 1 would otherwise write identical bytes.
void write_kind(base::Fnv1a& h, TraverserKind k) { h.u64(static_cast<std::uint64_t>(k)); }

// The key under which an Object holds a record's field: a computed string.
TraverserValue name_key(const ShortString& name) {
  return TraverserValue::computed(Value::string(name));
}

bool record_eq(const Record& a, const Record& b) {
  if (a.values.size() != b.values.size()) return false;
  const RecordKeys& ka = keys_of(a);
  const RecordKeys& kb = keys_of(b);
  // Records that share a key list pass on the pointer test alone, without comparing names. With
  // the same names in the same order, values can be compared position by position.
  if (a.keys == b.keys || ka == kb) {
    for (std::size_t i = 0; i < a.values.size(); ++i) {
      if (!traverser_value_eq(a.values[i], b.values[i])) return false;
    }
    return true;
  }
  // Key orders differ, so each name of a is searched in b. With keys [x, y] and values [1, 2]
  // against keys [y, x] and values [2, 1], x is found at j = 1 and y at j = 0, and the records are
  // equal. The minimum keeps the index inside both lists of a.
  const std::size_t n = std::min(ka.size(), a.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = std::find(kb.begin(), kb.end(), ka[i]);
    if (it == kb.end()) return false;
    const auto j = static_cast<std::size_t>(it - kb.begin());
    // A name in b that has no value at its position counts as missing, and the size test also
    // guards the access after it.
    if (j >= b.values.size() || !traverser_value_eq(b.values[j], a.values[i])) return false;
  }
  return true;
}

// Takes the record first; traverser_value_eq swaps its arguments when the object is on the left.
// The counts are compared by key name, then each name is looked up in the object as a computed
// string.
bool record_object_eq(const Record& r, const TraverserValueMap& o) {
  const RecordKeys& keys = keys_of(r);
  if (keys.size() != o.size()) return false;
  const std::size_t n = std::min(keys.size(), r.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const TraverserValue* found = o.get(name_key(keys[i]));
    if (found == nullptr || !traverser_value_eq(*found, r.values[i])) return false;
  }
  return true;
}

bool object_eq(const TraverserValueMap& a, const TraverserValueMap& b) {
  // Keys are unique within a map, so with equal sizes it is enough to find each entry of a in b;
  // no pass in the other direction is needed. Entry order plays no part.
  if (a.size() != b.size()) return false;
  for (const TraverserMapEntry& e : a) {
    const TraverserValue* found = b.get(e.key);
    if (found == nullptr || !traverser_value_eq(e.value, *found)) return false;
  }
  return true;
}

bool path_eq(const TraverserPath& a, const TraverserPath& b) {
  if (a.steps.size() != b.steps.size()) return false;
  for (std::size_t i = 0; i < a.steps.size(); ++i) {
    if (!traverser_value_eq(a.steps[i].value, b.steps[i].value)) return false;
    if (a.steps[i].label != b.steps[i].label) return false;
  }
  return true;
}

// The order-independent part of an object's hash: the wrapping sum of the
// fresh hashes of its (key, value) pairs, then the count and the sum.
struct PairSum {
  // Addition gives the same sum in whatever order the pairs arrive, and unsigned overflow simply
  // wraps. Each pair gets its own hash state so that key and value stay tied together: {x: 1, y:
  // 2} and {x: 2, y: 1} add up different pair hashes.
  std::uint64_t sum = 0;
  void add(const TraverserValue& key, const TraverserValue& value) {
    base::Fnv1a e;
    hash_traverser_value(key, e);
    hash_traverser_value(value, e);
    sum += e.finish();
  }
  void finish(base::Fnv1a& h, std::uint64_t count) const {
    h.u64(count);
    h.u64(sum);
  }
};

}  // namespace

std::string element_ref_text(VertexRef r) {
  // Slot 3 with stamp 1 gives v[3#1].
  return "v[" + std::to_string(r.slot) + "#" + std::to_string(r.stamp) + "]";
}
std::string element_ref_text(EdgeRef r) {
  return "e[" + std::to_string(r.slot) + "#" + std::to_string(r.stamp) + "]";
}

// ---- Builders ----------------------------------------------------------------

TraverserValue TraverserValue::path_property(ShortString key, Value v) {
  return TraverserValue(std::in_place_index<5>,
                        base::Boxed<PathPropertyValue>(std::make_unique<PathPropertyValue>(
                            PathPropertyValue{std::move(key), std::move(v)})));
}

TraverserValue TraverserValue::object(TraverserValueMap m) {
  return TraverserValue(std::in_place_index<8>, base::Boxed<TraverserValueMap>(
                                                    std::make_unique<TraverserValueMap>(std::move(m))));
}

TraverserValue TraverserValue::entry(TraverserValue key, TraverserValue value) {
  // TraverserEntry is only declared, not defined, where the class body stands in the header, so
  // this builder cannot be written inline there. The index must match the alternative's position
  // in Repr.
  return TraverserValue(std::in_place_index<9>,
                        base::Boxed<TraverserEntry>(std::make_unique<TraverserEntry>(
                            TraverserEntry{std::move(key), std::move(value)})));
}

bool operator==(const TraverserValue& a, const TraverserValue& b) { return traverser_value_eq(a, b); }

// ---- Equality ----------------------------------------------------------------

bool traverser_value_eq(const TraverserValue& a, const TraverserValue& b) {
  const TraverserKind ka = a.kind();
  // Record and Object are the one pair of different kinds that can be equal; any other mix is
  // unequal without looking at the contents.
  if (ka != b.kind()) {
    if (ka == TraverserKind::kRecord && b.kind() == TraverserKind::kObject) {
      return record_object_eq(*a.as_record(), *b.as_object());
    }
    if (ka == TraverserKind::kObject && b.kind() == TraverserKind::kRecord) {
      return record_object_eq(*b.as_record(), *a.as_object());
    }
    return false;
  }
  // Both sides now hold the same kind, which is what permits the accessors below to be
  // dereferenced without a null test.
  switch (ka) {
    case TraverserKind::kComputed:
      return value_eq(a.as_computed()->value, b.as_computed()->value);
    case TraverserKind::kVertexProperty: {
      const auto& x = *a.as_vertex_property();
      const auto& y = *b.as_vertex_property();
      // The form is left out here and in the hash, so the element and value forms of one property
      // are equal.
      return x.key == y.key && x.vertex == y.vertex;
    }
    case TraverserKind::kVertex:
      return *a.as_vertex() == *b.as_vertex();
    case TraverserKind::kEdge:
      return *a.as_edge() == *b.as_edge();
    case TraverserKind::kEdgeProperty: {
      const auto& x = *a.as_edge_property();
      const auto& y = *b.as_edge_property();
      return x.key == y.key && x.edge == y.edge;
    }
    case TraverserKind::kPathProperty: {
      const auto& x = *a.as_path_property();
      const auto& y = *b.as_path_property();
      return x.key == y.key && value_eq(x.value, y.value);
    }
    case TraverserKind::kPath:
      return path_eq(*a.as_path(), *b.as_path());
    case TraverserKind::kRecord:
      return record_eq(*a.as_record(), *b.as_record());
    case TraverserKind::kObject:
      return object_eq(*a.as_object(), *b.as_object());
    case TraverserKind::kEntry:
      return traverser_value_eq(a.as_entry()->key, b.as_entry()->key) &&
             traverser_value_eq(a.as_entry()->value, b.as_entry()->value);
    case TraverserKind::kArray: {
      const auto& x = *a.as_array();
      const auto& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!traverser_value_eq(x[i], y[i])) return false;
      }
      return true;
    }
    case TraverserKind::kSchema:
      return a.as_schema()->equals(*b.as_schema());
    case TraverserKind::kGraph:
      // Compares the addresses of the graphs, so two separate graphs with the same contents are
      // unequal, and two handles to one graph are equal.
      return a.as_graph()->get() == b.as_graph()->get();
  }
  return false;
}

// ---- Hash --------------------------------------------------------------------

void hash_traverser_value(const TraverserValue& v, base::Fnv1a& h) {
  // Writes into a running state instead of returning a number, so nested values add to the hash of
  // the value around them.
  const TraverserKind k = v.kind();
  switch (k) {
    case TraverserKind::kComputed:
      write_kind(h, k);
      // The origin is not written because equality ignores it; two computed values of 5 from
      // different vertices must hash alike.
      hash_value(v.as_computed()->value, h);
      return;
    case TraverserKind::kVertexProperty: {
      const auto& p = *v.as_vertex_property();
      write_kind(h, k);
      h.str(p.key.view());
      h.u32(p.vertex.slot);
      h.u32(p.vertex.stamp);
      return;
    }
    case TraverserKind::kVertex:
      write_kind(h, k);
      h.u32(v.as_vertex()->slot);
      h.u32(v.as_vertex()->stamp);
      return;
    case TraverserKind::kEdge:
      write_kind(h, k);
      h.u32(v.as_edge()->slot);
      h.u32(v.as_edge()->stamp);
      return;
    case TraverserKind::kEdgeProperty: {
      const auto& p = *v.as_edge_property();
      write_kind(h, k);
      h.str(p.key.view());
      h.u32(p.edge.slot);
      h.u32(p.edge.stamp);
      return;
    }
    case TraverserKind::kPathProperty: {
      const auto& p = *v.as_path_property();
      write_kind(h, k);
      h.str(p.key.view());
      hash_value(p.value, h);
      return;
    }
    case TraverserKind::kPath: {
      const auto& steps = v.as_path()->steps;
      write_kind(h, k);
      h.u64(steps.size());
      for (const TraverserPathStep& s : steps) {
        hash_traverser_value(s.value, h);
        if (!s.label.has_value()) {
          // The flag separates a step with no label from one whose label set is present but empty:
          // the first writes 0, the second 1 and then a size of 0. path_eq treats these as
          // different.
          h.u64(0);
        } else {
          h.u64(1);
          h.u64(s.label->size());
          for (const ShortString& name : *s.label) h.str(name.view());
        }
      }
      return;
    }
    case TraverserKind::kRecord: {
      // A record equals the Object that maps a computed string of each name
      // to its value, and two records with the same fields in other key
      // orders are equal; so it hashes as that Object, independently of the
      // order of its fields.
      const Record& r = *v.as_record();
      const RecordKeys& keys = keys_of(r);
      write_kind(h, TraverserKind::kObject);
      PairSum pairs;
      const std::size_t n = std::min(keys.size(), r.values.size());
      // Uses the same name_key that record_object_eq looks up, so a field hashes exactly as the
      // matching entry of an equal object does.
      for (std::size_t i = 0; i < n; ++i) pairs.add(name_key(keys[i]), r.values[i]);
      // The pairs, not the key names: a record whose key list runs past its
      // values equals one without those extra names.
      pairs.finish(h, n);
      return;
    }
    case TraverserKind::kObject: {
      const TraverserValueMap& m = *v.as_object();
      write_kind(h, k);
      PairSum pairs;
      for (const TraverserMapEntry& e : m) pairs.add(e.key, e.value);
      pairs.finish(h, m.size());
      return;
    }
    case TraverserKind::kEntry:
      write_kind(h, k);
      hash_traverser_value(v.as_entry()->key, h);
      hash_traverser_value(v.as_entry()->value, h);
      return;
    case TraverserKind::kArray: {
      const auto& items = *v.as_array();
      write_kind(h, k);
      // The size marks where a nested array ends. Without it [[1], 2] and [[1, 2]] would write the
      // same sequence: array, array, 1, 2.
      h.u64(items.size());
      for (const TraverserValue& item : items) hash_traverser_value(item, h);
      return;
    }
    case TraverserKind::kSchema:
      write_kind(h, k);
      v.as_schema()->hash_into(h);
      return;
    case TraverserKind::kGraph:
      write_kind(h, k);
      // Follows the identity test in equality. An address means nothing outside the running
      // process, so this hash must not be stored or compared across runs.
      h.u64(reinterpret_cast<std::uintptr_t>(v.as_graph()->get()));
      return;
  }
}

std::uint64_t traverser_value_hash(const TraverserValue& v) {
  base::Fnv1a h;
  hash_traverser_value(v, h);
  return h.finish();
}

// ---- Kind texts --------------------------------------------------------------

std::string_view traverser_kind_name(TraverserKind k) noexcept {
  // A number outside the table gives "unknown" instead of reading past its end.
  const auto i = static_cast<std::size_t>(k);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view("unknown");
}

std::string traverser_kind_text(const TraverserValue& v) {
  switch (v.kind()) {
    case TraverserKind::kComputed:
      return value_type_name(v.as_computed()->value);
    case TraverserKind::kRecord:
      // The kind name would be "record"; the text uses the word for the kind a record can be equal
      // to.
      return "object";
    default:
      return std::string(traverser_kind_name(v.kind()));
  }
}

// ---- Views, builders, bulking ------------------------------------------------

bool value_view_eq(const ValueView& a, const ValueView& b) {
  using F = ValueView::Form;
  // Has to come first: the tests below read only plain values and texts, and an as-is view holds
  // neither.
  if (a.form() == F::kAsIs || b.form() == F::kAsIs) {
    return a.form() == b.form() && traverser_value_eq(a.traverser_value(), b.traverser_value());
  }
  if (a.form() == F::kPlain && b.form() == F::kPlain) {
    return value_eq(a.plain_value(), b.plain_value());
  }
  if (a.form() == F::kText && b.form() == F::kText) return a.text_value() == b.text_value();
  // One side is plain and the other text by now, in either order, so the two are sorted into fixed
  // roles.
  const ValueView& plain = a.form() == F::kPlain ? a : b;
  const ValueView& text = a.form() == F::kPlain ? b : a;
  const ShortString* s = plain.plain_value().as_string();
  // A plain value that is not a String gives no string pointer here, so the number 5 does not
  // equal the text "5".
  return s != nullptr && s->view() == text.text_value();
}

Value string_value_from_owned_text(std::string&& text) {
  // ShortString decides its form by length: up to 24 bytes inline.
  Value v = Value::string(ShortString(std::string_view(text)));
  // Swapping with an empty temporary releases the buffer, which clear() need not do. It has to
  // follow the construction of v, which reads the text through a view into that buffer.
  std::string().swap(text);
  return v;
}

std::uint64_t hash_bulk_key(const TraverserValue& v, std::uint32_t path_ref,
                            std::optional<std::uint32_t> sack_ref) {
  base::Fnv1a h;
  h.u32(path_ref);
  // A missing sack writes nothing, not even a flag. Any clash this causes only brings together
  // candidates that the bulking equality still has to compare.
  if (sack_ref.has_value()) h.u32(*sack_ref);
  switch (v.kind()) {
    case TraverserKind::kVertex:
      // The marker bytes belong to this hash alone and are not the kind numbers: a vertex writes 0
      // here but has kind number 2.
      h.u8(0);
      h.u32(v.as_vertex()->slot);
      h.u32(v.as_vertex()->stamp);
      break;
    case TraverserKind::kEdge:
      h.u8(1);
      h.u32(v.as_edge()->slot);
      h.u32(v.as_edge()->stamp);
      break;
    case TraverserKind::kVertexProperty: {
      const auto& p = *v.as_vertex_property();
      h.u8(2);
      h.str(p.key.view());
      h.u32(p.vertex.slot);
      h.u32(p.vertex.stamp);
      break;
    }
    case TraverserKind::kEdgeProperty: {
      const auto& p = *v.as_edge_property();
      h.u8(3);
      h.str(p.key.view());
      h.u32(p.edge.slot);
      h.u32(p.edge.stamp);
      break;
    }
    case TraverserKind::kComputed: {
      const ComputedValue& c = *v.as_computed();
      h.u8(4);
      hash_value(c.value, h);
      // Unlike hash_traverser_value, this hash includes the origin, so the value 5 from two
      // different vertices normally lands under two hashes.
      if (c.has_origin()) {
        h.u64(1);
        h.u32(c.origin.slot);
        h.u32(c.origin.stamp);
      } else {
        h.u64(0);
      }
      break;
    }
    default:
      // Paths, records, arrays and the remaining kinds all share this marker. With equal path and
      // sack references they get one hash, so telling them apart is left entirely to the
      // comparison that follows.
      h.u8(5);
      break;
  }
  return h.finish();
}

// ---- TraverserValueMap -------------------------------------------------------

namespace {

// Slots store a position plus one, so a used slot is never zero.
constexpr std::uint64_t kEmptySlot = 0;

// Gives a power of two larger than cap * 8 / 7, so cap entries stay under the 7/8 load and at
// least one bucket is empty. Six entries give 48 / 7 + 1 = 7, rounded up to 8 buckets; seven give
// 9, rounded up to 16. Zero means no index at all.
std::size_t buckets_for(std::size_t cap) {
  if (cap == 0) return 0;
  return std::bit_ceil(std::max<std::size_t>(8, cap * 8 / 7 + 1));
}

}  // namespace

// Static helpers with access to the map's private members. While slots_ is not empty, its size is
// a power of two, mask_ is that size minus one, every entry has one slot, and some bucket is free.
struct TraverserValueMap::Impl {
  // FNV-1a's low bits depend only on the low bits of each byte, so the home
  // bucket comes from the high bits of a multiplicative mix.
  static std::size_t home(const TraverserValueMap& m, std::uint64_t h) {
    // Keeps as many top bits as the bucket number needs: with 8 buckets the shift is 61, leaving
    // three bits, 0 to 7. The index must exist, because a mask of 0 would ask for a shift by 64,
    // which is undefined.
    const int shift = 64 - std::countr_zero(m.mask_ + 1);
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> shift);
  }

  template <typename Eq>
  static std::optional<std::size_t> find(const TraverserValueMap& m, std::uint64_t h, Eq&& eq) {
    if (m.slots_.empty()) return std::nullopt;
    const auto tag = static_cast<std::uint32_t>(h);
    // Linear probing that wraps round through the mask. It ends only at a match or an empty slot,
    // so a completely full index would make it loop forever on an absent key.
    for (std::size_t i = home(m, h);; i = (i + 1) & m.mask_) {
      const std::uint64_t s = m.slots_[i];
      if (s == kEmptySlot) return std::nullopt;
      const auto pos = static_cast<std::size_t>((s >> 32) - 1);
      // The checks run from cheap to costly: the low 32 bits in the slot, the full hash in the
      // entry, then eq, which may walk a whole nested value.
      if (static_cast<std::uint32_t>(s) == tag && m.entries_[pos].hash == h && eq(pos)) return pos;
    }
  }

  // Takes the first free bucket without looking for an equal key. The caller must know that the
  // key is absent and that there is room.
  static void put(TraverserValueMap& m, std::uint64_t h, std::size_t pos) {
    std::size_t i = home(m, h);
    while (m.slots_[i] != kEmptySlot) i = (i + 1) & m.mask_;
    // Position 0 with low hash bits 0x1234 is stored as 0x0000000100001234. Position plus one has
    // to fit in the upper 32 bits.
    m.slots_[i] = (static_cast<std::uint64_t>(pos + 1) << 32) | static_cast<std::uint32_t>(h);
  }

  // Places the entries again from their stored hashes, so no key is hashed a second time. cap must
  // be at least the current number of entries, or put could run out of free buckets.
  static void rebuild(TraverserValueMap& m, std::size_t cap) {
    const std::size_t buckets = buckets_for(cap);
    m.slots_.assign(buckets, kEmptySlot);
    m.mask_ = buckets == 0 ? 0 : buckets - 1;
    for (std::size_t p = 0; p < m.entries_.size(); ++p) put(m, m.entries_[p].hash, p);
  }

  // Room in the index for one more entry at a 7/8 load.
  static void grow_for_one(TraverserValueMap& m) {
    const std::size_t need = m.entries_.size() + 1;
    // Eight buckets take seven entries, since 7 * 8 is not above 8 * 7. The eighth needs 64
    // against 56, so the index is rebuilt for 14 entries, which gives 32 buckets.
    if (m.slots_.empty() || need * 8 > m.slots_.size() * 7) {
      rebuild(m, std::max<std::size_t>(need, m.entries_.size() * 2));
    }
  }

  static std::size_t append(TraverserValueMap& m, TraverserValue key, TraverserValue value,
                            std::uint64_t h) {
    // Must run before push_back. A rebuild indexes everything in entries_, so with the new entry
    // already there put would add a second slot for it.
    grow_for_one(m);
    const std::size_t pos = m.entries_.size();
    m.entries_.push_back(TraverserMapEntry{std::move(key), std::move(value), h});
    put(m, h, pos);
    return pos;
  }

  static std::optional<std::size_t> lookup(const TraverserValueMap& m, const TraverserValue& key) {
    // A single entry is compared directly, since hashing would walk the whole key first. insert
    // and entry cannot take this shortcut, because they need the hash for storage.
    switch (m.entries_.size()) {
      case 0:
        return std::nullopt;
      case 1:
        if (traverser_value_eq(m.entries_[0].key, key)) return 0;
        return std::nullopt;
      default: {
        const std::uint64_t h = traverser_value_hash(key);
        return find(m, h, [&](std::size_t p) { return traverser_value_eq(m.entries_[p].key, key); });
      }
    }
  }
};

TraverserValueMap::TraverserValueMap() noexcept = default;
TraverserValueMap::TraverserValueMap(std::size_t n) {
  if (n == 0) return;
  entries_.reserve(n);
  // Sizes the index at once, so adding n entries causes no rebuild.
  Impl::rebuild(*this, n);
}
// A memberwise copy is enough because the index holds positions, not addresses, and these are just
// as valid in the copied entries.
TraverserValueMap::TraverserValueMap(const TraverserValueMap& other) = default;
TraverserValueMap::TraverserValueMap(TraverserValueMap&&) noexcept = default;
TraverserValueMap& TraverserValueMap::operator=(const TraverserValueMap& other) = default;
TraverserValueMap& TraverserValueMap::operator=(TraverserValueMap&&) noexcept = default;
TraverserValueMap::~TraverserValueMap() = default;

std::size_t TraverserValueMap::size() const noexcept { return entries_.size(); }

std::size_t TraverserValueMap::capacity() const noexcept {
  // Eight slots allow seven entries. A map without an index reports 0, however much room its entry
  // list has.
  return std::min(entries_.capacity(), slots_.size() * 7 / 8);
}

void TraverserValueMap::reserve(std::size_t additional) {
  // The argument counts entries beyond those present, not a total. The index is rebuilt only if
  // the total would exceed its load limit.
  const std::size_t want = entries_.size() + additional;
  entries_.reserve(want);
  if (want * 8 > slots_.size() * 7) Impl::rebuild(*this, want);
}

const TraverserMapEntry& TraverserValueMap::entry_at(std::size_t i) const noexcept {
  return entries_[i];
}
// Only the value may be changed through this reference. A changed key would no longer match its
// stored hash and slot, and lookups would miss it.
TraverserMapEntry& TraverserValueMap::entry_at(std::size_t i) noexcept { return entries_[i]; }
// Pointers from begin() and end() stop being valid once an append reallocates the entry list.
const TraverserMapEntry* TraverserValueMap::begin() const noexcept { return entries_.data(); }
const TraverserMapEntry* TraverserValueMap::end() const noexcept {
  return entries_.data() + entries_.size();
}

TraverserValueMap::InsertResult TraverserValueMap::insert(TraverserValue key, TraverserValue value) {
  const std::uint64_t h = traverser_value_hash(key);
  const auto pos =
      Impl::find(*this, h, [&](std::size_t p) { return traverser_value_eq(entries_[p].key, key); });
  if (pos.has_value()) {
    InsertResult r;
    r.position = *pos;
    // The key passed in is dropped. Equal keys can still differ in origin or property form, so
    // keeping the first one is visible to callers.
    r.replaced = std::exchange(entries_[*pos].value, std::move(value));
    return r;
  }
  InsertResult r;
  r.position = Impl::append(*this, std::move(key), std::move(value), h);
  return r;
}

TraverserValueMap::EntrySlot TraverserValueMap::entry(TraverserValue key) {
  const std::uint64_t h = traverser_value_hash(key);
  const auto pos =
      Impl::find(*this, h, [&](std::size_t p) { return traverser_value_eq(entries_[p].key, key); });
  if (pos.has_value()) return EntrySlot(std::in_place_index<0>, *pos);
  // The hash travels with the key, so a following insert_vacant need not compute it again.
  return EntrySlot(std::in_place_index<1>, Vacant{std::move(key), h});
}

std::size_t TraverserValueMap::insert_vacant(Vacant vacant, TraverserValue value) {
  // Does not search again, so no equal key may have been added since entry() gave this answer.
  // Growth in between does no harm, as the answer holds no position.
  return Impl::append(*this, std::move(vacant.key), std::move(value), vacant.hash);
}

// The pointer refers into the entry list and is valid only until the map next reallocates or is
// emptied.
const TraverserValue* TraverserValueMap::get(const TraverserValue& key) const {
  const auto pos = Impl::lookup(*this, key);
  return pos ? &entries_[*pos].value : nullptr;
}
TraverserValue* TraverserValueMap::get(const TraverserValue& key) {
  const auto pos = Impl::lookup(*this, key);
  return pos ? &entries_[*pos].value : nullptr;
}
std::optional<std::size_t> TraverserValueMap::index_of(const TraverserValue& key) const {
  return Impl::lookup(*this, key);
}

std::vector<TraverserMapEntry> TraverserValueMap::take_entries() && {
  std::vector<TraverserMapEntry> out = std::move(entries_);
  // The index has to be emptied along with the entries, or its slots would name positions that no
  // longer exist. With all three members reset, the map can be filled again.
  entries_.clear();
  slots_.clear();
  mask_ = 0;
  return out;
}

}  // namespace knotwarden::value
