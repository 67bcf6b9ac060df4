// The whole traversal API module against the table of every step form:
// each form's names, its parameters after the traversal, whether its calls
// bring the call context, whether its calls quote the name they were made
// under and whether it returns the fallible result. The module must hold exactly these functions, no more, with
// their parameter texts and their documentation lines, and the totals.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/script/engine.hpp"
#include "knotwarden/script/source/traversal_api.hpp"

namespace knotwarden::script {
namespace {

// Bits of FormRow::flags, joined with |. Each is its own power of two, so a row can carry several
// at once: the V row over all counts has kCounts2To10 | kContext | kFallible = 1 + 2 + 8 = 11. A
// new flag must take a free bit, and the joined value must still fit the uint8_t field.
enum : std::uint8_t {
  kCounts2To10 = 1,  // one form per count of 2 to 10 `Dynamic` arguments
  // The tests only tally this bit. Each form's entry must want the context whatever the bit says,
  // so a wrongly marked row shows up as a changed total, not as a failure that names the form.
  kContext = 2,      // its builder is handed the call context
  // Checked through a total alone, like kContext, because no field of a module entry is compared
  // with it.
  kHoldsName = 4,    // its refusals quote the name it was called by
  // Picks the return type expected of each function the row yields: kFallibleResult when set,
  // plain GraphTraversalSource when clear.
  kFallible = 8,     // it can refuse its arguments: it returns the fallible result
};

// Compared character for character with the return type in an entry's metadata, so a change in how
// that text is spelled has to be made here too.
constexpr std::string_view kFallibleResult =
    "Result<knotwarden::script::source::ScriptGraphTraversalSource, Box<EvalAltResult>>";

// The two lists own nothing. Their backing arrays last as long as kForms because the table
// initializes them in place; a row built inside a function and returned would be left with
// dangling lists. The tests therefore walk the table by reference.
struct FormRow {
  // One function is expected per name, spelled exactly as registered: "V" and "v" are two
  // functions of one form.
  std::initializer_list<std::string_view> names;
  // Short words that described() turns into the registered texts. The list is not read when
  // kCounts2To10 is set, so those rows leave it empty; without that flag an empty list means a
  // call with no arguments.
  std::initializer_list<std::string_view> params;  // after the traversal
  // Zero stands for a single form that returns the plain source and is left out of both tallies.
  std::uint8_t flags;
};

// Every step form, in the order the families register them.
const FormRow kForms[] = {
    {{"V", "v"}, {}, 0},
    {{"V", "v"}, {"Dynamic"}, kContext | kFallible},
    {{"V", "v"}, {"Array"}, kContext | kFallible},
    {{"V", "v"}, {}, kCounts2To10 | kContext | kFallible},
    {{"E", "e"}, {}, 0},
    {{"E", "e"}, {"Dynamic"}, kContext | kFallible},
    {{"E", "e"}, {"Array"}, kContext | kFallible},
    {{"E", "e"}, {}, kCounts2To10 | kContext | kFallible},
    {{"inject"}, {}, 0},
    {{"inject"}, {"Dynamic"}, kContext | kFallible},
    {{"inject"}, {}, kCounts2To10 | kContext | kFallible},
    {{"withSack", "with_sack"}, {"Dynamic"}, kContext | kFallible},
    {{"withSack", "with_sack"}, {"Dynamic", "Dynamic"}, kContext | kFallible},
    {{"withBulk", "with_bulk"}, {"bool"}, 0},
    {{"withPath", "with_path"}, {}, kFallible},
    {{"withSideEffect", "with_side_effect"}, {"string", "Dynamic"}, kContext | kFallible},
    {{"withSideEffect", "with_side_effect"}, {"string", "Dynamic", "Dynamic"}, kContext | kFallible},
    {{"aggregate"}, {"string"}, 0},
    {{"store"}, {"string"}, 0},
    {{"fail"}, {}, 0},
    {{"fail"}, {"string"}, 0},
    {{"addV", "add_v"}, {}, 0},
    {{"addV", "add_v"}, {"string"}, 0},
    {{"addV", "add_v"}, {"Array"}, 0},
    {{"addV", "add_v"}, {"GraphTraversalSource"}, 0},
    {{"addE", "add_e"}, {}, 0},
    {{"addE", "add_e"}, {"Dynamic"}, kFallible},
    {{"mergeV", "merge_v"}, {}, 0},
    {{"mergeV", "merge_v"}, {"Dynamic"}, kContext | kFallible},
    {{"mergeE", "merge_e"}, {}, 0},
    {{"mergeE", "merge_e"}, {"Dynamic"}, kContext | kFallible},
    {{"property"}, {"Dynamic", "Dynamic"}, kContext | kFallible},
    {{"property"}, {"Cardinality", "Dynamic", "Dynamic"}, kContext | kFallible},
    {{"property"}, {"Map"}, kContext | kFallible},
    {{"property"}, {"()"}, 0},
    {{"property"}, {"Cardinality", "Map"}, kContext | kFallible},
    {{"property"}, {"Cardinality", "()"}, 0},
    {{"property"}, {"By", "Dynamic"}, kContext | kFallible},
    {{"property_json", "propertyJson"}, {"Dynamic"}, kContext | kFallible},
    {{"drop"}, {}, 0},
    {{"removeProperty", "remove_property"}, {}, 0},
    {{"removeProperty", "remove_property"}, {"Dynamic"}, kFallible},
    {{"addLabel", "add_label"}, {"string"}, 0},
    {{"dropLabel", "drop_label"}, {"string"}, 0},
    {{"setLabel", "set_label"}, {"string"}, 0},
    {{"subgraph"}, {"string"}, 0},
    {{"subgraph"}, {}, kFallible},
    {{"has_id", "hasId"}, {"Dynamic"}, kContext | kFallible},
    {{"has_id", "hasId"}, {"Array"}, kContext | kFallible},
    {{"has_id", "hasId"}, {}, kCounts2To10 | kContext | kFallible},
    {{"has_key", "hasKey"}, {"Dynamic"}, kFallible},
    {{"has_key", "hasKey"}, {"Array"}, kFallible},
    {{"has_key", "hasKey"}, {}, kCounts2To10 | kFallible},
    {{"has_label", "hasLabel"}, {}, 0},
    {{"has_label", "hasLabel"}, {"Dynamic"}, kFallible},
    {{"has_label", "hasLabel"}, {"Array"}, kFallible},
    {{"has_label", "hasLabel"}, {}, kCounts2To10 | kFallible},
    {{"has_value", "hasValue"}, {"Dynamic"}, kContext | kFallible},
    {{"has_value", "has_value_any", "hasValue"}, {"Array"}, kContext | kFallible},
    {{"has_value", "has_value_any", "hasValue"}, {}, kCounts2To10 | kContext | kFallible},
    {{"has_value_p"}, {"Dynamic"}, kFallible},
    {{"has_p"}, {"Dynamic", "Dynamic"}, kFallible},
    {{"has"}, {"Dynamic", "Dynamic"}, kContext | kFallible},
    {{"has"}, {"By", "Dynamic"}, kFallible},
    {{"has"}, {"Dynamic"}, 0},
    {{"has"}, {"string", "Dynamic", "Dynamic"}, kContext | kFallible},
    {{"has_not", "hasNot"}, {"Dynamic"}, 0},
    {{"is", "is_"}, {"Dynamic"}, kFallible},
    {{"where"}, {"Dynamic"}, kFallible},
    {{"where"}, {"string", "Dynamic"}, kFallible},
    {{"where_p"}, {"Dynamic"}, kFallible},
    {{"where_t"}, {"Dynamic"}, kFallible},
    {{"coin"}, {"FLOAT"}, 0},
    {{"coin"}, {"INT"}, 0},
    {{"simple_path", "simplePath"}, {}, 0},
    {{"cyclic_path", "cyclicPath"}, {}, 0},
    {{"and"}, {}, 0},
    {{"and"}, {"Dynamic"}, kFallible},
    {{"and"}, {}, kCounts2To10 | kFallible},
    {{"not"}, {"Dynamic"}, kFallible},
    {{"filter"}, {"Dynamic"}, kFallible},
    {{"or"}, {}, 0},
    {{"or"}, {"Dynamic"}, kFallible},
    {{"or"}, {}, kCounts2To10 | kFallible},
    {{"all"}, {"Dynamic"}, kFallible},
    {{"any"}, {"Dynamic"}, kFallible},
    {{"none"}, {"Dynamic"}, kFallible},
    {{"coalesce"}, {"Dynamic"}, kFallible},
    {{"coalesce"}, {}, kCounts2To10 | kFallible},
    {{"union"}, {}, 0},
    {{"union"}, {"Dynamic"}, kFallible},
    {{"union"}, {}, kCounts2To10 | kFallible},
    {{"optional"}, {"Dynamic"}, kFallible},
    {{"local"}, {"Dynamic"}, kFallible},
    {{"map"}, {"Dynamic"}, kFallible},
    {{"flat_map", "flatMap"}, {"Dynamic"}, kFallible},
    {{"sideEffect", "side_effect"}, {"Dynamic"}, kFallible},
    {{"choose"}, {"Dynamic", "Dynamic", "Dynamic"}, kFallible},
    {{"choose"}, {"Dynamic", "Dynamic"}, kFallible},
    {{"choose"}, {"Dynamic"}, kFallible},
    {{"branch"}, {"Dynamic"}, kFallible},
    {{"option"}, {"Dynamic", "Dynamic"}, kContext | kFallible},
    {{"option"}, {"Merge", "Dynamic", "Cardinality"}, kContext | kFallible},
    {{"repeat"}, {"Dynamic"}, kFallible},
    {{"repeat"}, {"string", "Dynamic"}, kFallible},
    {{"times"}, {"INT"}, kFallible},
    {{"until"}, {"Dynamic"}, kFallible},
    {{"emit"}, {}, 0},
    {{"emit"}, {"Dynamic"}, kFallible},
    {{"out"}, {}, 0},
    {{"out"}, {"Dynamic"}, 0},
    {{"out"}, {"Array"}, 0},
    {{"out"}, {}, kCounts2To10},
    {{"in", "in_"}, {}, 0},
    {{"in", "in_"}, {"Dynamic"}, 0},
    {{"in", "in_"}, {"Array"}, 0},
    {{"in", "in_"}, {}, kCounts2To10},
    {{"both"}, {}, 0},
    {{"both"}, {"Dynamic"}, 0},
    {{"both"}, {"Array"}, 0},
    {{"both"}, {}, kCounts2To10},
    {{"both_e", "bothE"}, {}, 0},
    {{"both_e", "bothE"}, {"Dynamic"}, 0},
    {{"both_e", "bothE"}, {"Array"}, 0},
    {{"both_e", "bothE"}, {}, kCounts2To10},
    {{"in_e", "inE"}, {}, 0},
    {{"in_e", "inE"}, {"Dynamic"}, 0},
    {{"in_e", "inE"}, {"Array"}, 0},
    {{"in_e", "inE"}, {}, kCounts2To10},
    {{"in_v", "inV"}, {}, 0},
    {{"out_e", "outE"}, {}, 0},
    {{"out_e", "outE"}, {"Dynamic"}, 0},
    {{"out_e", "outE"}, {"Array"}, 0},
    {{"out_e", "outE"}, {}, kCounts2To10},
    {{"out_v", "outV"}, {}, 0},
    {{"both_v", "bothV"}, {}, 0},
    {{"other_v", "otherV"}, {}, 0},
    {{"from"}, {"Dynamic"}, kFallible},
    {{"from"}, {"Array"}, 0},
    {{"to"}, {"Dynamic"}, kFallible},
    {{"to"}, {"Array"}, 0},
    {{"to"}, {"Direction"}, 0},
    {{"to"}, {}, kCounts2To10 | kHoldsName | kFallible},
    {{"toE", "to_e"}, {"Direction"}, 0},
    {{"toE", "to_e"}, {}, kCounts2To10 | kHoldsName | kFallible},
    {{"toV", "to_v"}, {"Direction"}, 0},
    {{"combine"}, {"Dynamic"}, kContext | kFallible},
    {{"difference"}, {"Dynamic"}, kContext | kFallible},
    {{"disjunct"}, {"Dynamic"}, kContext | kFallible},
    {{"intersect"}, {"Dynamic"}, kContext | kFallible},
    {{"merge"}, {"Dynamic"}, kContext | kFallible},
    {{"product"}, {"Dynamic"}, kContext | kFallible},
    {{"as_string", "asString"}, {}, 0},
    {{"as_string", "asString"}, {"CastPolicy"}, 0},
    {{"as_string", "asString"}, {"Scope"}, 0},
    {{"as_bool", "asBool"}, {}, 0},
    {{"as_bool", "asBool"}, {"CastPolicy"}, 0},
    {{"as_number", "asNumber"}, {}, 0},
    {{"as_number", "asNumber"}, {"GType"}, 0},
    {{"as_number", "asNumber"}, {"GType", "CastPolicy"}, 0},
    {{"cast"}, {"GType"}, 0},
    {{"cast"}, {"GType", "CastPolicy"}, 0},
    {{"label"}, {}, 0},
    {{"labels"}, {}, 0},
    {{"id"}, {}, 0},
    {{"values"}, {}, 0},
    {{"values"}, {"Dynamic"}, 0},
    {{"values"}, {"Array"}, 0},
    {{"values"}, {}, kCounts2To10},
    {{"project"}, {"Dynamic"}, 0},
    {{"project"}, {"Array"}, 0},
    {{"project"}, {}, kCounts2To10},
    {{"element_map", "elementMap"}, {}, 0},
    {{"element_map", "elementMap"}, {"Dynamic"}, 0},
    {{"element_map", "elementMap"}, {"Array"}, 0},
    {{"element_map", "elementMap"}, {}, kCounts2To10},
    {{"properties"}, {}, 0},
    {{"properties"}, {"Dynamic"}, 0},
    {{"properties"}, {"Array"}, 0},
    {{"properties"}, {}, kCounts2To10},
    {{"value"}, {}, 0},
    {{"key"}, {}, 0},
    {{"value_map", "valueMap"}, {}, 0},
    {{"value_map", "valueMap"}, {"Dynamic"}, kHoldsName | kFallible},
    {{"value_map", "valueMap"}, {"Array"}, kHoldsName | kFallible},
    {{"value_map", "valueMap"}, {}, kCounts2To10 | kHoldsName | kFallible},
    {{"json_path", "jsonPath"}, {"string"}, kFallible},
    {{"glob_path", "globPath"}, {"string"}, 0},
    {{"glob_path", "globPath"}, {"string", "Map"}, kFallible},
    {{"identity"}, {}, 0},
    {{"sack"}, {}, 0},
    {{"sack"}, {"Dynamic"}, kFallible},
    {{"unfold"}, {}, 0},
    {{"element"}, {}, 0},
    {{"constant"}, {"Dynamic"}, kContext | kFallible},
    {{"index"}, {}, 0},
    {{"as", "as_"}, {"Dynamic"}, 0},
    {{"as", "as_"}, {"Array"}, 0},
    {{"as", "as_"}, {}, kCounts2To10},
    {{"select"}, {"Dynamic"}, kFallible},
    {{"select"}, {"Array"}, kFallible},
    {{"select"}, {"Column"}, 0},
    {{"select"}, {}, kCounts2To10 | kFallible},
    {{"path"}, {}, 0},
    {{"loops"}, {}, 0},
    {{"loops"}, {"string"}, 0},
    {{"math"}, {"string"}, 0},
    {{"replace"}, {"Dynamic", "Dynamic"}, kFallible},
    {{"replace"}, {"Scope", "Dynamic", "Dynamic"}, kFallible},
    {{"conjoin"}, {"string"}, 0},
    {{"concat"}, {}, 0},
    {{"concat"}, {"Dynamic"}, kContext | kFallible},
    {{"concat"}, {}, kCounts2To10 | kContext | kFallible},
    {{"format"}, {"string"}, 0},
    {{"split"}, {"Dynamic"}, kFallible},
    {{"split"}, {"Scope", "Dynamic"}, kFallible},
    {{"reverse"}, {}, 0},
    {{"length"}, {}, 0},
    {{"length"}, {"Scope"}, 0},
    {{"trim"}, {}, 0},
    {{"trim"}, {"Scope"}, 0},
    {{"l_trim", "lTrim"}, {}, 0},
    {{"l_trim", "lTrim"}, {"Scope"}, 0},
    {{"r_trim", "rTrim"}, {}, 0},
    {{"r_trim", "rTrim"}, {"Scope"}, 0},
    {{"to_lower", "toLower"}, {}, 0},
    {{"to_lower", "toLower"}, {"Scope"}, 0},
    {{"to_upper", "toUpper"}, {}, 0},
    {{"to_upper", "toUpper"}, {"Scope"}, 0},
    {{"substring"}, {"INT", "INT"}, 0},
    {{"substring"}, {"INT"}, 0},
    {{"substring"}, {"Scope", "INT"}, 0},
    {{"substring"}, {"Scope", "INT", "INT"}, 0},
    {{"count"}, {}, 0},
    {{"count"}, {"Scope"}, 0},
    {{"limit"}, {"INT"}, 0},
    {{"limit"}, {"Scope", "INT"}, 0},
    {{"cap"}, {}, 0},
    {{"cap"}, {"Dynamic"}, 0},
    {{"cap"}, {"Array"}, 0},
    {{"cap"}, {}, kCounts2To10},
    {{"tree"}, {}, 0},
    {{"tree"}, {"string"}, 0},
    {{"fold"}, {}, 0},
    {{"fold"}, {"Dynamic", "Dynamic"}, kContext | kFallible},
    {{"group"}, {}, 0},
    {{"group"}, {"string"}, 0},
    {{"group_count", "groupCount"}, {}, 0},
    {{"group_count", "groupCount"}, {"string"}, 0},
    {{"order"}, {}, 0},
    {{"order"}, {"Scope"}, 0},
    {{"by"}, {}, 0},
    {{"by"}, {"Dynamic"}, kFallible},
    {{"by"}, {"Dynamic", "Order"}, kFallible},
    {{"max"}, {}, 0},
    {{"max"}, {"Scope"}, 0},
    {{"mean"}, {}, 0},
    {{"mean"}, {"Scope"}, 0},
    {{"median"}, {}, 0},
    {{"min"}, {}, 0},
    {{"min"}, {"Scope"}, 0},
    {{"sum"}, {}, 0},
    {{"sum"}, {"Scope"}, 0},
    {{"sample"}, {"INT"}, 0},
    {{"sample"}, {"Scope", "INT"}, 0},
    {{"discard"}, {}, 0},
    {{"dedup"}, {}, 0},
    {{"dedup"}, {"Scope"}, 0},
    {{"dedup"}, {"string"}, 0},
    {{"dedup"}, {}, kCounts2To10 | kFallible},
    {{"barrier"}, {}, 0},
    {{"barrier"}, {"Dynamic"}, kFallible},
    {{"skip"}, {"INT"}, 0},
    {{"skip"}, {"Scope", "INT"}, 0},
    {{"tail"}, {}, 0},
    {{"tail"}, {"INT"}, 0},
    {{"tail"}, {"Scope"}, 0},
    {{"tail"}, {"Scope", "INT"}, 0},
    {{"range"}, {"INT", "INT"}, 0},
    {{"range"}, {"Scope", "INT", "INT"}, 0},
};

// The text a parameter type is described by, after "_: ".
std::string described(std::string_view param) {
  // Only words whose registered text differs need an entry here. Keys and values view string
  // literals, so the static map never refers to storage that has gone.
  static const std::map<std::string_view, std::string_view> kTexts = {
      {"Dynamic", "types::dynamic::Dynamic"}, {"Array", "array"}, {"Map", "map"}, {"INT", "i64"},
      {"FLOAT", "f64"}};
  // A word without an entry is its own text: "INT" becomes "i64", while "Scope" stays "Scope". A
  // misspelled word therefore passes through unnoticed here and surfaces later as a form that is
  // not registered.
  const auto it = kTexts.find(param);
  return std::string(it != kTexts.end() ? it->second : param);
}

// A function as the test compares it: its name, then its parameter texts.
using FormKey = std::vector<std::string>;

// Builds the key of a registered entry in the layout expected_functions() uses, so that the two
// compare equal element by element.
FormKey key_of(std::string_view name, std::span<const std::string> params_info) {
  FormKey key{std::string(name)};
  // The texts are taken as they stand: they already carry the "_: " prefix and start with the
  // receiver's own text, which is why expected_functions() has to write both itself.
  key.insert(key.end(), params_info.begin(), params_info.end());
  return key;
}

// Renders a key for failure messages, for example "coin(_: &mut GraphTraversalSource, _: f64)".
// The key must not be empty; both builders put the name first.
std::string shown(const FormKey& key) {
  std::string out = key[0] + "(";
  // Parameters start at index 1, after the name, so the separator is due from index 2 on.
  for (std::size_t i = 1; i < key.size(); ++i) out += (i > 1 ? ", " : "") + key[i];
  return out + ")";
}

// What the module should hold, worked out from kForms alone and without asking the module, so that
// an error in the registration cannot leak into the expectation.
struct Expected {
  // Ordered by key, so missing functions are reported sorted by name and then by parameters.
  std::map<FormKey, std::uint8_t> functions;  // with the form's flags
  // Counted before a form is multiplied by its names, so it differs from functions.size() wherever
  // a form has aliases.
  std::size_t forms = 0;
};

// Expands each row twice: first into parameter lists, then each list into one function per name.
// The has_value row over all counts has three names, so it yields 9 forms and 9 * 3 = 27
// functions.
Expected expected_functions() {
  Expected out;
  for (const FormRow& row : kForms) {
    std::vector<std::vector<std::string>> forms;
    if ((row.flags & kCounts2To10) != 0) {
      // Each element is a vector of n equal texts, from two Dynamic parameters up to ten, which
      // makes nine forms.
      for (std::size_t n = 2; n <= 10; ++n) forms.emplace_back(n, described("Dynamic"));
    } else {
      // A row without the count flag gives exactly one form, even when its parameter list is
      // empty.
      std::vector<std::string> params;
      for (const std::string_view p : row.params) params.push_back(described(p));
      forms.push_back(std::move(params));
    }
    for (const std::vector<std::string>& params : forms) {
      ++out.forms;
      for (const std::string_view name : row.names) {
        // The receiver's text comes second in each key, ahead of the row's own parameters, as in
        // the registered metadata.
        FormKey key{std::string(name), "_: &mut GraphTraversalSource"};
        for (const std::string& p : params) key.push_back("_: " + p);
        // A key that is already present is left as it was. A row entered twice would thus raise
        // the form count but not the function count, and the fixed totals would no longer both
        // hold.
        out.functions.emplace(std::move(key), row.flags);
      }
    }
  }
  return out;
}

// g.with(key, value) is a method of the source, not a step form; it is
// registered beside the steps.
bool is_source_method(const engine::FnEntry& entry) { return entry.meta.name == "with"; }

// The module as a worker thread builds it: after the token types, whose
// names the parameter texts use.
const ApiModule& api_module() {
  // An expectation and not an assertion, because gtest's fatal assertions need a function
  // returning void. The call must stay ahead of the return: it is what gets the thread's modules
  // built first.
  EXPECT_FALSE(thread_script_modules().global_modules.empty());
  // The result may hold no module, so each test asserts has_value() before dereferencing it.
  return traversal_api_module();
}

// Brings the aliases of a step to one spelling: "withSideEffect" and "with_side_effect" both
// become "withsideeffect", and "is_" becomes "is".
std::string folded(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // Drops underscores and lowers ASCII capitals only. The arithmetic is done in int, hence the
    // cast: 'E' - 'A' + 'a' gives 'e'.
    if (c != '_') out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// Compares the table and the module in both directions, since either one alone would miss a case:
// the first loop finds forms that were never registered, the second finds functions that no row
// accounts for.
TEST(RegisteredFormsTest, TheModuleHoldsEveryFormAndNoOther) {
  const Expected expected = expected_functions();
  // Pins the table itself, so that a row dropped from the table and from the module together still
  // fails. Adding a form means raising this total, the function totals and, for a new name, the
  // name count.
  EXPECT_EQ(expected.forms, 512u);
  EXPECT_EQ(expected.functions.size(), 738u);

  const ApiModule& api = api_module();
  // Fatal, because the loops below dereference the result.
  ASSERT_TRUE(api.has_value());
  // Holds pointers to the module's own entries and no copies; they stay good because the test
  // never changes the module.
  std::map<FormKey, const engine::FnEntry*> found;
  for (const auto& [hash, entry] : (*api)->functions) {
    // Left in, the source method would be reported below as registered beyond the forms.
    if (is_source_method(entry)) continue;
    // Two entries with the same name and parameter texts would collapse into one here, and found
    // would then fall short of the module's own size in the totals below.
    found.emplace(key_of(entry.meta.name, entry.meta.params_info), &entry);
  }
  for (const auto& [key, flags] : expected.functions) {
    const auto it = found.find(key);
    if (it == found.end()) {
      ADD_FAILURE() << "not registered: " << shown(key);
      // There is no entry whose return type could be checked. The failure above is not fatal, so
      // one run lists all the missing functions.
      continue;
    }
    // For example, out(Dynamic) has no flags and must return the plain source, while from(Dynamic)
    // is marked kFallible and must return the result type.
    EXPECT_EQ(it->second->meta.return_type,
              (flags & kFallible) != 0 ? kFallibleResult : std::string_view("GraphTraversalSource"))
        << shown(key);
  }
  // Collects distinct spellings, not steps: "has_id" and "hasId" count as two.
  std::set<std::string> names;
  for (const auto& [key, entry] : found) {
    names.insert(key[0]);
    EXPECT_TRUE(expected.functions.contains(key)) << "registered beyond the forms: " << shown(key);
  }
  EXPECT_EQ(found.size(), 738u);
  // And the three forms of the source method `with`.
  EXPECT_EQ((*api)->functions.size(), 738u + 3);
  // Taken from found, so "with" is not among the 188.
  EXPECT_EQ(names.size(), 188u);
}

// Every form is handed the call's context (a form may build its traversal
// in the box of a receiver the call consumes); only the rows marked for it
// pass it on to their builders.
TEST(RegisteredFormsTest, EveryFormIsHandedTheCallContext) {
  const Expected expected = expected_functions();
  std::size_t context_forms = 0;
  std::size_t naming_forms = 0;
  for (const FormRow& row : kForms) {
    // Counts 2 to 10 are 10 - 2 + 1 = 9 forms. This must agree with the loop in
    // expected_functions(). Aliases are not multiplied in, because the tallies are of forms.
    const std::size_t count = (row.flags & kCounts2To10) != 0 ? 9 : 1;
    if ((row.flags & kContext) != 0) context_forms += count;
    if ((row.flags & kHoldsName) != 0) naming_forms += count;
  }
  // V, E, has_id and has_value give 11 each (one Dynamic, one Array, nine counts), inject and
  // concat give 10 each, and 24 single forms make up the rest: 44 + 20 + 24 = 88.
  EXPECT_EQ(context_forms, 88u);
  // The rows of to and toE over all counts give 9 each, and value_map gives 1 + 1 + 9 = 11, so 9 +
  // 9 + 11 = 29.
  EXPECT_EQ(naming_forms, 29u);

  const ApiModule& api = api_module();
  ASSERT_TRUE(api.has_value());
  for (const auto& [hash, entry] : (*api)->functions) {
    const FormKey key = key_of(entry.meta.name, entry.meta.params_info);
    const auto it = expected.functions.find(key);
    // Also passes over the source method "with", which has no row in the table.
    if (it == expected.functions.end()) continue;  // the test above names it
    // The forms that quote their name get it from their registration.
    EXPECT_TRUE(entry.callable.wants_context) << shown(key);
    // Holds for all table forms alike, whatever their flags, including those that take no argument
    // after the traversal.
    EXPECT_TRUE(entry.callable.is_method()) << shown(key);
    EXPECT_TRUE(entry.callable.pure) << shown(key);
  }
}

// Groups the entries by folded name and requires one text per group, so a changed documentation
// line has to reach each alias and each overload of the step.
TEST(RegisteredFormsTest, EveryFormCarriesItsStepsThreeDocumentationLines) {
  const ApiModule& api = api_module();
  ASSERT_TRUE(api.has_value());
  std::map<std::string, std::vector<std::string>> by_step;
  for (const auto& [hash, entry] : (*api)->functions) {
    if (is_source_method(entry)) continue;
    const std::vector<std::string>& lines = entry.meta.comments;
    // Fatal, because the three lines are indexed right below.
    ASSERT_EQ(lines.size(), 3u) << entry.meta.name;
    // The prefix "/// " is 4 characters long, so a size above 4 demands some text after it.
    EXPECT_TRUE(lines[0].starts_with("/// ") && lines[0].size() > 4) << entry.meta.name;
    EXPECT_EQ(lines[1], "///") << entry.meta.name;
    // The opening backtick is part of the required prefix: an example has to begin as inline code.
    EXPECT_TRUE(lines[2].starts_with("/// Example: `")) << entry.meta.name;
    // Every alias and every form of a step shares its lines.
    const auto [it, first] = by_step.emplace(folded(entry.meta.name), lines);
    // The first entry met for a step supplies the lines, and later ones are compared with it. The
    // order of the walk therefore does not affect whether the test passes, only which name a
    // failure shows.
    if (!first) {
      EXPECT_EQ(it->second, lines) << entry.meta.name;
    }
  }
  // has_value_any folds apart from has_value; every other alias folds
  // onto its step.
  EXPECT_EQ(by_step.size(), 140u);
}

}  // namespace
}  // namespace knotwarden::script
