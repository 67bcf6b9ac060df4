// Chains of vertex moves, which the run answers on a frontier of bulks per
// vertex, against the same chains with an explicit barrier() between the
// moves, which merges the same walkers one traverser at a time: random
// graphs (parallel edges, self-loops, a reused vertex slot) and random
// chains of out/in/both with and without labels, ending in count(), dedup()
// or dedup().count(). Both run through the driver with the rules and path
// analysis on and must give the same results in the same order; with every
// rule off, the same results in some order. A chain ending in a list, whose
// order shows, merges nothing: it gives what the rules off give. Filters that test the
// vertex records run inside the chains as well.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/predicate_arg.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/traversal/edges_per_thread.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/predicate/predicate_eval.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/testing/damaged_text.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script
using Texts = std::vector<std::string>;

// An "age" for a vertex: mostly small integers, sometimes a float, a text
// or nothing, so that filters on it meet every kind a scan meets.
value::PropertyMap random_age(std::mt19937& rng) {
  value::PropertyMap props;
  switch (rng() % 8) {
    case 0:
      break;
    case 1:
      props.insert(value::ShortString("age"), value::Value::float64(static_cast<double>(rng() % 10) + 0.5));
      break;
    case 2:
      props.insert(value::ShortString("age"), value::Value::string(value::ShortString(std::to_string(rng() % 10))));
      break;
    default:
      props.insert(value::ShortString("age"), value::Value::integer(static_cast<std::int64_t>(rng() % 10)));
      break;
  }
  return props;
}

// With `rich`, vertices are labelled N or M and edges carry an age too.
graph::TraversalGraph random_graph(std::mt19937& rng, bool ages = false, bool rich = false) {
  graph::TraversalGraph g;
  const int n = 1 + static_cast<int>(rng() % 40);
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < n; ++i) {
    const char* label = rich && rng() % 3 == 0 ? "M" : "N";
    refs.push_back(*g.add_vertex(value::ShortString("v" + std::to_string(i)), {value::ShortString(label)},
                                 ages ? random_age(rng) : value::PropertyMap()));
  }
  // A removed vertex whose slot a later vertex takes: references of two
  // generations of one slot.
  if (n > 2 && rng() % 2 == 0) {
    EXPECT_TRUE(g.remove_vertex(refs.back()));
    refs.back() = *g.add_vertex(value::ShortString("reborn"), {value::ShortString("N")}, {});
  }
  const char* labels[] = {"a", "b", "c"};
  const int edges = static_cast<int>(rng() % static_cast<unsigned>(5 * n + 1));
  for (int i = 0; i < edges; ++i) {
    // Skewed sources, so that some vertices are reached many times.
    const std::size_t from = (rng() % static_cast<unsigned>(n)) * (rng() % 2) % static_cast<unsigned>(n);
    const std::size_t to = rng() % static_cast<unsigned>(n);
    EXPECT_TRUE(g.add_edge(value::ShortString("e" + std::to_string(i)), value::ShortString(labels[rng() % 3]),
                           refs[from], refs[to], rich ? random_age(rng) : value::PropertyMap()));
  }
  return g;
}

Texts run(graph::TraversalGraph& g, const Traversal& t, bool rules) {
  return run_results_detail::run_driven(g, GraphAccess::kRead, t, ResultText::kPlain, rules);
}

// The same with the graph's property columns switched off: every read
// takes the records, the road the columns are held to.
Texts on_records(graph::TraversalGraph& g, const Traversal& t) {
  g.set_property_columns_for_testing(false);
  Texts out = run(g, t, true);
  g.set_property_columns_for_testing(true);
  return out;
}

// `step` with no labels, one, two, or one no edge has beside one that some
// have.
template <typename Step>
Traversal with_labels(unsigned labels, Step step) {
  switch (labels % 4) {
    case 1: return step({"a"});
    case 2: return step({"a", "b"});
    case 3: return step({"c", "none"});
    default: return step({});
  }
}

Traversal move(const Traversal& t, unsigned dir, unsigned labels) {
  if (dir == 0) return with_labels(labels, [&](Names ls) { return t.out(ls); });
  if (dir == 1) return with_labels(labels, [&](Names ls) { return t.in(ls); });
  return with_labels(labels, [&](Names ls) { return t.both(ls); });
}

Traversal with_threads(int threads) { return g().with_option("traversal.threads", val(threads)); }
Traversal g_sack() { return ::knotwarden::traversal::compiler::testing::g().with_sack(val(0)); }

// With every rule off the same results come, in some order.
void expect_same_unoptimized(graph::TraversalGraph& g, const Traversal& chain, Texts got) {
  Texts unoptimized = run(g, chain, false);
  std::sort(got.begin(), got.end());
  std::sort(unoptimized.begin(), unoptimized.end());
  EXPECT_EQ(got, unoptimized);
}

bool stopped_at_traverser_limit(const Texts& t) {
  return t.size() == 1 && t[0].starts_with("error: Resource limit 'traversal.max_traversers' exceeded");
}

// Under a traverser limit: a frontier merges the records a move makes, so
// each step holds no more of them than the run it is held to (`want`)
// holds there. It stops at the limit only where that run stops too, with
// a count of its own, and where it answers instead, its answer is `free`'s,
// the run's without the limit.
::testing::AssertionResult agrees_under_limit(const Texts& got, const Texts& want, const std::function<Texts()>& free) {
  if (got == want) return ::testing::AssertionSuccess();
  if (stopped_at_traverser_limit(want)) {
    if (stopped_at_traverser_limit(got)) return ::testing::AssertionSuccess();
    const Texts unlimited = free();
    if (got == unlimited) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(got) << " against "
                                         << ::testing::PrintToString(unlimited) << " without the limit";
  }
  return ::testing::AssertionFailure() << ::testing::PrintToString(got) << " against " << ::testing::PrintToString(want);
}

TEST(FrontierRun, MatchesMergingOneTraverserAtATime) {
  std::mt19937 rng(36);
  for (int round = 0; round < 150; ++round) {
    graph::TraversalGraph g = random_graph(rng);
    const int moves = 2 + static_cast<int>(rng() % 3);
    Traversal chain = rng() % 4 == 0 ? v({"v0", "v1", "reborn"}) : v();
    Traversal merged = chain;
    for (int m = 0; m < moves; ++m) {
      const unsigned dir = rng() % 3;
      const unsigned labels = rng() % 4;
      if (m > 0) merged = merged.barrier();
      chain = move(chain, dir, labels);
      merged = move(merged, dir, labels);
    }
    const unsigned end = rng() % 4;
    switch (end) {
      case 1:
        chain = chain.count();
        merged = merged.count();
        break;
      case 2:
        chain = chain.dedup();
        merged = merged.dedup();
        break;
      case 3:
        chain = chain.dedup().count();
        merged = merged.dedup().count();
        break;
      default:
        break;
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const Texts got = run(g, chain, true);
    if (end == 0) {
      // A list shows the order: nothing merges, and the walkers come as
      // the chain as written yields them.
      EXPECT_EQ(got, run(g, chain, false));
      continue;
    }
    EXPECT_EQ(got, run(g, merged, true));
    expect_same_unoptimized(g, chain, got);
  }
}

// A filter on the age, of the kinds a frontier tests on the vertex records:
// integer and float bounds, equality, lists with a text in them.
Traversal age_filter(const Traversal& t, unsigned kind, std::int64_t k) {
  switch (kind % 6) {
    case 0: return t.has("age", PredicateArg::gt(val(static_cast<int>(k))));
    case 1: return t.has("age", PredicateArg::lt(value::Value::float64(static_cast<double>(k) + 0.25)));
    case 2: return t.has("age", val(static_cast<int>(k)));
    case 3: return t.has("age", PredicateArg::within({val(static_cast<int>(k)), value::Value::string(value::ShortString(std::to_string(k + 1)))}));
    case 4: return t.has("age", PredicateArg::unary(value::PredicateKind::kNeq, val(static_cast<int>(k))));
    default: return t.has("age", PredicateArg::range(value::PredicateKind::kBetween, val(2), val(static_cast<int>(k))));
  }
}

// Filters on the age after v() and after the last move of a chain, which a
// frontier tests on the vertex records, against the chain with an explicit
// barrier() before every move, which runs them one traverser at a time: the
// same results in the same order, also under traverser limits that trip at
// different steps; with every rule off, the same results in some order.
TEST(FrontierRun, FiltersMatchTheStepByStepRun) {
  std::mt19937 rng(4836);
  for (int round = 0; round < 200; ++round) {
    graph::TraversalGraph g = random_graph(rng, true);
    Traversal source = ::knotwarden::traversal::compiler::testing::g();
    const bool limited = rng() % 5 == 0;
    if (limited) source = source.with_option("traversal.max_traversers", val(static_cast<int>(1 + rng() % 80)));
    Traversal chain = source.v();
    Traversal merged = source.v();
    Traversal free = v();  // merged, without the limit
    std::string shape = "v()";  // for a failure's message
    const auto filters = [&](int n) {
      for (int f = 0; f < n; ++f) {
        const unsigned kind = rng() % 6;
        const std::int64_t k = static_cast<std::int64_t>(rng() % 10);
        chain = age_filter(chain, kind, k);
        merged = age_filter(merged, kind, k);
        free = age_filter(free, kind, k);
        shape += ".filter" + std::to_string(kind) + "(" + std::to_string(k) + ")";
      }
    };
    filters(static_cast<int>(rng() % 3));
    // The filters fold into v() alike (the limits then count what passes).
    merged = merged.barrier();
    free = free.barrier();
    const int moves = static_cast<int>(rng() % 4);
    for (int m = 0; m < moves; ++m) {
      const unsigned dir = rng() % 3;
      const unsigned labels = rng() % 4;
      if (m > 0) {
        merged = merged.barrier();
        free = free.barrier();
      }
      chain = move(chain, dir, labels);
      merged = move(merged, dir, labels);
      free = move(free, dir, labels);
      shape += ".move" + std::to_string(dir) + "(" + std::to_string(labels) + ")";
    }
    if (moves > 0) filters(static_cast<int>(rng() % 3));
    const unsigned end = rng() % 4;
    switch (end) {
      case 0:
        break;
      case 1:
        chain = chain.dedup();
        merged = merged.dedup();
        free = free.dedup();
        break;
      case 2:
        chain = chain.dedup().count();
        merged = merged.dedup().count();
        free = free.dedup().count();
        break;
      default:
        chain = chain.count();
        merged = merged.count();
        free = free.count();
        break;
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + shape);
    const Texts got = run(g, chain, true);
    if (end == 0) {
      // A list shows the order: the chain as written, nothing merged.
      if (!limited) {
        EXPECT_EQ(got, run(g, chain, false));
      }
      continue;
    }
    EXPECT_TRUE(agrees_under_limit(got, run(g, merged, true), [&] { return run(g, free, true); }));
    if (!limited) expect_same_unoptimized(g, chain, got);
  }
}

// A filter that reads the record of the vertex or edge it stands at: on the
// age, on the presence of an age, on the label or on the id.
Traversal record_filter(const Traversal& t, unsigned kind, std::int64_t k) {
  switch (kind % 10) {
    case 6: return t.has("age");
    case 7: return t.has_not("age");
    case 8: return k % 2 == 0 ? t.has_label({"M"}) : t.has_label({"N", "none"});
    case 9: return k % 2 == 0 ? t.has_id({"v1", "v3", "v5", "reborn", "e2", "e7"}) : t.has_id({"v0", "e0", "e1"});
    default: return age_filter(t, kind, k);
  }
}

// Chains whose moves no lazy barrier separates: filters on the vertices
// between moves, and edge steps with their far ends (out_e().in_v(),
// in_e().out_v()) with filters on the edges between them, mixed with plain
// moves, ending in a list, count(), dedup() or dedup().count(). The same
// chain under a sack, which keeps every step's merging as it is but runs
// one traverser at a time, gives the same results in the same order, with
// the rules on and with every rule off, also under traverser limits that
// trip at different steps (the error names the step and the count).
TEST(FrontierRun, FilteredAndEdgeChainsMatchThePerTraverserRun) {
  std::mt19937 rng(3649);
  for (int round = 0; round < 300; ++round) {
    graph::TraversalGraph g = random_graph(rng, true, true);
    Traversal source = ::knotwarden::traversal::compiler::testing::g();
    if (rng() % 5 == 0) source = source.with_option("traversal.max_traversers", val(static_cast<int>(1 + rng() % 150)));
    // [0] the chain, [1] the same under a sack, [2] that without the limit.
    Traversal runs[3] = {source, source.with_sack(val(0)), ::knotwarden::traversal::compiler::testing::g().with_sack(val(0))};
    const auto apply = [&](auto&& step) {
      for (Traversal& t : runs) t = step(t);
    };
    const bool from_ids = rng() % 3 == 0;
    apply([&](const Traversal& t) { return from_ids ? t.v({"v0", "v1", "v2", "v1", "reborn"}) : t.v(); });
    std::string shape = from_ids ? "v(ids)" : "v()";  // for a failure's message
    const auto filters = [&](int n) {
      for (int f = 0; f < n; ++f) {
        const unsigned kind = rng() % 10;
        const std::int64_t k = static_cast<std::int64_t>(rng() % 10);
        apply([&](const Traversal& t) { return record_filter(t, kind, k); });
        shape += ".filter" + std::to_string(kind) + "(" + std::to_string(k) + ")";
      }
    };
    const int hops = 1 + static_cast<int>(rng() % 4);
    for (int h = 0; h < hops; ++h) {
      const unsigned labels = rng() % 4;
      const auto edges = [&](const Traversal& t, bool out) {
        return with_labels(labels, [&](Names ls) { return out ? t.out_e(ls) : t.in_e(ls); });
      };
      const unsigned kind = rng() % 4;
      if (kind < 2) {
        const bool out = kind == 0;
        apply([&](const Traversal& t) { return edges(t, out); });
        shape += (out ? ".out_e(" : ".in_e(") + std::to_string(labels) + ")";
        filters(static_cast<int>(rng() % 3));
        apply([&](const Traversal& t) { return out ? t.in_v() : t.out_v(); });
        shape += out ? ".in_v()" : ".out_v()";
      } else {
        const unsigned dir = rng() % 3;
        apply([&](const Traversal& t) { return move(t, dir, labels); });
        shape += ".move" + std::to_string(dir) + "(" + std::to_string(labels) + ")";
      }
      filters(static_cast<int>(rng() % 3));
    }
    const unsigned end = rng() % 4;
    apply([&](const Traversal& t) {
      switch (end) {
        case 1: return t.dedup();
        case 2: return t.dedup().count();
        case 3: return t.count();
        default: return t;
      }
    });
    shape += std::string(".end") + std::to_string(end);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + shape);
    for (const bool rules : {true, false}) {
      EXPECT_TRUE(agrees_under_limit(run(g, runs[0], rules), run(g, runs[1], rules), [&] { return run(g, runs[2], rules); }))
          << (rules ? "rules on" : "rules off");
    }
  }
}

// Walks that keep their start: a start (every vertex, a label, an age
// filter after v(), some ids), as("a"), moves with record filters between
// them, as("c") and what reads the pairs (the distinct pairs or the paths
// counted, the distinct pairs or the paths' pairs under a limit or a
// range, every distinct pair), against the same chain with an explicit
// barrier() between the moves (which the walks per start do not take) and
// with every rule off, on one thread and four; under traverser limits that
// trip at different steps, and with a side effect named like a label
// (which select() takes instead of the label).
TEST(FrontierRun, WalksPerStartMatchThePerTraverserRun) {
  std::mt19937 rng(47);
  for (int round = 0; round < 160; ++round) {
    graph::TraversalGraph g = random_graph(rng, true, true);
    Traversal source = ::knotwarden::traversal::compiler::testing::g();
    // Without the rules no barrier merges: the limits see other counts.
    bool limited = false;
    switch (rng() % 5) {
      case 1:
        source = source.with_option("traversal.max_traversers", val(static_cast<int>(1 + rng() % 60)));
        limited = true;
        break;
      case 2:
        source = source.with_side_effect(rng() % 2 == 0 ? "a" : "c", val(7));
        break;
      case 3:
        source = source.with_option("traversal.threads", val(4));
        break;
      default:
        break;
    }
    std::string shape;
    Traversal start = source.v();
    switch (rng() % 4) {
      case 1:
        start = source.v().has_label({"M"});
        shape = "label";
        break;
      case 2:
        start = source.v().has("age", PredicateArg::lt(val(6)));
        shape = "age";
        break;
      case 3:
        start = source.v({"v3", "v0", "v1", "reborn", "v9"});
        shape = "ids";
        break;
      default:
        shape = "all";
        break;
    }
    Traversal chain = start.as({"a"});
    Traversal merged = chain;
    const int moves = 1 + static_cast<int>(rng() % 3);
    for (int m = 0; m < moves; ++m) {
      const unsigned dir = rng() % 3;
      const unsigned labels = rng() % 4;
      if (m > 0) merged = merged.barrier();
      chain = move(chain, dir, labels);
      merged = move(merged, dir, labels);
      shape += ".m" + std::to_string(dir) + std::to_string(labels);
      if (rng() % 4 == 0) {
        const bool by_label = rng() % 2 == 0;
        chain = by_label ? chain.has_label({"N"}) : chain.has("age", PredicateArg::gt(val(3)));
        merged = by_label ? merged.has_label({"N"}) : merged.has("age", PredicateArg::gt(val(3)));
        shape += by_label ? ".N" : ".age";
      }
    }
    const bool swapped = rng() % 2 == 0;
    const Pop pop = rng() % 3 == 0 ? Pop::kAll : Pop::kLast;
    const unsigned end = rng() % 7;
    const std::int64_t k = 1 + static_cast<std::int64_t>(rng() % 12);
    const auto pairs = [&](const Traversal& t) {
      const Traversal selected =
          swapped ? t.as({"c"}).select(pop, {"c", "a"}) : t.as({"c"}).select(pop, {"a", "c"});
      switch (end) {
        case 1: return selected.count();
        case 2: return t.as({"c"}).count();
        case 3: return selected.dedup().limit(k);
        case 4: return selected.dedup().range(1, 1 + k);
        case 5: return selected.dedup();
        case 6: return selected.limit(k);
        default: return selected.dedup().count();
      }
    };
    SCOPED_TRACE("round " + std::to_string(round) + ": " + shape + " end " + std::to_string(end));
    const Texts got = run(g, pairs(chain), true);
    // Under a limit or a range the walks stop at the last pair taken: where
    // the whole run meets a limit of the traversers, they may not.
    const bool pulled = end == 3 || end == 4 || end == 6;
    const auto agrees = [&](const Texts& want) {
      return got == want || (limited && pulled && want.size() == 1 && want[0].starts_with("error: Resource limit")) ||
             (limited && stopped_at_traverser_limit(want) && stopped_at_traverser_limit(got));
    };
    // The paths' pairs come in walk order: with the barriers written out,
    // walkers of one start merge where the chain as written merges none.
    if (end != 6) {
      const Texts want = run(g, pairs(merged), true);
      EXPECT_TRUE(agrees(want)) << ::testing::PrintToString(got) << " against " << ::testing::PrintToString(want);
    }
    if (!limited) {
      EXPECT_EQ(got, run(g, pairs(chain), false));
    }
  }
}

// One to four moves into order() and a limit or range: the first records
// of the stable sort of every path's end, ties in walk order, against the
// same under a sack (one traverser at a time), with the rules on and off,
// on one thread and four; the ages mix kinds and miss on some vertices.
TEST(FrontierRun, FirstRecordsOfAnOrderMatchThePerTraverserRun) {
  std::mt19937 rng(31);
  for (int round = 0; round < 160; ++round) {
    graph::TraversalGraph g = random_graph(rng, true, true);
    const int threads = rng() % 2 == 0 ? 1 : 4;
    const auto start = [&](const Traversal& source, unsigned kind) {
      switch (kind) {
        case 1: return source.v().has_label({"M"});
        case 2: return source.v().has("age", PredicateArg::lt(val(6)));
        // The ends of every edge, a vertex as often as edges reach it.
        case 3: return source.e().in_v();
        case 4: return source.e().out_v();
        case 5: return source.e().both_v();
        default: return source.v();
      }
    };
    const unsigned kind = rng() % 6;
    // The ends of e() may go to the order() with no move between.
    std::vector<std::pair<unsigned, unsigned>> moves(kind >= 3 ? rng() % 4 : 1 + rng() % 4);
    for (auto& m : moves) m = {static_cast<unsigned>(rng() % 3), static_cast<unsigned>(rng() % 4)};
    const int filter_at = static_cast<int>(rng() % (moves.size() + 2)) - 1;
    const unsigned clause = rng() % 5;
    const std::int64_t k = static_cast<std::int64_t>(rng() % 14);
    const bool ranged = rng() % 3 == 0;
    const auto shape = [&](const Traversal& source) {
      Traversal t = start(source, kind);
      for (std::size_t m = 0; m < moves.size(); ++m) {
        t = move(t, moves[m].first, moves[m].second);
        if (static_cast<int>(m) == filter_at) t = t.has_label({"N"});
      }
      t = t.order();
      switch (clause) {
        case 1: t = t.by(by_key("age"), Order::kDesc); break;
        case 2: t = t.by(by_token(ByArg::Form::kId)); break;
        case 3: t = t.by(by_key("age")).by(by_token(ByArg::Form::kId), Order::kDesc); break;
        case 4: break;  // the vertices themselves
        default: t = t.by("age"); break;
      }
      t = ranged ? t.range(1, 1 + k) : t.limit(k);
      return t.id();
    };
    SCOPED_TRACE("round " + std::to_string(round) + ": start " + std::to_string(kind) + ", " +
                 std::to_string(moves.size()) + " moves, filter " + std::to_string(filter_at) + ", clause " +
                 std::to_string(clause) + ", k " + std::to_string(k) + (ranged ? " ranged" : ""));
    const Traversal source =
        ::knotwarden::traversal::compiler::testing::g().with_option("traversal.threads", val(threads));
    const Texts got = run(g, shape(source), true);
    EXPECT_EQ(got, run(g, shape(source.with_sack(val(0))), true));
    EXPECT_EQ(got, run(g, shape(source), false));
  }
}

// A small fixture where every vertex has two edges to the next: the walkers
// double at every move.
graph::TraversalGraph doubling_chain(int n) {
  graph::TraversalGraph g;
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < n; ++i) refs.push_back(*g.add_vertex(value::ShortString(std::to_string(i)), {}, {}));
  for (int i = 0; i + 1 < n; ++i) {
    for (int k = 0; k < 2; ++k) {
      EXPECT_TRUE(g.add_edge(std::nullopt, value::ShortString("x"), refs[i], refs[i + 1], {}));
    }
  }
  return g;
}

TEST(FrontierRun, LimitsSeeMergedWalkersAndBulkOverflowFailsAsTheStepsWould) {
  graph::TraversalGraph graph = doubling_chain(64);
  // Each move of 63 walkers makes 126 traversers, which one traverser at a
  // time meets the limit at the first move; the frontier holds them as one
  // walker at each of the 63 vertices reached, and answers.
  const Traversal limited = g().with_option("traversal.max_traversers", val(100));
  const Texts over = run(graph, limited.v().out().barrier().out().count(), true);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_NE(over[0].find("traversal.max_traversers"), std::string::npos) << over[0];
  EXPECT_EQ(run(graph, limited.v().out().out().count(), true), Texts{"248"});
  EXPECT_EQ(run(graph, limited.v().out().out().values({"none"}).sum(), true), Texts{});

  // From the first vertex, 2^k walkers stand at vertex k after k moves: 62
  // moves count 2^62, and the count of the 63rd move passes the ceiling.
  Traversal walk = v({"0"});
  Traversal walk_merged = v({"0"});
  for (int m = 0; m < 63; ++m) {
    if (m == 62) {
      EXPECT_EQ(run(graph, walk.count(), true), Texts{"4611686018427387904"});
    }
    if (m > 0) walk_merged = walk_merged.barrier();
    walk = walk.out();
    walk_merged = walk_merged.out();
  }
  const Texts overflow = run(graph, walk.count(), true);
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_NE(overflow[0].find("2^63 - 1"), std::string::npos) << overflow[0];
  EXPECT_EQ(overflow, run(graph, walk_merged.count(), true));
  // dedup() only asks which vertices are reached: no bulk to overflow.
  EXPECT_EQ(run(graph, walk.dedup().count(), true), Texts{"1"});

  // Every third move behind a filter, or through its edges, where no lazy
  // barrier stands: the bulks still double, and the count passes the
  // ceiling at the same step as one traverser at a time (under a sack).
  Traversal split = v({"0"});
  Traversal stepwise = g().with_sack(val(0)).v({"0"});
  for (int m = 0; m < 63; ++m) {
    if (m == 62) {
      EXPECT_EQ(run(graph, split.count(), true), Texts{"4611686018427387904"});
      EXPECT_EQ(run(graph, stepwise.count(), true), Texts{"4611686018427387904"});
      // Walkers whose merged bulk passes the ceiling, then dropped by a
      // filter: one traverser at a time never sums them.
      const auto dropped = [](const Traversal& t) { return t.out().has_id({"none"}).out().count(); };
      EXPECT_EQ(run(graph, dropped(split), true), Texts{"0"});
      EXPECT_EQ(run(graph, dropped(stepwise), true), Texts{"0"});
    }
    const auto step = [&](const Traversal& t) {
      if (m % 3 == 1) return t.has_not("x").out();
      return m % 3 == 2 ? t.out_e().in_v() : t.out();
    };
    split = step(split);
    stepwise = step(stepwise);
  }
  const Texts split_overflow = run(graph, split.count(), true);
  ASSERT_EQ(split_overflow.size(), 1u);
  EXPECT_NE(split_overflow[0].find("2^63 - 1"), std::string::npos) << split_overflow[0];
  EXPECT_EQ(split_overflow, run(graph, stepwise.count(), true));
  EXPECT_EQ(run(graph, split.dedup().count(), true), Texts{"1"});
}

// Filters on the age of vertices and edges that scans answer from a typed
// column of the key: each chain runs twice, against the same chain under a
// sack (one traverser at a time) with the columns switched off, with writes
// between rounds that change ages, kinds, and which vertices and edges
// live (a column must never outlive the records it was made from).
TEST(FrontierRun, PropertyColumnsAnswerAsTheRecords) {
  std::mt19937 rng(6502);
  for (int round = 0; round < 40; ++round) {
    graph::TraversalGraph g = random_graph(rng, true, true);
    for (int write = 0; write < 4; ++write) {
      SCOPED_TRACE("round " + std::to_string(round) + ", write " + std::to_string(write));
      const unsigned kind = rng() % 6;
      const std::int64_t k = static_cast<std::int64_t>(rng() % 10);
      const unsigned shape = rng() % 3;
      const auto chain = [&](const Traversal& source) {
        switch (shape) {
          case 0: return age_filter(source.v(), kind, k).count();
          case 1: return age_filter(source.v().out_e(), kind, k).in_v().out().count();
          default: return age_filter(source.v().out().out(), kind, k).dedup();
        }
      };
      const Traversal plain = chain(::knotwarden::traversal::compiler::testing::g());
      const Texts stepwise = on_records(g, chain(::knotwarden::traversal::compiler::testing::g().with_sack(val(0))));
      EXPECT_EQ(run(g, plain, true), stepwise);
      EXPECT_EQ(run(g, plain, true), stepwise);
      // A write of each kind, then the same again.
      std::vector<graph::ElementRef> vertices;
      for (const graph::ElementRef v : g.vertices()) vertices.push_back(v);
      std::vector<graph::ElementRef> edges;
      for (const graph::ElementRef e : g.edges()) edges.push_back(e);
      const graph::ElementRef v = vertices[rng() % vertices.size()];
      switch (rng() % 5) {
        case 0:
          EXPECT_TRUE(g.set_vertex_property(v, value::ShortString("age"), value::Value::integer(static_cast<std::int64_t>(rng() % 10))));
          break;
        case 1:
          EXPECT_TRUE(g.set_vertex_property(v, value::ShortString("age"), value::Value::float64(static_cast<double>(rng() % 10) + 0.5)));
          break;
        case 2:
          EXPECT_TRUE(g.remove_vertex_property(v, "age"));
          break;
        case 3:
          if (!edges.empty()) {
            EXPECT_TRUE(g.set_edge_property(edges[rng() % edges.size()], value::ShortString("age"),
                                            value::Value::integer(static_cast<std::int64_t>(rng() % 10))));
          }
          break;
        default:
          if (vertices.size() > 1) {
            EXPECT_TRUE(g.remove_vertex(v));
          }
          break;
      }
    }
  }
}

// Scans of v() and e() that the run answers from the element tables: record
// filters, then count(), a list, or values("age") reduced by sum(), min(),
// max() or mean(), and the same with no filter. Each runs twice, and
// values("age").group_count() or group_count().by("age") as well, against
// the same under a sack (one traverser at a time) with the columns switched
// off, with and without the rules, under traverser
// limits now and then, and again after writes that change ages and kinds
// (texts make sum() and mean() fail, and min() and max() where they meet
// numbers; integers near the ceiling make sum() overflow).
TEST(FrontierRun, TableScansAndReductionsMatchThePerTraverserRun) {
  std::mt19937 rng(9157);
  const auto big_age = [&](graph::TraversalGraph& g, graph::ElementRef ref, bool edge) {
    const value::Value v = value::Value::integer(std::int64_t{1} << 62);
    return edge ? g.set_edge_property(ref, value::ShortString("age"), v)
                : g.set_vertex_property(ref, value::ShortString("age"), v);
  };
  for (int round = 0; round < 60; ++round) {
    graph::TraversalGraph g = random_graph(rng, true, true);
    for (int write = 0; write < 4; ++write) {
      const bool edges = rng() % 2 == 0;
      const unsigned filters = rng() % 3;
      const unsigned kinds[] = {static_cast<unsigned>(rng() % 10), static_cast<unsigned>(rng() % 10)};
      const std::int64_t k = static_cast<std::int64_t>(rng() % 10);
      const unsigned end = rng() % 8;
      const bool limited = rng() % 6 == 0;
      const int limit = static_cast<int>(1 + rng() % 60);
      const auto chain = [&](Traversal source) {
        if (limited) source = source.with_option("traversal.max_traversers", val(limit));
        Traversal t = edges ? source.e() : source.v();
        for (unsigned f = 0; f < filters; ++f) t = record_filter(t, kinds[f], k);
        switch (end) {
          case 0: return t.count();
          case 1: return t;
          case 2: return t.values({"age"}).sum();
          case 3: return t.values({"age"}).min();
          case 4: return t.values({"age"}).max();
          case 5: return t.values({"age"}).group_count();
          case 6: return t.group_count().by("age");
          default: return t.values({"age"}).mean();
        }
      };
      SCOPED_TRACE("round " + std::to_string(round) + ", write " + std::to_string(write) + (edges ? ", e()" : ", v()") +
                   " filters " + std::to_string(filters) + " (" + std::to_string(kinds[0]) + ", " +
                   std::to_string(kinds[1]) + ") end " + std::to_string(end));
      const Traversal plain = chain(::knotwarden::traversal::compiler::testing::g());
      const Texts stepwise = on_records(g, chain(::knotwarden::traversal::compiler::testing::g().with_sack(val(0))));
      const Texts first = run(g, plain, true);
      EXPECT_EQ(first, stepwise);
      EXPECT_EQ(run(g, plain, true), stepwise);
      if (!limited) expect_same_unoptimized(g, plain, first);
      // A write, then the same again.
      std::vector<graph::ElementRef> vertices;
      for (const graph::ElementRef v : g.vertices()) vertices.push_back(v);
      std::vector<graph::ElementRef> all_edges;
      for (const graph::ElementRef e : g.edges()) all_edges.push_back(e);
      const graph::ElementRef v = vertices[rng() % vertices.size()];
      switch (rng() % 6) {
        case 0:
          EXPECT_TRUE(g.set_vertex_property(v, value::ShortString("age"), value::Value::float64(static_cast<double>(rng() % 10) + 0.5)));
          break;
        case 1:
          EXPECT_TRUE(big_age(g, v, false));
          break;
        case 2:
          if (!all_edges.empty()) {
            EXPECT_TRUE(big_age(g, all_edges[rng() % all_edges.size()], true));
          }
          break;
        case 3:
          if (!all_edges.empty()) {
            EXPECT_TRUE(g.set_edge_property(all_edges[rng() % all_edges.size()], value::ShortString("age"),
                                            value::Value::float64(static_cast<double>(rng() % 10) + 0.125)));
          }
          break;
        case 4:
          if (!all_edges.empty()) {
            EXPECT_TRUE(g.remove_edge(all_edges[rng() % all_edges.size()]));
          }
          break;
        default:
          if (vertices.size() > 1) {
            EXPECT_TRUE(g.remove_vertex(v));
          }
          break;
      }
    }
  }
}

// A number for "w" in one of a graph's mixes: small integers (the column
// keeps them in 32 bits), integers of any width (near the ceilings, where
// sums overflow), floats (NaN, zeros of both signs, infinities), or any of
// these beside a missing value, a text or a boolean (texts make
// sum() and mean() fail, and min() and max() where they meet numbers).
std::optional<value::Value> random_number(std::mt19937& rng, unsigned mix) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static const double floats[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0, kInf, -kInf, 0.5, -2.25,
                                  9007199254740993.0, 1e300, -1e300, 3.0};
  static const std::int64_t ints[] = {0, -1, 7, std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min(), std::int64_t{1} << 53,
                                      (std::int64_t{1} << 53) + 1, std::numeric_limits<std::int32_t>::max(),
                                      std::numeric_limits<std::int32_t>::min(), std::int64_t{1} << 62};
  const auto small = [&] { return value::Value::integer(static_cast<std::int64_t>(rng() % 2001) - 1000); };
  const auto wide = [&] { return value::Value::integer(ints[rng() % std::size(ints)]); };
  const auto real = [&] {
    return rng() % 3 == 0 ? value::Value::float64(floats[rng() % std::size(floats)])
                          : value::Value::float64(static_cast<double>(rng() % 1000) / 8.0 - 60.0);
  };
  if (rng() % 6 == 0) return std::nullopt;
  switch (mix % 6) {
    case 0: return small();
    case 1: return rng() % 2 == 0 ? small() : wide();
    case 2: return real();
    case 3: return rng() % 2 == 0 ? small() : real();
    case 4: return rng() % 3 == 0 ? wide() : real();
    default:
      switch (rng() % 12) {
        case 0: return value::Value::string(value::ShortString("9"));
        case 1: return value::Value::boolean(true);
        default: return rng() % 2 == 0 ? small() : real();
      }
  }
}

// values("w") of every vertex or edge reduced by sum(), min(), max() or
// mean(), or counted per value by group_count() (of values("w"), or by("w")),
// where the run reads the key's column whole: against the same
// one traverser at a time (under a sack), with the rules on and off, on
// graphs whose columns hold one kind of number, several, or other values
// too, with vacant slots and elements without the key.
TEST(FrontierRun, WholeColumnReductionsMatchThePerTraverserRun) {
  std::mt19937 rng(2741);
  for (int round = 0; round < 240; ++round) {
    const unsigned mix = rng() % 6;
    graph::TraversalGraph g;
    std::vector<graph::ElementRef> refs;
    const int n = 1 + static_cast<int>(rng() % 60);
    const auto props = [&] {
      value::PropertyMap p;
      if (std::optional<value::Value> w = random_number(rng, mix)) p.insert(value::ShortString("w"), std::move(*w));
      return p;
    };
    for (int i = 0; i < n; ++i) {
      refs.push_back(*g.add_vertex(value::ShortString("v" + std::to_string(i)), {value::ShortString("N")}, props()));
    }
    const int edges = static_cast<int>(rng() % static_cast<unsigned>(4 * n + 1));
    std::vector<graph::ElementRef> edge_refs;
    for (int i = 0; i < edges; ++i) {
      edge_refs.push_back(*g.add_edge(value::ShortString("e" + std::to_string(i)), value::ShortString("a"),
                                      refs[rng() % refs.size()], refs[rng() % refs.size()], props()));
    }
    // Vacant slots in both tables.
    if (!edge_refs.empty() && rng() % 2 == 0) {
      EXPECT_TRUE(g.remove_edge(edge_refs[rng() % edge_refs.size()]));
    }
    if (n > 1 && rng() % 3 == 0) {
      EXPECT_TRUE(g.remove_vertex(refs[rng() % refs.size()]));
    }
    for (const bool on_edges : {false, true}) {
      for (unsigned end = 0; end < 6; ++end) {
        const auto chain = [&](Traversal source) {
          const Traversal elements = on_edges ? source.e() : source.v();
          const Traversal t = elements.values({"w"});
          switch (end) {
            case 0: return t.sum();
            case 1: return t.min();
            case 2: return t.max();
            case 3: return t.group_count();
            case 4: return elements.group_count().by("w");
            default: return t.mean();
          }
        };
        SCOPED_TRACE("round " + std::to_string(round) + " mix " + std::to_string(mix) + (on_edges ? " e()" : " v()") +
                     " end " + std::to_string(end));
        const Texts stepwise = on_records(g, chain(::knotwarden::traversal::compiler::testing::g().with_sack(val(0))));
        const Traversal plain = chain(::knotwarden::traversal::compiler::testing::g());
        EXPECT_EQ(run(g, plain, true), stepwise);
        EXPECT_EQ(run(g, plain, true), stepwise);
        EXPECT_EQ(run(g, plain, false), stepwise);
        EXPECT_EQ(run(g, chain(::knotwarden::traversal::compiler::testing::g().with_option("traversal.threads", val(8))), true),
                  stepwise);
      }
    }
  }
}

// Reducers and group counts after 1-3 moves, which read the walkers a
// frontier leaves at its last lazy barrier with their bulks: a start (every
// vertex, an age filter, a label, or the ends of every edge by out_v(),
// in_v() or both_v()), moves in any direction with labels or
// through out_e().in_v(), a filter on the vertices after any move, then
// values("age") and sum(), min(), max() or mean(), values("age") or
// by("age") counted by group_count(), or an edge step and values("age")
// reduced over its edges. Against the same under a sack (the same merges,
// one traverser at a time) with the columns off: the same values, float
// sums added in the same order, the same errors (texts among the ages,
// integers near the ceiling that overflow once multiplied by a bulk; or
// integers only, where min() and max() walk without keeping the order),
// under traverser limits now and then, on one thread and on four.
// Sums and means of integer ages after 1-3 moves, where the walkers'
// order matters only once the adds stop being exact: ages of one digit,
// ages near 2^50 of either sign (a mean's running double sum rounds, so
// its adds must come in walk order), or a mix; from v() or a filtered
// start, a filter after a move now and then; on one thread and four,
// against the same under a sack, bit for bit.
TEST(FrontierRun, IntegerSumsAndMeansMatchTheRunInWalkOrder) {
  std::mt19937 rng(2053);
  for (int round = 0; round < 160; ++round) {
    const unsigned scale = rng() % 3;
    const auto age = [&] {
      const std::int64_t small = static_cast<std::int64_t>(rng() % 10);
      const std::int64_t huge = (std::int64_t{1} << 50) + static_cast<std::int64_t>(rng() % 1000003);
      if (scale == 0) return small;
      if (scale == 1) return rng() % 2 == 0 ? huge : -huge;
      return rng() % 4 == 0 ? huge : small;
    };
    graph::TraversalGraph g;
    const int n = 2 + static_cast<int>(rng() % 40);
    std::vector<graph::ElementRef> refs;
    for (int i = 0; i < n; ++i) {
      value::PropertyMap props;
      if (rng() % 8 != 0) props.insert(value::ShortString("age"), val(age()));
      refs.push_back(*g.add_vertex(value::ShortString("v" + std::to_string(i)),
                                   {value::ShortString(rng() % 3 == 0 ? "M" : "N")}, std::move(props)));
    }
    const char* labels[] = {"a", "b"};
    const int edges = static_cast<int>(rng() % static_cast<unsigned>(6 * n + 1));
    for (int i = 0; i < edges; ++i) {
      const std::size_t from = (rng() % static_cast<unsigned>(n)) * (rng() % 2) % static_cast<unsigned>(n);
      EXPECT_TRUE(g.add_edge(std::nullopt, value::ShortString(labels[rng() % 2]), refs[from],
                             refs[rng() % static_cast<unsigned>(n)], {}));
    }
    const unsigned start = rng() % 3;
    const unsigned hops = 1 + rng() % 3;
    const unsigned filter_at = rng() % (hops + 1);  // after that move; 0 for none
    unsigned dirs[3];
    unsigned move_labels[3];
    for (unsigned h = 0; h < 3; ++h) {
      dirs[h] = rng() % 3;
      move_labels[h] = rng() % 4 == 0 ? 1 : 0;
    }
    const bool mean = rng() % 2 == 0;
    const auto chain = [&](const Traversal& source) {
      Traversal t = source.v();
      if (start == 1) t = t.has_label({"N"});
      if (start == 2) t = t.has("age", PredicateArg::unary(value::PredicateKind::kNeq, val(3)));
      for (unsigned h = 0; h < hops; ++h) {
        t = move(t, dirs[h], move_labels[h]);
        if (filter_at == h + 1) t = t.has_label({"M"});
      }
      t = t.values({"age"});
      return mean ? t.mean() : t.sum();
    };
    SCOPED_TRACE("round " + std::to_string(round) + " scale " + std::to_string(scale) + " start " +
                 std::to_string(start) + " moves " + std::to_string(dirs[0]) + std::to_string(dirs[1]) +
                 std::to_string(dirs[2]) + "/" + std::to_string(hops) + " filter " + std::to_string(filter_at) +
                 (mean ? " mean" : " sum"));
    const Texts stepwise = run(g, chain(g_sack()), true);
    for (const int threads : {1, 4}) {
      EXPECT_EQ(run(g, chain(with_threads(threads)), true), stepwise) << threads << " threads";
    }
  }
}

TEST(FrontierRun, ReducersAfterMovesMatchThePerTraverserRun) {
  std::mt19937 rng(6620);
  for (int round = 0; round < 300; ++round) {
    graph::TraversalGraph g = random_graph(rng, true, true);
    switch (rng() % 4) {
      case 0:
        // Ages whose sum over a merged walker passes the ceiling.
        for (const graph::ElementRef v : g.vertices()) {
          if (rng() % 3 == 0) {
            EXPECT_TRUE(g.set_vertex_property(v, value::ShortString("age"), value::Value::integer(std::int64_t{1} << 61)));
          }
        }
        break;
      case 1:
        // Integers only, or none: min() and max() need no order.
        for (const graph::ElementRef v : g.vertices()) {
          if (rng() % 5 != 0) {
            EXPECT_TRUE(g.set_vertex_property(v, value::ShortString("age"), val(static_cast<int>(rng() % 50) - 10)));
          } else {
            static_cast<void>(g.remove_vertex_property(v, "age"));
          }
        }
        break;
      case 2:
        // Edges whose ages are numbers alone, integers beside equal floats
        // and NaNs among them: a group of them is made from its numbers.
        for (const graph::ElementRef e : g.edges()) {
          const unsigned r = static_cast<unsigned>(rng() % 10);
          if (r == 0) {
            static_cast<void>(g.remove_edge_property(e, "age"));
            continue;
          }
          const value::Value v = r == 1   ? value::Value::float64(std::nan(""))
                                 : r < 5 ? value::Value::float64(static_cast<double>(rng() % 4))
                                         : val(static_cast<int>(rng() % 4));
          EXPECT_TRUE(g.set_edge_property(e, value::ShortString("age"), v));
        }
        break;
      default: break;
    }
    const unsigned start = rng() % 6;
    const unsigned hops = 1 + rng() % 3;
    unsigned dirs[3];
    unsigned labels[3];
    for (unsigned h = 0; h < 3; ++h) {
      dirs[h] = rng() % 4;
      labels[h] = rng() % 5 == 0 ? rng() % 4 : 0;
    }
    const unsigned filter_at = rng() % (hops + 2);  // after that move; none past the last
    const unsigned filter_kind = rng() % 10;
    const std::int64_t k = static_cast<std::int64_t>(rng() % 10);
    const unsigned end = rng() % 12;
    const bool limited = rng() % 6 == 0;
    const int limit = static_cast<int>(1 + rng() % 200);
    const auto chain = [&](Traversal source, bool capped = true) {
      if (limited && capped) source = source.with_option("traversal.max_traversers", val(limit));
      Traversal t = start < 3 ? source.v() : start == 3 ? source.e().out_v() : start == 4 ? source.e().in_v() : source.e().both_v();
      if (start == 1) t = age_filter(t, static_cast<unsigned>(k), k);
      if (start == 2) t = t.has_label({"M"});
      for (unsigned h = 0; h < hops; ++h) {
        t = dirs[h] == 3 ? t.out_e().in_v() : move(t, dirs[h], labels[h]);
        if (filter_at == h + 1) t = record_filter(t, filter_kind, k);
      }
      switch (end) {
        case 0: return t.values({"age"}).sum();
        case 1: return t.values({"age"}).min();
        case 2: return t.values({"age"}).max();
        case 3: return t.values({"age"}).mean();
        case 4: return t.values({"age"}).group_count();
        case 5: return t.group_count().by("age");
        case 6: return t.out_e().values({"age"}).sum();
        case 7: return t.in_e().values({"age"}).mean();
        case 8: return t.both_e().group_count().by("age");
        case 9: return t.out_e().values({"age"}).group_count();
        case 10: return t.in_e().has_label({"a"}).group_count().by("age");
        default: return t.both_e().values({"age"}).max();
      }
    };
    SCOPED_TRACE("round " + std::to_string(round) + " start " + std::to_string(start) + " hops " +
                 std::to_string(hops) + " (" + std::to_string(dirs[0]) + std::to_string(dirs[1]) + std::to_string(dirs[2]) +
                 ") filter " + std::to_string(filter_kind) + " after " + std::to_string(filter_at) + " end " +
                 std::to_string(end) + (limited ? " limit " + std::to_string(limit) : ""));
    const Texts stepwise = on_records(g, chain(::knotwarden::traversal::compiler::testing::g().with_sack(val(0))));
    const auto free = [&] { return on_records(g, chain(::knotwarden::traversal::compiler::testing::g().with_sack(val(0)), false)); };
    EXPECT_TRUE(agrees_under_limit(run(g, chain(::knotwarden::traversal::compiler::testing::g()), true), stepwise, free));
    EXPECT_TRUE(agrees_under_limit(
        run(g, chain(::knotwarden::traversal::compiler::testing::g().with_option("traversal.threads", val(4))), true),
        stepwise, free));
  }
}

// Edge steps with filters on the edges and a count, without a step to the
// far end: from v() (a move or two before them, or none), against the same
// under a sack, with the rules on and off, under limits now and then, and
// once the column of the key is made.
TEST(FrontierRun, FilteredEdgeCountsMatchThePerTraverserRun) {
  std::mt19937 rng(7411);
  for (int round = 0; round < 150; ++round) {
    graph::TraversalGraph g = random_graph(rng, true, true);
    const unsigned before = rng() % 3;
    const unsigned dirs[] = {static_cast<unsigned>(rng() % 3), static_cast<unsigned>(rng() % 3)};
    const unsigned edge_step = rng() % 3;
    const unsigned labels = rng() % 4;
    const unsigned filters = 1 + rng() % 2;
    const unsigned kinds[] = {static_cast<unsigned>(rng() % 10), static_cast<unsigned>(rng() % 10)};
    const std::int64_t k = static_cast<std::int64_t>(rng() % 10);
    const bool limited = rng() % 5 == 0;
    const int limit = static_cast<int>(1 + rng() % 100);
    const auto chain = [&](Traversal source, bool capped = true) {
      if (limited && capped) source = source.with_option("traversal.max_traversers", val(limit));
      Traversal t = source.v();
      for (unsigned m = 0; m < before; ++m) t = move(t, dirs[m], labels);
      switch (edge_step) {
        case 0: t = with_labels(labels, [&](Names ls) { return t.out_e(ls); }); break;
        case 1: t = with_labels(labels, [&](Names ls) { return t.in_e(ls); }); break;
        default: t = with_labels(labels, [&](Names ls) { return t.both_e(ls); }); break;
      }
      for (unsigned f = 0; f < filters; ++f) t = record_filter(t, kinds[f], k);
      return t.count();
    };
    SCOPED_TRACE("round " + std::to_string(round) + ": moves " + std::to_string(before) + " edge step " +
                 std::to_string(edge_step) + " filters " + std::to_string(kinds[0]) + ", " + std::to_string(kinds[1]));
    const Traversal plain = chain(::knotwarden::traversal::compiler::testing::g());
    const Texts stepwise = on_records(g, chain(::knotwarden::traversal::compiler::testing::g().with_sack(val(0))));
    const auto free = [&] { return on_records(g, chain(::knotwarden::traversal::compiler::testing::g().with_sack(val(0)), false)); };
    EXPECT_TRUE(agrees_under_limit(run(g, plain, true), stepwise, free));
    EXPECT_TRUE(agrees_under_limit(run(g, plain, true), stepwise, free));
    if (!limited) {
      EXPECT_EQ(run(g, plain, false), stepwise);
    }
  }
}

// Edge steps with filters on the edges that no count follows: the edges
// listed, their far ends listed or moved on from, their ages listed or
// reduced, from v() (a move or two before them, or none), against the same
// under a sack, in the same order, with the rules on and off, under limits
// now and then, and once the column of the key is made; then after a write
// that makes the ages of some edges texts (sums fail) or huge integers.
TEST(FrontierRun, FilteredEdgesHandedOnMatchThePerTraverserRun) {
  std::mt19937 rng(6563);
  for (int round = 0; round < 150; ++round) {
    graph::TraversalGraph g = random_graph(rng, true, true);
    const unsigned before = rng() % 3;
    const unsigned dirs[] = {static_cast<unsigned>(rng() % 3), static_cast<unsigned>(rng() % 3)};
    const unsigned edge_step = rng() % 3;
    const unsigned labels = rng() % 4;
    const unsigned filters = 1 + rng() % 2;
    const unsigned kinds[] = {static_cast<unsigned>(rng() % 10), static_cast<unsigned>(rng() % 10)};
    const std::int64_t k = static_cast<std::int64_t>(rng() % 10);
    const unsigned end = rng() % 9;
    const bool limited = rng() % 5 == 0;
    const int limit = static_cast<int>(1 + rng() % 100);
    const auto chain = [&](Traversal source, bool capped = true) {
      if (limited && capped) source = source.with_option("traversal.max_traversers", val(limit));
      Traversal t = source.v();
      for (unsigned m = 0; m < before; ++m) t = move(t, dirs[m], labels);
      switch (edge_step) {
        case 0: t = with_labels(labels, [&](Names ls) { return t.out_e(ls); }); break;
        case 1: t = with_labels(labels, [&](Names ls) { return t.in_e(ls); }); break;
        default: t = with_labels(labels, [&](Names ls) { return t.both_e(ls); }); break;
      }
      for (unsigned f = 0; f < filters; ++f) t = record_filter(t, kinds[f], k);
      // The far end of both_e() reads the path: the edges themselves then.
      const auto far = [&] { return edge_step == 0 ? t.in_v() : edge_step == 1 ? t.out_v() : t; };
      switch (end) {
        case 0: return t;
        case 1: return t.values({"age"}).sum();
        case 2: return t.values({"age"}).min();
        case 3: return t.values({"age"}).max();
        case 4: return t.values({"age"}).mean();
        case 5: return t.values({"age"});
        case 6: return far();
        case 7: return far().values({"age"});
        default: return far().out();
      }
    };
    const Traversal plain = chain(::knotwarden::traversal::compiler::testing::g());
    const Traversal stepwise = chain(::knotwarden::traversal::compiler::testing::g().with_sack(val(0)));
    for (int write = 0; write < 2; ++write) {
      SCOPED_TRACE("round " + std::to_string(round) + ", write " + std::to_string(write) + ": moves " +
                   std::to_string(before) + " edge step " + std::to_string(edge_step) + " filters " +
                   std::to_string(kinds[0]) + ", " + std::to_string(kinds[1]) + " end " + std::to_string(end));
      const Texts expected = on_records(g, stepwise);
      const auto free = [&] { return on_records(g, chain(::knotwarden::traversal::compiler::testing::g().with_sack(val(0)), false)); };
      EXPECT_TRUE(agrees_under_limit(run(g, plain, true), expected, free));
      EXPECT_TRUE(agrees_under_limit(run(g, plain, true), expected, free));
      // Without the rules nothing merges: after moves the values come in
      // another order, and a reduction may meet another failure first.
      const bool failed = !expected.empty() && expected.front().starts_with("error:");
      if (!limited && (before == 0 || !failed)) expect_same_unoptimized(g, plain, expected);
      std::vector<graph::ElementRef> edges;
      for (const graph::ElementRef e : g.edges()) edges.push_back(e);
      for (std::size_t e = 0; e < edges.size(); e += 1 + rng() % 8) {
        const value::Value v = rng() % 2 == 0 ? value::Value::string(value::ShortString("7"))
                                              : value::Value::integer(std::int64_t{1} << 62);
        EXPECT_TRUE(g.set_edge_property(edges[e], value::ShortString("age"), v));
      }
    }
  }
}

// Number bounds against columns of every shape (integers that 32 bits hold,
// other integers, floats only, both, both with a text), each with an element that lacks the key:
// NaN, signed zeros, infinities, integers about 2^53 and 2^63 beside the
// floats nearest them. A column scan must order them as the value layer's
// predicates do, which the per-traverser run (under a sack) and a count
// taken with test_predicate_on_value hold it to, for the first filter of a
// scan (tested 64 slots at a time) and a second one (tested slot by slot),
// on vertices and on edges, with and without the rules.
TEST(FrontierRun, NumberBoundsOrderColumnsAsTheValueLayer) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t k53 = std::int64_t{1} << 53;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<value::Value> ints = {val(0), val(1), val(-1), value::Value::integer(k53),
                                          value::Value::integer(k53 + 1), value::Value::integer(kMax),
                                          value::Value::integer(kMin), val(3)};
  const std::vector<value::Value> floats = {
      value::Value::float64(kNan),  value::Value::float64(-0.0),        value::Value::float64(0.0),
      value::Value::float64(kInf),  value::Value::float64(-kInf),       value::Value::float64(0.5),
      value::Value::float64(9007199254740992.0), value::Value::float64(9223372036854775808.0),
      value::Value::float64(-9223372036854775808.0), value::Value::float64(9007199254740994.0)};
  // Integers that 32 bits hold: the column keeps them narrow.
  const std::vector<value::Value> narrow = {val(0), val(1), val(-1), val(3),
                                            value::Value::integer(std::numeric_limits<std::int32_t>::max()),
                                            value::Value::integer(std::numeric_limits<std::int32_t>::min())};
  std::vector<value::Value> mixed = ints;
  mixed.insert(mixed.end(), floats.begin(), floats.end());
  std::vector<value::Value> with_text = mixed;
  with_text.push_back(value::Value::string(value::ShortString("3")));
  const std::vector<value::Value> bounds = {
      val(0), val(-1), val(3), value::Value::integer(k53), value::Value::integer(k53 + 1),
      value::Value::integer(kMax), value::Value::integer(kMin), value::Value::float64(kNan),
      value::Value::float64(-0.0), value::Value::float64(0.0), value::Value::float64(0.5),
      value::Value::float64(kInf), value::Value::float64(-kInf), value::Value::float64(9007199254740992.0),
      value::Value::float64(9223372036854775808.0), value::Value::float64(-9223372036854775808.0),
      value::Value::integer(std::int64_t{1} << 31), value::Value::integer(-(std::int64_t{1} << 31) - 1),
      value::Value::integer(std::numeric_limits<std::int32_t>::max()), value::Value::float64(2147483647.5)};
  const value::PredicateKind ops[] = {value::PredicateKind::kEq, value::PredicateKind::kNeq, value::PredicateKind::kLt,
                                      value::PredicateKind::kGt, value::PredicateKind::kLte, value::PredicateKind::kGte};
  for (const std::vector<value::Value>* cells : std::initializer_list<const std::vector<value::Value>*>{&narrow, &ints, &floats, &mixed, &with_text}) {
    graph::TraversalGraph graph;
    std::vector<graph::ElementRef> refs;
    for (std::size_t i = 0; i <= cells->size(); ++i) {
      value::PropertyMap props;
      if (i < cells->size()) props.insert(value::ShortString("w"), (*cells)[i]);
      refs.push_back(*graph.add_vertex(value::ShortString("v" + std::to_string(i)), {value::ShortString("N")},
                                       std::move(props)));
    }
    for (std::size_t i = 0; i < refs.size(); ++i) {
      value::PropertyMap props;
      if (i < cells->size()) props.insert(value::ShortString("w"), (*cells)[i]);
      EXPECT_TRUE(graph.add_edge(value::ShortString("e" + std::to_string(i)), value::ShortString("a"), refs[i],
                                 refs[(i + 1) % refs.size()], std::move(props)));
    }
    // Asked for, the columns are made: every later scan reads them.
    for (int warm = 0; warm < 2; ++warm) {
      run(graph, g().v().has("w", PredicateArg::gt(val(0))).count(), true);
      run(graph, g().e().has("w", PredicateArg::gt(val(0))).count(), true);
    }
    std::size_t second = 0;
    for (const value::Value& bound : bounds) {
      for (const value::PredicateKind op : ops) {
        const PredicateArg p = PredicateArg::unary(op, bound);
        const value::Value& bound2 = bounds[second % bounds.size()];
        const PredicateArg p2 = PredicateArg::unary(ops[second % 6], bound2);
        ++second;
        SCOPED_TRACE(std::to_string(cells->size()) + " cells; op " + std::to_string(static_cast<int>(op)) +
                     " bound " + value::value_script_text(bound) + ", then op " + std::to_string(static_cast<int>(ops[(second - 1) % 6])) +
                     " bound " + value::value_script_text(bound2));
        const value::Predicate compiled = *compile_predicate(p);
        std::int64_t expected = 0;
        for (const value::Value& c : *cells) expected += *value::test_predicate_on_value(compiled, c) ? 1 : 0;
        EXPECT_EQ(run(graph, g().v().has("w", p).count(), true), Texts{std::to_string(expected)});
        for (const bool rules : {true, false}) {
          for (const bool edges : {false, true}) {
            const auto chain = [&](const Traversal& source, bool two) {
              Traversal t = edges ? source.e() : source.v();
              t = t.has("w", p);
              if (two) t = t.has("w", p2);
              return t;
            };
            const Traversal stepwise = g().with_sack(val(0));
            EXPECT_EQ(run(graph, chain(g(), false).count(), rules), run(graph, chain(stepwise, false).count(), rules));
            EXPECT_EQ(run(graph, chain(g(), false), rules), run(graph, chain(stepwise, false), rules));
            EXPECT_EQ(run(graph, chain(g(), true).count(), rules), run(graph, chain(stepwise, true).count(), rules));
          }
        }
      }
    }
  }
}

// Counts of v() and chains of moves over the doubling fixture, whose bulks
// pass 2^32 after 32 moves: the frontier's bulk tables of both widths and
// the count of the last two moves, against the same under a sack.
TEST(FrontierRun, BulksOfEveryWidthCountAsOneTraverserAtATime) {
  graph::TraversalGraph graph = doubling_chain(40);
  for (const int moves : {1, 2, 3, 31, 32, 33, 34, 39}) {
    SCOPED_TRACE(std::to_string(moves) + " moves");
    Traversal chain = g().v();
    Traversal stepwise = g().with_sack(val(0)).v();
    for (int m = 0; m < moves; ++m) {
      const bool both = m % 5 == 4;
      chain = both ? chain.both() : chain.out();
      stepwise = both ? stepwise.both() : stepwise.out();
    }
    EXPECT_EQ(run(graph, chain.count(), true), run(graph, stepwise.count(), true));
    EXPECT_EQ(run(graph, chain.dedup().count(), true), run(graph, stepwise.dedup().count(), true));
  }
}

// A graph large enough that moves run on several threads.
void build_threaded_graph(graph::TraversalGraph& graph) {
  std::mt19937 rng(65);
  constexpr int kVertices = 40000;
  constexpr int kEdges = 640000;
  graph.begin_bulk_load(kVertices, kEdges);
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < kVertices; ++i) {
    refs.push_back(graph.add_vertex_record("v" + std::to_string(i), {value::ShortString("N")}, {}));
  }
  const value::ShortString labels[] = {value::ShortString("a"), value::ShortString("b")};
  for (int i = 0; i < kEdges; ++i) {
    const double r = std::uniform_real_distribution<double>(0, 1)(rng);
    const auto from = static_cast<std::size_t>(kVertices * r * r * r);
    const auto to = static_cast<std::size_t>(rng() % kVertices);
    // A weight on most edges, an integer on a few: the column scans and
    // the walks that test it share their work among threads as well.
    value::PropertyMap props;
    if (i % 97 == 0) {
      props.insert(value::ShortString("weight"), val(i % 3));
    } else if (i % 89 != 0) {
      props.insert(value::ShortString("weight"), value::Value::float64(std::uniform_real_distribution<double>(0, 1)(rng)));
    }
    // Keys of one kind each: floats of every size (whose sums round at
    // each add) and integers, on most edges.
    if (i % 83 != 0) {
      props.insert(value::ShortString("f"),
                   value::Value::float64(std::ldexp(std::uniform_real_distribution<double>(0, 1)(rng),
                                                    static_cast<int>(rng() % 60) - 30)));
    }
    if (i % 7 != 0) props.insert(value::ShortString("k"), val(static_cast<int>(rng() % 1000) - 300));
    // Floats whose extremes tie (0.0 and -0.0 print apart) among NaNs,
    // which min() and max() pass over.
    if (i % 5 != 0) {
      static const double kTies[] = {0.0, -0.0, std::nan(""), -1.5, 1.5, -0.0, 0.0};
      const double z = i % 11 == 0 ? kTies[rng() % 7] : kTies[rng() % 3];
      props.insert(value::ShortString("z"), value::Value::float64(z));
    }
    graph.add_edge_record(value::ShortString("e" + std::to_string(i)), labels[i % 2], std::move(props), refs[from],
                          refs[to]);
  }
  graph.finish_bulk_load();
}

// The threaded graph, built once for the suite (each build is most of a
// test's time under the sanitizers): the tests only read it, but a read
// makes the property columns of a key it asks for, so what the
// graph answers from changes after the first test that reads it. Only
// ThreadsChangeNoResult needs the records before the columns; it takes a
// graph of its own when another test read this one first (a filter or a
// shuffle that runs it later), and the others read it in either state.
struct SharedThreadedGraph {
  graph::TraversalGraph graph;
  bool read = false;
};

// Destroyed at exit: the leak checker finds no path to much of a graph
// left standing (its records' label lists, say), a static pointer to it
// or not. Held from the end of its build, so that it goes before whatever
// the build first made.
SharedThreadedGraph& shared_threaded_graph() {
  static const std::unique_ptr<SharedThreadedGraph> shared = [] {
    auto made = std::make_unique<SharedThreadedGraph>();
    build_threaded_graph(made->graph);
    return made;
  }();
  return *shared;
}


std::vector<Traversal> threaded_queries(const Traversal& s) {
  return std::vector<Traversal>{s.v().out().out().count(), s.v().out().out().out().count(),
                                s.v().out({"a"}).both().in({"b"}).count(), s.v().out().out().dedup().count(),
                                s.v().out().in().out().out_e().in_v().count(), s.v().out().out().dedup(),
                                s.e().has("weight", PredicateArg::gt(value::Value::float64(0.5))).count(),
                                s.v().out_e().has("weight", PredicateArg::lt(value::Value::float64(0.25))).count(),
                                s.v().out().both_e().has("weight", PredicateArg::gt(val(0))).count(),
                                s.v().out_e().has("weight", PredicateArg::unary(value::PredicateKind::kNeq, val(1))).count(),
                                s.v().as({"a"}).out({"a"}).in({"b"}).as({"c"}).select(Pop::kLast, {"a", "c"}).dedup().count(),
                                s.v().both().has_label({"N"}).count(),
                                s.v().out().in({"b"}).has_id({"v1", "v7", "v300", "v39999"}).count(),
                                s.v().out({"a"}).out().has_not("age").has_label({"N", "M"}).count(),
                                s.v().in().has_label({"N"}).out().has_not("age").out({"b"}).count(),
                                s.v().both().has_label({"N"}).in({"a"}).dedup(),
                                s.v().out().in_e().has("weight", PredicateArg::lt(value::Value::float64(0.5))).values({"weight"}).mean(),
                                s.v().in({"b"}).out_e().values({"weight"}).sum(),
                                s.v().out_e({"a"}).values({"weight"}).max(),
                                s.v().both().both_e().has("weight", PredicateArg::gt(val(0))).values({"weight"}).sum(),
                                // Reductions over many edges: floats in walk order with bulks of 1
                                // and above, integers, a filter on the key read.
                                s.v().out_e().values({"f"}).sum(), s.v().out().in_e().values({"f"}).mean(),
                                s.v().in().both_e({"b"}).values({"f"}).sum(),
                                s.v().out().out_e().has("f", PredicateArg::gt(value::Value::float64(1e-3))).values({"f"}).mean(),
                                s.v().both_e().values({"k"}).sum(), s.v().out().in_e({"a"}).values({"k"}).mean(),
                                s.v().in().out_e().values({"f"}).min(), s.v().out().both_e().values({"k"}).max(),
                                s.v().out_e().values({"z"}).max(), s.v().in_e().values({"z"}).min(),
                                s.v().out().in_e().values({"z"}).max(), s.v().both_e({"a"}).values({"z"}).min(),
                                // Top-k passes, shared out by slots: a key of its own per vertex, one
                                // key for all (ties in walk order), the vertices themselves.
                                s.v().out().out().order().by(by_token(ByArg::Form::kId), Order::kDesc).limit(12).id(),
                                s.v().out({"a"}).in().order().by(by_token(ByArg::Form::kLabel)).range(5, 30).id(),
                                s.v().has_label({"N"}).both().out().order().limit(9).id()};
}

// The same counts, distinct ends, vertex lists (in the same order) and
// reductions of edge values (float sums added in the same order) with one
// thread as with four, and a profile that reports the same counts.
TEST(FrontierRun, ThreadsChangeNoResult) {
  SharedThreadedGraph& shared = shared_threaded_graph();
  std::optional<graph::TraversalGraph> own;
  if (shared.read) build_threaded_graph(own.emplace());
  shared.read = true;
  graph::TraversalGraph& graph = own ? *own : shared.graph;
  ASSERT_EQ(graph.property_column_bytes(), 0u) << "the first runs must read the records";
  const std::vector<Traversal> one = threaded_queries(with_threads(1));
  const std::vector<Traversal> four = threaded_queries(with_threads(4));
  for (std::size_t q = 0; q < one.size(); ++q) {
    SCOPED_TRACE("query " + std::to_string(q));
    // Four times: the records, the slot columns alone, then the columns
    // laid out along the lists as well (made, then kept): the same answers
    // every time.
    std::optional<Texts> first;
    for (int time = 0; time < 4; ++time) {
      graph.set_property_columns_for_testing(time > 0);
      graph.set_columns_along_for_testing(time > 1);
      const Texts ones = run(graph, one[q], true);
      EXPECT_EQ(ones, run(graph, four[q], true)) << "time " << time;
      if (first) {
        EXPECT_EQ(ones, *first) << "time " << time;
      } else {
        first = ones;
      }
    }
  }
}

// A filter between two moves that fails on some vertices (texts whose
// records no longer decode, two kinds with two reasons): on every thread count
// the answer is the first failure in the walk's order, wherever the
// failing walkers stand among the chunks the threads take (the first, a
// chunk's last or first, the middle, the last walker, two chunks failing
// in either order), and without a failure the same counts and lists.
TEST(FrontierRun, TheFirstFailingWalkerAnswersOnEveryThreadCount) {
  constexpr int kVertices = 3000;
  // A ring: each vertex reached from the one before it, so the walkers
  // after out() stand in slot order (the last vertex's walker reaches the
  // first).
  const auto ring = [&](int undecodable, int garbled) {
    graph::TraversalGraph g;
    std::vector<graph::ElementRef> refs;
    for (int i = 0; i < kVertices; ++i) {
      value::PropertyMap props;
      value::Value name = value::Value::string(value::ShortString("n" + std::to_string(i)));
      if (i == undecodable) name = value::Value::compressed(value::testing::undecodable_record());
      if (i == garbled) name = value::Value::compressed(value::testing::not_utf8_record());
      props.insert(value::ShortString("name"), std::move(name));
      // The failing vertices pass the label filter, whichever runs first.
      const bool n = i % 3 != 0 || i == undecodable || i == garbled;
      refs.push_back(*g.add_vertex(value::ShortString("v" + std::to_string(i)), {value::ShortString(n ? "N" : "M")},
                                   std::move(props)));
    }
    for (int i = 0; i < kVertices; ++i) {
      EXPECT_TRUE(g.add_edge(value::ShortString("e" + std::to_string(i)), value::ShortString("a"), refs[i],
                             refs[(i + 1) % kVertices], {}));
    }
    return g;
  };
  const auto queries = [](const Traversal& source) {
    const PredicateArg nine = PredicateArg::unary(value::PredicateKind::kContaining, val("9"));
    return std::vector<Traversal>{source.v().out().has("name", nine).out().count(),
                                  source.v().out().has_label({"N"}).has("name", nine).out().id(),
                                  source.v().in().has("name", nine).in().dedup().count()};
  };
  set_edges_per_thread_for_testing(64);
  // The walker at each place: out() reaches vertex i + 1 from vertex i.
  const int none = -1;
  const int places[] = {0, 62, 63, 64, 65, 1500, kVertices - 2, kVertices - 1};
  std::vector<std::pair<int, int>> cases{{none, none}};
  for (const int p : places) {
    cases.emplace_back(p, none);
    cases.emplace_back(none, p);
  }
  cases.emplace_back(64, 1500);
  cases.emplace_back(1500, 64);
  cases.emplace_back(63, 64);
  cases.emplace_back(kVertices - 1, 0);
  std::optional<Texts> undecodable_alone;
  std::optional<Texts> garbled_alone;
  for (const auto& [undecodable, garbled] : cases) {
    SCOPED_TRACE("undecodable at " + std::to_string(undecodable) + ", garbled at " + std::to_string(garbled));
    graph::TraversalGraph g = ring(undecodable, garbled);
    const std::vector<Traversal> one = queries(with_threads(1));
    for (std::size_t q = 0; q < one.size(); ++q) {
      const Texts want = run(g, one[q], true);
      if (undecodable != none || garbled != none) {
        ASSERT_EQ(want.size(), 1u);
        EXPECT_TRUE(want[0].starts_with("error: ")) << want[0];
      }
      if (q == 0 && undecodable != none && garbled == none) undecodable_alone = want;
      if (q == 0 && garbled != none && undecodable == none) garbled_alone = want;
      if (q == 0 && undecodable > 0 && garbled > 0) {
        // The walker of the earlier vertex fails first (in slot order or in
        // first-touch order alike, the first vertex apart).
        EXPECT_EQ(want, undecodable < garbled ? undecodable_alone : garbled_alone);
      }
      for (const int threads : {2, 3, 8}) {
        EXPECT_EQ(run(g, queries(with_threads(threads))[q], true), want) << "query " << q << ", " << threads << " threads";
      }
    }
  }
  ASSERT_TRUE(undecodable_alone && garbled_alone);
  EXPECT_NE(*undecodable_alone, *garbled_alone) << "the two failures must tell which came first";
  set_edges_per_thread_for_testing(0);
}

// The helper threads are the process's: runs on several threads at once
// share them (a run whose helpers are busy does its work itself), and a
// child made by fork() after they served, which has none of them, runs
// the same queries on helpers of its own and answers the same.
TEST(FrontierRun, HelperThreadsServeRunsAtOnceAndForkedChildren) {
  SharedThreadedGraph& shared = shared_threaded_graph();
  shared.read = true;
  graph::TraversalGraph& graph = shared.graph;
  const std::vector<Traversal> one = threaded_queries(with_threads(1));
  std::vector<Texts> expected;
  // The columns are made at the first ask, before the runs share the graph.
  for (int time = 0; time < 2; ++time) {
    expected.clear();
    for (const Traversal& t : one) expected.push_back(run(graph, t, true));
  }
  std::atomic<int> differing{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      const std::vector<Traversal> many = threaded_queries(with_threads(8));
      for (int time = 0; time < 2; ++time) {
        for (std::size_t q = 0; q < many.size(); ++q) {
          if (run(graph, many[q], true) != expected[q]) ++differing;
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(differing.load(), 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);
    const std::vector<Traversal> many = threaded_queries(with_threads(8));
    int wrong = 0;
    for (std::size_t q = 0; q < many.size(); ++q) wrong += run(graph, many[q], true) != expected[q] ? 1 : 0;
    _exit(wrong == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
