// The catalog of definitions a graph keeps beside its vertices and edges:
// saved queries, compression rules, and definitions of kinds this build
// does not decode, kept as opaque bytes so that they survive a round trip.
//
// The catalog is ordered (kinds ascending, then names bytewise), and that
// order is the order of every listing and every stored catalog. It is part
// of the TraversalGraph, read under the graph's read lock and changed under
// its write lock. The catalog's own operations check nothing (loaders call
// insert_definition directly); validate_definition and the graph's
// set_definition hold user input to the catalog's rules.
//
// Relies on the value model, the schema nodes of graph_schema.hpp and the
// DefinitionError record of the error area. The checks are pure functions
// and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/definition_error.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/error/schema_error.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {
class JsonPath;
}

namespace knotwarden::graph {

// The dialect every saved query made by this version carries.
inline constexpr std::string_view kQueryDialect = "knotwarden-vesk/1";
// At most this many definitions enter a catalog through set_definition.
inline constexpr std::uint64_t kMaxDefinitions = 10000;
// Bit 0 of a definition's flags: a writer that does not know the kind must
// not write the graph.
inline constexpr std::uint8_t kCriticalDefinitionFlag = 1;

struct QueryParameter {
  std::string name;
  PropertySchema schema;
  std::optional<value::Value> default_value;
  value::PropertyMap extra;  // further members of the stored object, kept
};

struct SavedQuery {
  std::string dialect = std::string(kQueryDialect);
  std::string source;
  std::vector<QueryParameter> params;
  value::PropertyMap payload;  // members this version does not interpret
  std::optional<std::string> folder;
  std::optional<std::string> description;
  std::optional<std::string> meta;
};

struct CompressionRule {
  std::string label;
  value::PropertyMap extra;  // members of the map form the rule does not know
  std::shared_ptr<const value::JsonPath> path;
  std::uint32_t min_bytes = 256;
  ElementKind element = ElementKind::kVertex;
  bool dictionary = true;
};

struct OpaqueBody {
  std::vector<std::uint8_t> payload;
};

using DefinitionBody = std::variant<SavedQuery, CompressionRule, OpaqueBody>;

struct Definition {
  std::string name;
  DefinitionBody body;
  std::uint8_t kind = static_cast<std::uint8_t>(DefinitionKind::kQuery);
  std::uint8_t flags = 0;
  // Set by the catalog each time the definition enters it, to a number no
  // other definition of this process took (never 0); 0 for one that never
  // entered a catalog. Nothing changes a definition inside a catalog and a
  // copy keeps the number, so two definitions of one number hold the same
  // name and body: a cache may key what it derives from a body by it. Code
  // that changes a copy it took out must clear it (take_definition does).
  // Neither stored nor compared (definitions_equal ignores it).
  std::uint64_t revision = 0;

  const SavedQuery* query() const { return std::get_if<SavedQuery>(&body); }
  const CompressionRule* rule() const { return std::get_if<CompressionRule>(&body); }
  const OpaqueBody* opaque() const { return std::get_if<OpaqueBody>(&body); }
};

// Builders of the three body kinds with their fixed kinds.
Definition make_query_definition(std::string name, SavedQuery query, std::uint8_t flags = 0);
Definition make_compression_definition(std::string name, CompressionRule rule,
                                       std::uint8_t flags = 0);
Definition make_opaque_definition(std::uint8_t kind, std::string name,
                                  std::vector<std::uint8_t> payload, std::uint8_t flags = 0);

// Name, kind, flags and the whole body equal.
bool definitions_equal(const Definition& a, const Definition& b);
bool saved_query_params_eq(const std::vector<QueryParameter>& a,
                           const std::vector<QueryParameter>& b);

// The ordered catalog. Owned by its TraversalGraph; not thread-safe on its
// own (the graph's lock guards it). Invariants: no kind maps to an empty
// name map, each definition's kind and name equal its keys, and count()
// is the number of definitions. Copies are deep.
class DefinitionCatalog {
 public:
  using NameMap = std::map<std::string, Definition, std::less<>>;
  using KindMap = std::map<std::uint8_t, NameMap>;

  const Definition* find_by_kind_and_name(std::uint8_t kind, std::string_view name) const;
  // Every definition in catalog order, or those of one kind in name order.
  std::vector<const Definition*> definitions_of(std::optional<std::uint8_t> kind) const;
  // Stores under the definition's kind and name with a new revision;
  // returns what it replaced.
  std::optional<Definition> insert_definition(Definition definition);
  // Removes it; the definition comes back with revision 0.
  std::optional<Definition> take_definition(std::uint8_t kind, std::string_view name);
  std::uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Kinds ascending, names bytewise within each (std::string orders its
  // bytes as unsigned, shorter first on a common prefix).
  const KindMap& kinds() const { return kinds_; }
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [kind, names] : kinds_) {
      for (const auto& [name, d] : names) f(d);
    }
  }

 private:
  KindMap kinds_;
  std::uint64_t count_ = 0;
};

// ---- Checks ----------------------------------------------------------------

// Nothing when the definition may enter a catalog, else the first refusal.
// Reads only the definition, never a catalog.
std::optional<error::DefinitionError> validate_definition(const Definition& definition);
// Nothing when the folder text is acceptable, else the reason.
std::optional<std::string> check_folder(std::string_view folder);
// Nothing when the parameter's default (if any) is plain data satisfying
// its schema, else the reason.
std::optional<std::string> check_parameter_default(const PropertySchema& schema,
                                                   const std::optional<value::Value>& default_value,
                                                   std::string_view query_name,
                                                   std::string_view parameter_name);
// The value coerced to the schema's type and checked against it.
std::expected<value::Value, error::SchemaError> check_parameter_value(
    const PropertySchema& schema, std::string_view query_name, std::string_view parameter_name,
    const value::Value& value);

// The scalar kinds, as bits of unchanged_scalar_kinds.
enum class ScalarKind : std::uint8_t { kNull, kBool, kInt, kFloat, kString };
constexpr std::uint8_t scalar_kind_bit(ScalarKind k) { return static_cast<std::uint8_t>(1U << static_cast<unsigned>(k)); }
// The scalar kinds that check_parameter_value passes under `schema` as they
// are (nothing to convert, nothing but the type to check), one bit each: a
// caller that checks many values against one schema reads this once and
// checks such a value by its kind alone. Any other value must take
// check_parameter_value.
std::uint8_t unchanged_scalar_kinds(const PropertySchema& schema);

// InvalidParameter with the parameter's name and the reason.
error::DefinitionError definition_parameter_error(std::string_view parameter, std::string reason);
// Malformed, its reason "{context}: {message}" or the message alone.
error::DefinitionError make_message_error(std::optional<std::string_view> context,
                                          std::string message);
// A definition error as the Graph error every caller receives.
Error definition_error(error::DefinitionError e);

// ---- Exchange forms and saved-query helpers ---------------------------------

// {"schema", "default" (when present), then the extra members}.
value::Value encode_query_parameter(const QueryParameter& parameter);
// One member per parameter, keyed by its name, in parameter order.
value::Value encode_query_params(const std::vector<QueryParameter>& params);
const QueryParameter* find_query_param(const SavedQuery& query, std::string_view name);
// An empty text counts as none.
void set_query_description(SavedQuery& query, std::optional<std::string> description);
// The saved queries in `folder` or below it (every query for an empty one),
// in catalog order.
std::vector<const Definition*> queries_in_folder(const DefinitionCatalog& catalog,
                                                 std::string_view folder);
// The names of a path's segments in order, index segments passed over.
std::vector<std::string> json_path_name_segments(const value::JsonPath& path);

// The text of a member that a definition's map form holds as a string
// (plain or compressed); none for any other value.
std::optional<std::string> definition_text_of(const value::Value& v);

// The map form of a rule: "element", "label", "path", "codec", "min_bytes",
// "dictionary", then the extra members.
value::Value encode_compression_rule(const CompressionRule& rule);
// Reads the map form (a compressed string is taken wherever a string is
// expected); members named in `envelope` stay out of the extra members.
// The error is the refusal's text ("/codec: unknown codec 'zstd'").
std::expected<CompressionRule, std::string> decode_compression_rule(
    const value::Value& map, std::span<const std::string_view> envelope = {});
// The exchange form: "kind", "name", "flags" (when not 0), then the body's
// members (a saved query's record with "params" as an object; an opaque
// body's "payload" as lowercase hexadecimal text).
value::Value definition_exchange_value(const Definition& definition);

}  // namespace knotwarden::graph
