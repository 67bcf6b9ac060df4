/*
 * Checks how named side effects are stored, rendered and turned into graphs, and how declarations
 * on a traversal source fill the table. Most tests build an entry through a factory, change it
 * through its typed view or a put or collect call, and compare the rendered text with a literal. A
 * subgraph entry can be read as a list of edges or by building a graph, and for the second the
 * tests also check when an earlier result is handed out again. The last test covers the access a
 * source asks for when it is given a host graph.
 */
#include "knotwarden/traversal/side_effect_table.hpp"

#include <gtest/gtest.h>

#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/traversal/compiler/source_side_effects.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::traversal {
namespace {

using value::test_values::CI;
using value::test_values::CS;

using step::testing::GraphFixture;
using value::TraverserValue;
using value::Value;


// GoogleTest makes a new fixture object for each test, so `table_` starts empty every time. `f_`
// supplies the traversed graph, its vertices and edges by id text, and the rendering of values.
class SideEffectTableTest : public ::testing::Test {
 protected:
  // Takes the value without checking for an error, so it suits only entries whose read succeeds.
  std::string shown(const SideEffectEntry& e) { return f_.text(side_effect_value(e).value()); }
  GraphFixture f_;
  SideEffectTable table_;
};

TEST_F(SideEffectTableTest, KindNamesFollowTheTagOrder) {
  const std::pair<SideEffectEntry, std::string_view> cases[] = {
      {SideEffectEntry::single_value(CI(1)), "single value"},
      {SideEffectEntry::value_list(), "list"},
      {SideEffectEntry::value_set(), "set"},
      {SideEffectEntry::reduced_value(Operator::kSum, Value::integer(0)), "reduced value"},
      {SideEffectEntry::subgraph(), "subgraph"},
      {SideEffectEntry::group_map(), "group map"},
  };
  // The expected tag counts up from 0 beside the table, so the rows must stand in enumerator
  // order: a single value is 0 and a group map is 5. Moving a kind or adding one in between fails
  // here.
  std::uint8_t tag = 0;
  for (const auto& [entry, name] : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(entry.kind()), tag++);
    EXPECT_EQ(side_effect_kind_name(entry.kind()), name);
  }
}

TEST_F(SideEffectTableTest, NamesMatchByteForByteAndALaterPutReplaces) {
  // insert() hands back the entry it displaced, so a name not yet in the table gives an empty
  // optional.
  EXPECT_FALSE(table_.insert("sg", SideEffectEntry::single_value(CI(1))));
  table_.insert("SG", SideEffectEntry::single_value(CI(2)));
  EXPECT_EQ(shown(*table_.find("sg")), "1");
  EXPECT_EQ(shown(*table_.find("SG")), "2");
  // The replacement may be of another kind: the single value 1 comes back to the caller and a list
  // takes its place under the same name.
  std::optional<SideEffectEntry> old = table_.insert("sg", SideEffectEntry::value_list({CI(3)}));
  ASSERT_TRUE(old);
  EXPECT_EQ(shown(*old), "1");
  EXPECT_EQ(shown(*table_.find("sg")), "[3]");
  // take() moves the entry out and removes its name, which is why the second take() finds nothing.
  std::optional<SideEffectEntry> taken = table_.take("sg");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(table_.contains("sg"));
  EXPECT_FALSE(table_.take("sg"));
}

TEST_F(SideEffectTableTest, ASetKeepsFirstArrivalsOnce) {
  SideEffectEntry e = SideEffectEntry::value_set();
  // The third put repeats "x", so the set stays at two members, in order of first arrival.
  for (std::string_view s : {"x", "y", "x"}) put_side_effect_value(*e.as<ValueSetEffect>(), CS(s));
  EXPECT_EQ(shown(e), "[\"x\", \"y\"]");
  put_side_effect_value(*e.as<ValueSetEffect>(), CS("y"));
  EXPECT_EQ(e.as<ValueSetEffect>()->members.size(), 2u);
  // A vertex and its id text are different members.
  put_side_effect_value(*e.as<ValueSetEffect>(), TraverserValue::vertex(f_.v("1")));
  put_side_effect_value(*e.as<ValueSetEffect>(), CS("1"));
  // Four members: "x", "y", the vertex and the string "1". If members were compared by their
  // rendered or id text, the last two could fall together and give 3.
  EXPECT_EQ(e.as<ValueSetEffect>()->members.size(), 4u);
}

TEST_F(SideEffectTableTest, AReducedValueRendersItsCurrentValueOnly) {
  SideEffectEntry e = SideEffectEntry::reduced_value(Operator::kSum, Value::integer(5));
  // The 7 waits in `pending` and is not yet folded in, so a read shows the seed 5 and not the sum
  // 12. Reading an entry does not run its reduction.
  e.as<ReducedValueEffect>()->pending.push_back(Value::integer(7));
  EXPECT_EQ(shown(e), "5");
}

TEST_F(SideEffectTableTest, AGroupMapRendersEachAccumulatorAndLeavesOutAnUnreducedKey) {
  SideEffectEntry e = SideEffectEntry::group_map();
  GroupMap& g = e.as<GroupMapEffect>()->groups;
  // 2^63 is one more than the largest signed 64-bit integer. The count is held unsigned, and the
  // text expected below is the signed maximum, 9223372036854775807, not a negative number.
  g.find_or_insert(CS("count"), GroupCount{std::uint64_t{1} << 63});
  g.find_or_insert(CS("values"), GroupValues{{CI(1), CI(2)}});
  g.find_or_insert(CS("assigned"), GroupAssigned{CS("a")});
  // Nothing has been reduced for this key, so it has no value to show. The next key uses the same
  // accumulator type with `reduced` set, and that one does appear.
  g.find_or_insert(CS("unreduced"), GroupPending{});
  GroupPending reduced;
  reduced.reduced = CI(9);
  g.find_or_insert(CS("reduced"), std::move(reduced));
  // An equal key finds its place and leaves the accumulator as it was.
  EXPECT_EQ(g.find_or_insert(CS("values"), GroupCount{}), 1u);
  // Keys come out in insertion order, which also explains the 1 above: "count" took position 0 and
  // "values" position 1. The list [1, 2] shows that the empty GroupCount offered for "values" was
  // dropped.
  EXPECT_EQ(shown(e),
            "#{count: 9223372036854775807, values: [1, 2], assigned: \"a\", reduced: 9}");
}

TEST_F(SideEffectTableTest, ASubgraphReadsAsEdgesOrAsANewGraphOfCopies) {
  SideEffectEntry e = SideEffectEntry::subgraph();
  SubgraphEffect& s = *e.as<SubgraphEffect>();
  // collect() returns true only when the edge is new to the entry, so the repeat of edge 0 is
  // refused and two edges remain.
  EXPECT_TRUE(s.collect(f_.e("0")));
  EXPECT_TRUE(s.collect(f_.e("2")));
  EXPECT_FALSE(s.collect(f_.e("0")));
  // The plain read needs no graph and gives the collected edges as an array.
  const TraverserValue edges = side_effect_value(e).value();
  ASSERT_NE(edges.as_array(), nullptr);
  EXPECT_EQ(edges.as_array()->size(), 2u);

  Result<TraverserValue> built = side_effect_value_building_graph(e, f_.graph());
  ASSERT_TRUE(built) << built.error()->message();
  // A reference into `built`, which therefore has to stay alive and unchanged while `g` is
  // compared with later results.
  const value::SharedGraphHandle& g = *built->as_graph();
  graph::ReadGuard guard(*g);
  // Two edges have four ends, but the built graph has three vertices: an end shared by both edges
  // is copied once.
  EXPECT_EQ(guard->live_vertex_count(), 3u);  // 1, 2 and 4
  EXPECT_EQ(guard->live_edge_count(), 2u);
  EXPECT_TRUE(guard->vertex_by_id("4"));
  // A read while nothing changed hands out the same graph, not one built
  // anew per traverser; the entry keeps its edges.
  Result<TraverserValue> again = side_effect_value_building_graph(e, f_.graph());
  ASSERT_TRUE(again);
  // Compares the graph pointers, since two separately built graphs with equal contents would not
  // show any reuse.
  EXPECT_EQ(again->as_graph()->get(), g.get());
  EXPECT_EQ(s.edges.size(), 2u);
  // Another edge, or a change to the traversed graph, builds anew.
  EXPECT_TRUE(s.collect(f_.e("3")));
  Result<TraverserValue> grown = side_effect_value_building_graph(e, f_.graph());
  ASSERT_TRUE(grown);
  EXPECT_NE(grown->as_graph()->get(), g.get());
  // The temporary guard lives until the end of this full expression, long enough for the count to
  // be read under it.
  EXPECT_EQ(graph::ReadGuard(**grown->as_graph())->live_edge_count(), 3u);
  // Opens a unit of work so that the property change below can be undone at the end of the test by
  // passing the same number to rollback_unit().
  const std::uint64_t unit = f_.graph().begin_unit();
  // The set of collected edges stays the same here; only a property of one of them changes. A
  // reuse check that looked at the entry alone would hand out a graph with the old weight.
  ASSERT_TRUE(f_.graph().set_edge_property(graph::to_element_ref(f_.e("0")), "weight",
                                           Value::integer(7)));
  Result<TraverserValue> changed = side_effect_value_building_graph(e, f_.graph());
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->as_graph()->get(), grown->as_graph()->get());
  f_.graph().rollback_unit(unit, graph::RollbackReason{});
}

TEST_F(SideEffectTableTest, AnEmptySubgraphReadsAsAnEmptyGraphUnderTheSchema) {
  graph::GraphSchema schema;
  schema.mode = SchemaMode::kOpen;
  schema.meta = Value::string("m");
  // The schema goes onto the traversed graph, not onto the entry. The build has to carry it over
  // even though there are no edges to copy, so both the mode and the meta value are compared
  // below.
  ASSERT_TRUE(f_.graph().replace_schema(std::move(schema)));
  Result<TraverserValue> built =
      side_effect_value_building_graph(SideEffectEntry::subgraph(), f_.graph());
  ASSERT_TRUE(built) << built.error()->message();
  graph::ReadGuard guard(**built->as_graph());
  EXPECT_EQ(guard->live_vertex_count(), 0u);
  EXPECT_EQ(guard->schema_state()->schema.mode, SchemaMode::kOpen);
  EXPECT_EQ(guard->schema_state()->schema.meta, Value::string("m"));
}

TEST_F(SideEffectTableTest, ASubgraphWithATargetSharesIt) {
  auto target = graph::SharedGraph::make();
  SideEffectEntry e = SideEffectEntry::subgraph(target);
  // With a target the result is the very handle given to the entry, so the caller sees the same
  // graph object and not a copy.
  Result<TraverserValue> built = side_effect_value_building_graph(e, f_.graph());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->as_graph()->get(), target.get());
}

TEST_F(SideEffectTableTest, ARemovedEdgeFailsTheGraphBuild) {
  SideEffectEntry e = SideEffectEntry::subgraph();
  e.as<SubgraphEffect>()->collect(f_.e("0"));
  // The entry refers to the edge and holds no copy of its data, so removing it after collection
  // leaves nothing to copy from. The build reports an error instead of leaving the edge out.
  ASSERT_TRUE(f_.graph().remove_edge(graph::to_element_ref(f_.e("0"))));
  Result<TraverserValue> built = side_effect_value_building_graph(e, f_.graph());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error()->message(),
            "The edge was removed earlier in this query; its id, label and value are no longer "
            "available");
}

TEST_F(SideEffectTableTest, TheKindRefusalNamesKeyKindAndStep) {
  // The key holds a double quote on purpose: it appears as it is between the single quotes, but
  // escaped inside the call form, where it is part of a string literal.
  const Error e = side_effect_kind_error("group_count", "k\"", SideEffectKind::kValueList,
                                         "another group step");
  EXPECT_EQ(e->message(),
            "Query execution error: side effect 'k\"' already holds a list, "
            "group_count(\"k\\\"\") needs an unused key or one another group step fills");
}

TEST_F(SideEffectTableTest, SourceDeclarationsFillTheTableInCallOrder) {
  using compiler::testing::g;
  value::ValueList list;
  list.push_back(Value::integer(1));
  list.push_back(Value::integer(2));
  const auto source = g()
                          .with_side_effect("list", Value::list(std::move(list)))
                          .with_side_effect("five", Value::integer(5))
                          .with_side_effect("twice", Value::integer(1))
                          .with_side_effect("twice", Value::string("later"))
                          .with_side_effect_reduced("sum", Value::integer(0), Operator::kSum)
                          .with_side_effect_set("set", {Value::string("x"), Value::string("y"),
                                                        Value::string("x")})
                          .v();
  ASSERT_TRUE(compiler::declare_source_side_effects(table_, source.source()).has_value());
  // Six declarations give five entries, because "twice" is declared two times and the later one
  // wins.
  EXPECT_EQ(table_.size(), 5u);
  // A declared list value becomes a list entry, while the plain integer under "five" becomes a
  // single value.
  EXPECT_EQ(table_.find("list")->kind(), SideEffectKind::kValueList);
  EXPECT_EQ(shown(*table_.find("list")), "[1, 2]");
  EXPECT_EQ(table_.find("five")->kind(), SideEffectKind::kSingleValue);
  EXPECT_EQ(shown(*table_.find("twice")), "\"later\"");
  EXPECT_EQ(table_.find("sum")->kind(), SideEffectKind::kReducedValue);
  // Nothing has been added yet, so the reduced entry shows its seed.
  EXPECT_EQ(shown(*table_.find("sum")), "0");
  EXPECT_EQ(shown(*table_.find("set")), "[\"x\", \"y\"]");
}

TEST(SourceAccessRequests, AHostGraphGivenToWithSideEffectAsksCreateAndEndsTheExemption) {
  using compiler::testing::g;
  using compiler::testing::Traversal;
  const auto host = graph::SharedGraph::make();
  struct Case {
    const char* name;
    Traversal traversal;
    // Copied into `detached` below; it marks a source that works on the script's own graph.
    bool private_source;
    std::vector<std::string> pending;
    // Expected true only when the source is detached and no declaration brings in a host graph.
    // One host graph is enough to end it, as the fifth case shows.
    bool exempt;
  };
  const Case cases[] = {
      {"no declaration", g().v(), false, {}, false},
      {"no declaration, own graph", g().v(), true, {}, true},
      {"a value declaration", g().with_side_effect("a", Value::integer(1)).v(), true, {}, true},
      {"a host graph", g().with_side_effect_graph("sg", host).v(), false,
       {"with_side_effect: Create Data"}, false},
      {"a host graph into the script's own", g().with_side_effect_graph("sg", host).v(), true,
       {"with_side_effect: Create Data"}, false},
      {"the script's own graph", g().with_side_effect_graph("sg", host, true).v(), true, {}, true},
      {"two host graphs ask once",
       g().with_side_effect_graph("a", host).with_side_effect_graph("b", host).v(), false,
       {"with_side_effect: Create Data"}, false},
  };
  for (const Case& c : cases) {
    compiler::ScriptGraphTraversalSource source = c.traversal.source();
    // The case table is const, so the flag is set on a copy of its source.
    source.detached = c.private_source;
    const compiler::SourceAccessRequests r = compiler::source_access_requests(source);
    std::vector<std::string> pending;
    // Joins step and request into one text, so that a mismatch prints readably and a duplicate
    // request would show up as an extra element.
    for (const auto& [step, request] : r.pending) pending.push_back(step + ": " + request.text());
    EXPECT_EQ(pending, c.pending) << c.name;
    EXPECT_EQ(r.writes_exempt, c.exempt) << c.name;
  }
}

}  // namespace
}  // namespace knotwarden::traversal
