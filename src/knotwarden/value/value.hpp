// Value: the plain value of the system (properties, parameters, results, JSON
// documents, codec records). A tree of owned data with no reference into the
// graph; vertices and edges appear only as detached records. Relies on
// ShortString; the containers PropertyMap, ValueMap and CompressedText are
// declared here and defined in their own headers (include property_map.hpp,
// value_map.hpp or compressed.hpp to use them).
//
// Equality, ordering and hashing: value_compare.hpp and value_hash.hpp.
//
// Plain owned data: one thread owns a value at a time; values move between
// threads by value. The only part two values may share is the immutable
// compression dictionary of a CompressedText (atomic reference count).
//
// Depth: destroying, copying, comparing, hashing and writing the script,
// text and JSON texts never recurse (each walks with an explicit stack), so a
// value of any depth built through this API is safe to hold and pass around.
// Still, every entry point where outside data becomes a value (file readers,
// codecs, the script engine, the Python binding, the graph's writes) refuses
// nesting beyond the configured limit (`traversal.max_value_depth`,
// value_depth_exceeds), and steps that nest values check the same limit. The
// walkers that build other trees (traverser values, JSON nodes, property
// types) recurse and refuse a value deeper than kMaxConvertedValueDepth.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/value/short_string.hpp"

namespace knotwarden::value {

class Value;
class PropertyMap;
class ValueMap;
class CompressedText;
struct PropertyType;

using ValueList = std::vector<Value>;
using Uuid128 = unsigned __int128;

// The variant tags of Value. The order is hashed (the tag is the first byte
// of a value's hash) and must never change.
enum class ValueKind : std::uint8_t {
  Null = 0,
  String = 1,
  Number = 2,
  Bool = 3,
  Uuid = 4,
  Object = 5,
  List = 6,
  Vertex = 7,
  Edge = 8,
  Map = 9,
  Compressed = 10,
};

// Hashed as a little-endian u64; the numbers are fixed.
enum class NumberKind : std::uint8_t { Int64 = 0, Float64 = 1 };

// A number keeps its kind: the integer 1 and the float 1.0 are different values.
struct Number {
  NumberKind kind = NumberKind::Int64;
  std::uint64_t bits = 0;  // two's complement of an int64, or the IEEE bits of a double

  static Number from_int(std::int64_t v) noexcept {
    return {NumberKind::Int64, static_cast<std::uint64_t>(v)};
  }
  static Number from_float(double v) noexcept {
    return {NumberKind::Float64, std::bit_cast<std::uint64_t>(v)};
  }
  bool is_int() const noexcept { return kind == NumberKind::Int64; }
  bool is_float() const noexcept { return kind == NumberKind::Float64; }
  // Only meaningful for the matching kind.
  std::int64_t int_value() const noexcept { return static_cast<std::int64_t>(bits); }
  double float_value() const noexcept { return std::bit_cast<double>(bits); }
  // The number as a double (an integer rounded to the nearest double).
  double to_double() const noexcept {
    return is_int() ? static_cast<double>(int_value()) : float_value();
  }
};

namespace detail {

// Boxed containers are created, copied and destroyed by hooks defined beside
// each container, so Value can stay an inline, 32-byte type over incomplete
// container types.
void box_destroy(PropertyMap* p) noexcept;
void box_destroy(ValueMap* p) noexcept;
void box_destroy(CompressedText* p) noexcept;
PropertyMap* box_clone(const PropertyMap& p);
ValueMap* box_clone(const ValueMap& p);
CompressedText* box_clone(const CompressedText& p);
PropertyMap* box_adopt(PropertyMap&& p);
ValueMap* box_adopt(ValueMap&& p);
CompressedText* box_adopt(CompressedText&& p);

// A heap box with value semantics: copying copies the contents. Never empty
// except after a move.
template <typename T>
class Box {
 public:
  explicit Box(T&& v) : p_(box_adopt(std::move(v))) {}
  Box(const Box& o) : p_(box_clone(*o.p_)) {}
  Box(Box&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Box& operator=(const Box& o) {
    if (this != &o) {
      Box copy(o);
      std::swap(p_, copy.p_);
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Box() {
    if (p_ != nullptr) box_destroy(p_);
  }
  T& get() const noexcept { return *p_; }
  // Null only after a move.
  T* ptr() const noexcept { return p_; }

 private:
  T* p_;
};

// A UUID kept as two words so that Value stays 8-byte aligned (a 16-byte
// aligned __int128 would make every value 48 bytes).
struct UuidWords {
  std::uint64_t lo;
  std::uint64_t hi;
};

}  // namespace detail

class Value {
 public:
  Value() noexcept = default;  // Null

  static Value null() noexcept { return Value(); }
  static Value string(ShortString s) noexcept {
    return Value(std::in_place_index<1>, std::move(s));
  }
  static Value number(Number n) noexcept { return Value(std::in_place_index<2>, n); }
  static Value integer(std::int64_t v) noexcept { return number(Number::from_int(v)); }
  static Value float64(double v) noexcept { return number(Number::from_float(v)); }
  static Value boolean(bool b) noexcept { return Value(std::in_place_index<3>, b); }
  static Value uuid(Uuid128 u) noexcept {
    return Value(std::in_place_index<4>,
                 detail::UuidWords{static_cast<std::uint64_t>(u), static_cast<std::uint64_t>(u >> 64)});
  }
  static Value object(PropertyMap m);
  static Value list(ValueList l) noexcept { return Value(std::in_place_index<6>, std::move(l)); }
  static Value vertex(PropertyMap m);
  static Value edge(PropertyMap m);
  static Value map(ValueMap m);
  static Value compressed(CompressedText c);

  Value(const Value& o) : repr_(o.is_container() ? Repr() : o.repr_) {
    if (o.is_container()) copy_container_from(o);
  }
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
  }
  Value& operator=(Value&&) noexcept = default;
  ~Value() {
    if (is_container()) release_nested_containers();
  }

  ValueKind kind() const noexcept { return static_cast<ValueKind>(repr_.index()); }
  bool is_null() const noexcept { return kind() == ValueKind::Null; }
  bool is_string() const noexcept { return kind() == ValueKind::String; }
  // A String or a Compressed value: both count as a string everywhere.
  bool is_text() const noexcept { return is_string() || kind() == ValueKind::Compressed; }
  bool is_number() const noexcept { return kind() == ValueKind::Number; }
  bool is_bool() const noexcept { return kind() == ValueKind::Bool; }
  bool is_uuid() const noexcept { return kind() == ValueKind::Uuid; }
  bool is_object() const noexcept { return kind() == ValueKind::Object; }
  bool is_list() const noexcept { return kind() == ValueKind::List; }
  bool is_vertex() const noexcept { return kind() == ValueKind::Vertex; }
  bool is_edge() const noexcept { return kind() == ValueKind::Edge; }
  bool is_map() const noexcept { return kind() == ValueKind::Map; }
  bool is_compressed() const noexcept { return kind() == ValueKind::Compressed; }
  // Object, List, Vertex, Edge and Map: the kinds that nest.
  bool is_container() const noexcept {
    const auto k = kind();
    return k == ValueKind::Object || k == ValueKind::List || k == ValueKind::Vertex ||
           k == ValueKind::Edge || k == ValueKind::Map;
  }

  // Typed access: nullptr (or none) when the value is of another kind.
  const ShortString* as_string() const noexcept { return std::get_if<1>(&repr_); }
  ShortString* as_string() noexcept { return std::get_if<1>(&repr_); }
  const Number* as_number() const noexcept { return std::get_if<2>(&repr_); }
  std::optional<std::int64_t> as_int() const noexcept {
    const Number* n = as_number();
    if (n == nullptr || !n->is_int()) return std::nullopt;
    return n->int_value();
  }
  std::optional<double> as_float() const noexcept {
    const Number* n = as_number();
    if (n == nullptr || !n->is_float()) return std::nullopt;
    return n->float_value();
  }
  std::optional<bool> as_bool() const noexcept {
    const bool* b = std::get_if<3>(&repr_);
    return b != nullptr ? std::optional<bool>(*b) : std::nullopt;
  }
  std::optional<Uuid128> as_uuid() const noexcept {
    const auto* w = std::get_if<4>(&repr_);
    if (w == nullptr) return std::nullopt;
    return (static_cast<Uuid128>(w->hi) << 64) | w->lo;
  }
  const PropertyMap* as_object() const noexcept { return boxed<PropertyMap, 5>(); }
  PropertyMap* as_object() noexcept { return boxed<PropertyMap, 5>(); }
  const ValueList* as_list() const noexcept { return std::get_if<6>(&repr_); }
  ValueList* as_list() noexcept { return std::get_if<6>(&repr_); }
  const PropertyMap* as_vertex() const noexcept { return boxed<PropertyMap, 7>(); }
  PropertyMap* as_vertex() noexcept { return boxed<PropertyMap, 7>(); }
  const PropertyMap* as_edge() const noexcept { return boxed<PropertyMap, 8>(); }
  PropertyMap* as_edge() noexcept { return boxed<PropertyMap, 8>(); }
  const ValueMap* as_map() const noexcept { return boxed<ValueMap, 9>(); }
  ValueMap* as_map() noexcept { return boxed<ValueMap, 9>(); }
  const CompressedText* as_compressed() const noexcept { return boxed<CompressedText, 10>(); }
  // The property map of an Object, Vertex or Edge (they share one shape).
  const PropertyMap* as_property_map() const noexcept {
    if (const auto* m = as_object()) return m;
    if (const auto* m = as_vertex()) return m;
    return as_edge();
  }
  PropertyMap* as_property_map() noexcept {
    return const_cast<PropertyMap*>(std::as_const(*this).as_property_map());
  }

  // Equality under value_eq (value_compare.hpp).
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  using Repr = std::variant<std::monostate,                     // Null
                            ShortString,                        // String
                            Number,                             // Number
                            bool,                               // Bool
                            detail::UuidWords,                  // Uuid
                            detail::Box<PropertyMap>,           // Object
                            ValueList,                          // List
                            detail::Box<PropertyMap>,           // Vertex
                            detail::Box<PropertyMap>,           // Edge
                            detail::Box<ValueMap>,              // Map
                            detail::Box<CompressedText>>;       // Compressed

  template <std::size_t I, typename... A>
  explicit Value(std::in_place_index_t<I> tag, A&&... a) : repr_(tag, std::forward<A>(a)...) {}

  // Copies a container one level at a time: the nested containers are
  // queued and filled by the outermost copy on this thread.
  void copy_container_from(const Value& from);
  // Moves every nested container out with an explicit stack, so that the
  // containers die one level at a time.
  void release_nested_containers() noexcept;
  struct PendingRelease;  // the explicit stack, value.cpp
  void detach_nested_containers(PendingRelease& pending) noexcept;

  template <typename T, std::size_t I>
  T* boxed() const noexcept {
    const auto* b = std::get_if<I>(&repr_);
    return b != nullptr ? &b->get() : nullptr;
  }

  Repr repr_;
};

static_assert(sizeof(Value) == 32, "lists and maps account 32 bytes per value slot");

// ---- Building and reading ------------------------------------------------

Value string_value_from_text(std::string_view text);
// The text of a String value; none for every other kind, Compressed included.
std::optional<std::string_view> value_as_str(const Value& v) noexcept;
// An empty map with room for n entries (n = 0 allocates nothing).
PropertyMap new_object_map(std::size_t n);
ValueMap new_value_map(std::size_t n);
// Inserts under the key, replacing in place; hands back the replaced value.
std::optional<Value> property_key_from_str(PropertyMap& map, std::string_view key, Value v);
// An Object when every key is a String (the empty map included), else a Map.
Value collect_map_entries(ValueMap&& map);
// An Object's entries with String keys, a Map's own map, else an empty map.
ValueMap into_value_map(Value&& v);
// Deep copy; compressed records copy their bytes and share the dictionary.
Value clone_value(const Value& v);
// Deep copy of a property map, with its order and index.
PropertyMap clone_object_map(const PropertyMap& m);

// ---- Names and measures ----------------------------------------------------

// "null", "string" (also for Compressed), "int64", "float64", "boolean",
// "uuid", "map" (Object and Map), "list", "vertex", "edge".
std::string_view value_kind_name(const Value& v) noexcept;
// The property type of a value; none when it holds a vertex or an edge, or
// nests past kMaxConvertedValueDepth.
std::optional<PropertyType> property_type_of(const Value& v);
// The type text of messages: "int64", "array<union<int64|string>>", "object"...
std::string value_type_name(const Value& v);
// Heap bytes the value owns, as memory accounting counts them.
std::uint64_t value_heap_bytes(const Value& v);
// The deepest value that conversion into a traversal accepts: it and the
// walkers of traverser values recurse once per level. Far above any
// configured value-depth limit, far below what a native stack holds.
inline constexpr std::uint64_t kMaxConvertedValueDepth = 1024;
// True when some container lies deeper than the limit; never recurses.
bool value_depth_exceeds(const Value& v, std::uint64_t limit);
// The first part the binary codec cannot store ("vertex", "edge",
// "map with a non-string key"), or none.
std::optional<std::string_view> find_unstorable_value(const Value& v);

}  // namespace knotwarden::value
