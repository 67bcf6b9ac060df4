/*
 * Turns values and JSON nodes into text: compact, lenient, two indented forms and the plain text
 * of a GraphML attribute. The compact and lenient forms walk the Value directly with a stack of
 * open containers, so depth costs heap and not native stack. The node forms recurse, which is why
 * the conversion from Value to node refuses values nested too deeply. Writers append to a string
 * given by the caller, and a strict one that fails midway leaves what it had already appended.
 * Within JSON output a non-finite float is either an error or null, depending on the form.
 */
#include "knotwarden/value/forms/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/graph_io_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/base/float_text.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/uuid.hpp"
#include "knotwarden/value/value.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {
namespace {

// Map nodes borrow these texts, which works because literals live as long as the program.
// open_value spells the same wrapper as one literal, so a change here has to be made there too.
constexpr std::string_view kMapType = "@type";
constexpr std::string_view kMapValue = "@value";
constexpr std::string_view kMapTypeName = "g:Map";

// The plain text of a float that JSON cannot hold.
std::string_view nonfinite_text(double x) noexcept {
  // NaN has to be tested first: it compares false with 0 and would otherwise come out as "inf".
  // Finite numbers must not be passed, as they too would get one of the infinity texts.
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}

void append_int(std::string& out, std::int64_t v) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
  // cannot run out of room and its error code needs no check. No terminator is written, hence the
  // explicit length below.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// ---- Floats of the indented form -------------------------------------------------

// Between 1e-5 and 1e16 the indented form is the compact one; outside it
// the shortest digits take an exponent with its sign always written.
void append_pretty_float(std::string& out, double x) {
  // Zero, of either sign, skips the digit search and is settled by the test for 0.0 below,
  // whatever its digits hold.
  const base::FloatDigits d =
      x == 0.0 ? base::FloatDigits{} : base::shortest_float_digits(x);
  // The exponent is that of the first digit: 1e15 has 15 and stays plain, 1e16 has 16 and becomes
  // "1e+16".
  if (x == 0.0 || (d.exponent >= -5 && d.exponent <= 15)) {
    const JsonWriteResult r = write_json_float(x, out);  // finite: cannot fail
    (void)r;
    return;
  }
  if (std::signbit(x)) out.push_back('-');
  const std::string_view digits = d.view();
  out.push_back(digits[0]);
  // A lone digit takes no point, so 1e-7 gives "1e-7", while the digits 15 with exponent 300 give
  // "1.5e+300".
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  // The exponent's sign is already written, so only its magnitude follows.
  append_int(out, std::abs(d.exponent));
}

// ---- Values written directly ---------------------------------------------------
// The same text as converting to a node and writing it, without building the
// node: the compact and lenient entry points run here.

template <bool kLenient>
JsonWriteResult write_value_float(double x, std::string& out) {
  // The lenient form catches non-finite floats before the strict writer sees them, so that
  // writer's one error cannot arise; append_value_json_lenient relies on this when it drops the
  // result.
  if constexpr (kLenient) {
    if (!std::isfinite(x)) {
      out += "null";
      return {};
    }
  }
  return write_json_float(x, out);
}

// A value that holds no other value.
template <bool kLenient>
JsonWriteResult write_scalar(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::Null:
      out += "null";
      return {};
    case ValueKind::String:
      append_json_string(out, v.as_string()->view());
      return {};
    case ValueKind::Number: {
      const Number n = *v.as_number();
      // Integers are written without a point and floats with one, so 2 and 2.0 stay different
      // kinds when read back.
      if (n.is_int()) {
        append_int(out, n.int_value());
        return {};
      }
      return write_value_float<kLenient>(n.float_value(), out);
    }
    case ValueKind::Bool:
      out += *v.as_bool() ? "true" : "false";
      return {};
    case ValueKind::Uuid:
      append_json_string(out, format_uuid(*v.as_uuid()).view());
      return {};
    case ValueKind::Compressed: {
      // The decoded text is appended while this object is still alive, and damage() is read only
      // after ok() has said no.
      const DecodedText text(*v.as_compressed());
      if (!text.ok()) {
        if constexpr (kLenient) {
          out += "null";
          return {};
        } else {
          return std::unexpected(JsonWriteError::DamagedText{*text.damage()});
        }
      }
      append_json_string(out, text.text());
      return {};
    }
    // Containers end up here, but open_value handles them itself and passes on just the other
    // kinds.
    default:
      return {};
  }
}

// A container being written, with the position of its next member (a map
// counts its keys and values apart).
struct OpenContainer {
  // Not owned: points into the value being written, which must stay alive and unchanged until the
  // walk ends.
  const Value* v;
  // For a map this runs from 0 to twice its size, even positions being keys and odd ones values.
  std::size_t next;
};

// Writes the opening of a container and enters it (true), or writes a
// scalar (false).
template <bool kLenient>
std::expected<bool, JsonWriteError> open_value(const Value& v, std::string& out,
                                               std::vector<OpenContainer>& open) {
  switch (v.kind()) {
    case ValueKind::Object:
    case ValueKind::Vertex:
    case ValueKind::Edge:
      out.push_back('{');
      break;
    case ValueKind::List:
      out.push_back('[');
      break;
    case ValueKind::Map:
      // Opens the wrapper object and its array in one piece, so the map counts as one entry on the
      // stack and closes with two brackets.
      out += R"({"@type":"g:Map","@value":[)";
      break;
    default:
      if (auto r = write_scalar<kLenient>(v, out); !r) return std::unexpected(r.error());
      return false;
  }
  // Pushed only after the opening text is out; the members are left to write_members, starting at
  // 0.
  open.push_back(OpenContainer{&v, 0});
  return true;
}

// Writes the members of the innermost open container from its next one,
// scalars in place, until one is a container: that one is entered and the
// caller goes on with it. A container whose members are all written closes.
template <bool kLenient>
JsonWriteResult write_members(std::string& out, std::vector<OpenContainer>& open) {
  // Kept as an index because open_value may grow the vector and move its entries, and the entry is
  // still updated after that. The reference to the value below stays good, as it does not point
  // into the vector.
  const std::size_t top = open.size() - 1;
  const Value& v = *open[top].v;
  if (const ValueList* l = v.as_list()) {
    for (std::size_t i = open[top].next; i < l->size(); ++i) {
      // The position decides on the comma, not a flag, because the loop may be a resumed one. For
      // [[1],2] the outer list is left with next = 1, and after the inner list closes it goes on
      // at 1 and writes ",2".
      if (i > 0) out.push_back(',');
      auto entered = open_value<kLenient>((*l)[i], out, open);
      if (!entered) return std::unexpected(entered.error());
      if (*entered) {
        open[top].next = i + 1;  // resumed here once the member is closed
        return {};
      }
    }
    out.push_back(']');
  } else if (const ValueMap* m = v.as_map()) {
    // Keys and values form one flat array, so the map a to 1, b to 2 gives "a",1,"b",2. They are
    // counted apart because a key may itself be a container, and the walk must then resume at its
    // value.
    for (std::size_t i = open[top].next; i < 2 * m->size(); ++i) {
      if (i > 0) out.push_back(',');
      const ValueMap::Entry& e = m->entry_at(i / 2);
      auto entered = open_value<kLenient>(i % 2 == 0 ? e.key() : e.value(), out, open);
      if (!entered) return std::unexpected(entered.error());
      if (*entered) {
        open[top].next = i + 1;  // resumed here once the member is closed
        return {};
      }
    }
    out += "]}";
  } else {
    // Objects, vertices and edges remain, and all three are written as the object of their
    // properties.
    const PropertyMap& pm = *v.as_property_map();
    for (std::size_t i = open[top].next; i < pm.size(); ++i) {
      if (i > 0) out.push_back(',');
      const PropertyMap::Entry& e = pm.entry_at(i);
      // The key goes out before the value is opened, and the position saved on entering is the
      // next member's, so a resumed walk does not write the key again.
      append_json_string(out, e.key().view());
      out.push_back(':');
      auto entered = open_value<kLenient>(e.value(), out, open);
      if (!entered) return std::unexpected(entered.error());
      if (*entered) {
        open[top].next = i + 1;  // resumed here once the member is closed
        return {};
      }
    }
    out.push_back('}');
  }
  // Reached only when no member was entered, so the last entry is still this container.
  open.pop_back();
  return {};
}

// An explicit stack of the containers entered, so a value of any depth is
// written on a bounded native stack.
template <bool kLenient>
JsonWriteResult write_value(const Value& root, std::string& out) {
  std::vector<OpenContainer> open;
  auto entered = open_value<kLenient>(root, out, open);
  if (!entered) return std::unexpected(entered.error());
  // A scalar root leaves the stack empty and is already complete. Otherwise a successful turn
  // either enters one more container or closes the innermost one, so the loop ends when the root
  // closes.
  while (!open.empty()) {
    if (auto r = write_members<kLenient>(out, open); !r) return r;
  }
  return {};
}

// ---- Nodes ----------------------------------------------------------------------

std::expected<JsonNode, JsonWriteError> node_of(const Value& v, std::uint64_t depth);

// The depth passed in already counts the object that holds this map. Keys are borrowed, so the
// members must not outlive the map.
std::expected<JsonObject, JsonWriteError> property_map_members(const PropertyMap& map,
                                                               std::uint64_t depth) {
  JsonObject members;
  members.reserve(map.size());
  for (const PropertyMap::Entry& e : map) {
    auto node = node_of(e.value(), depth);
    if (!node) return std::unexpected(node.error());
    members.push_back(JsonMember{JsonText::borrowed(e.key().view()), std::move(*node)});
  }
  return members;
}

std::expected<void, JsonPrettyError> write_pretty(const JsonNode& node, JsonPrettyState& s);

void begin_pretty_element(JsonPrettyState& s) {
  // The separator goes before an element, so no comma can trail the last one.
  s.out += s.has_value ? ",\n" : "\n";
  for (std::size_t i = 0; i < s.level; ++i) s.out += s.indent;
}

void close_pretty(JsonPrettyState& s, char bracket) {
  // Lowered first, so that the closing bracket lines up with the line that opened the container.
  --s.level;
  // With no element written the bracket follows at once, giving "[]" or "{}" on one line.
  if (s.has_value) {
    s.out.push_back('\n');
    for (std::size_t i = 0; i < s.level; ++i) s.out += s.indent;
  }
  s.out.push_back(bracket);
}

std::expected<void, JsonPrettyError> write_pretty(const JsonNode& node, JsonPrettyState& s) {
  switch (node.kind()) {
    case JsonKind::Null:
    case JsonKind::Bool:
    case JsonKind::Int: {
      const JsonWriteResult r = write_json_node(node, s.out);  // cannot fail for these
      (void)r;
      return {};
    }
    case JsonKind::Float: {
      const double x = *node.as_float();
      // Refused before anything of the number is written. Containers around it are then left
      // unclosed and the state's level stays raised.
      if (!std::isfinite(x)) return std::unexpected(JsonPrettyError{});
      append_pretty_float(s.out, x);
      return {};
    }
    case JsonKind::String:
      append_json_string(s.out, node.as_string()->view(), JsonEscapes::kNamedBackspaceAndFormFeed);
      return {};
    case JsonKind::Array: {
      s.out.push_back('[');
      ++s.level;
      s.has_value = false;
      for (const JsonNode& item : *node.as_array()) {
        begin_pretty_element(s);
        if (auto r = write_pretty(item, s); !r) return r;
        // One flag serves all levels, and writing a nested container may leave it false. In [[],1]
        // the inner array clears it, so without this line the 1 would get no comma before it.
        s.has_value = true;
      }
      close_pretty(s, ']');
      return {};
    }
    case JsonKind::Object: {
      s.out.push_back('{');
      ++s.level;
      s.has_value = false;
      for (const JsonMember& m : *node.as_object()) {
        begin_pretty_element(s);
        append_json_string(s.out, m.key.view(), JsonEscapes::kNamedBackspaceAndFormFeed);
        s.out += ": ";
        if (auto r = write_pretty(m.value, s); !r) return r;
        s.has_value = true;
      }
      close_pretty(s, '}');
      return {};
    }
  }
  return {};
}

Error nonfinite_graphml_error(std::string_view key, double x) {
  return error::box_io_error(error::GraphIoError::NonFiniteFloat{
      .key = std::string(key), .value = std::string(nonfinite_text(x))});
}

JsonText owned_text(std::string&& s) { return JsonText::owned(s); }

}  // namespace

std::string JsonWriteError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, FloatNotFinite>) {
          std::string s = "non-finite float (";
          s += nonfinite_text(e.value);
          s += ") cannot be represented in JSON";
          return s;
        } else if constexpr (std::is_same_v<T, IntegerOutOfRange>) {
          return "u64 (" + std::to_string(e.value) + ") exceeding i64::MAX";
        } else if constexpr (std::is_same_v<T, DamagedText>) {
          return std::string(compressed_damage_message(e.damage));
        } else if constexpr (std::is_same_v<T, TooDeep>) {
          // Takes the wording of the resource limit error, so both report the depth in the same
          // words.
          return error::resource_limit_error("traversal.max_value_depth", e.limit, std::nullopt)
              ->message();
        } else {
          return "failed to write JSON output";
        }
      },
      v_);
}

// Strings in the result may be views into the value, so the node must not outlive it.
std::expected<JsonNode, JsonWriteError> value_to_json_node(const Value& v) { return node_of(v, 0); }

namespace {

// `depth` counts the containers around `v`. The node is a tree that its own
// walkers (writing, copying, freeing) descend one level per call, so it is
// refused past the depth conversions allow.
std::expected<JsonNode, JsonWriteError> node_of(const Value& v, std::uint64_t depth) {
  // Only containers raise the depth, so a scalar inside the deepest allowed list still passes. The
  // count is a copy per call, so siblings do not add up.
  if (v.is_container() && ++depth > kMaxConvertedValueDepth) {
    return std::unexpected(JsonWriteError::TooDeep{kMaxConvertedValueDepth});
  }
  switch (v.kind()) {
    case ValueKind::Null:
      return JsonNode::null();
    case ValueKind::String:
      return JsonNode::string(JsonText::borrowed(v.as_string()->view()));
    case ValueKind::Number: {
      const Number n = *v.as_number();
      return n.is_int() ? JsonNode::integer(n.int_value()) : JsonNode::float64(n.float_value());
    }
    case ValueKind::Bool:
      return JsonNode::boolean(*v.as_bool());
    case ValueKind::Uuid:
      // Owned, because the formatted text is a temporary that ends with this statement.
      return JsonNode::string(JsonText::owned(format_uuid(*v.as_uuid()).view()));
    case ValueKind::Object:
    case ValueKind::Vertex:
    case ValueKind::Edge: {
      auto members = property_map_members(*v.as_property_map(), depth);
      if (!members) return std::unexpected(members.error());
      return JsonNode::object(std::move(*members));
    }
    case ValueKind::List: {
      JsonArray items;
      items.reserve(v.as_list()->size());
      for (const Value& item : *v.as_list()) {
        auto node = node_of(item, depth);
        if (!node) return node;
        items.push_back(std::move(*node));
      }
      return JsonNode::array(std::move(items));
    }
    case ValueKind::Map: {
      const ValueMap& map = *v.as_map();
      JsonArray flat;
      flat.reserve(2 * map.size());
      for (const ValueMap::Entry& e : map) {
        // Key and value alternate in one array, in the order the direct writer uses; going over
        // pointers avoids copying the values.
        for (const Value* part : {&e.key(), &e.value()}) {
          auto node = node_of(*part, depth);
          if (!node) return node;
          flat.push_back(std::move(*node));
        }
      }
      JsonObject members;
      members.reserve(2);
      members.push_back(JsonMember{JsonText::borrowed(kMapType),
                                   JsonNode::string(JsonText::borrowed(kMapTypeName))});
      members.push_back(JsonMember{JsonText::borrowed(kMapValue), JsonNode::array(std::move(flat))});
      return JsonNode::object(std::move(members));
    }
    case ValueKind::Compressed: {
      const DecodedText text(*v.as_compressed());
      if (!text.ok()) return std::unexpected(JsonWriteError::DamagedText{*text.damage()});
      // The decoded text belongs to a local that ends with this block, so a borrowed view would
      // dangle.
      return JsonNode::string(JsonText::owned(text.text()));
    }
  }
  return JsonNode::null();
}

}  // namespace

JsonWriteResult write_json_float(double x, std::string& out) {
  if (!std::isfinite(x)) return std::unexpected(JsonWriteError::FloatNotFinite{x});
  // Only the text added below may be searched. After "[1.5," a search from the beginning would
  // find the earlier point, and a following 2.0 would be written as "2" and read back as an
  // integer.
  const std::size_t start = out.size();
  base::append_float_plain(out, x);
  // Plain notation has no exponent; only the point tells a float apart.
  if (out.find('.', start) == std::string::npos) out += ".0";
  return {};
}

// Recurses once per level and writes members in their stored order, repeated keys included.
// Non-finite floats are the one cause of failure; whatever was appended before such a float stays
// in the output.
JsonWriteResult write_json_node(const JsonNode& node, std::string& out) {
  switch (node.kind()) {
    case JsonKind::Null:
      out += "null";
      return {};
    case JsonKind::Bool:
      out += *node.as_bool() ? "true" : "false";
      return {};
    case JsonKind::Int:
      append_int(out, *node.as_int());
      return {};
    case JsonKind::Float:
      return write_json_float(*node.as_float(), out);
    case JsonKind::String:
      append_json_string(out, node.as_string()->view());
      return {};
    case JsonKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonNode& item : *node.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = write_json_node(item, out); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    case JsonKind::Object: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& m : *node.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, m.key.view());
        out.push_back(':');
        if (auto r = write_json_node(m.value, out); !r) return r;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

// The text is built in a local string, so a failure gives the caller the error and no partial
// text.
std::expected<std::string, JsonWriteError> value_to_json_text_compact(const Value& v) {
  std::string out;
  if (auto r = write_value<false>(v, out); !r) return std::unexpected(r.error());
  return out;
}

std::string value_to_json_text_lenient(const Value& v) {
  std::string out;
  append_value_json_lenient(out, v);
  return out;
}

void append_value_json_lenient(std::string& out, const Value& v) {
  // Every non-finite float and damaged text is written as null, so nothing
  // is left to fail.
  const JsonWriteResult r = write_value<true>(v, out);
  (void)r;
}

// Works in place on the node it was given: a child is moved out, cleaned and assigned back to its
// slot, so item order and keys stay as they were.
JsonNode json_node_nonfinite_to_null(JsonNode node) {
  switch (node.kind()) {
    case JsonKind::Float:
      if (!std::isfinite(*node.as_float())) return JsonNode::null();
      return node;
    case JsonKind::Array:
      for (JsonNode& item : *node.as_array()) item = json_node_nonfinite_to_null(std::move(item));
      return node;
    case JsonKind::Object:
      for (JsonMember& m : *node.as_object()) m.value = json_node_nonfinite_to_null(std::move(m.value));
      return node;
    default:
      return node;
  }
}

// The caller's state supplies the indent text and the starting level. After success the level is
// back where it was, but the flag tells about the last container written, so a caller adding
// elements of its own has to set it.
std::expected<void, JsonPrettyError> write_json_node_pretty(const JsonNode& node,
                                                            JsonPrettyState& state) {
  return write_pretty(node, state);
}

// The first line is not indented, since the caller has already placed the position, for instance
// after a key. The level only moves the lines below it.
void write_json_indented(const JsonNode& node, std::size_t level, std::string& out) {
  const auto indent = [&out](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out += "  ";
  };
  // An empty array or object skips both blocks and is written by the compact writer as "[]" or
  // "{}".
  if (const JsonArray* items = node.as_array(); items != nullptr && !items->empty()) {
    out += "[\n";
    for (std::size_t i = 0; i < items->size(); ++i) {
      indent(level + 1);
      write_json_indented((*items)[i], level + 1, out);
      out += i + 1 < items->size() ? ",\n" : "\n";
    }
    indent(level);
    out.push_back(']');
    return;
  }
  if (const JsonObject* members = node.as_object(); members != nullptr && !members->empty()) {
    out += "{\n";
    for (std::size_t i = 0; i < members->size(); ++i) {
      indent(level + 1);
      append_json_string(out, (*members)[i].key.view());
      out += ": ";
      write_json_indented((*members)[i].value, level + 1, out);
      out += i + 1 < members->size() ? ",\n" : "\n";
    }
    indent(level);
    out.push_back('}');
    return;
  }
  const std::size_t start = out.size();
  // Cuts off anything a failed write may have added before putting null in its place, so this form
  // has no error to return.
  if (!write_json_node(node, out)) {
    out.resize(start);
    out += "null";
  }
}

// The text is bare, without JSON quotes or escapes at the top level; only containers are written
// as JSON. Null gives no text at all, which differs from the empty text of an empty string. A
// string is borrowed, so the result must not outlive the value.
Result<std::optional<JsonText>> graphml_value_text(std::string_view key, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      return std::nullopt;
    case ValueKind::String:
      return JsonText::borrowed(v.as_string()->view());
    case ValueKind::Bool:
      return JsonText::borrowed(*v.as_bool() ? "true" : "false");
    case ValueKind::Number: {
      const Number n = *v.as_number();
      std::string text;
      if (n.is_int()) {
        append_int(text, n.int_value());
      } else {
        const double x = n.float_value();
        if (!std::isfinite(x)) return std::unexpected(nonfinite_graphml_error(key, x));
        // No ".0" is added here: a bare 2.0 gives "2", whereas the same float inside a list goes
        // through the JSON writer and gives "2.0".
        base::append_float_plain(text, x);
      }
      return owned_text(std::move(text));
    }
    case ValueKind::Uuid:
      return JsonText::owned(format_uuid(*v.as_uuid()).view());
    case ValueKind::Compressed: {
      const DecodedText text(*v.as_compressed());
      if (!text.ok()) return std::unexpected(damaged_text_error(*text.damage()));
      return JsonText::owned(text.text());
    }
    case ValueKind::Object:
    case ValueKind::Vertex:
    case ValueKind::Edge:
    case ValueKind::List:
    case ValueKind::Map: {
      auto text = value_to_json_text_compact(v);
      if (!text) {
        // A non-finite float deep inside a container gives the same error as a bare one, under the
        // key of the whole attribute.
        if (const auto* f = text.error().get_if<JsonWriteError::FloatNotFinite>()) {
          return std::unexpected(nonfinite_graphml_error(key, f->value));
        }
        if (const auto* d = text.error().get_if<JsonWriteError::DamagedText>()) {
          return std::unexpected(damaged_text_error(d->damage));
        }
        // Write errors without a graph error of their own are reported through their message.
        return std::unexpected(error::box_io_error(error::GraphIoError::InvalidAttributeValue{
            .key = std::string(key),
            .attribute = std::string(key),
            .value = text.error().message(),
            .expected_type = "string"}));
      }
      return owned_text(std::move(*text));
    }
  }
  return std::nullopt;
}

}  // namespace knotwarden::value
