/*
 * Pins down the truth values of predicates on plain values, on compressed strings that cannot be
 * decoded, and on label sets, together with the printed names of types. The small builders at the
 * top make the values and predicates, and most tests are tables whose rows carry a name that is
 * streamed into the failure message. Rows in one group often differ in a single detail, such as
 * the operand's kind or a bound, so that a change of rule shows up as one named row. Errors are
 * checked apart from answers: a row that expects false must still produce a result.
 */
#include "knotwarden/value/predicate/predicate_eval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/property_type.hpp"
#include "knotwarden/value/testing/damaged_text.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::value {
namespace {

using namespace test_values;

using Op = PredicateOperand;
using K = PredicateKind;

// NaN is neither less than, equal to nor greater than any number, so it exercises the incomparable
// outcome of the three-way comparison.
const double kPredicateNaN = std::numeric_limits<double>::quiet_NaN();

Value object_of(std::string_view key, Value v) {
  PropertyMap m;
  m.insert(ShortString(key), std::move(v));
  return Value::object(std::move(m));
}
// A detached vertex as a value: built from a property map like object_of, but of its own kind,
// which is why the type rows below expect it not to be a map.
Value vertex_record() {
  PropertyMap m;
  m.insert("id", Str("v1"));
  m.insert("label", Str("person"));
  return Value::vertex(std::move(m));
}
Value int_list(std::vector<int64_t> items) {
  ValueList l;
  for (const int64_t i : items) l.push_back(Value::integer(i));
  return Value::list(std::move(l));
}
// Packs the text into a compressed value, so that rows can show the same answers as for the plain
// string. A failed compression is reported here, but the record is dereferenced regardless.
Value compressed_text(const std::string& text) {
  auto rec = compress_text(CompressionSettings{1, nullptr}, text);
  EXPECT_TRUE(rec.has_value());
  return Value::compressed(std::move(*rec));
}
Predicate text_p(K kind, Op o) { return Predicate::unary(kind, std::move(o)); }
Predicate range(K kind, int64_t lo, int64_t hi) {
  return Predicate::range(kind, Op::integer(lo), Op::integer(hi));
}
// Compiles the pattern and wraps it as Regex, or as NotRegex when negated is set.
Predicate re(std::string_view pattern, bool negated = false) {
  auto compiled = build_regex(pattern);
  EXPECT_TRUE(compiled.has_value());
  return negated ? Predicate::not_regex(*compiled) : Predicate::regex(*compiled);
}

// One line of the truth table. It owns its value, which matters because the subject built during
// the test only refers to it.
struct Row {
  std::string name;
  Predicate p;
  Value v;
  bool want;
};

TEST(PredicateEval, TruthTable) {
  const std::string long_text(400, 'q');
  std::vector<Row> rows;
  auto add = [&](std::string name, Predicate p, Value v, bool want) {
    rows.push_back(Row{std::move(name), std::move(p), std::move(v), want});
  };
  // Numbers compare across kinds; texts never equal numbers.
  add("eq(1) on 1.0", Predicate::eq(Op::integer(1)), Value::float64(1.0), true);
  add("eq(1) on 1", Predicate::eq(Op::integer(1)), Value::integer(1), true);
  // Text and number are incomparable, so eq is false and neq, its flip, is true; no row converts
  // '1' to a number.
  add("eq('1') on 1", Predicate::eq(Op::string("1")), Value::integer(1), false);
  add("eq('1') on 1.0", Predicate::eq(Op::string("1")), Value::float64(1.0), false);
  add("neq('1') on 1", Predicate::neq(Op::string("1")), Value::integer(1), true);
  add("neq('1') on 1.0", Predicate::neq(Op::string("1")), Value::float64(1.0), true);
  add("eq(1) on '1'", Predicate::eq(Op::integer(1)), Str("1"), false);
  add("lt(3.5) on 3", Predicate::lt(Op::float64(3.5)), Value::integer(3), true);
  add("lt(10) on 2", Predicate::lt(Op::integer(10)), Value::integer(2), true);
  // The operand is 2^53 and the value 2^53 + 1. The latter has no exact double, so comparing
  // through doubles would round it to 2^53 and make gt false.
  add("exact int64 order", Predicate::gt(Op::integer(9007199254740992)),
      Value::integer(9007199254740993), true);
  // A boolean is not the number 1, though booleans do order among themselves, false before true.
  add("eq(true) on 1", Predicate::eq(Op::boolean(true)), Value::integer(1), false);
  add("lt(true) on false", Predicate::lt(Op::boolean(true)), Value::boolean(false), true);
  // NaN is equal to nothing, itself included.
  add("eq(NaN) on NaN", Predicate::eq(Op::float64(kPredicateNaN)), Value::float64(kPredicateNaN), false);
  // The only NaN row that is true: neq flips the failed equality, whereas lte and gte need a
  // positive order and get none.
  add("neq(NaN) on NaN", Predicate::neq(Op::float64(kPredicateNaN)), Value::float64(kPredicateNaN), true);
  add("lte(NaN) on 1", Predicate::lte(Op::float64(kPredicateNaN)), Value::integer(1), false);
  add("gte(1) on NaN", Predicate::gte(Op::integer(1)), Value::float64(kPredicateNaN), false);
  // Null equals only the null operand.
  add("eq(()) on null", Predicate::eq(Op::null()), Value::null(), true);
  add("neq(()) on null", Predicate::neq(Op::null()), Value::null(), false);
  add("eq(0) on null", Predicate::eq(Op::integer(0)), Value::null(), false);
  // Null compares equal to null, so the inclusive lte holds and the strict lt in the next row does
  // not.
  add("lte(()) on null", Predicate::lte(Op::null()), Value::null(), true);
  add("lt(()) on null", Predicate::lt(Op::null()), Value::null(), false);
  // Collections and records are comparable with nothing.
  add("lt(5) on list", Predicate::lt(Op::integer(5)), int_list({1}), false);
  add("lt(5) on map", Predicate::lt(Op::integer(5)), object_of("a", Value::integer(1)), false);
  add("lt(5) on record", Predicate::lt(Op::integer(5)), vertex_record(), false);
  // The list holds the very number 5 and still differs from it, because a list is compared as a
  // whole and not by its members.
  add("neq(5) on list", Predicate::neq(Op::integer(5)), int_list({5}), true);
  add("neq(5) on record", Predicate::neq(Op::integer(5)), vertex_record(), true);
  // Within does not look inside the tested list either: 1 and 2 are both members, yet the list
  // itself equals neither operand.
  add("within(1,2) on [1,2]", Predicate::within({Op::integer(1), Op::integer(2)}), int_list({1, 2}),
      false);
  add("without(1,2) on [1,2]", Predicate::without({Op::integer(1), Op::integer(2)}),
      int_list({1, 2}), true);
  // Guards against comparing a list through its printed form.
  add("eq('[1, 2]') on [1,2]", Predicate::eq(Op::string("[1, 2]")), int_list({1, 2}), false);
  // Lists of operands.
  add("within() on 1", Predicate::within({}), Value::integer(1), false);
  add("without() on 1", Predicate::without({}), Value::integer(1), true);
  // The text 'a' is incomparable with 2.0 and is passed over without an error; the integer 2 then
  // matches the double.
  add("within('a',2) on 2.0", Predicate::within({Op::string("a"), Op::integer(2)}),
      Value::float64(2.0), true);
  add("without('a',2) on 'a'", Predicate::without({Op::string("a"), Op::integer(2)}), Str("a"),
      false);
  // Ranges.
  add("inside(1,3) at 1", range(K::kInside, 1, 3), Value::integer(1), false);
  add("inside(1,3) at 2", range(K::kInside, 1, 3), Value::integer(2), true);
  add("inside(1,3) at 3", range(K::kInside, 1, 3), Value::integer(3), false);
  add("between(1,3) at 1", range(K::kBetween, 1, 3), Value::integer(1), true);
  add("between(1,3) at 3", range(K::kBetween, 1, 3), Value::integer(3), false);
  add("outside(1,3) at 0", range(K::kOutside, 1, 3), Value::integer(0), true);
  // Both bounds of outside are exclusive, so 1 and 3 lie neither inside nor outside the range.
  add("outside(1,3) at 1", range(K::kOutside, 1, 3), Value::integer(1), false);
  add("outside(1,3) at 2", range(K::kOutside, 1, 3), Value::integer(2), false);
  add("outside(1,3) at 3", range(K::kOutside, 1, 3), Value::integer(3), false);
  add("outside(1,3) at 4", range(K::kOutside, 1, 3), Value::integer(4), true);
  add("outside(1,3) at 'x'", range(K::kOutside, 1, 3), Str("x"), false);
  // Texts order by bytes, a proper prefix first.
  add("'ab' < 'abc'", Predicate::lt(Op::string("abc")), Str("ab"), true);
  add("'b' > 'abc'", Predicate::gt(Op::string("abc")), Str("b"), true);
  // The two UTF-8 bytes of this letter start with 0xC3, above 0x7A for 'z'. Comparing bytes as
  // signed chars would make 0xC3 negative and reverse the answer.
  add("'\xC3\xA9' > 'z'", Predicate::gt(Op::string("z")), Str("\xC3\xA9"), true);
  // Text tests.
  add("starting_with('') on 'x'", text_p(K::kStartingWith, Op::string("")), Str("x"), true);
  add("starting_with('') on ''", text_p(K::kStartingWith, Op::string("")), Str(""), true);
  // The empty prefix fits any text, but a number has no text at all, so even this pattern fails on
  // 5.
  add("starting_with('') on 5", text_p(K::kStartingWith, Op::string("")), Value::integer(5), false);
  add("not_starting_with('a') on 5", text_p(K::kNotStartingWith, Op::string("a")),
      Value::integer(5), true);
  add("not_starting_with('a') on null", text_p(K::kNotStartingWith, Op::string("a")),
      Value::null(), true);
  // The operand is a number here, not the value. It is not turned into the pattern '5', and the
  // negated row below therefore holds.
  add("starting_with(5) on '5'", text_p(K::kStartingWith, Op::integer(5)), Str("5"), false);
  add("not_starting_with(5) on '5'", text_p(K::kNotStartingWith, Op::integer(5)), Str("5"), true);
  add("starting_with('ab') on 'a'", text_p(K::kStartingWith, Op::string("ab")), Str("a"), false);
  add("ending_with('bc') on 'abc'", text_p(K::kEndingWith, Op::string("bc")), Str("abc"), true);
  add("not_ending_with('bc') on 'abc'", text_p(K::kNotEndingWith, Op::string("bc")), Str("abc"),
      false);
  add("containing('b') on 'abc'", text_p(K::kContaining, Op::string("b")), Str("abc"), true);
  add("not_containing('z') on 'abc'", text_p(K::kNotContaining, Op::string("z")), Str("abc"),
      true);
  add("containing('1') on 1", text_p(K::kContaining, Op::string("1")), Value::integer(1), false);
  // Regular expressions search anywhere.
  add("regex('b') on 'abc'", re("b"), Str("abc"), true);
  add("regex('^b') on 'abc'", re("^b"), Str("abc"), false);
  // A number is not formatted for a regex; without a text the search is false and its negation
  // true.
  add("regex('.') on 5", re("."), Value::integer(5), false);
  add("not_regex('.') on 5", re(".", true), Value::integer(5), true);
  add("not_regex('.') on record", re(".", true), vertex_record(), true);
  add("regex('^\\w+$') on '\xC3\xA9t\xC3\xA9'", re("^\\pL+$"), Str("\xC3\xA9t\xC3\xA9"), true);
  // Compressed strings compare and match by their text.
  add("eq on compressed", Predicate::eq(Op::string(long_text)), compressed_text(long_text), true);
  // The text is 400 times 'q', so 'q' is a proper prefix of it and orders first.
  add("gt on compressed", Predicate::gt(Op::string("q")), compressed_text(long_text), true);
  add("ending_with on compressed", text_p(K::kEndingWith, Op::string("qq")),
      compressed_text(long_text), true);
  // Anchored at both ends with an exact count, so a text cut short or padded while decoding would
  // not match.
  add("regex on compressed", re("^q{400}$"), compressed_text(long_text), true);
  // UUIDs order as 128-bit numbers.
  add("uuid lt", Predicate::lt(Op::uuid(Uuid128{1} << 64)), Value::uuid(Uuid128{1} << 63), true);
  add("uuid eq", Predicate::eq(Op::uuid(42)), Value::uuid(42), true);
  // The text spells the same UUID, 42 being 2a in hexadecimal, but a UUID and a text are different
  // kinds and never equal.
  add("uuid vs text", Predicate::eq(Op::string("00000000-0000-0000-0000-00000000002a")),
      Value::uuid(42), false);
  // Types.
  add("typeOf(LONG) on 1.0", Predicate::type_of(GType::int64_type()), Value::float64(1.0), false);
  add("typeOf(LONG) on 1", Predicate::type_of(GType::int64_type()), Value::integer(1), true);
  add("typeOf(NUMBER) on 1.0", Predicate::type_of(GType::shape(GType::Shape::kNumber)),
      Value::float64(1.0), true);
  add("typeOf(NUMBER) on 1", Predicate::type_of(GType::shape(GType::Shape::kNumber)),
      Value::integer(1), true);
  add("typeOf(NULL) on null", Predicate::type_of(GType::null_type()), Value::null(), true);
  add("typeOf(STRING) on compressed", Predicate::type_of(GType::string_type()),
      compressed_text(long_text), true);
  add("typeOf(MAP) on object", Predicate::type_of(GType::shape(GType::Shape::kMap)),
      object_of("a", Value::integer(1)), true);
  add("typeOf(LIST) on list", Predicate::type_of(GType::shape(GType::Shape::kList)),
      int_list({1}), true);
  // The element type takes part in the match: the same list [1] is an array of int64 and not an
  // array of strings.
  add("typeOf(array<int64>) on [1]",
      Predicate::type_of(GType::property(
          PropertyType::array_of(PropertyType::scalar(PropertyTypeKind::Int64)))),
      int_list({1}), true);
  add("typeOf(array<string>) on [1]",
      Predicate::type_of(GType::property(
          PropertyType::array_of(PropertyType::scalar(PropertyTypeKind::String)))),
      int_list({1}), false);
  // Element types are refused for plain values, even for a record made from a vertex.
  add("typeOf(VERTEX) on record", Predicate::type_of(GType::element(GType::Element::kVertex)),
      vertex_record(), false);
  add("typeOf(MAP) on record", Predicate::type_of(GType::shape(GType::Shape::kMap)),
      vertex_record(), false);
  // Combinations.
  add("gt(1).and(lt(5)).or(eq(9)) at 3",
      Predicate::or_(Predicate::and_(Predicate::gt(Op::integer(1)), Predicate::lt(Op::integer(5))),
                     Predicate::eq(Op::integer(9))),
      Value::integer(3), true);
  // At 9 the and fails on lt(5), which leaves the or undecided, so its right child eq(9) is asked
  // and gives true. At 7, in the next row, that last child fails too.
  add("gt(1).and(lt(5)).or(eq(9)) at 9",
      Predicate::or_(Predicate::and_(Predicate::gt(Op::integer(1)), Predicate::lt(Op::integer(5))),
                     Predicate::eq(Op::integer(9))),
      Value::integer(9), true);
  add("gt(1).and(lt(5)).or(eq(9)) at 7",
      Predicate::or_(Predicate::and_(Predicate::gt(Op::integer(1)), Predicate::lt(Op::integer(5))),
                     Predicate::eq(Op::integer(9))),
      Value::integer(7), false);
  // A list is not comparable with 5, so lt(5) is false and not turns it into true; gte(5) would be
  // false here, so the two are not interchangeable.
  add("not(lt(5)) on list", Predicate::not_(Predicate::lt(Op::integer(5))), int_list({}), true);

  for (const Row& r : rows) {
    const Result<bool> got = test_predicate_on_value(r.p, r.v);
    // Must be fatal, since the next line dereferences the result. It ends the table at the first
    // row that fails with an error, whereas a wrong answer lets the remaining rows run.
    ASSERT_TRUE(got.has_value()) << r.name;
    EXPECT_EQ(*got, r.want) << r.name;
  }
}

// A compressed string that does not decode has no text to test: every
// predicate that reads the text fails with the damage, so that neither
// P.eq("") nor TextP.regex("^$") (nor their negations) holds on it. Its type
// is still known without the text.
TEST(PredicateEval, DamagedCompressedTextFailsEveryTextTest) {
  // The cases cover comparison, list, range, text and regex leaves, with negations of several. In
  // the or case the left leaf eq(1) has an integer operand, yet it needs the scalar view as well,
  // so the error arises before the right child is reached.
  const struct {
    std::string name;
    Predicate p;
  } cases[] = {
      {"eq(\"\")", Predicate::eq(Op::string(""))},
      {"neq(\"x\")", Predicate::neq(Op::string("x"))},
      {"lt(\"a\")", Predicate::lt(Op::string("a"))},
      {"within(\"\")", Predicate::within({Op::string("")})},
      {"without(\"x\")", Predicate::without({Op::string("x")})},
      {"between", Predicate::range(K::kBetween, Op::string(""), Op::string("z"))},
      {"starting_with(\"\")", text_p(K::kStartingWith, Op::string(""))},
      {"not_containing(\"x\")", text_p(K::kNotContaining, Op::string("x"))},
      {"regex(^$)", re("^$")},
      {"not_regex(x)", re("x", true)},
      {"not(eq(\"x\"))", Predicate::not_(Predicate::eq(Op::string("x")))},
      {"eq(1).or(eq(\"\"))", Predicate::or_(Predicate::eq(Op::integer(1)), Predicate::eq(Op::string("")))},
  };
  // Two sorts of damage: a record that does not decompress, and one whose content is not UTF-8.
  for (const Value& damaged : {Value::compressed(testing::undecodable_record()),
                               Value::compressed(testing::not_utf8_record())}) {
    for (const auto& c : cases) {
      const Result<bool> got = test_predicate_on_value(c.p, damaged);
      // Fatal because the error is read right after. A plain false would fail here as well, since
      // it would let a negated predicate hold.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error()->message().starts_with("compressed property: ")) << c.name;
      EXPECT_TRUE(testing::damaged_text_reason(got.error()).has_value()) << c.name;
    }
    const Result<bool> type = test_predicate_on_value(Predicate::type_of(GType::string_type()), damaged);
    ASSERT_TRUE(type.has_value());
    EXPECT_TRUE(*type);
  }
}

// An array type prints as plain LIST, its element type dropped, and a scalar object as MAP. A
// union has no GType name and prints in its own type notation, without the prefix.
TEST(PredicateEval, GTypeNames) {
  EXPECT_EQ(fmt_predicate(Predicate::type_of(GType::shape(GType::Shape::kNumber))),
            "P.typeOf(GType.NUMBER)");
  EXPECT_EQ(fmt_predicate(Predicate::type_of(GType::property(
                PropertyType::array_of(PropertyType::scalar(PropertyTypeKind::String))))),
            "P.typeOf(GType.LIST)");
  EXPECT_EQ(gtype_name(GType::int64_type()), "GType.LONG");
  EXPECT_EQ(gtype_name(GType::float64_type()), "GType.DOUBLE");
  EXPECT_EQ(gtype_name(GType::property(PropertyType::scalar(PropertyTypeKind::Object))),
            "GType.MAP");
  EXPECT_EQ(gtype_name(GType::element(GType::Element::kPath)), "GType.PATH");
  EXPECT_EQ(gtype_name(GType::property(PropertyType::union_of(
                {PropertyType::scalar(PropertyTypeKind::Int64),
                 PropertyType::scalar(PropertyTypeKind::String)}))),
            "union<int64|string>");
}

// Runs the cases against the set {a, b} and against the empty set, because positive and negated
// leaves take opposite defaults when there is no label.
TEST(PredicateEval, LabelSets) {
  const std::vector<std::string_view> ab = {"a", "b"};
  const std::vector<std::string_view> none;
  struct Case {
    std::string name;
    Predicate p;
    bool on_ab;
    bool on_none;
  };
  // On {a, b}, neq(a) is false because the label a breaks it, though b would pass. not(eq(a))
  // reaches the same answers by another way: eq(a) is true for the set and is then flipped. On the
  // empty set eq(a) is false, so both negations are true.
  const std::vector<Case> cases = {
      {"eq(a)", Predicate::eq(Op::string("a")), true, false},
      {"eq(b)", Predicate::eq(Op::string("b")), true, false},
      {"neq(a)", Predicate::neq(Op::string("a")), false, true},
      {"not(eq(a))", Predicate::not_(Predicate::eq(Op::string("a"))), false, true},
      {"without(a,c)", Predicate::without({Op::string("a"), Op::string("c")}), false, true},
      {"without(c)", Predicate::without({Op::string("c")}), true, true},
      {"within(c)", Predicate::within({Op::string("c")}), false, false},
      {"eq(a).and(eq(b))", Predicate::and_(Predicate::eq(Op::string("a")), Predicate::eq(Op::string("b"))),
       true, false},
      {"not_regex(^a)", re("^a", true), false, true},
      {"regex(^b)", re("^b"), true, false},
      {"typeOf(STRING)", Predicate::type_of(GType::string_type()), true, false},
  };
  for (const Case& c : cases) {
    // The answer is a plain bool, so unlike the value tests there is no error to check first.
    EXPECT_EQ(test_predicate_on_labels(c.p, ab), c.on_ab) << c.name;
    EXPECT_EQ(test_predicate_on_labels(c.p, none), c.on_none) << c.name;
  }
}

}  // namespace
}  // namespace knotwarden::value
