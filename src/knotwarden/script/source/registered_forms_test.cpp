// The whole traversal API module against the table of every step form:
// each form's names, its parameters after the traversal, whether its calls
// bring the call context and whether its calls quote the name they were
// made under. The module must hold exactly these functions, no more, with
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

enum : std::uint8_t {
  kCounts2To10 = 1,  // one form per count of 2 to 10 `Dynamic` arguments
  kContext = 2,      // its calls bring the call context
  kHoldsName = 4,    // its refusals quote the name it was called by
};

struct FormRow {
  std::initializer_list<std::string_view> names;
  std::initializer_list<std::string_view> params;  // after the traversal
  std::uint8_t flags;
};

// Every step form, in the order the families register them.
const FormRow kForms[] = {
    {{"V", "v"}, {}, 0},
    {{"V", "v"}, {"Dynamic"}, kContext},
    {{"V", "v"}, {"Array"}, kContext},
    {{"V", "v"}, {}, kCounts2To10 | kContext},
    {{"E", "e"}, {}, 0},
    {{"E", "e"}, {"Dynamic"}, kContext},
    {{"E", "e"}, {"Array"}, kContext},
    {{"E", "e"}, {}, kCounts2To10 | kContext},
    {{"inject"}, {}, 0},
    {{"inject"}, {"Dynamic"}, kContext},
    {{"inject"}, {}, kCounts2To10 | kContext},
    {{"withSack", "with_sack"}, {"Dynamic"}, kContext},
    {{"withSack", "with_sack"}, {"Dynamic", "Dynamic"}, kContext},
    {{"withBulk", "with_bulk"}, {"bool"}, 0},
    {{"withPath", "with_path"}, {}, 0},
    {{"withSideEffect", "with_side_effect"}, {"string", "Dynamic"}, kContext},
    {{"withSideEffect", "with_side_effect"}, {"string", "Dynamic", "Dynamic"}, kContext},
    {{"aggregate"}, {"string"}, 0},
    {{"store"}, {"string"}, 0},
    {{"fail"}, {}, 0},
    {{"fail"}, {"string"}, 0},
    {{"addV", "add_v"}, {}, 0},
    {{"addV", "add_v"}, {"string"}, 0},
    {{"addV", "add_v"}, {"Array"}, 0},
    {{"addV", "add_v"}, {"GraphTraversalSource"}, 0},
    {{"addE", "add_e"}, {}, 0},
    {{"addE", "add_e"}, {"Dynamic"}, 0},
    {{"mergeV", "merge_v"}, {}, 0},
    {{"mergeV", "merge_v"}, {"Dynamic"}, kContext},
    {{"mergeE", "merge_e"}, {}, 0},
    {{"mergeE", "merge_e"}, {"Dynamic"}, kContext},
    {{"property"}, {"Dynamic", "Dynamic"}, kContext},
    {{"property"}, {"Cardinality", "Dynamic", "Dynamic"}, kContext},
    {{"property"}, {"Map"}, kContext},
    {{"property"}, {"()"}, 0},
    {{"property"}, {"Cardinality", "Map"}, kContext},
    {{"property"}, {"Cardinality", "()"}, 0},
    {{"property"}, {"By", "Dynamic"}, kContext},
    {{"property_json", "propertyJson"}, {"Dynamic"}, kContext},
    {{"drop"}, {}, 0},
    {{"removeProperty", "remove_property"}, {}, 0},
    {{"removeProperty", "remove_property"}, {"Dynamic"}, 0},
    {{"addLabel", "add_label"}, {"string"}, 0},
    {{"dropLabel", "drop_label"}, {"string"}, 0},
    {{"setLabel", "set_label"}, {"string"}, 0},
    {{"subgraph"}, {"string"}, 0},
    {{"subgraph"}, {}, 0},
    {{"has_id", "hasId"}, {"Dynamic"}, kContext},
    {{"has_id", "hasId"}, {"Array"}, kContext},
    {{"has_id", "hasId"}, {}, kCounts2To10 | kContext},
    {{"has_key", "hasKey"}, {"Dynamic"}, 0},
    {{"has_key", "hasKey"}, {"Array"}, 0},
    {{"has_key", "hasKey"}, {}, kCounts2To10},
    {{"has_label", "hasLabel"}, {}, 0},
    {{"has_label", "hasLabel"}, {"Dynamic"}, 0},
    {{"has_label", "hasLabel"}, {"Array"}, 0},
    {{"has_label", "hasLabel"}, {}, kCounts2To10},
    {{"has_value", "hasValue"}, {"Dynamic"}, kContext},
    {{"has_value", "has_value_any", "hasValue"}, {"Array"}, kContext},
    {{"has_value", "has_value_any", "hasValue"}, {}, kCounts2To10 | kContext},
    {{"has_value_p"}, {"Dynamic"}, 0},
    {{"has_p"}, {"Dynamic", "Dynamic"}, 0},
    {{"has"}, {"Dynamic", "Dynamic"}, kContext},
    {{"has"}, {"By", "Dynamic"}, 0},
    {{"has"}, {"Dynamic"}, 0},
    {{"has"}, {"string", "Dynamic", "Dynamic"}, kContext},
    {{"has_not", "hasNot"}, {"Dynamic"}, 0},
    {{"is", "is_"}, {"Dynamic"}, 0},
    {{"where"}, {"Dynamic"}, 0},
    {{"where"}, {"string", "Dynamic"}, 0},
    {{"where_p"}, {"Dynamic"}, 0},
    {{"where_t"}, {"Dynamic"}, 0},
    {{"coin"}, {"FLOAT"}, 0},
    {{"coin"}, {"INT"}, 0},
    {{"simple_path", "simplePath"}, {}, 0},
    {{"cyclic_path", "cyclicPath"}, {}, 0},
    {{"and"}, {}, 0},
    {{"and"}, {"Dynamic"}, 0},
    {{"and"}, {}, kCounts2To10},
    {{"not"}, {"Dynamic"}, 0},
    {{"filter"}, {"Dynamic"}, 0},
    {{"or"}, {}, 0},
    {{"or"}, {"Dynamic"}, 0},
    {{"or"}, {}, kCounts2To10},
    {{"all"}, {"Dynamic"}, 0},
    {{"any"}, {"Dynamic"}, 0},
    {{"none"}, {"Dynamic"}, 0},
    {{"coalesce"}, {"Dynamic"}, 0},
    {{"coalesce"}, {}, kCounts2To10},
    {{"union"}, {}, 0},
    {{"union"}, {"Dynamic"}, 0},
    {{"union"}, {}, kCounts2To10},
    {{"optional"}, {"Dynamic"}, 0},
    {{"local"}, {"Dynamic"}, 0},
    {{"map"}, {"Dynamic"}, 0},
    {{"flat_map", "flatMap"}, {"Dynamic"}, 0},
    {{"sideEffect", "side_effect"}, {"Dynamic"}, 0},
    {{"choose"}, {"Dynamic", "Dynamic", "Dynamic"}, 0},
    {{"choose"}, {"Dynamic", "Dynamic"}, 0},
    {{"choose"}, {"Dynamic"}, 0},
    {{"branch"}, {"Dynamic"}, 0},
    {{"option"}, {"Dynamic", "Dynamic"}, kContext},
    {{"option"}, {"Merge", "Dynamic", "Cardinality"}, kContext},
    {{"repeat"}, {"Dynamic"}, 0},
    {{"repeat"}, {"string", "Dynamic"}, 0},
    {{"times"}, {"INT"}, 0},
    {{"until"}, {"Dynamic"}, 0},
    {{"emit"}, {}, 0},
    {{"emit"}, {"Dynamic"}, 0},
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
    {{"from"}, {"Dynamic"}, 0},
    {{"from"}, {"Array"}, 0},
    {{"to"}, {"Dynamic"}, 0},
    {{"to"}, {"Array"}, 0},
    {{"to"}, {"Direction"}, 0},
    {{"to"}, {}, kCounts2To10 | kHoldsName},
    {{"toE", "to_e"}, {"Direction"}, 0},
    {{"toE", "to_e"}, {}, kCounts2To10 | kHoldsName},
    {{"toV", "to_v"}, {"Direction"}, 0},
    {{"combine"}, {"Dynamic"}, kContext},
    {{"difference"}, {"Dynamic"}, kContext},
    {{"disjunct"}, {"Dynamic"}, kContext},
    {{"intersect"}, {"Dynamic"}, kContext},
    {{"merge"}, {"Dynamic"}, kContext},
    {{"product"}, {"Dynamic"}, kContext},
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
    {{"value_map", "valueMap"}, {"Dynamic"}, kHoldsName},
    {{"value_map", "valueMap"}, {"Array"}, kHoldsName},
    {{"value_map", "valueMap"}, {}, kCounts2To10 | kHoldsName},
    {{"json_path", "jsonPath"}, {"string"}, 0},
    {{"glob_path", "globPath"}, {"string"}, 0},
    {{"glob_path", "globPath"}, {"string", "Map"}, 0},
    {{"identity"}, {}, 0},
    {{"sack"}, {}, 0},
    {{"sack"}, {"Dynamic"}, 0},
    {{"unfold"}, {}, 0},
    {{"element"}, {}, 0},
    {{"constant"}, {"Dynamic"}, kContext},
    {{"index"}, {}, 0},
    {{"as", "as_"}, {"Dynamic"}, 0},
    {{"as", "as_"}, {"Array"}, 0},
    {{"as", "as_"}, {}, kCounts2To10},
    {{"select"}, {"Dynamic"}, 0},
    {{"select"}, {"Array"}, 0},
    {{"select"}, {"Column"}, 0},
    {{"select"}, {}, kCounts2To10},
    {{"path"}, {}, 0},
    {{"loops"}, {}, 0},
    {{"loops"}, {"string"}, 0},
    {{"math"}, {"string"}, 0},
    {{"replace"}, {"Dynamic", "Dynamic"}, 0},
    {{"replace"}, {"Scope", "Dynamic", "Dynamic"}, 0},
    {{"conjoin"}, {"string"}, 0},
    {{"concat"}, {}, 0},
    {{"concat"}, {"Dynamic"}, kContext},
    {{"concat"}, {}, kCounts2To10 | kContext},
    {{"format"}, {"string"}, 0},
    {{"split"}, {"Dynamic"}, 0},
    {{"split"}, {"Scope", "Dynamic"}, 0},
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
    {{"fold"}, {"Dynamic", "Dynamic"}, kContext},
    {{"group"}, {}, 0},
    {{"group"}, {"string"}, 0},
    {{"group_count", "groupCount"}, {}, 0},
    {{"group_count", "groupCount"}, {"string"}, 0},
    {{"order"}, {}, 0},
    {{"order"}, {"Scope"}, 0},
    {{"by"}, {}, 0},
    {{"by"}, {"Dynamic"}, 0},
    {{"by"}, {"Dynamic", "Order"}, 0},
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
    {{"dedup"}, {}, kCounts2To10},
    {{"barrier"}, {}, 0},
    {{"barrier"}, {"Dynamic"}, 0},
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
  static const std::map<std::string_view, std::string_view> kTexts = {
      {"Dynamic", "types::dynamic::Dynamic"}, {"Array", "array"}, {"Map", "map"}, {"INT", "i64"},
      {"FLOAT", "f64"}};
  const auto it = kTexts.find(param);
  return std::string(it != kTexts.end() ? it->second : param);
}

// A function as the test compares it: its name, then its parameter texts.
using FormKey = std::vector<std::string>;

FormKey key_of(std::string_view name, std::span<const std::string> params_info) {
  FormKey key{std::string(name)};
  key.insert(key.end(), params_info.begin(), params_info.end());
  return key;
}

std::string shown(const FormKey& key) {
  std::string out = key[0] + "(";
  for (std::size_t i = 1; i < key.size(); ++i) out += (i > 1 ? ", " : "") + key[i];
  return out + ")";
}

struct Expected {
  std::map<FormKey, std::uint8_t> functions;  // with the form's flags
  std::size_t forms = 0;
};

Expected expected_functions() {
  Expected out;
  for (const FormRow& row : kForms) {
    std::vector<std::vector<std::string>> forms;
    if ((row.flags & kCounts2To10) != 0) {
      for (std::size_t n = 2; n <= 10; ++n) forms.emplace_back(n, described("Dynamic"));
    } else {
      std::vector<std::string> params;
      for (const std::string_view p : row.params) params.push_back(described(p));
      forms.push_back(std::move(params));
    }
    for (const std::vector<std::string>& params : forms) {
      ++out.forms;
      for (const std::string_view name : row.names) {
        FormKey key{std::string(name), "_: &mut GraphTraversalSource"};
        for (const std::string& p : params) key.push_back("_: " + p);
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
  EXPECT_FALSE(thread_script_modules().global_modules.empty());
  return traversal_api_module();
}

std::string folded(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c != '_') out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

TEST(RegisteredFormsTest, TheModuleHoldsEveryFormAndNoOther) {
  const Expected expected = expected_functions();
  EXPECT_EQ(expected.forms, 512u);
  EXPECT_EQ(expected.functions.size(), 738u);

  const ApiModule& api = api_module();
  ASSERT_TRUE(api.has_value());
  std::map<FormKey, const engine::FnEntry*> found;
  for (const auto& [hash, entry] : (*api)->functions) {
    if (is_source_method(entry)) continue;
    found.emplace(key_of(entry.meta.name, entry.meta.params_info), &entry);
  }
  for (const auto& [key, flags] : expected.functions) {
    EXPECT_TRUE(found.contains(key)) << "not registered: " << shown(key);
  }
  std::set<std::string> names;
  for (const auto& [key, entry] : found) {
    names.insert(key[0]);
    EXPECT_TRUE(expected.functions.contains(key)) << "registered beyond the forms: " << shown(key);
  }
  EXPECT_EQ(found.size(), 738u);
  EXPECT_EQ((*api)->functions.size(), 738u + 1);
  EXPECT_EQ(names.size(), 188u);
}

TEST(RegisteredFormsTest, OnlyTheFormsThatNeedItGetTheCallContext) {
  const Expected expected = expected_functions();
  std::size_t context_forms = 0;
  std::size_t naming_forms = 0;
  for (const FormRow& row : kForms) {
    const std::size_t count = (row.flags & kCounts2To10) != 0 ? 9 : 1;
    if ((row.flags & kContext) != 0) context_forms += count;
    if ((row.flags & kHoldsName) != 0) naming_forms += count;
  }
  EXPECT_EQ(context_forms, 88u);
  EXPECT_EQ(naming_forms, 29u);

  const ApiModule& api = api_module();
  ASSERT_TRUE(api.has_value());
  for (const auto& [hash, entry] : (*api)->functions) {
    const FormKey key = key_of(entry.meta.name, entry.meta.params_info);
    const auto it = expected.functions.find(key);
    if (it == expected.functions.end()) continue;  // the test above names it
    // The forms that quote their name get it through the context.
    const bool wants = (it->second & (kContext | kHoldsName)) != 0;
    EXPECT_EQ(entry.callable.wants_context, wants) << shown(key);
    EXPECT_TRUE(entry.callable.is_method()) << shown(key);
    EXPECT_TRUE(entry.callable.pure) << shown(key);
  }
}

TEST(RegisteredFormsTest, EveryFormCarriesItsStepsThreeDocumentationLines) {
  const ApiModule& api = api_module();
  ASSERT_TRUE(api.has_value());
  std::map<std::string, std::vector<std::string>> by_step;
  for (const auto& [hash, entry] : (*api)->functions) {
    if (is_source_method(entry)) continue;
    const std::vector<std::string>& lines = entry.meta.comments;
    ASSERT_EQ(lines.size(), 3u) << entry.meta.name;
    EXPECT_TRUE(lines[0].starts_with("/// ") && lines[0].size() > 4) << entry.meta.name;
    EXPECT_EQ(lines[1], "///") << entry.meta.name;
    EXPECT_TRUE(lines[2].starts_with("/// Example: `")) << entry.meta.name;
    EXPECT_EQ(entry.meta.return_type, "GraphTraversalSource") << entry.meta.name;
    // Every alias and every form of a step shares its lines.
    const auto [it, first] = by_step.emplace(folded(entry.meta.name), lines);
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
