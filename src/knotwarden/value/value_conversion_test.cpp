/*
 * Checks the conversion of plain values and the column reads built on it. Convert runs the copying
 * and the consuming form on each input and demands equal results, so the tests that use it cover
 * both walks at once. Col wraps apply_column for calls that are expected to succeed. Failing
 * conversions are tested by direct calls, since both helpers treat a failure as a test error.
 */
#include "knotwarden/value/value_conversion.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/testing/damaged_text.hpp"
#include "knotwarden/value/value_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::value {
namespace {

using namespace test_values;

using TV = TraverserValue;


// Both forms must give the same result; the copying one leaves its input alone.
TV Convert(const Value& v) {
  const Value before = clone_value(v);
  auto by_ref_result = traverser_value_from_value_ref(v);
  EXPECT_EQ(v, before);
  // The consuming form gets a clone, since `v` is const and belongs to the caller.
  auto owned_result = traverser_value_from_value(clone_value(v));
  EXPECT_TRUE(by_ref_result.has_value() && owned_result.has_value());
  // EXPECT_TRUE lets the test go on, so this return is what keeps a failed result from being
  // dereferenced.
  if (!by_ref_result || !owned_result) return TV();
  TV by_ref = std::move(*by_ref_result);
  TV owned = std::move(*owned_result);
  EXPECT_TRUE(traverser_value_eq(by_ref, owned));
  EXPECT_EQ(traverser_value_hash(by_ref), traverser_value_hash(owned));
  return owned;
}

// apply_column on input that holds no damaged text.
ColumnOutcome Col(Column column, TV v) {
  auto out = apply_column(column, std::move(v));
  EXPECT_TRUE(out.has_value());
  // As in Convert, the test carries on after the EXPECT; a failure then reads as kNotApplicable.
  if (!out) return ColumnOutcome{ColumnOutcome::Status::kNotApplicable, TV()};
  return std::move(*out);
}

// Gives the keys in entry order. `object` must be an object whose keys are all strings, because
// each pointer on the way to the text is dereferenced.
std::vector<std::string> KeyTexts(const TV& object) {
  std::vector<std::string> out;
  for (const TraverserMapEntry& e : *object.as_object()) {
    out.emplace_back(e.key.computed_value()->as_string()->view());
  }
  return out;
}

TEST(ValueConversionTest, ScalarsListsAndMaps) {
  EXPECT_TRUE(traverser_value_eq(Convert(I(3)), CI(3)));
  EXPECT_TRUE(traverser_value_eq(Convert(Value()), TV::computed(Value())));
  EXPECT_TRUE(traverser_value_eq(Convert(Value::uuid(5)), TV::computed(Value::uuid(5))));
  const TV empty_list = Convert(Value::list({}));
  ASSERT_EQ(empty_list.kind(), TraverserKind::kArray);
  EXPECT_TRUE(empty_list.as_array()->empty());
  EXPECT_EQ(Convert(Value::object(PropertyMap())).kind(), TraverserKind::kObject);
  EXPECT_EQ(Convert(Value::map(ValueMap())).kind(), TraverserKind::kObject);

  const TV nested = Convert(Value::list({I(1), Value::list({S("a")})}));
  EXPECT_TRUE(traverser_value_eq(nested, TV::array({CI(1), TV::array({CS("a")})})));
}

// Entries keep their order, so "id" stays last in the vertex, and a null label remains an entry
// instead of being dropped.
TEST(ValueConversionTest, RecordsBecomeOrdinaryObjects) {
  const TV vertex = Convert(Value::vertex(Props({{"name", S("m")}, {"label", S("person")}, {"id", S("1")}})));
  ASSERT_EQ(vertex.kind(), TraverserKind::kObject);
  EXPECT_EQ(KeyTexts(vertex), (std::vector<std::string>{"name", "label", "id"}));
  EXPECT_TRUE(traverser_value_eq(*vertex.as_object()->get(CS("id")), CS("1")));
  const TV edge = Convert(Value::edge(Props({{"id", S("7")}, {"_from", S("1")}, {"_to", S("2")}, {"label", Value()}})));
  EXPECT_EQ(KeyTexts(edge), (std::vector<std::string>{"id", "_from", "_to", "label"}));
}

TEST(ValueConversionTest, EqualConvertedMapKeysMerge) {
  // A vertex record and an object with the same entries are distinct plain
  // keys but the same traverser value: the first position, the last value.
  ValueMap m;
  // Three plain entries go in. The first and third keys both convert to {a: 1}, so the third
  // replaces the first's value but not its position: entry 0 ends with "second", and entry 1 is
  // the one under 9.
  m.insert(Value::vertex(Props({{"a", I(1)}})), S("first"));
  m.insert(I(9), S("middle"));
  m.insert(Value::object(Props({{"a", I(1)}})), S("second"));
  // Guards the premise: were the vertex and the object equal as plain keys, the map would already
  // hold two entries and the conversion would have nothing to merge.
  ASSERT_EQ(m.size(), 3u);
  const TV converted = Convert(Value::map(std::move(m)));
  const TraverserValueMap& obj = *converted.as_object();
  ASSERT_EQ(obj.size(), 2u);
  EXPECT_EQ(obj.entry_at(0).key.kind(), TraverserKind::kObject);
  EXPECT_TRUE(traverser_value_eq(obj.entry_at(0).value, CS("second")));
  EXPECT_TRUE(traverser_value_eq(obj.entry_at(1).key, CI(9)));
}

TEST(ValueConversionTest, CompressedTextBecomesPlainText) {
  const std::string text(400, 'c');
  auto rec = compress_text(CompressionSettings{1, nullptr}, text);
  ASSERT_TRUE(rec.has_value());
  // Nesting the record in a list shows that decoding happens below the top level too.
  const TV converted = Convert(Value::list({Value::compressed(std::move(*rec))}));
  const Value* inner = converted.as_array()->at(0).computed_value();
  ASSERT_NE(inner, nullptr);
  ASSERT_TRUE(inner->is_string());
  EXPECT_EQ(inner->as_string()->view(), text);
}

// A compressed string that does not decode fails the conversion wherever it
// sits, in both forms, instead of entering the traversal as "" (where by(),
// a JSON path or a column read would answer it as a real empty text).
TEST(ValueConversionTest, DamagedCompressedTextFailsTheConversion) {
  const auto bad = [] { return Value::compressed(testing::undecodable_record()); };
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"alone", bad()},
      {"not UTF-8", Value::compressed(testing::not_utf8_record())},
      {"in a list", Value::list({I(1), bad()})},
      {"in an object", Value::object(Props({{"a", I(1)}, {"doc", bad()}}))},
      {"in a vertex record", Value::vertex(Props({{"doc", bad()}}))},
      {"as a map key", [&] {
         // The lambda is called on the spot, because the map is filled by statements while the
         // table needs an expression. This row covers the key side of the conversion.
         ValueMap m;
         m.insert(bad(), I(1));
         return Value::map(std::move(m));
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copying form is checked for its reason too; the consuming form just has to fail, on a
    // clone because the table is const.
    const auto by_ref = traverser_value_from_value_ref(c.value);
    ASSERT_FALSE(by_ref.has_value());
    const auto reason = testing::damaged_text_reason(by_ref.error());
    ASSERT_TRUE(reason.has_value());
    EXPECT_TRUE(reason->starts_with("compressed property: "));
    EXPECT_FALSE(traverser_value_from_value(clone_value(c.value)).has_value());
  }
  // Asking for values converts the whole object first, so the damaged member fails the read
  // instead of giving a partial list.
  const auto column =
      apply_column(Column::kValues, TV::computed(Value::object(Props({{"doc", bad()}}))));
  ASSERT_FALSE(column.has_value());
  EXPECT_EQ(column.error()->message(), "compressed property: the value does not decompress");
  EXPECT_TRUE(testing::damaged_text_reason(column.error()).has_value());

  // The keys alone never read the values; map keys still merge as above.
  const TV object_keys =
      Col(Column::kKeys, TV::computed(Value::object(Props({{"a", I(1)}, {"doc", bad()}})))).value;
  EXPECT_TRUE(traverser_value_eq(object_keys, TV::array({CS("a"), CS("doc")})));
  ValueMap m;
  m.insert(Value::vertex(Props({{"a", I(1)}})), bad());
  m.insert(I(9), bad());
  m.insert(Value::object(Props({{"a", I(1)}})), bad());
  // The first and third keys convert alike and merge into the first position, so three entries
  // with unreadable values give two keys.
  const TV map_keys = Col(Column::kKeys, TV::computed(Value::map(std::move(m)))).value;
  EXPECT_TRUE(traverser_value_eq(map_keys, TV::array({TObj({{CS("a"), CI(1)}}), CI(9)})));
}

TEST(ValueConversionTest, ApplyColumn) {
  // Computed maps are converted first.
  auto keys = Col(Column::kKeys, TV::computed(Value::object(Props({{"a", I(1)}, {"b", I(2)}}))));
  ASSERT_TRUE(keys.extracted());
  EXPECT_TRUE(traverser_value_eq(keys.value, TV::array({CS("a"), CS("b")})));
  auto values = Col(Column::kValues, TV::computed(Value::object(Props({{"a", I(1)}, {"b", I(2)}}))));
  EXPECT_TRUE(traverser_value_eq(values.value, TV::array({CI(1), CI(2)})));

  // Records: every key name, and the values list handed over.
  auto names = std::make_shared<const RecordKeys>(RecordKeys{"x", "y", "z"});
  // Three names stand against two values: each column is taken from its own list, with no padding
  // or cutting to match.
  auto rk = Col(Column::kKeys, TV::record(names, {CI(1), CI(2)}));
  EXPECT_TRUE(traverser_value_eq(rk.value, TV::array({CS("x"), CS("y"), CS("z")})));
  auto rv = Col(Column::kValues, TV::record(names, {CI(1), CI(2)}));
  EXPECT_TRUE(traverser_value_eq(rv.value, TV::array({CI(1), CI(2)})));

  // Paths: labels per step (an empty array for none), or the step values.
  TraverserPath path{{TraverserPathStep{TV::vertex({1, 1}), std::vector<ShortString>{"a"}},
                      TraverserPathStep{TV::vertex({2, 1}), std::nullopt}}};
  // `path` is passed without std::move because the values check below needs it again.
  auto pk = Col(Column::kKeys, TV::path(path));
  EXPECT_TRUE(traverser_value_eq(pk.value, TV::array({TV::array({CS("a")}), TV::array({})})));
  auto pv = Col(Column::kValues, TV::path(path));
  EXPECT_TRUE(traverser_value_eq(pv.value, TV::array({TV::vertex({1, 1}), TV::vertex({2, 1})})));

  // Entries give their key or value itself, not wrapped.
  EXPECT_TRUE(traverser_value_eq(Col(Column::kKeys, TV::entry(CS("k"), CI(1))).value, CS("k")));
  EXPECT_TRUE(traverser_value_eq(Col(Column::kValues, TV::entry(CS("k"), CI(1))).value, CI(1)));

  // Anything else comes back unchanged.
  const TV refused[] = {TV::computed(Value::list({I(1)})), TV::vertex({1, 1}),
                        TV::computed(Value::vertex(Props({{"id", S("1")}}))), TV::array({CI(1)})};
  // A plain vertex record is refused as well, though a converted one would be an object and give
  // its keys.
  for (const TV& v : refused) {
    // A copy is handed in so that `v` survives for the comparison.
    auto out = Col(Column::kKeys, TV(v));
    EXPECT_FALSE(out.extracted());
    EXPECT_TRUE(traverser_value_eq(out.value, v));
  }
}

}  // namespace
}  // namespace knotwarden::value
