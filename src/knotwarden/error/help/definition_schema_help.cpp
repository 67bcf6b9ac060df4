// Help texts of refused catalog definitions (saved queries, property
// indexes, compression rules) and of schema violations.
#include <span>

#include "knotwarden/error/help/internal/help_texts.hpp"
#include "knotwarden/error/help/internal/help_util.hpp"
#include "knotwarden/error/help_text.hpp"

namespace knotwarden::error::internal {

namespace {

// Catalog limits the definition texts quote.
constexpr std::string_view kMaxNameBytes = "128";
// The limits are kept as text because fill() puts text into placeholders. No check in these
// functions reads them; they affect wording alone, so a changed limit has to be changed here as
// well for the messages to stay true.
constexpr std::string_view kMaxSegments = "8";
constexpr std::string_view kMaxFolderBytes = "255";
constexpr std::string_view kMaxSourceBytes = "65536";
constexpr std::string_view kDialect = "knotwarden-vesk/1";
// Quoted together by the min_bytes text: the largest accepted value, followed by the default.
constexpr std::string_view kMaxMinBytes = "16777216";
constexpr std::string_view kDefaultMinBytes = "256";
constexpr std::string_view kMaxDescriptionBytes = "4096";
constexpr std::string_view kMaxParameters = "64";

// Appended by existing_data_violates_schema_help when the violations include an unlabeled group.
// The order in the advice matters: infer_schema() skips elements without a label, so labels have
// to be added before the schema is inferred again and frozen.
constexpr std::string_view kUnlabeledNote =
    "Elements without a label: a closed schema admits only declared labels, and "
    "an unlabeled vertex or edge has no label to declare (g.infer_schema() skips "
    "it). Freeze the structure in mode open instead, which admits them unchecked "
    "(g.set_schema(g.infer_schema(), SchemaMode.open)), or label them and freeze "
    "again: g.v(\"id\").add_label(\"Label\") for a vertex and g.e(\"id\").set_label(\"label\") "
    "for an edge listed above (every unlabeled one: g.v().not(__.has_label()).add_label(\"Label\"), "
    "g.e().not(__.has_label()).set_label(\"label\")), then g.set_schema(g.infer_schema(), "
    "SchemaMode.closed); or recreate them with a label (add_v(\"Label\"), add_e(\"label\")) "
    "and drop the unlabeled ones.";

// Tells a path into a nested value from a plain property name by its first two characters.
// "$.cv.title" and "$[0]" are nested; "$" and "$price" are not, so a top-level key may begin with
// a dollar sign.
bool is_nested_key(std::string_view name) {
  return name.size() >= 2 && (name.starts_with("$.") || name.starts_with("$["));
}

// Lowers type names before they are looked up. It works on ASCII letters alone and ignores the
// locale, so the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Shifts the letter by its distance from 'A': 'T' is 84, and 84 - 65 + 97 gives 116, which is
    // 't'. The cast is needed because the sum is an int.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Joins names for the bracketed lists in the schema texts: {"A", "B"} gives "A, B", one item gives
// no comma, and an empty span gives an empty string, which the callers show as [].
std::string join_comma(std::span<const std::string> items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out.append(", ");
    out.append(s);
  }
  return out;
}

}  // namespace

// Only the exact kind "compression" gets the rule text; any other value, the empty one included,
// falls through to the saved-query text. The two differ because a query's name also serves as a
// function and tool name.
std::string invalid_name_help(std::string_view kind) {
  if (kind == "compression") {
    return fill(
        "A compression rule's name is an identifier of 1 to <max_name_bytes> bytes "
        "(ASCII letters, digits and '_', starting with a letter or '_'), for example "
        "\"customer_cv\". It names the rule for g.drop_compression and g.recompress.",
        {{"<max_name_bytes>", kMaxNameBytes}});
  }
  // The extra demand for a letter before the first digit is what sets this rule apart from the
  // compression one: "_1" would fit there but not here.
  return fill(
      "A saved query's name is also its Vesk function name and its MCP tool name: "
      "1 to <max_name_bytes> bytes of ASCII letters, digits and '_', starting with "
      "a letter or '_' (a letter before the first digit), not a Vesk keyword, for "
      "example \"top_customers\". Names are case-sensitive and unique per kind; group "
      "queries with a folder instead of a prefix in the name.",
      {{"<max_name_bytes>", kMaxNameBytes}});
}

// The segment and byte limits apply together, so a folder with few but very long segments can
// still be refused. The root is expressed by leaving the folder out.
std::string invalid_folder_help() {
  return fill(
      "A folder is a '/'-separated path such as \"reports/sales\": non-empty segments "
      "without surrounding spaces, no leading or trailing '/', at most <max_segments> "
      "segments and <max_bytes> bytes. Leave the folder out (or pass an empty one) "
      "for the root.",
      {{"<max_segments>", kMaxSegments}, {"<max_bytes>", kMaxFolderBytes}});
}

// Picks the text by the exact, case-sensitive field name. Path, label and min_bytes describe
// compression rules, while source and dialect describe saved queries; the kind is not a parameter,
// so each text must make sense without it.
std::string invalid_field_help(std::string_view field) {
  if (field == "path") {
    return std::string(
        "A rule path names object keys only, from the top-level property down: \"cv\" "
        "or \"details.career.cv\" (or jpath(\"$.details.career.cv\")); an index such as "
        "[0] or [-1] is not allowed, arrays are not compressed.");
  }
  if (field == "label") {
    return std::string(
        "Name the vertex or edge label the rule applies to, for example \"customer\"; "
        "it need not exist yet.");
  }
  if (field == "source") {
    return fill(
        "The source is the text of one Vesk function, at most <max_source_bytes> bytes; "
        "split a larger body into several saved queries that call each other.",
        {{"<max_source_bytes>", kMaxSourceBytes}});
  }
  if (field == "dialect") {
    return fill("The dialect names the language of the source; this version writes \"<dialect>\".",
                {{"<dialect>", kDialect}});
  }
  // The text gives the range as 1 to the maximum and names the default separately. With the
  // default of 256, a string of 255 UTF-8 bytes stays plain and one of 256 is compressed.
  if (field == "min_bytes") {
    return fill(
        "min_bytes is the shortest string (in UTF-8 bytes) that is compressed: 1 to "
        "<max_min_bytes> (default <default_min_bytes>); shorter strings stay plain.",
        {{"<max_min_bytes>", kMaxMinBytes}, {"<default_min_bytes>", kDefaultMinBytes}});
  }
  if (field == "description") {
    return fill(
        "Keep the description to at most <max_description_bytes> bytes; longer documentation "
        "belongs in the query's source as comments.",
        {{"<max_description_bytes>", kMaxDescriptionBytes}});
  }
  // Fallback for a field without a text of its own. It names no limit, so a newly checked field
  // still gets an answer, but a more useful one needs a branch above.
  return std::string("Check the field against the limits of the catalog (book page \"Saved queries\").");
}

// Shows the long form with a schema node and the short form with just a type name. In the example,
// "limit" must be an integer of at least 1, and its default 20 satisfies that, as the text demands
// of a default.
std::string invalid_definition_parameter_help() {
  return fill(
      "A parameter is {\"schema\": <schema node>, \"default\": <value>} (or just a type "
      "name such as \"integer\"): its name is a Vesk identifier that is not a DSL global "
      "(g, __, P, T, ...), its schema uses the node format of the graph schema (type, "
      "enum, minimum, maximum, pattern, ...) and its default, when given, satisfies "
      "that schema, for example {\"limit\": {\"schema\": {\"type\": \"integer\", \"minimum\": "
      "1}, \"default\": 20}}. At most <max_parameters> parameters.",
      {{"<max_parameters>", kMaxParameters}});
}

// Can return a view because a string literal lives as long as the program. A text that needs
// fill() has to return std::string instead.
std::string_view too_many_definitions_help() {
  return "Remove definitions that are no longer used before adding new ones.";
}

// The placeholder list is empty: the text is fixed, and fill() just makes the std::string.
std::string definition_not_found_help() {
  return fill(
      "List the existing definitions first: g.queries() in the DSL (or g.queries(\"reports\") "
      "for one folder), graph.queries() in Python; names are "
      "case-sensitive, and a query is called by its name alone, never with its folder. "
      "Define a missing one with g.define_query(#{name: .., body: ..}).",
      {});
}

// `existing` is the name of the rule already in place. Its placeholder occurs twice but has one
// entry in the list, so the text relies on fill() replacing each occurrence.
std::string definition_conflict_help(std::string_view existing) {
  return fill(
      "One rule per element kind, label and path: change the existing rule instead "
      "(define it again under its name '<existing>' with the new parameters), or "
      "drop it first with g.drop_compression(\"<existing>\").",
      {{"<existing>", existing}});
}

// Describes queries and compression rules in one text, since this function has no parameter that
// could say which of the two the malformed input was meant to be.
std::string_view malformed_definition_help() {
  return "A definition in JSON is an object with \"kind\" (\"query\") and \"name\", plus for "
         "a query \"source\", \"params\" and optionally \"folder\", \"description\", \"dialect\" "
         "and \"meta\"; a compression rule (\"kind\": \"compression\") has \"label\", \"path\" "
         "and optionally \"element\", \"codec\", \"min_bytes\" and \"dictionary\"; a catalog "
         "is {\"definitions\": [..]}.";
}

// `edge` selects more than a word: the suggested patch has to go under "edges" or "vertices" to
// declare the label in the right place. For allowed labels A and B the text reads "use one of [A,
// B]"; with none declared the brackets are empty.
std::string unknown_label_help(bool edge, std::span<const std::string> allowed) {
  // Kept in a local because both branches use it, and the string stays alive while fill() reads
  // it.
  const std::string list = join_comma(allowed);
  if (edge) {
    return fill(
        "A closed schema admits only declared edge labels: use one of [<allowed>], "
        "declare the label (g.patch_schema(#{edges: #{label: #{}}})), or set mode \"open\".",
        {{"<allowed>", list}});
  }
  return fill(
      "A closed schema admits only declared vertex labels: use one of [<allowed>], "
      "declare the label (g.patch_schema(#{vertices: #{label: #{}}})), or set mode "
      "\"open\".",
      {{"<allowed>", list}});
}

// `allowed` holds connections already turned into text; they are joined here and not interpreted.
// The joined string is a temporary, which lives until the end of the return expression and so
// outlasts the call to fill().
std::string invalid_edge_topology_help(std::span<const std::string> allowed) {
  return fill(
      "A closed schema admits an edge only between the labels of a declared connection "
      "(any label of each endpoint may match; \"*\" matches every label). Declared "
      "connections: [<allowed>]. Add {\"from\": .., \"to\": ..} to the edge label's \"connections\", "
      "or connect vertices with matching labels.",
      {{"<allowed>", join_comma(allowed)}});
}

// The place to declare a key depends on its depth. For "$.address.zip" that is the enclosing
// object's schema, for "zip" the label's own, and the two also differ in how undeclared keys can
// be admitted.
std::string undeclared_property_help(std::string_view property_name) {
  if (is_nested_key(property_name)) {
    return fill(
        "Declare '<property_name>' among the \"properties\" of its enclosing object in "
        "the schema, or let that object admit undeclared keys with \"additionalProperties\": "
        "true (a closed schema's default is false; an open schema's is true).",
        {{"<property_name>", property_name}});
  }
  return fill(
      "Declare '<property_name>' in the label's \"properties\", or let the label admit "
      "undeclared keys: \"additionalProperties\": true on its schema, or mode \"open\". "
      "With several labels the key is allowed when ANY label declares or admits it.",
      {{"<property_name>", property_name}});
}

// A nested key returns early with one paragraph. A top-level key gets a second one about
// add_property_fold, because the error can appear there even though the query does set the
// property, just too late.
std::string missing_required_property_help(std::string_view property_name) {
  if (is_nested_key(property_name)) {
    return fill(
        "Provide a value for the nested key '<property_name>' (e.g. property(jpath(\"<property_name>\"), "
        "value)) or remove it from \"required\" of its enclosing object in the schema; "
        "a required nested key cannot be removed with remove_property(jpath(..)). A "
        "schema \"default\" is an annotation only: it does not fill a missing key.",
        {{"<property_name>", property_name}});
  }
  // Both variants say that a "default" fills nothing in, since a schema with a default would
  // otherwise look as if it satisfied "required".
  std::string out = fill(
      "Provide a value for '<property_name>' or remove it from the label's \"required\" "
      "in the schema. A schema \"default\" is an annotation only: it is never filled "
      "in, so a required property needs a value even when its schema has a default.",
      {{"<property_name>", property_name}});
  // The newline separates the paragraphs. The second is filled on its own, so it needs its own
  // entry for the property name.
  out.push_back('\n');
  out.append(
      fill("A required property must be supplied when the element is created: "
           "add_v(\"L\").property(\"<property_name>\", "
           "value) works because the optimizer rule add_property_fold folds the directly "
           "following constant property() steps into add_v()/add_e(). If a property() "
           "after it is not folded (the rule is disabled with g.with(\"optimizer.disabled\", "
           "[\"add_property_fold\"]), the value is a traversal, a Cardinality or a jpath "
           "key, or another step sits in between), the element is created empty and this "
           "error is raised; move a constant property(\"<property_name>\", value) directly "
           "behind add_v()/add_e() and keep add_property_fold enabled.",
           {{"<property_name>", property_name}}));
  return out;
}

// Speaks for open and closed mode, where "required" is enforced; this is why setting the mode to
// "none" is offered as a way out. Null is a substitute for removal just where the type admits it,
// as an existing key with null still counts as present.
std::string required_property_removal_help(std::string_view element_type, std::string_view label,
                                           std::string_view property_name) {
  return fill(
      "'<property_name>' is in \"required\" of <element_type> label '<label>', so it "
      "cannot be removed in open or closed mode. Overwrite it with a new value instead "
      "(null only when its type admits null), remove it from \"required\" in the schema "
      "(g.patch_schema(..)), or set the schema mode to \"none\".",
      {{"<property_name>", property_name}, {"<element_type>", element_type}, {"<label>", label}});
}

// Builds the text from up to four parts, one per line: the main advice, a conversion call, a note
// on uuid, and a query that finds the offending values. The first is always there; the others
// depend on the types.
std::string type_mismatch_help(std::string_view property_name, std::string_view expected_type,
                               std::string_view actual_type) {
  std::string out;
  // Null gets its own advice because there is no value to convert: the choice is to write a real
  // value, remove the property or widen the type.
  if (actual_type == "null") {
    out = fill(
        "'<property_name>' does not admit null: write a value of type '<expected_type>', "
        "remove the property instead (absence is governed by \"required\", not by null), "
        "or allow null in the schema with \"type\": [\"T\", \"null\"].",
        {{"<property_name>", property_name}, {"<expected_type>", expected_type}});
  } else {
    out = fill("Convert value to expected type '<expected_type>' before inserting.",
               {{"<expected_type>", expected_type}});
  }
  // The argument for values(..) in the two query hints. "age" becomes a quoted name, while
  // "$.cv.age" is wrapped as jpath("$.cv.age"), so that it addresses the nested value and not a
  // property with that literal name.
  const std::string ref = is_nested_key(property_name) ? "jpath(\"" + std::string(property_name) + "\")"
                                                       : "\"" + std::string(property_name) + "\"";
  // Looks up the expected type in lower case and adds the line only if there is a conversion for
  // it. The result is an optional, so it is dereferenced inside this branch alone.
  if (auto conversion = conversion_call(ascii_lower(expected_type))) {
    out.push_back('\n');
    out.append(fill("In a query, convert the values with values(<ref>).<conversion>.",
                    {{"<ref>", ref}, {"<conversion>", *conversion}}));
  }
  // Leaves out strings, because the note explains that a string is the one input converted on
  // write; for a string that failed, this line would not help.
  if (expected_type == "uuid" && actual_type != "string") {
    out.push_back('\n');
    out.append(
        "Only a canonical UUID string is converted to a uuid on write; convert a string "
        "value explicitly with .cast(GType.UUID).");
  }
  // This lookup uses the actual type, unlike the conversion above: the query has to find values by
  // the type they have now, not the one they should have.
  if (auto gtype = gtype_token_name(ascii_lower(actual_type))) {
    out.push_back('\n');
    out.append(fill("Find every offending value with values(<ref>).is(typeOf(GType.<gtype>)).",
                    {{"<ref>", ref}, {"<gtype>", *gtype}}));
  }
  return out;
}

// Two declared types have a text for their typical failure, and the rest share a general one. Only
// the general text names the property.
std::string coercion_failed_help(std::string_view property_name, std::string_view declared_type) {
  if (declared_type == "uuid") {
    return std::string(
        "UUIDs are written as 8-4-4-4-12 lowercase hex, e.g. `550e8400-e29b-41d4-a716-446655440000`.");
  }
  // A float64 has 53 bits of precision, so integers beyond 2^53 can't all be represented:
  // 9007199254740993, which is 2^53 + 1, has no exact float64 form but fits in an int64.
  if (declared_type == "float64") {
    return std::string(
        "The integer is too large to be represented exactly as float64; store it in "
        "an int64 field.");
  }
  return fill(
      "Store a value of type '<declared_type>' in '<property_name>', or change the "
      "declared type in the schema.",
      {{"<declared_type>", declared_type}, {"<property_name>", property_name}});
}

// The rule is inserted as given and followed by a full stop, so it should be passed without
// closing punctuation.
std::string constraint_violation_help(std::string_view constraint_rule) {
  return fill("Ensure value complies with validation constraint: <constraint_rule>.",
              {{"<constraint_rule>", constraint_rule}});
}

std::string invalid_pattern_help() {
  // Backslashes are escaped once for C++: the four before the last d+ print as two, which is the
  // doubled form a JSON file needs, while \\d earlier prints as \d. The placeholder "<regex
  // syntax>" contains a space and must match its entry in the list exactly.
  return fill(
      "A schema `pattern` is a regular expression with JSON Schema semantics (matched "
      "anywhere in the value; anchor it with ^...$ for a whole-value match), in the "
      "syntax of <regex syntax>: classes [a-z], \\d, \\w, \\s, groups (..), alternation "
      "|, quantifiers * + ? {n,m}. Look-around ((?=..), (?!..)) and back-references "
      "(\\1) are not supported. Escape a literal metacharacter with a backslash, e.g. "
      "\\. for a dot (in a JSON schema file the backslash itself is doubled: \"^\\\\d+$\").",
      {{"<regex syntax>", kRegexSyntax}});
}

// Starts with the outcome, that nothing was applied, so the reader knows the graph needs no repair
// before a retry. The advice on unlabeled elements is long and is added only when the caller
// reports such a group.
std::string existing_data_violates_schema_help(bool has_unlabeled_group) {
  std::string out(
      "The schema was NOT applied; the graph and its previous schema are unchanged. "
      "Fix or migrate the offending data first (add the missing properties, correct "
      "the values), or relax the schema (make the key optional by removing it from "
      "\"required\", allow null with \"type\": [\"T\", \"null\"], declare the label or property), "
      "or apply it with mode \"none\" (no validation), or start from the schema of "
      "the data (g.infer_schema()). Check a schema without applying it with g.validate_schema(schema) "
      "(or g.validate_schema_patch(patch)): it lists the same violations and the "
      "change's compatibility.");
  // Backfilling comes before requiring, because a key made required while elements still lack it
  // would be refused by the same check. In a closed schema the key must first be declared as
  // optional, or writing its values would be refused as undeclared.
  out.push_back('\n');
  out.append(
      "To make a key required that existing elements lack, backfill first, in one "
      "transaction: (in a closed schema, declare the key optional first with g.patch_schema(..)), "
      "write the values, then patch the key into \"required\". A schema \"default\" is "
      "NOT applied to existing elements (it is an annotation only).");
  if (has_unlabeled_group) {
    out.push_back('\n');
    out.append(kUnlabeledNote);
  }
  return out;
}

// Puts the specific hint first and the general description of the format after it, so the more
// useful line is read first.
std::string invalid_schema_help(std::string_view hint) {
  static constexpr std::string_view kEnvelope =
      "The schema format is an envelope ($schema, meta, mode, vertices, edges) around "
      "a strict subset of JSON Schema 2020-12 for each label's properties; see the "
      "book page \"Schemas\" for the reference.";
  // Without a hint the envelope text stands alone; going on would put an empty line in front of
  // it.
  if (hint.empty()) return std::string(kEnvelope);
  std::string out(hint);
  out.push_back('\n');
  out.append(kEnvelope);
  return out;
}

}  // namespace knotwarden::error::internal
