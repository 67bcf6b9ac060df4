/*
 * Tests replay by running random units on one graph and applying the captured change sets to a
 * second. The two are compared as text built from observe, the catalog and the auto-id sequences.
 * random_commit makes the change sets out of random_write steps, with a seeded generator so that a
 * failing seed can be run again. Further tests cover the commit time, the refusal by a graph that
 * differs, and the exact reason texts.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/internal/test_support.hpp"
#include "knotwarden/graph/replay.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {
namespace {

using testing::msg;
using testing::observe;
using value::Value;

// Gives entries such as "1:qa@b;" for kind 1, name qa and folder b. The query source is left out;
// random_write uses the same source throughout, so a difference there would not show.
std::string catalog_text(const TraversalGraph& g) {
  std::string out;
  g.definition_catalog().for_each([&](const Definition& d) {
    out += std::to_string(d.kind) + ":" + d.name;
    if (const SavedQuery* q = d.query()) out += "@" + q->folder.value_or("");
    out += ";";
  });
  return out;
}

// The sequences are part of the text because a change set carries them too. The refusal test
// leaves them out and joins observe and catalog_text itself.
std::string everything(const TraversalGraph& g) {
  return observe(g) + "|" + catalog_text(g) + "|" + std::to_string(g.vertex_sequence()) + "/" +
         std::to_string(g.edge_sequence());
}

// One random write through the checked writes, as a script's steps make.
void random_write(TraversalGraph& g, std::mt19937& rng) {
  // Gives 0 to n - 1. n must be above zero because of the modulo, hence the tests for an empty
  // edge list below.
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Vertices and edges are copied before the write, so a pick indexes a list that the write cannot
  // change.
  std::vector<ElementRef> vs(g.vertices().begin(), g.vertices().end());
  std::vector<ElementRef> es(g.edges().begin(), g.edges().end());
  static const char* kLabels[] = {"a", "b", "c"};
  static const char* kKeys[] = {"x", "y", "z"};
  // With fewer than three vertices only 0 and 1 can come up, and both add a vertex. The other
  // cases can then index vs without a test for emptiness. From three on, 0 to 10 are possible and
  // 10 goes to default.
  switch (pick(vs.size() < 3 ? 2 : 11)) {
    case 0:
    case 1: {
      LabelList labels;
      if (pick(2) == 0) labels.emplace_back(kLabels[pick(3)]);
      PropertyMap props;
      props.insert(ShortString(kKeys[pick(3)]), Value::integer(pick(100)));
      (void)g.add_vertex(std::nullopt, std::move(labels), std::move(props));
      break;
    }
    case 2:
    case 3: {
      std::optional<ShortString> label;
      if (pick(3) != 0) label = ShortString(kLabels[pick(3)]);
      (void)g.add_edge(std::nullopt, std::move(label), vs[pick(vs.size())], vs[pick(vs.size())], {});
      break;
    }
    case 4:
      (void)g.remove_vertex(vs[pick(vs.size())]);
      break;
    case 5:
      // Results are dropped throughout: a write that is refused is fine here, as the change set is
      // built from what the unit captured.
      if (!es.empty()) (void)g.remove_edge(es[pick(es.size())]);
      break;
    case 6:
      (void)g.set_vertex_property(vs[pick(vs.size())], ShortString(kKeys[pick(3)]),
                                  Value::string(ShortString("s" + std::to_string(pick(9)))));
      break;
    case 7:
      // Falls back to a vertex property when there are no edges, which also brings removals into
      // the mix.
      if (!es.empty()) {
        (void)g.set_edge_property(es[pick(es.size())], ShortString(kKeys[pick(3)]), Value::integer(pick(9)));
      } else {
        (void)g.remove_vertex_property(vs[pick(vs.size())], kKeys[pick(3)]);
      }
      break;
    case 8:
      if (pick(2) == 0) {
        (void)g.add_vertex_label(vs[pick(vs.size())], ShortString(kLabels[pick(3)]));
      } else {
        (void)g.drop_vertex_label(vs[pick(vs.size())], kLabels[pick(3)]);
      }
      break;
    case 9:
      if (!es.empty()) (void)g.set_edge_label(es[pick(es.size())], ShortString(kLabels[pick(3)]));
      break;
    default: {
      const std::string name = std::string("q") + kLabels[pick(3)];
      // The name may not be in the catalog, in which case there is nothing to remove. With three
      // names in use, sets and removals often meet the same definition.
      if (pick(3) == 0) {
        (void)g.remove_definition(1, name);
      } else {
        SavedQuery q;
        q.source = "fn run() { 1 }";
        q.folder = kLabels[pick(3)];
        (void)g.set_definition(make_query_definition(name, std::move(q)));
      }
      break;
    }
  }
}

// Runs a random unit on `g` and hands back its change set, as a commit does.
ChangeSet random_commit(TraversalGraph& g, std::mt19937& rng) {
  const std::uint64_t start = g.begin_unit();
  const int writes = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < writes; ++i) random_write(g, rng);
  ChangeSet cs;
  // Captured while the unit is still open, using its start mark. The commit number and time are
  // read after the commit, because that is what sets them.
  cs.mutations = g.capture_changes(start);
  EXPECT_TRUE(g.commit_unit(start).has_value());
  cs.commit_seq = g.last_commit_seq();
  cs.committed_at = g.last_commit_time();
  cs.node_sequence = g.vertex_sequence();
  cs.edge_sequence = g.edge_sequence();
  return cs;
}

// Both graphs start empty and b receives each commit before a makes the next one, so every before
// image should match. Comparing after each round stops at the first round that goes wrong, not at
// the end of a seed.
TEST(ReplayDifferential, ChangeSetsRebuildTheGraphTheyCameFrom) {
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    TraversalGraph a;
    TraversalGraph b;
    for (int round = 0; round < 25; ++round) {
      const ChangeSet cs = random_commit(a, rng);
      const Status s = apply_change_set(b, cs, true);
      ASSERT_TRUE(s.has_value()) << "seed " << seed << ": " << msg(s.error());
      ASSERT_EQ(everything(b), everything(a)) << "seed " << seed << " round " << round;
    }
    EXPECT_EQ(b.last_commit_seq(), a.last_commit_seq());
    EXPECT_EQ(b.last_commit_time(), a.last_commit_time()) << "seed " << seed;
  }
}

// With the recorded time set to 1000000, b must report that value and not the clock reading its
// own commit took. A second set marked 5 then has to leave it at 1000000.
TEST(ReplayDifferential, AReplayedGraphKeepsTheRecordedCommitTime) {
  TraversalGraph a;
  std::mt19937 rng(7);
  ChangeSet cs = random_commit(a, rng);
  cs.committed_at = 1'000'000;  // long before the replay
  TraversalGraph b;
  ASSERT_TRUE(apply_change_set(b, cs, true).has_value());
  EXPECT_EQ(b.last_commit_seq(), cs.commit_seq);
  EXPECT_EQ(b.last_commit_time(), 1'000'000);
  // A later record never lowers it, and the next live commit stamps the clock.
  ChangeSet older = random_commit(a, rng);
  older.committed_at = 5;
  ASSERT_TRUE(apply_change_set(b, older, true).has_value());
  EXPECT_EQ(b.last_commit_time(), 1'000'000);
}

TEST(ReplayDifferential, ADifferingGraphRefusesTheChangeSetAndStaysAsItWas) {
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    TraversalGraph a;
    TraversalGraph b;
    // Brings b level with a over six commits. The seventh, made next, is kept back so that b can
    // be altered before it arrives.
    for (int round = 0; round < 6; ++round) ASSERT_TRUE(apply_change_set(b, random_commit(a, rng), true).has_value());
    ChangeSet cs = random_commit(a, rng);
    // Find a change whose before image a differing vertex breaks.
    const auto* set = [&]() -> const mutation::SetProperty* {
      // The vertex must already be in b: one that the change set itself adds cannot be altered
      // beforehand.
      for (const Mutation& m : cs.mutations) {
        if (const auto* p = std::get_if<mutation::SetProperty>(&m);
            p != nullptr && p->element.kind == ElementKind::kVertex && b.vertex_by_id(p->element.id)) {
          return p;
        }
      }
      return nullptr;
    }();
    // A seed whose last commit sets no property on such a vertex has nothing to test and is
    // skipped.
    if (set == nullptr) continue;
    // random_write stores only integers and strings from "s0" to "s8", so "elsewhere" cannot equal
    // a recorded before value; where none was recorded, the key being present is the difference.
    ASSERT_TRUE(b.set_vertex_property(*b.vertex_by_id(set->element.id), ShortString(set->key),
                                      Value::string(ShortString("elsewhere")))
                    .has_value());
    // The auto-id counters are left out: explicit numeric ids replayed
    // before the refusal raise them, and counters never roll back.
    const std::string before = observe(b) + catalog_text(b);
    // Changes ahead of the refused one may already have been applied, so the comparison below also
    // tests their rollback.
    const Status s = apply_change_set(b, cs, true);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(msg(s.error()).find("property '" + set->key + "' differs from the recorded before value"),
              std::string::npos)
        << msg(s.error());
    EXPECT_EQ(observe(b) + catalog_text(b), before) << "seed " << seed;
  }
}

TEST(RecordedChangeCheck, ReasonTexts) {
  TraversalGraph g;
  // Stored as b, a on purpose: the cases below show that a drop listing a, b is refused, while
  // properties inserted in another order still match.
  LabelList ab{ShortString("b"), ShortString("a")};
  PropertyMap p;
  p.insert(ShortString("x"), Value::integer(1));
  p.insert(ShortString("y"), Value::integer(2));
  ASSERT_TRUE(g.add_vertex(ShortString("v"), ab, p).has_value());
  PropertyMap reordered;
  reordered.insert(ShortString("y"), Value::integer(2));
  reordered.insert(ShortString("x"), Value::integer(1));
  const auto m = [](auto x) { return Mutation(std::move(x)); };
  // "ok" stands for a check that returned nothing.
  const struct {
    Mutation change;
    std::string want;
  } cases[] = {
      {m(mutation::AddVertex{"v", {}, {}}), "the vertex exists already"},
      {m(mutation::DropVertex{"w", {}, {}}), "the vertex is missing"},
      {m(mutation::DropVertex{"v", {"a", "b"}, p}), "its labels or properties differ from the dropped ones"},
      {m(mutation::DropVertex{"v", {"b", "a"}, reordered}), "ok"},
      {m(mutation::SetProperty{{ElementKind::kVertex, "v"}, "z", std::nullopt, Value::integer(1)}), "ok"},
      {m(mutation::SetProperty{{ElementKind::kVertex, "v"}, "x", std::nullopt, Value::integer(1)}),
       "property 'x' differs from the recorded before value"},
      {m(mutation::RemoveProperty{{ElementKind::kVertex, "v"}, "z", Value::integer(1)}),
       "property 'z' differs from the recorded before value"},
      {m(mutation::SetProperty{{ElementKind::kEdge, "e"}, "z", std::nullopt, Value::integer(1)}),
       "the edge is missing"},
      {m(mutation::AddLabel{"v", "a"}), "the vertex has the label 'a' already"},
      {m(mutation::RemoveLabel{"v", "c"}), "the vertex lacks the label 'c'"},
      {m(mutation::SetEdgeLabel{"e", std::nullopt, "l"}), "the edge is missing"},
      {m(mutation::SetDefinition{1, "q", std::make_shared<const Definition>(make_opaque_definition(1, "q", {})), nullptr}),
       "the query 'q' differs from the recorded before image"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_recorded_change(g, c.change, true).value_or("ok"), c.want);
  }
  EXPECT_FALSE(check_recorded_change(g, m(mutation::SetSchema{}), false).has_value());

  // With no after image this is a removal, and g has no such definition.
  const Status missing = apply_recorded_change(g, m(mutation::SetDefinition{1, "q", nullptr, nullptr}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(msg(missing.error()), "There is no query named 'q'");
  // Neither endpoint exists; the message names 's' because the source is resolved first.
  const Status ends = apply_recorded_change(g, m(mutation::AddEdge{"e", std::nullopt, "s", "t", {}}));
  ASSERT_FALSE(ends.has_value());
  EXPECT_EQ(msg(ends.error()), "Vertex with ID 's' was not found in the graph");
  EXPECT_EQ(describe_recorded_change(m(mutation::DropVertex{"7", {}, {}})), "vertex '7'");
}

}  // namespace
}  // namespace knotwarden::graph
