// order(), dedup() and sample() in their global forms, compiled from recorded
// calls and run on the modern graph or on injected values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/sample_step.hpp"
#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"
#include "knotwarden/traversal/step/internal/walk_graph_for_testing.hpp"
#include "knotwarden/value/forms/text_form.hpp"

namespace knotwarden::traversal::step {
namespace {

namespace rb = compiler::testing;
using rb::__;
using rb::by_key;
using rb::by_labels;
using rb::by_order;
using rb::inject;
using rb::v;
using rb::val;
using testing::GraphFixture;
using testing::message;
using compiler::ByArg;
using value::Value;

Value object_of(std::initializer_list<std::pair<const char*, Value>> entries) {
  value::PropertyMap m;
  for (const auto& [k, v] : entries) m.insert(value::ShortString(k), value::clone_value(v));
  return Value::object(std::move(m));
}

class OrderingStepsTest : public ::testing::Test {
 protected:
  // The results as value texts, a result of bulk n as "text xn"; or the
  // error of the root cause.
  // With `paths` clear no step records a path, so barriers merge.
  std::vector<std::string> run(const rb::Traversal& t, bool paths = true) {
    Result<Pipeline> p = rb::compile(t);
    if (!p) return {"compile error: " + message(p.error())};
    std::vector<PathRequirement> reqs;
    if (!paths) reqs = testing::paths_off(*p);
    Result<TraverserBatch> out = run_traversal(f_.ctx, *p, reqs);
    if (!out) return {"error: " + error::root_cause(*out.error()).message()};
    std::vector<std::string> texts;
    for (const Traverser& tr : *out) {
      Result<Value> plain = graph::resolve_plain_value(f_.graph(), tr.value);
      std::string text = !plain ? "<stale>"
                         : plain->is_string() ? plain->as_string()->str()
                                              : value::value_script_text(*plain);
      if (tr.bulk != 1) text += " x" + std::to_string(tr.bulk);
      texts.push_back(std::move(text));
    }
    return texts;
  }
  std::string form(const rb::Traversal& t) {
    Result<Pipeline> p = rb::compile(t);
    if (!p) return "compile error";
    for (std::size_t i = p->size(); i-- > 0;) {
      if (!(*p)[i].is_modulator()) return step_entry_name((*p)[i]);
    }
    return "no step";
  }

  GraphFixture f_;
};

using Texts = std::vector<std::string>;

TEST_F(OrderingStepsTest, OrderSortsStablyByItsClauses) {
  const Value nan = Value::float64(std::nan(""));
  const struct {
    const char* name;
    rb::Traversal traversal;
    Texts results;
  } cases[] = {
      {"by name, vertices without one dropped", v().order().by("name").values({"name"}),
       {"josh", "lop", "marko", "peter", "ripple", "vadas"}},
      {"by age descending", v().order().by(by_key("age"), Order::kDesc).values({"name"}),
       {"peter", "josh", "marko", "vadas"}},
      {"the last bare order wins", v().order().by("age").by(by_order(Order::kDesc)).by(by_order(Order::kAsc)).values({"name"}),
       {"vadas", "marko", "josh", "peter"}},
      {"the values themselves", inject({val(3), val(1), val(2)}).order(), {"1", "2", "3"}},
      {"mixed kinds never fail",
       inject({val(1), val("a"), val(true), Value::null()}).order(),
       {"()", "true", "1", "a"}},
      {"a bare desc sorts the values descending", inject({val(3), val(1), val(2)}).order().by(by_order(Order::kDesc)),
       {"3", "2", "1"}},
      {"numbers compare across kinds, NaN last", inject({val(2.5), nan, val(1), val(3)}).order(),
       {"1", "2.5", "3", "NaN"}},
      // Vertices order by id first.
      {"own value descending, then a property ascending",
       v().has_label({"person"}).order().by(by_order(Order::kDesc)).by("age").values({"name"}),
       {"peter", "josh", "vadas", "marko"}},
      {"ties keep their input order", v().order().by(rb::by_token(ByArg::Form::kLabel)).values({"name"}),
       {"marko", "vadas", "josh", "peter", "lop", "ripple"}},
      {"integer keys keep ties in input order",
       v().order().by(__().in_e().count()).values({"name"}),
       {"marko", "peter", "vadas", "josh", "ripple", "lop"}},
      {"and descending too",
       v().order().by(rb::by_traversal(__().in_e().count()), Order::kDesc).values({"name"}),
       {"lop", "vadas", "josh", "ripple", "marko", "peter"}},
      {"an empty batch", v({"none"}).order().by(by_order(Order::kShuffle)), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// An order before a limit sorts out only the records the limit takes: the
// same as the whole sort, then the limit (a fold() in between keeps the
// order from knowing of the limit), on generated inputs full of ties: keys
// from a small range of integers, of integers and floats, or of numbers and
// texts, one clause or two, ascending and descending, by the value itself,
// every limit from 0 past the input's size, and merged walkers as well.
TEST_F(OrderingStepsTest, OrderBeforeALimitTakesTheFirstOfTheWholeSort) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 60; ++round) {
    const int kinds = round % 3;
    const auto key = [&]() -> Value {
      const int n = static_cast<int>(rng() % 4);
      if (kinds >= 1 && rng() % 3 == 0) return Value::float64(n + 0.5);
      if (kinds == 2 && rng() % 4 == 0) return Value::string(value::ShortString(std::to_string(n)));
      return Value::integer(n);
    };
    std::vector<Value> items;
    const std::size_t size = rng() % 12;
    for (std::size_t i = 0; i < size; ++i) {
      items.push_back(object_of({{"a", key()}, {"b", key()}, {"i", Value::integer(static_cast<std::int64_t>(i))}}));
    }
    const Order first = rng() % 2 == 0 ? Order::kAsc : Order::kDesc;
    const unsigned clauses = rng() % 3;
    const auto ordered = [&](rb::Traversal t) {
      if (clauses == 0) return t.values({"a"}).order();
      t = t.order().by(by_key("a"), first);
      return clauses == 2 ? t.by("b") : t;
    };
    for (std::size_t limit = 0; limit <= size + 1; ++limit) {
      for (const bool paths : {true, false}) {
        SCOPED_TRACE("round " + std::to_string(round) + ", limit " + std::to_string(limit));
        std::vector<Value> copies;
        for (const Value& v : items) copies.push_back(value::clone_value(v));
        std::vector<Value> again;
        for (const Value& v : items) again.push_back(value::clone_value(v));
        const auto limited = ordered(inject(std::move(copies))).limit(static_cast<std::int64_t>(limit));
        const auto whole = ordered(inject(std::move(again))).fold().unfold().limit(static_cast<std::int64_t>(limit));
        EXPECT_EQ(run(limited, paths), run(whole, paths));
      }
    }
  }
}

TEST_F(OrderingStepsTest, OrderKeepsBulkAndReportsARefusedByWhenItRuns) {
  EXPECT_EQ(run(inject({val(2), val(1), val(2)}).barrier().order(), false), (Texts{"1", "2 x2"}));
  EXPECT_EQ(run(v().order().by("name").by(by_labels({"person"}))),
            (Texts{"error: `order()` cannot use its by() #2: a vertex-label list is not a "
                   "projection this step can use"}));
  const struct {
    rb::Traversal traversal;
    const char* form;
  } forms[] = {
      {v().order(), "order()"},
      {v().order().by(by_key("age"), Order::kDesc), "order().by(\"age\", Order.desc)"},
      {v().order().by(by_order(Order::kAsc)), "order().by(Order.asc)"},
      {v().order().by("age").by(by_order(Order::kShuffle)).by(__().out().count()),
       "order().by(\"age\", Order.shuffle).by(__.out().count())"},
  };
  for (const auto& c : forms) EXPECT_EQ(form(c.traversal), c.form);
}

TEST_F(OrderingStepsTest, ShufflesFollowTheSeed) {
  const rb::Traversal shuffled =
      inject({val(1), val(2), val(3), val(4), val(5), val(6), val(7), val(8)})
          .order()
          .by(by_order(Order::kShuffle));
  f_.ctx.options.random_seed = 42;
  const Texts first = run(shuffled);
  // The generator is made afresh for every run, from the same seed.
  f_.ctx = TraversalContext();
  f_.ctx.attach_graph(f_.graph());
  f_.ctx.options.random_seed = 42;
  EXPECT_EQ(run(shuffled), first);
  // Pinned, computed apart from this code: a seeded run gives this order in
  // every build.
  EXPECT_EQ(first, (Texts{"7", "3", "6", "1", "5", "8", "4", "2"}));

  // A sort after the shuffle decides; the shuffle only orders the ties.
  EXPECT_EQ(run(v().has_label({"person"}).order().by(by_order(Order::kShuffle)).by(
                    rb::by_token(ByArg::Form::kLabel)).count()),
            (Texts{"4"}));
  // A shuffle after a clause replaces its order: no sort follows, yet the
  // clause still drops vertices without the property.
  EXPECT_EQ(run(v().order().by("age").by(by_order(Order::kShuffle)).count()), (Texts{"4"}));
}

TEST_F(OrderingStepsTest, DedupKeepsTheFirstOfEachKey) {
  const Value nan = Value::float64(std::nan(""));
  const struct {
    const char* name;
    rb::Traversal traversal;
    Texts results;
    bool paths = true;
  } cases[] = {
      {"values", inject({val(1), val(2), val(1), val(3), val(2)}).dedup(), {"1", "2", "3"}},
      {"1 and 1.0 differ, NaN is one key", inject({val(1), val(1.0), nan, nan}).dedup(),
       {"1", "1.0", "NaN"}},
      {"maps equal regardless of entry order",
       inject({object_of({{"a", val(1)}, {"b", val(2)}}), object_of({{"b", val(2)}, {"a", val(1)}})})
           .dedup()
           .count(),
       {"1"}},
      {"merged bulk leaves as 1", inject({val(7), val(7), val(7)}).barrier().dedup(), {"7"}, false},
      {"the same vertex along two paths", v({"1", "4", "6"}).out({"created"}).dedup().values({"name"}),
       {"lop", "ripple"}},
      {"vertices among values",
       v({"1", "2"}).union_({rb::__().identity(), rb::__().values({"name"}), rb::__().identity()}).dedup().count(),
       {"4"}},
      {"by a property, drops those without",
       v().dedup().by("age").values({"name"}), {"marko", "vadas", "josh", "peter"}},
      {"values read through values() compare by value",
       v().values({"lang"}).dedup(), {"java"}},
      {"by label", v().dedup().by(rb::by_token(ByArg::Form::kLabel)).values({"name"}),
       {"marko", "lop"}},
      {"labelled: the first of each value under the label",
       v().as({"a"}).out().dedup({"a"}).values({"name"}), {"josh", "ripple", "lop"}},
      {"labelled: a pair of labels",
       v().as({"a"}).out().as({"b"}).in().dedup({"a", "b"}).count(), {"6"}},
      {"a label the path lacks drops the traverser", v().dedup({"x"}), {}},
      {"two by()s fail when run", v().dedup().by("name").by("age"),
       {"error: `dedup()` cannot use its by() #2: dedup() takes a single by()"}},
      {"an order is no key", v().dedup().by(by_order(Order::kAsc)),
       {"error: `dedup()` cannot use its by() #1: an order or Count is not a projection dedup() "
        "can key by"}},
      {"a Column is no key", v().dedup().by(rb::by_column(Column::kValues)),
       {"error: `dedup()` cannot use its by() #1: a Column (keys/values) is a sort key only "
        "order() takes"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.traversal, c.paths), c.results) << c.name;
  EXPECT_EQ(form(v().dedup({"a", "b"}).by(rb::by_token(ByArg::Form::kLabel))),
            "dedup(\"a\", \"b\").by(T.label)");
}

TEST_F(OrderingStepsTest, DedupInALoopBodyRemembersEveryLevel) {
  // both() from marko: level 1 reaches vadas, josh and lop; at level 2 they
  // lead back to marko and on to ripple and peter; level 3 finds only
  // vertices seen before.
  Texts reached = run(v({"1"}).repeat(__().both().dedup()).emit().values({"name"}));
  std::sort(reached.begin(), reached.end());
  EXPECT_EQ(reached, (Texts{"josh", "lop", "marko", "peter", "ripple", "vadas"}));
  // A dedup inside a child of the body starts afresh on each run.
  EXPECT_EQ(run(v({"1"}).repeat(__().where(__().both().dedup())).times(2).count()), (Texts{"1"}));
}

TEST_F(OrderingStepsTest, SampleDrawsUnitsOfBulk) {
  const struct {
    const char* name;
    rb::Traversal traversal;
    Texts results;
    bool paths = true;
  } cases[] = {
      {"an amount of 0", v().sample(0), {}},
      {"a negative amount samples nothing", v().sample(-1), {}},
      {"an amount covering the batch", v({"1", "2"}).sample(5).values({"name"}), {"marko", "vadas"}},
      {"all units exactly", v({"1", "2", "4"}).sample(3).values({"name"}), {"marko", "vadas", "josh"}},
      {"part of one bulk", inject({val(1), val(1), val(1), val(1), val(1)}).barrier().sample(2),
       {"1 x2"}, false},
      {"weight 0 is never drawn",
       inject({val(0), val(0), val(5)}).sample(1).by(__().identity()), {"5"}},
      {"weight 0 is not drawn when all fit", inject({val(0), val(5)}).sample(2).by(__().identity()),
       {"5"}},
      {"all weights 0 draw nothing when all fit", inject({val(0), val(0)}).sample(2).by(__().identity()),
       {}},
      {"no weight left draws nothing", inject({val(0), val(0), val(0)}).sample(2).by(__().identity()),
       {}},
      {"those without a weight are no candidates", v().sample(10).by("age").count(), {"4"}},
      {"a negative weight", inject({val(-1)}).sample(1).by(__().identity()),
       {"error: The sample() step weighs each traverser by its by() value, which must be a number "
        "of at least 0, but got -1"}},
      {"a text weight", inject({val("x")}).sample(1).by(__().identity()),
       {"error: The sample() step weighs each traverser by its by() value, which must be a number "
        "of at least 0, but got string"}},
      {"two weights", v().sample(1).by("a").by("b"),
       {"error: `sample()` cannot use its by() #2: sample() takes at most one by() modulator, "
        "the weight"}},
      {"an order is no weight", v().sample(1).by(by_order(Order::kDesc)),
       {"error: `sample()` cannot use its by() #1: an order or Count is not a weight; sample() "
        "weighs each traverser by a property, T.id/T.label or a traversal"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.traversal, c.paths), c.results) << c.name;
  EXPECT_EQ(form(v().sample(2).by("weight")), "sample(2).by(\"weight\")");
}

TEST_F(OrderingStepsTest, SamplesFollowTheSeed) {
  const rb::Traversal sampled = v().sample(3).values({"name"});
  const rb::Traversal weighted = rb::e().sample(2).by("weight").count();
  f_.ctx.options.random_seed = 42;
  const Texts first = run(sampled);
  f_.ctx = TraversalContext();
  f_.ctx.attach_graph(f_.graph());
  f_.ctx.options.random_seed = 42;
  EXPECT_EQ(run(sampled), first);
  EXPECT_EQ(first, (Texts{"vadas", "josh", "ripple"}));
  EXPECT_EQ(run(weighted), (Texts{"2"}));
}

// A weighted sample draws each unit in proportion to its weight among the
// units left: the share of each outcome matches that law on both roads
// (one unit at a time up to a draw per candidate, waiting times beyond).
TEST_F(OrderingStepsTest, WeightedSamplesFollowTheirLaw) {
  f_.ctx.options.random_seed = 5;
  constexpr int kTrials = 20000;
  // Two of three single units weighing 1, 2 and 3: how often each is left.
  std::array<int, 3> left_out{};
  for (int i = 0; i < kTrials; ++i) {
    Result<std::vector<std::uint64_t>> d = sample_weighted_units(f_.ctx, {1, 1, 1}, {1, 2, 3}, 2);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ((*d)[0] + (*d)[1] + (*d)[2], 2u);
    for (std::size_t k = 0; k < 3; ++k) left_out[k] += (*d)[k] == 0 ? 1 : 0;
  }
  const double left_out_law[] = {7.0 / 12, 4.0 / 15, 3.0 / 20};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(static_cast<double>(left_out[k]) / kTrials, left_out_law[k], 0.015) << k;
  }
  // Four of three units weighing 1 and three weighing 3: how many light ones.
  std::array<int, 4> light{};
  for (int i = 0; i < kTrials; ++i) {
    Result<std::vector<std::uint64_t>> d = sample_weighted_units(f_.ctx, {3, 3}, {1, 3}, 4);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ((*d)[0] + (*d)[1], 4u);
    ++light[(*d)[0]];
  }
  const double light_law[] = {0.0, 0.6045454545, 0.3688311688, 0.0266233766};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(static_cast<double>(light[k]) / kTrials, light_law[k], 0.015) << k;
  }
  // Many units: the light share of half the units approaches 1 - x, where
  // x + x^3 = 1 (units arrive at rates 1 and 3; half have come at time t
  // where e^-t + e^-3t = 1).
  double light_share = 0;
  constexpr int kLarge = 40;
  for (int i = 0; i < kLarge; ++i) {
    Result<std::vector<std::uint64_t>> d =
        sample_weighted_units(f_.ctx, {100'000, 100'000}, {1, 3}, 100'000);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ((*d)[0] + (*d)[1], 100'000u);
    light_share += static_cast<double>((*d)[0]) / 100'000 / kLarge;
  }
  EXPECT_NEAR(light_share, 0.3176722, 0.002);
  // Weight 0 is never drawn; when the weighted units run out, fewer come back.
  Result<std::vector<std::uint64_t>> d = sample_weighted_units(f_.ctx, {5, 7, 2}, {0, 1, 0}, 9);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (std::vector<std::uint64_t>{0, 7, 0}));
  d = sample_weighted_units(f_.ctx, {5, 7}, {0, 1}, 1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (std::vector<std::uint64_t>{0, 1}));
}

// Weighted draws cost time for their candidates, not for candidates times
// units: many candidates, and merged bulks of 10^12. The deadline only
// stops a road that is candidates times units (hours here), so it is wide
// enough for a sanitized build on a loaded machine.
TEST_F(OrderingStepsTest, WeightedSamplesTakeTimeForTheirCandidates) {
  f_.ctx.options.timeout = ClockTime::from_millis(120'000);
  f_.ctx.start_interruption();
  std::vector<Value> numbers;
  for (int i = 0; i < 100'000; ++i) numbers.push_back(val(i % 7));
  EXPECT_EQ(run(inject(numbers).sample(50'000).by(__().identity()).count()), (Texts{"50000"}));

  Result<Pipeline> p = rb::compile(inject({val(1)}).sample(1'000'000'000'000LL).by(__().identity()));
  ASSERT_TRUE(p.has_value());
  const FlatBarrierStep* sample = nullptr;
  for (const PipelineEntry& e : *p) {
    if (const auto* s = e.as<SampleStep>()) sample = s;
  }
  ASSERT_NE(sample, nullptr);
  TraverserBatch huge;
  huge.push_back(GraphFixture::holding(value::TraverserValue::computed(val(1)), 1'000'000'000'000ULL));
  huge.push_back(GraphFixture::holding(value::TraverserValue::computed(val(3)), 1'000'000'000'000ULL));
  f_.ctx.bulk_above_one = true;
  Result<TraverserBatch> out = sample->process(f_.ctx, std::move(huge));
  ASSERT_TRUE(out.has_value()) << message(out.error());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].bulk + (*out)[1].bulk, 1'000'000'000'000ULL);
  // The light share as above, within a few standard deviations (about 10^6).
  EXPECT_NEAR(static_cast<double>((*out)[0].bulk), 317'672'200'000.0, 2e7);
}

TEST_F(OrderingStepsTest, HugeSamplesUseMemoryForTheirCandidatesOnly) {
  // A thousand units short of everything draws the thousand to leave out.
  std::vector<std::uint64_t> units = {1'000'000'000'000ULL, 3, 1'000'000'000'000ULL};
  Result<std::vector<std::uint64_t>> kept =
      sample_distinct_units(f_.ctx, units, 2'000'000'000'003ULL - 1000);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)[0] + (*kept)[1] + (*kept)[2], 2'000'000'000'003ULL - 1000);
  // sample(10^12) of twice as many units takes time for its two
  // candidates, not for its units: well inside a time-out of seconds.
  TraverserBatch huge;
  huge.push_back(f_.at_v("1", 1'000'000'000'000ULL));
  huge.push_back(f_.at_v("2", 1'000'000'000'000ULL));
  f_.ctx.options.timeout = ClockTime::from_millis(5000);
  f_.ctx.start_interruption();
  f_.ctx.bulk_above_one = true;
  Result<TraverserBatch> out = SampleStep(1'000'000'000'000ULL).process(f_.ctx, std::move(huge));
  ASSERT_TRUE(out.has_value()) << message(out.error());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].bulk + (*out)[1].bulk, 1'000'000'000'000ULL);
  // Half of each, within a few standard deviations (about 350,000).
  EXPECT_LT(std::llabs(static_cast<long long>((*out)[0].bulk) - 500'000'000'000LL), 5'000'000LL);
}

}  // namespace
}  // namespace knotwarden::traversal::step
