/*
 * Takes math() equations from text to number: each test fills a FakeScope, compiles the text and
 * hands text, program and scope to bind_math_variables. Three outcomes are told apart: a number,
 * an empty optional for a dropped traverser, and an error carrying a MathExpression record. run
 * produces the result, value_of unwraps a number from it and failure unwraps the record. Names are
 * looked up in the current map, then in the side effects, then in the step labels, and the tests
 * pin this order by binding one name in two places.
 */
#include "knotwarden/value/math_expr/math_eval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/math_expr/parser.hpp"

namespace knotwarden::value {
namespace {

TraverserValue num(std::int64_t i) { return TraverserValue::computed(Value::integer(i)); }
TraverserValue flt(double d) { return TraverserValue::computed(Value::float64(d)); }

// A traverser with a current value, by() modulators, side effects, path
// labels and a graph of vertices by slot.
class FakeScope final : public MathScope {
 public:
  using Fn = std::function<std::optional<TraverserValue>(const TraverserValue&)>;
  TraverserValue cur;
  std::vector<Fn> mods;
  // std::less<> lets find take the string_view as it is, without building a std::string first.
  std::map<std::string, TraverserValue, std::less<>> side_effects;
  std::map<std::string, TraverserValue, std::less<>> labels;
  std::map<std::uint32_t, PropertyMap> vertices;

  const TraverserValue& current() const override { return cur; }
  std::size_t modulator_count() const override { return mods.size(); }
  // The index is not checked, so callers must keep it below modulator_count(). An empty optional
  // means that the modulator has no value for this traverser.
  Result<std::optional<TraverserValue>> project(std::size_t i, const TraverserValue& v) override {
    return mods[i](v);
  }
  std::optional<TraverserValue> side_effect(std::string_view name) override {
    const auto it = side_effects.find(name);
    return it == side_effects.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<TraverserValue> path_label(std::string_view name) override {
    const auto it = labels.find(name);
    return it == labels.end() ? std::nullopt : std::optional(it->second);
  }
  // Two lookups, first the vertex by slot and then the key. An absent vertex or key gives nullopt,
  // which is not the same as a property that exists and holds null.
  std::optional<Value> property_value(const TraverserValue& p) const override {
    const auto* vp = p.as_vertex_property();
    if (vp == nullptr) return std::nullopt;
    const auto it = vertices.find(vp->vertex.slot);
    if (it == vertices.end()) return std::nullopt;
    const Value* v = it->second.find(vp->key.view());
    return v != nullptr ? std::optional(*v) : std::nullopt;
  }
  // The pointer leads into the vertices map, so it holds only while that entry stays in place.
  const PropertyMap* element_properties(const TraverserValue& e) const override {
    const auto* v = e.as_vertex();
    if (v == nullptr) return nullptr;
    const auto it = vertices.find(v->slot);
    return it == vertices.end() ? nullptr : &it->second;
  }
};

// Compiles afresh on each call, so a test can change the scope and run the same text again.
Result<std::optional<double>> run(const std::string& expr, FakeScope& scope) {
  auto program = compile_math_expr(expr);
  EXPECT_TRUE(program.has_value()) << expr;
  return bind_math_variables(expr, *program, scope);
}

// Returns NaN after a failed check; NaN equals nothing, so the caller's EXPECT_EQ fails as well
// instead of comparing a made-up number.
double value_of(const std::string& expr, FakeScope& scope) {
  auto r = run(expr, scope);
  EXPECT_TRUE(r.has_value()) << expr << ": " << (r ? "" : r.error()->message());
  EXPECT_TRUE(r && r->has_value()) << expr;
  return r && *r ? **r : std::nan("");
}

// The reference leads into the error that r holds, so callers keep r in a named variable while
// they use the record. The static empty record gives a valid reference to return when a check has
// failed.
const error::TraverserError::MathExpression& failure(const Result<std::optional<double>>& r) {
  static const error::TraverserError::MathExpression none{};
  EXPECT_FALSE(r.has_value());
  if (r) return none;
  const auto* rec = r.error()->get_if<error::TraverserError::MathExpression>();
  EXPECT_NE(nullptr, rec);
  return rec != nullptr ? *rec : none;
}

// Vertex 1 with age 29 (int), weight 70.5, name, tags [a, b], nothing else.
FakeScope vertex_scope() {
  FakeScope s;
  PropertyMap props;
  props.insert("age", Value::integer(29));
  props.insert("weight", Value::float64(70.5));
  props.insert("name", string_value_from_text("marko"));
  props.insert("flag", Value::boolean(true));
  // The key is present with a null value, so `_.nothing` must be reported as null and not as a
  // missing key.
  props.insert("nothing", Value::null());
  ValueList tags;
  tags.push_back(string_value_from_text("a"));
  tags.push_back(string_value_from_text("b"));
  props.insert("tags", Value::list(std::move(tags)));
  // The key 1 has to match the slot of the VertexRef below, or each property read would find no
  // vertex.
  s.vertices[1] = std::move(props);
  s.cur = TraverserValue::vertex(VertexRef{1, 1});
  return s;
}

TEST(MathBind, CurrentValueAndArithmetic) {
  FakeScope s;
  s.cur = num(7);
  // Negation binds tighter (5000) than % (1000), so this is (-7) % 3. The remainder takes the sign
  // of the dividend, hence -1 and not 2.
  EXPECT_EQ(-1, value_of("-_ % 3", s));
  EXPECT_EQ(14, value_of("(_ + 1) * 2 - 2", s));
  // 2^53 + 1 has no exact double; the conversion rounds it to the even neighbour 2^53 =
  // 9007199254740992.
  s.cur = num((std::int64_t{1} << 53) + 1);
  EXPECT_EQ(9007199254740992.0, value_of("_", s));
}

TEST(MathBind, DivisionByZeroPointsAtTheOperator) {
  FakeScope s;
  s.cur = num(3);
  const auto r = run("_ / 0", s);
  const auto& rec = failure(r);
  EXPECT_NE(nullptr, rec.kind.get_if<error::MathError::DivisionByZero>());
  EXPECT_EQ("Division by zero!", rec.message);
  // The `/` is at byte 2 counted from 0, while the column counts characters from 1 and so is 3.
  EXPECT_EQ(2u, rec.offset);
  EXPECT_EQ(3u, rec.column);
  EXPECT_EQ(1u, rec.width);
  EXPECT_EQ("_ / 0", rec.expr);
  // A NaN divisor does not compare equal to zero, so it passes the zero check and the result is
  // NaN, not an error.
  s.cur = flt(std::nan(""));
  EXPECT_TRUE(std::isnan(value_of("1 / _", s)));
}

TEST(MathBind, VariablesReadThroughAccessPaths) {
  FakeScope s = vertex_scope();
  EXPECT_EQ(29.0, value_of("_.age", s));
  EXPECT_EQ(99.5, value_of("_.age + _.weight", s));

  struct Case {
    std::string expr;
    std::string message;
    std::uint64_t offset, width;
    int kind;  // MathError alternative
  };
  // These are positions among the MathError alternatives, compared with kind.tag() below; they
  // must follow any reordering of those alternatives.
  const int kBadPath = 3, kNotANumber = 4, kNull = 5;
  // Offset and width cover the variable only up to the segment that failed: `_.height.x` stops at
  // `_.height`, 8 characters, and `_.name` in `1 + _.name` starts at byte 4 with width 6. When the
  // whole path resolves but ends in something other than a number, as `_.tags[0]` does with "a",
  // the kind changes from kBadPath to kNotANumber.
  const Case cases[] = {
      {"_", "the variable _ for math() must resolve to a number, but it is a vertex", 0, 1,
       kNotANumber},
      {"1 + _.name", "the variable _.name for math() must resolve to a number, but it is a string",
       4, 6, kNotANumber},
      {"_.flag", "the variable _.flag for math() must resolve to a number, but it is a boolean", 0,
       6, kNotANumber},
      {"_.nothing", "the variable _.nothing for math() must resolve to a number, but it is null",
       0, 9, kNull},
      {"_.tags[5]",
       "_.tags[5] leads to no value: index 5 is out of range for a list of 2 elements", 0, 9,
       kBadPath},
      {"_.tags[-3]",
       "_.tags[-3] leads to no value: index -3 is out of range for a list of 2 elements", 0, 10,
       kBadPath},
      {"_.age.x", "_.age.x leads to no value: a number has no key 'x'", 0, 7, kBadPath},
      {"_.age[0] + 1", "_.age[0] leads to no value: a number has no index 0", 0, 8, kBadPath},
      {"_.tags.first", "_.tags.first leads to no value: a list has no key 'first'", 0, 12, kBadPath},
      {"_.height.x",
       "_.height leads to no value: no key 'height'; the available keys are: age, weight, name, "
       "flag, nothing, tags",
       0, 8, kBadPath},
      {"_[0]", "_[0] leads to no value: a vertex has no index 0", 0, 4, kBadPath},
      {"_.tags[0]", "the variable _.tags[0] for math() must resolve to a number, but it is a string",
       0, 9, kNotANumber},
  };
  for (const auto& c : cases) {
    const auto r = run(c.expr, s);
    const auto& rec = failure(r);
    EXPECT_EQ(c.message, rec.message) << c.expr;
    EXPECT_EQ(c.offset, rec.offset) << c.expr;
    EXPECT_EQ(c.width, rec.width) << c.expr;
    EXPECT_EQ(static_cast<std::size_t>(c.kind), rec.kind.tag()) << c.expr;
  }
  // Besides the message, the record keeps the path and the actual type as separate fields.
  const auto r = run("_.name", s);
  const auto* nan = failure(r).kind.get_if<error::MathError::NotANumber>();
  ASSERT_NE(nullptr, nan);
  EXPECT_EQ("_.name", nan->path);
  EXPECT_EQ("string", nan->actual);
}

TEST(MathBind, PropertyReferencesResolveToTheirCurrentValue) {
  FakeScope s = vertex_scope();
  // The current value is a reference made of key and vertex; the number 29 comes from the scope's
  // property_value.
  s.cur = TraverserValue::vertex_property("age", VertexRef{1, 1}, true);
  EXPECT_EQ(29.0, value_of("_", s));
  // The vertex has no such key, so property_value answers nullopt. Read bare, that counts as null;
  // with a path after it, the error is about the path instead.
  s.cur = TraverserValue::vertex_property("gone", VertexRef{1, 1}, true);
  auto r = run("_", s);
  EXPECT_NE(nullptr, failure(r).kind.get_if<error::MathError::Null>());
  r = run("_.x", s);
  EXPECT_EQ("_.x leads to no value: the property it reads does not exist", failure(r).message);
}

TEST(MathBind, NamesFromMapsSideEffectsAndLabels) {
  FakeScope s;
  PropertyMap m;
  m.insert("x", Value::integer(2));
  // A map key named e must win over the constant e, so the sum below takes 10 and not 2.718.
  m.insert("e", Value::integer(10));
  s.cur = TraverserValue::computed(Value::object(std::move(m)));
  s.side_effects.emplace("x", num(100));  // the map key wins
  s.side_effects.emplace("y", num(3));
  s.labels.emplace("y", num(1000));  // the side effect wins
  s.labels.emplace("z", num(5));
  // The losing values are large, so a wrong order is easy to spot: 20 is right, 118 means that x
  // came from the side effect, and 1017 that y came from the label.
  EXPECT_EQ(2 + 3 + 5 + 10, value_of("x + y + z + e", s));

  // A record of project() and an object traverser value are maps too.
  auto keys = std::make_shared<const RecordKeys>(RecordKeys{"a", "b"});
  // Keys and values pair up by position: a is 4 and b is 6.
  s.cur = TraverserValue::record(keys, {num(4), num(6)});
  EXPECT_EQ(24, value_of("a * b", s));
  TraverserValueMap obj;
  obj.insert(TraverserValue::computed(string_value_from_text("k")), num(9));
  s.cur = TraverserValue::object(std::move(obj));
  EXPECT_EQ(9, value_of("k", s));
}

TEST(MathBind, ConstantsYieldToBindings) {
  FakeScope s;
  // The current value is a number, not a map, so e and pi are found nowhere and fall back to their
  // constants.
  s.cur = num(0);
  EXPECT_EQ(2.718281828459045, value_of("e", s));
  // With the fallback there is no value to walk into, so the path `.x` has no effect.
  EXPECT_EQ(2.718281828459045, value_of("e.x", s));
  EXPECT_EQ(3.141592653589793, value_of("pi", s));
  s.labels.emplace("e", num(4));
  EXPECT_EQ(4, value_of("e", s));
}

TEST(MathBind, UnknownVariableAtItsFirstOccurrence) {
  FakeScope s;
  s.cur = num(1);
  // Binding comes before evaluation: the division is never reached.
  auto r = run("1 / 0 + yy * yy", s);
  const auto& rec = failure(r);
  EXPECT_EQ("variable 'yy' is not '_', a key of the current map, a side effect or a step label",
            rec.message);
  EXPECT_EQ(8u, rec.offset);
  EXPECT_EQ(2u, rec.width);
  ASSERT_NE(nullptr, rec.kind.get_if<error::MathError::UnknownVariable>());
  EXPECT_EQ("yy", rec.kind.get_if<error::MathError::UnknownVariable>()->name);
}

TEST(MathBind, ModulatorsTakeNamesInTurn) {
  FakeScope s = vertex_scope();
  // The three labels hold the same vertex, so the terms can differ only through the modulator each
  // one gets.
  s.labels.emplace("a", TraverserValue::vertex(VertexRef{1, 1}));
  s.labels.emplace("b", TraverserValue::vertex(VertexRef{1, 1}));
  s.labels.emplace("c", TraverserValue::vertex(VertexRef{1, 1}));
  // Builds a modulator that reads one property and answers nullopt if it is missing. It captures s
  // by reference, so s must outlive the modulators stored in it.
  auto by = [&s](const char* key) {
    return [&s, key](const TraverserValue& v) -> std::optional<TraverserValue> {
      const PropertyMap* p = s.element_properties(v);
      const Value* f = p != nullptr ? p->find(key) : nullptr;
      if (f == nullptr) return std::nullopt;
      return TraverserValue::computed(*f);
    };
  };
  // Two modulators serve three names, so the third name starts again at the first: 29 + 70.5 + 29
  // = 128.5.
  s.mods = {by("age"), by("weight")};
  // a and c through age, b through weight.
  EXPECT_EQ(29 + 70.5 + 29, value_of("a + b + c", s));
  // _ goes through its modulator too.
  s.mods = {by("weight")};
  EXPECT_EQ(70.5, value_of("_", s));
  // A modulator without a value drops the traverser.
  s.mods = {by("missing")};
  const auto r = run("_ + 1", s);
  // A drop is a success without a number: the outer result has a value, the inner optional is
  // empty, and `+ 1` does not matter.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(MathBind, ManyNamesUseHeapBindings) {
  FakeScope s;
  PropertyMap m;
  std::string expr;
  // Twelve distinct names v0 to v11 with the values 0 to 11, which add up to 66.
  for (int i = 0; i < 12; ++i) {
    m.insert("v" + std::to_string(i), Value::integer(i));
    expr += (i ? " + v" : "v") + std::to_string(i);
  }
  s.cur = TraverserValue::computed(Value::object(std::move(m)));
  EXPECT_EQ(66, value_of(expr, s));
}

TEST(MathBind, DeepStacksUseTheHeap) {
  FakeScope s;
  s.cur = num(1);
  std::string expr = "_";
  // Each pass leaves one more left operand waiting while the inner part runs. The stack grows to
  // 41 numbers, beyond the 32 that the machine keeps inline, and the sum is 41 ones.
  for (int i = 0; i < 40; ++i) expr = "(_ + " + expr + ")";
  EXPECT_EQ(41, value_of(expr, s));
}

}  // namespace
}  // namespace knotwarden::value
