// The events raised when rollback or change capture meets an undo entry
// whose element the graph no longer holds: each names the element by id, or
// by slot for an added one (its entry keeps no id).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/graph/unit/change_set.hpp"
#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {
namespace {

// `entry` builds the undo entry on demand instead of storing it, because an entry can own heap
// data through a unique_ptr, as vertex_labels shows, and so cannot be copied out of a const table.
// One row serves both walks, which report the same missing element under different messages.
struct Case {
  const char* id;
  UndoEntry (*entry)(const char* id);
  const char* undo_message;
  const char* capture_message;
};

// Only the id matters here: the element is looked up first and not found, so key and old value are
// never applied.
UndoEntry vertex_written(const char* id) {
  return undo::VertexPropertyWritten{ShortString(id), ShortString("k"), 0, std::nullopt};
}
UndoEntry vertex_labels(const char* id) {
  return undo::VertexLabelsChanged{ShortString(id), std::make_unique<LabelList>()};
}
UndoEntry edge_label(const char* id) {
  return undo::EdgeLabelChanged{ShortString(id), ShortString("knows")};
}

// The first id ends in a two-byte UTF-8 character, so the event has to carry the bytes of an id
// unchanged.
const Case kCases[] = {
    {"v\xC3\xA9", vertex_written, "undo: vertex of a property write not found",
     "capture: vertex of a property write not found"},
    {"v7", vertex_labels, "undo: vertex of a label change not found",
     "capture: vertex of a label change not found"},
    {"e7", edge_label, "undo: edge of a label change not found",
     "capture: edge of a label change not found"},
};

void expect_one_event(const base::ScopedDiagnosticCapture& events, std::string_view target,
                      std::string_view message, std::string_view id) {
  // Guards the [0] below. A failed ASSERT leaves only this helper and the calling test goes on, so
  // the message is added to tell the rows apart.
  ASSERT_EQ(events.events().size(), 1u) << message;
  const base::CapturedDiagnostic& e = events.events()[0];
  EXPECT_EQ(e.level, base::DiagnosticLevel::Error);
  EXPECT_EQ(e.target, target);
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.text_field("id"), std::optional<std::string_view>(id)) << message;
}

TEST(UnitDiagnostics, SkippedEntriesNameTheirElement) {
  for (const Case& c : kCases) {
    TraversalGraph g;
    const std::uint64_t start = g.begin_unit();
    // Recorded straight into the log of an empty graph, so the entry names an element that never
    // existed.
    g.record_undo(c.entry(c.id));
    {
      base::ScopedDiagnosticCapture events;
      // Capturing leaves the unit open and its log in place, so the rollback below meets the same
      // entry again.
      EXPECT_TRUE(g.capture_changes(start).empty());
      expect_one_event(events, "knotwarden::graph::capture", c.capture_message, c.id);
    }
    // A second capture, opened after the first has closed, so that each walk is held to exactly
    // one event of its own.
    base::ScopedDiagnosticCapture events;
    g.rollback_unit(start, RollbackReason::failed("test"));
    expect_one_event(events, "knotwarden::graph::undo", c.undo_message, c.id);
  }
}

// A run of three adds whose middle slot holds nothing: the other two are
// captured and undone, the middle one is reported by its slot.
TEST(UnitDiagnostics, AddedRunReportsAnEmptySlotByNumber) {
  for (const bool edges : {false, true}) {
    TraversalGraph g;
    std::vector<ElementRef> made;
    // In a fresh graph the three adds take slots 0, 1 and 2. Emptying made[1] is therefore what
    // makes slot 1 the number expected in the events.
    for (const char* id : {"a", "b", "c"}) made.push_back(*g.add_vertex(ShortString(id), {}, {}));
    if (edges) {
      const ElementRef a = made[0];
      made.clear();
      for (int i = 0; i < 3; ++i) made.push_back(*g.add_edge(std::nullopt, ShortString("x"), a, a, {}));
      // Removed before the unit begins, so the unit's log holds nothing about it and only the run
      // recorded below refers to its slot.
      ASSERT_TRUE(g.remove_edge(made[1]));
    } else {
      ASSERT_TRUE(g.remove_vertex(made[1]));
    }
    const std::uint64_t start = g.begin_unit();
    // First slot and count: {0, 3} covers slots 0, 1 and 2.
    g.record_undo(edges ? UndoEntry(undo::EdgeAdded{0, 3}) : UndoEntry(undo::VertexAdded{0, 3}));
    const std::string kind = edges ? "edge" : "vertex";
    {
      base::ScopedDiagnosticCapture events;
      EXPECT_EQ(g.capture_changes(start).size(), 2u);
      ASSERT_EQ(events.events().size(), 1u);
      EXPECT_EQ(events.events()[0].message, "capture: added " + kind + " not found");
      EXPECT_EQ(events.events()[0].number_field("slot"), std::optional<std::int64_t>(1));
    }
    base::ScopedDiagnosticCapture events;
    g.rollback_unit(start, RollbackReason::failed("test"));
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].message, "undo: added " + kind + " not found");
    EXPECT_EQ(events.events()[0].number_field("slot"), std::optional<std::int64_t>(1));
    // Undoing the recorded run takes out the two elements left, although they were made before the
    // unit. With edges, vertex "a" is still live, hence the count by kind.
    EXPECT_EQ(edges ? g.live_edge_count() : g.live_vertex_count(), 0u);
  }
}

// Entries older than an element's add, in a log no write makes: walking
// back past the add, the element is not there yet, whether or not a newer
// entry touched it too, and a second add of its slot finds nothing.
TEST(UnitDiagnostics, EntriesOlderThanAnAddFindNoElement) {
  struct Older {
    const char* name;
    bool edge;
    bool touched_later;  // a newer entry writes to the element too
    bool again;          // the older entry is a second add of the slot
    const char* message;
  };
  const Older kOlder[] = {
      {"vertex write", false, false, false, "capture: vertex of a property write not found"},
      {"vertex write, touched later", false, true, false, "capture: vertex of a property write not found"},
      {"edge label", true, false, false, "capture: edge of a label change not found"},
      {"edge label, touched later", true, true, false, "capture: edge of a label change not found"},
      {"vertex added twice", false, false, true, "capture: added vertex not found"},
      {"edge added twice", true, false, true, "capture: added edge not found"},
  };
  for (const Older& c : kOlder) {
    TraversalGraph g;
    const ElementRef end = *g.add_vertex(ShortString("end"), {}, {});
    const std::uint64_t start = g.begin_unit();
    // "end" already holds vertex slot 0, so "x" will get vertex slot 1, while the first edge gets
    // edge slot 0. The number is needed before the add happens, and the asserts on e.slot and
    // v.slot confirm it.
    const std::uint32_t slot = c.edge ? 0 : 1;
    // Logged before the real add, which makes it the older entry. Both walks go from newest to
    // oldest and so reach it only after the add has been taken back.
    if (c.again) {
      g.record_undo(c.edge ? UndoEntry(undo::EdgeAdded{slot, 1}) : UndoEntry(undo::VertexAdded{slot, 1}));
    } else if (c.edge) {
      g.record_undo(undo::EdgeLabelChanged{ShortString("x"), ShortString("old")});
    } else {
      g.record_undo(undo::VertexPropertyWritten{ShortString("x"), ShortString("k"), 0, std::nullopt});
    }
    // The add counts one and a later write one more; the older entry yields no mutation. For
    // "vertex write, touched later" the log holds three entries and two changes come out.
    std::size_t want = 1;
    if (c.edge) {
      const ElementRef e = *g.add_edge(ShortString("x"), ShortString("l"), end, end, {});
      ASSERT_EQ(e.slot, slot) << c.name;
      if (c.touched_later) {
        ASSERT_TRUE(g.set_edge_property(e, "k", Value::integer(1)));
      }
    } else {
      const ElementRef v = *g.add_vertex(ShortString("x"), {}, {});
      ASSERT_EQ(v.slot, slot) << c.name;
      if (c.touched_later) {
        ASSERT_TRUE(g.set_vertex_property(v, "k", Value::integer(1)));
      }
    }
    if (c.touched_later) ++want;
    {
      base::ScopedDiagnosticCapture events;
      const std::vector<Mutation> changes = g.capture_changes(start);
      ASSERT_EQ(changes.size(), want) << c.name;
      // The add comes first in the result, so the skipped older entry leaves no placeholder in
      // front of it.
      EXPECT_EQ(mutation_op_name(changes[0]), c.edge ? "add_edge" : "add_vertex") << c.name;
      ASSERT_EQ(events.events().size(), 1u) << c.name;
      EXPECT_EQ(events.events()[0].message, c.message) << c.name;
    }
    // Rollback meets the same older entry. What it reports is collected here but not checked; the
    // other tests cover its messages.
    base::ScopedDiagnosticCapture quiet;
    g.rollback_unit(start, RollbackReason::failed("test"));
  }
}

TEST(UnitDiagnostics, DroppedEdgeWithoutEndpointNamesTheEdge) {
  TraversalGraph g;
  const std::uint64_t start = g.begin_unit();
  // The entry owns the removed edge, so the edge is filled in first and then moved into the log.
  auto edge = std::make_unique<RemovedEdge>();
  edge->id = ShortString("e-lost");
  edge->out_id = ShortString("gone-out");
  edge->in_id = ShortString("gone-in");
  g.record_undo(undo::EdgeDropped{std::move(edge)});
  base::ScopedDiagnosticCapture events;
  g.rollback_unit(start, RollbackReason::failed("test"));
  // Both endpoints are missing, yet one event is expected, and its id is that of the edge, not of
  // an endpoint.
  expect_one_event(events, "knotwarden::graph::undo", "undo: endpoint of a dropped edge not found",
                   "e-lost");
}

}  // namespace
}  // namespace knotwarden::graph
