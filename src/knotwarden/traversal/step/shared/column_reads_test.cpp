// Property reads from the graph's typed columns (graph::ColumnReads) against
// the same reads from the records: random graphs whose keys hold small and
// large integers, floats, texts or nothing, on vertices and on edges; reads
// generated from their dimensions (where the elements come from × what
// reads the key: values() reduced, listed or grouped, has() with a bound or
// a value, order().by() whole or with a limit, group_count().by(),
// dedup().by())
// run through the driver with the columns on and switched off, one
// traverser at a time as well (a sack), and must give the same texts,
// errors included. Between rounds the graph is written (property sets and
// removals, element adds and removals), in a unit kept or rolled back, and
// a run that writes before it reads asks the columns again.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/predicate_arg.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script
using Texts = std::vector<std::string>;

// A value for key "k": mostly small integers, then floats, integers past
// 32 bits, texts, or none; `texts` 0 leaves texts out (sums then succeed).
std::optional<value::Value> random_value(std::mt19937& rng, unsigned texts) {
  switch (rng() % 10) {
    case 0: return std::nullopt;
    case 1: return value::Value::float64(static_cast<double>(rng() % 7) + 0.25);
    case 2: return value::Value::integer((std::int64_t{1} << 40) + static_cast<std::int64_t>(rng() % 3));
    case 3:
      if (texts != 0 && rng() % texts == 0) return value::Value::string(value::ShortString(std::to_string(rng() % 5)));
      [[fallthrough]];
    default: return value::Value::integer(static_cast<std::int64_t>(rng() % 7));
  }
}

value::PropertyMap props_of(std::mt19937& rng, unsigned texts) {
  value::PropertyMap props;
  if (std::optional<value::Value> v = random_value(rng, texts)) props.insert(value::ShortString("k"), std::move(*v));
  if (rng() % 2 == 0) props.insert(value::ShortString("other"), value::Value::integer(1));
  return props;
}

graph::TraversalGraph graph_of_columns(std::mt19937& rng, unsigned texts) {
  graph::TraversalGraph g;
  // Small graphs: every read of a key takes its column.
  g.set_column_reads_before_making_for_testing(0);
  const int n = 2 + static_cast<int>(rng() % 30);
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < n; ++i) {
    refs.push_back(*g.add_vertex(value::ShortString("v" + std::to_string(i)),
                                 {value::ShortString(rng() % 3 == 0 ? "M" : "N")}, props_of(rng, texts)));
  }
  const int m = static_cast<int>(rng() % 80);
  for (int i = 0; i < m; ++i) {
    // Some edges get their one number held compactly, some a map.
    value::PropertyMap props;
    if (std::optional<value::Value> v = random_value(rng, texts)) props.insert(value::ShortString("k"), std::move(*v));
    EXPECT_TRUE(g.add_edge(value::ShortString("e" + std::to_string(i)), value::ShortString("a"),
                           refs[rng() % refs.size()], refs[rng() % refs.size()], std::move(props)));
  }
  return g;
}

// Where the elements come from.
Traversal source_of(const Traversal& s, unsigned which) {
  switch (which % 6) {
    case 0: return s.v();
    case 1: return s.e();
    case 2: return s.v().out();
    case 3: return s.v().out_e();
    case 4: return s.v().both().has_label({"N"});
    default: return s.v().in_e();
  }
}

// What reads "k" of them.
constexpr unsigned kReads = 15;
Traversal read_of(const Traversal& t, unsigned which, std::int64_t bound) {
  switch (which % kReads) {
    case 0: return t.values({"k"}).sum();
    case 1: return t.values({"k"}).mean();
    case 2: return t.values({"k"}).min();
    case 3: return t.values({"k"}).max();
    case 4: return t.values({"k"});
    case 5: return t.has("k", PredicateArg::gt(val(bound))).count();
    case 6: return t.has("k", PredicateArg::lt(value::Value::float64(static_cast<double>(bound) + 0.5))).id();
    case 7: return t.has("k", val(bound)).count();
    case 8: return t.order().by("k").id();
    case 9: return t.order().by(by_key("k"), Order::kDesc).limit(bound).id();
    case 10: return t.group_count().by("k");
    case 11: return t.dedup().by("k").id();
    case 12: return t.values({"k", "other"}).count();
    case 13: return t.values({"k"}).group_count();
    default: return t.has("k").values({"k"}).limit(bound);
  }
}

Texts run(graph::TraversalGraph& g, const Traversal& t, GraphAccess access = GraphAccess::kRead) {
  return run_results_detail::run_driven(g, access, t, ResultText::kPlain, true);
}

Texts read_on_records(graph::TraversalGraph& g, const Traversal& t, GraphAccess access = GraphAccess::kRead) {
  g.set_property_columns_for_testing(false);
  Texts out = run(g, t, access);
  g.set_property_columns_for_testing(true);
  return out;
}

// One write of a kind drawn at random.
void write_once(std::mt19937& rng, graph::TraversalGraph& g) {
  std::vector<graph::ElementRef> vertices;
  for (const graph::ElementRef v : g.vertices()) vertices.push_back(v);
  std::vector<graph::ElementRef> edges;
  for (const graph::ElementRef e : g.edges()) edges.push_back(e);
  const std::optional<value::Value> v = random_value(rng, 4);
  switch (rng() % 6) {
    case 0:
      if (v && !vertices.empty()) {
        EXPECT_TRUE(g.set_vertex_property(vertices[rng() % vertices.size()], value::ShortString("k"), *v));
      }
      break;
    case 1:
      if (v && !edges.empty()) {
        EXPECT_TRUE(g.set_edge_property(edges[rng() % edges.size()], value::ShortString("k"), *v));
      }
      break;
    case 2:
      if (!vertices.empty()) (void)g.remove_vertex_property(vertices[rng() % vertices.size()], "k");
      break;
    case 3:
      if (!edges.empty()) (void)g.remove_edge_property(edges[rng() % edges.size()], "k");
      break;
    case 4:
      if (vertices.size() > 1) {
        EXPECT_TRUE(g.remove_vertex(vertices[rng() % vertices.size()]).has_value());
      }
      break;
    default:
      EXPECT_TRUE(g.add_vertex(value::ShortString("w" + std::to_string(rng())), {value::ShortString("N")},
                               props_of(rng, 4)));
      break;
  }
}

TEST(ColumnReads, AnswerAsTheRecords) {
  std::mt19937 rng(105);
  for (int round = 0; round < 30; ++round) {
    graph::TraversalGraph store = graph_of_columns(rng, round % 3 == 0 ? 0 : 5);
    for (int step = 0; step < 6; ++step) {
      const unsigned from = static_cast<unsigned>(rng());
      const unsigned read = static_cast<unsigned>(rng());
      const std::int64_t bound = static_cast<std::int64_t>(rng() % 6);
      SCOPED_TRACE("round " + std::to_string(round) + ", step " + std::to_string(step) + ": source " +
                   std::to_string(from % 6) + ", read " + std::to_string(read % kReads));
      const Traversal plain = read_of(source_of(g(), from), read, bound);
      const Traversal one_at_a_time = read_of(source_of(g().with_sack(val(0)), from), read, bound);
      const Texts expected = read_on_records(store, plain);
      EXPECT_EQ(run(store, plain), expected);
      EXPECT_EQ(run(store, one_at_a_time), read_on_records(store, one_at_a_time));
      // Writes between reads, kept or rolled back.
      const bool keep = rng() % 2 == 0;
      const std::uint64_t unit = store.begin_unit();
      for (unsigned w = rng() % 4; w-- > 0;) write_once(rng, store);
      EXPECT_EQ(run(store, plain), read_on_records(store, plain));
      if (keep) {
        ASSERT_TRUE(store.commit_unit(unit).has_value());
      } else {
        store.rollback_unit(unit, graph::RollbackReason::failed("test"));
      }
      EXPECT_EQ(run(store, plain), read_on_records(store, plain));
    }
  }
}

// A run that writes the key, then reads it, sees its own writes: the
// column it held before the write is asked for again.
TEST(ColumnReads, ARunReadsItsOwnWrites) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    graph::TraversalGraph store = graph_of_columns(rng, 0);
    const std::int64_t bound = static_cast<std::int64_t>(rng() % 6);
    const std::vector<Traversal> writes_then_reads = {
        g().v().values({"k"}).sum().v().has("k", PredicateArg::gt(val(bound))).property("k", val(100)).v().values({"k"}).sum(),
        g().e().values({"k"}).max().e().limit(3).property("k", value::Value::float64(0.5)).e().values({"k"}).max(),
        g().v().order().by("k").limit(2).property("k", val(-5)).v().order().by("k").limit(3).id(),
        // References kept across the removal of an edge and an add that
        // takes its slot: the stale one reads as it always does.
        g().e().fold().as({"all"}).side_effect(__().unfold().limit(2).drop())
            .side_effect(__().v().limit(1).add_e("a").from(__().v().limit(1)).property("k", val(9)))
            .select({"all"}).unfold().values({"k"}).sum(),
        g().e().fold().as({"all"}).side_effect(__().unfold().limit(1).drop())
            .side_effect(__().v().limit(1).add_e("a").from(__().v().limit(1)).property("k", val(9)))
            .select({"all"}).unfold().has("k", PredicateArg::gt(val(2))).count(),
    };
    for (const Traversal& t : writes_then_reads) {
      const std::uint64_t unit = store.begin_unit();
      const Texts expected = read_on_records(store, t, GraphAccess::kWrite);
      store.rollback_unit(unit, graph::RollbackReason::failed("test"));
      const std::uint64_t again = store.begin_unit();
      EXPECT_EQ(run(store, t, GraphAccess::kWrite), expected);
      store.rollback_unit(again, graph::RollbackReason::failed("test"));
    }
  }
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
