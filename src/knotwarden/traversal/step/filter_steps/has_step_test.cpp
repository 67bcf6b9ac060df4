// has(key, value) and has_p(key, predicate): what they keep of each kind of
// traverser value, the errors of the road, label mode, script forms, copies
// and bulk.
#include "knotwarden/traversal/step/filter_steps/has_step.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"
#include "knotwarden/traversal/step/internal/step_args_for_testing.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/testing/value_builders.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::test_values::S;

using testing::outcome;

using testing::GraphFixture;
using value::Predicate;
using value::PredicateOperand;
using value::ShortString;
using value::TraverserValue;
using value::Value;


// Builds an object value from key and value pairs. The entries of an initializer list are const
// and cannot be moved from, so each value goes in as a clone.
Value object(std::initializer_list<std::pair<const char*, Value>> entries) {
  value::PropertyMap m;
  for (const auto& [k, v] : entries) m.insert(ShortString(k), value::clone_value(v));
  return Value::object(std::move(m));
}

// The outcome of one test as text: "keep", "drop" or the error message.
std::vector<std::string> kept(GraphFixture& f, const FilterStep& step) {
  // Each vertex goes through keep_count, and one with a count above zero is moved into the batch
  // whose texts are returned. A step error shows up as a test failure with its message, and that
  // vertex is left out, so the expected lists below hold kept vertices alone.
  TraverserBatch out;
  for (Traverser& t : f.all_vertices()) {
    Result<std::uint64_t> n = step.keep_count(f.ctx, t);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error()->message());
    if (n && *n > 0) out.push_back(std::move(t));
  }
  return f.texts(out);
}

// A small graph for the road's edge cases: vertex "a" with an integer, a
// float, a list, an object and a compressed-free string property; vertex
// "gone" removed after an edge "e-gone" to it was made; edge "bare" that
// never had a property.
class HasRoad : public ::testing::Test {
 protected:
  // gtest makes a new fixture object for each TEST_F, so a test may remove vertices or properties
  // from this graph without changing what another test sees.
  HasRoad() : f_(build()) {}

  static graph::TraversalGraph build() {
    graph::TraversalGraph g;
    value::PropertyMap a;
    // "age" and "score" hold the same number, 29, in two kinds. A test that asks for it in the
    // other kind can therefore differ in the number kind alone.
    a.insert("age", Value::integer(29));
    a.insert("score", Value::float64(29.0));
    value::ValueList tags;
    tags.push_back(S("a"));
    tags.push_back(S("b"));
    a.insert("tags", Value::list(std::move(tags)));
    // The key "k" exists inside "meta" and not on the vertex, which lets the tests tell a lookup
    // on the vertex from one on the property's object.
    a.insert("meta", object({{"k", Value::integer(1)}}));
    a.insert("a.b", Value::integer(5));
    a.insert("name", S("ann"));
    // The vertex has the id "a" and also a property called "id" with another text, so a step that
    // mixed up the two would give a visibly different result.
    a.insert("id", S("stored id"));
    const graph::ElementRef va = g.add_vertex_record("a", {ShortString("person")}, std::move(a));
    // A live vertex with no properties, for the missing-key cases: it must drop because the key is
    // absent, not because the vertex is.
    const graph::ElementRef vb = g.add_vertex_record("b", {ShortString("person")}, {});
    g.add_edge_record("bare", ShortString("knows"), {}, va, vb);
    value::PropertyMap w;
    w.insert("weight", Value::float64(0.5));
    g.add_edge_record("weighted", ShortString("knows"), std::move(w), vb, va);
    return g;
  }

  GraphFixture f_;
};

TEST_F(HasRoad, HasKeepsDropsAndFailsByKind) {
  const graph::ElementRef gone_v = f_.graph().add_vertex_record("gone", {}, {});
  // The edge is a loop on the vertex that is about to go, so removing that one vertex makes both
  // the vertex and the edge reference stale.
  const graph::ElementRef gone_e = f_.graph().add_edge_record(
      "gone-e", ShortString("x"), value::PropertyMap(), gone_v, gone_v);
  // The three traversers are made while their elements still exist. The removal below must stay
  // after them, and before the cases run, for the references to be stale when they are tested.
  const Traverser stale_vertex = GraphFixture::holding(TraverserValue::vertex(graph::to_vertex_ref(gone_v)));
  const Traverser stale_edge = GraphFixture::holding(TraverserValue::edge(graph::to_edge_ref(gone_e)));
  const Traverser meta_of_gone = GraphFixture::holding(
      TraverserValue::vertex_property("meta", graph::to_vertex_ref(gone_v), false));
  ASSERT_TRUE(f_.graph().remove_vertex(gone_v).has_value());

  // A record traverser with the fields "a" and "b" in that order. Keys and values are separate
  // lists matched by position, so both need the same length.
  const auto record = [](Value a, Value b) {
    auto keys = std::make_shared<const value::RecordKeys>(value::RecordKeys{"a", "b"});
    value::TraverserValueList values;
    values.push_back(TraverserValue::computed(std::move(a)));
    values.push_back(TraverserValue::computed(std::move(b)));
    return GraphFixture::holding(TraverserValue::record(std::move(keys), std::move(values)));
  };
  // The text stops just after the opening quote of the actual kind. A case appends the kind and
  // the closing quote, as in kKinds + "array'".
  const std::string kKinds =
      "Cast exception: expected type [computed or vertexProperty or edgeProperty or vertex or "
      "edge], got type '";
  struct Case {
    const char* name;
    HasStep step;
    Traverser t;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"equal string", HasStep("name", S("ann")), f_.at_v("a"), "keep"});
  cases.push_back({"missing key", HasStep("name", S("ann")), f_.at_v("b"), "drop"});
  // The stored value is the float 29.0 and the step holds the integer 29. HasStep compares without
  // converting, so this drops, whereas the same pair under P.eq in the next test is kept.
  cases.push_back({"int never equals float", HasStep("score", Value::integer(29)), f_.at_v("a"), "drop"});
  cases.push_back({"float never equals int", HasStep("age", Value::float64(29.0)), f_.at_v("a"), "drop"});
  value::ValueList ab;
  ab.push_back(S("a"));
  ab.push_back(S("b"));
  value::ValueList ba;
  ba.push_back(S("b"));
  ba.push_back(S("a"));
  cases.push_back({"same list", HasStep("tags", Value::list(std::move(ab))), f_.at_v("a"), "keep"});
  // The stored list is ["a", "b"]. The same items as ["b", "a"] are unequal, so lists compare item
  // by item in order and not as sets.
  cases.push_back({"list order counts", HasStep("tags", Value::list(std::move(ba))), f_.at_v("a"), "drop"});
  cases.push_back({"dotted key is one name", HasStep("a.b", Value::integer(5)), f_.at_v("a"), "keep"});
  // "k" sits one level down, in "meta". With the vertex as the current object the key is looked up
  // among the vertex's own properties, so nothing is found and the traverser drops.
  cases.push_back({"no descent into objects", HasStep("k", Value::integer(1)), f_.at_v("a"), "drop"});
  cases.push_back({"stale vertex drops", HasStep("name", S("ann")), stale_vertex, "drop"});
  // A stale edge is an error while the stale vertex above is a quiet drop. The two cases stand
  // together to hold that difference in place.
  cases.push_back({"stale edge fails", HasStep("name", S("ann")), stale_edge,
                   "Cast exception: expected type [edge], got type 'null'"});
  cases.push_back({"edge without properties", HasStep("weight", Value::float64(0.5)), f_.at_e("bare"), "drop"});
  cases.push_back({"edge property", HasStep("weight", Value::float64(0.5)), f_.at_e("weighted"), "keep"});
  cases.push_back({"computed object", HasStep("a", Value::integer(1)),
                   GraphFixture::holding(TraverserValue::computed(object({{"a", Value::integer(1)}}))), "keep"});
  cases.push_back({"computed object without key", HasStep("b", Value::integer(1)),
                   GraphFixture::holding(TraverserValue::computed(object({{"a", Value::integer(1)}}))), "drop"});
  // A string has no keys to look in, so this is an error and not a drop. A drop is kept for values
  // that could have held the key, as in the case above.
  cases.push_back({"computed scalar", HasStep("a", Value::integer(1)),
                   GraphFixture::holding(TraverserValue::computed(S("x"))),
                   "Cast exception: expected type [object], got type 'string'"});
  // The property reference makes the object {"k": 1} the current object, so the key that was out
  // of reach from the vertex is found here.
  cases.push_back({"object inside a property", HasStep("k", Value::integer(1)),
                   GraphFixture::holding(TraverserValue::vertex_property("meta", f_.v("a"), false)), "keep"});
  cases.push_back({"scalar property", HasStep("k", Value::integer(1)),
                   GraphFixture::holding(TraverserValue::vertex_property("name", f_.v("a"), true)),
                   "Cast exception: expected type [object], got type 'string'"});
  // The reference outlived its vertex. Unlike the stale vertex itself, which drops, it fails, and
  // the message names the property's own key, not the key "k" that the step asked for.
  cases.push_back({"property of a removed vertex", HasStep("k", Value::integer(1)), meta_of_gone,
                   "Property 'meta' not found on element type 'vertex'"});
  cases.push_back({"record field", HasStep("a", Value::integer(1)), record(Value::integer(1), Value::integer(2)), "keep"});
  cases.push_back({"record field unequal", HasStep("b", Value::integer(1)), record(Value::integer(1), Value::integer(2)), "drop"});
  // A record with the fields "a" and "b" asked for "c" drops like an object without the key; a
  // missing field is no error.
  cases.push_back({"record without field", HasStep("c", Value::integer(1)), record(Value::integer(1), Value::integer(2)), "drop"});
  cases.push_back({"array", HasStep("a", Value::integer(1)),
                   GraphFixture::holding(TraverserValue::array({})), kKinds + "array'"});
  for (const Case& c : cases) {
    // The case name is added to the failure message, since the line number is the same for the
    // whole table.
    EXPECT_EQ(outcome(c.step, f_.ctx, c.t), c.expected) << c.name;
  }
}

TEST_F(HasRoad, HasPTestsTheWholeValueWithNumbersAcrossKinds) {
  const auto has_p = [](const char* key, Predicate p) { return HasPStep(key, std::move(p)); };
  struct Case {
    const char* name;
    HasPStep step;
    Traverser t;
    const char* expected;
  };
  std::vector<Case> cases;
  // The stored 29.0 passes P.eq with the integer 29, because predicates compare numbers by value
  // across kinds.
  cases.push_back({"int against float", has_p("score", Predicate::eq(PredicateOperand::integer(29))), f_.at_v("a"), "keep"});
  cases.push_back({"list is not unfolded", has_p("tags", Predicate::eq(PredicateOperand::string("a"))), f_.at_v("a"), "drop"});
  // Read with the case above: neq passes on the whole list ["a", "b"], which shows that the list
  // was found and tested. The drop under eq is thus a real inequality and not a missing key.
  cases.push_back({"list is unequal", has_p("tags", Predicate::neq(PredicateOperand::string("a"))), f_.at_v("a"), "keep"});
  // An absent value does not reach the comparison as a null or a zero; the traverser drops.
  cases.push_back({"missing key", has_p("age", Predicate::gt(PredicateOperand::integer(1))), f_.at_v("b"), "drop"});
  cases.push_back({"field of an object property", has_p("k", Predicate::eq(PredicateOperand::integer(1))),
                   GraphFixture::holding(TraverserValue::vertex_property("meta", f_.v("a"), false)), "keep"});
  cases.push_back({"number property", has_p("k", Predicate::eq(PredicateOperand::integer(1))),
                   GraphFixture::holding(TraverserValue::vertex_property("age", f_.v("a"), false)),
                   "Cast exception: expected type [object], got type 'int64'"});
  // A stored "id" is an ordinary property, not the element's id.
  cases.push_back({"stored id", has_p("id", Predicate::eq(PredicateOperand::string("stored id"))), f_.at_v("a"), "keep"});
  // The element's id is "a", yet the property holds "stored id", so P.eq("a") must drop.
  cases.push_back({"not the element id", has_p("id", Predicate::eq(PredicateOperand::string("a"))), f_.at_v("a"), "drop"});
  cases.push_back({"edge without properties", has_p("weight", Predicate::gt(PredicateOperand::integer(0))),
                   f_.at_e("bare"), "drop"});
  cases.push_back({"path", has_p("name", Predicate::eq(PredicateOperand::string("x"))),
                   GraphFixture::holding(TraverserValue::path({})),
                   "Cast exception: expected type [computed or vertexProperty or edgeProperty or vertex or "
                   "edge], got type 'path'"});
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.step, f_.ctx, c.t), c.expected) << c.name;
  }
  // A property removed after the traverser was made names its own key.
  const Traverser meta = GraphFixture::holding(TraverserValue::vertex_property("meta", f_.v("a"), false));
  // The vertex stays live here and only its property goes. The result is the same message as for a
  // removed vertex, because the reference reads the property when the step runs, not when the
  // traverser is made.
  ASSERT_TRUE(f_.graph().remove_vertex_property(graph::to_element_ref(f_.v("a")), "meta").has_value());
  EXPECT_EQ(outcome(has_p("k", Predicate::eq(PredicateOperand::integer(1))), f_.ctx, meta),
            "Property 'meta' not found on element type 'vertex'");
}

TEST(HasSteps, ModernGraph) {
  GraphFixture f;
  EXPECT_EQ(kept(f, HasStep("name", S("lop"))), std::vector<std::string>{"3"});
  // The comparison is strict, and a vertex without an "age" drops without an error, so a mixed set
  // of vertices can be filtered by a key that some of them lack.
  EXPECT_EQ(kept(f, HasPStep("age", Predicate::gt(PredicateOperand::integer(30)))),
            (std::vector<std::string>{"4", "6"}));
  EXPECT_EQ(kept(f, HasPStep("lang", Predicate::eq(PredicateOperand::string("java")))),
            (std::vector<std::string>{"3", "5"}));
}

TEST(HasSteps, LabelModeComparesWithTheLabelledValue) {
  GraphFixture f;
  value::PathArena& arena = f.ctx.path_arena;
  // The operand of eq may name a path label. With "java" as a label on the path, the property is
  // compared with the value labelled "java", which is the vertex itself, and no "lang" text equals
  // a vertex.
  const HasPStep eq_java("lang", Predicate::eq(PredicateOperand::string("java")));
  // An item of within stays a literal string even when a label of that name exists, so the same
  // path changes nothing for this step.
  const HasPStep within_java("lang", Predicate::within({PredicateOperand::string("java")}));
  const auto labels = std::make_shared<const std::vector<ShortString>>(std::vector<ShortString>{"java"});
  std::vector<std::string> eq_kept, within_kept;
  for (Traverser& t : f.all_vertices()) {
    // v().as("java"): each vertex labelled on its own path.
    Result<PathRef> ref = value::push_path_arena_entry(arena, kNoPath, t.value, labels);
    // The entry has no parent and holds the vertex under the label. The traverser must carry the
    // returned reference before test() runs, or the label could not be found.
    ASSERT_TRUE(ref.has_value());
    t.path = *ref;
    if (*eq_java.test(f.ctx, t)) eq_kept.push_back(f.text(t.value));
    if (*within_java.test(f.ctx, t)) within_kept.push_back(f.text(t.value));
  }
  EXPECT_TRUE(eq_kept.empty());
  EXPECT_EQ(within_kept, (std::vector<std::string>{"3", "5"}));
  // The requirement follows the same split: eq asks for the label "java" to be kept on paths,
  // while within needs no path at all.
  EXPECT_EQ(eq_java.path_requirement(), PathRequirement::of_labels({"java"}));
  EXPECT_EQ(within_java.path_requirement(), PathRequirement::none());
}

TEST(HasSteps, ScriptFormsAndCopies) {
  EXPECT_EQ(HasStep("name", S("lop")).describe(), "has(\"name\", \"lop\")");
  EXPECT_EQ(HasStep("tags", object({{"a", Value::integer(1)}})).describe(), "has(\"tags\", {\"a\":1})");
  EXPECT_EQ(HasPStep("age", Predicate::gt(PredicateOperand::integer(30))).describe(),
            "has(\"age\", P.gt(30))");
  // The quote inside the key is escaped, and the float 1 is written as 1.0, so that its kind can
  // be told from the integer 1.
  EXPECT_EQ(HasPStep("a\"b", Predicate::eq(PredicateOperand::float64(1))).describe(),
            "has(\"a\\\"b\", P.eq(1.0))");
  // The key is six characters over what is shown: 64 of the 70 are printed, then an ellipsis and
  // the full length.
  const std::string long_key(70, 'k');
  EXPECT_EQ(HasStep(long_key, Value::null()).describe(),
            "has(\"" + std::string(64, 'k') + "\u2026\" (70 chars), null)");

  const HasStep has("name", S("lop"));
  const std::unique_ptr<FilterStep> copy = has.clone();
  EXPECT_EQ(copy->describe(), has.describe());
  const auto pair = has.filter_property_value();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first.view(), "name");
  EXPECT_EQ(value::value_script_text(pair->second), "\"lop\"");
  // A predicate is not a single value to be equal to, so this step offers no pair for folding into
  // the source step.
  EXPECT_FALSE(HasPStep("age", Predicate::gt(PredicateOperand::integer(30))).filter_property_value());
  // Neither step takes by().
  EXPECT_TRUE(HasStep("a", Value::null()).accept_by(ByProjection::property("x"), "by"));
}

TEST(HasSteps, KeptTraverserPassesWithItsWholeBulk) {
  GraphFixture f;
  const HasStep has("name", S("lop"));
  // The seven merged traversers are tested once and counted together: the answer is the whole bulk
  // of 7 or 0, with nothing in between.
  EXPECT_EQ(*has.keep_count(f.ctx, f.at_v("3", 7)), 7u);
  EXPECT_EQ(*has.keep_count(f.ctx, f.at_v("1", 7)), 0u);
}

}  // namespace
}  // namespace knotwarden::traversal::step
