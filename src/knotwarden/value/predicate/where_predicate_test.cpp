#include "knotwarden/value/predicate/where_predicate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "knotwarden/value/predicate/internal/fake_predicate_context_for_testing.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::value {
namespace {

using namespace test_values;

using Op = PredicateOperand;


// A side effect as one value, as a plain value or as a list of items.
class FakeSideEffect : public SideEffectView {
 public:
  static FakeSideEffect plain(Value v) {
    FakeSideEffect s;
    s.plain_ = std::move(v);
    return s;
  }
  static FakeSideEffect items(std::vector<TraverserValue> items) {
    FakeSideEffect s;
    s.items_ = std::move(items);
    return s;
  }
  const Value* single_plain_value() const override { return plain_ ? &*plain_ : nullptr; }
  Result<TraverserValue> as_traverser_value() const override {
    if (plain_) return traverser_value_from_value_ref(*plain_);
    return TraverserValue::array(items_);
  }
  Result<bool> any_item(const ItemVisitor& visit) const override {
    if (plain_) {
      if (const ValueList* l = plain_->as_list()) {
        for (const Value& v : *l) {
          KW_ASSIGN_OR_RETURN(const bool hit, visit(TraverserValue::computed(clone_value(v))));
          if (hit) return true;
        }
        return false;
      }
      return visit(TraverserValue::computed(clone_value(*plain_)));
    }
    for (const TraverserValue& item : items_) {
      KW_ASSIGN_OR_RETURN(const bool hit, visit(item));
      if (hit) return true;
    }
    return false;
  }

 private:
  std::optional<Value> plain_;
  std::vector<TraverserValue> items_;
};

class FakeWhere : public WhereContext {
 public:
  explicit FakeWhere(const internal::FakePredicateContext& g) : g_(g) {}
  const PredicateContext& predicate_context() const override { return g_; }
  const SideEffectView* side_effect(std::string_view name) const override {
    const auto it = side_effects.find(std::string(name));
    return it == side_effects.end() ? nullptr : &it->second;
  }
  std::size_t by_count() const override { return by.size(); }
  Result<std::optional<TraverserValue>> project_by(std::size_t i,
                                                   const TraverserValue& v) const override {
    calls.push_back(i);
    return by[i](v);
  }

  std::map<std::string, FakeSideEffect> side_effects;
  std::vector<std::function<std::optional<TraverserValue>(const TraverserValue&)>> by;
  mutable std::vector<std::size_t> calls;

 private:
  const internal::FakePredicateContext& g_;
};

class WherePredicateTest : public ::testing::Test {
 protected:
  WherePredicateTest() : w(g) {
    marko = g.add_vertex("v1", {"person"}, Props({{"age", Value::integer(29)}, {"x", Str("mx")}, {"y", Str("my")}}));
    josh = g.add_vertex("v2", {"person"}, Props({{"age", Value::integer(32)}, {"x", Str("jx")}, {"y", Str("jy")}}));
    lop = g.add_vertex("v3", {"software"}, Props({}));
    g.label_path(kPath, "a", TraverserValue::vertex(marko));
  }

  // A by() over a property key: the vertex's property, or nothing.
  std::function<std::optional<TraverserValue>(const TraverserValue&)> by_key(std::string key) {
    return [this, key](const TraverserValue& v) -> std::optional<TraverserValue> {
      const VertexRef* r = v.as_vertex();
      if (r == nullptr) return std::nullopt;
      const Value* p = g.vertex_property(*r, key);
      if (p == nullptr) return std::nullopt;
      return TraverserValue::computed(clone_value(*p));
    };
  }

  std::string run(const Predicate& p, const TraverserValue& current, PathRef path = kPath) {
    const auto r = test_where_predicate(p, w, current, path);
    if (!r) return "error: " + r.error()->message();
    switch (*r) {
      case PredicateVerdict::kTrue: return "true";
      case PredicateVerdict::kFalse: return "false";
      case PredicateVerdict::kUnproductive: return "unproductive";
    }
    return "?";
  }

  static constexpr PathRef kPath = 3;
  internal::FakePredicateContext g;
  FakeWhere w;
  VertexRef marko, josh, lop;
};

TEST_F(WherePredicateTest, PathLabelsWithoutBy) {
  const TraverserValue v1 = TraverserValue::vertex(marko);
  const TraverserValue v2 = TraverserValue::vertex(josh);
  EXPECT_EQ(run(Predicate::neq(Op::string("a")), v1), "false");
  EXPECT_EQ(run(Predicate::neq(Op::string("a")), v2), "true");
  EXPECT_EQ(run(Predicate::eq(Op::string("a")), v1), "true");
  // Order comparisons with a labelled vertex are false, not errors.
  EXPECT_EQ(run(Predicate::gt(Op::string("a")), v2), "false");
  // No label, no side effect: the literal text, a vertex by its id.
  EXPECT_EQ(run(Predicate::eq(Op::string("v2")), v2), "true");
  EXPECT_EQ(run(Predicate::eq(Op::string("x")), v2), "false");
  EXPECT_EQ(run(Predicate::eq(Op::string("x")), TraverserValue::computed(Str("x"))), "true");
  // A labelled scalar becomes the operand.
  g.label_path(kPath, "n", TraverserValue::computed(Value::integer(5)));
  EXPECT_EQ(run(Predicate::lt(Op::string("n")), TraverserValue::computed(Value::float64(4.5))), "true");
  EXPECT_EQ(run(Predicate::gte(Op::string("n")), TraverserValue::computed(Value::integer(4))), "false");
}

TEST_F(WherePredicateTest, ByProjectsBothSides) {
  w.by.push_back(by_key("age"));
  const Predicate gt_a = Predicate::gt(Op::string("a"));
  EXPECT_EQ(run(gt_a, TraverserValue::vertex(josh)), "true");   // 32 > 29
  EXPECT_EQ(run(gt_a, TraverserValue::vertex(marko)), "false");  // 29 > 29
  EXPECT_EQ(run(gt_a, TraverserValue::vertex(lop)), "unproductive");
  EXPECT_EQ(run(Predicate::not_(gt_a), TraverserValue::vertex(lop)), "unproductive");
  EXPECT_EQ(run(Predicate::not_(gt_a), TraverserValue::vertex(marko)), "true");
}

TEST_F(WherePredicateTest, ByRingFollowsScopeKeys) {
  g.label_path(kPath, "b", TraverserValue::vertex(josh));
  w.by.push_back(by_key("x"));
  w.by.push_back(by_key("y"));
  const Predicate p = Predicate::and_(Predicate::eq(Op::string("a")), Predicate::eq(Op::string("b")));
  EXPECT_EQ(count_scope_keys(p), 2u);
  // Current (x) vs a (y): "mx" != "my", so the And stops at the first leaf.
  EXPECT_EQ(run(p, TraverserValue::vertex(marko)), "false");
  EXPECT_EQ(w.calls, (std::vector<std::size_t>{0, 1}));
  // With neq, both leaves run: current by x, a by y, current by x, b by x again.
  w.calls.clear();
  const Predicate q = Predicate::and_(Predicate::neq(Op::string("a")), Predicate::eq(Op::string("b")));
  EXPECT_EQ(run(q, TraverserValue::vertex(josh)), "true");
  EXPECT_EQ(w.calls, (std::vector<std::size_t>{0, 1, 0, 0}));
}

// A right child skipped inside the tree still counts its scope keys, so the
// leaves after it take the by() the whole tree's order gives them.
TEST_F(WherePredicateTest, SkippedChildrenKeepTheByRing) {
  w.by.push_back(by_key("x"));
  w.by.push_back(by_key("y"));
  const Predicate p = Predicate::and_(
      Predicate::or_(Predicate::neq(Op::string("a")), Predicate::eq(Op::string("b"))),
      Predicate::neq(Op::string("a")));
  EXPECT_EQ(count_scope_keys(p), 3u);
  // "mx" != "my" holds, the or() skips eq("b"), and the last leaf is scope
  // key 2: the label through by() (2 + 1) mod 2.
  EXPECT_EQ(run(p, TraverserValue::vertex(marko)), "true");
  EXPECT_EQ(w.calls, (std::vector<std::size_t>{0, 1, 0, 1}));
}

// Far past the compiler's bound, as code built on the value area could
// build them: a chain of not() and a left-leaning and() / or() ladder.
TEST_F(WherePredicateTest, DeepTreesAreTestedWithoutRecursion) {
  constexpr std::size_t kDepth = 200000;
  Predicate nots = Predicate::eq(Op::string("a"));
  for (std::size_t i = 0; i < kDepth; ++i) nots = Predicate::not_(std::move(nots));
  EXPECT_EQ(run(nots, TraverserValue::vertex(marko)), "true");
  EXPECT_EQ(run(nots, TraverserValue::vertex(josh)), "false");
  Predicate ladder = Predicate::eq(Op::string("a"));
  for (std::size_t i = 0; i < kDepth; ++i) {
    ladder = i % 2 == 0 ? Predicate::and_(std::move(ladder), Predicate::neq(Op::string("zz")))
                        : Predicate::or_(std::move(ladder), Predicate::eq(Op::string("v3")));
  }
  EXPECT_EQ(count_scope_keys(ladder), kDepth + 1);
  EXPECT_EQ(run(ladder, TraverserValue::vertex(marko)), "true");
  EXPECT_EQ(run(ladder, TraverserValue::vertex(lop)), "true");
  EXPECT_EQ(run(ladder, TraverserValue::vertex(josh)), "false");
}

TEST_F(WherePredicateTest, UnproductiveSecondByDropsTheOr) {
  w.by.push_back(by_key("age"));
  w.by.push_back(by_key("nothing"));
  const Predicate p = Predicate::or_(Predicate::eq(Op::string("a")), Predicate::eq(Op::string("b")));
  g.label_path(kPath, "b", TraverserValue::vertex(josh));
  EXPECT_EQ(run(p, TraverserValue::vertex(josh)), "unproductive");
}

TEST_F(WherePredicateTest, SideEffects) {
  w.side_effects.emplace("x", FakeSideEffect::items({TraverserValue::vertex(marko), TraverserValue::vertex(josh)}));
  w.side_effects.emplace("five", FakeSideEffect::plain(Value::integer(5)));
  ValueList l;
  l.push_back(Value::integer(1));
  l.push_back(Value::integer(2));
  w.side_effects.emplace("list", FakeSideEffect::plain(Value::list(std::move(l))));
  w.side_effects.emplace("a", FakeSideEffect::items({TraverserValue::vertex(josh)}));

  const TraverserValue v1 = TraverserValue::vertex(marko);
  const TraverserValue v3 = TraverserValue::vertex(lop);
  EXPECT_EQ(run(Predicate::without({Op::string("x")}), v1), "false");
  EXPECT_EQ(run(Predicate::without({Op::string("x")}), v3), "true");
  EXPECT_EQ(run(Predicate::within({Op::string("x")}), v1), "true");
  // Two operands are literal texts.
  EXPECT_EQ(run(Predicate::without({Op::string("x"), Op::string("y")}), TraverserValue::computed(Str("x"))),
            "false");
  EXPECT_EQ(run(Predicate::without({Op::string("x"), Op::string("y")}), v1), "true");
  // A single number becomes the operand.
  EXPECT_EQ(run(Predicate::lt(Op::string("five")), TraverserValue::computed(Value::integer(3))), "true");
  EXPECT_EQ(run(Predicate::lt(Op::string("five")), TraverserValue::computed(Value::integer(7))), "false");
  // A list compares as a whole, and order tests on it are false.
  ValueList whole;
  whole.push_back(Value::integer(1));
  whole.push_back(Value::integer(2));
  const TraverserValue list_value = TraverserValue::computed(Value::list(std::move(whole)));
  EXPECT_EQ(run(Predicate::eq(Op::string("list")), list_value), "true");
  EXPECT_EQ(run(Predicate::eq(Op::string("list")), TraverserValue::computed(Value::integer(1))), "false");
  EXPECT_EQ(run(Predicate::lt(Op::string("list")), TraverserValue::computed(Value::integer(0))), "false");
  EXPECT_EQ(run(Predicate::within({Op::string("list")}), TraverserValue::computed(Value::integer(2))), "true");
  // "a" is both a path label and a side effect: comparisons take the label,
  // one-operand within takes the side effect.
  EXPECT_EQ(run(Predicate::eq(Op::string("a")), v1), "true");
  EXPECT_EQ(run(Predicate::within({Op::string("a")}), v1), "false");
  EXPECT_EQ(run(Predicate::within({Op::string("a")}), TraverserValue::vertex(josh)), "true");
  // Without a path, comparisons use the side effect, as a whole: a list of
  // one vertex is not that vertex.
  EXPECT_EQ(run(Predicate::eq(Op::string("a")), TraverserValue::vertex(josh), kNoPath), "false");
  EXPECT_EQ(run(Predicate::neq(Op::string("a")), TraverserValue::vertex(josh), kNoPath), "true");
  EXPECT_EQ(run(Predicate::gte(Op::string("five")), TraverserValue::computed(Value::integer(5)),
                kNoPath),
            "true");
}

TEST_F(WherePredicateTest, SideEffectItemsMatchAcrossKinds) {
  w.side_effects.emplace("ids", FakeSideEffect::items({TraverserValue::computed(Value::integer(29)),
                                                       TraverserValue::edge(EdgeRef{0, 1})}));
  // A property element is resolved and compared by value with a computed item.
  EXPECT_EQ(run(Predicate::within({Op::string("ids")}), TraverserValue::vertex_property("age", marko, true)),
            "true");
  EXPECT_EQ(run(Predicate::within({Op::string("ids")}), TraverserValue::vertex_property("age", josh, true)),
            "false");
  // A vertex never equals an edge item.
  EXPECT_EQ(run(Predicate::within({Op::string("ids")}), TraverserValue::vertex(VertexRef{0, 1})), "false");
}

TEST_F(WherePredicateTest, CompareWithPathValue) {
  const TraverserValue v1 = TraverserValue::vertex(marko);
  auto cmp = [&](PredicateKind k, const TraverserValue& x, const TraverserValue& y) {
    const auto r = compare_with_path_value(k, g, x, y);
    return r.has_value() && *r;
  };
  EXPECT_TRUE(cmp(PredicateKind::kEq, v1, v1));
  EXPECT_FALSE(cmp(PredicateKind::kLt, v1, v1));
  EXPECT_TRUE(cmp(PredicateKind::kNeq, TraverserValue::vertex(josh), v1));
  EXPECT_TRUE(cmp(PredicateKind::kLt, TraverserValue::computed(Value::float64(4.5)),
                  TraverserValue::computed(Value::integer(5))));
  EXPECT_TRUE(cmp(PredicateKind::kEq, TraverserValue::computed(Value::integer(29)),
                  TraverserValue::vertex_property("age", marko, true)));
}

}  // namespace
}  // namespace knotwarden::value
