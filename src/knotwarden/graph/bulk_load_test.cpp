#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/internal/test_support.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {
namespace {

using testing::observe;
using Rng = std::mt19937_64;
using Step = std::function<void(TraversalGraph&, Rng&)>;

std::size_t pick(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

std::vector<ElementRef> live_vertices(const TraversalGraph& g) {
  std::vector<ElementRef> out;
  for (const ElementRef v : g.vertices()) out.push_back(v);
  return out;
}

std::vector<ElementRef> live_edges(const TraversalGraph& g) {
  std::vector<ElementRef> out;
  for (const ElementRef e : g.edges()) out.push_back(e);
  return out;
}

// Which edges keep their property in the compact columns: a storage
// detail that observe() leaves out (a rollback may leave a number in a map).
std::string compact_edges(const TraversalGraph& g) {
  std::string out;
  for (const ElementRef e : g.edges()) {
    if (g.edge_property_is_compact(*g.edge(e))) out += std::to_string(e.slot) + ",";
  }
  return out;
}

std::optional<ShortString> random_label(Rng& rng) {
  static const char* const kLabels[] = {"a", "b", ""};
  const char* l = kLabels[pick(rng, 3)];
  return *l ? std::optional<ShortString>(l) : std::nullopt;
}

// One edge between random live vertices: now and then a self-loop or a
// second edge between the pair the previous edge joined, some with an auto
// id.
void add_random_edge(TraversalGraph& g, Rng& rng, ElementRef* last_from, ElementRef* last_to) {
  const auto vs = live_vertices(g);
  if (vs.empty()) return;
  ElementRef from = vs[pick(rng, vs.size())];
  ElementRef to = vs[pick(rng, vs.size())];
  switch (pick(rng, 5)) {
    case 0:
      to = from;
      break;
    case 1:
      if (g.vertex_live(*last_from) && g.vertex_live(*last_to)) {
        from = *last_from;
        to = *last_to;
      }
      break;
    default:
      break;
  }
  std::optional<ShortString> id;
  if (pick(rng, 3) != 0) id = ShortString("e" + std::to_string(rng() % 100000));
  (void)g.add_edge(id, random_label(rng), from, to, PropertyMap());
  *last_from = from;
  *last_to = to;
}

// `nv` vertices, then `ne` edges, with `midway` run after half the edges.
void grow(TraversalGraph& g, Rng& rng, int nv, int ne, const Step& midway) {
  for (int i = 0; i < nv; ++i) {
    LabelList labels;
    if (pick(rng, 2)) labels.emplace_back(pick(rng, 2) ? "p" : "q");
    (void)g.add_vertex(std::nullopt, std::move(labels), {});
  }
  ElementRef last_from{};
  ElementRef last_to{};
  for (int i = 0; i < ne; ++i) {
    if (i == ne / 2 && midway) midway(g, rng);
    add_random_edge(g, rng, &last_from, &last_to);
  }
}

// Removals and additions, leaving vacant slots for later additions to take.
void churn(TraversalGraph& g, Rng& rng, int n) {
  ElementRef last_from{};
  ElementRef last_to{};
  for (int i = 0; i < n; ++i) {
    const auto vs = live_vertices(g);
    const auto es = live_edges(g);
    switch (pick(rng, 4)) {
      case 0:
        if (!vs.empty()) {
          ASSERT_TRUE(g.remove_vertex(vs[pick(rng, vs.size())]));
        }
        break;
      case 1:
        if (!es.empty()) {
          ASSERT_TRUE(g.remove_edge(es[pick(rng, es.size())]));
        }
        break;
      case 2:
        (void)g.add_vertex(std::nullopt, {}, {});
        break;
      default:
        add_random_edge(g, rng, &last_from, &last_to);
        break;
    }
  }
}

// Churn inside units, some rolled back, some committed.
void churn_in_units(TraversalGraph& g, Rng& rng) {
  for (int round = 0; round < 6; ++round) {
    const auto start = g.begin_unit();
    churn(g, rng, 15);
    if (round % 2 == 0) {
      g.rollback_unit(start, RollbackReason::failed("test"));
    } else {
      ASSERT_TRUE(g.commit_unit(start));
    }
  }
}

// The same start in each graph: some elements, then removals that leave
// vacant slots.
void fill_alike(std::initializer_list<TraversalGraph*> graphs, std::uint64_t seed) {
  for (TraversalGraph* g : graphs) {
    Rng rng(seed);
    grow(*g, rng, 12, 30, Step());
    churn(*g, rng, 25);
  }
}

// The same units (some rolled back) and writes in each graph.
void churn_alike(std::initializer_list<TraversalGraph*> graphs, std::uint64_t seed) {
  for (TraversalGraph* g : graphs) {
    Rng rng(seed);
    churn_in_units(*g, rng);
    churn(*g, rng, 40);
  }
}

void churn_rolled_back(TraversalGraph& g, Rng& rng) {
  const auto start = g.begin_unit();
  churn(g, rng, 12);
  g.rollback_unit(start, RollbackReason::failed("test"));
}

// A bulk load leaves the graph exactly as adding the same elements one by
// one does, every order included, whatever the graph held before and
// whatever else happens during the load; and the packed adjacency then
// takes further writes and rollbacks like any other.
TEST(BulkLoad, EveryOrderAsAddingOneByOne) {
  const Step none;
  const Step remove_some = [](TraversalGraph& g, Rng& rng) { churn(g, rng, 12); };
  const Step unit_rolled_back = churn_rolled_back;
  const Step relabel = [](TraversalGraph& g, Rng& rng) {
    const auto es = live_edges(g);
    for (int i = 0; i < 5 && !es.empty(); ++i) {
      ASSERT_TRUE(g.set_edge_label(es[pick(rng, es.size())], ShortString("c")).has_value());
    }
  };
  struct Case {
    const char* name;
    bool filled_before;  // with vacant slots among its edges and vertices
    bool packed_before;  // by an earlier bulk load
    const Step* midway;
  };
  const Case cases[] = {
      {"empty graph", false, false, &none},
      {"graph with vacant slots", true, false, &none},
      {"packed graph with vacant slots", true, true, &none},
      {"removals during the load", true, false, &remove_some},
      {"a unit rolled back during the load", true, true, &unit_rolled_back},
      {"relabelling during the load", false, false, &relabel},
  };
  // The held-back entries packed on one thread, and cut in parts (more
  // parts than some vertices have entries, parts with none).
  for (const unsigned parts : {1u, 4u, 200u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", packed in parts: " + std::to_string(parts));
      TraversalGraph one;
      TraversalGraph bulk;
      bulk.set_pack_parts_for_testing(parts);
      if (c.filled_before) fill_alike({&one, &bulk}, 11);
      if (c.packed_before) bulk.finish_bulk_load();
      {
        Rng rng(12);
        grow(one, rng, 20, 150, *c.midway);
      }
      {
        Rng rng(12);
        BulkLoad load(bulk, 20, 150);
        grow(bulk, rng, 20, 150, *c.midway);
      }
      ASSERT_EQ(observe(bulk), observe(one));
      churn_alike({&one, &bulk}, 13);
      ASSERT_EQ(observe(bulk), observe(one));
    }
  }
}

// A load whose edges were read (so put in place) before its finish, all of
// them or all but some, the last read packing them or appending the few
// that waited to arrays of their own, leaves the graph that adding one by
// one leaves, holding the room of a load read only at its end; then takes
// writes and rollbacks alike.
TEST(BulkLoad, AFinishAfterTheEdgesWereReadLeavesTheGraphAndRoomOfAnyOther) {
  constexpr int kVertices = 30;
  constexpr int kEdges = 400;
  const auto read_all = [](const TraversalGraph& g) {
    for (const ElementRef v : g.vertices()) (void)g.out_edges(v).begin();
  };
  // Where the reads fall: before the edge of that number (kEdges: after the
  // last).
  const std::vector<std::vector<int>> reads = {
      {},                            // nothing read before the finish
      {kEdges},                      // every edge packed by a read
      {kEdges * 9 / 10, kEdges},     // packed, the rest appended: nothing waits
      {kEdges * 9 / 10, kEdges - 1}, // packed, appended, one waiting
      {kEdges / 2},                  // half packed, half waiting
      {5, kEdges},                   // a few appended, the rest packed after
  };
  std::optional<std::uint64_t> unread_room;
  for (const unsigned parts : {1u, 3u}) {
    for (const std::vector<int>& at : reads) {
      std::string where = "reads before edges:";
      for (const int i : at) where += " " + std::to_string(i);
      SCOPED_TRACE(where + ", packed in parts: " + std::to_string(parts));
      TraversalGraph one;
      TraversalGraph bulk;
      bulk.set_pack_parts_for_testing(parts);
      for (TraversalGraph* g : {&one, &bulk}) {
        std::optional<BulkLoad> load;
        if (g == &bulk) load.emplace(bulk, kVertices, kEdges);
        Rng rng(21);
        grow(*g, rng, kVertices, 0, Step());
        ElementRef last_from{};
        ElementRef last_to{};
        for (int i = 0; i <= kEdges; ++i) {
          if (std::find(at.begin(), at.end(), i) != at.end()) read_all(*g);
          if (i < kEdges) add_random_edge(*g, rng, &last_from, &last_to);
        }
      }
      // Every row is looked at: a row whose graph differs goes no further.
      const auto loaded = observe(bulk);
      EXPECT_EQ(loaded, observe(one));
      if (loaded != observe(one)) continue;
      const std::uint64_t room = bulk.compute_memory_usage().structure_bytes;
      if (!unread_room) unread_room = room;
      EXPECT_EQ(room, *unread_room);
      churn_alike({&one, &bulk}, 22);
      ASSERT_EQ(observe(bulk), observe(one));
    }
  }
}

// A bulk unit holds its adds back as adds outside a unit are, yet commits
// and rolls back exactly as a plain unit with the same writes: the graph it
// leaves, and what further writes and rollbacks make of it, are the same.
TEST(BulkUnit, CommitsAndRollsBackAsAPlainUnit) {
  const Step none;
  const Step remove_some = [](TraversalGraph& g, Rng& rng) { churn(g, rng, 12); };
  const Step nested_rolled_back = churn_rolled_back;
  const Step read_midway = [](TraversalGraph& g, Rng&) {
    for (const ElementRef v : g.vertices()) (void)g.out_edges(v).begin();
  };
  struct Case {
    const char* name;
    bool filled_before;
    const Step* midway;
    bool commit;
  };
  const Case cases[] = {
      {"empty graph, committed", false, &none, true},
      {"empty graph, rolled back", false, &none, false},
      {"filled graph, committed", true, &none, true},
      {"filled graph, rolled back", true, &none, false},
      {"removals in the unit, committed", true, &remove_some, true},
      {"removals in the unit, rolled back", true, &remove_some, false},
      {"a nested unit rolled back, committed", true, &nested_rolled_back, true},
      {"a nested unit rolled back, rolled back", false, &nested_rolled_back, false},
      {"a read in the unit, rolled back", true, &read_midway, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraversalGraph plain;
    TraversalGraph bulk;
    if (c.filled_before) fill_alike({&plain, &bulk}, 21);
    const auto before = observe(plain);
    for (TraversalGraph* g : {&plain, &bulk}) {
      Rng rng(22);
      const auto start = g == &bulk ? g->begin_bulk_unit() : g->begin_unit();
      grow(*g, rng, 20, 150, *c.midway);
      if (c.commit) {
        ASSERT_TRUE(g->commit_unit(start).has_value());
      } else {
        g->rollback_unit(start, RollbackReason::failed("test"));
      }
    }
    ASSERT_EQ(observe(bulk), observe(plain));
    if (!c.commit) {
      ASSERT_EQ(observe(bulk), before);
    }
    // Later units are plain ones again.
    churn_alike({&plain, &bulk}, 23);
    ASSERT_EQ(observe(bulk), observe(plain));
  }
}

// The ids drawn outside a unit wait outside the id table until a lookup or
// the finish: lookups, duplicate checks and removals during a load still
// see them.
TEST(BulkLoad, EdgeIdsDrawnDuringTheLoadAreFoundAndRefused) {
  TraversalGraph g;
  BulkLoad load(g, 2, 10);
  const ElementRef a = *g.add_vertex(std::nullopt, {}, {});
  const ElementRef b = *g.add_vertex(std::nullopt, {}, {});
  std::vector<ElementRef> es;
  for (int i = 0; i < 6; ++i) es.push_back(*g.add_edge(std::nullopt, std::nullopt, a, b, {}));
  EXPECT_EQ(g.edge_by_id("3"), es[2]);
  EXPECT_FALSE(g.add_edge(ShortString("4"), std::nullopt, b, a, {}).has_value());
  es.push_back(*g.add_edge(std::nullopt, std::nullopt, a, b, {}));  // "7"
  ASSERT_TRUE(g.remove_edge(es[0]));
  es.push_back(*g.add_edge(ShortString("x"), std::nullopt, a, b, {}));  // into the vacant slot
  es.push_back(*g.add_edge(std::nullopt, std::nullopt, a, b, {}));  // "8"
  EXPECT_EQ(g.edge_by_id("8"), es.back());
  g.finish_bulk_load();
  EXPECT_FALSE(g.edge_by_id("1").has_value());
  for (std::size_t i = 1; i < es.size(); ++i) {
    EXPECT_EQ(g.edge_by_id(g.edge(es[i])->id.view()), es[i]) << i;
  }
  EXPECT_EQ(testing::edge_ids_of_index(g),
            (std::vector<std::string>{"7", "2", "3", "4", "5", "6", "x", "8"}));
}

// A loader that vouches for its ids adds edges exactly as add_edge does,
// in a bulk load, a bulk unit (committed or rolled back) and a plain unit:
// ids in falling order (each under the index's ceiling, where add_edge
// looks it up) mixed with drawn ids and plain adds, all found and refused
// as repeats afterwards, in the same index order.
TEST(BulkLoad, EdgesWithFreeIdsGoInAsWithAddEdge) {
  enum class Mode { kLoad, kBulkUnitCommitted, kBulkUnitRolledBack, kPlainUnit };
  for (const Mode mode : {Mode::kLoad, Mode::kBulkUnitCommitted, Mode::kBulkUnitRolledBack, Mode::kPlainUnit}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TraversalGraph checked;
    TraversalGraph vouched;
    for (TraversalGraph* g : {&checked, &vouched}) {
      const bool free = g == &vouched;
      std::optional<BulkLoad> load;
      std::uint64_t start = 0;
      if (mode == Mode::kLoad) load.emplace(*g, 3, 40);
      if (mode == Mode::kBulkUnitCommitted || mode == Mode::kBulkUnitRolledBack) start = g->begin_bulk_unit();
      if (mode == Mode::kPlainUnit) start = g->begin_unit();
      const ElementRef a = *g->add_vertex(std::nullopt, {}, {});
      const ElementRef b = *g->add_vertex(std::nullopt, {}, {});
      for (int i = 0; i < 30; ++i) {
        const ElementRef from = i % 3 == 0 ? a : b;
        const ElementRef to = i % 2 == 0 ? b : a;
        const std::optional<ShortString> label = i % 4 == 0 ? std::nullopt : std::optional<ShortString>("l");
        if (i % 5 == 4) {
          ASSERT_TRUE(g->add_edge(std::nullopt, label, from, to, {}).has_value());
        } else if (i % 7 == 6) {
          ASSERT_TRUE(g->add_edge(ShortString("x" + std::to_string(i)), label, from, to, {}).has_value());
        } else {
          const ShortString id(std::to_string(1000 - i));
          ASSERT_TRUE((free ? g->add_edge_with_free_id(id, label, from, to, {})
                            : g->add_edge(id, label, from, to, {}))
                          .has_value());
        }
        if (i == 15) {
          EXPECT_TRUE(g->edge_by_id("999").has_value());
        }
      }
      EXPECT_FALSE(g->add_edge(ShortString("990"), std::nullopt, a, b, {}).has_value());
      if (mode == Mode::kBulkUnitRolledBack) {
        g->rollback_unit(start, RollbackReason::failed("test"));
      } else if (mode != Mode::kLoad) {
        ASSERT_TRUE(g->commit_unit(start).has_value());
      }
    }
    ASSERT_EQ(observe(vouched), observe(checked));
    EXPECT_EQ(testing::edge_ids_of_index(vouched), testing::edge_ids_of_index(checked));
    if (mode != Mode::kBulkUnitRolledBack) {
      EXPECT_EQ(vouched.edge_by_id("972"), checked.edge_by_id("972"));
      EXPECT_TRUE(vouched.edge_by_id("972").has_value());
    }
  }
}

// A run of edges without ids added at once gives the graph, the drawn ids,
// the memory total and the first refusal that adding them one by one gives,
// in a bulk load, a bulk unit (committed or rolled back), a plain unit and
// outside any unit, after removals left vacant slots and with taken numbers
// the sequence must skip; with the sequence where the fill left it, before
// ids grow a digit (99 to 100, 999 to 1000) and short of its end, where the
// run stops at the draw past the largest number.
TEST(BulkLoad, IdLessEdgeRunsGoInAsOneByOneAdds) {
  constexpr std::uint64_t kLargest = ~std::uint64_t{0};
  for (const std::optional<std::uint64_t> sequence :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(90), std::optional<std::uint64_t>(990),
        std::optional<std::uint64_t>(kLargest - 20)}) {
    SCOPED_TRACE("sequence " + (sequence ? std::to_string(*sequence) : std::string("as filled")));
    const bool runs_out = sequence && *sequence > kLargest - 40;
    enum class Mode { kLoad, kBulkUnitCommitted, kBulkUnitRolledBack, kPlainUnit, kNoUnit };
    struct Case {
      const char* name;
      int dead_at;  // the edge whose end was removed first; -1: none
    };
    const Case cases[] = {{"all go in", -1}, {"the first refused", 0}, {"one in the middle refused", 17},
                          {"the last refused", 39}};
    for (const Mode mode :
         {Mode::kLoad, Mode::kBulkUnitCommitted, Mode::kBulkUnitRolledBack, Mode::kPlainUnit, Mode::kNoUnit}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + ": " + c.name);
        TraversalGraph one_by_one;
        TraversalGraph batched;
        fill_alike({&one_by_one, &batched}, 11);
        std::string errors[2];
        for (TraversalGraph* g : {&one_by_one, &batched}) {
          // Numbers the sequence reaches, already taken.
          const auto vs = live_vertices(*g);
          ASSERT_GE(vs.size(), 3u);
          if (sequence) g->set_edge_sequence(*sequence);
          const std::uint64_t next = g->edge_sequence() + 1;
          for (const std::uint64_t n : {next + 2, next + 5}) {
            ASSERT_TRUE(g->add_edge(ShortString(std::to_string(n)), std::nullopt, vs[0], vs[1], {}).has_value());
          }
          g->set_edge_sequence(next - 1);
          const ElementRef doomed = *g->add_vertex(std::nullopt, {}, {});
          std::optional<BulkLoad> load;
          std::uint64_t start = 0;
          if (mode == Mode::kLoad) load.emplace(*g, 0, 50);
          if (mode == Mode::kBulkUnitCommitted || mode == Mode::kBulkUnitRolledBack) start = g->begin_bulk_unit();
          if (mode == Mode::kPlainUnit) start = g->begin_unit();
          // Edges with a map, and edges whose only number waits in the edge:
          // an integer, a float, -0.0, and a key too long for the compact
          // columns (a map of its own then).
          const ShortString labels[] = {"a", "b"};
          const ShortString keys[] = {"w", "a key longer than the inline room of a short string"};
          std::vector<IdLessEdge> run;
          for (int i = 0; i < 40; ++i) {
            IdLessEdge e;
            if (i % 3 != 0) e.label = i % 2 == 0 ? 1 : 2;
            e.out = vs[static_cast<std::size_t>(i) % vs.size()];
            e.in = i == c.dead_at ? doomed : vs[static_cast<std::size_t>(i * 7 + 1) % vs.size()];
            if (i % 4 == 1) e.properties = testing::props({{"w", i}});
            if (i % 4 == 2 || i % 8 == 3) {
              const value::Number n = i % 8 == 2 ? value::Number::from_int(i)
                                      : i % 8 == 6 ? value::Number::from_float(-0.0)
                                                   : value::Number::from_float(i + 0.5);
              e.number_key = i % 8 == 3 ? 2 : 1;
              e.number_kind = n.kind;
              e.number_bits = n.bits;
            }
            run.push_back(std::move(e));
          }
          ASSERT_TRUE(g->remove_vertex(doomed).has_value());
          Status added;
          if (g == &batched) {
            added = g->add_id_less_edges(run, {labels, keys});
          } else {
            for (IdLessEdge& e : run) {
              std::optional<ShortString> label;
              if (e.label != 0) label = labels[e.label - 1];
              if (e.number_key != 0) {
                e.properties = PropertyMap(1);
                e.properties.insert(keys[e.number_key - 1], Value::number(e.number()));
              }
              auto r = g->add_edge(std::nullopt, std::move(label), e.out, e.in, std::move(e.properties));
              if (!r) {
                added = fail(std::move(r).error());
                break;
              }
            }
          }
          EXPECT_EQ(added.has_value(), c.dead_at < 0 && !runs_out);
          if (!added) errors[g == &batched ? 1 : 0] = testing::msg(added.error());
          if (mode == Mode::kBulkUnitRolledBack) {
            g->rollback_unit(start, RollbackReason::failed("test"));
          } else if (mode == Mode::kBulkUnitCommitted || mode == Mode::kPlainUnit) {
            ASSERT_TRUE(g->commit_unit(start).has_value());
          }
        }
        EXPECT_EQ(errors[1], errors[0]);
        ASSERT_EQ(observe(batched), observe(one_by_one));
        EXPECT_EQ(compact_edges(batched), compact_edges(one_by_one));
        EXPECT_EQ(testing::edge_ids_of_index(batched), testing::edge_ids_of_index(one_by_one));
        EXPECT_EQ(batched.edge_sequence(), one_by_one.edge_sequence());
        EXPECT_EQ(batched.memory_total_bytes(), one_by_one.memory_total_bytes());
        if (runs_out && c.dead_at < 0) {
          EXPECT_NE(errors[1].find("sequence"), std::string::npos) << errors[1];
        }
      }
    }
  }
}

// Runs of edges without ids placed on several threads give what one thread
// gives: the graph, the drawn ids, the compact columns, the memory total,
// the first refusal and the undo, for generated runs whose dimensions are
// the thread count, how the edges are cut into runs, where the sequence
// stands (ids about to grow a digit, taken numbers ahead of it), the unit
// around them, the edges' labels and property shapes (a number waiting in
// the edge, a one-number map, other maps, a key too long for the compact
// columns) and where an end was removed.
TEST(BulkLoad, IdLessEdgeRunsOnThreadsGoInAsOnOne) {
  enum class Mode { kLoad, kBulkUnitCommitted, kBulkUnitRolledBack, kPlainUnit, kNoUnit };
  const ShortString labels[] = {"a", "b", "c"};
  const ShortString keys[] = {"w", "v", "a key longer than the inline room of a short string"};
  Rng rng(20261230);
  std::uint64_t together = 0;
  for (int round = 0; round < 60; ++round) {
    const auto mode = static_cast<Mode>(pick(rng, 5));
    const std::size_t count = 1 + pick(rng, round % 4 == 0 ? 3000 : 120);
    const bool long_key = pick(rng, 6) == 0;
    const bool maps = pick(rng, 2) == 0;
    const bool dead = pick(rng, 3) == 0;
    const std::size_t dead_at = pick(rng, count);
    const int sequence = static_cast<int>(pick(rng, 3));  // as filled, before 1000, taken numbers ahead
    const std::uint64_t shape_seed = rng();
    std::vector<std::size_t> cuts;  // run sizes
    for (std::size_t left = count; left > 0;) {
      const std::size_t n = pick(rng, 2) == 0 ? left : std::min(left, pick(rng, count + 1));
      cuts.push_back(n);
      left -= n;
    }
    SCOPED_TRACE("round " + std::to_string(round));
    struct Outcome {
      std::string error, graph, compact, rolled;
      std::vector<std::string> ids;
      std::uint64_t sequence = 0, memory = 0;
    };
    const auto run_with = [&](unsigned threads) {
      TraversalGraph g;
      std::vector<ElementRef> vs;
      for (int i = 0; i < 40; ++i) vs.push_back(*g.add_vertex(std::nullopt, {}, {}));
      if (sequence == 1) g.set_edge_sequence(990);
      if (sequence == 2) {
        (void)*g.add_edge(ShortString("7"), std::nullopt, vs[0], vs[1], {});
        g.set_edge_sequence(3);
      }
      const ElementRef doomed = *g.add_vertex(std::nullopt, {}, {});
      Rng shapes(shape_seed);
      std::vector<IdLessEdge> edges;
      for (std::size_t i = 0; i < count; ++i) {
        IdLessEdge e;
        e.label = static_cast<std::uint32_t>(pick(shapes, 4));
        e.out = vs[pick(shapes, vs.size())];
        e.in = dead && i == dead_at ? doomed : vs[pick(shapes, vs.size())];
        switch (pick(shapes, maps ? 6 : 3)) {
          case 0: break;
          case 1:
          case 2: {
            const value::Number n = pick(shapes, 2) == 0 ? value::Number::from_int(static_cast<std::int64_t>(i))
                                                         : value::Number::from_float(pick(shapes, 5) == 0 ? -0.0 : i + 0.5);
            e.number_key = static_cast<std::uint16_t>(long_key && pick(shapes, 4) == 0 ? 3 : 1 + pick(shapes, 2));
            e.number_kind = n.kind;
            e.number_bits = n.bits;
            break;
          }
          case 3: e.properties = testing::props({{"w", static_cast<std::int64_t>(i)}}); break;
          case 4: e.properties.insert(ShortString("s"), Value::string(ShortString("x"))); break;
          default:
            e.properties.insert(ShortString("w"), Value::float64(1.5));
            e.properties.insert(ShortString("s"), Value::string(ShortString("y")));
            break;
        }
        edges.push_back(std::move(e));
      }
      EXPECT_TRUE(g.remove_vertex(doomed).has_value());
      std::optional<BulkLoad> load;
      std::uint64_t start = 0;
      if (mode == Mode::kLoad) load.emplace(g, 0, count);
      if (mode == Mode::kBulkUnitCommitted || mode == Mode::kBulkUnitRolledBack) start = g.begin_bulk_unit();
      if (mode == Mode::kPlainUnit) start = g.begin_unit();
      std::vector<std::span<IdLessEdge>> runs;
      std::size_t at = 0;
      for (const std::size_t n : cuts) {
        runs.push_back(std::span(edges).subspan(at, n));
        at += n;
      }
      Outcome o;
      const Status added = g.add_id_less_edges(runs, {labels, keys}, threads);
      if (!added) o.error = testing::msg(added.error());
      together += g.edges_placed_together_for_testing();
      if (mode == Mode::kBulkUnitRolledBack) {
        g.rollback_unit(start, RollbackReason::failed("test"));
      } else if (mode == Mode::kBulkUnitCommitted || mode == Mode::kPlainUnit) {
        EXPECT_TRUE(g.commit_unit(start).has_value());
      }
      load.reset();
      o.graph = observe(g);
      o.compact = compact_edges(g);
      o.ids = testing::edge_ids_of_index(g);
      o.sequence = g.edge_sequence();
      o.memory = g.memory_total_bytes();
      // What goes in after the run, and its undo, meets the same graph.
      const std::uint64_t after = g.begin_unit();
      (void)g.add_edge(std::nullopt, labels[0], vs[2], vs[3], testing::props({{"w", 2}}));
      for (const ElementRef e : live_edges(g)) {
        if (e.slot % 5 == 0) {
          EXPECT_TRUE(g.remove_edge(e).has_value());
        }
      }
      g.rollback_unit(after, RollbackReason::failed("test"));
      o.rolled = observe(g);
      return o;
    };
    const Outcome one = run_with(1);
    EXPECT_EQ(one.error.empty(), !dead);
    for (const unsigned threads : {2u, 3u, 8u}) {
      const Outcome many = run_with(threads);
      EXPECT_EQ(many.error, one.error) << threads;
      EXPECT_EQ(many.graph, one.graph) << threads;
      EXPECT_EQ(many.compact, one.compact) << threads;
      EXPECT_EQ(many.ids, one.ids) << threads;
      EXPECT_EQ(many.sequence, one.sequence) << threads;
      EXPECT_EQ(many.memory, one.memory) << threads;
      EXPECT_EQ(many.rolled, one.rolled) << threads;
    }
  }
  EXPECT_GT(together, 0u);
}

// Runs of edges with ids of their own through add_edge_records_with_free_ids,
// on one thread and on several, against add_edge_record_with_free_id one by
// one: generated from how the ids are spelt (rising numbers, numbers below
// the ceiling, texts, mixed, signed and long ones), what repeats (nothing,
// the id of an edge removed before, the ends of the edge before or a
// self-loop), labels (none, a few, one interned before, one text handed
// twice, more than the inline room), property shapes (none, a number handed
// apart with a short or a long key, a one-number map, texts, two entries, an
// empty map with room), a vacant slot, run cuts and the unit mode. Each case
// compares the graph, the compact columns, the id index, the sequence, what
// the next drawn id and a numbered id meet, a later rollback and the memory
// total.
TEST(BulkLoad, FreeIdEdgeRunsOnThreadsGoInAsOneByOne) {
  enum class Mode { kLoad, kBulkUnitCommitted, kBulkUnitRolledBack, kPlainUnit, kNoUnit };
  enum class Ids { kRising, kBelowCeiling, kTexts, kMixed, kSignedAndLong };
  enum class Repeat { kNone, kRemovedId, kEnds };
  enum class Labels { kNone, kFew, kInternedBefore, kMany, kOneTextTwice };
  const ShortString keys[] = {"w", "v", "a key longer than the inline room of a short string"};
  std::vector<ShortString> label_texts;
  for (int i = 0; i < 40; ++i) label_texts.emplace_back("label" + std::to_string(i));
  // A caller may hand one text twice: the last two name one label.
  label_texts.back() = label_texts[label_texts.size() - 2];
  Rng rng(20261232);
  std::uint64_t together = 0;
  for (int round = 0; round < 80; ++round) {
    const auto mode = static_cast<Mode>(pick(rng, 5));
    const auto ids = static_cast<Ids>(pick(rng, 5));
    const auto repeat = static_cast<Repeat>(pick(rng, 3));
    const auto labels = static_cast<Labels>(pick(rng, 5));
    const std::size_t count = 1 + pick(rng, round % 3 == 0 ? 5000 : 150);
    const bool long_key = pick(rng, 6) == 0;
    const bool maps = pick(rng, 2) == 0;
    const bool vacant = pick(rng, 8) == 0;
    const std::uint64_t shape_seed = rng();
    std::vector<std::size_t> cuts;
    for (std::size_t left = count; left > 0;) {
      const std::size_t n = pick(rng, 2) == 0 ? left : std::min(left, 1 + pick(rng, count));
      cuts.push_back(n);
      left -= n;
    }
    SCOPED_TRACE("round " + std::to_string(round) + " ids " + std::to_string(static_cast<int>(ids)) + " repeat " +
                 std::to_string(static_cast<int>(repeat)) + " labels " + std::to_string(static_cast<int>(labels)) +
                 " mode " + std::to_string(static_cast<int>(mode)) + " count " + std::to_string(count));
    struct Outcome {
      std::string graph, compact, rolled, drawn, numbered;
      std::vector<std::string> index;
      std::uint64_t sequence = 0, memory = 0;
    };
    // threads 0: add_edge_record_with_free_id one by one.
    const auto run_with = [&](unsigned threads) {
      TraversalGraph g;
      std::vector<ElementRef> vs;
      for (int i = 0; i < 30; ++i) vs.push_back(*g.add_vertex(std::nullopt, {}, {}));
      // A numbered edge raises the ceiling above where the run's low
      // numbers start; one removed leaves its id free (and, but for a
      // vacant slot, its slot taken again first).
      (void)*g.add_edge(ShortString("500"), std::nullopt, vs[0], vs[1], {});
      if (labels == Labels::kInternedBefore) (void)*g.add_edge(std::nullopt, label_texts[3], vs[1], vs[2], {});
      const ElementRef removed = *g.add_edge(ShortString("gone"), std::nullopt, vs[2], vs[3], {});
      EXPECT_TRUE(g.remove_edge(removed).has_value());
      if (!vacant) (void)*g.add_edge(std::nullopt, std::nullopt, vs[4], vs[5], {});
      Rng shapes(shape_seed);
      std::vector<FreeIdEdge> edges;
      for (std::size_t i = 0; i < count; ++i) {
        FreeIdEdge f;
        std::string id;
        switch (ids) {
          case Ids::kRising: id = std::to_string(1000 + 2 * i); break;
          case Ids::kBelowCeiling: id = std::to_string(count - i); break;  // never 500: below it, or past it
          case Ids::kTexts: id = "e" + std::to_string(i); break;
          case Ids::kMixed: id = pick(shapes, 2) == 0 ? std::to_string(600 + i) : "m" + std::to_string(i); break;
          case Ids::kSignedAndLong:
            id = pick(shapes, 2) == 0 ? "+" + std::to_string(700 + i) : std::string(40, 'x') + std::to_string(i);
            break;
        }
        if (ids == Ids::kBelowCeiling && id == "500") id = "t500";
        if (repeat == Repeat::kRemovedId && i == count / 2) id = "gone";
        f.id = ShortString(id);
        if (const std::optional<std::uint64_t> n = parse_sequence_number(id)) {
          f.id_number = *n;
          f.id_is_number = true;
        }
        IdLessEdge& e = f.edge;
        switch (labels) {
          case Labels::kNone: break;
          case Labels::kFew: e.label = static_cast<std::uint32_t>(pick(shapes, 4)); break;
          case Labels::kInternedBefore: e.label = pick(shapes, 2) == 0 ? 4 : 0; break;
          case Labels::kMany: e.label = static_cast<std::uint32_t>(pick(shapes, label_texts.size() + 1)); break;
          case Labels::kOneTextTwice:
            e.label = static_cast<std::uint32_t>(label_texts.size() - pick(shapes, 3));
            if (e.label == label_texts.size() - 2) e.label = 1;
            break;
        }
        e.out = vs[pick(shapes, vs.size())];
        e.in = vs[pick(shapes, vs.size())];
        if (repeat == Repeat::kEnds && i > 0 && pick(shapes, 3) == 0) {
          e.out = edges.back().edge.out;
          e.in = pick(shapes, 2) == 0 ? edges.back().edge.in : e.out;
        }
        switch (pick(shapes, maps ? 7 : 3)) {
          case 0: break;
          case 1:
          case 2: {
            const value::Number n = pick(shapes, 2) == 0 ? value::Number::from_int(static_cast<std::int64_t>(i))
                                                         : value::Number::from_float(pick(shapes, 5) == 0 ? -0.0 : i + 0.5);
            e.number_key = static_cast<std::uint16_t>(long_key && pick(shapes, 4) == 0 ? 3 : 1 + pick(shapes, 2));
            e.number_kind = n.kind;
            e.number_bits = n.bits;
            break;
          }
          case 3: e.properties = testing::props({{"w", static_cast<std::int64_t>(i)}}); break;
          case 4: e.properties.insert(ShortString("s"), Value::string(ShortString("x"))); break;
          case 5: e.properties = PropertyMap(4); break;
          default:
            e.properties.insert(ShortString("w"), Value::float64(1.5));
            e.properties.insert(ShortString("s"), Value::string(ShortString("y")));
            break;
        }
        edges.push_back(std::move(f));
      }
      std::optional<BulkLoad> load;
      std::uint64_t start = 0;
      if (mode == Mode::kLoad) load.emplace(g, 0, count);
      if (mode == Mode::kBulkUnitCommitted || mode == Mode::kBulkUnitRolledBack) start = g.begin_bulk_unit();
      if (mode == Mode::kPlainUnit) start = g.begin_unit();
      const IdLessEdgeTexts texts{label_texts, keys};
      if (threads == 0) {
        for (FreeIdEdge& f : edges) {
          IdLessEdge& e = f.edge;
          std::optional<ShortString> label;
          if (e.label != 0) label = label_texts[e.label - 1];
          EdgeNumber number;
          if (e.number_key != 0) number = {&keys[e.number_key - 1], e.number()};
          (void)g.add_edge_record_with_free_id(
              std::move(f.id), std::move(label), std::move(e.properties), e.out, e.in,
              f.id_is_number ? std::optional<std::uint64_t>(f.id_number) : std::nullopt, number);
        }
      } else {
        std::vector<std::span<FreeIdEdge>> runs;
        std::size_t at = 0;
        for (const std::size_t n : cuts) {
          runs.push_back(std::span(edges).subspan(at, n));
          at += n;
        }
        g.add_edge_records_with_free_ids(runs, texts, threads);
        together += g.edges_placed_together_for_testing();
      }
      if (mode == Mode::kBulkUnitRolledBack) {
        g.rollback_unit(start, RollbackReason::failed("test"));
      } else if (mode == Mode::kBulkUnitCommitted || mode == Mode::kPlainUnit) {
        EXPECT_TRUE(g.commit_unit(start).has_value());
      }
      load.reset();
      Outcome o;
      o.graph = observe(g);
      o.compact = compact_edges(g);
      o.index = testing::edge_ids_of_index(g);
      o.sequence = g.edge_sequence();
      o.memory = g.memory_total_bytes();
      // The sequence and the ceiling as the next adds meet them: a drawn id,
      // and numbered ids about the run's (taken ones refused).
      const Result<ElementRef> drawn = g.add_edge(std::nullopt, std::nullopt, vs[6], vs[7], {});
      o.drawn = drawn ? g.edge(*drawn)->id.str() : testing::msg(drawn.error());
      for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{count}, std::uint64_t{1000 + 2 * count},
                                    std::uint64_t{1000 + 2 * count - 2}, std::uint64_t{700 + count - 1}}) {
        o.numbered += g.add_edge(ShortString(std::to_string(n)), std::nullopt, vs[8], vs[9], {}).has_value() ? "+" : "-";
      }
      o.numbered += g.add_edge(ShortString("gone"), std::nullopt, vs[8], vs[9], {}).has_value() ? "+" : "-";
      const std::uint64_t after = g.begin_unit();
      (void)g.add_edge(std::nullopt, label_texts[0], vs[2], vs[3], testing::props({{"w", 2}}));
      for (const ElementRef e : live_edges(g)) {
        if (e.slot % 5 == 0) {
          EXPECT_TRUE(g.remove_edge(e).has_value());
        }
      }
      g.rollback_unit(after, RollbackReason::failed("test"));
      o.rolled = observe(g);
      return o;
    };
    const Outcome one = run_with(0);
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      const Outcome many = run_with(threads);
      EXPECT_EQ(many.graph, one.graph) << threads;
      EXPECT_EQ(many.compact, one.compact) << threads;
      EXPECT_EQ(many.index, one.index) << threads;
      EXPECT_EQ(many.sequence, one.sequence) << threads;
      EXPECT_EQ(many.drawn, one.drawn) << threads;
      EXPECT_EQ(many.numbered, one.numbered) << threads;
      EXPECT_EQ(many.rolled, one.rolled) << threads;
      // A load ends with its tables shrunk to fit: the same memory however
      // the edges went in. Elsewhere the run's room is made at once.
      if (mode == Mode::kLoad) {
        EXPECT_EQ(many.memory, one.memory) << threads;
      }
    }
  }
  EXPECT_GT(together, 0u);
}

// Vertex runs through add_vertices, on one thread and on several, against
// add_vertex one by one: generated from how the ids are spelt (rising
// numbers, numbers below the sequence, texts, signed and long ids), where
// a repeat stands (in the run, of a vertex already there, of one removed),
// labels (none, repeated, refused), property shapes (none, numbers, texts,
// a value no graph stores), a vacant slot, where the sequence stands and
// the unit mode. Each case compares the error, the count that went in, the
// graph, the id index, the sequence, a later rollback and (between the
// roads of add_vertices) the memory total.
TEST(BulkLoad, VertexRunsOnThreadsGoInAsOneByOne) {
  enum class Mode { kLoad, kBulkUnitCommitted, kBulkUnitRolledBack, kPlainUnit, kNoUnit };
  enum class Ids { kRising, kFromZero, kFalling, kTexts, kMixed, kSignedAndLong };
  enum class Repeat { kNone, kInRun, kOfOlder, kOfRemoved };
  Rng rng(20261231);
  std::uint64_t together = 0;
  int clean = 0, failed = 0;
  for (int round = 0; round < 90; ++round) {
    const auto mode = static_cast<Mode>(pick(rng, 5));
    const auto ids = static_cast<Ids>(pick(rng, 6));
    const auto repeat = static_cast<Repeat>(pick(rng, 4));
    const std::size_t count = 1 + pick(rng, round % 3 == 0 ? 40000 : 300);
    const std::size_t repeat_at = pick(rng, count);
    const bool labels = pick(rng, 3) == 0;
    const bool bad_label = labels && pick(rng, 4) == 0;
    const bool bad_value = pick(rng, 5) == 0;
    const std::size_t bad_at = pick(rng, count);
    const bool vacant = pick(rng, 6) == 0;
    const bool sequence_ahead = pick(rng, 3) == 0;
    const std::uint64_t shape_seed = rng();
    SCOPED_TRACE("round " + std::to_string(round) + " ids " + std::to_string(static_cast<int>(ids)) + " repeat " +
                 std::to_string(static_cast<int>(repeat)) + " count " + std::to_string(count));
    struct Outcome {
      std::string error, graph, rolled;
      std::vector<std::string> index;
      std::size_t added = 0;
      std::uint64_t sequence = 0, memory = 0;
    };
    // The run each road is handed, made once for all of them.
    const std::vector<NewVertex> made = [&] {
      Rng shapes(shape_seed);
      std::vector<NewVertex> run;
      run.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        NewVertex v;
        std::string id;
        switch (ids) {
          case Ids::kRising: id = std::to_string(10 + 3 * i); break;
          case Ids::kFromZero: id = std::to_string(i); break;
          case Ids::kFalling: id = std::to_string(2 * count - i); break;
          case Ids::kTexts: id = "n" + std::to_string(i); break;
          case Ids::kMixed: id = pick(shapes, 2) == 0 ? std::to_string(i) : "m" + std::to_string(i); break;
          case Ids::kSignedAndLong:
            id = pick(shapes, 2) == 0 ? "+" + std::to_string(i) : std::string(40, 'x') + std::to_string(i);
            break;
        }
        if (i == repeat_at) {
          if (repeat == Repeat::kInRun && i > 0) id = run[pick(shapes, i)].id.str();
          if (repeat == Repeat::kOfOlder) id = "old" + std::to_string(pick(shapes, 5));
          if (repeat == Repeat::kOfRemoved) id = "gone";
        }
        v.id = ShortString(id);
        if (labels) {
          static const char* const kLabels[] = {"person", "place", "person"};
          for (std::size_t k = pick(shapes, 3); k > 0; --k) v.labels.emplace_back(kLabels[pick(shapes, 3)]);
          if (bad_label && i == bad_at) v.labels.emplace_back("a::b");
        }
        switch (pick(shapes, 4)) {
          case 0: break;
          case 1: v.properties = testing::props({{"age", static_cast<std::int64_t>(i)}}); break;
          case 2: v.properties.insert(ShortString("name"), Value::string(ShortString("v" + std::to_string(i)))); break;
          default:
            v.properties.insert(ShortString("w"), Value::float64(0.5));
            v.properties.insert(ShortString("s"), Value::string(ShortString("t")));
            break;
        }
        if (bad_value && i == bad_at) v.properties.insert(ShortString("bad"), Value::vertex(PropertyMap()));
        run.push_back(std::move(v));
      }
      return run;
    }();
    // threads 0: add_vertex one by one.
    const auto run_with = [&](unsigned threads) {
      TraversalGraph g;
      std::vector<ElementRef> older;
      for (int i = 0; i < 5; ++i) older.push_back(*g.add_vertex(ShortString("old" + std::to_string(i)), {}, {}));
      const ElementRef removed = *g.add_vertex(ShortString("gone"), {}, {});
      if (sequence_ahead) g.set_vertex_sequence(5000);
      EXPECT_TRUE(g.remove_vertex(removed).has_value());
      if (!vacant) (void)g.add_vertex(std::nullopt, {}, {});
      std::vector<NewVertex> run = made;
      std::optional<BulkLoad> load;
      std::uint64_t start = 0;
      if (mode == Mode::kLoad) load.emplace(g, 0, 0);
      if (mode == Mode::kBulkUnitCommitted || mode == Mode::kBulkUnitRolledBack) start = g.begin_bulk_unit();
      if (mode == Mode::kPlainUnit) start = g.begin_unit();
      Outcome o;
      if (threads == 0) {
        for (NewVertex& v : run) {
          const Result<ElementRef> r = g.add_vertex(v.id, std::move(v.labels), std::move(v.properties));
          if (!r) {
            o.error = testing::msg(r.error());
            break;
          }
          EXPECT_EQ(g.vertex(*r)->id.view(), v.id.view());
          ++o.added;
        }
      } else {
        std::vector<ElementRef> refs(run.size());
        std::vector<std::string> wanted;
        for (const NewVertex& v : run) wanted.push_back(v.id.str());
        const Status added = g.add_vertices(run, threads, refs, o.added);
        if (!added) o.error = testing::msg(added.error());
        for (std::size_t i = 0; i < o.added; ++i) {
          EXPECT_EQ(g.vertex(refs[i])->id.str(), wanted[i]) << i;
        }
        together += g.vertices_placed_together_for_testing();
      }
      if (mode == Mode::kBulkUnitRolledBack) {
        g.rollback_unit(start, RollbackReason::failed("test"));
      } else if (mode == Mode::kBulkUnitCommitted || mode == Mode::kPlainUnit) {
        EXPECT_TRUE(g.commit_unit(start).has_value());
      }
      load.reset();
      o.graph = observe(g);
      o.index = testing::vertex_ids_of_index(g);
      o.sequence = g.vertex_sequence();
      o.memory = g.memory_total_bytes();
      // What goes in after the run, and its undo, meets the same graph:
      // new vertices by id and drawn, edges, and removals.
      const std::uint64_t after = g.begin_unit();
      (void)g.add_vertex(ShortString("7"), {"later"}, {});
      (void)g.add_vertex(std::nullopt, {}, {});
      const std::vector<ElementRef> live = live_vertices(g);
      (void)g.add_edge(std::nullopt, std::nullopt, live.front(), live.back(), {});
      for (const ElementRef v : live) {
        if (v.slot % 4 == 0) {
          EXPECT_TRUE(g.remove_vertex(v).has_value());
        }
      }
      g.rollback_unit(after, RollbackReason::failed("test"));
      o.rolled = observe(g);
      return o;
    };
    const Outcome one = run_with(0);
    const bool refused = (repeat == Repeat::kInRun && repeat_at > 0) || repeat == Repeat::kOfOlder || bad_label ||
                         bad_value;
    if (refused) {
      EXPECT_NE(one.error, "");
    }
    (one.error.empty() ? clean : failed) += 1;
    std::uint64_t memory_on_one = 0;
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      const Outcome many = run_with(threads);
      EXPECT_EQ(many.error, one.error) << threads;
      EXPECT_EQ(many.added, one.added) << threads;
      EXPECT_EQ(many.graph, one.graph) << threads;
      EXPECT_EQ(many.index, one.index) << threads;
      EXPECT_EQ(many.sequence, one.sequence) << threads;
      EXPECT_EQ(many.rolled, one.rolled) << threads;
      if (threads == 1) memory_on_one = many.memory;
      EXPECT_EQ(many.memory, memory_on_one) << threads;
    }
  }
  EXPECT_GT(together, 0u);
  EXPECT_GT(clean, 0);
  EXPECT_GT(failed, 0);
}

// An edge whose only property is a number, handed over without a map,
// gives the graph, the memory total and the refusals that the same edge
// with a one-entry map gives: with and without an id (given free or
// checked), a key too long for the compact columns, an int, a float and
// -0.0; with no schema, with one (which reads the map), and with a
// compression rule on edges; outside a unit, in a committed unit, in a
// rolled-back one and in a bulk load; and on a dead end or a taken id.
// The number goes in as an argument and in a NumberedEdge record.
TEST(BulkLoad, AnEdgeNumberGoesInAsAOneEntryMap) {
  enum class Setup { kPlain, kSchema, kRule };
  enum class Mode { kNoUnit, kCommitted, kRolledBack, kLoad };
  const ShortString keys[] = {"w", "a key longer than the inline room of a short string"};
  const value::Number numbers[] = {value::Number::from_int(-7), value::Number::from_float(0.25),
                                   value::Number::from_float(-0.0)};
  for (const Setup setup : {Setup::kPlain, Setup::kSchema, Setup::kRule}) {
    for (const Mode mode : {Mode::kNoUnit, Mode::kCommitted, Mode::kRolledBack, Mode::kLoad}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(setup)) + "/" + std::to_string(static_cast<int>(mode)));
      TraversalGraph with_map;
      TraversalGraph with_number;
      TraversalGraph with_record;
      std::vector<std::string> errors[3];
      for (TraversalGraph* g : {&with_map, &with_number, &with_record}) {
        const bool number_road = g == &with_number;
        const int road = g == &with_map ? 0 : number_road ? 1 : 2;
        const ElementRef a = *g->add_vertex(ShortString("a"), {}, {});
        const ElementRef b = *g->add_vertex(ShortString("b"), {}, {});
        const ElementRef gone = *g->add_vertex(ShortString("gone"), {}, {});
        ASSERT_TRUE(g->remove_vertex(gone).has_value());
        ASSERT_TRUE(g->add_edge(ShortString("taken"), std::nullopt, a, b, {}).has_value());
        if (setup == Setup::kSchema) {
          GraphSchema schema;
          schema.mode = SchemaMode::kOpen;
          ASSERT_TRUE(g->replace_schema(std::move(schema)).has_value());
        }
        if (setup == Setup::kRule) {
          CompressionRule rule;
          rule.label = "link";
          rule.path = std::make_shared<const value::JsonPath>(*value::parse_json_path("$.w"));
          rule.element = ElementKind::kEdge;
          ASSERT_TRUE(g->set_definition(make_compression_definition("r", std::move(rule))).has_value());
        }
        std::optional<BulkLoad> load;
        std::uint64_t start = 0;
        if (mode == Mode::kLoad) load.emplace(*g, 0, 32);
        if (mode == Mode::kCommitted || mode == Mode::kRolledBack) start = g->begin_unit();
        int i = 0;
        for (const ShortString& key : keys) {
          for (const value::Number n : numbers) {
            for (int idcase = 0; idcase < 5; ++idcase, ++i) {
              // no id, a given one checked, a given one vouched free, a
              // taken one, and a dead end
              std::optional<ShortString> id;
              if (idcase == 1) id = ShortString("c" + std::to_string(i));
              if (idcase == 2) id = ShortString("f" + std::to_string(i));
              if (idcase == 3) id = ShortString("taken");
              const bool free = idcase == 2;
              std::optional<ShortString> label;
              if (i % 2 == 0) label = ShortString("link");
              const ElementRef in = idcase == 4 ? gone : b;
              Result<ElementRef> r = ElementRef{};
              if (number_road) {
                r = g->add_edge_with_number(std::move(id), free, std::move(label), a, in, EdgeNumber{&key, n});
              } else if (road == 2) {
                NumberedEdge edge{std::move(id), std::move(label), a, in, EdgeNumber{&key, n}};
                edge.id_free = free;
                r = g->add_edge_with_number(edge);
              } else {
                PropertyMap m(1);
                m.insert(key, Value::number(n));
                r = free ? g->add_edge_with_free_id(std::move(*id), std::move(label), a, in, std::move(m))
                         : g->add_edge(std::move(id), std::move(label), a, in, std::move(m));
              }
              if (!r) errors[road].push_back(testing::msg(r.error()));
            }
          }
        }
        if (mode == Mode::kRolledBack) g->rollback_unit(start, RollbackReason::failed("test"));
        if (mode == Mode::kCommitted) {
          ASSERT_TRUE(g->commit_unit(start).has_value());
        }
      }
      EXPECT_EQ(errors[1], errors[0]);
      EXPECT_EQ(errors[2], errors[0]);
      EXPECT_EQ(errors[0].size(), 12u);
      for (TraversalGraph* g : {&with_number, &with_record}) {
        ASSERT_EQ(observe(*g), observe(with_map));
        EXPECT_EQ(compact_edges(*g), compact_edges(with_map));
        EXPECT_EQ(g->edge_sequence(), with_map.edge_sequence());
        EXPECT_EQ(g->memory_total_bytes(), with_map.memory_total_bytes());
      }
    }
  }
}

// An edge id's number handed in by a loader that read it gives what the
// graph's own parse gives: ids that are sequence numbers (below and above
// the ceiling, the largest one) and ids that are not ("+6", "007" and an
// overflowing number parse as numbers; "x9" and "" do not), checked and
// vouched free, a taken numbered id, with and without a schema, outside a
// unit, in a rolled-back unit and in a bulk load. Afterwards an id-less
// edge draws the same id from the sequence on every road. The number goes
// in as an argument and in a NumberedEdge record.
TEST(BulkLoad, AnEdgeIdNumberHandedInIsTheOneTheGraphReads) {
  struct Case {
    const char* id;
    bool free;
  };
  const Case cases[] = {{"40", false}, {"3", false},   {"41", true},   {"+60", false}, {"007", true},
                        {"x9", false}, {"", true},      {"2", false},   {"18446744073709551616", false},
                        {"18446744073709551615", true}, {"3", false}};
  enum class Mode { kNoUnit, kRolledBack, kLoad };
  for (const bool schema_on : {false, true}) {
    for (const Mode mode : {Mode::kNoUnit, Mode::kRolledBack, Mode::kLoad}) {
      SCOPED_TRACE(std::to_string(schema_on) + "/" + std::to_string(static_cast<int>(mode)));
      TraversalGraph parsed;
      TraversalGraph handed;
      TraversalGraph recorded;
      std::vector<std::string> errors[3];
      const ShortString key("w");
      for (TraversalGraph* g : {&parsed, &handed, &recorded}) {
        const bool hint = g != &parsed;
        const int road = g == &parsed ? 0 : g == &handed ? 1 : 2;
        const ElementRef a = *g->add_vertex(ShortString("a"), {}, {});
        const ElementRef b = *g->add_vertex(ShortString("b"), {}, {});
        ASSERT_TRUE(g->add_edge(ShortString("3"), std::nullopt, a, b, {}).has_value());
        if (schema_on) {
          GraphSchema schema;
          schema.mode = SchemaMode::kOpen;
          ASSERT_TRUE(g->replace_schema(std::move(schema)).has_value());
        }
        std::optional<BulkLoad> load;
        std::uint64_t start = 0;
        if (mode == Mode::kLoad) load.emplace(*g, 0, 32);
        if (mode == Mode::kRolledBack) start = g->begin_unit();
        for (const Case& c : cases) {
          const std::optional<std::uint64_t> number = hint ? parse_sequence_number(c.id) : std::nullopt;
          Result<ElementRef> r = ElementRef{};
          if (road == 2) {
            NumberedEdge edge;
            edge.id.emplace(c.id);
            edge.label.emplace("link");
            edge.out = a;
            edge.in = b;
            edge.number = EdgeNumber{&key, value::Number::from_int(1)};
            edge.id_number = number.value_or(0);
            edge.id_number_known = number.has_value();
            edge.id_free = c.free;
            r = g->add_edge_with_number(edge);
          } else {
            r = g->add_edge_with_number(ShortString(c.id), c.free, ShortString("link"), a, b,
                                        EdgeNumber{&key, value::Number::from_int(1)}, number);
          }
          if (!r) errors[road].push_back(testing::msg(r.error()));
        }
        const Result<ElementRef> drawn = g->add_edge(std::nullopt, std::nullopt, b, a, {});
        if (!drawn) errors[road].push_back(testing::msg(drawn.error()));
        if (mode == Mode::kRolledBack) g->rollback_unit(start, RollbackReason::failed("test"));
      }
      EXPECT_EQ(errors[1], errors[0]);
      EXPECT_EQ(errors[2], errors[0]);
      // the taken "3" twice, and the id-less draw past the largest number
      ASSERT_EQ(errors[0].size(), 3u);
      EXPECT_NE(errors[0].back().find("sequence"), std::string::npos) << errors[0].back();
      for (const TraversalGraph* g : {&handed, &recorded}) {
        ASSERT_EQ(observe(*g), observe(parsed));
        EXPECT_EQ(testing::edge_ids_of_index(*g), testing::edge_ids_of_index(parsed));
        EXPECT_EQ(g->edge_sequence(), parsed.edge_sequence());
        EXPECT_EQ(g->memory_total_bytes(), parsed.memory_total_bytes());
      }
    }
  }
#ifndef NDEBUG
  TraversalGraph g;
  const ElementRef a = *g.add_vertex(ShortString("a"), {}, {});
  const ShortString key("w");
  EXPECT_THROW((void)g.add_edge_with_number(ShortString("12"), false, std::nullopt, a, a,
                                            EdgeNumber{&key, value::Number::from_int(1)}, 13),
               std::logic_error);
  NumberedEdge edge;
  edge.id.emplace("12");
  edge.out = edge.in = a;
  edge.number = EdgeNumber{&key, value::Number::from_int(1)};
  edge.id_number = 13;
  edge.id_number_known = true;
  EXPECT_THROW((void)g.add_edge_with_number(edge), std::logic_error);
#endif
}

// An edge label's number handed in by a loader that learnt it from an
// earlier edge gives what interning the text gives: labels first met in the
// load and labels the graph held before it, in turn and repeated, among
// unlabelled edges, outside a unit, in a rolled-back unit and in a bulk
// load (labels, members, adjacency and statistics all compared).
TEST(BulkLoad, AnEdgeLabelNumberHandedInIsTheOneTheGraphInterned) {
  const char* const labels[] = {"x", "held", "y", "x", "", "held", "y", "y", "x", ""};
  enum class Mode { kNoUnit, kRolledBack, kLoad };
  for (const Mode mode : {Mode::kNoUnit, Mode::kRolledBack, Mode::kLoad}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TraversalGraph interned;
    TraversalGraph handed;
    TraversalGraph recorded;  // handed in a NumberedEdge record
    const ShortString key("w");
    for (TraversalGraph* g : {&interned, &handed, &recorded}) {
      const bool hint = g != &interned;
      const ElementRef a = *g->add_vertex(ShortString("a"), {}, {});
      const ElementRef b = *g->add_vertex(ShortString("b"), {}, {});
      ASSERT_TRUE(g->add_edge(std::nullopt, ShortString("other"), a, b, {}).has_value());
      ASSERT_TRUE(g->add_edge(std::nullopt, ShortString("held"), b, a, {}).has_value());
      std::optional<BulkLoad> load;
      std::uint64_t start = 0;
      if (mode == Mode::kLoad) load.emplace(*g, 0, 32);
      if (mode == Mode::kRolledBack) start = g->begin_unit();
      std::map<std::string, EdgeLabelId> learnt;
      int n = 0;
      for (const char* text : labels) {
        std::optional<ShortString> label;
        if (*text != 0) label.emplace(text);
        const auto known = learnt.find(text);
        const EdgeLabelId label_id = hint && known != learnt.end() ? known->second : kNoEdgeLabel;
        const ElementRef out = n % 2 ? a : b;
        const ElementRef in = n % 3 ? b : a;
        const EdgeNumber number{&key, value::Number::from_int(++n)};
        Result<ElementRef> r = ElementRef{};
        if (g == &recorded) {
          NumberedEdge edge;
          edge.label = label;
          edge.out = out;
          edge.in = in;
          edge.number = number;
          edge.label_id = label_id;
          r = g->add_edge_with_number(edge);
        } else {
          r = g->add_edge_with_number(std::nullopt, false, label, out, in, number, std::nullopt, label_id);
        }
        ASSERT_TRUE(r.has_value()) << testing::msg(r.error());
        if (label) learnt.emplace(text, g->edge(*r)->label);
      }
      if (mode == Mode::kRolledBack) g->rollback_unit(start, RollbackReason::failed("test"));
    }
    for (const TraversalGraph* g : {&handed, &recorded}) {
      ASSERT_EQ(observe(*g), observe(interned));
      EXPECT_EQ(g->memory_total_bytes(), interned.memory_total_bytes());
    }
  }
#ifndef NDEBUG
  TraversalGraph g;
  const ElementRef a = *g.add_vertex(ShortString("a"), {}, {});
  const ShortString key("w");
  const EdgeLabelId x = g.edge(*g.add_edge(std::nullopt, ShortString("x"), a, a, {}))->label;
  (void)g.add_edge(std::nullopt, ShortString("y"), a, a, {});
  EXPECT_THROW((void)g.add_edge_with_number(std::nullopt, false, ShortString("y"), a, a,
                                            EdgeNumber{&key, value::Number::from_int(1)}, std::nullopt, x),
               std::logic_error);
  NumberedEdge edge;
  edge.label.emplace("y");
  edge.out = edge.in = a;
  edge.number = EdgeNumber{&key, value::Number::from_int(1)};
  edge.label_id = x;
  EXPECT_THROW((void)g.add_edge_with_number(edge), std::logic_error);
#endif
}

// A loader's raw adds with ids it vouches for, ends found a batch at a
// time, give the graph that raw adds found one by one give.
TEST(BulkLoad, RawAddsWithFreeIdsAndBatchedLookups) {
  Rng rng(7);
  // Short ids stored inline, long ones on the heap, numbers that raise the
  // id ceiling.
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    ids.push_back(i % 3 == 0   ? std::to_string(i)
                  : i % 3 == 1 ? "v" + std::to_string(i)
                               : std::string(40, 'x') + std::to_string(i));
  }
  TraversalGraph plain;
  TraversalGraph vouched;
  for (TraversalGraph* g : {&plain, &vouched}) {
    BulkLoad load(*g, ids.size(), 2000);
    for (const std::string& id : ids) {
      LabelList labels;
      if (id.size() % 2 == 0) labels.push_back(ShortString("p"));
      if (g == &vouched) {
        g->add_vertex_record_with_free_id(id, std::move(labels), {});
      } else {
        g->add_vertex_record(id, std::move(labels), {});
      }
    }
  }
  // Every id, ids no vertex has (a prefix, an edge's, empty) and repeats,
  // in one batch longer than the lookahead and in batches shorter than it.
  std::vector<std::string_view> asked;
  for (int i = 0; i < 4000; ++i) asked.push_back(ids[pick(rng, ids.size())]);
  for (const std::string_view missing : {"", "v", "x", "9999", "v1000"}) asked.insert(asked.begin() + pick(rng, asked.size()), missing);
  for (const std::size_t batch : {asked.size(), std::size_t{1}, std::size_t{3}, std::size_t{17}}) {
    for (std::size_t at = 0; at < asked.size(); at += batch) {
      const std::span<const std::string_view> part(asked.data() + at, std::min(batch, asked.size() - at));
      std::vector<ElementRef> found(part.size());
      vouched.find_vertices_by_id(part, found);
      for (std::size_t i = 0; i < part.size(); ++i) {
        const std::optional<ElementRef> one = vouched.vertex_by_id(part[i]);
        ASSERT_EQ(found[i].slot == kNoSlot, !one.has_value()) << part[i];
        if (one) {
          EXPECT_EQ(found[i], *one) << part[i];
        }
      }
    }
  }
  std::vector<ElementRef> ends(asked.size());
  vouched.find_vertices_by_id(asked, ends);
  for (TraversalGraph* g : {&plain, &vouched}) {
    BulkLoad load(*g, 0, 2000);
    for (std::size_t i = 0; i + 1 < asked.size() && i < 4000; i += 2) {
      if (ends[i].slot == kNoSlot || ends[i + 1].slot == kNoSlot) continue;
      const ShortString id("e" + std::to_string(i));
      std::optional<ShortString> label;
      if (i % 3 != 0) label = ShortString(i % 3 == 1 ? "a" : "b");
      if (g == &vouched) {
        g->add_edge_record_with_free_id(id, label, {}, ends[i], ends[i + 1]);
      } else {
        g->add_edge_record(id, label, {}, *g->vertex_by_id(asked[i]), *g->vertex_by_id(asked[i + 1]));
      }
    }
  }
  EXPECT_EQ(observe(vouched), observe(plain));
  EXPECT_EQ(testing::edge_ids_of_index(vouched), testing::edge_ids_of_index(plain));
  // The ceiling rose with the numeric ids: a new vertex's number above it
  // is still checked against what is there.
  EXPECT_FALSE(vouched.add_vertex(ShortString("297"), {}, {}).has_value());
  EXPECT_TRUE(vouched.add_vertex(ShortString("300"), {}, {}).has_value());
}

#ifndef NDEBUG
// The promise is checked where checks are cheap to pay for.
TEST(BulkLoad, ABrokenFreeIdPromiseIsCaughtInTestBuilds) {
  TraversalGraph g;
  BulkLoad load(g, 1, 2);
  const ElementRef v = *g.add_vertex(std::nullopt, {}, {});
  ASSERT_TRUE(g.add_edge_with_free_id(ShortString("5"), std::nullopt, v, v, {}).has_value());
  EXPECT_THROW((void)g.add_edge_with_free_id(ShortString("5"), std::nullopt, v, v, {}), std::logic_error);
}

// So is a wrong id number in a run of edges with ids of their own, before
// any edge of the run is placed, whichever road the run would take (one
// by one, or together on threads).
TEST(BulkLoad, AWrongIdNumberInARunIsCaughtBeforeAnyEdgeGoesIn) {
  const ShortString key("w");
  const IdLessEdgeTexts texts{{}, std::span<const ShortString>(&key, 1)};
  for (const unsigned threads : {0u, 1u, 2u, 8u}) {
    for (const std::size_t bad : {std::size_t{0}, std::size_t{7}, std::size_t{19}}) {
      for (const bool text_id : {false, true}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, edge " + std::to_string(bad) + (text_id ? ", a text" : ""));
        TraversalGraph g;
        BulkLoad load(g, 1, 20);
        const ElementRef v = *g.add_vertex(std::nullopt, {}, {});
        std::vector<FreeIdEdge> edges(20);
        for (std::size_t i = 0; i < edges.size(); ++i) {
          FreeIdEdge& f = edges[i];
          f.id = ShortString(text_id && i == bad ? "e" + std::to_string(i) : std::to_string(10 + i));
          // The bad one's number is off by one, or a text's is said to be one.
          f.id_is_number = true;
          f.id_number = 10 + i + (i == bad && !text_id ? 1 : 0);
          f.edge.out = v;
          f.edge.in = v;
          if (i % 2 == 0) {
            f.edge.number_key = 1;
            f.edge.number_bits = value::Number::from_int(static_cast<std::int64_t>(i)).bits;
          }
        }
        const std::span<FreeIdEdge> runs[] = {std::span(edges).first(9), std::span(edges).subspan(9)};
        EXPECT_THROW(g.add_edge_records_with_free_ids(runs, texts, threads), std::logic_error);
        EXPECT_EQ(g.live_edge_count(), 0u);
      }
    }
  }
}
#endif

// Adds outside a unit count their edge labels apart, and the counts enter
// the statistics when a read or a write needs them.
TEST(BulkLoad, LabelCountsAreRightDuringAndAfterTheLoad) {
  TraversalGraph g;
  BulkLoad load(g, 1, 8);
  const ElementRef v = *g.add_vertex(std::nullopt, {}, {});
  const auto add = [&](const char* label) {
    return *g.add_edge(std::nullopt, ShortString(label), v, v, {});
  };
  const ElementRef a1 = add("a");
  add("b");
  add("a");
  const ElementRef b2 = add("b");
  add("a");
  const auto counts = [&g] {
    return std::pair(g.statistics().edge_labels.get("a"), g.statistics().edge_labels.get("b"));
  };
  EXPECT_EQ(counts(), std::pair(std::uint64_t{3}, std::uint64_t{2}));
  add("b");
  ASSERT_TRUE(g.remove_edge(a1));
  add("a");
  ASSERT_TRUE(g.set_edge_label(b2, ShortString("a")).has_value());
  add("b");
  EXPECT_EQ(counts(), std::pair(std::uint64_t{4}, std::uint64_t{3}));
  g.finish_bulk_load();
  EXPECT_EQ(counts(), std::pair(std::uint64_t{4}, std::uint64_t{3}));
  EXPECT_EQ(g.edges_with_label("a").remaining(), 4u);
}

// Adds outside a unit hold their adjacency entries, ids and label counts
// back; a read anywhere in the run must see what putting each add in place
// at once makes, and so must the rest of the run. A unit per add puts each
// in place at once, so such a graph is the reference. Reading after every
// add appends the waiting entries; reading rarely packs them.
TEST(HeldBackAdds, ReadsAnywhereInARunSeeWhatAddingInPlaceMakes) {
  struct Case {
    const char* name;
    int read_every;  // 0: only at the end
    bool churn_midway;
  };
  const Case cases[] = {
      {"a read after every add", 1, false},
      {"a read after every seventh add", 7, false},
      {"a read after every fiftieth add", 50, true},
      {"a read only at the end", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraversalGraph held;
    TraversalGraph placed;
    for (TraversalGraph* g : {&held, &placed}) {
      for (int i = 0; i < 20; ++i) (void)g->add_vertex(std::nullopt, {}, {});
    }
    Rng held_rng(21);
    Rng placed_rng(21);
    ElementRef held_from{};
    ElementRef held_to{};
    ElementRef placed_from{};
    ElementRef placed_to{};
    for (int i = 1; i <= 300; ++i) {
      add_random_edge(held, held_rng, &held_from, &held_to);
      const auto start = placed.begin_unit();
      add_random_edge(placed, placed_rng, &placed_from, &placed_to);
      ASSERT_TRUE(placed.commit_unit(start));
      if (c.read_every != 0 && i % c.read_every == 0) {
        ASSERT_EQ(observe(held), observe(placed)) << "after add " << i;
      }
      if (c.churn_midway && i == 150) {
        Rng churn_rng(22);
        churn(held, churn_rng, 20);
        churn_rng.seed(22);
        const auto churn_start = placed.begin_unit();
        churn(placed, churn_rng, 20);
        ASSERT_TRUE(placed.commit_unit(churn_start));
      }
    }
    ASSERT_EQ(observe(held), observe(placed));
  }
}

// Readers sharing a graph may all arrive while adds wait: one settles under
// the graph's lock, and every one of them sees every edge.
TEST(HeldBackAdds, ReadersArrivingTogetherAllSeeEveryEdge) {
  constexpr int kReaders = 8;
  constexpr std::uint64_t kEdges = 20'000;
  for (int round = 0; round < 4; ++round) {
    TraversalGraph g;
    const ElementRef hub = *g.add_vertex(std::nullopt, {}, {});
    const ElementRef leaf = *g.add_vertex(std::nullopt, {}, {});
    for (std::uint64_t i = 0; i < kEdges; ++i) {
      (void)g.add_edge(std::nullopt, ShortString((i & 1) ? "a" : "b"), hub, leaf, {});
    }
    std::latch go(kReaders);
    std::vector<std::uint64_t> seen(kReaders, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        go.arrive_and_wait();
        const TraversalGraph& view = g;
        std::uint64_t n = 0;
        switch ((r + round) % 3) {
          case 0:
            for (const AdjacentEdge e : view.in_edges(leaf)) n += e.other_slot() == hub.slot;
            break;
          case 1:
            n = view.statistics().edge_labels.get("a") + view.statistics().edge_labels.get("b");
            break;
          default:
            n = view.edge_by_id(std::to_string(kEdges)).has_value() ? kEdges : 0;
            break;
        }
        seen[r] = n;
      });
    }
    for (std::thread& t : readers) t.join();
    for (int r = 0; r < kReaders; ++r) EXPECT_EQ(seen[r], kEdges) << "reader " << r;
  }
}

}  // namespace
}  // namespace knotwarden::graph
