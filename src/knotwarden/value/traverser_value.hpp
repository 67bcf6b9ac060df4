// TraverserValue: what a traverser carries from step to step. Unlike a plain
// Value it may refer into the graph (vertex and edge references, properties
// of an element) and it has forms that exist only during a traversal (paths,
// projection records, map entries, schemas, whole graphs).
//
// Sits in the value area over Value and its containers. The graph is above
// this area, so a Graph value holds a handle to a forward-declared
// graph::SharedGraph, and a Schema value holds a SchemaPayload: an interface
// that the schema code implements (equality, hash, copy, document form).
// Reading ids, labels and properties through references is the graph area's
// job (graph/value_resolution.hpp, graph/element_accessors.hpp).
//
// Equality, hash and copy agree with one another wherever maps, grouping and
// deduplication rely on them: a Record hashes like the Object it equals.
//
// Plain owned data, used on the thread that runs the traversal. The only
// shared parts are a record's key list and the graph behind a Graph handle,
// both behind atomic reference counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/base/boxed.hpp"
#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/base/tokens.hpp"
#include "knotwarden/value/path.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::value {

// A vertex or an edge as a position in the graph's vertex or edge table and
// the generation of that slot. A stamp is never 0 for a real element, so a
// zero stamp can stand for "no reference". A reference does not keep its
// element alive: after a removal it is stale, and a later element in the
// same slot carries another stamp.
struct VertexRef {
  std::uint32_t slot = 0;
  std::uint32_t stamp = 0;
  friend constexpr bool operator==(VertexRef, VertexRef) = default;
};
struct EdgeRef {
  std::uint32_t slot = 0;
  std::uint32_t stamp = 0;
  friend constexpr bool operator==(EdgeRef, EdgeRef) = default;
};

// "v[<slot>#<stamp>]" / "e[<slot>#<stamp>]", for diagnostics.
std::string element_ref_text(VertexRef r);
std::string element_ref_text(EdgeRef r);

class TraverserValue;
struct TraverserMapEntry;  // below TraverserValue
struct TraverserEntry;     // below TraverserValue

using TraverserValueList = std::vector<TraverserValue>;
using RecordKeys = std::vector<ShortString>;
using SharedRecordKeys = std::shared_ptr<const RecordKeys>;
using SharedGraphHandle = std::shared_ptr<graph::SharedGraph>;

// The kind number of a traverser value is its alternative's position; the
// hash writes it first and the kind-name table is indexed by it.
using TraverserKind = knotwarden::TraverserValueKind;

namespace detail {

// The payload of a box, or nullptr for no box.
template <typename Box>
auto* unbox(Box* b) noexcept {
  return b != nullptr ? b->get() : nullptr;
}

}  // namespace detail

// The computed value of a step, and the vertex it belongs to when a step
// recorded one (element() maps it back). The origin takes no part in
// equality, hashing or kind texts; the bulking hash writes it.
struct ComputedValue {
  Value value;
  VertexRef origin;  // stamp 0: no origin vertex

  bool has_origin() const noexcept { return origin.stamp != 0; }
};

// What a property reference stands for. kElement: the stored property
// itself, as properties() yields it. kValue: the stored property's value,
// read through its element on demand, as values() yields it. kToken: the
// element's own id, label or labels (keys "id", "label", "labels"), as id(),
// label() and labels() yield them; only a token reads the element's fields,
// so a stored property named "id" stays readable through values("id").
// Stored in one byte; the form takes no part in equality or hashing.
enum class PropertyRefForm : std::uint8_t { kElement = 0, kValue = 1, kToken = 2 };

// A property of an element, in one of the three forms above.
struct VertexPropertyValue {
  ShortString key;
  VertexRef vertex;
  PropertyRefForm form = PropertyRefForm::kElement;

  // Stands for a value (a stored value or a token), not the property itself.
  bool as_value() const noexcept { return form != PropertyRefForm::kElement; }
  bool is_token() const noexcept { return form == PropertyRefForm::kToken; }
};
struct EdgePropertyValue {
  ShortString key;
  EdgeRef edge;
  PropertyRefForm form = PropertyRefForm::kElement;

  bool as_value() const noexcept { return form != PropertyRefForm::kElement; }
  bool is_token() const noexcept { return form == PropertyRefForm::kToken; }
};

// A value found at a JSON path inside a property, with its property key and
// no reference to the element it came from.
struct PathPropertyValue {
  ShortString key;
  Value value;
};

// A projection record: one value per key name. The key list never changes
// once built and is shared by every record of one projection.
struct Record {
  SharedRecordKeys keys;
  TraverserValueList values;
};

// The schema behind a Schema value. Implemented by the schema code, which
// sits above this area.
class SchemaPayload {
 public:
  virtual ~SchemaPayload() = default;
  virtual std::unique_ptr<SchemaPayload> clone() const = 0;
  // Field by field: mode, meta, vertex labels (any order), edge labels (any
  // order, connections in order).
  virtual bool equals(const SchemaPayload& other) const = 0;
  // u8 meta present, u64 mode number, u64 vertex label count, u64 edge label
  // count: cheap, and consistent with equals().
  virtual void hash_into(base::Fnv1a& h) const = 0;
  // The schema document as a plain Object value.
  virtual Value document() const = 0;
  // Appends the GraphSchema record's diagnostic form, as the graph area's
  // write_diag(out, GraphSchema) writes it; the payload alone knows its record.
  virtual void write_diagnostic(std::string& out) const = 0;
};

// Copies through SchemaPayload::clone.
class SchemaBox {
 public:
  explicit SchemaBox(std::unique_ptr<SchemaPayload> p) noexcept : p_(std::move(p)) {}
  SchemaBox(const SchemaBox& o) : p_(o.p_->clone()) {}
  SchemaBox(SchemaBox&&) noexcept = default;
  SchemaBox& operator=(const SchemaBox& o) {
    if (this != &o) p_ = o.p_->clone();
    return *this;
  }
  SchemaBox& operator=(SchemaBox&&) noexcept = default;
  ~SchemaBox() = default;

  const SchemaPayload& get() const noexcept { return *p_; }

 private:
  std::unique_ptr<SchemaPayload> p_;
};

// An insertion-ordered hash map keyed by traverser values: the Object
// variant, and the per-key accumulators of the group side effects. Each
// entry keeps its key's hash (hash_traverser_value from the FNV-1a offset
// basis); keys are unique under traverser_value_eq. A copy keeps the stored
// hashes and the index instead of hashing again.
//
// Owned data; not synchronised.
class TraverserValueMap {
 public:
  TraverserValueMap() noexcept;
  // Room for n entries; 0 allocates nothing.
  explicit TraverserValueMap(std::size_t n);
  TraverserValueMap(const TraverserValueMap& other);
  TraverserValueMap(TraverserValueMap&&) noexcept;
  TraverserValueMap& operator=(const TraverserValueMap& other);
  TraverserValueMap& operator=(TraverserValueMap&&) noexcept;
  ~TraverserValueMap();

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  void reserve(std::size_t additional);
  // Entries the map holds without growing: the smaller of the entry list's
  // room and what its index takes at its load limit.
  std::size_t capacity() const noexcept;

  const TraverserMapEntry& entry_at(std::size_t i) const noexcept;
  TraverserMapEntry& entry_at(std::size_t i) noexcept;
  const TraverserMapEntry* begin() const noexcept;
  const TraverserMapEntry* end() const noexcept;

  struct InsertResult;  // below TraverserValue
  // A key equal to a present one replaces that entry's value in place (the
  // entry keeps its first key and its position) and hands back the old
  // value; a new key is appended.
  InsertResult insert(TraverserValue key, TraverserValue value);

  // The answer of entry(): the position of an equal key, or the key and its
  // hash ready to be inserted.
  struct Vacant;
  using EntrySlot = std::variant<std::size_t, Vacant>;
  EntrySlot entry(TraverserValue key);
  // Appends through a vacant answer; gives the new position.
  std::size_t insert_vacant(Vacant vacant, TraverserValue value);

  // Maps of zero or one entry are searched without hashing.
  const TraverserValue* get(const TraverserValue& key) const;
  TraverserValue* get(const TraverserValue& key);
  std::optional<std::size_t> index_of(const TraverserValue& key) const;

  // Moves the entries out in order, leaving the map empty.
  std::vector<TraverserMapEntry> take_entries() &&;

 private:
  struct Impl;
  std::vector<TraverserMapEntry> entries_;
  // Open-addressing index over the stored hashes: positions into entries_.
  std::vector<std::uint64_t> slots_;  // (position + 1) << 32 | low hash bits; 0 empty
  std::uint64_t mask_ = 0;
};

// The traverser value. A tagged union whose alternatives follow the kind
// numbers: the order is hashed and indexes the kind names, never reorder it.
class TraverserValue {
 public:
  using Repr = std::variant<ComputedValue,                        // 0 Computed
                            VertexPropertyValue,                  // 1 VertexProperty
                            VertexRef,                            // 2 Vertex
                            EdgeRef,                              // 3 Edge
                            EdgePropertyValue,                    // 4 EdgeProperty
                            base::Boxed<PathPropertyValue>,   // 5 PathProperty
                            TraverserPath,                        // 6 Path
                            Record,                               // 7 Record
                            base::Boxed<TraverserValueMap>,   // 8 Object
                            base::Boxed<TraverserEntry>,      // 9 Entry
                            TraverserValueList,                   // 10 Array
                            SchemaBox,                            // 11 Schema
                            SharedGraphHandle>;                   // 12 Graph

  // A computed null.
  TraverserValue() noexcept : repr_(std::in_place_index<0>) {}
  TraverserValue(const TraverserValue&) = default;
  TraverserValue(TraverserValue&&) noexcept = default;
  TraverserValue& operator=(const TraverserValue&) = default;
  TraverserValue& operator=(TraverserValue&&) noexcept = default;
  ~TraverserValue() = default;

  static TraverserValue computed(Value v) noexcept {
    return TraverserValue(std::in_place_index<0>, ComputedValue{std::move(v), VertexRef{}});
  }
  static TraverserValue computed(Value v, VertexRef origin) noexcept {
    return TraverserValue(std::in_place_index<0>, ComputedValue{std::move(v), origin});
  }
  // as_value: the values() form, else the properties() form.
  static TraverserValue vertex_property(ShortString key, VertexRef v, bool as_value) noexcept {
    return vertex_property(std::move(key), v,
                           as_value ? PropertyRefForm::kValue : PropertyRefForm::kElement);
  }
  static TraverserValue vertex_property(ShortString key, VertexRef v,
                                        PropertyRefForm form) noexcept {
    return TraverserValue(std::in_place_index<1>, VertexPropertyValue{std::move(key), v, form});
  }
  static TraverserValue vertex(VertexRef v) noexcept {
    return TraverserValue(std::in_place_index<2>, v);
  }
  static TraverserValue edge(EdgeRef e) noexcept {
    return TraverserValue(std::in_place_index<3>, e);
  }
  static TraverserValue edge_property(ShortString key, EdgeRef e, bool as_value) noexcept {
    return edge_property(std::move(key), e,
                         as_value ? PropertyRefForm::kValue : PropertyRefForm::kElement);
  }
  static TraverserValue edge_property(ShortString key, EdgeRef e, PropertyRefForm form) noexcept {
    return TraverserValue(std::in_place_index<4>, EdgePropertyValue{std::move(key), e, form});
  }
  static TraverserValue path_property(ShortString key, Value v);
  static TraverserValue path(TraverserPath p) noexcept {
    return TraverserValue(std::in_place_index<6>, std::move(p));
  }
  static TraverserValue record(SharedRecordKeys keys, TraverserValueList values) noexcept {
    return TraverserValue(std::in_place_index<7>, Record{std::move(keys), std::move(values)});
  }
  static TraverserValue object(TraverserValueMap m);
  static TraverserValue entry(TraverserValue key, TraverserValue value);
  static TraverserValue array(TraverserValueList items) noexcept {
    return TraverserValue(std::in_place_index<10>, std::move(items));
  }
  static TraverserValue schema(std::unique_ptr<SchemaPayload> s) noexcept {
    return TraverserValue(std::in_place_index<11>, SchemaBox(std::move(s)));
  }
  static TraverserValue graph(SharedGraphHandle g) noexcept {
    return TraverserValue(std::in_place_index<12>, std::move(g));
  }

  TraverserKind kind() const noexcept { return static_cast<TraverserKind>(repr_.index()); }
  const Repr& repr() const noexcept { return repr_; }
  Repr& repr() noexcept { return repr_; }

  // Typed access: nullptr when the value is of another kind.
  const ComputedValue* as_computed() const noexcept { return std::get_if<0>(&repr_); }
  ComputedValue* as_computed() noexcept { return std::get_if<0>(&repr_); }
  const VertexPropertyValue* as_vertex_property() const noexcept { return std::get_if<1>(&repr_); }
  const VertexRef* as_vertex() const noexcept { return std::get_if<2>(&repr_); }
  const EdgeRef* as_edge() const noexcept { return std::get_if<3>(&repr_); }
  const EdgePropertyValue* as_edge_property() const noexcept { return std::get_if<4>(&repr_); }
  const PathPropertyValue* as_path_property() const noexcept { return detail::unbox(std::get_if<5>(&repr_)); }
  PathPropertyValue* as_path_property() noexcept { return detail::unbox(std::get_if<5>(&repr_)); }
  const TraverserPath* as_path() const noexcept { return std::get_if<6>(&repr_); }
  TraverserPath* as_path() noexcept { return std::get_if<6>(&repr_); }
  const Record* as_record() const noexcept { return std::get_if<7>(&repr_); }
  Record* as_record() noexcept { return std::get_if<7>(&repr_); }
  const TraverserValueMap* as_object() const noexcept { return detail::unbox(std::get_if<8>(&repr_)); }
  TraverserValueMap* as_object() noexcept { return detail::unbox(std::get_if<8>(&repr_)); }
  const TraverserEntry* as_entry() const noexcept { return detail::unbox(std::get_if<9>(&repr_)); }
  TraverserEntry* as_entry() noexcept { return detail::unbox(std::get_if<9>(&repr_)); }
  const TraverserValueList* as_array() const noexcept { return std::get_if<10>(&repr_); }
  TraverserValueList* as_array() noexcept { return std::get_if<10>(&repr_); }
  const SchemaPayload* as_schema() const noexcept {
    const auto* b = std::get_if<11>(&repr_);
    return b != nullptr ? &b->get() : nullptr;
  }
  const SharedGraphHandle* as_graph() const noexcept { return std::get_if<12>(&repr_); }

  // The plain value of a Computed value, else nullptr.
  const Value* computed_value() const noexcept {
    const auto* c = as_computed();
    return c != nullptr ? &c->value : nullptr;
  }

  // Equality under traverser_value_eq.
  friend bool operator==(const TraverserValue& a, const TraverserValue& b);

 private:
  template <std::size_t I, typename... A>
  explicit TraverserValue(std::in_place_index_t<I> tag, A&&... a)
      : repr_(tag, std::forward<A>(a)...) {}

  Repr repr_;
};

struct TraverserMapEntry {
  TraverserValue key;
  TraverserValue value;
  std::uint64_t hash = 0;
};

// A single map entry, as unfold() of a map yields it.
struct TraverserEntry {
  TraverserValue key;
  TraverserValue value;
};

struct TraverserValueMap::InsertResult {
  std::size_t position = 0;
  std::optional<TraverserValue> replaced;
};

struct TraverserValueMap::Vacant {
  TraverserValue key;
  std::uint64_t hash = 0;
};

// ---- Equality, hash, copy ---------------------------------------------------

// Different kinds are unequal, except a Record and an Object (compared by
// key name and value). Computed values compare their plain values (origins
// ignored); properties their keys and references (forms ignored); objects
// ignore entry order; graphs compare identities.
bool traverser_value_eq(const TraverserValue& a, const TraverserValue& b);
// Writes the value into the state, its kind number first. Consistent with
// traverser_value_eq: an Object's hash ignores its entry order, and a Record
// is written as the Object of its (name, value) pairs.
void hash_traverser_value(const TraverserValue& v, base::Fnv1a& h);
// The fresh hash of one value: the key hash of TraverserValueMap.
std::uint64_t traverser_value_hash(const TraverserValue& v);
// An independent copy; a record's key list and a graph handle stay shared.
inline TraverserValue clone_traverser_value(const TraverserValue& v) { return v; }

// ---- Kind names and texts -------------------------------------------------

// "computed", "vertexProperty", "vertex", "edge", "edgeProperty",
// "pathProperty", "path", "record", "object", "entry", "array", "schema",
// "graph", indexed by kind number.
std::string_view traverser_kind_name(TraverserKind k) noexcept;
// The type name of a computed value's plain value, "object" for a record,
// else the kind name.
std::string traverser_kind_text(const TraverserValue& v);

// ---- Comparison views ------------------------------------------------------

// A borrowed comparison form of a path value: a plain value, a text (a
// label), or a traverser value compared as a whole.
class ValueView {
 public:
  enum class Form : std::uint8_t { kPlain, kText, kAsIs };
  static ValueView plain(const Value& v) noexcept { return ValueView(Form::kPlain, &v, {}, nullptr); }
  static ValueView text(std::string_view t) noexcept { return ValueView(Form::kText, nullptr, t, nullptr); }
  static ValueView as_is(const TraverserValue& v) noexcept {
    return ValueView(Form::kAsIs, nullptr, {}, &v);
  }
  Form form() const noexcept { return form_; }
  const Value& plain_value() const noexcept { return *plain_; }
  std::string_view text_value() const noexcept { return text_; }
  const TraverserValue& traverser_value() const noexcept { return *tv_; }

 private:
  ValueView(Form f, const Value* p, std::string_view t, const TraverserValue* tv) noexcept
      : form_(f), plain_(p), text_(t), tv_(tv) {}
  Form form_;
  const Value* plain_;
  std::string_view text_;
  const TraverserValue* tv_;
};

// Plain/plain by value_eq; text/text by bytes; a plain String (not a
// Compressed value) against a text by bytes; as-is only against as-is.
bool value_view_eq(const ValueView& a, const ValueView& b);

// ---- Small builders --------------------------------------------------------

// The String value of a text built by a text step.
Value string_value_from_owned_text(std::string&& text);

// The hash under which bulking collects traversers that carry the same
// value, path reference and sack reference; candidates are then compared by
// the bulking equality. Only references and computed values contribute their
// content; every other kind writes one marker byte.
std::uint64_t hash_bulk_key(const TraverserValue& v, std::uint32_t path_ref,
                            std::optional<std::uint32_t> sack_ref);

}  // namespace knotwarden::value

// Completes TraverserPathStep, which holds a TraverserValue, so that every
// user of traverser values can copy and destroy paths.
#include "knotwarden/value/path_step.hpp"
