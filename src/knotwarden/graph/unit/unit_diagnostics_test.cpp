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

struct Case {
  const char* id;
  UndoEntry (*entry)(const char* id);
  const char* undo_message;
  const char* capture_message;
};

UndoEntry vertex_written(const char* id) {
  return undo::VertexPropertyWritten{ShortString(id), ShortString("k"), 0, std::nullopt};
}
UndoEntry vertex_labels(const char* id) {
  return undo::VertexLabelsChanged{ShortString(id), std::make_unique<LabelList>()};
}
UndoEntry edge_label(const char* id) {
  return undo::EdgeLabelChanged{ShortString(id), ShortString("knows")};
}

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
    g.record_undo(c.entry(c.id));
    {
      base::ScopedDiagnosticCapture events;
      EXPECT_TRUE(g.capture_changes(start).empty());
      expect_one_event(events, "knotwarden::graph::capture", c.capture_message, c.id);
    }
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
    for (const char* id : {"a", "b", "c"}) made.push_back(*g.add_vertex(ShortString(id), {}, {}));
    if (edges) {
      const ElementRef a = made[0];
      made.clear();
      for (int i = 0; i < 3; ++i) made.push_back(*g.add_edge(std::nullopt, ShortString("x"), a, a, {}));
      ASSERT_TRUE(g.remove_edge(made[1]));
    } else {
      ASSERT_TRUE(g.remove_vertex(made[1]));
    }
    const std::uint64_t start = g.begin_unit();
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
    EXPECT_EQ(edges ? g.live_edge_count() : g.live_vertex_count(), 0u);
  }
}

TEST(UnitDiagnostics, DroppedEdgeWithoutEndpointNamesTheEdge) {
  TraversalGraph g;
  const std::uint64_t start = g.begin_unit();
  auto edge = std::make_unique<RemovedEdge>();
  edge->id = ShortString("e-lost");
  edge->out_id = ShortString("gone-out");
  edge->in_id = ShortString("gone-in");
  g.record_undo(undo::EdgeDropped{std::move(edge)});
  base::ScopedDiagnosticCapture events;
  g.rollback_unit(start, RollbackReason::failed("test"));
  expect_one_event(events, "knotwarden::graph::undo", "undo: endpoint of a dropped edge not found",
                   "e-lost");
}

}  // namespace
}  // namespace knotwarden::graph
