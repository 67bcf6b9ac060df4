/*
 * Turns a stored saved-query object into a SavedQuery and back, and derives a query's description
 * from doc comments. Reading runs from decode_saved_query through decode_params_object to
 * decode_query_param, which parses each schema and converts the default to it. Members the reader
 * does not recognise are cloned into the record, and the writer appends them after its own, so a
 * record survives a round trip. Failures travel up as values, and the first one ends the read.
 */
#include "knotwarden/graph/saved_query_codec.hpp"

#include <array>
#include <utility>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/base/white_space.hpp"
#include "knotwarden/graph/schema/schema_checks.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/value/forms/json_reader.hpp"
#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::graph {

using error::DefinitionError;
using value::PropertyMap;
using value::Value;

namespace {

// The JSON text of "params" nests at most this deep.
constexpr std::size_t kQueryParamsNesting = 128;

// The key becomes a path in the message: "source" gives "/source: must be a string".
DefinitionError sq_member_failure(std::string_view key, std::string_view message) {
  return DefinitionError::Malformed{"/" + std::string(key) + ": " + std::string(message)};
}

DefinitionError sq_param_failure(std::string_view name, std::string reason) {
  return DefinitionError::InvalidParameter{std::string(name), std::move(reason)};
}

// A member that must be a string when present (compressed strings read as
// their text): false when it is something else.
bool sq_read_text(const PropertyMap& m, std::string_view key, std::optional<std::string>& out) {
  // Cleared first because decode_saved_query passes the same variable for one member after
  // another. An absent member leaves it empty and still counts as success.
  out.reset();
  const Value* v = m.find(key);
  if (v == nullptr) return true;
  out = definition_text_of(*v);
  return out.has_value();
}

// Folder and description pass through here, while dialect and meta do not, so an empty dialect or
// meta is kept as written.
std::optional<std::string> sq_non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// The schema object of a type name, or none.
std::optional<Value> sq_type_name_schema(std::string_view name) {
  // Names are compared exactly, so "Integer" gives none. "uuid" is not a schema type of its own
  // and is expanded below to a string with the uuid format.
  static constexpr std::array<std::string_view, 7> kPlain = {"integer", "number", "string", "boolean",
                                                             "array",   "object", "null"};
  PropertyMap m;
  for (const std::string_view t : kPlain) {
    if (name != t) continue;
    m.insert(ShortString("type"), Value::string(ShortString(t)));
    return Value::object(std::move(m));
  }
  if (name != "uuid") return std::nullopt;
  m.insert(ShortString("type"), Value::string(ShortString("string")));
  m.insert(ShortString("format"), Value::string(ShortString("uuid")));
  return Value::object(std::move(m));
}

std::string sq_schema_reason(const error::SchemaError& e) {
  if (const auto* located = e.get_if<error::SchemaError::InvalidSchema>()) {
    return "invalid schema at " + located->path + ": " + located->reason;
  }
  return "invalid schema: " + e.message();
}

void sq_put(PropertyMap& m, std::string_view key, Value v) { m.insert(ShortString(key), std::move(v)); }

// Members that `into` does not hold yet, copied in order.
void sq_add_kept(PropertyMap& into, const PropertyMap& kept) {
  for (const auto& e : kept) {
    if (!into.contains(e.key().view())) into.insert(e.key(), value::clone_value(e.value()));
  }
}

// Lines of a comment with "\r\n" and "\n" both ending a line.
std::vector<std::string_view> sq_lines(std::string_view text) {
  std::vector<std::string_view> out;
  // The rest after the last line feed is pushed too: "a\n" gives "a" and an empty line, and an
  // empty text gives one empty line. A '\r' is dropped only directly before a '\n', not at the end
  // of the text.
  for (;;) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Relies on trim_white_space returning a view into s, so that the pointer difference is the number
// of leading bytes to skip. A text of white space only returns early and needs no such difference.
std::string_view sq_trim_start(std::string_view s) {
  const std::string_view trimmed = base::trim_white_space(s);
  if (trimmed.empty()) return trimmed;
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

// Keeps the leading white space: for "  a " the offset is 2 and the trimmed size 1, so the first 3
// characters stay.
std::string_view sq_trim_end(std::string_view s) {
  const std::string_view trimmed = base::trim_white_space(s);
  if (trimmed.empty()) return trimmed;
  return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
}

}  // namespace

// Only the body is set; the dialect and the rest keep the defaults of SavedQuery.
SavedQuery new_query_definition(std::string source) {
  SavedQuery q;
  q.source = std::move(source);
  return q;
}

SavedQuery placeholder_query_definition() { return new_query_definition("ff"); }

void set_query_folder(SavedQuery& query, std::optional<std::string> folder) {
  query.folder = sq_non_empty(std::move(folder));
}

// Schema, default and kept members are overwritten together, so an older default does not survive
// when the new parameter has none.
void upsert_query_param(SavedQuery& query, QueryParameter parameter) {
  for (QueryParameter& p : query.params) {
    if (p.name != parameter.name) continue;
    p.schema = std::move(parameter.schema);
    p.default_value = std::move(parameter.default_value);
    p.extra = std::move(parameter.extra);
    return;
  }
  query.params.push_back(std::move(parameter));
}

// A value that has a text is taken as a type name, and anything else must be an object with a
// "schema" member. Both ways end in the same schema parser, so "integer" and
// {"schema":{"type":"integer"}} give the same parameter.
DefinitionResult<QueryParameter> decode_query_param(std::string_view name, const Value& v, bool strict) {
  if (std::optional<std::string> type_name = definition_text_of(v)) {
    std::optional<Value> schema = sq_type_name_schema(*type_name);
    if (!schema) {
      return std::unexpected(sq_param_failure(
          name, "'" + *type_name + "' is not a type name (integer, number, string, boolean, array, object, null, uuid)"));
    }
    auto parsed = schema::parse_property_schema_value(*schema);
    if (!parsed) return std::unexpected(sq_param_failure(name, sq_schema_reason(parsed.error())));
    return QueryParameter{std::string(name), std::move(*parsed), std::nullopt, {}};
  }
  const PropertyMap* m = v.as_object();
  if (m == nullptr) {
    return std::unexpected(
        sq_param_failure(name, R"(a parameter is an object {"schema": .., "default": ..} or a type name)"));
  }
  const Value* schema_member = m->find("schema");
  if (schema_member == nullptr) return std::unexpected(sq_param_failure(name, "'schema' is missing"));
  auto parsed = schema::parse_property_schema_value(*schema_member);
  if (!parsed) return std::unexpected(sq_param_failure(name, sq_schema_reason(parsed.error())));
  QueryParameter p{std::string(name), std::move(*parsed), std::nullopt, {}};
  if (const Value* d = m->find("default")) {
    // A default that does not convert stays as given: whether it satisfies
    // the schema is the catalog's check.
    auto coerced = schema::coerce_to_schema_type(value::clone_value(*d), p.schema);
    // The default is cloned a second time because the conversion consumes its argument and a
    // failure hands back only a reason.
    p.default_value = coerced ? std::move(*coerced) : value::clone_value(*d);
  }
  for (const auto& e : *m) {
    const std::string_view k = e.key().view();
    if (k == "schema" || k == "default") continue;
    // The same unknown member is an error for a strict caller and is carried along in extra for a
    // lenient one.
    if (strict) {
      return std::unexpected(sq_param_failure(
          name, "unknown key '" + std::string(k) +
                    R"(' (a parameter has "schema" and "default"; a description belongs into the schema))"));
    }
    p.extra.insert(e.key(), value::clone_value(e.value()));
  }
  return p;
}

// Parameters come out in the order of the object's members, and the first one that fails ends the
// loop without a partial list.
DefinitionResult<std::vector<QueryParameter>> decode_params_object(const Value& params) {
  const PropertyMap* m = params.as_object();
  if (m == nullptr) return std::unexpected(sq_member_failure("params", "must be an object"));
  std::vector<QueryParameter> out;
  out.reserve(m->size());
  for (const auto& e : *m) {
    KW_ASSIGN_OR_RETURN(QueryParameter p, decode_query_param(e.key().view(), e.value(), false));
    out.push_back(std::move(p));
  }
  return out;
}

// Members are looked up by key instead of walking the object, which makes the order of failures
// independent of the input's order: with a wrong "meta" and a wrong "params", "meta" is reported.
DefinitionResult<SavedQuery> decode_saved_query(const PropertyMap& object) {
  if (!object.contains("source")) return std::unexpected(DefinitionError::Malformed{"'source' is missing"});
  std::optional<std::string> text;
  if (!sq_read_text(object, "source", text)) return std::unexpected(sq_member_failure("source", "must be a string"));
  SavedQuery q = new_query_definition(text.value_or(std::string()));
  for (const std::string_view key : {"folder", "description", "dialect", "meta"}) {
    if (!sq_read_text(object, key, text)) return std::unexpected(sq_member_failure(key, "must be a string"));
    // An absent dialect leaves the default from new_query_definition in place; a present one
    // replaces it, even when empty.
    if (!text) continue;
    if (key == "folder") {
      q.folder = sq_non_empty(std::move(text));
    } else if (key == "description") {
      q.description = sq_non_empty(std::move(text));
    } else if (key == "dialect") {
      q.dialect = std::move(*text);
    } else {
      q.meta = std::move(text);
    }
  }
  if (const Value* params = object.find("params")) {
    // Text is tried before the object form. It is parsed under the nesting limit and then handed
    // to the same decoder, so both forms accept the same parameters; a parse failure reports its
    // byte offset.
    if (std::optional<std::string> text = definition_text_of(*params)) {
      auto node = value::parse_json_text(*text, kQueryParamsNesting);
      if (!node) {
        return std::unexpected(sq_member_failure(
            "params", "not valid JSON: " + std::string(node.error().message) + " at byte " +
                          std::to_string(node.error().offset)));
      }
      KW_ASSIGN_OR_RETURN(q.params, decode_params_object(value::json_node_to_value(std::move(*node))));
    } else if (params->as_object() != nullptr) {
      KW_ASSIGN_OR_RETURN(q.params, decode_params_object(*params));
    } else {
      return std::unexpected(sq_member_failure("params", "must be the JSON text of an object"));
    }
  }
  // Has to name every member read above. A key left out would be kept in the payload as well: an
  // empty folder, for instance, would read as none and then be written back from there.
  static constexpr std::array<std::string_view, 6> kOwn = {"source", "folder", "description",
                                                           "dialect", "meta", "params"};
  for (const auto& e : object) {
    bool own = false;
    for (const std::string_view k : kOwn) own = own || e.key().view() == k;
    if (!own) q.payload.insert(e.key(), value::clone_value(e.value()));
  }
  return q;
}

// The record's own members go in first so that sq_add_kept can see which keys are taken. When the
// parameters have no JSON text, m already holds the members written before them, so a caller
// should discard it on failure.
base::Expected<void, std::string> encode_saved_query(const SavedQuery& q, PropertyMap& m, QueryForm form) {
  const auto text = [](std::string_view s) { return Value::string(ShortString(s)); };
  if (q.folder) sq_put(m, "folder", text(*q.folder));
  if (q.description) sq_put(m, "description", text(*q.description));
  sq_put(m, "dialect", text(q.dialect));
  sq_put(m, "source", text(q.source));
  Value params = encode_query_params(q.params);
  if (form == QueryForm::kPayload) {
    // The object is turned into one string member; a query without parameters stores "{}".
    auto json = value::value_to_json_text_compact(params);
    if (!json) return std::unexpected(std::string("its parameters cannot be written as JSON"));
    sq_put(m, "params", text(*json));
  } else {
    sq_put(m, "params", std::move(params));
  }
  if (q.meta) sq_put(m, "meta", text(*q.meta));
  sq_add_kept(m, q.payload);
  return {};
}

// Markers are stripped line by line, blank lines at both ends are dropped, and the rest is joined
// with line feeds. Blank lines in the middle stay, so paragraphs remain apart.
std::optional<std::string> description_from_doc_comments(std::span<const std::string> comments) {
  std::vector<std::string_view> lines;
  for (const std::string& comment : comments) {
    std::string_view c = comment;
    if (c.size() >= 3 && c.starts_with("/**")) {
      c.remove_prefix(3);
      if (c.size() > 1 && c.ends_with("*/")) c.remove_suffix(2);
      for (std::string_view line : sq_lines(c)) {
        line = base::trim_white_space(line);
        // One leading star counts as decoration, and the white space around it goes with it: " *
        // First" becomes "First".
        if (line.starts_with('*')) line = sq_trim_start(line.substr(1));
        lines.push_back(line);
      }
      continue;
    }
    for (std::string_view line : sq_lines(c)) {
      line = sq_trim_start(line);
      if (line.size() > 2 && line.starts_with("///")) line.remove_prefix(3);
      // Only one space after the slashes is a separator, so deeper indentation survives: four
      // spaces leave three.
      if (line.starts_with(' ')) line.remove_prefix(1);
      lines.push_back(sq_trim_end(line));
    }
  }
  // The kept lines are the half-open range from first to last. Both loops compare the bounds
  // before they index, so a list of blank lines ends with first equal to last.
  std::size_t first = 0;
  std::size_t last = lines.size();
  while (first < last && lines[first].empty()) ++first;
  while (last > first && lines[last - 1].empty()) --last;
  if (first == last) return std::nullopt;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace knotwarden::graph
