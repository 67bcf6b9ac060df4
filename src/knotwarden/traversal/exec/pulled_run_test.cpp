// Pulled runs against whole-batch runs: generated traversals (a start, a
// repeat() drawn from its dimensions, up to three hops in, out or both over vertices or edges, a filter, a step that
// writes, keeps a side effect or fails on some values, a map step (its by()
// or child pure, writing, keeping a side effect or failing), and a consumer that
// wants a bounded number of traversers, then a terminal; the stretch right
// after the start, after a barrier, or in a child traversal, streamed or
// not) run with pulling
// on and off, with the optimizer rules on and off, on one thread and on
// four. The results (values, their order, the error) and what the run
// wrote to the graph must be the same, unless the whole-batch run is
// refused at a resource limit that the pulled run stays inside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/predicate_arg.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script
using Texts = std::vector<std::string>;

// A graph several start batches wide: labels N and M, an "age" that is
// mostly an integer, sometimes a text (what a comparison in math() or
// is() fails on) or missing, edges a, b, c with a weight, skewed sources,
// parallel edges and self-loops.
graph::TraversalGraph random_graph(std::uint32_t seed) {
  std::mt19937 rng(seed);
  graph::TraversalGraph g;
  const int n = 1 + static_cast<int>(rng() % 400);
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < n; ++i) {
    value::PropertyMap props;
    switch (rng() % 10) {
      case 0:
        break;
      case 1:
        props.insert(value::ShortString("age"), value::Value::string(value::ShortString("x" + std::to_string(i))));
        break;
      default:
        props.insert(value::ShortString("age"), value::Value::integer(static_cast<std::int64_t>(rng() % 10)));
        break;
    }
    // A "tag" that is a text on one vertex in 97 only, far into the
    // table: a run that stops early passes the failure the whole batch meets.
    props.insert(value::ShortString("tag"), i % 97 == 96 ? value::Value::string(value::ShortString("t"))
                                                         : value::Value::integer(i));
    refs.push_back(*g.add_vertex(value::ShortString("v" + std::to_string(i)),
                                 {value::ShortString(rng() % 3 == 0 ? "M" : "N")}, std::move(props)));
  }
  const char* labels[] = {"a", "b", "c"};
  const int edges = static_cast<int>(rng() % static_cast<unsigned>(4 * n + 1));
  for (int i = 0; i < edges; ++i) {
    const std::size_t from = (rng() % static_cast<unsigned>(n)) * (rng() % 2) % static_cast<unsigned>(n);
    const std::size_t to = rng() % static_cast<unsigned>(n);
    value::PropertyMap props;
    props.insert(value::ShortString("weight"), value::Value::integer(static_cast<std::int64_t>(rng() % 5)));
    EXPECT_TRUE(g.add_edge(value::ShortString("e" + std::to_string(i)), value::ShortString(labels[rng() % 3]),
                           refs[from], refs[to], std::move(props)));
  }
  return g;
}

// The shape of one generated traversal, drawn from its dimensions.
struct Shape {
  unsigned start = 0;    // v(), e(), v(ids), v().has_label, v().has(age)
  unsigned hops = 0;     // 0 to 3
  unsigned moves[3] = {0, 0, 0};
  unsigned filter = 0;   // none, has(age, gt), has_label, has(weight), dedup(), as()
  unsigned filter_at = 0;
  unsigned extra = 0;    // none, a write, a side effect, a step that may fail
  unsigned consumer = 0; // limit, range, limit then more steps
  std::int64_t n = 1;
  unsigned terminal = 0; // list, ids, values, path, count, cap of the side effect
  unsigned wrap = 0;     // none, after fold().unfold(), inside local(), inside where(),
                         // a where() or not() child without a limit, a coalesce() child
  unsigned loop = 0;     // no repeat() before the hops, or one (loop_of)
  unsigned loop_move = 0;
  unsigned body = 0;     // a hop, with a filter, with a label test, two hops, dedup() then out()
  unsigned bound = 0;    // times(k) after or before the body, until(test) after or before
  unsigned emit = 0;     // none, emit() after or before, emit(test) after or before
  unsigned until_test = 0;
  unsigned emit_test = 0;
  std::uint32_t passes = 0;
  unsigned map = 0;      // none, or a map step (map_step) before or after the extra step
  unsigned map_at = 0;

  std::string text() const {
    return "start " + std::to_string(start) + " hops " + std::to_string(hops) + " moves " +
           std::to_string(moves[0]) + std::to_string(moves[1]) + std::to_string(moves[2]) + " filter " +
           std::to_string(filter) + "@" + std::to_string(filter_at) + " extra " + std::to_string(extra) +
           " consumer " + std::to_string(consumer) + " n " + std::to_string(n) + " terminal " +
           std::to_string(terminal) + " wrap " + std::to_string(wrap) + " loop " + std::to_string(loop) + "/" + std::to_string(loop_move) + " body " +
           std::to_string(body) + " bound " + std::to_string(bound) + "/" + std::to_string(until_test) + " emit " +
           std::to_string(emit) + "/" + std::to_string(emit_test) + " x" + std::to_string(passes) + " map " +
           std::to_string(map) + "@" + std::to_string(map_at);
  }
};

constexpr unsigned kMapSteps = 18;
// The forms that read what a label marks or the positions of a path,
// drawn for a shape of their own (kMapSteps + 0 .. kLabelForms - 1).
constexpr unsigned kLabelForms = 12;

Shape random_shape(std::mt19937& rng) {
  Shape s;
  s.start = rng() % 5;
  s.hops = rng() % 4;
  for (unsigned& m : s.moves) m = rng() % 10;
  s.filter = rng() % 6;
  s.filter_at = rng() % (s.hops + 1);
  s.extra = rng() % 6 < 3 ? 0 : 1 + rng() % 3;
  s.consumer = rng() % 3;
  s.n = static_cast<std::int64_t>(rng() % 5 == 0 ? rng() % 300 : rng() % 12);
  s.terminal = rng() % 6;
  s.wrap = rng() % 7;
  s.loop = rng() % 2;
  s.loop_move = rng() % 10;
  s.body = rng() % 5;
  s.bound = rng() % 4;
  s.emit = rng() % 5;
  s.until_test = rng() % 4;
  s.emit_test = rng() % 4;
  s.passes = static_cast<std::uint32_t>(rng() % 3);
  // A loop multiplies the walks the hops after it see: at most one hop,
  // and often none, nor a filter or an extra step, so that the consumer
  // follows the loop.
  if (s.loop != 0) {
    s.hops = rng() % 2 == 0 ? 0 : std::min(s.hops, 1U);
    if (rng() % 2 == 0) {
      s.filter = 0;
      s.extra = 0;
    }
  }
  s.filter_at = std::min(s.filter_at, s.hops);
  return s;
}

// Whether map step `m` keeps its child's side effect (read by cap()).
bool keeps_kept(unsigned m) { return m == 13 || m == kMapSteps + 7; }

// The shape, and where no loop comes before the hops the same shape with a
// map step drawn by `rng` (a generator of its own, so that the shapes drawn
// before stay those they were), then with one of the label and path forms,
// each with a terminal that takes values (the side effect of its child for
// aggregate()), so that what shows is the map step's.
std::vector<Shape> with_map_step(const Shape& s, std::mt19937 rng) {
  std::vector<Shape> shapes{s};
  if (s.loop != 0) return shapes;
  Shape m = s;
  m.map = 1 + rng() % kMapSteps;
  m.map_at = rng() % 2;
  if (m.terminal != 4) m.terminal = keeps_kept(m.map) ? 5 : 0;
  shapes.push_back(m);
  Shape l = s;
  l.map = kMapSteps + rng() % kLabelForms;
  l.map_at = rng() % 2;
  // Labels are followed right after the start: most of these run there.
  if (rng() % 3 != 0) l.wrap = 0;
  if (l.terminal != 4) l.terminal = keeps_kept(l.map) ? 5 : 0;
  shapes.push_back(l);
  return shapes;
}

// One hop: to vertices, to edges, or from edges to their ends; a hop that
// does not fit what arrives fails as the whole-batch run fails.
Traversal hop(const Traversal& t, unsigned m) {
  switch (m) {
    case 0: return t.out();
    case 1: return t.in({"a", "b"});
    case 2: return t.both();
    case 3: return t.out_e().in_v();
    case 4: return t.in_e({"c"}).out_v();
    case 5: return t.both_e().both_v();
    case 6: return t.out_e();
    case 7: return t.out_v();
    // The first of two moves that yields.
    case 8: return t.coalesce({__().out({"a"}), __().in()});
    default: return t.both_e({"a"}).other_v();  // the end each edge was not reached from
  }
}

Traversal add_filter(const Traversal& t, unsigned f) {
  switch (f) {
    case 1: return t.has("age", PredicateArg::gt(val(4)));
    case 2: return t.has_label({"M"});
    case 3: return t.has("weight", PredicateArg::lt(val(3)));
    case 4: return t.dedup();
    case 5: return t.as({"x"});
    default: return t;
  }
}

Traversal add_extra(const Traversal& t, unsigned extra) {
  switch (extra) {
    case 1: return t.property("seen", val(1));
    case 2: return t.aggregate("kept");
    case 3: return t.values({"age"}).is(PredicateArg::gt(val(2)));
    default: return t;
  }
}

// A map step: the projections of elements, pure or with a by() or child
// that writes, keeps a side effect or fails on the rare text tag (math()
// takes numbers only); select() finds the label of filter 5 or drops. The
// label and path forms select what a label of their own marks (an element
// step after it), several labels by() in turn, a key a traversal makes
// (the label "N" of some vertices), the keys or values of a map, and
// path() by() over every position, their by()s pure, writing, keeping a
// side effect or failing.
Traversal map_step(const Traversal& t, unsigned m) {
  const Traversal failing = __().values({"tag"}).math("_ * 2");
  switch (m) {
    case kMapSteps: return t.as({"m"}).out().select({"m"}).id();
    case kMapSteps + 1: return t.as({"m"}).select(Pop::kFirst, {"m"}).out_e().values({"weight"});
    case kMapSteps + 2: return t.as({"m"}).select({"x", "m"}).by(by_token(ByArg::Form::kId)).by("age");
    case kMapSteps + 3: return t.as({"m"}).select({"m"}).by(failing);
    case kMapSteps + 4: return t.as({"m"}).select({"m"}).by(__().property("seen", val(1)).id());
    case kMapSteps + 5: return t.path().by(by_token(ByArg::Form::kId)).by("age");
    case kMapSteps + 6: return t.path().by(failing);
    case kMapSteps + 7: return t.as({"m"}).select({"m"}).by(__().aggregate("kept").count());
    case kMapSteps + 8: return t.as({"N"}).select(__().label()).in().id();
    case kMapSteps + 9: return t.value_map().select(Column::kKeys).unfold();
    case kMapSteps + 10: return t.as({"m"}).out().as({"m2"}).select({"m", "m2"}).select(Column::kValues);
    case kMapSteps + 11: return t.select({"x"}).out().path().by(__().out().count());
    case 0: return t;
    case 1: return t.value_map();
    case 2: return t.value_map(true, {"age"});
    case 3: return t.element_map();
    case 4: return t.project({"a", "b"}).by("age").by(__().out().count());
    case 5: return t.project({"a"}).by(__().property("seen", val(1)).id());
    case 6: return t.project({"a"}).by(failing);
    case 7: return t.properties({"age"}).value();
    case 8: return t.properties().key();
    case 9: return t.select({"x"});
    case 10: return t.local(__().out().count());
    case 11: return t.map(__().out().id());
    case 12: return t.path();
    case 13: return t.project({"a"}).by(__().aggregate("kept").count());
    case 14: return t.map(__().values({"tag"}).math("_ + 1"));
    case 15: return t.project({"w", "l", "i"}).by("weight").by(by_token(ByArg::Form::kLabel)).by();
    case 16: return t.element_map({"weight"}).select(Column::kValues);
    case 17: return t.local(failing.count());
    default: return t.value_map().by(__().unfold());
  }
}

// A test of a loop: a filter, a label, a child with a move, or a
// comparison that fails on a text age.
Traversal loop_test(unsigned kind) {
  switch (kind) {
    case 1: return __().has_label({"M"});
    case 2: return __().out().has_label({"M"});
    case 3: return __().values({"age"}).is(PredicateArg::gt(val(3)));
    default: return __().has("age", PredicateArg::gt(val(4)));
  }
}

Traversal loop_body(const Shape& s) {
  const Traversal h = hop(__(), s.loop_move);
  switch (s.body) {
    case 1: return h.has("age", PredicateArg::gt(val(2)));
    case 2: return h.has_label({"N"});
    case 3: return h.out();
    case 4: return __().dedup().out();
    default: return h;
  }
}

// A repeat() in front of the hops, drawn from its dimensions: the body,
// the bound (times(k) or until(test), tested before or after the body) and
// what it emits (nothing, everything or what passes a test, before or after
// the body), the modulators before the body written before repeat(). The
// run's loop limit is low, so a loop that walks a cycle fails, as the
// whole batch fails.
Traversal loop_of(const Shape& s, Traversal t) {
  if (s.loop == 0) return t;
  const bool bound_first = s.bound % 2 == 1;
  const bool emit_first = s.emit == 2 || s.emit == 4;
  const auto bound = [&](const Traversal& x) {
    return s.bound < 2 ? x.times(s.passes) : x.until(loop_test(s.until_test));
  };
  const auto emit = [&](const Traversal& x) {
    if (s.emit == 0) return x;
    return s.emit <= 2 ? x.emit() : x.emit(loop_test(s.emit_test));
  };
  if (bound_first) t = bound(t);
  if (emit_first) t = emit(t);
  t = t.repeat(loop_body(s));
  if (!bound_first) t = bound(t);
  if (!emit_first) t = emit(t);
  return t;
}

// The loop, hops and filter after `t`.
Traversal hops_of(const Shape& s, Traversal t) {
  t = loop_of(s, t);
  for (unsigned h = 0; h <= s.hops; ++h) {
    if (h == s.filter_at) t = add_filter(t, s.filter);
    if (h < s.hops) t = hop(t, s.moves[h]);
  }
  return t;
}

// The hops, filter, map step and extra step after `t`.
Traversal steps_of(const Shape& s, Traversal t) {
  t = hops_of(s, t);
  if (s.map_at == 0) t = map_step(t, s.map);
  t = add_extra(t, s.extra);
  return s.map_at == 1 ? map_step(t, s.map) : t;
}

// The hops, filter, map step, extra step and consumer after `t`.
Traversal stretch(const Shape& s, Traversal t) {
  t = steps_of(s, t);
  switch (s.consumer) {
    case 1: return t.range(s.n / 2, s.n);
    case 2: return t.limit(s.n).as({"y"}).identity();
    default: return t.limit(s.n);
  }
}

// The traverser limit of the runs: low, so that a shape that runs away
// stops early.
constexpr std::int64_t kRunLimit = 200000;
// Below the groups a pulled run would take unbounded, and below what most
// whole batches hold.
constexpr std::int64_t kLowLimit = 150;

Traversal build(const Shape& s, int threads, std::int64_t limit = kRunLimit) {
  Traversal t = g().with_option("traversal.threads", val(threads)).with_option("traversal.max_traversers", val(limit))
                    .with_option("repeat.max_loops", val(6));
  switch (s.start) {
    case 1: t = t.e(); break;
    case 2: t = t.v({"v3", "v1", "v7", "v3", "v40"}); break;
    case 3: t = t.v().has_label({"N"}); break;
    case 4: t = t.v().has("age", PredicateArg::lt(val(6))); break;
    default: t = t.v(); break;
  }
  switch (s.wrap) {
    case 1: t = stretch(s, t.fold().unfold()); break;
    case 2: t = t.local(stretch(s, __())); break;
    case 3: t = t.where(stretch(s, __())); break;
    // A child streamed one traverser at a time, wanting one result.
    case 4: t = t.where(steps_of(s, __())).limit(s.n); break;
    case 5: t = t.not_(hops_of(s, __())).limit(s.n); break;
    // The first answers of the first child that yields.
    case 6: t = t.coalesce({steps_of(s, __()), __().in()}).limit(s.n); break;
    default: t = stretch(s, t); break;
  }
  switch (s.terminal) {
    case 1: return t.id();
    case 2: return t.values({"age", "weight"});
    case 3: return t.path();
    case 4: return t.count();
    case 5: return t.cap({"kept"});
    default: return t;
  }
}

// What a run wrote: the elements carrying the written key, in table order.
Texts written(graph::TraversalGraph& graph) {
  return run_results_detail::run_driven(graph, GraphAccess::kRead, g().v().has("seen").id().fold(),
                                        ResultText::kPlain, false);
}

// Whether a run was refused at a resource limit or a loop's limit: a
// pulled run may stay inside a limit the whole batch does not.
bool refused_at_a_limit(const Texts& answers) {
  return answers.size() == 1 && (answers.front().find("Resource limit") != std::string::npos ||
                                 answers.front().find("exceeded the loop limit") != std::string::npos);
}

class PulledRuns : public ::testing::Test {
 protected:
  void TearDown() override { set_pulled_runs_for_testing(true); }
};

TEST_F(PulledRuns, MatchWholeBatchRuns) {
  std::mt19937 rng(1057);
  for (int round = 0; round < 300; ++round) {
    const Shape drawn = random_shape(rng);
    const auto seed = static_cast<std::uint32_t>(rng());
    for (const Shape& s : with_map_step(drawn, std::mt19937(seed))) {
      SCOPED_TRACE("round " + std::to_string(round) + ": " + s.text());
      for (const bool rules : {true, false}) {
        for (const int threads : {1, 4}) {
          const Traversal t = build(s, threads);
          Texts answers[2];
          Texts writes[2];
          for (const bool pulled : {false, true}) {
            set_pulled_runs_for_testing(pulled);
            graph::TraversalGraph graph = random_graph(seed);
            answers[pulled] = run_results_detail::run_driven(graph, GraphAccess::kWrite, t, ResultText::kPlain, rules);
            writes[pulled] = written(graph);
          }
          // A limit the whole batch passes is passed by the pulled run too;
          // one it does not pass may be (a loop's too).
          if (refused_at_a_limit(answers[0])) continue;
          EXPECT_EQ(answers[1], answers[0]) << "rules " << rules << " threads " << threads;
          EXPECT_EQ(writes[1], writes[0]) << "rules " << rules << " threads " << threads;
          // Under a limit below its groups, a pulled run that answers gives
          // the whole batch's answer.
          graph::TraversalGraph graph = random_graph(seed);
          const Texts low = run_results_detail::run_driven(graph, GraphAccess::kWrite, build(s, threads, kLowLimit),
                                                           ResultText::kPlain, rules);
          if (refused_at_a_limit(low)) continue;
          EXPECT_EQ(low, answers[0]) << "rules " << rules << " threads " << threads << " under " << kLowLimit;
          EXPECT_EQ(written(graph), writes[0]) << "rules " << rules << " threads " << threads << " under " << kLowLimit;
        }
      }
    }
  }
}

// A run that pulls makes the traversers its answers need, not the whole
// frontier: under a traverser limit far below the frontier, the pulled runs
// answer where the whole-batch runs are refused.
TEST_F(PulledRuns, MakeOnlyWhatTheAnswersNeed) {
  graph::TraversalGraph graph;
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < 2000; ++i) {
    value::PropertyMap props;
    props.insert(value::ShortString("age"), value::Value::integer(i % 50));
    refs.push_back(*graph.add_vertex(value::ShortString("v" + std::to_string(i)), {value::ShortString("N")},
                                     std::move(props)));
  }
  for (int i = 0; i < 2000; ++i) {
    for (int k = 1; k <= 8; ++k) {
      ASSERT_TRUE(graph.add_edge(value::ShortString("e" + std::to_string(i) + "_" + std::to_string(k)),
                                 value::ShortString("a"), refs[static_cast<std::size_t>(i)],
                                 refs[static_cast<std::size_t>((i * 7 + k * 13) % 2000)], {}));
    }
  }
  const Traversal limited = g().with_option("traversal.max_traversers", val(5000));
  // Each case, and whether the whole-batch run answers it too: a dedup()
  // after moves reads the walkers the frontier merged at each move, which
  // stay under the limit.
  struct Case {
    Traversal t;
    bool whole_answers;
  };
  const std::vector<Case> cases = {
      {limited.v().out().out().limit(10).id(), false},
      {limited.v().out().out().out().limit(5), false},
      {limited.v().has("age", PredicateArg::gt(val(47))).out().out().range(3, 6), false},
      {limited.v().out().out().dedup().limit(10), true},
      {limited.e().out_v().out().limit(1), false},
      {limited.v({"v5"}).out().out().out().out().out().limit(2).values({"age"}), false},
      {limited.v({"v5", "v6"}).fold().unfold().out().out().out().out().out().limit(2), false},
      {limited.v({"v5"}).local(__().out().out().out().out().out().limit(2)), false},
      {limited.v({"v5", "v6"}).coalesce({__().out().out().out().out().out().values({"age"}), __().in()}).limit(3), false},
      {limited.v().coalesce({__().has("age", PredicateArg::gt(val(60))), __().out().out()}).out().limit(5), false},
      {limited.v().where(__().out().has("age", PredicateArg::gt(val(40)))).not_(__().has("age", PredicateArg::lt(val(45)))).out().out().limit(3), false},
  };
  for (const auto& [t, whole_answers] : cases) {
    SCOPED_TRACE(last_step_text(t));
    for (const bool rules : {true, false}) {
      set_pulled_runs_for_testing(true);
      const Texts pulled = run_results_detail::run_driven(graph, GraphAccess::kRead, t, ResultText::kPlain, rules);
      ASSERT_FALSE(pulled.empty());
      EXPECT_EQ(pulled.front().rfind("error", 0), std::string::npos) << pulled.front();
      set_pulled_runs_for_testing(false);
      const Texts whole = run_results_detail::run_driven(graph, GraphAccess::kRead, t, ResultText::kPlain, rules);
      if (whole_answers) {
        EXPECT_EQ(whole, pulled);
        continue;
      }
      ASSERT_EQ(whole.size(), 1U);
      EXPECT_NE(whole.front().find("traversal.max_traversers"), std::string::npos) << whole.front();
    }
  }
}

// A graph of `n` vertices v<i>, each with the age and label it is given,
// whose first vertex reaches the next 5,000, each once (so that the first
// pass of a loop from every vertex does not merge), and whose other
// vertices i reach targets(i); the ages are drawn first, then the edges.
graph::TraversalGraph graph_with_a_hub(int n, const std::function<value::Value(int)>& age,
                                       const std::function<std::string(int)>& label,
                                       const std::function<std::vector<int>(int)>& targets) {
  graph::TraversalGraph graph;
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < n; ++i) {
    value::PropertyMap props;
    props.insert(value::ShortString("age"), age(i));
    refs.push_back(*graph.add_vertex(value::ShortString("v" + std::to_string(i)), {value::ShortString(label(i))},
                                     std::move(props)));
  }
  int edge = 0;
  const auto add = [&](int from, int to) {
    EXPECT_TRUE(graph.add_edge(value::ShortString("e" + std::to_string(edge++)), value::ShortString("a"),
                               refs[static_cast<std::size_t>(from)], refs[static_cast<std::size_t>(to)], {}));
  };
  for (int k = 1; k <= 5000; ++k) add(0, k);
  for (int i = 1; i < n; ++i) {
    for (const int to : targets(i)) add(i, to);
  }
  return graph;
}

// A repeat() that a limit follows: on a graph whose first vertex reaches
// thousands of others, a pass stops merging, and from there the loop lists
// the walks in order; a pass that merges goes whole. The answers are the
// whole-batch run's, and the pulled loop answers under a traverser limit
// the whole batch passes.
TEST_F(PulledRuns, LoopsAnswerAsWholeBatchesAndStopAtTheLimit) {
  std::mt19937 rng(1105);
  constexpr int kVertices = 6000;
  graph::TraversalGraph graph = graph_with_a_hub(
      kVertices, [&](int) { return value::Value::integer(static_cast<std::int64_t>(rng() % 10)); },
      [](int) { return std::string("N"); },
      [&](int) {
        std::vector<int> to;
        for (int k = 0; k < 3; ++k) to.push_back(static_cast<int>(rng() % kVertices));
        return to;
      });
  const auto cases = [](const Traversal& source) {
    const Traversal body = __().out();
    return std::vector<Traversal>{
        source.v().repeat(body).times(1).limit(5).id(),
        source.v().repeat(body).times(3).limit(5).id(),
        source.v().repeat(__().out().has("age", PredicateArg::gt(val(2)))).times(2).limit(300).id(),
        // In-edges meet at the first vertex: the first pass merges.
        source.v().repeat(__().in()).times(2).range(4000, 4010).id(),
        source.v({"v9", "v9", "v0"}).repeat(body).times(3).limit(7).id(),
        source.v().has("age", PredicateArg::lt(val(1))).repeat(body).times(2).limit(20).id(),
        source.v().repeat(body).times(3).limit(5).count(),
        source.v({"v0"}).out().repeat(body).times(2).limit(6).id(),
        // Past the head the merge decides from, inside the hub's list and
        // over its end: the walks its head left unmade come after it.
        source.v().repeat(body).times(1).range(4090, 4110).id(),
        source.v().repeat(body).emit().times(2).range(4995, 5010).id(),
        source.v({"v0"}).repeat(__().out().has("age", PredicateArg::gt(val(2)))).times(1).range(3000, 3010).id(),
        source.v().out().repeat(body).times(1).range(4500, 4505).id(),
    };
  };
  const std::vector<Traversal> plain = cases(g());
  const std::vector<Traversal> limited = cases(g().with_option("traversal.max_traversers", val(30000)));
  for (std::size_t c = 0; c < plain.size(); ++c) {
    SCOPED_TRACE(last_step_text(plain[c]) + " #" + std::to_string(c));
    for (const bool rules : {true, false}) {
      set_pulled_runs_for_testing(false);
      const Texts whole = run_results_detail::run_driven(graph, GraphAccess::kRead, plain[c], ResultText::kPlain, rules);
      ASSERT_FALSE(whole.empty());
      EXPECT_EQ(whole.front().rfind("error", 0), std::string::npos) << whole.front();
      set_pulled_runs_for_testing(true);
      EXPECT_EQ(run_results_detail::run_driven(graph, GraphAccess::kRead, plain[c], ResultText::kPlain, rules), whole)
          << "rules " << rules;
    }
  }
  // The three-pass loop from every vertex makes over a hundred thousand
  // walkers; its first five take a few.
  for (const std::size_t c : {1U, 6U}) {
    SCOPED_TRACE(last_step_text(limited[c]));
    set_pulled_runs_for_testing(false);
    const Texts whole = run_results_detail::run_driven(graph, GraphAccess::kRead, limited[c], ResultText::kPlain, true);
    ASSERT_EQ(whole.size(), 1U);
    EXPECT_NE(whole.front().find("traversal.max_traversers"), std::string::npos) << whole.front();
    set_pulled_runs_for_testing(true);
    const Texts pulled = run_results_detail::run_driven(graph, GraphAccess::kRead, limited[c], ResultText::kPlain, true);
    ASSERT_FALSE(pulled.empty());
    EXPECT_EQ(pulled.front().rfind("error", 0), std::string::npos) << pulled.front();
  }
}

// Generated loops that a limit follows, against whole-batch runs, on a
// graph where a loop's passes end: edges go forward (a DAG), one or two
// from each vertex, and the first vertex reaches 5,000 others, each once,
// so that the first pass of a loop from every vertex does not merge, while
// in() from every vertex meets at the first vertex and merges. Each loop is
// drawn from its dimensions: the body, the bound (times(k) or until a
// test, before or after the body), what it emits (nothing, everything, what
// passes a test; before or after), the test (a label, a child with a move,
// a comparison that fails on the few text ages), the start and the
// consumer.
// Targets for graph_with_a_hub that make a DAG, so that loops end: each
// vertex but the last reaches one of the 40 after it, every fourth two.
std::function<std::vector<int>(int)> forward_targets(std::mt19937& rng, int n) {
  return [&rng, n](int i) {
    std::vector<int> to;
    for (int k = 0; i + 1 < n && k < (i % 4 == 0 ? 2 : 1); ++k) {
      to.push_back(std::min(n - 1, i + 1 + static_cast<int>(rng() % 40)));
    }
    return to;
  };
}

TEST_F(PulledRuns, GeneratedLoopsMatchWholeBatchRuns) {
  std::mt19937 rng(2105);
  constexpr int kVertices = 6000;
  graph::TraversalGraph graph = graph_with_a_hub(
      kVertices,
      [](int i) {
        return i % 500 == 7 ? value::Value::string(value::ShortString("x")) : value::Value::integer(i % 10);
      },
      [](int i) { return std::string(i % 3 == 0 ? "M" : "N"); },
      forward_targets(rng, kVertices));
  // A loop from e() walks edges: its bodies step to an end and on to its
  // edges, its tests look at an edge's end.
  const auto test_of = [](unsigned kind, bool edges) {
    switch (kind) {
      case 0: return edges ? __().in_v().has_label({"M"}) : __().has_label({"M"});
      case 1: return edges ? __().in_v().out().has_label({"M"}) : __().out().has_label({"M"});
      default: return (edges ? __().out_v() : __()).values({"age"}).is(PredicateArg::gt(val(3)));
    }
  };
  const auto body_of = [](unsigned kind, bool edges) {
    switch (kind) {
      case 0: return edges ? __().in_v().out_e() : __().out();
      case 1: return edges ? __().out_v().in_e() : __().in();
      case 2: return edges ? __().in_v().has_label({"N"}).out_e() : __().out().has_label({"N"});
      default: return edges ? __().both_v().both_e() : __().both();
    }
  };
  for (int round = 0; round < 120; ++round) {
    const unsigned body = rng() % 4, bound = rng() % 4, emit = rng() % 5, until_test = rng() % 3,
                   emit_test = rng() % 3, start = rng() % 8, consumer = rng() % 5;
    const bool edges = start == 3 || start == 4;
    const auto passes = static_cast<std::uint32_t>(1 + rng() % 3);
    SCOPED_TRACE("round " + std::to_string(round) + ": body " + std::to_string(body) + " bound " +
                 std::to_string(bound) + "/" + std::to_string(until_test) + " emit " + std::to_string(emit) + "/" +
                 std::to_string(emit_test) + " start " + std::to_string(start) + " consumer " +
                 std::to_string(consumer) + " x" + std::to_string(passes));
    // The both() body walks back and forth: times(k) only.
    const bool until = bound >= 2 && body != 3;
    const bool bound_first = bound % 2 == 1;
    const bool emit_first = emit == 2 || emit == 4;
    // A loop that runs away is refused early.
    Traversal t = g().with_option("traversal.max_traversers", val(200000));
    t = start == 1   ? t.v().has_label({"M"})
        : start == 2 ? t.v({"v0", "v9", "v0"})
        : start == 3 ? t.e()
        : start == 4 ? t.e({"e9", "e5003", "e9", "nobody"})
        // Moves before the loop: the hub's ends stand once each, the ends
        // of its neighbours' edges repeat.
        : start == 5 ? t.v().out()
        : start == 6 ? t.v({"v0", "v9", "v0"}).out().out()
        : start == 7 ? t.e().in_v().has_label({"N"})
                     : t.v();
    const auto add_bound = [&](const Traversal& x) {
      return until ? x.until(test_of(until_test, edges)) : x.times(passes);
    };
    const auto add_emit = [&](const Traversal& x) {
      return emit == 0 ? x : emit <= 2 ? x.emit() : x.emit(test_of(emit_test, edges));
    };
    if (bound_first) t = add_bound(t);
    if (emit_first) t = add_emit(t);
    t = t.repeat(body_of(body, edges));
    if (!bound_first) t = add_bound(t);
    if (!emit_first) t = add_emit(t);
    switch (consumer) {
      case 0: t = t.limit(1); break;
      case 1: t = t.limit(7); break;
      case 2: t = t.limit(300); break;
      case 3: t = t.range(100, 110); break;
      default: t = t.limit(5000).count(); break;
    }
    if (consumer != 4) t = t.id();
    for (const bool rules : {true, false}) {
      set_pulled_runs_for_testing(false);
      const Texts whole = run_results_detail::run_driven(graph, GraphAccess::kRead, t, ResultText::kPlain, rules);
      set_pulled_runs_for_testing(true);
      const Texts pulled = run_results_detail::run_driven(graph, GraphAccess::kRead, t, ResultText::kPlain, rules);
      if (!refused_at_a_limit(whole)) {
        EXPECT_EQ(pulled, whole) << "rules " << rules;
      }
    }
  }
}

// A loop whose body or tests may refuse what reaches them (in() on an
// edge, in_v() on a vertex) answers as the whole batch does: the same
// answers, or the same error, though a limit after it could be met before
// the body has run on a later walker. Every shape of the family: a start of
// vertices, of edges or of both, emit() before the body, after it or none,
// a body of vertex moves or of edge moves, until() or times() before or
// after it, a limit or a first answer, optimizer on and off.
TEST_F(PulledRuns, LoopsThatMayRefuseTheirWalkersAnswerAsWholeBatches) {
  const auto feed_of = [](unsigned kind) {
    switch (kind) {
      case 0: return g().v();
      case 1: return g().e();
      default: return g().v().union_({__().identity(), __().out_e()});
    }
  };
  const auto body_of = [](bool edge_moves) { return edge_moves ? __().in_v().out_e() : __().in().out(); };
  for (unsigned shape = 0; shape < 3 * 3 * 2 * 2 * 2 * 2; ++shape) {
    const unsigned feed = shape % 3, emit = shape / 3 % 3;
    const bool edge_moves = shape / 9 % 2 == 1, until = shape / 18 % 2 == 1, first = shape / 36 % 2 == 1,
               bound_first = shape / 72 % 2 == 1;
    const auto add_bound = [&](const Traversal& x) {
      return until ? x.until(__().has("age", PredicateArg::gt(val(4)))) : x.times(2);
    };
    Traversal t = feed_of(feed);
    if (bound_first) t = add_bound(t);
    if (emit == 1) t = t.emit();
    t = t.repeat(body_of(edge_moves));
    if (!bound_first) t = add_bound(t);
    if (emit == 2) t = t.emit();
    t = t.limit(first ? 1 : 6).id();
    SCOPED_TRACE(last_step_text(t) + " #" + std::to_string(shape));
    for (const bool rules : {true, false}) {
      graph::TraversalGraph graph = random_graph(shape);
      set_pulled_runs_for_testing(false);
      const Texts whole = run_results_detail::run_driven(graph, GraphAccess::kRead, t, ResultText::kPlain, rules);
      set_pulled_runs_for_testing(true);
      const Texts pulled = run_results_detail::run_driven(graph, GraphAccess::kRead, t, ResultText::kPlain, rules);
      // A loop whose walkers multiply past what a bulk counts runs away: a
      // pulled run may stop before.
      const bool runs_away = whole.size() == 1 && whole.front().find("too large to count") != std::string::npos;
      if (!refused_at_a_limit(whole) && !runs_away) {
        EXPECT_EQ(pulled, whole) << "rules " << rules;
      }
    }
  }
}

// Every form of loop that stops at the limit after `start`: emit, until and
// times before or after the body, a filter in the body, a path after it.
std::vector<Traversal> loops_that_stop_at_a_limit(const Traversal& start) {
  return {
      start.repeat(__().out()).emit().times(3).limit(7).id(),
      start.repeat(__().out()).until(__().has_label({"M"})).limit(7).id(),
      start.repeat(__().out()).times(2).limit(7).id(),
      start.times(2).repeat(__().out()).range(3, 9).id(),
      start.emit().repeat(__().out()).times(2).range(20, 30).id(),
      start.until(__().has("age", PredicateArg::gt(val(5)))).repeat(__().out()).limit(9).id(),
      start.repeat(__().out().has("age", PredicateArg::lt(val(9)))).emit(__().has_label({"N"})).times(2).limit(5).id(),
      start.repeat(__().out()).emit().times(2).limit(6).path(),
  };
}

// A loop right after a plain start takes the start's vertices a batch at a
// time: with more vertices than traversal.max_traversers allows, the loop
// answers as the whole batch does without the limit, while the whole batch
// under it is refused at the start. Every form of loop that stops at the
// limit, from every vertex or those that pass filters, optimizer on and off.
TEST_F(PulledRuns, ALoopTakesItsStartAsItNeedsIt) {
  std::mt19937 rng(4105);
  constexpr int kVertices = 8000;
  graph::TraversalGraph graph = graph_with_a_hub(
      kVertices, [](int i) { return value::Value::integer(i % 10); },
      [](int i) { return std::string(i % 3 == 0 ? "M" : "N"); },
      forward_targets(rng, kVertices));
  const auto loops = [](const Traversal& source) {
    std::vector<Traversal> forms = loops_that_stop_at_a_limit(source.v());
    // The optimizer folds the filters into the start; without it the feed
    // runs them.
    forms.push_back(source.v().has_label({"M"}).repeat(__().out()).emit().times(2).limit(5).values({"age"}));
    forms.push_back(source.v()
                        .has("age", PredicateArg::gt(val(0)))
                        .has_label({"N", "M"})
                        .until(__().has_label({"M"}))
                        .repeat(__().out())
                        .limit(8)
                        .id());
    // From every edge, more of them than the limit allows.
    forms.push_back(source.e().repeat(__().in_v().out_e()).times(2).limit(7).id());
    forms.push_back(source.e().repeat(__().in_v().out_e()).emit().times(3).range(4, 12).id());
    forms.push_back(source.e().until(__().in_v().has_label({"M"})).repeat(__().in_v().out_e()).limit(9).id());
    return forms;
  };
  const std::vector<Traversal> unlimited = loops(g());
  const std::vector<Traversal> limited = loops(g().with_option("traversal.max_traversers", val(6000)));
  for (std::size_t c = 0; c < limited.size(); ++c) {
    SCOPED_TRACE(last_step_text(limited[c]) + " #" + std::to_string(c));
    for (const bool rules : {true, false}) {
      set_pulled_runs_for_testing(false);
      const Texts whole = run_results_detail::run_driven(graph, GraphAccess::kRead, unlimited[c], ResultText::kPlain, rules);
      const Texts refused = run_results_detail::run_driven(graph, GraphAccess::kRead, limited[c], ResultText::kPlain, rules);
      set_pulled_runs_for_testing(true);
      const Texts pulled = run_results_detail::run_driven(graph, GraphAccess::kRead, limited[c], ResultText::kPlain, rules);
      ASSERT_FALSE(whole.empty());
      EXPECT_EQ(whole.front().rfind("error", 0), std::string::npos) << whole.front();
      EXPECT_EQ(pulled, whole) << "rules " << rules;
      ASSERT_EQ(refused.size(), 1U);
      EXPECT_NE(refused.front().find("traversal.max_traversers"), std::string::npos) << refused.front();
    }
  }
}

// A loop after a list of ids takes them as it needs them, each id named
// more than once merged at its first place as the loop merges its start:
// generated lists (repeats, ids no vertex has, a few or thousands of ids)
// give the whole batch's answers, optimizer on and off; under a limit below
// a long list, where the whole batch is refused at the start, the fed loop
// answers the same or is refused in its passes (on a graph of chains, whose
// passes from distinct vertices stay distinct).
TEST_F(PulledRuns, LoopsFedFromListsOfIdsAnswerAsWholeBatches) {
  std::mt19937 rng(5105);
  constexpr int kVertices = 6000;
  const auto age = [](int i) { return value::Value::integer(i % 10); };
  const auto label = [](int i) { return std::string(i % 3 == 0 ? "M" : "N"); };
  graph::TraversalGraph dag = graph_with_a_hub(kVertices, age, label, forward_targets(rng, kVertices));
  graph::TraversalGraph chains = graph_with_a_hub(kVertices, age, label, [](int i) {
    return i + 1 < kVertices && i % 50 != 49 ? std::vector<int>{i + 1} : std::vector<int>{};
  });
  constexpr std::int64_t kLimit = 2000;
  for (int round = 0; round < 24; ++round) {
    const bool long_list = round % 4 == 3;
    graph::TraversalGraph& graph = long_list ? chains : dag;
    const std::size_t n = long_list ? 2500 + rng() % 1500 : 1 + rng() % 12;
    std::vector<std::string> ids;
    for (std::size_t k = 0; k < n; ++k) {
      switch (rng() % 6) {
        case 0: ids.push_back("nobody" + std::to_string(rng() % 3)); break;
        // The hub, whose first pass reaches thousands (more than the
        // limit of the long lists allows).
        case 1: ids.push_back(long_list ? "v1" : "v0"); break;
        // A repeat of an id named before.
        case 2: ids.push_back(ids.empty() ? "v1" : ids[rng() % ids.size()]); break;
        default: ids.push_back("v" + std::to_string(rng() % kVertices)); break;
      }
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(n) + " ids from " + ids.front());
    const std::vector<Traversal> whole_forms = loops_that_stop_at_a_limit(g().v(ids));
    const std::vector<Traversal> limited_forms =
        loops_that_stop_at_a_limit(g().with_option("traversal.max_traversers", val(kLimit)).v(ids));
    for (std::size_t c = 0; c < whole_forms.size(); ++c) {
      SCOPED_TRACE(last_step_text(whole_forms[c]) + " #" + std::to_string(c));
      for (const bool rules : {true, false}) {
        set_pulled_runs_for_testing(false);
        const Texts whole = run_results_detail::run_driven(graph, GraphAccess::kRead, whole_forms[c], ResultText::kPlain, rules);
        if (!whole.empty()) {
          ASSERT_EQ(whole.front().rfind("error", 0), std::string::npos) << whole.front();
        }
        set_pulled_runs_for_testing(true);
        EXPECT_EQ(run_results_detail::run_driven(graph, GraphAccess::kRead, whole_forms[c], ResultText::kPlain, rules),
                  whole)
            << "rules " << rules;
        if (!long_list) continue;
        // The loop's own passes may hold more than the limit allows.
        const Texts limited =
            run_results_detail::run_driven(graph, GraphAccess::kRead, limited_forms[c], ResultText::kPlain, rules);
        if (!refused_at_a_limit(limited)) {
          EXPECT_EQ(limited, whole) << "rules " << rules << " under " << kLimit;
        }
        set_pulled_runs_for_testing(false);
        const Texts refused =
            run_results_detail::run_driven(graph, GraphAccess::kRead, limited_forms[c], ResultText::kPlain, rules);
        ASSERT_EQ(refused.size(), 1U);
        EXPECT_NE(refused.front().find("traversal.max_traversers"), std::string::npos) << refused.front();
      }
    }
  }
}

// Frontiers that stay bulked: chains of moves into a reducer, a dedup() or
// a group_count() merge their walkers at every move, the moves' outputs as
// they grow, and answer what the chain as written gives (the optimizer's
// rules off): integer ages, so that the sums are exact either way. The
// frontiers here grow past the size at which a move merges as it goes.
TEST(BulkedFrontiers, AnswerAsTheChainAsWritten) {
  std::mt19937 rng(3105);
  graph::TraversalGraph graph;
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < 200; ++i) {
    value::PropertyMap props;
    if (i % 7 != 0) props.insert(value::ShortString("age"), value::Value::integer(static_cast<std::int64_t>(rng() % 90)));
    refs.push_back(*graph.add_vertex(value::ShortString("v" + std::to_string(i)), {value::ShortString("N")},
                                     std::move(props)));
  }
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(graph.add_edge(value::ShortString("e" + std::to_string(i)), value::ShortString(i % 3 == 0 ? "a" : "b"),
                               refs[static_cast<std::size_t>(rng() % 40 == 0 ? 0 : rng() % 200)],
                               refs[rng() % 200], {}));
  }
  const auto cases = [](const Traversal& source) {
    const Traversal hops = source.v().has("age", PredicateArg::lt(val(40))).out().both({"a"}).out();
    return std::vector<Traversal>{
        hops.values({"age"}).sum(),
        hops.values({"age"}).mean(),
        hops.values({"age"}).min(),
        hops.values({"age"}).max(),
        hops.values({"age"}).dedup().fold(),
        hops.dedup().count(),
        source.v().has("age", PredicateArg::lt(val(2))).out().out().both().out().values({"age"}).sum(),
        hops.group_count().by("age"),
        source.v().out().in().values({"age"}).group_count(),
    };
  };
  const std::vector<Traversal> plain_cases = cases(g());
  for (std::size_t c = 0; c < plain_cases.size(); ++c) {
    SCOPED_TRACE(last_step_text(plain_cases[c]) + " #" + std::to_string(c));
    const Texts plain =
        run_results_detail::run_driven(graph, GraphAccess::kRead, plain_cases[c], ResultText::kPlain, false);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.front().rfind("error", 0), std::string::npos) << plain.front();
    for (const int threads : {1, 4}) {
      const Traversal t = cases(g().with_option("traversal.threads", val(threads)))[c];
      EXPECT_EQ(run_results_detail::run_driven(graph, GraphAccess::kRead, t, ResultText::kPlain, true), plain)
          << "threads " << threads;
    }
  }
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
