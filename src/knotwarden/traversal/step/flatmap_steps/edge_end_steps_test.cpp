// out_v, in_v, both_v and other_v on one traverser: a self-loop, an origin
// that is neither end, a removed edge, what the origin search passes over,
// and the bulk, path and sack every output keeps.
#include "knotwarden/traversal/step/flatmap_steps/edge_end_steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserValue;

// a -> b ("ab") and a self-loop on s ("ss").
graph::TraversalGraph edge_end_graph() {
  // The expected error texts name the edge ab by its reference, so adding another edge before it
  // may change them.
  graph::TraversalGraph g;
  const graph::ElementRef a = g.add_vertex_record("a", {}, {});
  const graph::ElementRef b = g.add_vertex_record("b", {}, {});
  const graph::ElementRef s = g.add_vertex_record("s", {}, {});
  g.add_edge_record("ab", value::ShortString("to"), {}, a, b);
  g.add_edge_record("ss", value::ShortString("self"), {}, s, s);
  return g;
}

// Each row builds a path in the arena, puts the edge on its end and calls expand directly. The
// outcome, vertices or an error, is compared with one list of strings.
TEST(EdgeEndStep, EndsOfOneTraverser) {
  testing::GraphFixture f(edge_end_graph());
  const struct {
    const char* name;
    EdgeEnd which;
    const char* edge;
    // The path before the edge: "v:<id>" a vertex, "c:<id>" a computed
    // value that came from that vertex.
    std::vector<std::string> path;
    std::vector<std::string> results;  // or {"error: <message>"}
  } cases[] = {
      {"out_v", EdgeEnd::kOut, "ab", {}, {"a"}},
      {"in_v", EdgeEnd::kIn, "ab", {}, {"b"}},
      {"both_v: the out end first", EdgeEnd::kBoth, "ab", {}, {"a", "b"}},
      {"out_v of a self-loop", EdgeEnd::kOut, "ss", {}, {"s"}},
      {"in_v of a self-loop", EdgeEnd::kIn, "ss", {}, {"s"}},
      {"both_v of a self-loop: twice", EdgeEnd::kBoth, "ss", {}, {"s", "s"}},
      {"other_v of a self-loop: once", EdgeEnd::kOther, "ss", {"v:s"}, {"s"}},
      {"other_v of a self-loop reached from elsewhere", EdgeEnd::kOther, "ss", {"v:a"}, {"s"}},
      {"other_v from the out end", EdgeEnd::kOther, "ab", {"v:a"}, {"b"}},
      {"other_v from the in end", EdgeEnd::kOther, "ab", {"v:b"}, {"a"}},
      {"other_v from neither end: the out end", EdgeEnd::kOther, "ab", {"v:s"}, {"a"}},
      {"other_v takes the newest vertex", EdgeEnd::kOther, "ab", {"v:a", "v:b"}, {"a"}},
      {"other_v passes over a value computed from a vertex", EdgeEnd::kOther, "ab",
       {"v:b", "c:a"}, {"a"}},
      {"other_v without a vertex", EdgeEnd::kOther, "ab", {"c:a"},
       {"error: other_v() found no vertex earlier in the traversal to compare against edge "
        "e[0#1]"}},
  };
  // Two different numbers, neither of them 1, so that an output with a reset bulk or with the two
  // fields mixed up would show.
  constexpr std::uint64_t kBulk = 5;
  constexpr SackRef kSack = 9;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathRef at = kNoPath;
    for (const std::string& step : c.path) {
      // Drops the two-character prefix: "v:a" and "c:a" both name vertex a.
      const value::VertexRef v = f.v(step.substr(2));
      // The computed value is the integer 1 that carries v as its source. It is not a vertex
      // position itself, which is what the "c:" rows rely on: after "v:b", "c:a" the origin is
      // still b, so other_v gives a.
      TraverserValue tv = step[0] == 'v' ? TraverserValue::vertex(v)
                                         : TraverserValue::computed(value::Value::integer(1), v);
      Result<PathRef> pushed = f.ctx.path_arena.push(at, std::move(tv), nullptr, 0);
      ASSERT_TRUE(pushed.has_value());
      at = *pushed;
    }
    // The edge becomes the newest entry, so the origin search has to step over it before it meets
    // a vertex.
    Result<PathRef> with_edge = f.ctx.path_arena.push(at, f.at_e(c.edge).value, nullptr, 0);
    ASSERT_TRUE(with_edge.has_value());
    const Traverser in{f.at_e(c.edge).value, *with_edge, kBulk, kSack};
    TraverserBatch out;
    const Status s = EdgeEndStep(c.which).expand(f.ctx, in, out);
    // An error is turned into a one-element list, so a row that expects vertices fails on it, and
    // a row that expects an error fails in the comparison below if expand succeeds.
    if (!s) {
      EXPECT_EQ(std::vector<std::string>{"error: " + s.error()->message()}, c.results);
      continue;
    }
    // The order counts, which pins the source before the target for both_v.
    EXPECT_EQ(f.texts(out), c.results);
    for (const Traverser& t : out) {
      EXPECT_EQ(t.bulk, kBulk);
      // The path must be the very reference passed in: expand does not push the new vertex itself.
      EXPECT_EQ(t.path, *with_edge);
      EXPECT_EQ(t.sack, kSack);
    }
  }
}

// A removed edge yields nothing and no error; other_v looks for its origin
// first, so without one it still fails.
TEST(EdgeEndStep, ARemovedEdgeYieldsNothing) {
  // Built here and not by edge_end_graph, since the removal needs the edge's ElementRef.
  graph::TraversalGraph g;
  const graph::ElementRef a = g.add_vertex_record("a", {}, {});
  const graph::ElementRef b = g.add_vertex_record("b", {}, {});
  const graph::ElementRef ab = g.add_edge_record("ab", value::ShortString("to"), {}, a, b);
  testing::GraphFixture f(std::move(g));
  // Taken while the edge is still live, so the traverser holds a reference that goes stale with
  // the removal.
  const Traverser at_ab = f.at_e("ab");
  (void)f.graph().remove_edge_record(ab, false);
  // Makes sure the edge is gone, so that a failure further down points to the step and not to the
  // setup.
  ASSERT_FALSE(f.graph().edge_live(ab));
  Result<PathRef> origin = f.ctx.path_arena.push(kNoPath, TraverserValue::vertex(f.v("a")), nullptr, 0);
  ASSERT_TRUE(origin.has_value());
  for (const EdgeEnd which : {EdgeEnd::kOut, EdgeEnd::kIn, EdgeEnd::kBoth, EdgeEnd::kOther}) {
    SCOPED_TRACE(std::string(step_id_name(EdgeEndStep::step_id(which))));
    TraverserBatch out;
    Traverser t = at_ab;
    // With a vertex on the path other_v gets past its origin search, so all four ends arrive at
    // the check for a live edge.
    t.path = *origin;
    EXPECT_TRUE(EdgeEndStep(which).expand(f.ctx, std::move(t), out).has_value());
    EXPECT_TRUE(out.empty());
  }
  // at_ab still has the path it got from the fixture, without a vertex on it. That the message is
  // about the origin shows the search comes before the check for a live edge.
  TraverserBatch out;
  const Status s = EdgeEndStep(EdgeEnd::kOther).expand(f.ctx, at_ab, out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error()->message(),
            "other_v() found no vertex earlier in the traversal to compare against edge e[0#1]");
}

}  // namespace
}  // namespace knotwarden::traversal::step
