/*
 * Builds, compares, stores, checks and exports named definitions, whose body is a saved query, a
 * compression rule or opaque bytes. The make functions wrap a body without checking it, and
 * validate_definition picks the checks by body type and returns the first problem.
 * DefinitionCatalog files definitions by kind and then by name, keeps their count in step, and
 * stamps each insertion with a new revision. definition_exchange_value writes a definition as one
 * object that mixes envelope keys with the body's own, which is why validation keeps those keys
 * out of payloads. Rule decoding does the reverse and keeps unknown members, so they survive a
 * round trip.
 */
#include "knotwarden/graph/definition.hpp"

#include <array>
#include <atomic>

#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/label_rules.hpp"
#include "knotwarden/graph/saved_query_codec.hpp"
#include "knotwarden/graph/schema/schema_checks.hpp"
#include "knotwarden/graph/schema/schema_types.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/graph/schema/value_check.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::graph {

using error::DefinitionError;
using value::PropertyMap;
using value::Value;

namespace {

// The folder segment and parameter limits count items and the others count bytes. All are
// inclusive, since the checks compare with >: an opaque name of 1024 bytes passes and one of 1025
// is refused.
constexpr std::uint64_t kMaxOpaqueName = 1024;
constexpr std::uint64_t kMaxOpaquePayload = 16777216;
constexpr std::uint64_t kMaxRuleLabel = 1024;
constexpr std::uint64_t kMaxMinBytes = 16777216;
constexpr std::uint64_t kMaxFolder = 255;
constexpr std::uint64_t kMaxFolderSegments = 8;
constexpr std::uint64_t kMaxDescription = 4096;
constexpr std::uint64_t kMaxDialect = 64;
constexpr std::uint64_t kMaxSource = 65536;
constexpr std::uint64_t kMaxMeta = 65536;
constexpr std::uint64_t kMaxParameters = 64;

// definition_exchange_value puts these beside the body's own keys in one object, so a payload key
// with one of these names would collide with them.
constexpr std::array<std::string_view, 3> kEnvelopeKeys = {"kind", "name", "flags"};

// The globals of the script dialect, which a parameter may not shadow.
constexpr std::array<std::string_view, 28> kDialectGlobals = {
    "g",       "__",       "_g",          "P",       "TextP",      "V",        "UUID",
    "Set",     "Column",   "keys",        "values",  "params",     "Scope",    "Cardinality",
    "Direction", "Merge",  "Operator",    "Barrier", "WithOptions", "Pop",     "T",
    "By",      "Order",    "Pick",        "GType",   "CastPolicy", "ProfileType", "SchemaMode"};

// Gives a reason without naming the field, because the error that carries it already does.
std::string def_length_reason(std::uint64_t n, std::uint64_t max) {
  return "it is " + std::to_string(n) + " bytes long, at most " + std::to_string(max) +
         " are allowed";
}

// Takes a decoded character, not a byte: the no-break space U+00A0 and the wide space U+3000 take
// several bytes in UTF-8.
bool def_is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 character at `i` (texts reaching here are UTF-8);
// advances `i`.
char32_t def_next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The first byte gives the length. The caller must keep i below the size, as this byte is read
  // unchecked.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is taken as one byte, so nothing past the end is
  // read and i still moves forward, which ends the callers' loops.
  if (i + len > s.size()) len = 1;
  // The masks strip the length bits from the first byte. For C2 A0, 0xC2 & 0x1F is 2; shifted by 6
  // it is 0x80, and the 0x20 of the second byte makes 0xA0.
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// The text with Unicode white space trimmed from both ends.
std::string_view def_trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // A copy of the position is advanced, so that begin still points at the first non-space
    // character when the loop breaks.
    std::size_t at = begin;
    if (!def_is_space(def_next_char(s, at))) break;
    begin = at;
  }
  // The end is found by a second forward scan that notes the position after the last non-space
  // character. For " a b " begin is 1 and end goes to 2, then 4, giving "a b". Text of spaces
  // alone leaves end at begin, so the result is empty.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    const char32_t c = def_next_char(s, i);
    if (!def_is_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

// Looks at decoded characters because bytes 0x80 to 0x9F also occur inside longer sequences: C3 80
// is the letter U+00C0, although its second byte alone would look like a control character.
bool def_has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = def_next_char(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::optional<std::string_view> def_first_envelope_key(const PropertyMap& m) {
  for (const auto& e : m) {
    for (const std::string_view k : kEnvelopeKeys) {
      // Returns the constant from the table, not the map's key, so the view stays valid after the
      // map is gone.
      if (e.key().view() == k) return k;
    }
  }
  return std::nullopt;
}

bool def_optional_values_eq(const std::optional<Value>& a, const std::optional<Value>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || value::value_eq(*a, *b);
}

// Order counts here: the same entries in another order are a different map, so a reordered payload
// is seen as a change.
bool def_maps_eq_in_order(const PropertyMap& a, const PropertyMap& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.entry_at(i).key() != b.entry_at(i).key()) return false;
    if (!value::value_eq(a.entry_at(i).value(), b.entry_at(i).value())) return false;
  }
  return true;
}

bool def_paths_eq(const std::shared_ptr<const value::JsonPath>& a,
              const std::shared_ptr<const value::JsonPath>& b) {
  // Two null paths are equal and a null never equals a set one. Otherwise the contents are
  // compared, so a path parsed twice is equal to itself.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// An opaque name is checked for emptiness and length alone; the naming rules that queries and
// compression rules follow are not applied to it.
std::optional<DefinitionError> validate_opaque(const Definition& d, const OpaqueBody& body) {
  const std::string kind = error::definition_kind_text(d.kind);
  if (d.name.empty()) return DefinitionError::InvalidName{kind, d.name, "it is empty"};
  if (d.name.size() > kMaxOpaqueName) {
    return DefinitionError::InvalidName{kind, d.name, def_length_reason(d.name.size(), kMaxOpaqueName)};
  }
  if (body.payload.size() > kMaxOpaquePayload) {
    return DefinitionError::InvalidField{d.name, "payload",
                                         def_length_reason(body.payload.size(), kMaxOpaquePayload)};
  }
  return std::nullopt;
}

std::optional<DefinitionError> validate_rule(const Definition& d, const CompressionRule& r) {
  if (auto reason = check_definition_name(d.name)) {
    return DefinitionError::InvalidName{"compression", d.name, std::move(*reason)};
  }
  if (r.label.empty()) return DefinitionError::InvalidField{d.name, "label", "it is empty"};
  if (r.label.size() > kMaxRuleLabel) {
    return DefinitionError::InvalidField{
        d.name, "label", "it is longer than " + std::to_string(kMaxRuleLabel) + " bytes"};
  }
  if (r.label.find("::") != std::string::npos) {
    return DefinitionError::InvalidField{d.name, "label",
                                         "a label cannot contain '::' (the multi-label separator)"};
  }
  // Has to come before the segments are read, because a rule can be built without a path.
  if (r.path == nullptr) return DefinitionError::InvalidField{d.name, "path", "it is empty"};
  if (auto reason = check_rule_path(r.path->segments())) {
    return DefinitionError::InvalidField{d.name, "path", std::move(*reason)};
  }
  // This is the working range. decode_compression_rule lets through whatever fits 32 bits, so a
  // decoded 0 gets as far as this check and is refused here.
  if (r.min_bytes < 1 || r.min_bytes > kMaxMinBytes) {
    return DefinitionError::InvalidField{
        d.name, "min_bytes",
        std::to_string(r.min_bytes) + " is outside 1 to " + std::to_string(kMaxMinBytes) +
            " (the default traversal.max_string_bytes)"};
  }
  // Members that the decoder did not recognise are kept in extra and written back at the top
  // level, so they are held to the reserved keys too.
  if (auto key = def_first_envelope_key(r.extra)) {
    return DefinitionError::InvalidField{d.name, "payload",
                                         "the payload key '" + std::string(*key) + "' is reserved"};
  }
  return std::nullopt;
}

std::optional<DefinitionError> validate_query(const Definition& d, const SavedQuery& q) {
  if (auto reason = check_definition_name(d.name)) {
    return DefinitionError::InvalidName{"query", d.name, std::move(*reason)};
  }
  // No folder at all is valid; an empty folder string is not, because check_folder sees it as one
  // empty segment.
  if (q.folder) {
    if (auto reason = check_folder(*q.folder)) {
      return DefinitionError::InvalidFolder{d.name, *q.folder, std::move(*reason)};
    }
  }
  if (q.description && q.description->size() > kMaxDescription) {
    return DefinitionError::InvalidField{d.name, "description",
                                         def_length_reason(q.description->size(), kMaxDescription)};
  }
  if (q.dialect.empty()) return DefinitionError::InvalidField{d.name, "dialect", "it is empty"};
  if (q.dialect.size() > kMaxDialect) {
    return DefinitionError::InvalidField{d.name, "dialect", def_length_reason(q.dialect.size(), kMaxDialect)};
  }
  // Emptiness is judged on the trimmed text, so a source of nothing but white space is refused,
  // while the length limit below counts the text as stored, spaces included.
  if (def_trim(q.source).empty()) {
    return DefinitionError::InvalidField{d.name, "source", "it is empty"};
  }
  if (q.source.size() > kMaxSource) {
    return DefinitionError::InvalidField{d.name, "source", def_length_reason(q.source.size(), kMaxSource)};
  }
  if (q.meta && q.meta->size() > kMaxMeta) {
    return DefinitionError::InvalidField{d.name, "meta", def_length_reason(q.meta->size(), kMaxMeta)};
  }
  if (auto key = def_first_envelope_key(q.payload)) {
    return DefinitionError::InvalidField{
        d.name, "payload",
        "the payload key '" + std::string(*key) +
            "' is reserved: 'kind', 'name' and 'flags' are the envelope keys of the exchange "
            "form and never payload keys"};
  }
  // The payload is wrapped as an object so that one call checks the values inside it as well.
  if (!is_plain_data(Value::object(q.payload))) {
    return DefinitionError::InvalidField{
        d.name, "payload", "an unknown key holds a vertex, an edge or a map with non-string keys"};
  }
  if (q.params.size() > kMaxParameters) {
    // The error names the first parameter over the limit, the one at index 64. It exists because
    // the size is above 64.
    return definition_parameter_error(
        q.params[kMaxParameters].name,
        "a saved query has at most " + std::to_string(kMaxParameters) + " parameters");
  }
  for (std::size_t i = 0; i < q.params.size(); ++i) {
    const QueryParameter& p = q.params[i];
    if (auto reason = check_definition_name(p.name)) {
      return definition_parameter_error(p.name, "the name is invalid: " + *reason);
    }
    for (const std::string_view global : kDialectGlobals) {
      // An exact, case-sensitive match: "T" is refused and "t" is not.
      if (p.name == global) {
        return definition_parameter_error(
            p.name,
            "the name is a global of the DSL (g, __, P, T, ...), which a parameter may not shadow");
      }
    }
    // Compares with the parameters before this one, so the later of two equal names is reported.
    // The limit of 64 keeps this to 2016 comparisons at most.
    for (std::size_t j = 0; j < i; ++j) {
      if (q.params[j].name == p.name) {
        return definition_parameter_error(p.name, "the name is declared twice");
      }
    }
    // Comes last, once the name is known to be valid and unique, because the default's error
    // message is built around it.
    if (auto reason = check_parameter_default(p.schema, p.default_value, d.name, p.name)) {
      return definition_parameter_error(p.name, std::move(*reason));
    }
  }
  return std::nullopt;
}

// Appends to out without clearing it, high half of each byte first: 0F A0 becomes "0fa0".
void def_hex_into(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

void def_put(PropertyMap& m, std::string_view key, Value v) { m.insert(ShortString(key), std::move(v)); }
Value def_text(std::string_view s) { return Value::string(ShortString(s)); }

}  // namespace

// Takes the parts as given, with no validation. The revision is not set here, since
// insert_definition assigns it.
Definition make_query_definition(std::string name, SavedQuery query, std::uint8_t flags) {
  return Definition{std::move(name), DefinitionBody(std::move(query)),
                    static_cast<std::uint8_t>(DefinitionKind::kQuery), flags};
}

Definition make_compression_definition(std::string name, CompressionRule rule, std::uint8_t flags) {
  return Definition{std::move(name), DefinitionBody(std::move(rule)),
                    static_cast<std::uint8_t>(DefinitionKind::kCompression), flags};
}

// The kind is the caller's number, unlike in the two functions above, where it follows from the
// body type.
Definition make_opaque_definition(std::uint8_t kind, std::string name,
                                  std::vector<std::uint8_t> payload, std::uint8_t flags) {
  return Definition{std::move(name), DefinitionBody(OpaqueBody{std::move(payload)}), kind, flags};
}

// Parameters are compared position by position, so the same ones declared in another order are not
// equal. Their extra members go through property_map_eq instead of the ordered comparison used for
// payloads.
bool saved_query_params_eq(const std::vector<QueryParameter>& a,
                           const std::vector<QueryParameter>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const QueryParameter& x = a[i];
    const QueryParameter& y = b[i];
    if (x.name != y.name || !schema_node_eq(x.schema, y.schema) ||
        !def_optional_values_eq(x.default_value, y.default_value) ||
        !value::property_map_eq(x.extra, y.extra)) {
      return false;
    }
  }
  return true;
}

bool definitions_equal(const Definition& a, const Definition& b) {
  if (a.name != b.name || a.kind != b.kind || a.flags != b.flags ||
      a.body.index() != b.body.index()) {
    return false;
  }
  if (const SavedQuery* x = a.query()) {
    const SavedQuery& y = *b.query();
    return x->dialect == y.dialect && x->source == y.source && x->folder == y.folder &&
           x->description == y.description && x->meta == y.meta &&
           def_maps_eq_in_order(x->payload, y.payload) && saved_query_params_eq(x->params, y.params);
  }
  if (const CompressionRule* x = a.rule()) {
    const CompressionRule& y = *b.rule();
    return x->label == y.label && x->min_bytes == y.min_bytes && x->element == y.element &&
           x->dictionary == y.dictionary && def_paths_eq(x->path, y.path) &&
           def_maps_eq_in_order(x->extra, y.extra);
  }
  // Reached when the body is neither a query nor a rule, so it must be the opaque form.
  return a.opaque()->payload == b.opaque()->payload;
}

// ---- The catalog ------------------------------------------------------------

const Definition* DefinitionCatalog::find_by_kind_and_name(std::uint8_t kind,
                                                           std::string_view name) const {
  // Looks up the kind, then the name within it. The pointer leads into the catalog's own entry and
  // dies when take_definition removes that entry.
  const auto k = kinds_.find(kind);
  if (k == kinds_.end()) return nullptr;
  const auto n = k->second.find(name);
  return n == k->second.end() ? nullptr : &n->second;
}

// The pointers refer to entries held by the catalog, so the list must not outlive them. A kind
// with no definitions gives an empty list.
std::vector<const Definition*> DefinitionCatalog::definitions_of(
    std::optional<std::uint8_t> kind) const {
  std::vector<const Definition*> out;
  if (kind) {
    const auto k = kinds_.find(*kind);
    if (k == kinds_.end()) return out;
    for (const auto& [name, d] : k->second) out.push_back(&d);
    return out;
  }
  out.reserve(count_);
  for_each([&](const Definition& d) { out.push_back(&d); });
  return out;
}

namespace {

// Unique in the process, so that no two catalogs (a copy and its original
// changed apart) give one number to different definitions.
std::uint64_t next_definition_revision() {
  static std::atomic<std::uint64_t> last{0};
  // The first number handed out is 1, which leaves 0 free for a definition outside a catalog.
  // Relaxed order is enough, because the addition is atomic and nothing but uniqueness is needed.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::optional<Definition> DefinitionCatalog::insert_definition(Definition definition) {
  // The stamp is renewed even when an equal definition replaces the old one, so a revision
  // identifies an insertion and not a content.
  definition.revision = next_definition_revision();
  NameMap& names = kinds_[definition.kind];
  const auto it = names.find(definition.name);
  // The replaced definition is returned with its old revision, which lets a caller put its content
  // back. The number of entries does not change on this path.
  if (it != names.end()) return std::exchange(it->second, std::move(definition));
  // The name is copied first, because the definition that owns it is moved away in the next call.
  std::string key = definition.name;
  names.emplace(std::move(key), std::move(definition));
  ++count_;
  return std::nullopt;
}

std::optional<Definition> DefinitionCatalog::take_definition(std::uint8_t kind,
                                                             std::string_view name) {
  const auto k = kinds_.find(kind);
  if (k == kinds_.end()) return std::nullopt;
  const auto n = k->second.find(name);
  if (n == k->second.end()) return std::nullopt;
  Definition out = std::move(n->second);
  // A definition taken out no longer has a revision of its own; putting it back through
  // insert_definition gives it a new one.
  out.revision = 0;
  k->second.erase(n);
  // Removing the emptied map keeps the rule that a kind present in kinds_ has at least one name.
  if (k->second.empty()) kinds_.erase(k);
  --count_;
  return out;
}

// ---- Checks -----------------------------------------------------------------

std::optional<std::string> check_folder(std::string_view folder) {
  // The length is checked before the text is split, so the list of segments stays short.
  if (folder.size() > kMaxFolder) return def_length_reason(folder.size(), kMaxFolder);
  // An empty folder passes this line, since it has no first character to look at. It then splits
  // into one empty segment and is refused in the loop below.
  if (!folder.empty() && (folder.front() == '/' || folder.back() == '/')) {
    return std::string("a folder path has no leading or trailing '/'");
  }
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = folder.find('/', start);
    // For the last segment npos serves as the length, which takes the rest of the text. "a//b"
    // splits into "a", "" and "b", and the empty middle one is what gets reported.
    segments.push_back(folder.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() > kMaxFolderSegments) {
    return "it has " + std::to_string(segments.size()) + " segments, at most " +
           std::to_string(kMaxFolderSegments) + " are allowed";
  }
  for (const std::string_view s : segments) {
    if (s.empty()) return std::string("a segment is empty ('//')");
    // def_trim returns a part of its input, so comparing sizes is enough to tell whether anything
    // was cut off.
    if (def_trim(s).size() != s.size()) {
      return "the segment '" + std::string(s) + "' has surrounding spaces";
    }
    if (def_has_control(s)) return "the segment '" + std::string(s) + "' has a control character";
  }
  return std::nullopt;
}

std::optional<std::string> check_parameter_default(const PropertySchema& schema,
                                                   const std::optional<Value>& default_value,
                                                   std::string_view query_name,
                                                   std::string_view parameter_name) {
  // A parameter without a default has nothing to check.
  if (!default_value) return std::nullopt;
  if (!is_plain_data(*default_value)) {
    return std::string(
        "the default must be a data value (not a vertex, an edge or a map with non-string keys)");
  }
  // A default has to survive the payload form, which is JSON text.
  if (!value::value_to_json_text_compact(*default_value)) {
    return std::string("the default must be finite (NaN and the infinities have no JSON form)");
  }
  // The check works on a converted copy and the result is dropped: the stored default stays as it
  // was written.
  auto checked = check_parameter_value(schema, query_name, parameter_name, *default_value);
  if (!checked) return "the default does not satisfy the schema: " + checked.error().message();
  return std::nullopt;
}

std::expected<Value, error::SchemaError> check_parameter_value(const PropertySchema& schema,
                                                               std::string_view query_name,
                                                               std::string_view parameter_name,
                                                               const Value& v) {
  // A clone is converted, so the caller's value stays untouched and can be quoted in the error as
  // it was given.
  auto coerced = schema::coerce_to_schema_type(value::clone_value(v), schema);
  if (!coerced) {
    return std::unexpected(error::SchemaError(error::SchemaError::CoercionFailed{
        "query", std::string(query_name), std::string(parameter_name),
        schema::fmt_schema_types(schema), value::value_to_json_text_lenient(v),
        std::string(coerced.error())}));
  }
  const schema::NodeCheckContext ctx{"query", query_name, true, true};
  schema::ValuePath path;
  // The path starts with the parameter's name, so a violation deeper in the value is reported from
  // there.
  path.push_key(parameter_name);
  // The constraints are tested on the converted value, which is also what is returned. An integer
  // for a number-only schema is thus checked and handed back as a float.
  if (auto violation = schema::first_value_violation(ctx, path, schema, *coerced)) {
    return std::unexpected(std::move(*violation));
  }
  return std::move(*coerced);
}

// Returns a bit for each scalar kind that the schema accepts without conversion or further checks.
// Zero does not mean that scalars are refused; it means that the full check has to decide.
std::uint8_t unchanged_scalar_kinds(const PropertySchema& schema) {
  // Scalars meet only the node's types, its format, its constraints and its
  // alternatives (items and members are for lists and objects).
  if (!schema.types || schema.format || schema.constraints || schema.any_of) return 0;
  std::uint8_t kinds = 0;
  // Each kind is admitted by its own type alone. With number as the sole type the float bit is set
  // and the integer bit is not; with integer and number both are set.
  const auto admit = [&](SchemaType t, ScalarKind k) {
    if (schema.has_type(t)) kinds |= scalar_kind_bit(k);
  };
  admit(SchemaType::kNull, ScalarKind::kNull);
  admit(SchemaType::kBoolean, ScalarKind::kBool);
  // An integer under number without integer is converted to a float.
  admit(SchemaType::kInteger, ScalarKind::kInt);
  admit(SchemaType::kNumber, ScalarKind::kFloat);
  admit(SchemaType::kString, ScalarKind::kString);
  return kinds;
}

// The query case needs no test of its own, because a body that is neither opaque nor a rule can
// only be a query.
std::optional<DefinitionError> validate_definition(const Definition& d) {
  if (const OpaqueBody* o = d.opaque()) return validate_opaque(d, *o);
  if (const CompressionRule* r = d.rule()) return validate_rule(d, *r);
  return validate_query(d, *d.query());
}

DefinitionError definition_parameter_error(std::string_view parameter, std::string reason) {
  return DefinitionError::InvalidParameter{std::string(parameter), std::move(reason)};
}

// With a context the message becomes "context: message"; without one it is passed on unchanged.
DefinitionError make_message_error(std::optional<std::string_view> context, std::string message) {
  if (!context) return DefinitionError::Malformed{std::move(message)};
  return DefinitionError::Malformed{std::string(*context) + ": " + message};
}

Error definition_error(DefinitionError e) { return error::box_graph_error(error::GraphError(std::move(e))); }

// ---- Exchange forms ------------------------------------------------------------

Value encode_query_parameter(const QueryParameter& p) {
  PropertyMap m;
  def_put(m, "schema", schema::write_json_schema_node(p.schema));
  if (p.default_value) def_put(m, "default", value::clone_value(*p.default_value));
  for (const auto& e : p.extra) {
    // Members already written win, so an unknown member called "schema" cannot replace the real
    // one.
    if (!m.contains(e.key().view())) m.insert(e.key(), value::clone_value(e.value()));
  }
  return Value::object(std::move(m));
}

// The name becomes the key, so it is not repeated inside the parameter's own object. Two
// parameters of one name would meet on one key, which validate_query rules out.
Value encode_query_params(const std::vector<QueryParameter>& params) {
  PropertyMap m;
  for (const QueryParameter& p : params) m.insert(ShortString(p.name), encode_query_parameter(p));
  return Value::object(std::move(m));
}

// The pointer leads into query.params, so changing that vector can invalidate it. An unknown name
// gives null.
const QueryParameter* find_query_param(const SavedQuery& query, std::string_view name) {
  for (const QueryParameter& p : query.params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

void set_query_description(SavedQuery& query, std::optional<std::string> description) {
  // An empty description is stored as none, because definitions_equal would otherwise treat the
  // two as different.
  if (description && description->empty()) description.reset();
  query.description = std::move(description);
}

std::vector<const Definition*> queries_in_folder(const DefinitionCatalog& catalog,
                                                 std::string_view folder) {
  std::vector<const Definition*> out;
  catalog.for_each([&](const Definition& d) {
    const SavedQuery* q = d.query();
    if (q == nullptr) return;
    // An empty folder stands for the root: all queries match, including those that have no folder.
    if (folder.empty()) {
      out.push_back(&d);
      return;
    }
    if (!q->folder) return;
    const std::string_view f = *q->folder;
    // The '/' after the prefix keeps the match to whole segments: "a/b" finds "a/b/c" but not
    // "a/bc". The size comparison before it makes sure that this character exists.
    if (f == folder || (f.size() > folder.size() && f.starts_with(folder) && f[folder.size()] == '/')) {
      out.push_back(&d);
    }
  });
  return out;
}

std::vector<std::string> json_path_name_segments(const value::JsonPath& path) {
  std::vector<std::string> out;
  for (const auto& s : path.segments()) {
    // Steps that are not names are skipped and do not end the walk, so the result can be shorter
    // than the path and then no longer describes the same place.
    if (s.is_name()) out.emplace_back(s.name());
  }
  return out;
}

// The six keys written here are the ones decode_compression_rule lists as known. A key added on
// one side alone would be dropped or end up in extra when read back.
Value encode_compression_rule(const CompressionRule& r) {
  PropertyMap m;
  def_put(m, "element", def_text(r.element == ElementKind::kEdge ? "edge" : "vertex"));
  def_put(m, "label", def_text(r.label));
  // A rule without a path is still written, as the root path. Validation refuses such a rule, so
  // this matters for rules that have not been checked.
  def_put(m, "path", def_text(r.path ? value::fmt_json_path(*r.path) : std::string("$")));
  def_put(m, "codec", def_text("lz4"));
  def_put(m, "min_bytes", Value::integer(r.min_bytes));
  def_put(m, "dictionary", Value::boolean(r.dictionary));
  for (const auto& e : r.extra) {
    if (!m.contains(e.key().view())) m.insert(e.key(), value::clone_value(e.value()));
  }
  return Value::object(std::move(m));
}

namespace {

// The text of a string or of a compressed string that decodes; none for
// any other value.
}  // namespace

// A compressed string that fails to decode gives none, just as a number does, so callers report
// both as not being a string.
std::optional<std::string> definition_text_of(const Value& v) {
  if (const ShortString* s = v.as_string()) return s->str();
  if (const value::CompressedText* c = v.as_compressed()) {
    if (auto plain = value::decompress_property_text(*c)) return plain->str();
  }
  return std::nullopt;
}

std::expected<CompressionRule, std::string> decode_compression_rule(
    const Value& map, std::span<const std::string_view> envelope) {
  const PropertyMap* m = map.as_object();
  if (m == nullptr) return std::unexpected(std::string("a compression rule is an object"));
  // Has three outcomes: an absent member gives an empty optional, a member that is not text gives
  // an error with its path, and otherwise the text is returned. This lets each caller decide
  // whether absence is allowed.
  const auto member_text = [&](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    const Value* v = m->find(key);
    if (v == nullptr) return std::optional<std::string>();
    auto t = definition_text_of(*v);
    if (!t) return std::unexpected("/" + std::string(key) + ": must be a string");
    return t;
  };
  // Members that are absent leave the rule's own defaults in place; this applies to element,
  // min_bytes and dictionary, while label and path are required.
  CompressionRule r;
  KW_ASSIGN_OR_RETURN(const auto element, member_text("element"));
  if (element) {
    if (*element == "edge") {
      r.element = ElementKind::kEdge;
    } else if (*element != "vertex") {
      return std::unexpected("/element: '" + *element + "' is not \"vertex\" or \"edge\"");
    }
  }
  KW_ASSIGN_OR_RETURN(auto label, member_text("label"));
  if (!label) return std::unexpected(std::string("'label' is missing"));
  r.label = std::move(*label);
  KW_ASSIGN_OR_RETURN(const auto path, member_text("path"));
  if (!path) return std::unexpected(std::string("'path' is missing"));
  auto parsed = value::parse_json_path(*path);
  if (!parsed) return std::unexpected("/path: " + parsed.error());
  r.path = std::make_shared<const value::JsonPath>(std::move(*parsed));
  KW_ASSIGN_OR_RETURN(const auto codec, member_text("codec"));
  // The codec is checked but not kept in the rule, since the encoder always writes "lz4". An
  // absent codec is accepted as the same thing.
  if (codec && *codec != "lz4") return std::unexpected("/codec: unknown codec '" + *codec + "'");
  if (const Value* v = m->find("min_bytes")) {
    const auto n = v->as_int();
    // The bounds are those of a 32-bit unsigned number, so the cast below loses nothing. Whether
    // the threshold makes sense is for validate_rule to decide.
    if (!n || *n < 0 || *n > 4294967295LL) {
      return std::unexpected(std::string("/min_bytes: must be a number from 0 to 2^32-1"));
    }
    r.min_bytes = static_cast<std::uint32_t>(*n);
  }
  if (const Value* v = m->find("dictionary")) {
    const auto b = v->as_bool();
    if (!b) return std::unexpected(std::string("/dictionary: must be a boolean"));
    r.dictionary = *b;
  }
  static constexpr std::array<std::string_view, 6> kKnown = {"element", "label", "path",
                                                             "codec", "min_bytes", "dictionary"};
  for (const auto& e : *m) {
    const std::string_view k = e.key().view();
    bool skip = false;
    for (const std::string_view known : kKnown) skip = skip || k == known;
    // The caller names the envelope keys that may stand beside the rule's members, and these are
    // not carried into extra. With "kind" in the envelope, an object holding kind, label and x
    // adds just x.
    for (const std::string_view env : envelope) skip = skip || k == env;
    // Stored in plain form, so the rule does not hold on to compressed text from the value it was
    // read from.
    if (!skip) r.extra.insert(e.key(), value::clone_plain_value(e.value()));
  }
  return r;
}

Value definition_exchange_value(const Definition& d) {
  PropertyMap m;
  // An opaque definition writes its kind as a number and the others write it as a word.
  if (d.opaque() != nullptr) {
    def_put(m, "kind", Value::integer(d.kind));
  } else {
    def_put(m, "kind", def_text(error::definition_kind_text(d.kind)));
  }
  def_put(m, "name", def_text(d.name));
  // Left out when zero, so a reader has to take a missing "flags" as 0.
  if (d.flags != 0) def_put(m, "flags", Value::integer(d.flags));
  if (const SavedQuery* q = d.query()) {
    (void)encode_saved_query(*q, m, QueryForm::kExchange);  // the exchange form cannot fail
  } else if (const CompressionRule* r = d.rule()) {
    const Value form = encode_compression_rule(*r);
    for (const auto& e : *form.as_object()) {
      // The envelope was written first and wins: an unknown member called "name" in the rule does
      // not overwrite the definition's name.
      if (!m.contains(e.key().view())) m.insert(e.key(), value::clone_value(e.value()));
    }
  } else {
    std::string hex;
    // JSON has no byte strings, so the payload is written as hexadecimal text, two characters for
    // each byte.
    def_hex_into(hex, d.opaque()->payload);
    def_put(m, "payload", def_text(hex));
  }
  return Value::object(std::move(m));
}

}  // namespace knotwarden::graph
