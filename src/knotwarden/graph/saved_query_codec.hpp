// The saved-query record's builders, its reader and its writer.
//
// A saved query is stored as an object: "folder", "description", "dialect",
// "source", "params", "meta", then the members this version does not know,
// kept in their order. Two forms differ only in "params": the payload form
// (what the catalog's storage encodes) holds the params object as JSON
// text, the exchange form holds the object itself. The reader takes both,
// checks only the shape and returns the first failure; whether the record
// may enter a catalog is validate_definition's question (definition.hpp).
//
// Pure functions of their inputs; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/error/definition_error.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

template <typename T>
using DefinitionResult = base::Expected<T, error::DefinitionError>;

// The dialect of this version, the given body, nothing else.
SavedQuery new_query_definition(std::string source);
// The record define_query has the catalog check a name with before the body
// is compiled.
SavedQuery placeholder_query_definition();
// An empty text counts as none.
void set_query_folder(SavedQuery& query, std::optional<std::string> folder);
// The parameter of that name replaced where it stands, or appended.
void upsert_query_param(SavedQuery& query, QueryParameter parameter);

// The reader: the first failure in member order (source, folder,
// description, dialect, meta, params) as Malformed or InvalidParameter.
DefinitionResult<SavedQuery> decode_saved_query(const value::PropertyMap& object);
// A params object read leniently (unknown members of a parameter kept).
DefinitionResult<std::vector<QueryParameter>> decode_params_object(const value::Value& params);
// One parameter: a type name ("integer", "uuid", ...) or {"schema", "default"};
// with `strict`, a further member is refused.
DefinitionResult<QueryParameter> decode_query_param(std::string_view name, const value::Value& v, bool strict);

// The writer: adds the record's members to `object` (its own members
// replace what `object` holds under their keys; kept members never do).
// `params_as_object` selects the exchange form. The payload form fails
// only when a schema or default has no JSON text (a non-finite number).
enum class QueryForm : std::uint8_t { kPayload, kExchange };
base::Expected<void, std::string> encode_saved_query(const SavedQuery& query, value::PropertyMap& object,
                                                     QueryForm form);

// The description a function's doc comments ("///" lines, "/** */"
// blocks) give, or none when they hold only white space.
std::optional<std::string> description_from_doc_comments(std::span<const std::string> comments);

}  // namespace knotwarden::graph
