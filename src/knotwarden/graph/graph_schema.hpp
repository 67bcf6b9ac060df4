// GraphSchema and SchemaState: the schema a graph enforces, behind its own
// reader/writer lock so that readers of the schema never need the graph's
// write lock, and so that a schema replaced inside a unit can be restored by
// undo. The lock is taken after the graph's lock and released before it.
//
// The model: the vertex and edge labels a graph admits, each with the schema
// of its property map, written in a strict subset of JSON Schema 2020-12
// (PropertySchema). A schema reaches memory only through the document reader
// (graph/schema/schema_reader.hpp), which guarantees the invariants listed
// at PropertySchema; everything else (validation, write checks, the document
// writer, merge patch, inference, diff) reads these structures.
//
// Plain owned data: a schema is a finite tree (references were copied in
// place when it was read), copied deep. One thread at a time, or read-only
// under SchemaState's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knotwarden/base/boxed.hpp"
#include "knotwarden/base/tokens.hpp"
#include "knotwarden/graph/graph_lock.hpp"
#include "knotwarden/value/predicate/compiled_pattern.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

// An insertion-ordered map from a name to T, for labels and property keys.
// Small maps are scanned; larger ones keep a hash index. No removal: a
// schema is replaced whole, never edited in place.
template <typename T>
class NamedMap {
 public:
  using Entry = std::pair<std::string, T>;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  auto begin() noexcept { return entries_.begin(); }
  auto end() noexcept { return entries_.end(); }
  const Entry& entry_at(std::size_t i) const noexcept { return entries_[i]; }

  const T* find(std::string_view name) const noexcept {
    const auto i = index_of(name);
    return i ? &entries_[*i].second : nullptr;
  }
  T* find(std::string_view name) noexcept {
    const auto i = index_of(name);
    return i ? &entries_[*i].second : nullptr;
  }
  bool contains(std::string_view name) const noexcept { return index_of(name).has_value(); }

  // Appends, or replaces the value of a present name in place.
  T& insert(std::string name, T value) {
    if (const auto i = index_of(name)) {
      entries_[*i].second = std::move(value);
      return entries_[*i].second;
    }
    if (!index_.empty() || entries_.size() == kScanLimit) {
      if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
      }
      index_.emplace(name, entries_.size());
    }
    entries_.emplace_back(std::move(name), std::move(value));
    return entries_.back().second;
  }

  std::optional<std::size_t> index_of(std::string_view name) const noexcept {
    if (!index_.empty()) {
      // Heterogeneous lookup needs C++20's transparent unordered maps, which
      // GCC 12 lacks; the copy is one short string on a large map only.
      const auto it = index_.find(std::string(name));
      if (it == index_.end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == name) return i;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kScanLimit = 8;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // empty up to kScanLimit entries
};

// The JSON Schema type names, in this order (the order is part of the
// document's type texts and of inference's type lists).
enum class SchemaType : std::uint8_t { kNull, kBoolean, kInteger, kNumber, kString, kArray, kObject };

// "null", "boolean", "integer", "number", "string", "array", "object".
std::string_view schema_type_name(SchemaType t) noexcept;
std::optional<SchemaType> schema_type_of_name(std::string_view name) noexcept;

enum class SchemaFormat : std::uint8_t { kUuid };

// A numeric limit as the document wrote it: an int64 or a finite float
// (negative zero stored as zero). Kept apart so that 5 and 5.0 round-trip.
using NumericBound = value::Number;

// Its text: an integer as its digits, a float in the shortest plain text that
// reads back to it ("1" for 1.0, never an exponent).
std::string numeric_bound_text(const NumericBound& b);

struct Constraints {
  std::optional<NumericBound> minimum;
  std::optional<NumericBound> maximum;
  std::optional<NumericBound> exclusive_minimum;
  std::optional<NumericBound> exclusive_maximum;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  value::CompiledPatternRef pattern;  // null when absent; shared by copies
  std::optional<std::uint64_t> min_items;
  std::optional<std::uint64_t> max_items;
  std::optional<value::ValueList> enum_values;  // never empty when present
  std::optional<value::Value> const_value;

  bool empty() const noexcept;
};

struct Annotations {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> comment;
  std::optional<value::ValueList> examples;
  std::optional<bool> deprecated;
  std::optional<value::Value> default_value;

  bool empty() const noexcept;
};

// The schema of one value: a property, an array item, an object member, or a
// whole label's property map. Invariants kept by the reader:
//  - `types`, when present, is non-empty without repeats and admits every
//    keyword used on the node (items, minItems, maxItems need array; format,
//    pattern, minLength, maxLength need string; the bounds need number or
//    integer; properties, required, additionalProperties need object);
//    `format` never stands without `types`;
//  - `any_of` and enum values are non-empty when present; `required` has no
//    repeats (it may name undeclared keys);
//  - `constraints` and `annotations` are absent rather than empty;
//  - a label's root node has types exactly [object] and no format, items,
//    any_of or constraints;
//  - the tree is at most 129 levels deep and written out it nests no deeper
//    than a schema document may (so every accepted schema reads back).
struct PropertySchema {
  std::optional<std::vector<SchemaType>> types;
  std::optional<SchemaFormat> format;
  base::Boxed<PropertySchema> items;
  NamedMap<PropertySchema> properties;
  std::vector<std::string> required;
  std::optional<bool> additional_properties;
  std::optional<std::vector<PropertySchema>> any_of;
  base::Boxed<Constraints> constraints;
  base::Boxed<Annotations> annotations;

  // Out of line: the node holds itself through its containers, and some
  // compilers instantiate inline special members before it is complete.
  PropertySchema();
  PropertySchema(const PropertySchema&);
  PropertySchema(PropertySchema&&) noexcept;
  PropertySchema& operator=(const PropertySchema&);
  PropertySchema& operator=(PropertySchema&&) noexcept;
  ~PropertySchema();

  // A node of one type and nothing else; with kObject, the schema of a label
  // entry that gives none.
  static PropertySchema of_type(SchemaType t);

  bool has_type(SchemaType t) const noexcept;
  // format uuid with string among the types.
  bool is_uuid_string() const noexcept;
};

// Equality of nodes: types in order, properties by key whatever their order,
// required in order, bounds by kind and value, patterns by source text,
// values by value equality.
bool schema_node_eq(const PropertySchema& a, const PropertySchema& b);
bool constraints_eq(const Constraints& a, const Constraints& b);
bool annotations_eq(const Annotations& a, const Annotations& b);

struct VertexSchema {
  PropertySchema schema;
};

struct EdgeConnection {
  std::string from;  // a vertex label, or "*" for any
  std::string to;
  friend bool operator==(const EdgeConnection&, const EdgeConnection&) = default;
};

struct EdgeSchema {
  std::vector<EdgeConnection> connections;  // may be empty: every pair admitted
  PropertySchema schema;
};

struct GraphSchema {
  SchemaMode mode = SchemaMode::kNone;
  std::optional<value::Value> meta;  // an Object when present
  NamedMap<VertexSchema> vertices;
  NamedMap<EdgeSchema> edges;

  // The empty schema: mode none, no meta, no labels. A new graph holds it,
  // and the schema operations report it as no schema.
  bool is_empty() const {
    return mode == SchemaMode::kNone && !meta.has_value() && vertices.empty() && edges.empty();
  }
};

// Mode, meta (value equality), labels with their nodes whatever their order,
// connections in order.
bool graph_schema_eq(const GraphSchema& a, const GraphSchema& b);

// Deep copy (compiled patterns are shared).
GraphSchema clone_schema(const GraphSchema& schema);

// The schema in force and its lock. Shared by reference count between the
// graph and the readers that hold the schema without the graph's lock.
struct SchemaState {
  mutable GraphLock lock;
  GraphSchema schema;  // guarded by lock
};

}  // namespace knotwarden::graph
