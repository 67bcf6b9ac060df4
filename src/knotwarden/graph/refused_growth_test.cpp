// This binary's operator new can be made to fail at the k-th allocation of
// the test's thread: a graph's add whose tables cannot grow for the new
// element throws std::bad_alloc and leaves the graph as it was: no index
// entry naming a slot without an element (it would be read as one), no id
// lost, no count, adjacency or label member of the refused element. Every
// allocation of an add is made to fail in turn, at every table size up to a
// few growth points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "knotwarden/graph/traversal_graph.hpp"

namespace {

// Allocations of this thread left before one fails; negative: none fails.
thread_local long allocations_to_failure = -1;

void* allocate(std::size_t n, std::size_t align) {
  if (allocations_to_failure >= 0 && allocations_to_failure-- == 0) throw std::bad_alloc();
  if (n == 0) n = 1;
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_or_null(std::size_t n, std::size_t align) noexcept {
  try {
    return allocate(n, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace knotwarden::graph {
namespace {

using value::PropertyMap;
using value::ShortString;

// kNumberedEdge: an edge whose one property, a number, goes in by the
// loaders' road (add_edge_with_number).
constexpr std::string_view kLongLabel = "a label too long to be kept inline";

enum class Kind { kVertex, kLabelledVertex, kEdge, kNumberedEdge };

// Adds the element `id` with the k-th allocation failing; true when the
// add went through before any allocation failed.
bool add_failing_at(TraversalGraph& g, Kind kind, const std::string& id, long k) {
  allocations_to_failure = k;
  bool added = false;
  try {
    if (kind == Kind::kVertex) {
      added = g.add_vertex(ShortString(id), {}, {}).has_value();
    } else if (kind == Kind::kLabelledVertex) {
      // A label long enough to be copied to the heap.
      added = g.add_vertex(ShortString(id), {ShortString("person"), ShortString(kLongLabel)}, {}).has_value();
    } else if (kind == Kind::kEdge) {
      const ElementRef a = *g.vertex_by_id("a");
      added = g.add_edge(ShortString(id), ShortString("knows"), a, a, PropertyMap()).has_value();
    } else {
      const ElementRef a = *g.vertex_by_id("a");
      const ShortString key("w");
      added = g.add_edge_with_number(ShortString(id), false, ShortString("knows"), a, a,
                                     EdgeNumber{&key, value::Number::from_int(7)})
                  .has_value();
    }
  } catch (const std::bad_alloc&) {
    allocations_to_failure = -1;
    return false;
  }
  allocations_to_failure = -1;
  EXPECT_TRUE(added) << id;
  return true;
}

std::optional<std::string> found_id(const TraversalGraph& g, Kind kind, const std::string& id) {
  if (kind == Kind::kVertex || kind == Kind::kLabelledVertex) {
    const std::optional<ElementRef> r = g.vertex_by_id(id);
    if (!r) return std::nullopt;
    return std::string(g.vertex(*r)->id.view());
  }
  const std::optional<ElementRef> r = g.edge_by_id(id);
  if (!r) return std::nullopt;
  return std::string(g.edge(*r)->id.view());
}

// The labelled vertices of the graph (all but `a`) as their labels'
// statistics and sets count them.
void expect_labelled_counted(const TraversalGraph& g, std::uint64_t n) {
  for (const std::string_view label : {std::string_view("person"), kLongLabel}) {
    SCOPED_TRACE(std::string(label));
    std::uint64_t members = 0;
    for (LabelMembers m = g.vertices_with_label(label); m.next();) ++members;
    EXPECT_EQ(members, n);
    EXPECT_EQ(g.statistics().vertex_labels.get(label), n);
  }
  EXPECT_EQ(g.statistics().primary_vertex_labels.get("person"), n);
}

// What the edges of the graph (all from `a` to `a`, labelled "knows") are
// counted as by each table they join: their own, a's adjacency both ways,
// the label's members and statistics.
void expect_edges_counted(const TraversalGraph& g, std::uint64_t n) {
  const ElementRef a = *g.vertex_by_id("a");
  std::uint64_t out = 0;
  std::uint64_t in = 0;
  std::uint64_t labelled = 0;
  for ([[maybe_unused]] const AdjacentEdge e : g.out_edges(a)) ++out;
  for ([[maybe_unused]] const AdjacentEdge e : g.in_edges(a)) ++in;
  for ([[maybe_unused]] const AdjacentEdge e : g.out_edges(a, "knows")) ++labelled;
  EXPECT_EQ(g.live_edge_count(), n);
  EXPECT_EQ(out, n);
  EXPECT_EQ(in, n);
  EXPECT_EQ(labelled, n);
  EXPECT_EQ(g.statistics().edge_labels.get("knows"), n);
}

// The ids a sweep adds, in turn: texts; numbers rising, each above every
// number an id has had (known new: outside a unit, an edge's waits
// unhashed); numbers falling from the first, each looked for.
enum class Ids { kText, kRising, kFalling };

std::string id_at(Kind kind, Ids ids, int n) {
  if (ids == Ids::kRising) return std::to_string(n + 1);
  if (ids == Ids::kFalling) return std::to_string(1000 - n);
  return std::string(kind == Kind::kEdge || kind == Kind::kNumberedEdge ? "e" : "v") + "-id-" + std::to_string(n);
}

// Every allocation of each add failing in turn, for `kind`, inside a unit
// or not. Inside a unit each add is also recorded for undo, whose room is one
// more allocation that can fail: an element in the graph must then be one
// the unit's rollback takes out again.
void sweep_refused_adds(Kind kind, Ids ids, bool in_unit) {
  const bool edge = kind == Kind::kEdge || kind == Kind::kNumberedEdge;
  TraversalGraph g;
  ASSERT_TRUE(g.add_vertex(ShortString("a"), {}, {}).has_value());
  const std::uint64_t start = in_unit ? g.begin_unit() : 0;
  for (int n = 0; n < 70; ++n) {
    const std::string id = id_at(kind, ids, n);
    for (long k = 0; !add_failing_at(g, kind, id, k); ++k) {
      // Refused: every earlier id is found as its own, and the add took all
      // its room before it changed anything, so it left nothing in any
      // table (an index entry naming a slot without an element would be
      // read past the table).
      SCOPED_TRACE("failing allocation " + std::to_string(k) + " of the add of " + id);
      for (int i = 0; i < n; ++i) {
        const std::string earlier = id_at(kind, ids, i);
        EXPECT_EQ(found_id(g, kind, earlier), earlier);
      }
      EXPECT_EQ(found_id(g, kind, id), std::nullopt) << "a refused add left its element";
      const auto placed = static_cast<std::uint64_t>(n);
      EXPECT_EQ(g.live_vertex_count(), edge ? 1 : placed + 1);
      if (edge) expect_edges_counted(g, placed);
      if (kind == Kind::kLabelledVertex) expect_labelled_counted(g, placed);
    }
    EXPECT_EQ(found_id(g, kind, id), id);
  }
  if (in_unit) {
    g.rollback_unit(start, RollbackReason::failed("test"));
    for (int i = 0; i < 70; ++i) EXPECT_EQ(found_id(g, kind, id_at(kind, ids, i)), std::nullopt) << i;
    EXPECT_EQ(g.live_vertex_count(), 1u);
    expect_edges_counted(g, 0);
    if (kind == Kind::kLabelledVertex) expect_labelled_counted(g, 0);
  } else if (edge) {
    expect_edges_counted(g, 70);
  } else if (kind == Kind::kLabelledVertex) {
    expect_labelled_counted(g, 70);
  }
}

TEST(RefusedGrowth, AnAddThatCannotGrowItsTablesLeavesNoIndexEntryWithoutItsElement) {
  const char* names[] = {"vertex", "labelled vertex", "edge", "numbered edge"};
  const char* id_names[] = {"text ids", "rising number ids", "falling number ids"};
  for (const bool in_unit : {false, true}) {
    for (const Kind kind : {Kind::kVertex, Kind::kLabelledVertex, Kind::kEdge, Kind::kNumberedEdge}) {
      for (const Ids ids : {Ids::kText, Ids::kRising, Ids::kFalling}) {
        SCOPED_TRACE(std::string(names[static_cast<int>(kind)]) + ", " + id_names[static_cast<int>(ids)] +
                     (in_unit ? ", in a unit" : ""));
        sweep_refused_adds(kind, ids, in_unit);
      }
    }
  }
}

// The labels and edge labels the rollback sweep's graph uses: "only" names
// one vertex, so that its set goes when the vertex is dropped and a
// rollback makes it anew.
constexpr std::string_view kSweepLabels[] = {"person", kLongLabel, "only"};
constexpr std::string_view kSweepEdgeLabels[] = {"knows", "likes"};

std::string id_of(const TraversalGraph& g, ElementRef v) { return std::string(g.vertex(v)->id.view()); }

// Everything of the graph a rollback must put back, in its orders: the
// vertices and their labels, each vertex's edges out and in in adjacency
// order, each label's members in order, the counts and statistics.
std::string dump(const TraversalGraph& g) {
  std::string out;
  for (const ElementRef v : g.vertices()) {
    out += "v " + id_of(g, v) + " [";
    for (const ShortString& l : g.vertex(v)->labels) out += std::string(l.view()) + ",";
    out += "] out:";
    for (const AdjacentEdge e : g.out_edges(v)) out += " " + std::string(e.record().id.view());
    out += " in:";
    for (const AdjacentEdge e : g.in_edges(v)) out += " " + std::string(e.record().id.view());
    out += "\n";
  }
  for (const std::string_view label : kSweepLabels) {
    out += std::string(label) + ": " + std::to_string(g.statistics().vertex_labels.get(label)) + "/" +
           std::to_string(g.statistics().primary_vertex_labels.get(label)) + ":";
    for (LabelMembers m = g.vertices_with_label(label); const auto r = m.next();) out += " " + id_of(g, *r);
    out += "\n";
  }
  for (const std::string_view label : kSweepEdgeLabels) {
    out += std::string(label) + ": " + std::to_string(g.statistics().edge_labels.get(label)) + ":";
    for (LabelMembers m = g.edges_with_label(label); const auto r = m.next();) {
      out += " " + std::string(g.edge(*r)->id.view());
    }
    out += "\n";
  }
  out += std::to_string(g.live_vertex_count()) + " " + std::to_string(g.live_edge_count()) + "\n";
  return out;
}

// Whatever a refused rollback left, every table agrees on it: each live
// vertex is a member of each of its labels and found by its id, each
// member is a live vertex with the label, the statistics count them; each
// live edge is in its ends' adjacency and found by its id.
void expect_tables_agree(const TraversalGraph& g) {
  for (const std::string_view label : kSweepLabels) {
    std::uint64_t members = 0;
    for (LabelMembers m = g.vertices_with_label(label); const auto r = m.next(); ++members) {
      ASSERT_TRUE(g.vertex(*r) != nullptr) << label;
      const LabelList& labels = g.vertex(*r)->labels;
      EXPECT_TRUE(std::find(labels.begin(), labels.end(), ShortString(label)) != labels.end()) << label;
    }
    std::uint64_t with = 0;
    for (const ElementRef v : g.vertices()) {
      const LabelList& labels = g.vertex(v)->labels;
      with += std::find(labels.begin(), labels.end(), ShortString(label)) != labels.end() ? 1 : 0;
    }
    EXPECT_EQ(members, with) << label;
    EXPECT_EQ(g.statistics().vertex_labels.get(label), with) << label;
  }
  for (const ElementRef v : g.vertices()) {
    EXPECT_EQ(g.vertex_by_id(id_of(g, v)), v);
    for (const AdjacentEdge e : g.out_edges(v)) {
      const std::string id(e.record().id.view());
      ASSERT_TRUE(g.edge_by_id(id).has_value()) << id;
      bool in_target = false;
      for (const AdjacentEdge i : g.in_edges(e.other())) in_target = in_target || i.record().id.view() == id;
      EXPECT_TRUE(in_target) << id;
    }
  }
}

// Elements dropped inside a unit (a vertex with edges, one whose label no
// other vertex has, an edge alone, a numbered edge) are put back by its
// rollback with every allocation of the rollback failing in turn: a
// rollback that goes through leaves the graph exactly as before the unit;
// one refused leaves no element half put back.
TEST(RefusedGrowth, ARollbackPutsDroppedElementsBackWholeOrNotAtAll) {
  const auto build = [](TraversalGraph& g) {
    const auto vertex = [&](const char* id, LabelList labels) {
      return *g.add_vertex(ShortString(id), std::move(labels), {});
    };
    const ElementRef a = vertex("a", {ShortString("person")});
    const ElementRef b = vertex("b", {ShortString("person"), ShortString(kLongLabel)});
    const ElementRef c = vertex("c", {ShortString("only"), ShortString("person")});
    const ElementRef d = vertex("d", {ShortString(kLongLabel)});
    const ElementRef ends[][2] = {{a, b}, {b, c}, {c, a}, {a, a}, {d, c}, {c, c}, {b, d}, {a, c}};
    int n = 0;
    for (const auto& [from, to] : ends) {
      const std::string id = "e" + std::to_string(n);
      const ShortString label(n % 3 == 0 ? "likes" : "knows");
      if (n % 2 == 0) {
        const ShortString key("w");
        (void)*g.add_edge_with_number(ShortString(id), false, label, from, to,
                                      EdgeNumber{&key, value::Number::from_int(n)});
      } else {
        (void)*g.add_edge(ShortString(id), label, from, to, PropertyMap());
      }
      ++n;
    }
  };
  for (long k = 0;; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k) + " of the rollback");
    TraversalGraph g;
    build(g);
    const std::string before = dump(g);
    const std::uint64_t start = g.begin_unit();
    ASSERT_TRUE(g.remove_edge(*g.edge_by_id("e3")).has_value());
    ASSERT_TRUE(g.remove_vertex(*g.vertex_by_id("c")).has_value());
    ASSERT_TRUE(g.remove_edge(*g.edge_by_id("e6")).has_value());
    ASSERT_TRUE(g.remove_vertex(*g.vertex_by_id("b")).has_value());
    ASSERT_NE(dump(g), before);
    allocations_to_failure = k;
    bool refused = false;
    try {
      g.rollback_unit(start, RollbackReason::failed("test"));
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    allocations_to_failure = -1;
    if (!refused) {
      EXPECT_EQ(dump(g), before);
      break;
    }
    expect_tables_agree(g);
  }
}

}  // namespace
}  // namespace knotwarden::graph
