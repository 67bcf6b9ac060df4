/*
 * Turns script values into JSON trees and schema inputs, and JSON text into script values.
 * json_value_arg walks a value with a stack of JsonFrame: begin_json writes a leaf or pushes a
 * frame, advance_json hands out the next member, and a finished frame becomes a node of the one
 * below it. The schema functions read their argument through a SharedView, giving text to the
 * schema reader and sending maps through dynamic_to_value first. read_json_text goes the other way
 * and is what install_json_reader gives an engine; it fails with a plain string, where the
 * argument functions return an engine error.
 */
#include "knotwarden/script/dynamic/json_values.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "knotwarden/base/decimal.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/message_text.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/tokens/token_types.hpp"
#include "knotwarden/value/forms/json_reader.hpp"
#include "knotwarden/value/uuid.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;
using value::JsonNode;
using value::JsonText;

engine::EvalError raise_schema_error(error::SchemaError e) {
  return raise_traverser_error(error::box_schema_error(std::move(e)));
}

// ---- Script values as JSON documents ---------------------------------------

// An array, object map or ScriptMap being written. A ScriptMap's values are
// turned into script values first and held here, so that every member is
// read the same way.
struct JsonFrame {
  const Dynamic* source = nullptr;  // array or object map; null for a ScriptMap
  // Holds the read borrow of a shared container while its members are read, and ends it when the
  // frame is popped. The view lives on the heap, so it stays in place when the stack grows and
  // moves its frames.
  std::unique_ptr<SharedView> view;
  // What each member may still spend on nesting: the budget this container was opened with, less
  // one for the container itself.
  std::uint64_t child_budget = 0;
  std::size_t index = 0;
  engine::Map::const_iterator next;
  const value::ValueMap* script_map = nullptr;
  engine::Array converted;  // a ScriptMap's values
  // Key of the member being written. It waits here while a nested container is worked through in
  // frames above, until add moves it out with the finished node.
  std::string key;
  bool is_array = false;
  value::JsonArray items;
  std::vector<std::pair<std::string, JsonNode>> members;

  JsonNode finish() {
    if (is_array) return JsonNode::array(std::move(items));
    // Byte order of the keys; a key given twice keeps its last value. The
    // positions are sorted rather than the members, so no node is moved
    // through a sort's temporaries (GCC 12 at -O3 misreads those as
    // uninitialised).
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stability decides which duplicate wins: equal keys stay in the order they were added, so the
    // last of a run is the latest. Members a=1, b=2, a=3 give the order 0, 2, 1; position 0 is
    // skipped because an equal key follows, which leaves a=3, b=2.
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
      return members[a].first < members[b].first;
    });
    value::JsonObject object;
    object.reserve(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto& member = members[order[i]];
      if (i + 1 < order.size() && members[order[i + 1]].first == member.first) continue;
      object.push_back(value::JsonMember{JsonText::owned(member.first), std::move(member.second)});
    }
    return JsonNode::object(std::move(object));
  }
  void add(JsonNode node) {
    if (is_array) {
      items.push_back(std::move(node));
    } else {
      members.emplace_back(std::move(key), std::move(node));
    }
  }
};

JsonNode json_leaf(const Dynamic& v) {
  switch (v.tag()) {
    case DynamicTag::Unit: return JsonNode::null();
    case DynamicTag::Bool: return JsonNode::boolean(v.as_bool());
    case DynamicTag::Int: return JsonNode::integer(v.as_int());
    // JSON has no notation for NaN or the infinities, so they are written as null.
    case DynamicTag::Float: return std::isfinite(v.as_float()) ? JsonNode::float64(v.as_float()) : JsonNode::null();
    case DynamicTag::Str: return JsonNode::string(JsonText::owned(v.as_string().view()));
    default: break;
  }
  if (const ScriptUuid* u = engine::custom_data<ScriptUuid>(v)) {
    return JsonNode::string(JsonText::owned(value::format_uuid(u->uuid).view()));
  }
  // Every remaining kind is written as its message text, so a leaf never makes the conversion
  // fail.
  return JsonNode::string(JsonText::owned(message_text(v)));
}

// A leaf lands in `out`; a container becomes a frame, or fails on depth.
engine::EngineResult<bool> begin_json(const Dynamic& v, std::uint64_t budget, std::uint64_t limit, JsonNode& out,
                                      std::vector<JsonFrame>& stack) {
  auto view = std::make_unique<SharedView>(v);
  const Dynamic* at = view->get();
  // No readable value means a writer holds the cell. The cell itself is then written as a text
  // leaf, without touching what is inside.
  if (at == nullptr) {
    out = json_leaf(v);
    return true;
  }
  const ScriptMap* script_map = engine::custom_data<ScriptMap>(*at);
  if (at->tag() != DynamicTag::Array && at->tag() != DynamicTag::Map && script_map == nullptr) {
    out = json_leaf(*at);
    return true;
  }
  // Checked before the container is looked into, so an empty array is refused at budget 0 as well.
  // With budget 1, [1] passes, but in [[1]] the inner array gets 0 and fails. The error names
  // `limit`, the run's setting, and not the budget left.
  if (budget == 0) return std::unexpected(value_depth_error(limit));
  JsonFrame frame;
  frame.child_budget = budget - 1;
  if (script_map != nullptr) {
    frame.script_map = &script_map->map;
    frame.converted.reserve(script_map->map.size());
    // The values must be stored in the map's entry order, because advance_json uses one index for
    // both the key in the map and the value here.
    for (const auto& entry : script_map->map) frame.converted.push_back(value_to_dynamic(entry.value()));
  } else {
    frame.source = at;
    frame.is_array = at->tag() == DynamicTag::Array;
    if (!frame.is_array) frame.next = at->as_map().begin();
  }
  // `at` points to what the view gives access to, so the view has to move into the frame; dropped
  // here, it would end the borrow before the members are read.
  frame.view = std::move(view);
  stack.push_back(std::move(frame));
  return false;
}

// The next member of the top frame (its key noted), none when done, or the
// refusal of a ScriptMap key that is not a string.
engine::EngineResult<const Dynamic*> advance_json(JsonFrame& f) {
  if (f.script_map != nullptr) {
    if (f.index >= f.script_map->size()) return nullptr;
    const value::Value& key = f.script_map->entry_at(f.index).key();
    const auto text = value::value_as_str(key);
    // Keys are tested as the walk reaches them, so a failure inside an earlier member's value is
    // reported before a bad key further on.
    if (!text) {
      return std::unexpected(argument_mismatch("property_json", "JSON-compatible values (objects have string keys)",
                                               "a map with the non-string key " + message_text(value_to_dynamic(key))));
    }
    f.key = std::string(*text);
    return &f.converted[f.index++];
  }
  if (f.is_array) {
    const engine::Array& items = f.source->as_array();
    return f.index < items.size() ? &items[f.index++] : nullptr;
  }
  if (f.next == f.source->as_map().end()) return nullptr;
  f.key = std::string(f.next->first.view());
  const Dynamic* v = &f.next->second;
  ++f.next;
  return v;
}

// ---- JSON text as script values --------------------------------------------

// The reader's refusal in the words scripts know from parse_json.
std::string_view parse_json_message(const value::JsonParseError& e, std::string_view text) {
  const std::string_view m = e.message;
  // Input that ran out is described by what was still open, which takes a second scan of the text.
  // For {"a": [1, the open list is [ inside {, so the answer is "EOF while parsing a list".
  if (m == value::kJsonUnexpectedEnd || e.offset >= text.size()) {
    // The innermost container still open says what the end cut short.
    std::vector<char> open;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          // Steps over the escaped character, so that \" does not count as the end of the string.
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        open.push_back(c);
      } else if ((c == ']' || c == '}') && !open.empty()) {
        // A closer removes the innermost opener without comparing the two kinds; the scan picks a
        // message and does not validate the text.
        open.pop_back();
      }
    }
    // Excess nesting can also be reported at the end of the text, and must not be described as an
    // unfinished container.
    if (m == value::kJsonNestedTooDeeply) return "recursion limit exceeded";
    if (in_string) return "EOF while parsing a string";
    if (open.empty()) return "EOF while parsing a value";
    return open.back() == '[' ? "EOF while parsing a list" : "EOF while parsing an object";
  }
  if (m == value::kJsonUnexpectedCharacter) return "expected value";
  if (m == value::kJsonInvalidLiteral) return "expected ident";
  if (m == value::kJsonInvalidNumber) return "invalid number";
  if (m == value::kJsonIntegerOutOfRange || m == value::kJsonFloatOutOfRange) return "number out of range";
  if (m == value::kJsonNestedTooDeeply) return "recursion limit exceeded";
  if (m == value::kJsonExpectedArraySeparator) return "expected `,` or `]`";
  if (m == value::kJsonExpectedObjectSeparator) return "expected `,` or `}`";
  if (m == value::kJsonExpectedColon) return "expected `:`";
  if (m == value::kJsonExpectedKey) return "key must be a string";
  if (m == value::kJsonUnterminatedString) return "EOF while parsing a string";
  if (m == value::kJsonControlCharacter) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (m == value::kJsonInvalidEscape) return "invalid escape";
  if (m == value::kJsonInvalidUnicodeEscape) return "invalid unicode code point";
  if (m == value::kJsonUnpairedSurrogate) return "lone leading surrogate in hex escape";
  if (m == value::kJsonTrailingText) return "trailing characters";
  // An unlisted message passes through as a view of e.message, so the caller has to copy it while
  // the error is alive, as read_json_text does.
  return m;
}

}  // namespace

// `budget` is the depth this value may use and `limit` the figure quoted in the error, so a caller
// that has already spent some levels can pass a smaller budget. The explicit stack keeps native
// stack use independent of the nesting.
engine::EngineResult<JsonNode> json_value_arg(Dynamic v, std::uint64_t budget, std::uint64_t limit) {
  std::vector<JsonFrame> stack;
  JsonNode out;
  KW_ASSIGN_OR_RETURN(const bool leaf, begin_json(v, budget, limit, out, stack));
  if (leaf) return out;
  while (!stack.empty()) {
    KW_ASSIGN_OR_RETURN(const Dynamic* child, advance_json(stack.back()));
    if (child == nullptr) {
      JsonNode done = stack.back().finish();
      stack.pop_back();
      if (stack.empty()) return done;
      // A closed container joins its parent just as a leaf does, under the key the parent noted
      // before the child was opened.
      stack.back().add(std::move(done));
      continue;
    }
    JsonNode node;
    // When this pushes a frame, nothing is added to the parent yet: the loop goes on with the new
    // top frame, and its node is handed down once it is finished.
    KW_ASSIGN_OR_RETURN(const bool child_leaf, begin_json(*child, stack.back().child_budget, limit, node, stack));
    if (child_leaf) stack.back().add(std::move(node));
  }
  return out;
}

engine::EngineResult<graph::GraphSchema> schema_arg(Dynamic v, std::uint64_t limit) {
  // A result needs some initial state, so it starts as an error. Each branch below either assigns
  // it or returns, so this placeholder is not what a caller gets.
  graph::schema::SchemaResult<graph::GraphSchema> schema = std::unexpected(error::SchemaError(
      error::SchemaError::InvalidSchema{"/", "no document", ""}));
  {
    const SharedView view(v);
    if (view.is(DynamicTag::Str)) {
      schema = graph::schema::parse_schema_text(view.get()->as_string().view());
    } else if (view.is(DynamicTag::Map)) {
      // The depth limit applies to the map form; the text form goes straight to the schema reader
      // without it.
      std::optional<value::Value> document = dynamic_to_value(*view.get(), limit);
      if (!document) return std::unexpected(value_depth_error(limit));
      schema = graph::schema::parse_schema_value(*document);
    } else {
      return std::unexpected(data_type_mismatch("a schema (a map or JSON text)", v));
    }
  }
  if (!schema) return std::unexpected(raise_schema_error(std::move(schema).error()));
  return std::move(*schema);
}

engine::EngineResult<value::Value> schema_patch_arg(Dynamic v, std::uint64_t limit) {
  const SharedView view(v);
  if (view.is(DynamicTag::Str)) {
    auto patch = graph::schema::parse_schema_patch_text(view.get()->as_string().view());
    if (!patch) return std::unexpected(raise_schema_error(std::move(patch).error()));
    return std::move(*patch);
  }
  // A map is converted to a graph value and returned as it is, with no check here that it makes
  // sense as a patch. The text form has already been through the patch reader at this point.
  if (view.is(DynamicTag::Map)) {
    std::optional<value::Value> patch = dynamic_to_value(*view.get(), limit);
    if (!patch) return std::unexpected(value_depth_error(limit));
    return std::move(*patch);
  }
  return std::unexpected(data_type_mismatch("a schema patch (a map or JSON text)", v));
}

// Accepts the mode as a string or as a SchemaMode token. An unknown name raises the reader's
// schema error, whereas an argument of another kind is a type mismatch.
engine::EngineResult<SchemaMode> schema_mode_arg(Dynamic v) {
  const SharedView view(v);
  if (view.is(DynamicTag::Str)) {
    auto mode = graph::schema::parse_schema_mode(view.get()->as_string().view());
    if (!mode) return std::unexpected(raise_schema_error(std::move(mode).error()));
    return *mode;
  }
  if (const SchemaMode* token = view.custom<SchemaMode>()) return *token;
  return std::unexpected(
      data_type_mismatch("a schema mode (SchemaMode.none/open/closed or \"none\"/\"open\"/\"closed\")", v));
}

// Looks at one entry without converting anything: the value has to be a map whose "$schema" is a
// string equal to kSchemaFormatId. A missing entry, another kind or other text gives false and
// never an error.
bool is_schema_document(const Dynamic& v) {
  const SharedView view(v);
  if (!view.is(DynamicTag::Map)) return false;
  const engine::Map& entries = view.get()->as_map();
  const auto id = entries.find(std::string_view("$schema"));
  if (id == entries.end()) return false;
  // The entry may sit in a shared cell of its own, so it needs its own view besides the one on the
  // map.
  const SharedView id_view(id->second);
  return id_view.is(DynamicTag::Str) && id_view.get()->as_string().view() == graph::schema::kSchemaFormatId;
}

namespace {

// An integer wider than int64: a decimal while it fits an unsigned 64-bit
// number (the exact value above int64's top), else the nearest float, as
// every other number out of range (the reader refused what no float holds).
Dynamic wide_integer(std::string_view digits) {
  std::uint64_t unsigned_value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), unsigned_value);
  // Both conditions matter: the number must fit, and every character must have been used.
  // 9223372036854775808, one above int64's top, becomes a decimal. 18446744073709551616 is one too
  // large for 64 bits, and a leading minus is not accepted for an unsigned target, so both end up
  // as floats.
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (std::optional<base::Decimal> d = base::Decimal::parse(digits)) return Dynamic::from_decimal(*d);
  }
  double f = 0.0;
  std::from_chars(digits.data(), digits.data() + digits.size(), f);
  return Dynamic::from_float(f);
}

// The node as script values, as value_to_dynamic(json_node_to_value(..))
// gives them, but with each NaN (which only a wide integer reads as) taking
// the next of `wide`, in the order of the text. Objects become object maps
// whose repeated keys keep their last value. Recurses once per level, which
// the reader bounds to kParseJsonNesting.
Dynamic json_to_dynamic_with_wide(value::JsonNode& node, const std::vector<std::string>& wide, std::size_t& next) {
  // `next` is shared by reference through the whole recursion. For [9223372036854775808, 1,
  // -9223372036854775809] the first NaN takes text 0 and becomes a decimal, 1 leaves the counter
  // alone, and the last takes text 1 and becomes a float.
  switch (node.kind()) {
    case value::JsonKind::Null: return Dynamic::unit();
    case value::JsonKind::Bool: return Dynamic::from_bool(*node.as_bool());
    case value::JsonKind::Int: return Dynamic::from_int(*node.as_int());
    case value::JsonKind::Float: {
      const double f = *node.as_float();
      if (std::isnan(f) && next < wide.size()) return wide_integer(wide[next++]);
      // Negative zero compares equal to 0.0 and is replaced by +0.0, in line with the other
      // conversions.
      return Dynamic::from_float(f == 0.0 ? 0.0 : f);
    }
    case value::JsonKind::String:
      return Dynamic::from_string(engine::ImmutableString(node.as_string()->view()));
    case value::JsonKind::Array: {
      engine::Array out;
      out.reserve(node.as_array()->size());
      for (value::JsonNode& item : *node.as_array()) out.push_back(json_to_dynamic_with_wide(item, wide, next));
      return Dynamic::from_array(std::move(out));
    }
    case value::JsonKind::Object: {
      engine::Map out;
      for (value::JsonMember& m : *node.as_object()) {
        // The value is read even when a later repeat of the key will replace it. Skipping it would
        // leave its wide texts unused and shift those of all the numbers after it.
        Dynamic v = json_to_dynamic_with_wide(m.value, wide, next);
        out.insert_or_assign(base::SmallString(m.key.view()), std::move(v));
      }
      return Dynamic::from_map(std::move(out));
    }
  }
  return Dynamic::unit();
}

}  // namespace

// Nesting is bounded by the constant kParseJsonNesting, not by the run's value depth. `wide`
// collects the digits of integers that int64 cannot hold, in text order.
engine::EngineResult<Dynamic, std::string> read_json_text(std::string_view text) {
  std::vector<std::string> wide;
  auto node = value::parse_json_text_keeping_wide_integers(text, kParseJsonNesting, wide);
  if (!node) {
    const std::size_t offset = std::min(node.error().offset, text.size());
    const std::size_t line_start = text.rfind('\n', offset == 0 ? std::string_view::npos : offset - 1);
    const std::size_t first = line_start == std::string_view::npos ? 0 : line_start + 1;
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + first, '\n'));
    // Bytes of the line up to and including the one the reader stopped at.
    const std::size_t column = offset - first + (offset < text.size() ? 1 : 0);
    return std::unexpected(std::string(parse_json_message(node.error(), text)) + " at line " + std::to_string(line) +
                           " column " + std::to_string(column));
  }
  // The slower path with the side list is taken just when it holds something; other documents go
  // through the ordinary graph value conversion.
  if (!wide.empty()) {
    std::size_t next = 0;
    return json_to_dynamic_with_wide(*node, wide, next);
  }
  return value_to_dynamic(value::json_node_to_value(std::move(*node)));
}

// read_json_text keeps its working state in locals, so the same function can serve several
// engines.
void install_json_reader(engine::Engine& engine) { engine.json_reader = &read_json_text; }

}  // namespace knotwarden::script
