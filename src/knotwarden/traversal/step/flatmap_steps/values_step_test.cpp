// values() and properties(): references into elements, values behind
// references, records and maps, the path form, errors and script forms.
#include "knotwarden/traversal/step/flatmap_steps/values_step.hpp"

#include <gtest/gtest.h>

#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"
#include "knotwarden/traversal/step/internal/step_args_for_testing.hpp"
#include "knotwarden/value/testing/value_builders.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::test_values::S;

using testing::jpath;

using testing::GraphFixture;
using value::ShortString;
using value::TraverserValue;
using value::Value;
using Ids = std::vector<std::string>;


// The factory's key_list stays false here, so an empty key list asks for every property, not for
// none as values([]) does.
std::unique_ptr<FlatMapStep> values(std::vector<PropertyKeyArg> keys) {
  return make_property_read_step(PropertyRead::kValues, std::move(keys));
}
std::unique_ptr<FlatMapStep> properties(std::vector<PropertyKeyArg> keys) {
  return make_property_read_step(PropertyRead::kProperties, std::move(keys));
}

// A failed expand comes back as a list holding just its error message, so a table row states an
// expected error the way it states expected texts. Anything already in the batch is dropped in
// that case.
Ids read(GraphFixture& f, const FlatMapStep& step, Traverser t) {
  TraverserBatch out;
  const Status s = step.expand(f.ctx, std::move(t), out);
  if (!s) return {s.error()->message()};
  return f.texts(out);
}

// "v" holds a, b (in that order), an object "address" and a list "tags";
// edge "bare" never had a property.
graph::TraversalGraph build() {
  graph::TraversalGraph g;
  value::PropertyMap p;
  p.insert("a", Value::integer(1));
  p.insert("b", Value::integer(2));
  value::PropertyMap address;
  address.insert("city", S("Oslo"));
  address.insert("zip", S("0150"));
  p.insert("address", Value::object(std::move(address)));
  value::ValueList tags;
  tags.push_back(S("x"));
  tags.push_back(S("y"));
  p.insert("tags", Value::list(std::move(tags)));
  // A property named "id" beside the vertex's own id "v": reading the key must give this text and
  // not "v".
  p.insert("id", S("stored id"));
  const auto v = g.add_vertex_record("v", {ShortString("thing")}, std::move(p));
  const auto w = g.add_vertex_record("w", {}, {});
  g.add_edge_record("bare", ShortString("x"), {}, v, w);
  return g;
}

TEST(ValuesStep, ReadsElementsReferencesRecordsAndMaps) {
  GraphFixture f(build());
  // Built anew per call because expanding moves the members out of the map.
  const auto obj = [] {
    value::PropertyMap m;
    m.insert("a", Value::integer(1));
    m.insert("b", Value::integer(2));
    return GraphFixture::holding(*value::traverser_value_from_value(Value::object(std::move(m))));
  };
  const auto address = GraphFixture::holding(TraverserValue::vertex_property("address", f.v("v"), true));
  const auto tags = GraphFixture::holding(TraverserValue::vertex_property("tags", f.v("v"), true));
  struct Case {
    const char* name;
    std::unique_ptr<FlatMapStep> step;
    Traverser t;
    Ids expected;
  };
  // Case owns its step through a unique_ptr and cannot be copied, so rows are pushed one by one;
  // an initializer list would have to copy them.
  std::vector<Case> cases;
  cases.push_back({"every property in order", values({}), f.at_v("v"),
                   {"1", "2", "#{city: \"Oslo\", zip: \"0150\"}", "[\"x\", \"y\"]", "\"stored id\""}});
  // For an element the key list itself is walked and each held key emits a reference, so "b"
  // appears twice.
  cases.push_back({"keys in list order, repeats kept", values({"b", "a", "b"}), f.at_v("v"), {"2", "1", "2"}});
  cases.push_back({"a stored id is an ordinary key", values({"id"}), f.at_v("v"), {"\"stored id\""}});
  cases.push_back({"no properties", values({}), f.at_v("w"), {}});
  cases.push_back({"edge without properties", values({}), f.at_e("bare"), {}});
  cases.push_back({"properties of an edge without any", properties({"weight"}), f.at_e("bare"), {}});
  // Unlike on a vertex, a member is moved out when its key is first met and marked taken, so the
  // second "b" adds nothing.
  cases.push_back({"map members once per key", values({"b", "a", "b"}), obj(), {"2", "1"}});
  cases.push_back({"every member", values({}), obj(), {"1", "2"}});
  cases.push_back({"object property members", values({}), address, {"\"Oslo\"", "\"0150\""}});
  cases.push_back({"object property member", values({"city"}), address, {"\"Oslo\""}});
  cases.push_back({"list property is one array", values({}), tags, {"[\"x\", \"y\"]"}});
  // The stored integer 1 has no members to look up, so a listed key is an error here; without keys
  // the value itself would be emitted.
  cases.push_back({"key on a scalar property", values({"city"}),
                   GraphFixture::holding(TraverserValue::vertex_property("a", f.v("v"), true)),
                   {"Cast exception: expected type [object], got type 'int64'"}});
  cases.push_back({"computed", values({}), GraphFixture::holding(TraverserValue::computed(Value::integer(3))),
                   {"Cast exception: expected type [vertex or edge or object], got type 'computed'"}});
  // properties() refuses all but vertices and edges before it looks at references, so this fails
  // even though values() accepts the same traverser.
  cases.push_back({"properties of a reference", properties({}), address,
                   {"Cast exception: expected type [vertex or edge], got type 'vertexProperty'"}});
  for (Case& c : cases) EXPECT_EQ(read(f, *c.step, std::move(c.t)), c.expected) << c.name;
}

TEST(ValuesStep, ReferencesCarryTheirFormAndTheInputsBulk) {
  GraphFixture f(build());
  TraverserBatch out;
  Traverser t = f.at_v("v", 5);
  t.path = 3;
  // expand takes its traverser by value, so t is copied and can be used again; both calls append
  // to the same batch, values() first.
  ASSERT_TRUE(values({"a"})->expand(f.ctx, t, out));
  ASSERT_TRUE(properties({"a"})->expand(f.ctx, t, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value.as_vertex_property()->form, value::PropertyRefForm::kValue);
  EXPECT_EQ(out[1].value.as_vertex_property()->form, value::PropertyRefForm::kElement);
  EXPECT_EQ(out[0].bulk, 5u);
  EXPECT_EQ(out[0].path, 3u);
  // Five properties, each emitted with the input's bulk of 5, count as 25.
  EXPECT_EQ(*values({})->count_one(f.ctx, f.at_v("v", 5)), 25u);

  // A vertex that is gone yields nothing.
  Traverser gone = f.at_v("v");
  // The traverser was taken before this removal because at_v looks the vertex up by id; its
  // reference now finds no record.
  ASSERT_TRUE(f.graph().remove_vertex(graph::to_element_ref(f.v("v"))).has_value());
  EXPECT_EQ(read(f, *values({}), gone), Ids{});
}

TEST(ValuesStep, PathForm) {
  GraphFixture f(build());
  // A path of one plain name on a live vertex emits a reference, as the key "a" would, and the
  // text is resolved from it.
  EXPECT_EQ(read(f, *values({jpath("$.a")}), f.at_v("v")), Ids{"1"});
  EXPECT_EQ(read(f, *values({"b", jpath("$.address.city")}), f.at_v("v")), (Ids{"2", "\"Oslo\""}));
  EXPECT_EQ(read(f, *values({jpath("$.tags[-1]")}), f.at_v("v")), Ids{"\"y\""});
  // The path form does not refuse a computed value: the path finds nothing in 3, so the result is
  // empty, whereas values() without keys fails on the same input.
  EXPECT_EQ(read(f, *values({jpath("$.a")}), GraphFixture::holding(TraverserValue::computed(Value::integer(3)))),
            Ids{});
  EXPECT_EQ(read(f, *properties({jpath("$.address.city")}), f.at_v("v")), Ids{"\"Oslo\""});
  TraverserBatch out;
  ASSERT_TRUE(properties({jpath("$.address.city")})->expand(f.ctx, f.at_v("v"), out));
  ASSERT_EQ(out.size(), 1u);
  // The property found by a path is keyed by the path's own text, not by its last name "city".
  EXPECT_EQ(out[0].value.as_path_property()->key.view(), "$.address.city");
  // A path traverser is refused by its kind before the lookup is tried.
  EXPECT_EQ(read(f, *values({jpath("$.a")}), GraphFixture::holding(TraverserValue::path({}))),
            Ids{"Cast exception: expected type [vertex or edge or object], got type 'path'"});
}

TEST(ValuesStep, ScriptForms) {
  EXPECT_EQ(values({})->describe(), "values()");
  EXPECT_EQ(values({"name", "age"})->describe(), "values(\"name\", \"age\")");
  // One path among the keys puts the whole call in the path form, plain names included.
  EXPECT_EQ(properties({"a", jpath("$.b.c")})->describe(), "properties(\"a\", jpath(\"$.b.c\"))");
  std::vector<PropertyKeyArg> many;
  // Seventeen keys are one more than the 16 shown: k0 to k15 are written, then the ellipsis and
  // the total.
  for (int i = 0; i < 17; ++i) many.emplace_back("k" + std::to_string(i));
  EXPECT_TRUE(values(std::move(many))->describe().ends_with("\"k15\", \u2026 (17 items))"));
  EXPECT_EQ(values({"a"})->clone()->describe(), "values(\"a\")");
}

}  // namespace
}  // namespace knotwarden::traversal::step
