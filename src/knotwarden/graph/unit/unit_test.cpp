/*
 * Opens units on a TraversalGraph, writes to it, and ends them by commit, rollback or dry run,
 * then checks what is left of the graph, its statistics, its numbering and its undo log. A write
 * inside a unit adds undo entries; rollback replays them newest first, and capture walks the same
 * log to build the mutations that hooks receive in a ChangeSet. Units nest and must be closed
 * innermost first, each with the number that begin_unit returned for it. Only the outermost commit
 * calls the hooks and advances the commit sequence. Hooks belong to the graph, so tests keep a raw
 * pointer or a shared log to see what they heard.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "knotwarden/graph/unit/change_set.hpp"
#include "knotwarden/graph/internal/test_support.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::graph {
namespace {

using testing::dump;
using testing::msg;
using testing::observe;
using testing::props;

// Records what it hears into a shared log; can veto or throw on demand.
struct Probe final : CommitHook {
  std::string name_;
  // Not owned. All probes of one test write to the same vector, so the order of calls across hooks
  // can be compared as one list.
  std::vector<std::string>* log;
  bool veto = false;
  bool throw_after_commit = false;
  bool throw_before_commit = false;
  // Sequence numbers of the change sets this probe let pass; a veto or a throw adds none.
  std::vector<std::uint64_t> seqs;

  Probe(std::string n, std::vector<std::string>* l) : name_(std::move(n)), log(l) {}
  std::string_view name() const override { return name_; }
  HookStatus before_commit(const ChangeSet& c) override {
    // Logged ahead of the throw and the veto, so a call that fails is still seen in the log.
    log->push_back(name_ + ".before");
    if (throw_before_commit) throw std::runtime_error("boom");
    if (veto) return std::unexpected(error::make_cause<error::TextCause>("disk full"));
    seqs.push_back(c.commit_seq);
    return {};
  }
  void after_commit(const ChangeSet&) override {
    log->push_back(name_ + ".after");
    if (throw_after_commit) throw std::runtime_error("observer fault");
  }
  void after_rollback(const RollbackReason& r) override {
    // The hook part is empty when the rollback did not come from a veto, which leaves two colons
    // in a row: "p.rollback::outer failure".
    log->push_back(name_ + ".rollback:" + r.hook + ":" + r.message);
  }
};

// Every kind of change is made to one small graph and then undone, including the removal of the
// vertex that the earlier entries refer to. Rollback has to bring the vertex and its edges back
// first, before the older property and label entries can find them again.
TEST(Units, RollbackRestoresPropertiesLabelsAndEdgesInPlace) {
  TraversalGraph g;
  const ElementRef a = *g.add_vertex(ShortString("a"), {"x", "y"}, props({{"p", 1}, {"q", 2}, {"r", 3}, {"s", 4}}));
  const ElementRef b = *g.add_vertex(ShortString("b"), {}, {});
  ASSERT_TRUE(g.add_edge(ShortString("e1"), ShortString("k"), a, b, props({{"w", 1}})));
  ASSERT_TRUE(g.add_edge(ShortString("e2"), ShortString("k"), a, a, {}));
  ASSERT_TRUE(g.add_edge(ShortString("e3"), std::nullopt, b, a, {}));
  const auto stats_before = g.statistics().vertex_labels.sorted();

  const auto start = g.begin_unit();
  ASSERT_TRUE(g.set_vertex_property(a, "r", Value::integer(30)));
  ASSERT_TRUE(g.remove_vertex_property(a, "p"));
  ASSERT_TRUE(g.set_vertex_property(a, "new", Value::integer(5)));
  ASSERT_TRUE(g.drop_vertex_label(a, "x").has_value());
  ASSERT_TRUE(g.add_vertex_label(a, "z").has_value());
  // The loop edge starts without properties, so this write is what first gives it a map; the
  // capacity check after the rollback looks for that.
  const ElementRef e2 = *g.edge_by_id("e2");
  ASSERT_TRUE(g.set_edge_property(e2, "first", Value::integer(1)));
  ASSERT_TRUE(g.set_edge_label(*g.edge_by_id("e3"), "now").has_value());
  // All three edges touch "a" (e1 leaves it, e2 is a loop, e3 enters it), so all of them go with
  // it.
  ASSERT_TRUE(g.remove_vertex(a));
  EXPECT_EQ(g.live_edge_count(), 0u);
  g.rollback_unit(start, RollbackReason::failed("test"));

  const ElementRef a2 = *g.vertex_by_id("a");
  // The vertex comes back under its id but with a new reference, and the old one stays dead. Code
  // that holds a reference across a rollback must look the element up again by id.
  EXPECT_NE(a2, a);
  EXPECT_FALSE(g.vertex_live(a));
  // "p" was removed from the front and must be first again, not appended; "r" has its old value in
  // its old place, and "new" is gone.
  EXPECT_EQ(dump(g.vertex(a2)->properties), "p=1,q=2,r=3,s=4");
  EXPECT_EQ(g.vertex(a2)->labels, (LabelList{"x", "y"}));
  // Adjacency runs newest first: e2 was added after e1, and e3 after e2. Edges put back in the
  // wrong order would show here.
  EXPECT_EQ(testing::out_ids(g, a2), (std::vector<std::string>{"e2", "e1"}));
  EXPECT_EQ(testing::in_ids(g, a2), (std::vector<std::string>{"e3", "e2"}));
  EXPECT_EQ(g.edge(*g.edge_by_id("e2"))->own_properties.capacity(), 0u);  // no map, not an empty one
  EXPECT_EQ(g.edge(*g.edge_by_id("e3"))->label, kNoEdgeLabel);
  {
    const EdgeProperties e1 = g.edge_properties(*g.edge_by_id("e1"));
    EXPECT_EQ(dump(*e1), "w=1");
  }
  EXPECT_EQ(g.statistics().vertex_labels.sorted(), stats_before);
  EXPECT_EQ(g.statistics().primary_vertex_labels.get("x"), 1u);
  EXPECT_EQ(g.statistics().edge_labels.get("k"), 2u);
  EXPECT_EQ(g.statistics().edge_labels.get("now"), 0u);
  EXPECT_EQ(g.statistics().edge_count, 3u);
  EXPECT_EQ(g.depth(), 0u);
  EXPECT_EQ(g.undo_log_size(), 0u);
}

// Many key removals and their rollback cost one step per key, whether the
// keys go from the end or from the front (which roll back as insertions at
// the front): a rebuild of the map, or a move of every key behind the one
// removed, per removal or per undone entry would never finish here.
TEST(Units, RollingBackManyKeyRemovalsCostsOneStepPerKey) {
  // Large enough that quadratic work stands out: moving every remaining key on each removal would
  // come to about 200,000 * 200,000 / 2, or 20 billion moves.
  constexpr int kKeys = 200'000;
  for (const bool from_front : {false, true}) {
    SCOPED_TRACE(from_front ? "from the front" : "from the end");
    PropertyMap m;
    for (int i = 0; i < kKeys; ++i) m.insert(ShortString(std::to_string(i)), Value::integer(i));
    TraversalGraph g;
    const ElementRef v = *g.add_vertex(ShortString("v"), {}, std::move(m));
    const auto start = g.begin_unit();
    for (int n = 0; n < kKeys; ++n) {
      // From the end, the keys go as 199999, 199998 and so on; from the front, as 0, 1, 2.
      const int i = from_front ? n : kKeys - 1 - n;
      ASSERT_TRUE(g.remove_vertex_property(v, std::to_string(i)));
    }
    EXPECT_TRUE(g.vertex(v)->properties.empty());
    g.rollback_unit(start, RollbackReason::failed("test"));
    const PropertyMap& back = g.vertex(v)->properties;
    ASSERT_EQ(back.size(), static_cast<std::size_t>(kKeys));
    // Key i was inserted with value i, so a counter is enough to check place, key and value
    // together.
    std::int64_t at = 0;
    for (const auto& e : back) {
      ASSERT_EQ(e.key().view(), std::to_string(at));
      ASSERT_EQ(e.value(), Value::integer(at));
      ++at;
    }
    // Iteration alone would not show a stale lookup. The step of 997 samples 201 keys over the
    // whole range and asks for each one's position by name.
    for (int i = 0; i < kKeys; i += 997) {
      EXPECT_EQ(back.index_of(std::to_string(i)), static_cast<std::size_t>(i));
    }
  }
}

// Removals from the front, the middle and the end, rolled back, leave every
// key at its old place.
TEST(Units, RolledBackKeyRemovalsReturnToTheirPlaces) {
  TraversalGraph g;
  PropertyMap m;
  for (int i = 0; i < 64; ++i) m.insert(ShortString("k" + std::to_string(i)), Value::integer(i));
  const std::string before = dump(m);
  const ElementRef v = *g.add_vertex(ShortString("v"), {}, std::move(m));
  const auto start = g.begin_unit();
  // Positions shift as keys go: once k0 is out, k1 stands first, and once k1 is out, k2 does. All
  // three were thus removed at the front, and only undoing them newest first (k2, then k1, then
  // k0) gives the old order.
  for (const int k : {0, 1, 63, 30, 2, 31, 62, 40, 3}) {
    ASSERT_TRUE(g.remove_vertex_property(v, "k" + std::to_string(k)));
  }
  ASSERT_TRUE(g.set_vertex_property(v, "k5", Value::integer(-5)));
  // k1 was removed above, so this adds it as a new key. Rollback has to take that one out before
  // it puts the old k1 back near the front, or the key would be there twice.
  ASSERT_TRUE(g.set_vertex_property(v, "k1", Value::integer(-1)));
  g.rollback_unit(start, RollbackReason::failed("test"));
  EXPECT_EQ(dump(g.vertex(v)->properties), before);
}

// A property of an element removed earlier in the unit is gone with it:
// removing it again (a later traverser of drop()) changes and records
// nothing, and is no error, by name or by path alike.
TEST(Units, RemovingAPropertyOfARemovedElementIsANoOp) {
  TraversalGraph g;
  const ElementRef a = *g.add_vertex(ShortString("a"), {}, props({{"p", 1}}));
  const ElementRef e = *g.add_edge(ShortString("e"), std::nullopt, a, a, props({{"w", 1}}));
  const auto start = g.begin_unit();
  // The edge is a loop on "a" and goes with it, so both references are dead from here on.
  ASSERT_TRUE(g.remove_vertex(a));
  // Taken after the removal, so that any entry added by the calls below would show as growth.
  const auto logged = g.undo_log_size();
  EXPECT_TRUE(g.remove_vertex_property(a, "p"));
  EXPECT_TRUE(g.remove_edge_property(e, "w"));
  // Each path is tried on both elements, so some name a property that the element never had, such
  // as "$.w" on the vertex; those succeed quietly as well.
  for (const char* text : {"$.p", "$.p.x", "$.w", "$.w[0]"}) {
    const auto path = value::parse_json_path(text);
    ASSERT_TRUE(path);
    EXPECT_TRUE(g.remove_vertex_property_path(a, *path)) << text;
    EXPECT_TRUE(g.remove_edge_property_path(e, *path)) << text;
  }
  EXPECT_EQ(g.undo_log_size(), logged);
  g.rollback_unit(start, RollbackReason::failed("test"));
  // The ignored calls must not disturb the undo either: "p" comes back with the vertex.
  EXPECT_EQ(dump(g.live_vertex_by_id("a")->properties), "p=1");
}

// Random units of every kind of write, rolled back: the graph must be what it
// was, every order included, and so must be the slots that later additions
// take. Committed units in between vary the starting point.
TEST(Units, RollbackRestoresEveryOrderExactly) {
  // A fixed seed makes a failing round come up again on the next run.
  std::mt19937_64 rng(20261217);
  // n must not be 0, as the remainder would be undefined; hence the checks for empty lists before
  // an element is picked.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The empty string stands for "no label" and is reached only by pick(4), when an edge is added.
  // The other draws use pick(3) and get a real label.
  const char* const labels[] = {"a", "b", "c", ""};
  TraversalGraph g;
  int next_id = 0;
  // The counter is not part of the graph and so is not rolled back. An id is thus used once, and
  // an add cannot fail on a duplicate.
  const auto fresh = [&] { return ShortString("n" + std::to_string(next_id++)); };
  const auto live_vertices = [&] {
    std::vector<ElementRef> out;
    // Copied out before anything is written, since a write must not change the graph while it is
    // being iterated.
    for (const ElementRef v : g.vertices()) out.push_back(v);
    return out;
  };
  const auto live_edges = [&] {
    std::vector<ElementRef> out;
    for (const ElementRef e : g.edges()) out.push_back(e);
    return out;
  };
  // Adds take four of the ten cases and removals of whole elements two, so the graph tends not to
  // run empty. A failed ASSERT in here ends only this one write, not the test.
  const auto random_write = [&] {
    const auto vs = live_vertices();
    const auto es = live_edges();
    switch (pick(10)) {
      case 0:
      case 1: {
        LabelList ls;
        // Zero to two labels, drawn independently, so the same label can be given twice, as in
        // {"a", "a"}.
        for (int i = 0, n = static_cast<int>(pick(3)); i < n; ++i) ls.emplace_back(labels[pick(3)]);
        (void)g.add_vertex(fresh(), std::move(ls), props({{"p", static_cast<std::int64_t>(pick(9))}}));
        break;
      }
      case 2:
      case 3:
        if (!vs.empty()) {
          const char* l = labels[pick(4)];
          (void)g.add_edge(fresh(), *l ? std::optional<ShortString>(l) : std::nullopt,
                           vs[pick(vs.size())], vs[pick(vs.size())], PropertyMap());
        }
        break;
      case 4:
        if (!vs.empty()) {
          // Takes the edges of the vertex along, so one write can leave several elements to
          // restore.
          ASSERT_TRUE(g.remove_vertex(vs[pick(vs.size())]));
        }
        break;
      case 5:
        if (!es.empty()) {
          ASSERT_TRUE(g.remove_edge(es[pick(es.size())]));
        }
        break;
      case 6:
        if (!vs.empty()) {
          const ElementRef v = vs[pick(vs.size())];
          // Twelve keys: maps pass the size where they start to index their keys.
          const std::string key = "k" + std::to_string(pick(12));
          if (pick(2)) {
            ASSERT_TRUE(g.set_vertex_property(v, ShortString(key), Value::integer(7)));
          } else {
            // The key may well be absent; removing it must succeed all the same.
            ASSERT_TRUE(g.remove_vertex_property(v, key));
          }
        }
        break;
      case 7:
        if (!es.empty()) {
          const ElementRef e = es[pick(es.size())];
          const std::string key = "w" + std::to_string(pick(12));
          if (pick(2)) {
            ASSERT_TRUE(g.set_edge_property(e, ShortString(key), Value::integer(1)));
          } else {
            ASSERT_TRUE(g.remove_edge_property(e, key));
          }
        }
        break;
      case 8:
        if (!vs.empty()) {
          const ElementRef v = vs[pick(vs.size())];
          // Adding a label that is already there and dropping one that is not are both possible
          // here, and both must return a value.
          if (pick(2)) {
            ASSERT_TRUE(g.add_vertex_label(v, ShortString(labels[pick(3)])).has_value());
          } else {
            ASSERT_TRUE(g.drop_vertex_label(v, labels[pick(3)]).has_value());
          }
        }
        break;
      case 9:
        if (!es.empty()) {
          ASSERT_TRUE(g.set_edge_label(es[pick(es.size())], ShortString(labels[pick(3)])).has_value());
        }
        break;
    }
  };
  for (int i = 0; i < 60; ++i) random_write();

  // The slots that the next vertex and edge would take.
  const auto next_slots = [&] {
    const auto probe = g.begin_unit();
    const ElementRef pv = *g.add_vertex(ShortString("probe"), {}, {});
    const ElementRef pe = *g.add_edge(ShortString("probe"), std::nullopt, pv, pv, {});
    g.rollback_unit(probe, RollbackReason::failed("probe"));
    return std::to_string(pv.slot) + "/" + std::to_string(pe.slot);
  };

  for (int round = 0; round < 150; ++round) {
    const std::string before = observe(g);
    const std::string slots_before = next_slots();
    // The trial add has to leave no trace itself, or the comparisons after the unit would start
    // from the wrong state.
    ASSERT_EQ(observe(g), before);
    const auto start = g.begin_unit();
    // One to 25 writes, so the unit is never without an attempt.
    for (int i = 0, n = static_cast<int>(1 + pick(25)); i < n; ++i) random_write();
    if (pick(2)) {
      // A nested unit committed into the outer one is rolled back with it.
      const auto inner = g.begin_unit();
      for (int i = 0; i < 5; ++i) random_write();
      ASSERT_TRUE(g.commit_unit(inner));
    }
    // Both endings have to restore the same state: a dry run differs from a rollback in handing
    // back the captured changes first.
    if (pick(2)) {
      g.rollback_unit(start, RollbackReason::failed("test"));
    } else {
      (void)g.finish_dry_run(start);
    }
    ASSERT_EQ(observe(g), before) << "round " << round;
    // A wrong order of freed slots would pass the comparison above and surface only in a later
    // add.
    ASSERT_EQ(next_slots(), slots_before) << "round " << round;
    // Now and then the writes of a unit stay, to move the starting point.
    if (pick(3) == 0) {
      const auto keep = g.begin_unit();
      for (int i = 0; i < 8; ++i) random_write();
      ASSERT_TRUE(g.commit_unit(keep));
    }
  }
}

TEST(Units, IdsDrawnByARolledBackUnitAreNotHandedOutAgain) {
  TraversalGraph g;
  const auto start = g.begin_unit();
  ASSERT_TRUE(g.add_vertex(std::nullopt, {}, {}));
  ASSERT_TRUE(g.add_vertex(std::nullopt, {}, {}));
  g.rollback_unit(start, RollbackReason::failed("no"));
  EXPECT_EQ(g.live_vertex_count(), 0u);
  // The two adds drew 1 and 2. The rollback removed the vertices but did not turn the id counter
  // back, so the next id is 3.
  EXPECT_EQ(testing::vid(g, g.add_vertex(std::nullopt, {}, {})), "3");
}

TEST(Units, NestedUnitsCommitOnceWithConsecutiveNumbers) {
  TraversalGraph g;
  std::vector<std::string> log;
  auto probe = std::make_unique<Probe>("p", &log);
  // The graph takes ownership of the probe below; the raw pointer stays valid as long as the graph
  // lives and keeps the hook.
  Probe* p = probe.get();
  g.add_commit_hook(std::move(probe));

  const auto outer = g.begin_unit();
  ASSERT_TRUE(g.add_vertex(ShortString("keep"), {}, {}));
  const auto inner = g.begin_unit();
  ASSERT_TRUE(g.add_vertex(ShortString("inner"), {}, {}));
  ASSERT_TRUE(g.commit_unit(inner));
  EXPECT_EQ(g.last_commit_seq(), 0u);  // an inner commit only closes the inner unit
  const auto inner2 = g.begin_unit();
  ASSERT_TRUE(g.add_vertex(ShortString("dropped"), {}, {}));
  g.rollback_unit(inner2, RollbackReason::failed("inner failure"));
  EXPECT_TRUE(log.empty());  // nested rollbacks tell no hook
  ASSERT_TRUE(g.commit_unit(outer));
  // Two inner units and one outer make a single commit, so the number advances by one. It covers
  // "keep" and "inner" but not "dropped".
  EXPECT_EQ(g.last_commit_seq(), 1u);
  EXPECT_TRUE(g.live_vertex_by_id("inner"));
  EXPECT_FALSE(g.live_vertex_by_id("dropped"));

  // A unit that writes nothing takes no number and calls no hook.
  const auto idle = g.begin_unit();
  ASSERT_TRUE(g.commit_unit(idle));
  EXPECT_EQ(g.last_commit_seq(), 1u);

  const auto second = g.begin_unit();
  ASSERT_TRUE(g.add_vertex(ShortString("two"), {}, {}));
  ASSERT_TRUE(g.commit_unit(second));
  // The idle unit in between left no gap in the numbers.
  EXPECT_EQ(p->seqs, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_GE(g.last_commit_time(), 0);

  // Rolling the outer unit back reverts an inner committed unit too.
  const auto o = g.begin_unit();
  const auto i = g.begin_unit();
  ASSERT_TRUE(g.add_vertex(ShortString("gone"), {}, {}));
  ASSERT_TRUE(g.commit_unit(i));
  g.rollback_unit(o, RollbackReason::failed("outer failure"));
  EXPECT_FALSE(g.live_vertex_by_id("gone"));
  // Only the rollback of the outermost unit reaches the hook. The reason names no hook, so that
  // part of the text is empty.
  EXPECT_EQ(log.back(), "p.rollback::outer failure");

  // Adds into the next slots of both kinds, on both sides of a nested unit
  // that is rolled back: it takes back only its own.
  const auto o2 = g.begin_unit();
  const ElementRef kept = *g.add_vertex(ShortString("kept"), {}, {});
  ASSERT_TRUE(g.add_edge(ShortString("kept-e"), std::nullopt, kept, kept, {}));
  // An add entry can cover a run of slots, so a run started by "kept" must not grow across this
  // point. If it did, rolling back the inner unit would either take "kept" out too or leave
  // "dropped" in.
  const auto i2 = g.begin_unit();
  const ElementRef dropped = *g.add_vertex(ShortString("dropped"), {}, {});
  ASSERT_TRUE(g.add_edge(ShortString("dropped-e"), std::nullopt, dropped, dropped, {}));
  g.rollback_unit(i2, RollbackReason::failed("inner failure"));
  ASSERT_TRUE(g.add_vertex(ShortString("after"), {}, {}));
  ASSERT_TRUE(g.commit_unit(o2));
  EXPECT_TRUE(g.live_vertex_by_id("kept") && g.live_edge_by_id("kept-e"));
  EXPECT_FALSE(g.live_vertex_by_id("dropped") || g.live_edge_by_id("dropped-e"));
  EXPECT_TRUE(g.live_vertex_by_id("after"));
}

TEST(Units, AVetoStopsLaterHooksAndEveryHookHearsTheRollback) {
  TraversalGraph g;
  std::vector<std::string> log;
  auto first = std::make_unique<Probe>("first", &log);
  // Set before the move, since the graph owns the probe afterwards.
  first->veto = true;
  g.add_commit_hook(std::move(first));
  g.add_commit_hook(std::make_unique<Probe>("second", &log));
  ASSERT_TRUE(g.register_journal(std::make_unique<Probe>("journal", &log)));
  // A graph holds one journal. The second is refused, and no line from "journal2" turns up in the
  // log below.
  EXPECT_FALSE(g.register_journal(std::make_unique<Probe>("journal2", &log)));

  const auto start = g.begin_unit();
  ASSERT_TRUE(g.add_vertex(ShortString("v"), {}, {}));
  // A failed commit has already rolled the unit back and closed it, so the caller must not call
  // rollback_unit as well; the depth of 0 below confirms this.
  auto r = g.commit_unit(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(msg(r.error()),
            "The commit was rejected by the commit hook 'first': disk full");
  // "second" and the journal hear of the rollback although their before_commit was never called. A
  // hook therefore cannot take after_rollback as a sign that it had seen the change set. The
  // journal is told last.
  EXPECT_EQ(log, (std::vector<std::string>{"first.before", "first.rollback:first:disk full",
                                           "second.rollback:first:disk full",
                                           "journal.rollback:first:disk full"}));
  EXPECT_EQ(g.live_vertex_count(), 0u);
  EXPECT_EQ(g.last_commit_seq(), 0u);
  EXPECT_EQ(g.depth(), 0u);
}

TEST(Units, AFaultInAfterCommitNeitherFailsTheCommitNorSilencesLaterHooks) {
  TraversalGraph g;
  std::vector<std::string> log;
  auto first = std::make_unique<Probe>("first", &log);
  first->throw_after_commit = true;
  g.add_commit_hook(std::move(first));
  g.add_commit_hook(std::make_unique<Probe>("second", &log));
  const auto start = g.begin_unit();
  ASSERT_TRUE(g.add_vertex(ShortString("v"), {}, {}));
  // By the time after_commit runs the commit stands and has its number, so an exception there can
  // no longer undo it and is kept from the caller.
  EXPECT_TRUE(g.commit_unit(start));
  EXPECT_EQ(g.last_commit_seq(), 1u);
  EXPECT_TRUE(g.live_vertex_by_id("v"));
  // All before_commit calls finish before the first after_commit, so no hook is told of a commit
  // that a later one could still refuse.
  EXPECT_EQ(log, (std::vector<std::string>{"first.before", "second.before", "first.after",
                                           "second.after"}));
}

TEST(Units, AFaultInBeforeCommitRollsBackAndBecomesAnError) {
  TraversalGraph g;
  std::vector<std::string> log;
  auto first = std::make_unique<Probe>("first", &log);
  // Unlike a veto, this leaves before_commit by an exception. The commit has to catch it and
  // return an error with the unit undone.
  first->throw_before_commit = true;
  g.add_commit_hook(std::move(first));
  g.add_commit_hook(std::make_unique<Probe>("second", &log));
  const auto start = g.begin_unit();
  ASSERT_TRUE(g.add_vertex(ShortString("v"), {}, {}));
  EXPECT_FALSE(g.commit_unit(start));
  EXPECT_EQ(g.live_vertex_count(), 0u);
  EXPECT_EQ(g.depth(), 0u);
  EXPECT_EQ(g.last_commit_seq(), 0u);
  // "first.before", "first.rollback" and "second.rollback": the second hook is never asked, only
  // told.
  ASSERT_EQ(log.size(), 3u);
  // The hook part is empty here, unlike after a veto, and the reason says only where the fault
  // arose.
  EXPECT_EQ(log[2],
            "second.rollback::a panic unwound through the commit (in a commit hook's "
            "before_commit); the unit was rolled back");
}

TEST(Units, ACommitWhoseCaptureIsEmptyTakesNoSequenceNumber) {
  TraversalGraph g;
  std::vector<std::string> log;
  auto probe = std::make_unique<Probe>("p", &log);
  Probe* p = probe.get();
  g.add_commit_hook(std::move(probe));
  // Written outside any unit, after the hook was added: it takes no commit number and calls no
  // hook, as the checks on 0 and on the empty list show.
  const ElementRef v = *g.add_vertex(ShortString("v"), {}, {});

  // An edge-label entry whose edge ends without a label captures nothing
  // (capture skips it with a diagnostic); recorded by hand, as only a fault
  // elsewhere could produce it.
  const auto unit = g.begin_unit();
  g.record_undo(undo::EdgeLabelChanged{ShortString("missing"), std::nullopt});
  // The log is not empty, so this is not the idle case of a unit without writes. Whether a number
  // is taken depends on the mutations that capture yields, and here there are none.
  ASSERT_TRUE(g.commit_unit(unit));
  EXPECT_EQ(g.last_commit_seq(), 0u);
  EXPECT_TRUE(p->seqs.empty());

  const auto next = g.begin_unit();
  ASSERT_TRUE(g.set_vertex_property(v, "k", Value::integer(1)));
  ASSERT_TRUE(g.commit_unit(next));
  // The first commit with a real change gets 1, so the empty one used up nothing.
  EXPECT_EQ(p->seqs, (std::vector<std::uint64_t>{1}));
}

TEST(Units, ExhaustedCommitSequenceRollsBack) {
  TraversalGraph g;
  // All bits set is the largest 64-bit value, 18446744073709551615. One more would wrap to 0 and
  // break the rising order of commit numbers, so the commit must be refused.
  g.set_last_commit(~std::uint64_t{0}, 0);
  const auto start = g.begin_unit();
  ASSERT_TRUE(g.add_vertex(ShortString("v"), {}, {}));
  auto r = g.commit_unit(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(msg(r.error()),
            "The commit sequence number of this graph is exhausted: it reached "
            "18446744073709551615 and cannot advance");
  // The refusal undoes the unit, just as a veto does.
  EXPECT_EQ(g.live_vertex_count(), 0u);
}

TEST(Units, MemoryBudgetRefusesGrowthBeyondTheEstimate) {
  ExecutionPolicy policy;
  // Budgets come from the defaults of the execution policy; this one is in bytes.
  policy.defaults.insert("memory.limit", Value::integer(100000));
  TraversalGraph g = TraversalGraph::with_execution_policy(TraversalGraph(), std::move(policy));
  // A small unit fits the limit and commits, which also leaves one vertex that the failed unit
  // must not take along.
  const auto small = g.begin_unit();
  ASSERT_TRUE(g.add_vertex(ShortString("v"), {}, {}));
  ASSERT_TRUE(g.commit_unit(small));

  const auto start = g.begin_unit();
  EXPECT_EQ(g.unit_budget().kind, UnitBudget::Kind::kElementEstimate);
  // Both figures are read while the unit is open, because the expected message is computed from
  // them. They are not fixed here, so the test holds if the size of an element changes.
  const std::uint64_t usage = g.unit_budget().usage_at_start;
  const std::uint64_t per = g.unit_budget().bytes_per_element;
  // The estimate is the usage at the start plus a fixed amount per added element. With 2000 adds,
  // anything above 50 bytes each passes the limit of 100000 even from a usage of 0.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(g.add_vertex(std::nullopt, {}, {}));
  // The adds themselves all succeed; the limit is applied at the commit, which then rolls
  // everything back.
  auto r = g.commit_unit(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(msg(r.error()), "Resource limit 'memory.limit' exceeded by the commit (limit 100000, "
                            "reached " + std::to_string(usage + 2000 * per) + ")");
  EXPECT_EQ(g.live_vertex_count(), 1u);

  // Removing elements never trips the estimate.
  const auto shrink = g.begin_unit();
  ASSERT_TRUE(g.remove_vertex(*g.vertex_by_id("v")));
  EXPECT_TRUE(g.commit_unit(shrink));
}

TEST(Units, WithWriteUnitCommitsFailsOrJoinsTheOpenUnit) {
  TraversalGraph g;
  std::vector<std::string> log;
  g.add_commit_hook(std::make_unique<Probe>("p", &log));
  // The callback decides how the unit ends: a value commits it, while an error or an exception
  // rolls it back.
  auto ok = g.with_write_unit([](TraversalGraph& graph) {
    return graph.add_vertex(ShortString("a"), {}, {});
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(g.last_commit_seq(), 1u);

  auto bad = g.with_write_unit([](TraversalGraph& graph) -> Result<ElementRef> {
    // This add succeeds. The next one repeats the id "a" and fails, so "b" has to go with it even
    // though nothing was wrong with it.
    KW_TRY(graph.add_vertex(ShortString("b"), {}, {}));
    return graph.add_vertex(ShortString("a"), {}, {});
  });
  ASSERT_FALSE(bad);
  EXPECT_FALSE(g.live_vertex_by_id("b"));
  // The text of the error that the callback returned becomes the reason the hooks hear.
  EXPECT_EQ(log.back(), "p.rollback::Vertex with ID 'a' already exists in the graph");

  // The return type is spelled out because the body ends in a throw and has no return statement to
  // deduce it from.
  auto thrown = g.with_write_unit([](TraversalGraph& graph) -> Status {
    KW_TRY(graph.add_vertex(ShortString("c"), {}, {}));
    throw std::runtime_error("engine bug");
  });
  // The exception does not reach the caller; it comes back as an error like any other, with the
  // unit closed.
  ASSERT_FALSE(thrown);
  EXPECT_FALSE(g.live_vertex_by_id("c"));
  EXPECT_EQ(g.depth(), 0u);
  EXPECT_EQ(log.back(),
            "p.rollback::a panic unwound through the unit (an engine bug); its changes were "
            "rolled back");
}

TEST(Capture, MutationsFollowTheUndoLog) {
  TraversalGraph g;
  const ElementRef a = *g.add_vertex(ShortString("a"), {"x", "y"}, props({{"k", 1}}));
  const ElementRef b = *g.add_vertex(ShortString("b"), {}, {});
  ASSERT_TRUE(g.add_edge(ShortString("ab"), ShortString("l"), a, b, {}));
  const auto start = g.begin_unit();
  ASSERT_TRUE(g.set_vertex_property(a, "k", Value::integer(2)));
  // A second write to the same key. Each write stays a mutation of its own, so the value 2 must be
  // recovered although the graph now holds 3.
  ASSERT_TRUE(g.set_vertex_property(a, "k", Value::integer(3)));
  ASSERT_TRUE(g.drop_vertex_label(a, "x").has_value());
  ASSERT_TRUE(g.add_vertex_label(a, "z").has_value());
  const ElementRef c = *g.add_vertex(ShortString("c"), {}, props({{"p", 1}}));
  ASSERT_TRUE(g.set_vertex_property(c, "q", Value::integer(2)));
  ASSERT_TRUE(g.remove_vertex(a));
  // Captures first and rolls back after, so the change set describes writes that the graph no
  // longer shows.
  const ChangeSet cs = g.finish_dry_run(start);
  std::vector<std::string> ops;
  for (const auto& m : cs.mutations) ops.emplace_back(mutation_op_name(m));
  // Oldest write first, although capture walks back from the newest. Removing "a" gives two
  // mutations, its edge before the vertex, so whoever replays them never has an edge without its
  // endpoint.
  EXPECT_EQ(ops, (std::vector<std::string>{"set_property", "set_property", "remove_label",
                                           "add_label", "add_vertex", "set_property", "drop_edge",
                                           "drop_vertex"}));
  const auto& first = std::get<mutation::SetProperty>(cs.mutations[0]);
  EXPECT_EQ(*first.before->as_int(), 1);
  // The value after a write is found by walking back from the present: 3 is the last state, and
  // the second write's old value 2 is what the first one left.
  EXPECT_EQ(*first.after.as_int(), 2);
  const auto& added = std::get<mutation::AddVertex>(cs.mutations[4]);
  EXPECT_EQ(dump(added.properties), "p=1");  // the state right after the addition
  // "q" did not exist before this write, which an empty `before` tells apart from any stored
  // value.
  EXPECT_FALSE(std::get<mutation::SetProperty>(cs.mutations[5]).before.has_value());
  const auto& dropped = std::get<mutation::DropVertex>(cs.mutations[7]);
  // The labels at the moment of the drop: "x" had been taken off and "z" put on.
  EXPECT_EQ(dropped.labels, (std::vector<std::string>{"y", "z"}));
  // 0 means that no number was taken, as the first real commit gets 1.
  EXPECT_EQ(cs.commit_seq, 0u);
  // The dry run left no trace but the ids it drew.
  EXPECT_TRUE(g.live_vertex_by_id("a"));
  EXPECT_FALSE(g.live_vertex_by_id("c"));
  EXPECT_EQ(g.last_commit_seq(), 0u);
}

// Adds are logged by slot: a slot emptied and filled again within the unit
// still names each element by its own id.
TEST(Capture, AddsIntoReusedSlotsKeepTheirIds) {
  TraversalGraph g;
  const auto start = g.begin_unit();
  const ElementRef p = *g.add_vertex(ShortString("p"), {}, {});
  const ElementRef q = *g.add_vertex(ShortString("q"), {}, {});
  const ElementRef e1 = *g.add_edge(ShortString("e1"), ShortString("l"), p, q, {});
  // Frees two slots at once, since e1 goes with the vertex it leaves.
  ASSERT_TRUE(g.remove_vertex(p));
  const ElementRef r = *g.add_vertex(ShortString("r"), {}, {});
  const ElementRef e2 = *g.add_edge(ShortString("e2"), ShortString("l"), r, q, {});
  // The test proves something only if the slots really are reused, so this is asserted and not
  // assumed.
  ASSERT_EQ(r.slot, p.slot);
  ASSERT_EQ(e2.slot, e1.slot);
  const ChangeSet cs = g.finish_dry_run(start);
  std::vector<std::string> ops;
  for (const auto& m : cs.mutations) {
    std::visit([&](const auto& mu) {
      using M = std::decay_t<decltype(mu)>;
      std::string id;
      // Mutations without an `id` member of their own get an empty one, so the visitor compiles
      // for every alternative.
      if constexpr (requires { mu.id; }) id = mu.id;
      std::string text = std::string(mutation_op_name(m)) + " " + id;
      if constexpr (std::is_same_v<M, mutation::AddEdge>) text += " " + mu.out_id + ">" + mu.in_id;
      ops.push_back(std::move(text));
    }, m);
  }
  // "p" and "r" lived in the same slot, as did e1 and e2. An id looked up by slot at the end of
  // the unit would name the last occupant for both, giving "add_vertex r" twice and an e1 that
  // runs from "r".
  EXPECT_EQ(ops, (std::vector<std::string>{"add_vertex p", "add_vertex q", "add_edge e1 p>q",
                                           "drop_edge e1", "drop_vertex p", "add_vertex r",
                                           "add_edge e2 r>q"}));
  EXPECT_EQ(g.live_vertex_count(), 0u);
  EXPECT_EQ(g.live_edge_count(), 0u);
}

// A unit that touches a few elements finds their shadows by a scan, a
// larger one through an index: at and past the switch, every element is
// found again by the older entries of the walk, whether it was first met
// as an addition, a property write or a drop.
TEST(Capture, ElementsAreFoundAgainAtEveryUnitSize) {
  // 16, 17 and 18 lie close together so that the change of method falls between tested sizes. With
  // 1 there is a vertex but no edge, and the edge loops do nothing.
  for (const int n : {1, 2, 3, 16, 17, 18, 40}) {
    TraversalGraph g;
    const auto start = g.begin_unit();
    std::vector<ElementRef> vs;
    std::vector<ElementRef> es;
    // Filled next to each write, so it holds the expected mutations in the order the writes were
    // made.
    std::vector<std::string> want;
    const auto vid = [](int i) { return "v" + std::to_string(i); };
    const auto eid = [](int i) { return "e" + std::to_string(i); };
    for (int i = 0; i < n; ++i) {
      vs.push_back(*g.add_vertex(ShortString(vid(i)), {"x"}, props({{"n", i}})));
      want.push_back("add_vertex " + vid(i) + " n=" + std::to_string(i));
    }
    for (int i = 0; i < n; ++i) {
      // The offset of 100 keeps old and new value apart: for v2 the text is "set_property v2 n
      // 2>102", while its add must still show n=2.
      ASSERT_TRUE(g.set_vertex_property(vs[i], "n", Value::integer(i + 100)));
      want.push_back("set_property " + vid(i) + " n " + std::to_string(i) + ">" + std::to_string(i + 100));
    }
    for (int i = 0; i + 1 < n; ++i) {
      // Edge i joins vertex i to vertex i + 1, so n vertices form a chain with n - 1 edges.
      es.push_back(*g.add_edge(ShortString(eid(i)), ShortString("l"), vs[i], vs[i + 1], props({{"w", i}})));
      want.push_back("add_edge " + eid(i) + " " + vid(i) + ">" + vid(i + 1) + " w=" + std::to_string(i));
    }
    for (int i = 0; i + 1 < n; ++i) {
      ASSERT_TRUE(g.set_edge_property(es[i], "w", Value::integer(i + 1000)));
      want.push_back("set_property " + eid(i) + " w " + std::to_string(i) + ">" + std::to_string(i + 1000));
    }
    // Every third vertex goes, its edges first, so that drops are met
    // before the writes and additions of the same elements.
    std::vector<bool> edge_gone(es.size(), false);
    for (int i = 0; i < n; i += 3) {
      for (const int k : {i - 1, i}) {
        // Vertex i has edges i - 1 and i, of which the ends of the chain lack one. With n = 4,
        // vertex 0 takes e0 and vertex 3 takes e2, while e1 stays.
        if (k < 0 || k + 1 >= n || edge_gone[k]) continue;
        ASSERT_TRUE(g.remove_edge(es[k]));
        edge_gone[k] = true;
        want.push_back("drop_edge " + eid(k) + " w=" + std::to_string(k + 1000));
      }
      // Its edges are already gone, so this adds a single drop_vertex and no further drop_edge.
      ASSERT_TRUE(g.remove_vertex(vs[i]));
      want.push_back("drop_vertex " + vid(i) + " n=" + std::to_string(i + 100));
    }
    const ChangeSet cs = g.finish_dry_run(start);
    std::vector<std::string> got;
    for (const auto& m : cs.mutations) {
      std::visit(
          [&](const auto& mu) {
            using M = std::decay_t<decltype(mu)>;
            std::string text(mutation_op_name(m));
            // The branches go from special to general: an added edge has properties too, and would
            // lose its endpoints in the text if the last branch came first.
            if constexpr (std::is_same_v<M, mutation::SetProperty>) {
              text += " " + mu.element.id + " " + mu.key + " " +
                      (mu.before ? std::to_string(*mu.before->as_int()) : "-") + ">" +
                      std::to_string(*mu.after.as_int());
            } else if constexpr (std::is_same_v<M, mutation::AddEdge>) {
              text += " " + mu.id + " " + mu.out_id + ">" + mu.in_id + " " + dump(mu.properties);
            } else if constexpr (requires { mu.properties; }) {
              text += " " + mu.id + " " + dump(mu.properties);
            }
            got.push_back(std::move(text));
          },
          m);
    }
    EXPECT_EQ(got, want) << n << " vertices";
  }
}

TEST(Units, CommitMetadataNewestWinsOutsideOldestInside) {
  TraversalGraph g;
  std::vector<std::string> log;
  // Keeps what arrives in the change set, since the merged metadata is seen only by the hooks.
  struct Catch final : CommitHook {
    std::optional<std::string> principal;
    std::vector<std::string> keys;
    std::string_view name() const override { return "catch"; }
    HookStatus before_commit(const ChangeSet& c) override {
      principal = c.principal;
      // Keys are kept in the order they arrive, because the merge rule shows in the order as well
      // as in the set of keys.
      for (const auto& e : c.attributes) keys.push_back(e.key().str());
      return {};
    }
    void after_commit(const ChangeSet&) override {}
    void after_rollback(const RollbackReason&) override {}
  };
  auto hook = std::make_unique<Catch>();
  Catch* c = hook.get();
  g.add_commit_hook(std::move(hook));
  const auto meta = [](const char* principal, std::initializer_list<const char*> keys) {
    CommitMetadata m;
    // A null principal leaves the field unset instead of building a string from null.
    if (principal) m.principal = principal;
    for (const char* k : keys) m.attributes.insert(ShortString(k), Value::integer(1));
    return m;
  };
  g.merge_commit_metadata(meta("ignored", {"x"}));  // no unit: dropped
  const auto start = g.begin_unit();
  g.merge_commit_metadata(meta("q", {"k", "j"}));
  // Within one unit the newer call goes in front and wins: "p" replaces "q", and {j, m} before {k,
  // j} gives j, m, k.
  g.merge_commit_metadata(meta("p", {"j", "m"}));
  const auto inner = g.begin_unit();
  // An inner unit only fills in what is missing. The principal stays "p", "m" is there already,
  // and "z" is added at the end: j, m, k, z.
  g.merge_commit_metadata(meta("r", {"m", "z"}));
  ASSERT_TRUE(g.commit_unit(inner));
  // Without a write the unit would call no hook, and the metadata would never be seen.
  ASSERT_TRUE(g.add_vertex(ShortString("v"), {}, {}));
  ASSERT_TRUE(g.commit_unit(start));
  EXPECT_EQ(c->principal, "p");
  EXPECT_EQ(c->keys, (std::vector<std::string>{"j", "m", "k", "z"}));
}

TEST(Marks, RefusedInsideAUnitAndWithoutAJournal) {
  TraversalGraph g;
  auto none = g.mark_graph("m");
  EXPECT_EQ(msg(none.error()), "Cannot set a mark: no journal is registered on this graph");
  const auto start = g.begin_unit();
  // There is no journal yet either, so the message also shows that an open unit is checked for
  // first.
  auto inside = g.mark_graph("m");
  EXPECT_EQ(msg(inside.error()),
            "Cannot set a mark: a mark cannot be set while a unit (a traversal or a transaction) "
            "is open");
  g.rollback_unit(start, RollbackReason::failed("x"));
  std::vector<std::string> log;
  ASSERT_TRUE(g.register_journal(std::make_unique<Probe>("journal", &log)));
  // With a journal and no open unit, the empty name is all that is left to refuse.
  EXPECT_FALSE(g.mark_graph(""));
  auto ok = g.mark_graph("m");
  ASSERT_TRUE(ok);
  // A mark carries the last commit number, which is 0 while nothing has been committed.
  EXPECT_EQ(ok->commit_seq, 0u);
}

}  // namespace
}  // namespace knotwarden::graph
