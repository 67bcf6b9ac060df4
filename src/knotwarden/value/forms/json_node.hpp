// JsonNode: the JSON document tree. The JSON reader produces it; the JSON
// writers (json_writer.hpp), the schema, store and import code consume it.
//
// A node's texts either borrow from a source that outlives the node (the
// Value a node was made from) or own their bytes (everything a reader
// parses, and the texts a conversion has to make up, such as UUID text).
// Nodes are move-only; clone_json_node makes the deep copy.
//
// Plain owned data without shared state: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace knotwarden::value {

// A text that is either a view into someone else's bytes or its own copy.
class JsonText {
 public:
  JsonText() noexcept = default;
  // Views `text`, which must outlive this JsonText (and every node holding it).
  static JsonText borrowed(std::string_view text) noexcept { return JsonText(text); }
  static JsonText owned(std::string_view text);

  JsonText(JsonText&&) noexcept = default;
  JsonText& operator=(JsonText&&) noexcept = default;
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  std::string_view view() const noexcept { return {data_, size_}; }
  bool is_owned() const noexcept { return owned_ != nullptr; }
  // A borrowed text stays borrowed; an owned text is copied.
  JsonText clone() const { return is_owned() ? owned(view()) : borrowed(view()); }

 private:
  explicit JsonText(std::string_view text) noexcept : data_(text.data()), size_(text.size()) {}

  // Points into owned_ when the text is owned; the heap bytes never move.
  const char* data_ = "";
  std::size_t size_ = 0;
  std::unique_ptr<char[]> owned_;
};

// The kinds of a node, in this order.
enum class JsonKind : std::uint8_t { Null, Bool, Int, Float, String, Array, Object };

class JsonNode;
struct JsonMember;
using JsonArray = std::vector<JsonNode>;
// Members in document order; repeated keys are kept as written.
using JsonObject = std::vector<JsonMember>;

class JsonNode {
 public:
  JsonNode() noexcept;  // Null

  static JsonNode null() noexcept;
  static JsonNode boolean(bool b) noexcept { return JsonNode(std::in_place_index<1>, b); }
  static JsonNode integer(std::int64_t v) noexcept { return JsonNode(std::in_place_index<2>, v); }
  // Any bit pattern, NaN and the infinities included; the writers refuse those.
  static JsonNode float64(double v) noexcept { return JsonNode(std::in_place_index<3>, v); }
  static JsonNode string(JsonText t) noexcept {
    return JsonNode(std::in_place_index<4>, std::move(t));
  }
  static JsonNode array(JsonArray a) noexcept;
  static JsonNode object(JsonObject o) noexcept;

  JsonNode(JsonNode&&) noexcept;
  JsonNode& operator=(JsonNode&&) noexcept;
  JsonNode(const JsonNode&) = delete;
  JsonNode& operator=(const JsonNode&) = delete;
  ~JsonNode();

  JsonKind kind() const noexcept { return static_cast<JsonKind>(repr_.index()); }
  bool is_null() const noexcept { return kind() == JsonKind::Null; }

  // Typed access: nullptr when the node is of another kind.
  const bool* as_bool() const noexcept { return std::get_if<1>(&repr_); }
  const std::int64_t* as_int() const noexcept { return std::get_if<2>(&repr_); }
  const double* as_float() const noexcept { return std::get_if<3>(&repr_); }
  const JsonText* as_string() const noexcept { return std::get_if<4>(&repr_); }
  const JsonArray* as_array() const noexcept { return std::get_if<5>(&repr_); }
  JsonArray* as_array() noexcept { return std::get_if<5>(&repr_); }
  const JsonObject* as_object() const noexcept { return std::get_if<6>(&repr_); }
  JsonObject* as_object() noexcept { return std::get_if<6>(&repr_); }

 private:
  template <std::size_t I, typename A>
  JsonNode(std::in_place_index_t<I> tag, A&& a) noexcept : repr_(tag, std::forward<A>(a)) {}

  std::variant<std::monostate, bool, std::int64_t, double, JsonText, JsonArray, JsonObject> repr_;
};

// The special members and factories are defined below: the variant's members
// can only be instantiated once JsonMember is complete.
struct JsonMember {
  JsonText key;
  JsonNode value;
};

inline JsonNode::JsonNode() noexcept = default;
inline JsonNode::JsonNode(JsonNode&&) noexcept = default;
inline JsonNode& JsonNode::operator=(JsonNode&&) noexcept = default;
inline JsonNode::~JsonNode() = default;
inline JsonNode JsonNode::null() noexcept { return JsonNode(); }
inline JsonNode JsonNode::array(JsonArray a) noexcept {
  return JsonNode(std::in_place_index<5>, std::move(a));
}
inline JsonNode JsonNode::object(JsonObject o) noexcept {
  return JsonNode(std::in_place_index<6>, std::move(o));
}

// Equality of JSON values, as enumerations and constants compare: numbers by
// their mathematical value across Int and Float (an integer equals a float
// only when the float is integral and exactly that integer, so no rounding
// makes 2^53 + 1 equal 2^53), floats by IEEE comparison (0.0 equals -0.0, NaN
// equals nothing), arrays element by element in order, objects with the same
// member count whatever their order (each member of `a` matched with the
// first member of `b` under its key), texts byte for byte.
bool json_node_eq(const JsonNode& a, const JsonNode& b) noexcept;

// Deep copy: borrowed texts stay borrowed, owned texts are copied, arrays and
// objects are copied element by element in order.
JsonNode clone_json_node(const JsonNode& node);

}  // namespace knotwarden::value
