/*
 * Turns a schema given as text, as a JSON tree or as a value into a GraphSchema or a single
 * PropertySchema, or into one error with a path, a reason and a hint. All schema inputs are
 * reduced to a JSON tree, which a Reader walks from the envelope through the label entries down to
 * the property nodes. The Reader keeps the current path as shared state that scoped guards push
 * and pop, so a failure at any depth knows where it stands. References are replaced by copies
 * during the walk, under limits on depth, node count and written nesting. The first failure ends
 * the reading.
 */
#include "knotwarden/graph/schema/schema_reader.hpp"

#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "knotwarden/error/help_text.hpp"
#include "knotwarden/value/forms/json_reader.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph::schema {

namespace {

using error::SchemaError;
using value::JsonKind;
using value::JsonMember;
using value::JsonNode;
using value::JsonObject;

// Where the writer puts a label schema's root: document, "vertices" (or
// "edges"), the label entry, "schema".
constexpr std::size_t kLabelRootLevel = 3;
// A container may open at levels 0 to 127 of a document: the JSON reader's
// limit for schema texts.
constexpr std::size_t kDocumentLevels = value::kJsonNestingLimit;

constexpr std::string_view kFormatHintPrefix = "This engine reads the format \"";
constexpr std::string_view kWrittenDepthReason =
    "the schema nests deeper than a schema document may (128 levels of arrays and objects) once "
    "its references are copied in place";
constexpr std::string_view kWrittenDepthHint =
    "Each $ref is replaced by a copy of its definition, nested where the reference stands; a "
    "chain of references nests each copy inside the last. Shorten the chain.";

// Each phrase carries its article because callers append it to "found ". Integers and floats are
// both "a number".
std::string_view kind_word(const JsonNode& node) {
  switch (node.kind()) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "a boolean";
    case JsonKind::Int:
    case JsonKind::Float:
      return "a number";
    case JsonKind::String:
      return "a string";
    case JsonKind::Array:
      return "an array";
    case JsonKind::Object:
      return "an object";
  }
  return "null";
}

// Containers nested in a node: 0 for a scalar, 1 for [] or {}.
std::size_t json_depth(const JsonNode& node) {
  // For {"a":[1,[]]} the inner array gives 1, the outer one 2 and the object 3.
  std::size_t deepest = 0;
  if (const auto* items = node.as_array()) {
    for (const JsonNode& item : *items) deepest = std::max(deepest, json_depth(item));
    return deepest + 1;
  }
  if (const auto* members = node.as_object()) {
    for (const JsonMember& m : *members) deepest = std::max(deepest, json_depth(m.value));
    return deepest + 1;
  }
  return 0;
}

// Searches the whole tree, since a bad number may sit deep inside an enum, an example or meta.
// Only floats need the test; integers are always finite.
bool holds_nonfinite(const JsonNode& node) {
  if (const double* f = node.as_float()) return !std::isfinite(*f);
  if (const auto* items = node.as_array()) {
    for (const JsonNode& item : *items) {
      if (holds_nonfinite(item)) return true;
    }
  }
  if (const auto* members = node.as_object()) {
    for (const JsonMember& m : *members) {
      if (holds_nonfinite(m.value)) return true;
    }
  }
  return false;
}

// Escapes a segment as a JSON Pointer token, so that a label or key holding a slash cannot be
// mistaken for two segments: "a/b~c" is appended as "/a~1b~0c".
void append_pointer_segment(std::string& out, std::string_view segment) {
  out.push_back('/');
  for (const char c : segment) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
}

// Chooses a hint for type names that come from other notations; any other name gets the full list
// of types. It only words the error: the name has already been refused.
std::string unknown_type_hint(std::string_view name) {
  if (name == "int" || name == "long" || name == "int64") return "int64 is written \"integer\" in a schema.";
  if (name == "float" || name == "double" || name == "float64") {
    return "float64 is written \"number\" in a schema.";
  }
  if (name == "uuid") return "uuid is written {\"type\": \"string\", \"format\": \"uuid\"}.";
  if (name == "union") {
    return "A union is written anyOf: [{..}, {..}] (or a type array for plain types: \"type\": "
           "[\"string\", \"null\"]).";
  }
  return "The types are null, boolean, integer (int64), number (float64), string (uuid with "
         "\"format\": \"uuid\"), array and object.";
}

// One row groups the keywords that share a hint. Names are matched whole, so "min" does not match
// "min_items".
struct RefusedKeyword {
  std::string_view names;  // space-separated
  std::string_view hint;
};

// The hints have no final period, because schema_node adds one when it builds the error. A name
// listed here has an effect only if schema_node has no branch for it, since the table is consulted
// after those branches.
constexpr RefusedKeyword kRefusedKeywords[] = {
    {"if then else not allOf",
     "allOf, not and if/then/else are not supported; write the combined constraints on one node"},
    {"oneOf",
     "oneOf (exactly one member) is not supported; use anyOf (at least one member), which is "
     "equivalent when the members cannot both match"},
    {"min max", "the bounds are minimum and maximum"},
    {"min_items max_items", "the item bounds are minItems and maxItems"},
    {"min_length max_length", "the length bounds are minLength and maxLength"},
    {"contains prefixItems minContains maxContains",
     "tuples and contains are not supported; an array has one item schema (items)"},
    {"uniqueItems multipleOf",
     "uniqueItems and multipleOf are not supported yet (planned as an addition)"},
    {"propertyNames minProperties maxProperties patternProperties dependentRequired "
     "dependentSchemas unevaluatedItems unevaluatedProperties",
     "this object keyword is not supported; declare the keys with properties, required and "
     "additionalProperties"},
    {"readOnly writeOnly contentEncoding contentMediaType contentSchema",
     "this annotation is not supported; the accepted annotations are title, description, "
     "$comment, examples, deprecated and default"},
    {"comment metadata total_occurrences",
     "use the annotations title, description, $comment or examples"},
    {"nullable",
     "nullable is not JSON Schema; allow null with \"type\": [\"string\", \"null\"] (and make a "
     "key optional by leaving it out of required)"},
    {"variants", "variants is gone; a union is anyOf: [{..}, {..}]"},
    {"definitions", "definitions is spelled $defs in JSON Schema 2020-12"},
    {"$anchor $dynamicRef $dynamicAnchor $recursiveRef $vocabulary",
     "only local references \"$ref\": \"#/$defs/Name\" are supported"},
};

// Walks the space-separated names of each row. For the last name find returns npos, substr then
// takes the rest, and the empty view ends the loop.
std::optional<std::string_view> refused_keyword_hint(std::string_view key) {
  for (const RefusedKeyword& r : kRefusedKeywords) {
    std::string_view names = r.names;
    while (!names.empty()) {
      const std::size_t space = names.find(' ');
      if (names.substr(0, space) == key) return r.hint;
      names = space == std::string_view::npos ? std::string_view() : names.substr(space + 1);
    }
  }
  return std::nullopt;
}

// The hint for a keyword that is neither supported nor in the table above. It is written by hand,
// so a new branch in schema_node needs a new word here.
constexpr std::string_view kSupportedKeywords =
    "The supported keywords are: type, format, items, properties, required, additionalProperties, "
    "anyOf, enum, const, minimum, maximum, exclusiveMinimum, exclusiveMaximum, minLength, "
    "maxLength, pattern, minItems, maxItems, title, description, $comment, examples, deprecated, "
    "default, $ref (and $defs, $schema, $id at a label schema's root).";

// These names must match the annotation branches of schema_node: reference lets only these stand
// next to "$ref" and sends them through that function.
bool is_annotation_keyword(std::string_view key) {
  return key == "title" || key == "description" || key == "$comment" || key == "examples" ||
         key == "deprecated" || key == "default";
}

// The reader of one document: the location of the value being read, and per
// label schema its definitions, the names being expanded and the node count.
class Reader {
 public:
  using Members = std::vector<const JsonMember*>;

  // Builds the error from the location at the time of the call, so the guard for the offending key
  // must still be alive. The result converts to any SchemaResult, whatever its value type.
  std::unexpected<SchemaError> fail(std::string_view reason, std::string_view hint = {}) const {
    return std::unexpected(SchemaError(SchemaError::InvalidSchema{
        json_pointer_path(location_), std::string(reason), std::string(hint)}));
  }

  // Pushes a segment for the life of the guard.
  class At {
   public:
    // Holds a reference to the reader, so it must not outlive it. Copying is deleted because two
    // guards for one segment would pop twice.
    At(Reader& r, std::string segment) : r_(r) { r_.location_.push_back(std::move(segment)); }
    At(const At&) = delete;
    At& operator=(const At&) = delete;
    // Pops on every way out, early error returns included. The error keeps its path, which was
    // turned into text when fail ran.
    ~At() { r_.location_.pop_back(); }

   private:
    Reader& r_;
  };

  // Returns pointers into the node, so the JSON tree must outlive the result. Members keep
  // document order. A repeated key is refused here, which lets callers assign fields without
  // asking whether a key was met before.
  SchemaResult<Members> expect_object(const JsonNode& node, std::string_view word) const {
    const JsonObject* object = node.as_object();
    if (object == nullptr) {
      return fail(std::string(word) + " must be an object, found " + std::string(kind_word(node)));
    }
    Members members;
    members.reserve(object->size());
    for (const JsonMember& m : *object) members.push_back(&m);
    const auto duplicate = [&](std::string_view key) {
      return fail("duplicate key '" + std::string(key) + "'", "Each key may appear once in a JSON object.");
    };
    // Small objects are compared pair by pair, at most 120 comparisons for 16 members, without
    // building a set; larger ones use a hash set so the cost does not grow with the square. Both
    // ways report the first key that repeats an earlier one.
    if (members.size() <= 16) {
      for (std::size_t i = 1; i < members.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (members[j]->key.view() == members[i]->key.view()) return duplicate(members[i]->key.view());
        }
      }
    } else {
      std::unordered_set<std::string_view> seen;
      for (const JsonMember* m : members) {
        if (!seen.insert(m->key.view()).second) return duplicate(m->key.view());
      }
    }
    return members;
  }

  // The view points into the JSON tree; callers that keep the text copy it into a string.
  SchemaResult<std::string_view> expect_string(const JsonNode& node, std::string_view word) const {
    if (const auto* s = node.as_string()) return s->view();
    return fail(std::string(word) + " must be a string, found " + std::string(kind_word(node)));
  }

  SchemaResult<bool> expect_bool(const JsonNode& node, std::string_view word) const {
    if (const bool* b = node.as_bool()) return *b;
    return fail(std::string(word) + " must be true or false, found " + std::string(kind_word(node)));
  }

  // ---- Document ------------------------------------------------------------------

  SchemaResult<GraphSchema> document(const JsonNode& doc) {
    // Keys may come in any order, because no key's meaning depends on another. In particular, a
    // connection may name a vertex label that is not declared: edges are not checked against
    // vertices here.
    auto members = expect_object(doc, "a schema");
    if (!members) return std::unexpected(members.error());
    GraphSchema schema;
    for (const JsonMember* m : *members) {
      const std::string_view key = m->key.view();
      // Stays in scope for the whole iteration, so errors from every branch below, the unknown key
      // included, point at this key.
      At at(*this, std::string(key));
      if (key == "$schema") {
        auto id = expect_string(m->value, "$schema");
        if (!id) return std::unexpected(id.error());
        // The key may be left out, but when present it must name exactly the format this reader
        // knows.
        if (*id != kSchemaFormatId) {
          return fail("unsupported schema format '" + std::string(*id) + "'",
                      std::string(kFormatHintPrefix) + std::string(kSchemaFormatId) +
                          "\"; omit $schema or write that URL. A label's JSON Schema dialect "
                          "($schema inside a label's \"schema\") is a different key.");
        }
      } else if (key == "meta") {
        auto meta = expect_object(m->value, "meta");
        if (!meta) return std::unexpected(meta.error());
        // Level 1, because the meta object opens directly inside the document, which is level 0.
        // The check comes before the value is converted and kept.
        if (auto r = check_value(m->value, 1); !r) return std::unexpected(r.error());
        // The document is only borrowed, so a clone is converted rather than the node itself.
        schema.meta = value::json_node_to_value(value::clone_json_node(m->value));
      } else if (key == "mode") {
        auto name = expect_string(m->value, "mode");
        if (!name) return std::unexpected(name.error());
        auto mode = parse_schema_mode(*name);
        if (!mode) return std::unexpected(mode.error());
        schema.mode = *mode;
      } else if (key == "vertices") {
        auto labels = expect_object(m->value, "vertices");
        if (!labels) return std::unexpected(labels.error());
        for (const JsonMember* label : *labels) {
          // Adds the label below "vertices", giving paths such as /vertices/person/schema.
          At at_label(*this, std::string(label->key.view()));
          auto entry = vertex_label(label->key.view(), label->value);
          if (!entry) return std::unexpected(entry.error());
          schema.vertices.insert(std::string(label->key.view()), std::move(*entry));
        }
      } else if (key == "edges") {
        auto labels = expect_object(m->value, "edges");
        if (!labels) return std::unexpected(labels.error());
        for (const JsonMember* label : *labels) {
          At at_label(*this, std::string(label->key.view()));
          auto entry = edge_label(label->key.view(), label->value);
          if (!entry) return std::unexpected(entry.error());
          schema.edges.insert(std::string(label->key.view()), std::move(*entry));
        }
      } else {
        // An unknown key is refused even when it looks like harmless free text; the hints say
        // where such text belongs.
        std::string_view hint =
            "The envelope keys are $schema, meta, mode, vertices and edges (a typo is never ignored).";
        if (key == "title" || key == "comment" || key == "description") {
          hint = "Put free text in \"meta\", or in a label schema's \"description\".";
        } else if (key == "version") {
          hint = "There is no schema version field: keep your own version in \"meta\" (e.g. "
                 "\"meta\": {\"version\": \"2.3\"}).";
        }
        return fail("unknown key '" + std::string(key) + "'", hint);
      }
    }
    return schema;
  }

  // Shared by vertex and edge entries; `keys` lists what the entry at hand allows. It pushes the
  // key itself, so callers must not have pushed it already.
  std::unexpected<SchemaError> unknown_entry_key(std::string_view key, std::string_view keys) {
    At at(*this, std::string(key));
    std::string hint;
    if (key == "title" || key == "comment" || key == "description") {
      hint = "Describe a label inside its schema: {\"schema\": {\"type\": \"object\", "
             "\"description\": \"..\"}}.";
    } else if (key == "properties") {
      hint = "A label's properties are a JSON Schema under \"schema\": {\"schema\": {\"type\": "
             "\"object\", \"properties\": {..}, \"required\": [..]}}.";
    } else {
      hint = "A label entry has the keys: " + std::string(keys) + ".";
    }
    return fail("unknown key '" + std::string(key) + "'", hint);
  }

  SchemaResult<VertexSchema> vertex_label(std::string_view label, const JsonNode& entry) {
    // An empty object key is valid JSON but not a valid label.
    if (label.empty()) return fail("a label must not be empty");
    auto members = expect_object(entry, "a vertex label entry");
    if (!members) return std::unexpected(members.error());
    // An entry without "schema" keeps this default, an object node that declares no properties.
    VertexSchema v{PropertySchema::of_type(SchemaType::kObject)};
    for (const JsonMember* m : *members) {
      if (m->key.view() != "schema") return unknown_entry_key(m->key.view(), "schema");
      At at(*this, "schema");
      auto node = label_schema(m->value);
      if (!node) return std::unexpected(node.error());
      v.schema = std::move(*node);
    }
    return v;
  }

  SchemaResult<EdgeSchema> edge_label(std::string_view label, const JsonNode& entry) {
    if (label.empty()) return fail("a label must not be empty");
    auto members = expect_object(entry, "an edge label entry");
    if (!members) return std::unexpected(members.error());
    // The defaults are no connections and an object node; an edge label entry of {} is therefore
    // valid.
    EdgeSchema e{{}, PropertySchema::of_type(SchemaType::kObject)};
    for (const JsonMember* m : *members) {
      const std::string_view key = m->key.view();
      if (key == "connections") {
        At at(*this, "connections");
        const value::JsonArray* items = m->value.as_array();
        if (items == nullptr) {
          return fail("connections must be an array, found " + std::string(kind_word(m->value)),
                      "Write \"connections\": [{\"from\": \"person\", \"to\": \"software\"}].");
        }
        // Connections are kept in order and are not compared with each other.
        for (std::size_t i = 0; i < items->size(); ++i) {
          At at_i(*this, std::to_string(i));
          auto c = connection((*items)[i]);
          if (!c) return std::unexpected(c.error());
          e.connections.push_back(std::move(*c));
        }
      } else if (key == "schema") {
        At at(*this, "schema");
        auto node = label_schema(m->value);
        if (!node) return std::unexpected(node.error());
        e.schema = std::move(*node);
      } else {
        return unknown_entry_key(key, "connections, schema");
      }
    }
    return e;
  }

  SchemaResult<EdgeConnection> connection(const JsonNode& node) {
    auto members = expect_object(node, "a connection");
    if (!members) return std::unexpected(members.error());
    EdgeConnection c;
    for (const JsonMember* m : *members) {
      const std::string_view key = m->key.view();
      At at(*this, std::string(key));
      if (key == "from" || key == "to") {
        auto text = expect_string(m->value, key);
        if (!text) return std::unexpected(text.error());
        (key == "from" ? c.from : c.to) = std::string(*text);
      } else {
        return fail("unknown key '" + std::string(key) + "' in a connection",
                    "A connection has exactly the keys \"from\" and \"to\" (vertex labels, or "
                    "\"*\" for any label).");
      }
    }
    // Checked after the loop, so a missing end and an empty one are refused alike. The error
    // points at the connection, as a missing key has no path of its own.
    if (c.from.empty() || c.to.empty()) {
      return fail("a connection needs a non-empty \"from\" and \"to\"",
                  "Use \"*\" to allow any vertex label at one end.");
    }
    return c;
  }

  // ---- Label schemas ---------------------------------------------------------------

  SchemaResult<PropertySchema> label_schema(const JsonNode& node) {
    // Checks for duplicates before the search for "$defs" below, which stops at the first match.
    auto members = expect_object(node, "a label schema");
    if (!members) return std::unexpected(members.error());
    // The definitions' own path is remembered here because references anywhere below must report
    // errors in a definition from this place.
    defs_location_ = location_;
    defs_location_.push_back("$defs");
    defs_.reset();
    expanding_.clear();
    // Definitions are gathered before the root is read, so a reference resolves wherever "$defs"
    // stands in the object. Those of the previous label were cleared above: each label sees only
    // its own.
    for (const JsonMember* m : *members) {
      if (m->key.view() != "$defs") continue;
      At at(*this, "$defs");
      auto defs = expect_object(m->value, "$defs");
      if (!defs) return std::unexpected(defs.error());
      defs_ = std::move(*defs);
      // Each definition once on its own, so that a broken one is reported
      // even when nothing refers to it.
      nodes_ = 0;
      // The node count runs over all the definitions together here, references among them
      // included.
      for (const JsonMember* d : *defs_) {
        At at_def(*this, std::string(d->key.view()));
        // The name is marked as being expanded, so a definition that refers to itself is caught
        // even when nothing else uses it.
        expanding_.emplace_back(d->key.view());
        // Level 5, as the label root opens at 3, "$defs" at 4 and the definition at 5. A property
        // directly under the root also opens at 5. Depth 1 likewise counts the definition as one
        // node below the root.
        auto read = schema_node(d->value, 1, kLabelRootLevel + 2, false);
        expanding_.pop_back();
        if (!read) return std::unexpected(read.error());
      }
      break;  // a repeated "$defs" was refused as a duplicate key
    }
    // Counts afresh for the root, so reading the definitions on their own does not use up the
    // limit for the schema itself.
    nodes_ = 0;
    auto root = schema_node(node, 0, kLabelRootLevel, true);
    if (!root) return root;
    // The test is made on the finished node, so a root that is a "$ref" to an object definition
    // passes. A root of {} fails for lack of a type, and ["object","null"] fails because the type
    // list must be exactly one entry; ["object"] is the same as "object".
    if (root->types != std::vector<SchemaType>{SchemaType::kObject} || root->any_of || root->items ||
        root->format || root->constraints) {
      return fail("a label's schema must be an object node",
                  "Write {\"type\": \"object\", \"properties\": {..}, \"required\": [..]}: a "
                  "label's schema describes its property map. type must be exactly \"object\"; "
                  "anyOf, enum, const and the value constraints belong to the properties inside "
                  "it.");
    }
    return root;
  }

  // A node read without definitions, as a single property schema.
  SchemaResult<PropertySchema> lone_node(const JsonNode& node) {
    // With no definitions, any "$ref" ends in the error that its target is not defined. State left
    // from an earlier call is cleared as well.
    defs_.reset();
    expanding_.clear();
    nodes_ = 0;
    return schema_node(node, 0, 0, false);
  }

  // ---- Property-schema nodes --------------------------------------------------------

  // A JSON value a keyword takes over as it is (enum, const, examples,
  // default, meta): finite numbers only, and no deeper than the document may
  // hold it at `level`.
  SchemaResult<void> check_value(const JsonNode& node, std::size_t level) const {
    if (holds_nonfinite(node)) {
      return fail("the value holds a number that is not finite (NaN or an infinity), which a "
                  "schema document cannot hold");
    }
    // The value's outermost container opens at `level`, its deepest at level + depth - 1, which
    // may be at most 127. So at level 4 a value nested 124 deep passes and one nested 125 deep
    // does not. A scalar has depth 0.
    if (level + json_depth(node) > kDocumentLevels) return fail(kWrittenDepthReason, kWrittenDepthHint);
    return {};
  }

  // The checks run on the borrowed node first, so nothing is cloned for a value that is refused.
  SchemaResult<value::Value> taken_value(const JsonNode& node, std::size_t level) const {
    if (auto r = check_value(node, level); !r) return std::unexpected(r.error());
    return value::json_node_to_value(value::clone_json_node(node));
  }

  SchemaResult<NumericBound> expect_number(const JsonNode& node, std::string_view keyword) const {
    if (const auto* i = node.as_int()) return value::Number::from_int(*i);
    if (const double* f = node.as_float(); f != nullptr && std::isfinite(*f)) {
      // Turns negative zero into plain zero, so -0.0 and 0.0 give the same bound.
      return value::Number::from_float(*f == 0.0 ? 0.0 : *f);
    }
    return fail(std::string(keyword) + " must be a number, found " + std::string(kind_word(node)));
  }

  // Takes integer nodes only: 3 is accepted, -1 is refused with its value, and 3.0 is refused as a
  // number of the wrong kind.
  SchemaResult<std::uint64_t> expect_count(const JsonNode& node, std::string_view keyword) const {
    if (const auto* i = node.as_int()) {
      if (*i >= 0) return static_cast<std::uint64_t>(*i);
      return fail(std::string(keyword) + " must be a non-negative integer, found " + std::to_string(*i));
    }
    return fail(std::string(keyword) + " must be a non-negative integer, found " +
                std::string(kind_word(node)));
  }

  // A single name and an array with one name give the same list, so later code sees only one form.
  // The order of the names is kept, duplicates are refused, and an empty array is refused because
  // no value could match it.
  SchemaResult<std::vector<SchemaType>> type_list(const JsonNode& node) {
    const auto unknown = [this](std::string_view name) {
      return fail("unknown type '" + std::string(name) + "'", unknown_type_hint(name));
    };
    if (const auto* s = node.as_string()) {
      const auto t = schema_type_of_name(s->view());
      if (!t) return unknown(s->view());
      return std::vector<SchemaType>{*t};
    }
    const value::JsonArray* items = node.as_array();
    if (items == nullptr || items->empty()) {
      return fail("type must be a type name or a non-empty array of them, found " +
                  std::string(kind_word(node)));
    }
    std::vector<SchemaType> types;
    for (std::size_t i = 0; i < items->size(); ++i) {
      std::string_view name;
      {
        // This guard covers only the test that the entry is a string; unknown or repeated names
        // are reported at "type" itself.
        At at(*this, std::to_string(i));
        auto s = expect_string((*items)[i], "a type name");
        if (!s) return std::unexpected(s.error());
        name = *s;
      }
      const auto t = schema_type_of_name(name);
      if (!t) return unknown(name);
      for (const SchemaType seen : types) {
        if (seen == *t) return fail("type '" + std::string(name) + "' is listed twice");
      }
      types.push_back(*t);
    }
    return types;
  }

  // The node at the current location. `depth` counts nodes below the label
  // schema's root (an expanded reference counts one); `level` is where the
  // node's object opens in the written document.
  SchemaResult<PropertySchema> schema_node(const JsonNode& node, std::size_t depth,
                                           std::size_t level, bool at_root) {
    // Nesting in the document and nesting through references both raise `depth`, so this bounds
    // the recursion for either.
    if (depth > kMaxSchemaDepth) {
      return fail("schemas nested deeper than " + std::to_string(kMaxSchemaDepth) + " levels");
    }
    // Counts copies, not written nodes. Definitions that each refer twice to the next double at
    // every step, so ten such steps already lead to over a thousand nodes from a short text. A
    // reference counts its own node and the root of its copy.
    if (++nodes_ > kMaxSchemaNodes) {
      return fail("more than " + std::to_string(kMaxSchemaNodes) + " schema nodes (after inlining $ref)",
                  "A definition referenced many times is copied each time; simplify the schema.");
    }
    if (node.as_bool() != nullptr) {
      return fail("a boolean schema (true/false) is not supported", "Write {} for \"anything\".");
    }
    auto members = expect_object(node, "a schema node");
    if (!members) return std::unexpected(members.error());
    // A node that opens at level 127 is still allowed; one at 128 could not be read back by the
    // JSON reader once the schema is written out with its copies.
    if (level >= kDocumentLevels) return fail(kWrittenDepthReason, kWrittenDepthHint);
    // Looked for before any keyword is read, because a node with "$ref" follows different rules
    // for the keys beside it.
    for (const JsonMember* m : *members) {
      if (m->key.view() == "$ref") return reference(*members, m->value, depth, level, at_root);
    }

    PropertySchema out;
    Constraints constraints;
    Annotations annotations;
    // (keyword, the type it needs), in the order met.
    std::vector<std::pair<std::string_view, SchemaType>> needs;
    // Keywords are only collected here; whether they suit the type is decided after the loop, as
    // "type" may come later in the object. The views in `needs` point into the document.
    for (const JsonMember* m : *members) {
      const std::string_view key = m->key.view();
      const JsonNode& v = m->value;
      At at(*this, std::string(key));
      if (key == "type") {
        auto types = type_list(v);
        if (!types) return std::unexpected(types.error());
        out.types = std::move(*types);
      } else if (key == "format") {
        auto text = expect_string(v, "format");
        if (!text) return std::unexpected(text.error());
        // A format that would be ignored is refused instead, since the schema would otherwise
        // promise a check that does not happen.
        if (*text != "uuid") {
          return fail("unsupported format '" + std::string(*text) + "'",
                      "Only \"format\": \"uuid\" is supported. Dates and times (date-time, date, "
                      "time) come with the date type in 0.2.0: until then remove the format (the "
                      "value is a plain string), so a later version cannot change what this schema "
                      "accepts.");
        }
        out.format = SchemaFormat::kUuid;
        needs.emplace_back(key, SchemaType::kString);
      } else if (key == "items") {
        if (v.as_array() != nullptr) {
          return fail("items must be one schema (tuples are not supported)",
                      "Write \"items\": {\"type\": \"string\"}.");
        }
        // One level deeper, because the item schema's object is directly the value of "items".
        auto items = schema_node(v, depth + 1, level + 1, false);
        if (!items) return items;
        out.items = base::Boxed<PropertySchema>(std::move(*items));
        needs.emplace_back(key, SchemaType::kArray);
      } else if (key == "properties") {
        auto props = expect_object(v, "properties");
        if (!props) return std::unexpected(props.error());
        for (const JsonMember* p : *props) {
          At at_p(*this, std::string(p->key.view()));
          // Two levels deeper: the "properties" object opens one level and the child node the
          // next. A node at level 3 has its properties' nodes at level 5. The depth rises by one
          // only, as "properties" is not a schema node.
          auto child = schema_node(p->value, depth + 1, level + 2, false);
          if (!child) return child;
          out.properties.insert(std::string(p->key.view()), std::move(*child));
        }
        // Recorded even when "properties" is empty, so {"type":"string","properties":{}} is
        // refused too.
        needs.emplace_back(key, SchemaType::kObject);
      } else if (key == "required") {
        const value::JsonArray* items = v.as_array();
        if (items == nullptr) {
          return fail("required must be an array of keys, found " + std::string(kind_word(v)),
                      "Write \"required\": [\"name\", \"age\"] on the object node.");
        }
        // Names are not compared with "properties": a key may be required without being declared.
        for (std::size_t i = 0; i < items->size(); ++i) {
          std::string_view name;
          {
            At at_i(*this, std::to_string(i));
            auto s = expect_string((*items)[i], "a required key");
            if (!s) return std::unexpected(s.error());
            name = *s;
          }
          // A linear search, as the list doubles as the record of names seen.
          for (const std::string& seen : out.required) {
            if (seen == name) return fail("'" + std::string(name) + "' is listed twice");
          }
          out.required.emplace_back(name);
        }
        needs.emplace_back(key, SchemaType::kObject);
      } else if (key == "additionalProperties") {
        if (const bool* b = v.as_bool()) {
          // Only a boolean reaches the result; the schema form gets its own message because it is
          // valid JSON Schema.
          out.additional_properties = *b;
        } else if (v.as_object() != nullptr) {
          return fail("additionalProperties with a schema (a map of T) is not supported",
                      "Use \"additionalProperties\": true (any undeclared key, any value) or false. "
                      "A Pydantic dict[str, T] field becomes {\"type\": \"object\", "
                      "\"additionalProperties\": true}.");
        } else {
          return fail("additionalProperties must be true or false, found " + std::string(kind_word(v)));
        }
        needs.emplace_back(key, SchemaType::kObject);
      } else if (key == "anyOf") {
        const value::JsonArray* items = v.as_array();
        if (items == nullptr) return fail("anyOf must be an array of schemas, found " + std::string(kind_word(v)));
        if (items->empty()) return fail("anyOf must not be empty");
        std::vector<PropertySchema> alternatives;
        for (std::size_t i = 0; i < items->size(); ++i) {
          At at_i(*this, std::to_string(i));
          // The array takes one level and each alternative the next, so again two levels but one
          // step of depth. Alternatives stay in document order, and unlike "type" no test for
          // duplicates is made.
          auto alt = schema_node((*items)[i], depth + 1, level + 2, false);
          if (!alt) return alt;
          alternatives.push_back(std::move(*alt));
        }
        out.any_of = std::move(alternatives);
      } else if (key == "enum") {
        const value::JsonArray* items = v.as_array();
        if (items == nullptr) return fail("enum must be an array of values, found " + std::string(kind_word(v)));
        if (items->empty()) return fail("enum must not be empty");
        // The array itself opens at level + 1 and counts in the depth, so the whole array is
        // checked, not its entries one by one.
        auto list = taken_value(v, level + 1);
        if (!list) return std::unexpected(list.error());
        // The value was made from an array node, so it is a list and the pointer can be followed.
        constraints.enum_values = std::move(*list->as_list());
      } else if (key == "const") {
        auto c = taken_value(v, level + 1);
        if (!c) return std::unexpected(c.error());
        // A const of null is a value like any other here: "const": null sets the constraint.
        constraints.const_value = std::move(*c);
      } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" ||
                 key == "exclusiveMaximum") {
        auto bound = expect_number(v, key);
        if (!bound) return std::unexpected(bound.error());
        (key == "minimum"            ? constraints.minimum
         : key == "maximum"          ? constraints.maximum
         : key == "exclusiveMinimum" ? constraints.exclusive_minimum
                                     : constraints.exclusive_maximum) = *bound;
        // Stands for either numeric type; the check after the loop accepts "integer" as well.
        needs.emplace_back(key, SchemaType::kNumber);
      } else if (key == "minLength" || key == "maxLength" || key == "minItems" || key == "maxItems") {
        auto count = expect_count(v, key);
        if (!count) return std::unexpected(count.error());
        (key == "minLength"   ? constraints.min_length
         : key == "maxLength" ? constraints.max_length
         : key == "minItems"  ? constraints.min_items
                              : constraints.max_items) = *count;
        // The two length keywords need a string, the two item keywords an array. A minimum above
        // its maximum is not tested here.
        needs.emplace_back(key, key.ends_with("Length") ? SchemaType::kString : SchemaType::kArray);
      } else if (key == "pattern") {
        auto text = expect_string(v, "pattern");
        if (!text) return std::unexpected(text.error());
        // The pattern is compiled while reading, so a broken one is reported at its own path, and
        // the compiled form is what the constraint keeps.
        auto compiled = value::build_regex(*text);
        if (!compiled) {
          const SchemaError refused(SchemaError::InvalidPattern{std::string(*text), compiled.error()});
          return fail(refused.message(), pattern_help());
        }
        constraints.pattern = std::move(*compiled);
        needs.emplace_back(key, SchemaType::kString);
      } else if (key == "title" || key == "description" || key == "$comment") {
        auto text = expect_string(v, key);
        if (!text) return std::unexpected(text.error());
        (key == "title" ? annotations.title
         : key == "description" ? annotations.description
                                : annotations.comment) = std::string(*text);
      } else if (key == "examples") {
        if (v.as_array() == nullptr) return fail("examples must be an array, found " + std::string(kind_word(v)));
        auto list = taken_value(v, level + 1);
        if (!list) return std::unexpected(list.error());
        annotations.examples = std::move(*list->as_list());
      } else if (key == "deprecated") {
        auto b = expect_bool(v, "deprecated");
        if (!b) return std::unexpected(b.error());
        annotations.deprecated = *b;
      } else if (key == "default") {
        auto d = taken_value(v, level + 1);
        if (!d) return std::unexpected(d.error());
        annotations.default_value = std::move(*d);
      } else if (key == "$schema" || key == "$id") {
        // Accepted at a label's root so that schemas exported by other tools can be read; the text
        // must be a string but is not kept.
        if (!at_root) return misplaced_root_keyword(key);
        auto text = expect_string(v, key);
        if (!text) return std::unexpected(text.error());
      } else if (key == "$defs") {
        // At the root nothing is left to do, since label_schema has read the definitions before
        // this node.
        if (!at_root) return misplaced_root_keyword(key);
      } else if (const auto hint = refused_keyword_hint(key)) {
        return fail("unsupported keyword '" + std::string(key) + "'", std::string(*hint) + ".");
      } else {
        return fail("unknown keyword '" + std::string(key) + "'", kSupportedKeywords);
      }
    }
    // A node without "type" may carry any of these keywords: {"minimum":3} is accepted as it
    // stands, whereas {"type":"string","minimum":3} is refused.
    if (out.types) {
      for (const auto& [keyword, needed] : needs) {
        // One suitable type in the list is enough: ["integer","null"] may have a minimum and
        // ["string","null"] a minLength. The first keyword that fits none of the types is
        // reported, in document order.
        if (out.has_type(needed) || (needed == SchemaType::kNumber && out.has_type(SchemaType::kInteger))) {
          continue;
        }
        // Quotes the types as they are written in JSON: a single name alone, several in brackets.
        std::string types_text;
        if (out.types->size() == 1) {
          types_text = "\"" + std::string(schema_type_name(out.types->front())) + "\"";
        } else {
          types_text = "[";
          for (std::size_t i = 0; i < out.types->size(); ++i) {
            if (i > 0) types_text += ", ";
            types_text += "\"" + std::string(schema_type_name((*out.types)[i])) + "\"";
          }
          types_text += "]";
        }
        const std::string_view needed_name =
            needed == SchemaType::kNumber ? "integer/number" : schema_type_name(needed);
        return fail(std::string(keyword) + " applies to " + std::string(needed_name) +
                        " values, but the type is " + types_text,
                    "Remove the keyword or add the type it applies to.");
      }
    } else if (out.format) {
      // Format is stricter than the other keywords and needs its type spelled out. The loop's
      // guard is gone by now, so the key is pushed again for the path.
      At at(*this, "format");
      return fail("format needs \"type\": \"string\" on the same node",
                  "Write {\"type\": \"string\", \"format\": \"uuid\"}.");
    }
    // Left unset when nothing was given, which label_schema relies on: it refuses a root that has
    // constraints at all.
    if (!constraints.empty()) out.constraints = base::Boxed<Constraints>(std::move(constraints));
    if (!annotations.empty()) out.annotations = base::Boxed<Annotations>(std::move(annotations));
    return out;
  }

  std::unexpected<SchemaError> misplaced_root_keyword(std::string_view key) const {
    return fail(std::string(key) + " is only allowed at the root of a label's schema",
                "Move the definitions to the label schema's root and reference them with "
                "\"$ref\": \"#/$defs/Name\".");
  }

  static std::string pattern_help();

  // Replaces a "$ref" node by a fresh copy of its definition, so the finished schema holds no
  // references. The steps are: unescape the name, find the definition, refuse a cycle, read the
  // definition in its own place, then lay the annotations beside the "$ref" over the copy.
  SchemaResult<PropertySchema> reference(const Members& members, const JsonNode& ref,
                                         std::size_t depth, std::size_t level, bool at_root) {
    std::string_view text;
    {
      At at(*this, "$ref");
      auto s = expect_string(ref, "$ref");
      if (!s) return std::unexpected(s.error());
      text = *s;
      // The prefix is 8 characters long, which is also the offset used for cutting out the name
      // below.
      if (text.size() < 8 || !text.starts_with("#/$defs/")) {
        return fail("unsupported reference '" + std::string(text) + "'",
                    "Only local references to the label schema's own definitions are supported: "
                    "\"$ref\": \"#/$defs/Name\".");
      }
    }
    std::string name;
    {
      // "~1" first, then "~0", as a JSON Pointer token is unescaped.
      std::string step;
      // The text "~01" shows why the order matters: the first pass leaves it alone and the second
      // makes it "~1". The other way round it would end as "/".
      const std::string_view raw = text.substr(8);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '~' && i + 1 < raw.size() && raw[i + 1] == '1') {
          step += '/';
          ++i;
        } else {
          step += raw[i];
        }
      }
      for (std::size_t i = 0; i < step.size(); ++i) {
        if (step[i] == '~' && i + 1 < step.size() && step[i + 1] == '0') {
          name += '~';
          ++i;
        } else {
          name += step[i];
        }
      }
    }
    // The names are searched in a row; they are unique, since the object was checked for
    // duplicates, so the first match is the only one.
    const JsonMember* definition = nullptr;
    if (defs_) {
      for (const JsonMember* d : *defs_) {
        if (d->key.view() == name) {
          definition = d;
          break;
        }
      }
    }
    if (definition == nullptr) {
      At at(*this, "$ref");
      return fail("'" + std::string(text) + "' is not defined",
                  "Define it under \"$defs\" at the root of the same label schema.");
    }
    // A name already being expanded further out means a cycle, which copying in place would never
    // finish. If A refers to B and B back to A, the chain in the message reads "A -> B". Using one
    // definition twice side by side is no cycle, because its name is removed after each expansion.
    for (const std::string& expanding : expanding_) {
      if (expanding != name) continue;
      std::string chain;
      for (std::size_t i = 0; i < expanding_.size(); ++i) {
        if (i > 0) chain += " -> ";
        chain += expanding_[i];
      }
      At at(*this, "$ref");
      return fail("'" + std::string(text) + "' refers to itself (a cycle through " + chain + ")",
                  "Recursive schemas are not supported: references are inlined when the schema "
                  "is loaded.");
    }
    PropertySchema copy;
    {
      // The definition is read where it is defined, so its errors point there.
      std::vector<std::string> saved = std::exchange(location_, defs_location_);
      location_.push_back(name);
      expanding_.push_back(name);
      // The level stays the same because the copy takes the place of the "$ref" object, while the
      // depth rises by one so that chains of references also reach the depth limit. The definition
      // is no root, so "$defs" or "$id" inside it is refused.
      auto read = schema_node(definition->value, depth + 1, level, false);
      expanding_.pop_back();
      // Restored before the error is returned, because guards further out still pop their segments
      // from this path. The error already holds its own text.
      location_ = std::move(saved);
      if (!read) return read;
      copy = std::move(*read);
    }
    // Other keywords beside "$ref" are refused rather than ignored, so none is lost without
    // notice.
    JsonObject annotation_members;
    for (const JsonMember* m : members) {
      const std::string_view key = m->key.view();
      if (key == "$ref") continue;
      // At the root these belong to the label schema and not to the reference; "$defs" in
      // particular must stand there for the reference to resolve.
      if (at_root && (key == "$id" || key == "$defs" || key == "$schema")) continue;
      if (is_annotation_keyword(key)) {
        // The key's text is borrowed from the document, which outlives this temporary object; the
        // value is cloned because the document is read-only.
        annotation_members.push_back(JsonMember{value::JsonText::borrowed(key), value::clone_json_node(m->value)});
        continue;
      }
      At at(*this, std::string(key));
      return fail("'" + std::string(key) + "' next to $ref is not supported",
                  "Only annotations (title, description, $comment, examples, deprecated, default) "
                  "may sit next to $ref; put other keywords into the definition.");
    }
    if (!annotation_members.empty()) {
      // Sends the annotations through the normal node reader, so they get the same type and
      // nesting checks as elsewhere. No "$ref" is among them, so this cannot come back here. It
      // counts one more node.
      auto read = schema_node(JsonNode::object(std::move(annotation_members)), depth, level, false);
      if (!read) return read;
      if (read->annotations) {
        // Starts from the definition's annotations and replaces only those given beside the
        // reference. With a title and a description in the definition and a title beside "$ref",
        // the new title wins and the description stays. Examples are replaced as a whole list.
        Annotations merged = copy.annotations ? *copy.annotations : Annotations{};
        const Annotations& given = *read->annotations;
        if (given.title) merged.title = given.title;
        if (given.description) merged.description = given.description;
        if (given.comment) merged.comment = given.comment;
        if (given.examples) merged.examples = given.examples;
        if (given.deprecated) merged.deprecated = given.deprecated;
        if (given.default_value) merged.default_value = given.default_value;
        copy.annotations = base::Boxed<Annotations>(std::move(merged));
      }
    }
    return copy;
  }

 private:
  // The path of the value being read, as unescaped segments; guards push and pop it, and reference
  // swaps it for a while.
  std::vector<std::string> location_;
  std::vector<std::string> defs_location_;
  // Unset when the label has no "$defs". The pointers lead into the document being read.
  std::optional<Members> defs_;
  // A stack, outermost name first, which is also the order shown in the message about a cycle.
  std::vector<std::string> expanding_;
  std::size_t nodes_ = 0;
};

// Takes the help text for a pattern error from the shared error help, so the reader's hint and
// that help cannot drift apart.
std::string Reader::pattern_help() {
  return error::schema_error_help(SchemaError(SchemaError::InvalidPattern{}));
}

// A text that fails to parse has no tree to point into, so the path is the root, and the parser's
// own message follows the prefix.
std::unexpected<SchemaError> not_json(std::string_view prefix, const value::JsonParseError& e) {
  return std::unexpected(SchemaError(
      SchemaError::InvalidSchema{"/", std::string(prefix) + e.display(), std::string()}));
}

}  // namespace

// The root is shown as "/" so that a message never has an empty path; ["vertices","a/b"] gives
// "/vertices/a~1b".
std::string json_pointer_path(std::span<const std::string> segments) {
  if (segments.empty()) return "/";
  std::string out;
  for (const std::string& s : segments) append_pointer_segment(out, s);
  return out;
}

// The names are those that parse_schema_mode accepts, so a mode written with this function can be
// read again.
std::string_view schema_mode_name(SchemaMode mode) noexcept {
  switch (mode) {
    case SchemaMode::kNone:
      return "none";
    case SchemaMode::kOpen:
      return "open";
    case SchemaMode::kClosed:
      return "closed";
  }
  // Reached only for a value outside the enumeration; the compiler needs a return here.
  return "none";
}

// Compares exactly, so "Open" is refused. The path is fixed as "/mode", which lets callers outside
// a document use the function as well.
SchemaResult<SchemaMode> parse_schema_mode(std::string_view name) {
  if (name == "none") return SchemaMode::kNone;
  if (name == "open") return SchemaMode::kOpen;
  if (name == "closed") return SchemaMode::kClosed;
  return std::unexpected(SchemaError(SchemaError::InvalidSchema{
      "/mode", "unknown mode '" + std::string(name) + "'",
      "The mode is one of \"none\", \"open\", \"closed\" (lowercase); in the DSL also the "
      "tokens SchemaMode.none, SchemaMode.open, SchemaMode.closed."}));
}

// The parser holds the text to the same nesting limit that the reader applies to the schema with
// its copies in place.
SchemaResult<GraphSchema> parse_schema_text(std::string_view text) {
  auto node = value::parse_json_text(text, value::kJsonNestingLimit);
  if (!node) return not_json("not valid JSON: ", node.error());
  return parse_schema_document(*node);
}

SchemaResult<GraphSchema> parse_schema_document(const value::JsonNode& document) {
  // A fresh reader for each document, so no location or definition carries over from an earlier
  // one, even after a failure.
  Reader reader;
  return reader.document(document);
}

namespace {

// The tree of a value handed over as a document; a compressed text that does
// not decode has no text to read.
SchemaResult<JsonNode> value_document_node(const value::Value& v) {
  // The conversion can fail, so its message is wrapped in a schema error at the root; callers then
  // handle one kind of error only.
  auto node = value::value_to_json_node(v);
  if (!node) {
    return std::unexpected(SchemaError(SchemaError::InvalidSchema{
        "/", "the schema holds a value that cannot be read: " + node.error().message(), std::string()}));
  }
  return std::move(*node);
}

}  // namespace

// Goes through the same tree and checks as a text, so a schema built as a value follows the same
// rules as one that was parsed.
SchemaResult<GraphSchema> parse_schema_value(const value::Value& document) {
  auto node = value_document_node(document);
  if (!node) return std::unexpected(node.error());
  return parse_schema_document(*node);
}

// For a property schema that stands alone. Its root may have any type, unlike a label's, but
// "$defs", "$schema" and "$id" are refused because it is not read as a label root.
SchemaResult<PropertySchema> parse_property_schema_value(const value::Value& v) {
  auto node = value_document_node(v);
  if (!node) return std::unexpected(node.error());
  Reader reader;
  return reader.lone_node(*node);
}

// Checks only that the text is JSON. A patch may hold nulls and partial nodes that are no valid
// schema, so the schema rules are applied to the merged document instead.
SchemaResult<value::Value> parse_schema_patch_text(std::string_view text) {
  auto node = value::parse_json_text(text, value::kJsonNestingLimit);
  if (!node) return not_json("the patch is not valid JSON: ", node.error());
  return value::json_node_to_value(std::move(*node));
}

}  // namespace knotwarden::graph::schema
