// has_label(..) over vertices (multi-label ones included), edges and
// property traversers; has(jpath(..)) and has_not(jpath(..)).
#include "knotwarden/traversal/step/filter_steps/has_label_step.hpp"

#include <gtest/gtest.h>

#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"
#include "knotwarden/traversal/step/internal/step_args_for_testing.hpp"

namespace knotwarden::traversal::step {
namespace {

using testing::jpath;
using testing::labels;
using testing::outcome;

using testing::GraphFixture;
using value::PropertyRefForm;
using value::ShortString;
using value::TraverserValue;
using value::Value;

// "ba" carries the labels b and a, "b" only b, "none" no label; edge
// "plain" has no label, "knows" has one.
graph::TraversalGraph label_graph() {
  graph::TraversalGraph g;
  value::PropertyMap props;
  value::PropertyMap meta;
  // The key k is present with a null value, which lets the path tests tell a stored null from a
  // missing key.
  meta.insert("k", Value::null());
  props.insert("meta", Value::object(std::move(meta)));
  value::ValueList tags;
  // One element is enough for index -1 to reach something here, while the list under "empty" gives
  // the same index nothing to reach.
  tags.push_back(value::string_value_from_text("x"));
  props.insert("tags", Value::list(std::move(tags)));
  props.insert("empty", Value::list({}));
  const auto ba = g.add_vertex_record("ba", {ShortString("b"), ShortString("a")}, std::move(props));
  const auto b = g.add_vertex_record("b", {ShortString("b")}, {});
  g.add_vertex_record("none", {}, {});
  g.add_edge_record("plain", std::nullopt, {}, ba, b);
  g.add_edge_record("knows", ShortString("knows"), {}, b, ba);
  return g;
}

TEST(HasLabelStep, KeepsByAnyLabelOfTheValue) {
  GraphFixture f(label_graph());
  const HasLabelStep a(labels({"a"}));
  const HasLabelStep any(std::nullopt);
  const HasLabelStep empty(labels({}));
  const std::string kCast = "Cast exception: expected type [vertex or edge or vertex property], got type '";
  // The step member is a reference, and the row for "meta" builds its step in place. That
  // temporary lives as long as the cases array only because Case is an aggregate initialized with
  // braces; giving Case a constructor would leave the reference dangling.
  struct Case {
    const char* name;
    const HasLabelStep& step;
    Traverser t;
    std::string expected;
  };
  // The step without a list accepts whatever label text it is shown, yet the unlabelled vertex and
  // edge are dropped, because they have no text to show it. With the empty list it is the other
  // way round: "ba" offers two labels and neither can match.
  const Case cases[] = {
      {"multi-label vertex", a, f.at_v("ba"), "keep"},
      {"other label", a, f.at_v("b"), "drop"},
      {"any label", any, f.at_v("b"), "keep"},
      {"unlabelled vertex", any, f.at_v("none"), "drop"},
      {"unlabelled edge", any, f.at_e("plain"), "drop"},
      {"labelled edge", any, f.at_e("knows"), "keep"},
      {"empty list keeps nothing", empty, f.at_v("ba"), "drop"},
      {"vertex property by key", HasLabelStep(labels({"meta"})),
       GraphFixture::holding(TraverserValue::vertex_property("meta", f.v("ba"), false)), "keep"},
      {"label() value", any,
       GraphFixture::holding(TraverserValue::vertex_property("label", f.v("ba"), PropertyRefForm::kToken)),
       kCast + "vertexProperty'"},
      {"edge property", any,
       GraphFixture::holding(TraverserValue::edge_property("weight", f.e("knows"), false)),
       kCast + "edgeProperty'"},
      {"computed", any, GraphFixture::holding(TraverserValue::computed(Value::integer(1))),
       kCast + "computed'"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.step, f.ctx, c.t), c.expected) << c.name;

  // A vertex removed earlier is dropped, not reported.
  const Traverser gone = f.at_v("none");
  // The traverser is made before the removal on purpose: it must still carry a reference to a
  // vertex that no longer has a record.
  ASSERT_TRUE(f.graph().remove_vertex(graph::to_element_ref(*gone.value.as_vertex())).has_value());
  EXPECT_EQ(outcome(any, f.ctx, gone), "drop");
}

TEST(HasLabelStep, ScriptFormListsAtMostSixteenLabels) {
  EXPECT_EQ(HasLabelStep(std::nullopt).describe(), "has_label()");
  EXPECT_EQ(HasLabelStep(labels({"person", "employee"})).describe(),
            "has_label(\"person\", \"employee\")");
  std::vector<ShortString> many;
  // Makes the labels "0" to "16", one more than the limit. The text then ends with the sixteenth
  // label, "15", an ellipsis and the full count of 17.
  for (int i = 0; i < 17; ++i) many.emplace_back(std::to_string(i));
  const std::string shown = HasLabelStep(many).describe();
  EXPECT_TRUE(shown.ends_with("\"15\", \u2026 (17 items))")) << shown;
  // Sixteen labels are left, exactly the limit, so "15" is now the last one, with no ellipsis and
  // no count.
  many.pop_back();
  EXPECT_TRUE(HasLabelStep(many).describe().ends_with("\"14\", \"15\")"));
  EXPECT_EQ(HasLabelStep(labels({"a"})).filter_labels(), labels({"a"}));
  // No list and an empty list must stay distinct for callers of filter_labels(): the first accepts
  // any label, the second none.
  EXPECT_EQ(HasLabelStep(std::nullopt).filter_labels(), std::nullopt);
}

TEST(HasPathStep, FindsWhatThePathReaches) {
  GraphFixture f(label_graph());
  struct Case {
    const char* path;
    bool positive;
    Traverser t;
    std::string expected;
  };
  // On a vertex the first path segment must name a property, so "$[0]" finds nothing. On the
  // "meta" property the path starts inside its value, hence "$.k" and not "$.meta.k". The last row
  // shows that has_not does not turn an unsupported kind into a keep: the cast error leaves test()
  // before the result is compared with positive_.
  const Case cases[] = {
      {"$.meta.k", true, f.at_v("ba"), "keep"},  // a null that is there is found
      {"$.meta.k", false, f.at_v("ba"), "drop"},
      {"$.tags[-1]", true, f.at_v("ba"), "keep"},
      {"$.empty[-1]", true, f.at_v("ba"), "drop"},
      {"$[0]", true, f.at_v("ba"), "drop"},
      {"$.meta", true, f.at_e("plain"), "drop"},  // an edge without properties
      {"$.k", true, GraphFixture::holding(TraverserValue::vertex_property("meta", f.v("ba"), false)), "keep"},
      {"$.a", false, GraphFixture::holding(TraverserValue::path({})),
       "Cast exception: expected type [vertex or edge or object], got type 'path'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(HasPathStep(jpath(c.path), c.positive), f.ctx, c.t), c.expected) << c.path;
  }
  EXPECT_EQ(HasPathStep(jpath("$.meta.k"), true).describe(), "has(jpath(\"$.meta.k\"))");
  EXPECT_EQ(HasPathStep(jpath("$.meta.k"), false).describe(), "has_not(jpath(\"$.meta.k\"))");
}

}  // namespace
}  // namespace knotwarden::traversal::step
