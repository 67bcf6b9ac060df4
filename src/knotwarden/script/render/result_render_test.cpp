// The renderers below the terminals: item cuts and what they report, the
// short texts of tree lines and map keys, JSON lines of values JSON cannot
// hold, and the bounded display text of script values.
#include "knotwarden/script/render/result_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "knotwarden/script/render/dynamic_text.hpp"
#include "knotwarden/script/render/tree_render.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::script {
namespace {

using value::Value;

Value ints(std::initializer_list<std::int64_t> xs) {
  value::ValueList l;
  for (std::int64_t x : xs) l.push_back(Value::integer(x));
  return Value::list(std::move(l));
}

// Elements of an initializer list are const, so the values are copied into the map and not moved.
Value record(bool vertex, std::initializer_list<std::pair<const char*, Value>> members) {
  value::PropertyMap m;
  for (const auto& [k, v] : members) m.insert(k, v);
  return vertex ? Value::vertex(std::move(m)) : Value::edge(std::move(m));
}

TEST(ResultRender, ItemCutsReachEveryDepthButNotRecordMembers) {
  // The limit of 2 is below the three members, so a record cut like an object would lose one; the
  // flag is set by the list under "tags" alone.
  ItemLimit state{2, false};
  const Value v = record(true, {{"id", Value::string("1")}, {"tags", ints({1, 2, 3})}, {"age", Value::integer(3)}});
  const Value cut = limit_value_items(v, state);
  EXPECT_TRUE(state.truncated);
  ASSERT_TRUE(cut.is_vertex());
  EXPECT_EQ(cut.as_vertex()->size(), 3u);
  EXPECT_EQ(*cut.as_vertex()->find("tags"), ints({1, 2}));

  // With a limit of 1 the map keeps its first entry, and the list inside that entry is cut as
  // well, which shows the limit applying again at the next level.
  value::ValueMap m;
  m.insert(Value::integer(1), ints({1, 2, 3}));
  m.insert(Value::integer(2), Value::null());
  m.insert(Value::integer(3), Value::null());
  ItemLimit one{1, false};
  const Value map_cut = limit_value_items(Value::map(std::move(m)), one);
  ASSERT_TRUE(map_cut.is_map());
  EXPECT_EQ(map_cut.as_map()->size(), 1u);
  EXPECT_EQ(map_cut.as_map()->entry_at(0).value(), ints({1}));

  // A default ItemLimit has no limit, so this takes the plain copy and must leave the flag false.
  ItemLimit none;
  EXPECT_EQ(limit_value_items(ints({1, 2, 3}), none), ints({1, 2, 3}));
  EXPECT_FALSE(none.truncated);
}

// Three outcomes are covered: rows cut, items cut and nothing cut. The row figures are the
// caller's word, which the renderer passes on without counting the rows itself.
TEST(ResultRender, TheOutcomeReportsRowsAndItemsCut) {
  traversal::RenderOptions options;
  // kTable has no layout of its own for rows and goes through the JSON lines branch. With
  // max_items unset, the record must carry no item limit.
  auto rows_only = render_results({Value::integer(1)}, VisualizeFormat::kTable, options, 1, true);
  ASSERT_TRUE(rows_only.has_value());
  ASSERT_TRUE(rows_only->truncation.has_value());
  EXPECT_FALSE(rows_only->truncation->items_limit.has_value());
  EXPECT_EQ(rows_only->truncation->rows_shown, 1u);
  EXPECT_FALSE(rows_only->truncation->items_cut);

  // The outer array in the expected text is the list of rows; only the inner [1, 2, 3] is a
  // collection under the limit, and it loses its 3.
  options.max_items = 2;
  auto items = render_results({ints({1, 2, 3})}, VisualizeFormat::kJson, options, 1, false);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->text, "[\n  [\n    1,\n    2\n  ]\n]");
  ASSERT_TRUE(items->truncation.has_value());
  EXPECT_EQ(items->truncation->items_limit, 2u);
  EXPECT_TRUE(items->truncation->items_cut);
  EXPECT_FALSE(items->truncation->rows_cut);

  // The limit is still 2 here, but one item fits within it, so there must be no truncation record
  // at all.
  auto whole = render_results({ints({1})}, VisualizeFormat::kTree, options, 1, false);
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->truncation.has_value());
}

TEST(ResultRender, JsonLinesShowWhatJsonCannotHold) {
  // The first row mixes a normal number with an infinity: the whole row gives way to "-inf" and
  // the 1 is not shown.
  value::ValueList nested;
  nested.push_back(Value::integer(1));
  nested.push_back(Value::float64(-std::numeric_limits<double>::infinity()));
  // An integer key has no place in a plain JSON object, so the map is expected in its typed form,
  // with key and value side by side in one array.
  value::ValueMap keyed;
  keyed.insert(Value::integer(1), Value::string("a"));
  ItemLimit state;
  EXPECT_EQ(render_json_lines({Value::list(std::move(nested)), Value::map(std::move(keyed))}, state),
            "-inf\n{\"@type\":\"g:Map\",\"@value\":[1,\"a\"]}");
  // Line feeds stand between rows, so no rows means an empty string.
  ItemLimit empty;
  EXPECT_EQ(render_json_lines({}, empty), "");
}

TEST(ResultRender, ShortTextsOfTreeLinesAndMapKeys) {
  ItemLimit state;
  // A vertex shows its id and none of its other members; the missing id becomes "-".
  EXPECT_EQ(tree_value_text(record(true, {{"name", Value::string("x")}}), state), "v[-]");
  // The edge has no "_to" member, so the dash after the arrow stands for the missing end.
  EXPECT_EQ(tree_value_text(record(false, {{"id", Value::string("7")}, {"_from", Value::string("1")},
                                            {"label", Value::string("knows")}}),
                            state),
            "e[7][1-knows->-]");
  EXPECT_EQ(tree_value_text(Value::null(), state), "-");
  value::PropertyMap obj;
  obj.insert("a", ints({1, 2}));
  obj.insert("b", Value::boolean(false));
  EXPECT_EQ(tree_value_text(Value::object(std::move(obj)), state), "{a: [1, 2], b: false}");

  // Map keys have their own short forms: a string stands without quotes, and an edge gives its id
  // alone, without the ends that tree_value_text adds.
  EXPECT_EQ(map_key_text(Value::string("k")), "k");
  EXPECT_EQ(map_key_text(record(true, {{"id", Value::string("1")}})), "v[1]");
  EXPECT_EQ(map_key_text(record(false, {{"id", Value::string("7")}})), "e[7]");
  // NaN has to be caught before the JSON step, which has no form for it; finite numbers and lists
  // do take their JSON text.
  EXPECT_EQ(map_key_text(Value::float64(std::nan(""))), "NaN");
  EXPECT_EQ(map_key_text(Value::integer(29)), "29");
  EXPECT_EQ(map_key_text(ints({1})), "[1]");
}

TEST(ResultRender, TreesOfRowsAndOfOneMap) {
  // A lone map is drawn without a "[0]" heading, and its entries stand at the left edge without
  // branch marks. When it is empty, no line is left to draw.
  value::ValueMap counts;
  counts.insert(Value::integer(29), Value::integer(1));
  counts.insert(Value::integer(32), Value::integer(2));
  ItemLimit state;
  EXPECT_EQ(render_result_tree({Value::map(std::move(counts))}, state), "29: 1\n32: 2\n");
  value::ValueMap empty;
  EXPECT_EQ(render_result_tree({Value::map(std::move(empty))}, state), "");
  // Two rows switch the headings on: the object gets "[0]", while the scalar 5 stands bare. The
  // line of "x" starts with a vertical bar because "a" has a sibling, "b", still to come.
  value::PropertyMap deep;
  value::PropertyMap inner;
  inner.insert("x", Value::integer(1));
  deep.insert("a", Value::object(std::move(inner)));
  deep.insert("b", Value::integer(2));
  EXPECT_EQ(render_result_tree({Value::object(std::move(deep)), Value::integer(5)}, state),
            "[0]\n\u251c\u2500 a\n\u2502  \u2514\u2500 x: 1\n\u2514\u2500 b: 2\n5\n");
  EXPECT_FALSE(state.truncated);
}

TEST(DynamicText, ArraysAndMapsAreCutByItemsAndDepth) {
  engine::Array many;
  // 200 entries against a limit of 3 leave three numbers and the cut mark, separated by commas
  // like a fourth entry.
  for (int i = 1; i <= 200; ++i) many.push_back(engine::Dynamic::from_int(i));
  ItemLimit three{3, false};
  EXPECT_EQ(render_dynamic_text(engine::Dynamic::from_array(std::move(many)), three, 128), "[1, 2, 3, \u2026]");
  EXPECT_TRUE(three.truncated);

  // One empty array wrapped three times makes four levels. Depth 2 opens the first two, and the
  // third is reached at depth 0 and shows as "[…]"; the fourth is not seen.
  engine::Dynamic nested = engine::Dynamic::from_array({});
  for (int i = 0; i < 3; ++i) nested = engine::Dynamic::from_array({std::move(nested)});
  ItemLimit none;
  EXPECT_EQ(render_dynamic_text(nested, none, 2), "[[[\u2026]]]");
  EXPECT_EQ(render_dynamic_text(engine::Dynamic::from_array({}), none, 128), "[]");
  EXPECT_EQ(render_dynamic_text(engine::Dynamic::from_map({}), none, 128), "#{}");
  // "b" is inserted first but "a" is expected first, so the text follows the map's own order and
  // not that of insertion. Strings appear without quotes.
  engine::Map m;
  m.emplace("b", engine::Dynamic::from_string("x"));
  m.emplace("a", engine::Dynamic::from_bool(true));
  EXPECT_EQ(render_dynamic_text(engine::Dynamic::from_map(std::move(m)), none, 128), "#{a: true, b: x}");
  // `none` also went through the depth cut above, which must not count as an item cut.
  EXPECT_FALSE(none.truncated);
}

}  // namespace
}  // namespace knotwarden::script
