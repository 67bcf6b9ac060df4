#include "knotwarden/graph/traversal_graph.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "knotwarden/base/os/growing_table.hpp"
#include "knotwarden/base/os/process_memory.hpp"
#include "knotwarden/graph/edge_column_along.hpp"
#include "knotwarden/graph/label_rules.hpp"
#include "knotwarden/graph/property_column.hpp"
#include "knotwarden/graph/internal/test_support.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::graph {
namespace {

using testing::dump;
using testing::label_members;
using testing::msg;
using testing::props;
using testing::vid;

TEST(AutoIds, SequencesAreIndependentAndExplicitNumericIdsRaiseThem) {
  TraversalGraph g;
  EXPECT_EQ(vid(g, g.add_vertex(std::nullopt, {}, {})), "1");
  EXPECT_EQ(vid(g, g.add_vertex(std::nullopt, {}, {})), "2");
  const ElementRef a = *g.vertex_by_id("1");
  const auto e = g.add_edge(std::nullopt, std::nullopt, a, a, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(g.edge(*e)->id, "1");

  ASSERT_TRUE(g.add_vertex(ShortString("7"), {}, {}));
  EXPECT_EQ(vid(g, g.add_vertex(std::nullopt, {}, {})), "8");
  ASSERT_TRUE(g.add_vertex(ShortString("+20"), {}, {}));
  EXPECT_EQ(g.vertex_sequence(), 20u);
  // Ids that are not numbers are ids all the same, but leave the sequence.
  for (const char* id : {"-30", "30a", "abc", ""}) {
    ASSERT_TRUE(g.add_vertex(ShortString(id), {}, {})) << id;
  }
  EXPECT_EQ(g.vertex_sequence(), 20u);
}

TEST(AutoIds, TakenNumbersAreSkippedAndConsumed) {
  TraversalGraph g;
  ASSERT_TRUE(g.add_vertex(std::nullopt, {}, {}));  // "1"
  ASSERT_TRUE(g.add_vertex(ShortString("2"), {}, {}));
  g.set_vertex_sequence(1);
  EXPECT_EQ(vid(g, g.add_vertex(std::nullopt, {}, {})), "3");
  EXPECT_EQ(g.vertex_sequence(), 3u);
}

// Ids enter an index without raising its sequence through raw insertions
// (loaders, replay, undo) and stay when the sequence is set back: the draw
// must still find them, for either kind. "007" denotes 7 but is not the
// text "7", so 7 is handed out.
TEST(AutoIds, NumbersTakenBehindTheSequenceAreSkipped) {
  for (const bool edges : {false, true}) {
    TraversalGraph g;
    const ElementRef v = g.add_vertex_record("v", {}, {});
    const auto raw = [&](const char* id) {
      if (edges) {
        g.add_edge_record(id, std::nullopt, {}, v, v);
      } else {
        g.add_vertex_record(id, {}, {});
      }
    };
    const auto draw = [&]() -> std::string {
      if (!edges) return vid(g, g.add_vertex(std::nullopt, {}, {}));
      const auto e = g.add_edge(std::nullopt, std::nullopt, v, v, {});
      return e ? g.edge(*e)->id.str() : "<error: " + msg(e.error()) + ">";
    };
    for (const char* id : {"2", "4", "007"}) raw(id);
    std::vector<std::string> drawn;
    for (int i = 0; i < 4; ++i) drawn.push_back(draw());
    EXPECT_EQ(drawn, (std::vector<std::string>{"1", "3", "5", "6"})) << edges;
    if (edges) {
      g.set_edge_sequence(0);
    } else {
      g.set_vertex_sequence(0);
    }
    EXPECT_EQ(draw(), "7") << edges;
    EXPECT_EQ(draw(), "8") << edges;
  }
}

TEST(AutoIds, DuplicateIdIsRefusedAndLeavesTheSequence) {
  TraversalGraph g;
  ASSERT_TRUE(g.add_vertex(ShortString("50"), {}, {}));
  g.set_vertex_sequence(10);
  auto dup = g.add_vertex(ShortString("50"), {}, {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(msg(dup.error()), "Vertex with ID '50' already exists in the graph");
  EXPECT_EQ(g.vertex_sequence(), 10u);

  const ElementRef v = *g.vertex_by_id("50");
  ASSERT_TRUE(g.add_edge(ShortString("e"), std::nullopt, v, v, {}));
  auto dup_edge = g.add_edge(ShortString("e"), std::nullopt, v, v, {});
  ASSERT_FALSE(dup_edge);
  EXPECT_EQ(msg(dup_edge.error()), "Edge with ID 'e' already exists in the graph");
  ASSERT_TRUE(g.add_edge(ShortString("60"), std::nullopt, v, v, {}));
  g.set_edge_sequence(0);
  auto dup_numeric = g.add_edge(ShortString("60"), std::nullopt, v, v, {});
  ASSERT_FALSE(dup_numeric);
  EXPECT_EQ(msg(dup_numeric.error()), "Edge with ID '60' already exists in the graph");
  EXPECT_EQ(g.edge_sequence(), 0u);
}

// The duplicate check of an edge's text id is the id index's own insert,
// under the slot the edge is about to take: at every count across the
// index's growth points, a repeat of any earlier id is refused and leaves
// the graph (its edges, their order, its memory) as it was, and a new edge
// in a slot a removal freed is found by its id.
TEST(AutoIds, ARepeatedTextEdgeIdIsRefusedByTheIndexInsert) {
  TraversalGraph g;
  const ElementRef v = *g.add_vertex(ShortString("v"), {}, {});
  const auto order = [&] {
    std::string out;
    for (const std::uint32_t slot : g.edge_id_order()) {
      out += std::string(g.edge(*g.edge_at(slot))->id.view()) + " ";
    }
    return out;
  };
  for (int n = 0; n < 120; ++n) {
    const std::string id = "e" + std::to_string(n);
    ASSERT_TRUE(g.add_edge(ShortString(id), std::nullopt, v, v, {})) << id;
    const std::string before = order();
    const std::uint64_t bytes = g.memory_total_bytes();
    const std::string again = "e" + std::to_string(n * 7 % (n + 1));
    auto dup = g.add_edge(ShortString(again), std::nullopt, v, v, {});
    ASSERT_FALSE(dup) << again;
    EXPECT_EQ(msg(dup.error()), "Edge with ID '" + again + "' already exists in the graph");
    EXPECT_EQ(g.live_edge_count(), static_cast<std::uint64_t>(n + 1));
    EXPECT_EQ(order(), before) << again;
    EXPECT_EQ(g.memory_total_bytes(), bytes) << again;
  }
  for (const char* gone : {"e3", "e40", "e119"}) {
    ASSERT_TRUE(g.remove_edge(*g.edge_by_id(gone)));
    const std::string reused = std::string("r") + gone;
    const ElementRef r = *g.add_edge(ShortString(reused), std::nullopt, v, v, {});
    EXPECT_EQ(g.edge_by_id(reused), r) << reused;
    EXPECT_FALSE(g.edge_by_id(gone)) << gone;
    EXPECT_FALSE(g.add_edge(ShortString(reused), std::nullopt, v, v, {})) << reused;
  }
}

// A vertex's id is checked by the id index's own insert too, whether it
// comes alone (add_vertex) or in a run placed on threads (add_vertices):
// at every count across the index's growth points a repeat of an earlier
// id, or of one earlier in the same run, is refused and leaves the graph
// (its vertices, their order, and for a vertex alone its memory) as it
// was; a vertex in a slot a removal freed is found by its id.
TEST(AutoIds, ARepeatedTextVertexIdIsRefusedByTheIndexInsert) {
  const auto order = [](const TraversalGraph& g) {
    std::string out;
    for (const std::uint32_t slot : g.vertex_id_order()) out += std::string(g.vertex(*g.vertex_at(slot))->id.view()) + " ";
    return out;
  };
  enum class Road { kAlone, kRun };
  for (const Road road : {Road::kAlone, Road::kRun}) {
    SCOPED_TRACE(road == Road::kAlone ? "add_vertex" : "add_vertices");
    TraversalGraph g;
    const auto add = [&](const std::vector<std::string>& ids, std::size_t& added) -> Status {
      if (road == Road::kAlone) {
        added = 0;
        for (const std::string& id : ids) {
          Result<ElementRef> r = g.add_vertex(ShortString(id), {}, {});
          if (!r) return fail(std::move(r).error());
          ++added;
        }
        return {};
      }
      std::vector<NewVertex> run;
      for (const std::string& id : ids) run.push_back(NewVertex{ShortString(id), {}, {}});
      std::vector<ElementRef> refs(run.size());
      return g.add_vertices(run, 2, refs, added);
    };
    for (int n = 0; n < 120; ++n) {
      std::size_t added = 0;
      const std::string id = "v" + std::to_string(n);
      ASSERT_TRUE(add({id}, added).has_value()) << id;
      const std::string before = order(g);
      const std::uint64_t bytes = g.memory_total_bytes();
      const std::string again = "v" + std::to_string(n * 7 % (n + 1));
      const Status dup = add({again}, added);
      ASSERT_FALSE(dup.has_value()) << again;
      EXPECT_EQ(msg(dup.error()), "Vertex with ID '" + again + "' already exists in the graph");
      EXPECT_EQ(added, 0u);
      EXPECT_EQ(g.live_vertex_count(), static_cast<std::uint64_t>(n + 1));
      EXPECT_EQ(order(g), before) << again;
      // (A run grows the tables for its vertices before it checks them.)
      if (road == Road::kAlone) {
        EXPECT_EQ(g.memory_total_bytes(), bytes) << again;
      }
    }
    // A repeat inside one run: the ids before it go in, in order.
    std::size_t added = 0;
    const Status dup = add({"w0", "w1", "w2", "w1", "w3"}, added);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(msg(dup.error()), "Vertex with ID 'w1' already exists in the graph");
    EXPECT_EQ(added, 3u);
    EXPECT_TRUE(order(g).ends_with(" v119 w0 w1 w2 ")) << order(g);
    EXPECT_FALSE(g.vertex_by_id("w3"));
    for (const char* gone : {"v3", "v40", "v119"}) {
      ASSERT_TRUE(g.remove_vertex(*g.vertex_by_id(gone)).has_value());
      const std::string reused = std::string("r") + gone;
      ASSERT_TRUE(add({reused}, added).has_value());
      EXPECT_TRUE(g.vertex_by_id(reused)) << reused;
      EXPECT_FALSE(g.vertex_by_id(gone)) << gone;
      EXPECT_FALSE(add({reused}, added).has_value()) << reused;
    }
  }
}

TEST(AutoIds, ExhaustedSequencesFailWithTheirName) {
  TraversalGraph g;
  g.set_vertex_sequence(~std::uint64_t{0});
  g.set_edge_sequence(~std::uint64_t{0});
  auto v = g.add_vertex(std::nullopt, {}, {});
  ASSERT_FALSE(v);
  EXPECT_EQ(msg(v.error()),
            "The vertex auto-id sequence of this graph is exhausted: it reached "
            "18446744073709551615 and cannot advance");
  auto given = g.add_vertex(ShortString("x"), {}, {});
  ASSERT_TRUE(given);
  auto e = g.add_edge(std::nullopt, std::nullopt, *given, *given, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(msg(e.error()),
            "The edge auto-id sequence of this graph is exhausted: it reached "
            "18446744073709551615 and cannot advance");
}

TEST(ParseSequenceNumber, Table) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {{"7", 7},      {"+7", 7},        {"007", 7},  {"-5", std::nullopt},
               {"+", std::nullopt}, {"", std::nullopt}, {"5a", std::nullopt},
               {"18446744073709551615", ~std::uint64_t{0}},
               {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_sequence_number(c.text), c.want) << c.text;
}

TEST(Slots, ReuseIsLastInFirstOutWithTheNextStamp) {
  TraversalGraph g;
  const ElementRef a = *g.add_vertex(ShortString("a"), {}, {});
  const ElementRef b = *g.add_vertex(ShortString("b"), {}, {});
  ASSERT_TRUE(g.remove_vertex(a));
  ASSERT_TRUE(g.remove_vertex(b));
  const ElementRef c = *g.add_vertex(ShortString("c"), {}, {});
  const ElementRef d = *g.add_vertex(ShortString("d"), {}, {});
  EXPECT_EQ(c.slot, b.slot);
  EXPECT_EQ(c.stamp, b.stamp + 1);
  EXPECT_EQ(d.slot, a.slot);
  EXPECT_FALSE(g.vertex_live(a));
  EXPECT_FALSE(g.vertex_live(b));
  EXPECT_TRUE(g.vertex_live(d));
}

TEST(Slots, StampWrapsToOneNeverZero) {
  TraversalGraph g;
  const ElementRef v = *g.add_vertex(ShortString("v"), {}, {});
  // An edge slot is walked over the top of the stamp range by occupying and
  // vacating it; every earlier occupant's reference stops matching.
  ASSERT_TRUE(g.remove_edge(*g.add_edge(ShortString("e"), std::nullopt, v, v, {})));
  g.set_edge_stamp_for_testing(0, 0xFFFFFFFEu);
  std::vector<ElementRef> seen;
  for (int i = 0; i < 4; ++i) {
    const ElementRef e = *g.add_edge(ShortString("e"), std::nullopt, v, v, {});
    EXPECT_EQ(e.slot, 0u);
    for (const ElementRef old : seen) EXPECT_FALSE(g.edge_live(old));
    EXPECT_TRUE(g.edge_live(e));
    seen.push_back(e);
    ASSERT_TRUE(g.remove_edge(e));
  }
  std::vector<std::uint32_t> stamps;
  for (const ElementRef e : seen) stamps.push_back(e.stamp);
  EXPECT_EQ(stamps, (std::vector<std::uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 1u, 2u}));
}

TEST(Slots, AStampAtTheTopWrapsToOneOnRemoval) {
  TraversalGraph g;
  g.set_vertex_stamp_for_testing(0, 0xFFFFFFFFu);
  const ElementRef old = *g.add_vertex(ShortString("old"), {}, {});
  EXPECT_EQ(old.stamp, 0xFFFFFFFFu);
  ASSERT_TRUE(g.remove_vertex(old));
  const ElementRef fresh = *g.add_vertex(ShortString("new"), {}, {});
  EXPECT_EQ(fresh.slot, old.slot);
  EXPECT_EQ(fresh.stamp, 1u);
  EXPECT_FALSE(g.vertex_live(old));
}

// Liveness of a reference is answered for stamp 1 from a bitmap beside the
// state table: both must agree for every slot and stamp, across the bitmap's
// word boundaries, removals, reuse, stamps set by hand and a rollback.
TEST(Slots, LivenessAgreesWithTheSlotStateForEveryStamp) {
  TraversalGraph g;
  std::vector<ElementRef> vs;
  for (int i = 0; i < 140; ++i) vs.push_back(*g.add_vertex(std::nullopt, {}, {}));
  for (int i = 0; i < 140; i += 3) ASSERT_TRUE(g.remove_vertex(vs[i]));
  for (int i = 0; i < 20; ++i) (void)g.add_vertex(std::nullopt, {}, {});  // stamp 2
  g.set_vertex_stamp_for_testing(64, 1);   // live at stamp 1 again
  g.set_vertex_stamp_for_testing(65, 7);   // live at another stamp
  g.set_vertex_stamp_for_testing(129, 1);  // vacant: its next occupant gets 1
  const auto agree = [&g](const char* when) {
    SCOPED_TRACE(when);
    for (std::uint32_t slot = 0; slot < 200; ++slot) {
      for (const std::uint32_t stamp : {1u, 2u, 3u, 7u}) {
        const auto at = g.vertex_at(slot);
        EXPECT_EQ(g.vertex_live({slot, stamp}), at && at->stamp == stamp)
            << "slot " << slot << " stamp " << stamp;
      }
    }
  };
  agree("after removals and reuse");
  const auto start = g.begin_unit();
  for (int i = 1; i < 140; i += 4) (void)g.remove_vertex(*g.vertex_at(i));
  (void)g.add_vertex(std::nullopt, {}, {});
  agree("inside the unit");
  g.rollback_unit(start, RollbackReason::failed("test"));
  agree("after the rollback");
}

TEST(Indexes, RemovalMovesTheLastEntryIntoTheGap) {
  TraversalGraph g;
  std::vector<ElementRef> v;
  for (const char* id : {"a", "b", "c", "d"}) {
    v.push_back(*g.add_vertex(ShortString(id), {ShortString("L")}, {}));
  }
  ASSERT_TRUE(g.remove_vertex(v[0]));
  EXPECT_EQ(testing::vertex_ids_of_index(g), (std::vector<std::string>{"d", "b", "c"}));
  EXPECT_EQ(label_members(g, g.vertices_with_label("L")),
            (std::vector<std::string>{"d", "b", "c"}));
  ASSERT_TRUE(g.drop_vertex_label(v[2], "L").has_value());
  EXPECT_EQ(label_members(g, g.vertices_with_label("L")), (std::vector<std::string>{"d", "b"}));
  ASSERT_TRUE(g.drop_vertex_label(v[1], "L").has_value());
  ASSERT_TRUE(g.drop_vertex_label(v[3], "L").has_value());
  EXPECT_EQ(g.vertices_with_label("L").remaining(), 0u);
  EXPECT_EQ(g.statistics().vertex_labels.size(), 0u);
}

// New vertices join their labels' sets without a probe; the sets must still
// hold each vertex once, lose it on removal (its slot is then reused) and
// take it back on a rollback, in the order users see.
TEST(Indexes, NewVerticesJoinEachLabelOnce) {
  TraversalGraph g;
  const auto labels = [](std::initializer_list<const char*> l) {
    LabelList out;
    for (const char* s : l) out.emplace_back(s);
    return out;
  };
  const ElementRef a = *g.add_vertex(ShortString("a"), labels({"L"}), {});
  ASSERT_TRUE(g.add_vertex(ShortString("b"), labels({"L", "L"}), {}));
  const ElementRef c = *g.add_vertex(ShortString("c"), labels({"M", "L", "M"}), {});
  EXPECT_EQ(label_members(g, g.vertices_with_label("L")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(label_members(g, g.vertices_with_label("M")), (std::vector<std::string>{"c"}));
  const std::uint64_t before = g.compute_memory_usage().total();
  ASSERT_TRUE(g.remove_vertex(a));
  ASSERT_TRUE(g.add_vertex(ShortString("d"), labels({"L"}), {}));  // into a's slot
  EXPECT_EQ(label_members(g, g.vertices_with_label("L")), (std::vector<std::string>{"c", "b", "d"}));
  const auto start = g.begin_unit();
  ASSERT_TRUE(g.remove_vertex(c));
  ASSERT_TRUE(g.add_vertex(ShortString("e"), labels({"M", "L"}), {}));
  ASSERT_TRUE(g.drop_vertex_label(*g.vertex_by_id("b"), "L").has_value());
  EXPECT_EQ(label_members(g, g.vertices_with_label("L")), (std::vector<std::string>{"d", "e"}));
  g.rollback_unit(start, RollbackReason::failed("test"));
  EXPECT_EQ(label_members(g, g.vertices_with_label("L")), (std::vector<std::string>{"c", "b", "d"}));
  EXPECT_EQ(label_members(g, g.vertices_with_label("M")), (std::vector<std::string>{"c"}));
  ASSERT_TRUE(g.remove_vertex(*g.vertex_by_id("d")));
  ASSERT_TRUE(g.add_vertex(ShortString("a"), labels({"L"}), {}));
  EXPECT_EQ(label_members(g, g.vertices_with_label("L")), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(g.compute_memory_usage().total(), before);
}

TEST(Edges, ListsRunNewestFirstAndSurviveNeighbourRemoval) {
  TraversalGraph g;
  const ElementRef a = *g.add_vertex(ShortString("a"), {}, {});
  const ElementRef b = *g.add_vertex(ShortString("b"), {}, {});
  const ElementRef c = *g.add_vertex(ShortString("c"), {}, {});
  ASSERT_TRUE(g.add_edge(ShortString("ab"), ShortString("x"), a, b, {}));
  ASSERT_TRUE(g.add_edge(ShortString("aa"), ShortString("x"), a, a, {}));
  ASSERT_TRUE(g.add_edge(ShortString("ac"), ShortString("x"), a, c, {}));
  ASSERT_TRUE(g.add_edge(ShortString("ca"), std::nullopt, c, a, {}));
  EXPECT_EQ(testing::out_ids(g, a), (std::vector<std::string>{"ac", "aa", "ab"}));
  EXPECT_EQ(testing::in_ids(g, a), (std::vector<std::string>{"ca", "aa"}));

  ASSERT_TRUE(g.remove_vertex(c));
  EXPECT_EQ(testing::out_ids(g, a), (std::vector<std::string>{"aa", "ab"}));
  EXPECT_EQ(testing::in_ids(g, a), (std::vector<std::string>{"aa"}));
  EXPECT_EQ(g.statistics().edge_count, 2u);
  // The unlabelled edge never entered a label set.
  EXPECT_EQ(g.statistics().edge_labels.get("x"), 2u);
  EXPECT_EQ(g.edges_with_label("").remaining(), 0u);

  ASSERT_TRUE(g.remove_vertex(a));  // the self-loop goes once
  EXPECT_EQ(g.statistics().edge_count, 0u);
  EXPECT_EQ(g.live_edge_count(), 0u);
  EXPECT_TRUE(testing::in_ids(g, b).empty());
}

// Walks one direction of a vertex's adjacency as "edge>other:label" texts,
// reading only what the range hands out.
std::vector<std::string> walk(const TraversalGraph& g, EdgeRange range) {
  std::vector<std::string> out;
  for (const AdjacentEdge e : range) {
    const auto label = g.edge_label_text(e.label());
    out.push_back(g.edge(e.edge())->id.str() + ">" + g.vertex(e.other())->id.str() + ":" +
                  (label ? std::string(*label) : "-"));
    EXPECT_EQ(e.other().slot, e.other_slot());
  }
  return out;
}

TEST(Edges, RangesGiveTheOtherEndAndTheLabelAndFilterByLabel) {
  using V = std::vector<std::string>;
  TraversalGraph g;
  const ElementRef a = *g.add_vertex(ShortString("a"), {}, {});
  const ElementRef b = *g.add_vertex(ShortString("b"), {}, {});
  // Two parallel edges, a self-loop and an unlabelled edge.
  ASSERT_TRUE(g.add_edge(ShortString("e1"), ShortString("x"), a, b, {}));
  ASSERT_TRUE(g.add_edge(ShortString("e2"), ShortString("x"), a, b, {}));
  ASSERT_TRUE(g.add_edge(ShortString("e3"), ShortString("y"), a, a, {}));
  ASSERT_TRUE(g.add_edge(ShortString("e4"), std::nullopt, b, a, {}));
  EXPECT_EQ(walk(g, g.out_edges(a)), (V{"e3>a:y", "e2>b:x", "e1>b:x"}));
  EXPECT_EQ(walk(g, g.in_edges(a)), (V{"e4>b:-", "e3>a:y"}));
  EXPECT_EQ(walk(g, g.in_edges(b)), (V{"e2>a:x", "e1>a:x"}));
  EXPECT_EQ(walk(g, g.out_edges(a, "x")), (V{"e2>b:x", "e1>b:x"}));
  EXPECT_EQ(walk(g, g.out_edges(a, "y")), (V{"e3>a:y"}));
  EXPECT_TRUE(g.out_edges(b, "x").empty());
  EXPECT_TRUE(g.out_edges(a, "never").empty());
  EXPECT_TRUE(g.out_edges(a, "").empty());  // the empty label is not "unlabelled"

  // A relabelled edge is found under its new label only.
  ASSERT_TRUE(g.set_edge_label(*g.edge_by_id("e1"), ShortString("y")).has_value());
  EXPECT_EQ(walk(g, g.out_edges(a, "y")), (V{"e3>a:y", "e1>b:y"}));
  EXPECT_EQ(walk(g, g.out_edges(a, "x")), (V{"e2>b:x"}));

  // A removed vertex has no edges; its neighbours keep theirs in order.
  ASSERT_TRUE(g.remove_vertex(b));
  EXPECT_TRUE(g.out_edges(b).empty());
  EXPECT_EQ(walk(g, g.out_edges(a)), (V{"e3>a:y"}));
  EXPECT_EQ(walk(g, g.in_edges(a)), (V{"e3>a:y"}));
}

// The adjacency keeps labels as one-byte codes and reads the labels
// numbered past them (here from "l254" on) from the edge records: walks,
// filters, relabelling and its rollback must not tell the two apart, and an
// unlabelled edge matches no label.
TEST(Edges, LabelsPastTheOneByteCodesWalkFilterAndRelabel) {
  using V = std::vector<std::string>;
  TraversalGraph g;
  const ElementRef a = *g.add_vertex(ShortString("a"), {}, {});
  const ElementRef b = *g.add_vertex(ShortString("b"), {}, {});
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(g.add_edge(ShortString("e" + n), ShortString("l" + n), a, b, {}));
  }
  ASSERT_TRUE(g.add_edge(ShortString("u"), std::nullopt, a, b, {}));
  for (const AdjacentEdge e : g.out_edges(a)) EXPECT_EQ(e.label(), g.edge(e.edge())->label);
  for (const AdjacentEdge e : g.in_edges(b)) EXPECT_EQ(e.label(), g.edge(e.edge())->label);
  for (const int i : {0, 253, 254, 255, 299}) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(walk(g, g.out_edges(a, "l" + n)), (V{"e" + n + ">b:l" + n}));
    EXPECT_EQ(walk(g, g.in_edges(b, "l" + n)), (V{"e" + n + ">a:l" + n}));
  }
  EXPECT_EQ(walk(g, g.out_edges(a)).front(), "u>b:-");

  ASSERT_TRUE(g.set_edge_label(*g.edge_by_id("e10"), ShortString("l280")).has_value());
  EXPECT_EQ(walk(g, g.out_edges(a, "l280")), (V{"e280>b:l280", "e10>b:l280"}));
  EXPECT_EQ(walk(g, g.in_edges(b, "l280")), (V{"e280>a:l280", "e10>a:l280"}));
  EXPECT_TRUE(g.out_edges(a, "l10").empty());

  const std::string before = testing::observe(g);
  const auto start = g.begin_unit();
  ASSERT_TRUE(g.set_edge_label(*g.edge_by_id("e270"), ShortString("l3")).has_value());
  ASSERT_TRUE(g.set_edge_label(*g.edge_by_id("e3"), ShortString("l299")).has_value());
  EXPECT_EQ(walk(g, g.out_edges(a, "l3")), (V{"e270>b:l3"}));
  g.rollback_unit(start, RollbackReason::failed("test"));
  EXPECT_EQ(testing::observe(g), before);
  EXPECT_EQ(walk(g, g.out_edges(a, "l3")), (V{"e3>b:l3"}));
  EXPECT_EQ(walk(g, g.out_edges(a, "l299")), (V{"e299>b:l299"}));
}

TEST(Edges, OrderAfterInterleavedAddsRemovalsAndSlotReuse) {
  using V = std::vector<std::string>;
  TraversalGraph g;
  const ElementRef a = *g.add_vertex(ShortString("a"), {}, {});
  const ElementRef b = *g.add_vertex(ShortString("b"), {}, {});
  std::vector<ElementRef> e;
  for (const char* id : {"e0", "e1", "e2", "e3"}) {
    e.push_back(*g.add_edge(ShortString(id), ShortString("x"), a, b, {}));
  }
  ASSERT_TRUE(g.remove_edge(e[1]));
  ASSERT_TRUE(g.remove_edge(e[3]));
  // The newest edge takes the slot vacated last.
  const ElementRef f = *g.add_edge(ShortString("f"), ShortString("x"), b, a, {});
  EXPECT_EQ(f.slot, e[3].slot);
  const ElementRef h = *g.add_edge(ShortString("h"), ShortString("x"), a, a, {});
  EXPECT_EQ(h.slot, e[1].slot);
  EXPECT_EQ(walk(g, g.out_edges(a)), (V{"h>a:x", "e2>b:x", "e0>b:x"}));
  EXPECT_EQ(walk(g, g.in_edges(a)), (V{"h>a:x", "f>b:x"}));
  EXPECT_EQ(walk(g, g.in_edges(b)), (V{"e2>a:x", "e0>a:x"}));
  std::vector<std::string> scan;
  for (const ElementRef r : g.edges()) scan.push_back(g.edge(r)->id.str());
  EXPECT_EQ(scan, (V{"e0", "h", "e2", "f"}));
}

TEST(Statistics, LabelsCountOncePerLabelAndPrimaryOnce) {
  TraversalGraph g;
  const ElementRef v = *g.add_vertex(ShortString("v"), {"a", "b", "a"}, {});
  EXPECT_EQ(g.vertex(v)->labels, (LabelList{"a", "b"}));
  const auto& s = g.statistics();
  EXPECT_EQ(s.vertex_labels.get("a"), 1u);
  EXPECT_EQ(s.vertex_labels.get("b"), 1u);
  EXPECT_EQ(s.primary_vertex_labels.get("a"), 1u);
  EXPECT_EQ(s.primary_vertex_labels.get("b"), 0u);
  ASSERT_TRUE(g.drop_vertex_label(v, "a").has_value());
  EXPECT_EQ(s.primary_vertex_labels.get("b"), 1u);
  EXPECT_EQ(s.primary_vertex_labels.size(), 1u);

  ASSERT_TRUE(g.add_vertex(ShortString("w"), {"B", "ab"}, {}));
  const auto sorted = s.vertex_labels.sorted();
  std::vector<std::string> order;
  for (const auto& [l, n] : sorted) order.push_back(l.str());
  EXPECT_EQ(order, (std::vector<std::string>{"B", "ab", "b"}));
}

TEST(Writes, RefusalsNameTheOffender) {
  TraversalGraph g;
  auto bad_label = g.add_vertex(std::nullopt, {"ok", "a::b", "c::d"}, {});
  ASSERT_FALSE(bad_label);
  EXPECT_EQ(msg(bad_label.error()),
            "Vertex label 'a::b' is invalid: it contains \"::\", which GraphSON and GraphML "
            "vertex label export reserve as the multi-label delimiter");
  EXPECT_EQ(g.vertex_sequence(), 0u);

  value::ValueList inner;
  inner.push_back(value::Value::vertex(value::PropertyMap()));
  value::ValueList outer;
  outer.push_back(value::Value::integer(1));
  outer.push_back(value::Value::list(std::move(inner)));
  PropertyMap p;
  p.insert("fine", value::Value::integer(1));
  p.insert("nested", value::Value::list(std::move(outer)));
  p.insert("edge", value::Value::edge(value::PropertyMap()));
  auto bad_value = g.add_vertex(std::nullopt, {}, std::move(p));
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(msg(bad_value.error()),
            "Property 'nested' cannot hold a vertex: vertices and edges are not property values");

  const ElementRef v = *g.add_vertex(ShortString("v"), {}, {});
  ASSERT_TRUE(g.remove_vertex(v));
  // The value is refused before the reference is looked at.
  auto dead = g.set_vertex_property(v, "k", value::Value::edge(value::PropertyMap()));
  EXPECT_EQ(msg(dead.error()),
            "Property 'k' cannot hold an edge: vertices and edges are not property values");
  auto removed = g.set_vertex_property(v, "k", value::Value::integer(1));
  EXPECT_EQ(msg(removed.error()),
            "The vertex was removed earlier in this query; its id, label and value are no longer "
            "available");
  auto edge_to_dead = g.add_edge(std::nullopt, std::nullopt, v, v, {});
  ASSERT_FALSE(edge_to_dead);
  EXPECT_EQ(g.edge_sequence(), 0u);
}

TEST(Writes, PropertyOrderIsKept) {
  TraversalGraph g;
  const ElementRef v = *g.add_vertex(ShortString("v"), {}, props({{"a", 1}, {"b", 2}, {"c", 3}}));
  ASSERT_TRUE(g.set_vertex_property(v, "b", value::Value::integer(20)));
  ASSERT_TRUE(g.set_vertex_property(v, "d", value::Value::integer(4)));
  ASSERT_TRUE(g.remove_vertex_property(v, "a"));
  ASSERT_TRUE(g.remove_vertex_property(v, "zz"));
  EXPECT_EQ(testing::dump(g.vertex(v)->properties), "b=20,c=3,d=4");
}

TEST(Writes, PathWritesAndTheirRollback) {
  const auto path = [](const char* text) { return *value::parse_json_path(text); };
  TraversalGraph g;
  const ElementRef v = *g.add_vertex(ShortString("v"), {}, props({{"n", 1}}));
  const auto start = g.begin_unit();
  ASSERT_TRUE(g.set_vertex_property_path(v, path("$.a.b"), Value::integer(2)));
  ASSERT_TRUE(g.set_vertex_property_path(v, path("$.a.c"), Value::integer(3)));
  auto on_number = g.set_vertex_property_path(v, path("$.n.x"), Value::integer(4));
  ASSERT_FALSE(on_number);
  EXPECT_EQ(msg(on_number.error()),
            "Cannot write property path '$.n.x': '$.n' is a number, not an object, so a key "
            "cannot be set on it");
  auto index_first = g.set_vertex_property_path(v, path("$[0]"), Value::integer(4));
  EXPECT_EQ(msg(index_first.error()),
            "Cannot write property path '$[0]': the first segment must name the property, not "
            "an index");
  ASSERT_TRUE(g.remove_vertex_property_path(v, path("$.a.b")));
  ASSERT_TRUE(g.remove_vertex_property_path(v, path("$.missing.x")));
  const Value* a = g.vertex(v)->properties.find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a->as_object()->find("c")->as_int(), 3);
  EXPECT_EQ(a->as_object()->find("b"), nullptr);
  g.rollback_unit(start, RollbackReason::failed("x"));
  EXPECT_EQ(dump(g.vertex(v)->properties), "n=1");

  const ElementRef e = *g.add_edge(ShortString("e"), std::nullopt, v, v, {});
  const auto s2 = g.begin_unit();
  ASSERT_TRUE(g.set_edge_property_path(e, path("$.w"), Value::integer(1)));
  g.rollback_unit(s2, RollbackReason::failed("x"));
  EXPECT_EQ(g.edge(e)->own_properties.capacity(), 0u);
}

TEST(Writes, OverDeepValuesAreRefusedWhereTheyEnter) {
  using value::test_values::Nest;
  using value::test_values::Nesting;
  const auto path = [](const char* text) { return *value::parse_json_path(text); };
  TraversalGraph g;
  const ElementRef v = *g.add_vertex(ShortString("v"), {}, {});
  const ElementRef e = *g.add_edge(ShortString("e"), std::nullopt, v, v, {});
  const std::string refusal =
      "Resource limit 'traversal.max_value_depth' exceeded by the property write (limit 128)";
  // Far past the limit, as code could build it, and one level past.
  for (std::size_t depth : {std::size_t{100000}, kMaxPropertyValueDepth + 1}) {
    const Value deep = Nest(Nesting::kList, depth, Value::integer(1));
    auto set = g.set_vertex_property(v, "p", deep);
    ASSERT_FALSE(set);
    EXPECT_EQ(msg(set.error()), refusal);
    EXPECT_FALSE(g.set_edge_property(e, "p", deep));
    PropertyMap p;
    p.insert("p", deep);
    EXPECT_FALSE(g.add_vertex(std::nullopt, {}, p));
    EXPECT_FALSE(g.add_edge(std::nullopt, std::nullopt, v, v, p));
  }
  const Value at_limit = Nest(Nesting::kObject, kMaxPropertyValueDepth, Value::integer(1));
  EXPECT_TRUE(g.set_vertex_property(v, "p", at_limit));
  // A path write nests its value one level per segment below the name.
  const Value half = Nest(Nesting::kList, kMaxPropertyValueDepth - 1, Value::integer(1));
  EXPECT_TRUE(g.set_vertex_property_path(v, path("$.p.x"), half));
  auto too_deep = g.set_vertex_property_path(v, path("$.p.x.y"), half);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(msg(too_deep.error()), refusal);
  EXPECT_FALSE(g.set_edge_property_path(e, path("$.p.x.y"), half));
  EXPECT_EQ(g.live_vertex_count(), 1u);  // no refused add left a vertex
}

TEST(MemoryUsage, EstimateCountsWhatTheGraphHolds) {
  TraversalGraph g;
  const auto empty = g.compute_memory_usage();
  EXPECT_EQ(empty.compressed_values, 0u);
  ASSERT_TRUE(g.add_vertex(ShortString("a-long-identifier-that-lives-on-the-heap"), {"L"},
                           props({{"k", 1}})));
  const auto u = g.compute_memory_usage();
  EXPECT_GT(u.structure_bytes, empty.structure_bytes);
  EXPECT_GT(u.property_bytes, 0u);
  EXPECT_GT(u.index_bytes, 0u);
  EXPECT_EQ(g.memory_total_bytes(), u.total());
}

// A typed column a scan asked for counts in the estimate, in the cached
// total as well, while the graph keeps it.
TEST(MemoryUsage, EstimateCountsTypedColumns) {
  TraversalGraph g;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(g.add_vertex(ShortString("v" + std::to_string(i)), {}, props({{"age", i}})));
  }
  const std::uint64_t before = g.memory_total_bytes();
  const std::uint64_t index_before = g.compute_memory_usage().index_bytes;
  const std::shared_ptr<const PropertyColumn> column = g.property_column(ElementKind::kVertex, "age");
  ASSERT_NE(column, nullptr);
  EXPECT_GE(column->bytes(), 1000u * 5);  // a kind byte and 32 bits per slot: the ages fit
  EXPECT_EQ(g.compute_memory_usage().index_bytes, index_before + column->bytes());
  EXPECT_EQ(g.memory_total_bytes(), before + column->bytes());
}

// A column laid out along one direction's lists holds, at each vertex's
// first() plus an entry's place in its list, the cell the slot column holds
// for that entry's edge.
void expect_along_matches(const TraversalGraph& g, EdgeDirection dir, const std::string& when) {
  SCOPED_TRACE(when);
  const std::shared_ptr<const PropertyColumn> by_slot = g.property_column(ElementKind::kEdge, "w");
  const std::shared_ptr<const EdgeColumnAlong> along = g.edge_column_along("w", dir);
  ASSERT_NE(by_slot, nullptr);
  ASSERT_NE(along, nullptr);
  const PropertyColumn& c = along->column();
  for (const ElementRef v : g.vertices()) {
    const EdgeRange r = g.edge_range(v, dir);
    for (const AdjacentEdge e : r) {
      const std::uint32_t at = along->first(v.slot) + r.place_of(e);
      const std::uint32_t s = e.edge_slot();
      ASSERT_EQ(c.cell(at), by_slot->cell(s)) << "edge slot " << s;
      if (c.cell(at) == PropertyColumn::Cell::kInt || c.cell(at) == PropertyColumn::Cell::kFloat) {
        EXPECT_EQ(c.number_at(at), by_slot->number_at(s));
      }
    }
  }
}

// Edges added in no order of their ends, weights of every kind (small and
// wide integers, floats, texts, none), self-loops and parallel edges; then
// writes of every kind, plain and rolled back: the next request answers a
// column in line with the graph, and a copy still held stays as it was.
TEST(EdgeColumnsAlong, HoldTheSlotColumnsCellsAtTheEdgesPlacesThroughWrites) {
  TraversalGraph g;
  std::mt19937 rng(105);
  std::vector<ElementRef> vs;
  for (int i = 0; i < 60; ++i) vs.push_back(*g.add_vertex(ShortString("v" + std::to_string(i)), {}, {}));
  const auto weight = [&](int k) -> std::optional<Value> {
    switch (k % 5) {
      case 0: return std::nullopt;
      case 1: return Value::integer(static_cast<std::int64_t>(rng() % 7));
      case 2: return Value::float64(static_cast<double>(rng() % 50) / 8);
      case 3: return Value::integer(std::int64_t{1} << 40);
      default: return Value::string(ShortString("heavy"));
    }
  };
  std::vector<ElementRef> es;
  for (int j = 0; j < 700; ++j) {
    const ElementRef s = vs[rng() % vs.size()];
    const ElementRef t = rng() % 20 == 0 ? s : vs[rng() % vs.size()];
    const ElementRef e = *g.add_edge(std::nullopt, std::nullopt, s, t, {});
    if (const std::optional<Value> w = weight(static_cast<int>(rng() % 5))) {
      ASSERT_TRUE(g.set_edge_property(e, ShortString("w"), *w));
    }
    es.push_back(e);
  }
  for (const EdgeDirection dir : {EdgeDirection::kOut, EdgeDirection::kIn}) expect_along_matches(g, dir, "made");
  const std::shared_ptr<const EdgeColumnAlong> held = g.edge_column_along("w", EdgeDirection::kIn);
  const PropertyColumn kept = held->column();
  EXPECT_EQ(g.edge_column_along("w", EdgeDirection::kIn), held);  // kept while no edge changes
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"weight set", [&] { ASSERT_TRUE(g.set_edge_property(es[3], ShortString("w"), Value::float64(9.5))); }},
      {"weight removed", [&] { ASSERT_TRUE(g.remove_edge_property(es[3], "w")); }},
      {"edge removed", [&] { ASSERT_TRUE(g.remove_edge(es[11])); }},
      {"edge added", [&] {
         const ElementRef e = *g.add_edge(std::nullopt, std::nullopt, vs[2], vs[5], {});
         ASSERT_TRUE(g.set_edge_property(e, ShortString("w"), Value::integer(3)));
       }},
      {"vertex removed", [&] { ASSERT_TRUE(g.remove_vertex(vs[7])); }},
      {"rolled back", [&] {
         const auto start = g.begin_unit();
         ASSERT_TRUE(g.remove_edge(es[20]));
         ASSERT_TRUE(g.set_edge_property(es[21], ShortString("w"), Value::integer(-4)));
         const ElementRef e = *g.add_edge(std::nullopt, std::nullopt, vs[9], vs[9], {});
         ASSERT_TRUE(g.set_edge_property(e, ShortString("w"), Value::integer(8)));
         g.rollback_unit(start, RollbackReason::failed("test"));
       }},
  };
  for (const auto& [name, write] : writes) {
    write();
    for (const EdgeDirection dir : {EdgeDirection::kOut, EdgeDirection::kIn}) expect_along_matches(g, dir, name);
  }
  EXPECT_NE(g.edge_column_along("w", EdgeDirection::kIn), held);
  EXPECT_EQ(held->column().slots(), kept.slots());
  for (std::uint32_t p = 0; p < kept.slots(); ++p) ASSERT_EQ(held->column().cell(p), kept.cell(p));
  // Without `make`, a column nobody asked for since the last change is none.
  ASSERT_TRUE(g.set_edge_property(es[1], ShortString("w"), Value::integer(1)));
  EXPECT_EQ(g.edge_column_along("w", EdgeDirection::kIn, false), nullptr);
  EXPECT_EQ(g.edge_column_along("nothing", EdgeDirection::kIn), nullptr);
}

// Edges added grouped by their source meet the slot column in its order
// when walked out: no copy for that direction; the incoming lists get one,
// which the memory estimate counts.
TEST(EdgeColumnsAlong, NoCopyWhereTheSlotColumnIsInTheWalksOrder) {
  TraversalGraph g;
  std::vector<ElementRef> vs;
  for (int i = 0; i < 200; ++i) vs.push_back(*g.add_vertex(ShortString("v" + std::to_string(i)), {}, {}));
  std::mt19937 rng(7);
  for (const ElementRef s : vs) {
    for (int k = 0; k < 10; ++k) {
      const ElementRef e = *g.add_edge(std::nullopt, std::nullopt, s, vs[rng() % vs.size()], {});
      ASSERT_TRUE(g.set_edge_property(e, ShortString("w"), Value::float64(k * 0.5)));
    }
  }
  ASSERT_NE(g.property_column(ElementKind::kEdge, "w"), nullptr);
  const std::uint64_t index_before = g.compute_memory_usage().index_bytes;
  EXPECT_EQ(g.edge_column_along("w", EdgeDirection::kOut), nullptr);
  const std::shared_ptr<const EdgeColumnAlong> in = g.edge_column_along("w", EdgeDirection::kIn);
  ASSERT_NE(in, nullptr);
  expect_along_matches(g, EdgeDirection::kIn, "grouped");
  EXPECT_GE(in->bytes(), 2000u * 9);
  EXPECT_EQ(g.compute_memory_usage().index_bytes, index_before + in->bytes());
  g.set_columns_along_for_testing(false);
  EXPECT_EQ(g.edge_column_along("w", EdgeDirection::kIn), nullptr);
}

// An edge's properties live in its slot: none cost nothing, one float costs
// one 64-byte block, more grow the room 2, 4, 8 entries; removing them keeps
// the room, and rolling back the write that gave the edge its first property
// gives the room back.
TEST(MemoryUsage, EdgePropertiesCostTheirEntries) {
  TraversalGraph g;
  const ElementRef a = *g.add_vertex(ShortString("a"), {}, {});
  const ElementRef e = *g.add_edge(ShortString("e"), std::nullopt, a, a, {});
  const auto property_bytes = [&] { return g.compute_memory_usage().property_bytes; };
  const std::uint64_t bare = property_bytes();
  // A one-entry map is one 64-byte heap block; larger ones count as much
  // per entry, their header and the heap's rounding shared out.
  const std::uint64_t entry = 64;
  const auto start = g.begin_unit();
  ASSERT_TRUE(g.set_edge_property(e, "weight", Value::float64(0.5)));
  EXPECT_EQ(property_bytes(), bare + entry);
  ASSERT_TRUE(g.set_edge_property(e, "weight", Value::float64(0.7)));
  EXPECT_EQ(property_bytes(), bare + entry);
  ASSERT_TRUE(g.set_edge_property(e, "since", Value::integer(2020)));
  ASSERT_TRUE(g.set_edge_property(e, "kind", Value::integer(1)));
  EXPECT_EQ(property_bytes(), bare + 4 * entry);
  ASSERT_TRUE(g.remove_edge_property(e, "weight"));
  EXPECT_EQ(property_bytes(), bare + 4 * entry);
  EXPECT_EQ(dump(g.edge(e)->own_properties), "since=2020,kind=1");
  g.rollback_unit(start, RollbackReason::failed("test"));
  EXPECT_EQ(property_bytes(), bare);
  EXPECT_EQ(g.edge(e)->own_properties.capacity(), 0u);
  // Added with its properties, an edge takes over their map and its room;
  // an empty map leaves no room behind.
  PropertyMap reserved(4);
  reserved.insert("weight", Value::string(ShortString("heavy")));
  const ElementRef f = *g.add_edge(ShortString("f"), std::nullopt, a, a, std::move(reserved));
  EXPECT_EQ(dump(g.edge(f)->own_properties), "weight=heavy");
  PropertyMap none(4);
  ASSERT_TRUE(g.add_edge(ShortString("g"), std::nullopt, a, a, std::move(none)));
  EXPECT_EQ(property_bytes(), bare + 4 * entry);
  // Added with one number, an edge keeps it in the compact columns: one
  // byte and the number's eight per slot (and the columns' key table), and
  // no map of its own.
  PropertyMap one;
  one.insert("weight", Value::float64(0.5));
  const ElementRef h = *g.add_edge(ShortString("h"), std::nullopt, a, a, std::move(one));
  EXPECT_EQ(g.edge(h)->own_properties.capacity(), 0u);
  const EdgeProperties seen = g.edge_properties(h);
  EXPECT_TRUE(seen.compact());
  EXPECT_EQ(dump(*seen), "weight=0.500000");
  EXPECT_LT(property_bytes(), bare + 6 * entry);
}

// The cached total is keyed by the last commit and the live counts, so a
// change that moves none of them (a write outside any unit) is not seen
// until a commit: that is how the test tells a used cache from a fresh walk.
TEST(MemoryUsage, TotalIsCachedBetweenCommits) {
  TraversalGraph g;
  const ElementRef v = *g.add_vertex(ShortString("v"), {}, {});
  const std::uint64_t first = g.memory_total_bytes();
  ASSERT_TRUE(g.set_vertex_property(v, "big", Value::string(std::string(4096, 'x'))));
  const std::uint64_t fresh = g.compute_memory_usage().total();
  ASSERT_GT(fresh, first);
  EXPECT_EQ(g.memory_total_bytes(), first);  // the cache answered

  // Inside a unit with changes the total is computed every time.
  const auto start = g.begin_unit();
  ASSERT_TRUE(g.set_vertex_property(v, "more", Value::string(std::string(4096, 'y'))));
  const std::uint64_t in_unit = g.compute_memory_usage().total();
  EXPECT_GT(in_unit, fresh);
  EXPECT_EQ(g.memory_total_bytes(), in_unit);
  ASSERT_TRUE(g.commit_unit(start));

  // The commit moved the key: the total is computed again, then cached.
  EXPECT_EQ(g.memory_total_bytes(), in_unit);
  ASSERT_TRUE(g.remove_vertex_property(v, "big"));
  EXPECT_EQ(g.memory_total_bytes(), in_unit);
  EXPECT_LT(g.compute_memory_usage().total(), in_unit);
}

// The estimate counts what building really allocates: on a graph of 100,000
// edges its growth is within a tenth of the heap's, whether the edges went in
// one by one or by a bulk load.
TEST(MemoryUsage, EstimateFollowsTheHeapWithinATenth) {
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk load" : "one by one");
    TraversalGraph g;
    std::vector<ElementRef> vs;
    for (int i = 0; i < 10'000; ++i) {
      vs.push_back(*g.add_vertex(ShortString(std::to_string(i)), {"person"}, {}));
    }
    const std::uint64_t estimate_before = g.compute_memory_usage().total();
    // The tables of 2 MiB and more are mapped outside the heap.
    const auto allocated = [] { return base::os::heap_bytes_in_use() + base::os::table_blocks::mapped_bytes(); };
    const std::uint64_t heap_before = allocated();
    if (bulk) g.begin_bulk_load(0, 100'000);
    std::mt19937_64 rng(5);
    const ShortString knows("knows");
    const ShortString likes("likes");
    for (int i = 0; i < 100'000; ++i) {
      ASSERT_TRUE(g.add_edge(std::nullopt, (i & 1) ? knows : likes, vs[rng() % vs.size()],
                             vs[rng() % vs.size()], {}));
    }
    if (bulk) g.finish_bulk_load();
    const auto estimate = static_cast<double>(g.compute_memory_usage().total() - estimate_before);
    const auto heap = static_cast<double>(allocated() - heap_before);
    EXPECT_NEAR(estimate, heap, 0.1 * heap);
  }
}

TEST(Moves, AGraphMovesWithItsContent) {
  TraversalGraph g;
  const ElementRef v = *g.add_vertex(ShortString("v"), {"L"}, {});
  TraversalGraph moved = std::move(g);
  EXPECT_TRUE(moved.vertex_live(v));
  EXPECT_EQ(moved.vertices_with_label("L").remaining(), 1u);
  g = std::move(moved);
  EXPECT_EQ(*g.vertex_by_id("v"), v);
}

// Duplicates are found through a set once the list is long: a million
// labels normalise in moments where a pairwise scan would never finish.
TEST(LabelRules, ALongLabelListNormalisesInOnePass) {
  LabelList labels;
  constexpr int kDistinct = 500'000;
  for (int i = 0; i < kDistinct; ++i) labels.emplace_back(std::to_string(i));
  for (int i = 0; i < kDistinct; ++i) labels.emplace_back(std::to_string(kDistinct - 1 - i));
  const auto out = normalize_labels(std::move(labels));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), static_cast<std::size_t>(kDistinct));
  for (int i = 0; i < kDistinct; i += 4999) EXPECT_EQ((*out)[i], std::to_string(i));
  // Short lists take the other path; both keep first-seen order.
  EXPECT_EQ(*normalize_labels({"b", "a", "b"}), (LabelList{"b", "a"}));
  EXPECT_FALSE(normalize_labels({"a", "x::y", "a"}));
}

TEST(LabelRules, Table) {
  EXPECT_TRUE(check_label("a:b"));
  EXPECT_TRUE(check_label(""));
  EXPECT_FALSE(check_label("::"));
  EXPECT_EQ(check_definition_name(std::string(128, 'a')), std::nullopt);
  EXPECT_EQ(check_definition_name(std::string(129, 'a')),
            "it is 129 bytes long, at most 128 are allowed");
  EXPECT_EQ(check_definition_name("let"), "it is a reserved word of the Vesk language");
  EXPECT_EQ(check_definition_name("Let"), std::nullopt);
  EXPECT_EQ(check_definition_name("_a1"), std::nullopt);
  for (const char* bad : {"1a", "_1", "_", "a-b"}) {
    EXPECT_EQ(check_definition_name(bad),
              "it is not an identifier: ASCII letters, digits and '_' only, with a letter "
              "before the first digit")
        << bad;
  }
  EXPECT_EQ(check_definition_name(""), "it is empty");

  std::vector<value::JsonPathSegment> keys(32, value::JsonPathSegment::name("k"));
  EXPECT_EQ(check_rule_path(keys), std::nullopt);
  keys.push_back(value::JsonPathSegment::name("k"));
  EXPECT_EQ(check_rule_path(keys), "the path has 33 segments, at most 32 are allowed");
  const auto indexed = *value::parse_json_path("$.a[0]");
  EXPECT_EQ(check_rule_path(indexed.segments()),
            "'$.a[0]' has an index segment; a rule path names object keys only (arrays of "
            "strings are not compressed in this version)");
  EXPECT_EQ(single_key_of_path(*value::parse_json_path("$.a")), "a");
  EXPECT_EQ(single_key_of_path(*value::parse_json_path("$.a.b")), std::nullopt);

  PropertyMap with_edge;
  with_edge.insert("e", value::Value::edge(value::PropertyMap()));
  value::ValueList list;
  list.push_back(value::Value::object(std::move(with_edge)));
  EXPECT_FALSE(is_plain_data(value::Value::list(std::move(list))));
  EXPECT_TRUE(is_plain_data(value::Value::object(value::PropertyMap())));
}

}  // namespace
}  // namespace knotwarden::graph
