/*
 * Checks compare_with_operand, traverser_value_text and test_predicate on values read through a
 * fake graph. A shared fixture builds a small graph that includes a removed vertex, a vertex
 * without an id and an edge without a label, and the tests put tokens, property references, path
 * properties and computed values over it. Predicate results are folded into text, so that a plain
 * false and a failed read stay apart in the expectations. Later tests cover skipped children of
 * and / or, type tests, path labels and compressed text that does not decode.
 */
#include "knotwarden/value/predicate/traverser_predicate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/value/predicate/internal/fake_predicate_context_for_testing.hpp"
#include "knotwarden/value/property_type.hpp"
#include "knotwarden/value/testing/damaged_text.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::value {
namespace {

using namespace test_values;

using Op = PredicateOperand;
using K = PredicateKind;


// GoogleTest builds a new fixture for each TEST_F, so a path label or an element added by one test
// is not seen by another.
class TraverserPredicateTest : public ::testing::Test {
 protected:
  TraverserPredicateTest() {
    // The ages 29 and 32 and the weight 0.5 are numbers the expectations rely on. No vertex stores
    // "x", which makes it the missing property of the tests.
    marko = g.add_vertex("v1", {"person"}, Props({{"age", Value::integer(29)}, {"name", Str("marko")}}));
    josh = g.add_vertex("v2", {"person", "dev"}, Props({{"age", Value::integer(32)}}));
    // The reference outlives the removal, so `gone` is stale: an age of 1 was stored, yet reading
    // it is expected to give null, not 1.
    gone = g.add_vertex("v9", {"person"}, Props({{"age", Value::integer(1)}}));
    g.remove(gone);
    // This vertex still exists but has neither label nor id. Reading its id fails with a different
    // message from that of a removed vertex.
    anon = g.add_vertex("v0", {}, {});
    g.set_no_id(anon);
    knows = g.add_edge("e1", {"knows"}, Props({{"weight", Value::float64(0.5)}}));
    unlabelled = g.add_edge("e2", {}, {});
  }

  // Folds the three outcomes into one string, so a single EXPECT_EQ tells false from a failed test
  // and can check the message too. By default there is no path and label resolution is off.
  std::string run(const Predicate& p, const TraverserValue& v, PathRef path = kNoPath,
                  bool labels = false) {
    const Result<bool> r = test_predicate(p, g, v, path, labels);
    if (!r.has_value()) return "error: " + r.error()->message();
    return *r ? "true" : "false";
  }

  internal::FakePredicateContext g;
  VertexRef marko, josh, gone, anon;
  EdgeRef knows, unlabelled;
};

TEST_F(TraverserPredicateTest, CompareWithOperand) {
  // Each row must yield an order, not an error; `name` identifies the row in failure output.
  struct Case {
    std::string name;
    TraverserValue v;
    Op operand;
    OperandOrder want;
  };
  // Numbers compare as numbers: the path property 2 is kLess than 10, though the text "2" sorts
  // after "10". A missing or stale property reads as null and equals a null operand, whereas a
  // missing label is not comparable even with null. A vertex reference does not stand for its id
  // here, so marko against "v1" is kNotComparable.
  const std::vector<Case> cases = {
      {"id text", TraverserValue::vertex_property("id", marko, PropertyRefForm::kToken), Op::string("v1"), OperandOrder::kEqual},
      {"id vs number", TraverserValue::vertex_property("id", marko, PropertyRefForm::kToken), Op::integer(1),
       OperandOrder::kNotComparable},
      {"label", TraverserValue::vertex_property("label", josh, PropertyRefForm::kToken), Op::string("person"),
       OperandOrder::kEqual},
      {"stale label", TraverserValue::vertex_property("label", gone, PropertyRefForm::kToken), Op::string("person"),
       OperandOrder::kNotComparable},
      {"no label", TraverserValue::vertex_property("label", anon, PropertyRefForm::kToken), Op::null(),
       OperandOrder::kNotComparable},
      {"property", TraverserValue::vertex_property("age", marko, true), Op::integer(30),
       OperandOrder::kLess},
      {"missing property is null", TraverserValue::vertex_property("x", marko, true), Op::null(),
       OperandOrder::kEqual},
      {"missing vs 1", TraverserValue::vertex_property("x", marko, true), Op::integer(1),
       OperandOrder::kNotComparable},
      {"stale property is null", TraverserValue::vertex_property("age", gone, true), Op::null(),
       OperandOrder::kEqual},
      {"edge label", TraverserValue::edge_property("label", knows, PropertyRefForm::kToken), Op::string("knows"),
       OperandOrder::kEqual},
      {"unlabelled edge", TraverserValue::edge_property("label", unlabelled, PropertyRefForm::kToken), Op::null(),
       OperandOrder::kNotComparable},
      {"edge property", TraverserValue::edge_property("weight", knows, true), Op::float64(0.25),
       OperandOrder::kGreater},
      {"path property", TraverserValue::path_property("a", Value::integer(2)), Op::integer(10),
       OperandOrder::kLess},
      {"vertex reference", TraverserValue::vertex(marko), Op::string("v1"),
       OperandOrder::kNotComparable},
      {"array", TraverserValue::array({}), Op::integer(1), OperandOrder::kNotComparable},
  };
  for (const Case& c : cases) {
    const auto r = compare_with_operand(g, c.v, c.operand);
    // The assertion ends the test before *r is read from an error, while a wrong order below still
    // lets the remaining rows run.
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // An id that cannot be read fails the comparison instead of giving kNotComparable, so the two id
  // errors stand outside the table, whose loop requires a value. The label of the same removed
  // vertex is only not comparable.
  const auto stale_id = compare_with_operand(g, TraverserValue::vertex_property("id", gone, PropertyRefForm::kToken),
                                             Op::string("v9"));
  ASSERT_FALSE(stale_id.has_value());
  EXPECT_EQ(stale_id.error()->message(),
            "The vertex was removed earlier in this query; its id, label and value are no longer "
            "available");
  const auto no_id =
      compare_with_operand(g, TraverserValue::vertex_property("id", anon, PropertyRefForm::kToken), Op::string("x"));
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(no_id.error()->message(), "Invalid element state: vertex has no id");
}

TEST_F(TraverserPredicateTest, TextOfTraverserValues) {
  auto text = [&](const TraverserValue& v) -> std::string {
    auto r = traverser_value_text(g, v);
    if (!r) return "error";
    return *r ? std::string((*r)->get()) : "<none>";
  };
  // The vertex itself has no text, though its id token below gives "v1". In the same way the
  // integers 3 and 29 are not turned into digits.
  EXPECT_EQ(text(TraverserValue::vertex(marko)), "<none>");
  EXPECT_EQ(text(TraverserValue::path_property("n", Value::integer(3))), "<none>");
  EXPECT_EQ(text(TraverserValue::path_property("n", Str("abc"))), "abc");
  EXPECT_EQ(text(TraverserValue::vertex_property("name", marko, true)), "marko");
  EXPECT_EQ(text(TraverserValue::vertex_property("age", marko, true)), "<none>");
  EXPECT_EQ(text(TraverserValue::vertex_property("id", marko, PropertyRefForm::kToken)), "v1");
  EXPECT_EQ(text(TraverserValue::edge_property("label", knows, PropertyRefForm::kToken)), "knows");
  EXPECT_EQ(text(TraverserValue::vertex_property("id", gone, PropertyRefForm::kToken)), "error");
}

TEST_F(TraverserPredicateTest, LeavesOnGraphValues) {
  const TraverserValue missing = TraverserValue::vertex_property("x", marko, true);
  const TraverserValue v1 = TraverserValue::vertex(marko);
  EXPECT_EQ(run(Predicate::eq(Op::null()), missing), "true");
  EXPECT_EQ(run(Predicate::eq(Op::integer(1)), missing), "false");
  EXPECT_EQ(run(Predicate::neq(Op::null()), missing), "false");
  // A missing property has no text, and a negated text predicate holds on a value without text, as
  // not_regex does on the vertex below.
  EXPECT_EQ(run(Predicate::unary(K::kNotStartingWith, Op::string("a")), missing), "true");
  // A vertex and a number are not comparable: the order test fails, while neq, as the negation of
  // eq, holds.
  EXPECT_EQ(run(Predicate::lt(Op::integer(5)), v1), "false");
  EXPECT_EQ(run(Predicate::neq(Op::integer(5)), v1), "true");
  EXPECT_EQ(run(Predicate::not_regex(*build_regex(".")), v1), "true");
  // The id of marko starts with "v", but the reference offers no text to match; the same pattern
  // holds on the id token in the next check.
  EXPECT_EQ(run(Predicate::regex(*build_regex("^v")), v1), "false");
  EXPECT_EQ(run(Predicate::regex(*build_regex("^v")),
                TraverserValue::vertex_property("id", marko, PropertyRefForm::kToken)),
            "true");
  EXPECT_EQ(run(Predicate::unary(K::kContaining, Op::string("ar")),
                TraverserValue::vertex_property("name", marko, true)),
            "true");
  // The match is the second item, so a first miss must not end the search.
  EXPECT_EQ(run(Predicate::within({Op::string("v2"), Op::string("v1")}),
                TraverserValue::vertex_property("id", marko, PropertyRefForm::kToken)),
            "true");
  // Stale elements: "id" fails, "label" is not comparable, properties read null.
  EXPECT_EQ(run(Predicate::eq(Op::string("v9")), TraverserValue::vertex_property("id", gone, PropertyRefForm::kToken)),
            "error: The vertex was removed earlier in this query; its id, label and value are no "
            "longer available");
  EXPECT_EQ(run(Predicate::neq(Op::string("person")),
                TraverserValue::vertex_property("label", gone, PropertyRefForm::kToken)),
            "true");
  EXPECT_EQ(run(Predicate::eq(Op::null()), TraverserValue::vertex_property("age", gone, true)),
            "true");
}

TEST_F(TraverserPredicateTest, ErrorsAndShortCuts) {
  // Comparing this id with "x" has to read the id of a removed vertex and fails. A result of true
  // or false below therefore shows that the failing leaf was not evaluated.
  const TraverserValue stale_id = TraverserValue::vertex_property("id", gone, PropertyRefForm::kToken);
  const Predicate failing = Predicate::eq(Op::string("x"));
  const Predicate falsy = Predicate::eq(Op::integer(0));
  // The left child is tested first and its error is the result; the right child cannot replace it
  // with false.
  EXPECT_EQ(run(Predicate::and_(failing, falsy), stale_id).substr(0, 6), "error:");
  // A type test on an id token does not fail on the removed vertex. Its false decides the and()
  // here, and its true decides the or() below, before the failing leaf is reached.
  EXPECT_EQ(run(Predicate::and_(Predicate::type_of(GType::shape(GType::Shape::kNumber)), failing),
                stale_id),
            "false");
  EXPECT_EQ(run(Predicate::or_(Predicate::type_of(GType::string_type()), failing), stale_id),
            "true");
  // An empty list leaves nothing to compare with, so the answer is false without the error of a
  // failed id read.
  EXPECT_EQ(run(Predicate::within({}), stale_id), "false");
  // Negation passes the error on instead of turning it into true.
  EXPECT_EQ(run(Predicate::not_(failing), stale_id).substr(0, 6), "error:");
}

TEST_F(TraverserPredicateTest, TypeTests) {
  auto type_of = [](GType t) { return Predicate::type_of(std::move(t)); };
  const GType vertex = GType::element(GType::Element::kVertex);
  const GType map = GType::shape(GType::Shape::kMap);
  const GType list = GType::shape(GType::Shape::kList);
  TraverserValueMap obj;
  obj.insert(TraverserValue::computed(Str("k")), TraverserValue::computed(Value::integer(1)));
  const TraverserValue object = TraverserValue::object(std::move(obj));
  // The list mixes a computed 1 with a reference to the stored age 29, so the typed array tests
  // below also cover an item read through the graph.
  TraverserValueList items;
  items.push_back(TraverserValue::computed(Value::integer(1)));
  items.push_back(TraverserValue::vertex_property("age", marko, true));
  const TraverserValue array = TraverserValue::array(std::move(items));
  const GType int_array =
      GType::property(PropertyType::array_of(PropertyType::scalar(PropertyTypeKind::Int64)));
  const GType str_array =
      GType::property(PropertyType::array_of(PropertyType::scalar(PropertyTypeKind::String)));

  EXPECT_EQ(run(type_of(vertex), TraverserValue::vertex(marko)), "true");
  // A vertex held as a plain value is not a reference into the graph and fails the element type
  // test; so does a property of a vertex.
  EXPECT_EQ(run(type_of(vertex), TraverserValue::computed(Value::vertex(Props({})))), "false");
  EXPECT_EQ(run(type_of(vertex), TraverserValue::vertex_property("age", marko, true)), "false");
  EXPECT_EQ(run(type_of(GType::element(GType::Element::kEdge)), TraverserValue::edge(knows)), "true");
  EXPECT_EQ(run(type_of(GType::null_type()), TraverserValue::vertex_property("x", marko, true)), "true");
  EXPECT_EQ(run(type_of(GType::null_type()), TraverserValue::vertex_property("age", gone, true)), "true");
  EXPECT_EQ(run(type_of(GType::int64_type()), TraverserValue::vertex_property("age", marko, true)), "true");
  // An id token counts as a string even when the id itself can no longer be read.
  EXPECT_EQ(run(type_of(GType::string_type()), TraverserValue::vertex_property("id", gone, PropertyRefForm::kToken)), "true");
  EXPECT_EQ(run(type_of(map), object), "true");
  EXPECT_EQ(run(type_of(GType::property(PropertyType::scalar(PropertyTypeKind::Object))), object),
            "true");
  EXPECT_EQ(run(type_of(list), object), "false");
  EXPECT_EQ(run(type_of(list), array), "true");
  // The item type matters: both items are 64-bit integers, so the same array passes as an integer
  // array and fails as a string array.
  EXPECT_EQ(run(type_of(int_array), array), "true");
  EXPECT_EQ(run(type_of(str_array), array), "false");
  EXPECT_EQ(run(type_of(map), TraverserValue::entry(TraverserValue(), TraverserValue())), "false");
  EXPECT_EQ(run(type_of(GType::shape(GType::Shape::kNumber)),
                TraverserValue::path_property("p", Value::float64(1.5))),
            "true");
}

TEST_F(TraverserPredicateTest, PathLabelFormOfEq) {
  const PathRef path = 7;
  // The label "a" now names marko on this path, so eq("a") compares the current vertex with marko:
  // marko passes and josh does not.
  g.label_path(path, "a", TraverserValue::vertex(marko));
  const Predicate eq_a = Predicate::eq(Op::string("a"));
  const Predicate neq_a = Predicate::neq(Op::string("a"));
  EXPECT_EQ(run(eq_a, TraverserValue::vertex(marko), path, true), "true");
  EXPECT_EQ(run(eq_a, TraverserValue::vertex(josh), path, true), "false");
  EXPECT_EQ(run(neq_a, TraverserValue::vertex(josh), path, true), "true");
  // Without the flag the operand is a literal text.
  EXPECT_EQ(run(eq_a, TraverserValue::vertex(marko), path, false), "false");
  EXPECT_EQ(run(eq_a, TraverserValue::computed(Str("a")), path, false), "true");
  // No entry carries the label: a vertex compares by id, anything else as usual.
  EXPECT_EQ(run(Predicate::eq(Op::string("v2")), TraverserValue::vertex(josh), path, true), "true");
  EXPECT_EQ(run(Predicate::eq(Op::string("v2")), TraverserValue::vertex(josh), kNoPath, true),
            "true");
  EXPECT_EQ(run(Predicate::eq(Op::string("b")), TraverserValue::computed(Str("b")), path, true),
            "true");
  // With no label "v9" on the path the vertex falls back to its id, which is gone, so the test
  // fails instead of answering false.
  EXPECT_EQ(run(Predicate::eq(Op::string("v9")), TraverserValue::vertex(gone), path, true).substr(0, 6),
            "error:");
  // Within ignores path labels.
  EXPECT_EQ(run(Predicate::within({Op::string("a")}), TraverserValue::vertex(marko), path, true),
            "false");
}

// A damaged compressed text reached through a stored property, a path
// property or a computed value fails the test; P.eq("") and TextP.regex("^$")
// never hold on it.
TEST_F(TraverserPredicateTest, DamagedCompressedTextIsAnErrorNotTheEmptyText) {
  // Each call builds a fresh value, so the four subjects do not share one.
  const auto bad = [] { return Value::compressed(testing::undecodable_record()); };
  const VertexRef holder = g.add_vertex("v5", {"doc"}, Props({{"body", bad()}}));
  const EdgeRef link = g.add_edge("e5", {"cites"}, Props({{"body", bad()}}));
  auto regex = build_regex("^$");
  // Ends the test before *regex is read if the pattern did not build.
  ASSERT_TRUE(regex.has_value());
  const Predicate preds[] = {Predicate::eq(Op::string("")), Predicate::regex(*regex)};
  const TraverserValue subjects[] = {
      TraverserValue::vertex_property("body", holder, true),
      TraverserValue::edge_property("body", link, true),
      TraverserValue::path_property("body", bad()),
      TraverserValue::computed(bad()),
  };
  for (const Predicate& p : preds) {
    for (const TraverserValue& v : subjects) {
      // The exact message is expected for each of the 2 x 4 pairs, so neither the kind of
      // predicate nor the way the value is reached may change the error.
      EXPECT_EQ(run(p, v),
                "error: compressed property: the value does not decompress")
          << fmt_predicate(p) << " on " << traverser_kind_text(v);
    }
  }
}

}  // namespace
}  // namespace knotwarden::value
