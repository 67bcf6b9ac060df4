// out/in/both and out_e/in_e/both_e: walk order (newest edge first, after
// removals, self-loops, parallel edges), label filters, start values, bulk
// and counting, errors and script forms.
#include "knotwarden/traversal/step/flatmap_steps/navigation_steps.hpp"

#include <gtest/gtest.h>

#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"
#include "knotwarden/traversal/step/internal/step_args_for_testing.hpp"

namespace knotwarden::traversal::step {
namespace {

using testing::labels;

using testing::GraphFixture;
using value::ShortString;
using value::TraverserValue;
using value::Value;

// The ids the step yields for one traverser, or the error message.
std::vector<std::string> walk(GraphFixture& f, const AdjacencyStep& step, Traverser t) {
  TraverserBatch out;
  const Status s = step.expand(f.ctx, std::move(t), out);
  // An error becomes a one-element list, so refusals can be compared in the same way as ids.
  if (!s) return {s.error()->message()};
  return f.texts(out);
}

using Ids = std::vector<std::string>;

TEST(AdjacencyStep, ModernGraphOrder) {
  GraphFixture f;
  // The ids descend because later edges come first in a vertex's list; the label filter below
  // drops 3 and keeps the order of the rest.
  EXPECT_EQ(walk(f, AdjacencyStep(Adjacency::kOut, std::nullopt), f.at_v("1")), (Ids{"4", "3", "2"}));
  EXPECT_EQ(walk(f, AdjacencyStep(Adjacency::kOut, labels({"knows"})), f.at_v("1")), (Ids{"4", "2"}));
  EXPECT_EQ(walk(f, AdjacencyStep(Adjacency::kIn, std::nullopt), f.at_v("3")), (Ids{"6", "4", "1"}));
  // 5 and 3 come from the outgoing list, 1 from the incoming one.
  EXPECT_EQ(walk(f, AdjacencyStep(Adjacency::kBoth, std::nullopt), f.at_v("4")), (Ids{"5", "3", "1"}));
  // The one incoming edge before the two outgoing ones.
  TraverserBatch edges;
  ASSERT_TRUE(AdjacencyStep(Adjacency::kBothE, std::nullopt).expand(f.ctx, f.at_v("4"), edges));
  std::vector<std::string> edge_labels;
  for (const Traverser& t : edges) {
    // The outputs are edges, so the labels are read back through the graph's edge records to show
    // which list each edge came from.
    const graph::EdgeRecord* e = f.graph().edge(graph::to_element_ref(*t.value.as_edge()));
    edge_labels.push_back(std::string(*f.graph().edge_label_text(e->label)));
  }
  EXPECT_EQ(edge_labels, (Ids{"knows", "created", "created"}));
}

// a->b, a->c, a->d, then c removed from a's list; b->a parallel twice; a
// self-loop on s; an unlabelled edge d->b.
class SmallGraph : public ::testing::Test {
 protected:
  SmallGraph() : f_(build()) {}
  static graph::TraversalGraph build() {
    graph::TraversalGraph g;
    const auto a = g.add_vertex_record("a", {}, {});
    const auto b = g.add_vertex_record("b", {}, {});
    const auto c = g.add_vertex_record("c", {}, {});
    const auto d = g.add_vertex_record("d", {}, {});
    const auto s = g.add_vertex_record("s", {}, {});
    g.add_edge_record("ab", ShortString("knows"), {}, a, b);
    // Kept in a variable because this middle edge is removed again below; a's outgoing list must
    // then still read d before b.
    const auto ac = g.add_edge_record("ac", ShortString("knows"), {}, a, c);
    // The capital letter sets this edge apart from "knows" in the case-sensitivity check.
    g.add_edge_record("ad", ShortString("Knows"), {}, a, d);
    (void)g.remove_edge_record(ac, false);
    g.add_edge_record("ba1", ShortString("likes"), {}, b, a);
    // Contains "knows" only as a part of its text, so a filter on "knows" must not pass it.
    g.add_edge_record("ba2", ShortString("likes::knows"), {}, b, a);
    g.add_edge_record("ss", ShortString("self"), {}, s, s);
    // The one edge without a label: it appears in unfiltered walks and under no label filter.
    g.add_edge_record("db", std::nullopt, {}, d, b);
    return g;
  }
  GraphFixture f_;
};

TEST_F(SmallGraph, WalksListsNewestFirstWithFilters) {
  struct Case {
    const char* name;
    Adjacency which;
    std::optional<std::vector<ShortString>> labels;
    const char* at;
    Ids expected;
  };
  // Expected ids follow from build(). For both() at a, the outgoing list gives d and b (c was
  // removed), then the incoming list gives b twice, once for each parallel edge. For both_e() the
  // same four edges come as ba2, ba1, ad, ab, with the incoming list in front.
  const Case cases[] = {
      {"removal keeps order", Adjacency::kOut, std::nullopt, "a", {"d", "b"}},
      {"parallel edges", Adjacency::kOut, std::nullopt, "b", {"a", "a"}},
      {"in follows edges backwards", Adjacency::kIn, std::nullopt, "b", {"d", "a"}},
      {"case-sensitive label", Adjacency::kOut, labels({"knows"}), "a", {"b"}},
      {"joined label is one text", Adjacency::kOut, labels({"knows"}), "b", {}},
      {"label listed twice", Adjacency::kOut, labels({"knows", "knows"}), "a", {"b"}},
      {"unknown label", Adjacency::kOut, labels({"nope"}), "a", {}},
      {"empty list lets nothing pass", Adjacency::kOut, labels({}), "a", {}},
      {"unlabelled edge without filter", Adjacency::kOut, std::nullopt, "d", {"b"}},
      {"unlabelled edge with filter", Adjacency::kOut, labels({"knows"}), "d", {}},
      {"self-loop out", Adjacency::kOut, std::nullopt, "s", {"s"}},
      {"self-loop in", Adjacency::kIn, std::nullopt, "s", {"s"}},
      {"self-loop both", Adjacency::kBoth, std::nullopt, "s", {"s", "s"}},
      {"self-loop both_e", Adjacency::kBothE, std::nullopt, "s", {"ss", "ss"}},
      {"out_e", Adjacency::kOutE, std::nullopt, "a", {"ad", "ab"}},
      {"in_e", Adjacency::kInE, std::nullopt, "a", {"ba2", "ba1"}},
      {"both out first", Adjacency::kBoth, std::nullopt, "a", {"d", "b", "b", "b"}},
      {"both_e in first", Adjacency::kBothE, std::nullopt, "a", {"ba2", "ba1", "ad", "ab"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk(f_, AdjacencyStep(c.which, c.labels), f_.at_v(c.at)), c.expected) << c.name;
  }
}

TEST_F(SmallGraph, StartValuesAndRefusals) {
  const AdjacencyStep out(Adjacency::kOut, std::nullopt);
  // A vertex property starts from its owner a, so the result equals out() from a itself.
  EXPECT_EQ(walk(f_, out, GraphFixture::holding(TraverserValue::vertex_property("p", f_.v("a"), false))),
            (Ids{"d", "b"}));
  // The integer plays no part here; the origin given as second argument decides the start.
  EXPECT_EQ(walk(f_, out, GraphFixture::holding(TraverserValue::computed(Value::integer(1), f_.v("a")))),
            (Ids{"d", "b"}));
  // Ends inside the open quote, so each expectation below adds the kind name and the closing
  // quote.
  const std::string kCast =
      "Cast exception: expected type [vertex or vertexProperty or computed (linked to vertex)], got type '";
  EXPECT_EQ(walk(f_, out, f_.at_e("ab")), Ids{kCast + "edge'"});
  // The same integer as above without an origin has no vertex to start from.
  EXPECT_EQ(walk(f_, out, GraphFixture::holding(TraverserValue::computed(Value::integer(1)))),
            Ids{kCast + "computed'"});
  EXPECT_EQ(walk(f_, out, GraphFixture::holding(TraverserValue::record(
                              std::make_shared<const value::RecordKeys>(), {}))),
            Ids{kCast + "object'"});
  // A vertex that is gone yields nothing and counts 0.
  const Traverser gone = f_.at_v("c");
  ASSERT_TRUE(f_.graph().remove_vertex(graph::to_element_ref(*gone.value.as_vertex())).has_value());
  EXPECT_EQ(walk(f_, out, gone), Ids{});
  EXPECT_EQ(*out.count_one(f_.ctx, gone), 0u);
}

TEST_F(SmallGraph, BulkIsCopiedAndMultipliedWhenCounting) {
  graph::TraversalGraph& g = f_.graph();
  const auto hub = g.add_vertex_record("hub", {}, {});
  for (const char* to : {"a", "b", "c"}) {
    g.add_edge_record(std::string("hub-") + to, ShortString("x"), {}, hub, *g.vertex_by_id(to));
  }
  const AdjacencyStep out(Adjacency::kOut, std::nullopt);
  Traverser t = f_.at_v("hub", 4);
  // Neither number has an entry behind it in this test. That works because the step does not root
  // origins, so expand() copies path and sack without looking them up.
  t.path = 11;
  t.sack = 12;
  TraverserBatch made;
  ASSERT_TRUE(out.expand(f_.ctx, t, made));
  ASSERT_EQ(made.size(), 3u);
  for (const Traverser& m : made) {
    EXPECT_EQ(m.bulk, 4u);
    EXPECT_EQ(m.path, 11u);
    EXPECT_EQ(m.sack, 12u);
  }
  // 3 edges times bulk 4.
  EXPECT_EQ(*out.count_one(f_.ctx, t), 12u);

  // Counts stop at 2^63 - 1: three or four edges at bulk 2^62 overflow in
  // out() itself, before any sum of counts.
  const std::string overflow =
      "The number of traversers at step 'out' is too large to count (more than 2^63 - 1)";
  // 3 * 2^62 is above 2^63 - 1 but still fits in 64 unsigned bits.
  const Result<std::uint64_t> three = out.count_one(f_.ctx, f_.at_v("hub", std::uint64_t{1} << 62));
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error()->message(), overflow);
  // The fourth edge makes the product exactly 2^64, which would wrap to 0 in 64 bits, so a check
  // made only on the wrapped result would miss it.
  g.add_edge_record("hub-d", ShortString("x"), {}, hub, *g.vertex_by_id("d"));
  const Result<std::uint64_t> over = out.count_one(f_.ctx, f_.at_v("hub", std::uint64_t{1} << 62));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error()->message(), overflow);
  TraverserBatch four;
  // expand() succeeds at the same bulk because it copies the bulk to each output and multiplies
  // nothing.
  ASSERT_TRUE(out.expand(f_.ctx, f_.at_v("hub", std::uint64_t{1} << 62), four));
  EXPECT_EQ(four.size(), 4u);
}

// The count before count() reads list lengths when every label counts: it
// must agree with what the walk yields, self-loops (twice in both()) and
// removed edges included.
TEST_F(SmallGraph, CountsAgreeWithTheWalk) {
  graph::TraversalGraph& g = f_.graph();
  const auto hub = g.add_vertex_record("hub", {}, {});
  for (const char* to : {"a", "b", "c"}) {
    // Only the edge to a is labelled "y", so the "x" filter has something to reject.
    g.add_edge_record(std::string("hub-") + to, ShortString(to[0] == 'a' ? "y" : "x"), {}, hub,
                      *g.vertex_by_id(to));
  }
  g.add_edge_record("loop", ShortString("x"), {}, hub, hub);
  g.add_edge_record("in-a", ShortString("x"), {}, *g.vertex_by_id("a"), hub);
  // After this, hub has three outgoing edges (hub-a, hub-c, loop) and two incoming ones (in-a,
  // loop). At bulk 3, both() counts 5 * 3 = 15 without labels and, with hub-a rejected, 4 * 3 = 12
  // for "x".
  ASSERT_TRUE(g.remove_edge(*g.edge_by_id("hub-b")));
  const Traverser t = f_.at_v("hub", 3);
  for (const Adjacency a : {Adjacency::kOut, Adjacency::kIn, Adjacency::kBoth, Adjacency::kOutE, Adjacency::kInE,
                            Adjacency::kBothE}) {
    // The two settings take the two branches of count_one(): list lengths without labels, an
    // edge-by-edge count with them.
    for (const auto& labels : {std::optional<std::vector<ShortString>>(),
                               std::optional<std::vector<ShortString>>({ShortString("x")})}) {
      const AdjacencyStep step(a, labels);
      TraverserBatch made;
      ASSERT_TRUE(step.expand(f_.ctx, t, made));
      std::uint64_t walked = 0;
      // Sums bulks rather than outputs, since count_one() includes the bulk in its result.
      for (const Traverser& m : made) walked += m.bulk;
      EXPECT_EQ(*step.count_one(f_.ctx, t), walked) << static_cast<int>(a) << " labels " << labels.has_value();
    }
  }
}

TEST(AdjacencyStep, ScriptForms) {
  EXPECT_EQ(AdjacencyStep(Adjacency::kOut, std::nullopt).describe(), "out()");
  EXPECT_EQ(AdjacencyStep(Adjacency::kIn, labels({"knows", "created"})).describe(),
            "in(\"knows\", \"created\")");
  // An empty list prints like no list at all, though it lets no edge pass.
  EXPECT_EQ(AdjacencyStep(Adjacency::kBothE, labels({})).describe(), "both_e()");
  std::vector<ShortString> many;
  // Makes l0 to l16, one more than the 16 shown, so l15 is the last label printed before the
  // total.
  for (int i = 0; i < 17; ++i) many.emplace_back("l" + std::to_string(i));
  EXPECT_TRUE(AdjacencyStep(Adjacency::kOutE, many).describe().ends_with("\"l15\", \u2026 (17 items))"));
  const std::string long_label(70, 'x');
  // The 70 characters are cut to 64, and the full length follows in brackets.
  EXPECT_EQ(AdjacencyStep(Adjacency::kBoth, labels({long_label.c_str()})).describe(),
            "both(\"" + std::string(64, 'x') + "\u2026\" (70 chars))");
  const AdjacencyStep step(Adjacency::kInE, labels({"a"}));
  // The clone must carry the adjacency and the labels, and the script form shows both.
  EXPECT_EQ(step.clone()->describe(), "in_e(\"a\")");
  EXPECT_TRUE(step.is_navigation());
}

}  // namespace
}  // namespace knotwarden::traversal::step
