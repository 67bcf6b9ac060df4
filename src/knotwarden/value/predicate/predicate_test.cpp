/*
 * Pins down the script text of operands and predicates, the copying and evaluation of predicate
 * trees, and the building of patterns. The text tests go through operand_text or fmt_predicate and
 * compare whole strings, so a changed space or escape fails them. The model tests build trees with
 * the Predicate factories and check copies and results, including trees far too deep for a
 * recursive walk. The pattern tests fix the exact wording of build errors.
 */
#include "knotwarden/value/predicate/predicate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "knotwarden/value/predicate/predicate_eval.hpp"
#include "knotwarden/value/testing/damaged_text.hpp"

namespace knotwarden::value {
namespace {

using Op = PredicateOperand;

TEST(PredicateOperandText, Floats) {
  struct Case {
    double v;
    std::string text;
  };
  // The rows sit on both sides of each switch of form: 0.000001 is still plain and 0.0000001 is
  // not; 9999999999999998.0 is the largest double below 1e16, so it is the last plain value, and
  // 1e16 starts the exponent form. The sum 0.1 + 0.2 needs 17 significant digits to read back.
  const std::vector<Case> cases = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {0.5, "0.5"},
      {-12.25, "-12.25"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e20, "1e20"},
      {-2.5e300, "-2.5e300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(operand_text(Op::float64(c.v)), c.text) << c.v;
  }
  // Negative zero is stored as zero and written so.
  EXPECT_EQ(operand_text(Op::float64(-0.0)), "0.0");
  // The sign bit is checked directly because -0.0 == 0.0 holds, so comparing the values could not
  // tell the two apart.
  EXPECT_FALSE(std::signbit(Op::float64(-0.0).as_number()->float_value()));
}

TEST(PredicateOperandText, Scalars) {
  EXPECT_EQ(operand_text(Op::integer(-42)), "-42");
  EXPECT_EQ(operand_text(Op::integer(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(operand_text(Op::boolean(true)), "true");
  EXPECT_EQ(operand_text(Op::boolean(false)), "false");
  EXPECT_EQ(operand_text(Op::null()), "()");
  // The high and low halves differ, so swapping the two stored words would show in the text.
  const Uuid128 u = (static_cast<Uuid128>(0x0123456789abcdefULL) << 64) | 0xfedcba9876543210ULL;
  EXPECT_EQ(operand_text(Op::uuid(u)), "UUID.from_string(\"01234567-89ab-cdef-fedc-ba9876543210\")");
}

TEST(PredicateOperandText, Strings) {
  EXPECT_EQ(operand_text(Op::string("a\tb\"c\\\x01\n\r")), R"("a\tb\"c\\\u0001\n\r")");
  // The escaped range includes U+007F and U+009F; U+00A0 and U+00E9, just past it, are written as
  // their own UTF-8 bytes.
  EXPECT_EQ(operand_text(Op::string("\x1f\x7f\xC2\x9F\xC2\xA0\xC3\xA9")),
            "\"\\u001f\\u007f\\u009f\xC2\xA0\xC3\xA9\"");
  const std::string s64(64, 'x');
  EXPECT_EQ(operand_text(Op::string(s64)), "\"" + s64 + "\"");
  // One character past the limit is enough to cut. The ellipsis stands inside the closing quote
  // and the full length outside it.
  EXPECT_EQ(operand_text(Op::string(s64 + "y")), "\"" + s64 + "\xE2\x80\xA6\" (65 chars)");
  // Characters, not bytes, are counted.
  std::string accents;
  // Each of these characters takes two bytes, so the text has 140 bytes but reports 70, and the
  // cut falls after byte 128 instead of splitting a character.
  for (int i = 0; i < 70; ++i) accents += "\xC3\xA9";
  std::string first64;
  for (int i = 0; i < 64; ++i) first64 += "\xC3\xA9";
  EXPECT_EQ(operand_text(Op::string(accents)), "\"" + first64 + "\xE2\x80\xA6\" (70 chars)");
}

TEST(PredicateScriptForm, Forms) {
  struct Case {
    Predicate p;
    std::string text;
  };
  // and() and or() are written as calls chained onto the left side, with the right side as
  // argument, whereas not() wraps its whole child. A pattern is written like a string: its
  // backslash is doubled and its quote escaped.
  const std::vector<Case> cases = {
      {Predicate::or_(Predicate::and_(Predicate::gt(Op::integer(1)), Predicate::lt(Op::integer(5))),
                      Predicate::eq(Op::integer(9))),
       "P.gt(1).and(P.lt(5)).or(P.eq(9))"},
      {Predicate::eq(Op::float64(1e-7)), "P.eq(1e-7)"},
      {Predicate::eq(Op::float64(-0.0)), "P.eq(0.0)"},
      {Predicate::not_(Predicate::or_(Predicate::eq(Op::integer(1)), Predicate::eq(Op::integer(2)))),
       "P.not(P.eq(1).or(P.eq(2)))"},
      {Predicate::within({}), "P.within([])"},
      {Predicate::within({Op::string("a"), Op::integer(1), Op::boolean(true), Op::null()}),
       "P.within([\"a\", 1, true, ()])"},
      {Predicate::without({Op::float64(3)}), "P.without([3.0])"},
      {Predicate::range(PredicateKind::kInside, Op::integer(1), Op::integer(3)), "P.inside(1, 3)"},
      {Predicate::range(PredicateKind::kOutside, Op::integer(1), Op::float64(3)),
       "P.outside(1, 3.0)"},
      {Predicate::range(PredicateKind::kBetween, Op::string("a"), Op::string("m")),
       "P.between(\"a\", \"m\")"},
      {Predicate::neq(Op::null()), "P.neq(())"},
      {Predicate::lte(Op::integer(0)), "P.lte(0)"},
      {Predicate::gte(Op::integer(-1)), "P.gte(-1)"},
      {Predicate::unary(PredicateKind::kStartingWith, Op::string("ab")),
       "TextP.starting_with(\"ab\")"},
      {Predicate::unary(PredicateKind::kNotStartingWith, Op::integer(5)),
       "TextP.not_starting_with(5)"},
      {Predicate::unary(PredicateKind::kEndingWith, Op::string("z")), "TextP.ending_with(\"z\")"},
      {Predicate::unary(PredicateKind::kNotEndingWith, Op::string("z")),
       "TextP.not_ending_with(\"z\")"},
      {Predicate::unary(PredicateKind::kContaining, Op::string("q")), "TextP.containing(\"q\")"},
      {Predicate::unary(PredicateKind::kNotContaining, Op::string("q")),
       "TextP.not_containing(\"q\")"},
      {Predicate::regex(*build_regex("^a\\d+\"")), "TextP.regex(\"^a\\\\d+\\\"\")"},
      {Predicate::not_regex(*build_regex("b")), "TextP.not_regex(\"b\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt_predicate(c.p), c.text);
}

TEST(PredicateModel, CloneIsDeepButSharesThePattern) {
  const Predicate original = Predicate::and_(Predicate::regex(*build_regex("a+")),
                                             Predicate::within({Op::string("x")}));
  const Predicate copy = clone_predicate(original);
  EXPECT_EQ(copy.left().pattern().get(), original.left().pattern().get());
  EXPECT_NE(&copy.right(), &original.right());
  EXPECT_EQ(fmt_predicate(copy), fmt_predicate(original));
  // One owner in each tree. A higher count would mean that some other holder keeps the pattern
  // alive; a count of one would mean that the copy made its own.
  EXPECT_EQ(original.left().pattern().use_count(), 2);
  EXPECT_TRUE(is_negated_leaf(PredicateKind::kNotRegex));
  EXPECT_FALSE(is_negated_leaf(PredicateKind::kNot));
}

TEST(PredicateModel, DeepTreesAreCopiedWrittenTestedAndDestroyedWithoutRecursion) {
  // Far past the compiler's bound, as code built on this API could build
  // them: a chain of not() and a left-leaning and() / or() ladder.
  constexpr std::size_t kDepth = 200000;
  Predicate nots = Predicate::eq(Op::integer(1));
  // Moving the tree into its new parent keeps each step cheap; copying it would make the loop
  // quadratic in kDepth.
  for (std::size_t i = 0; i < kDepth; ++i) nots = Predicate::not_(std::move(nots));
  Predicate ladder = Predicate::eq(Op::integer(1));
  for (std::size_t i = 0; i < kDepth; ++i) {
    // For 1 the leaf holds and each gt(0) keeps it true. For 7 the leaf fails, but the outermost
    // step has an odd index, so it is an or() with eq(7) and decides. For -7 neither gt(0) nor
    // eq(7) holds.
    ladder = i % 2 == 0 ? Predicate::and_(std::move(ladder), Predicate::gt(Op::integer(0)))
                        : Predicate::or_(std::move(ladder), Predicate::eq(Op::integer(7)));
  }
  const Predicate nots_copy = nots;
  // Starting from another predicate exercises copy assignment, where nots_copy exercises copy
  // construction.
  Predicate ladder_copy = Predicate::eq(Op::integer(0));
  ladder_copy = ladder;

  const std::string text = fmt_predicate(nots_copy);
  EXPECT_EQ(text.size(), kDepth * std::string("P.not()").size() + std::string("P.eq(1)").size());
  // Skipping 200000 openings of 6 characters lands on offset 1200000, where the innermost leaf and
  // its first closing parenthesis stand.
  EXPECT_EQ(text.substr(kDepth * std::string("P.not(").size(), 8), "P.eq(1))");
  EXPECT_EQ(fmt_predicate(ladder_copy).size(), fmt_predicate(ladder).size());

  // An even number of not()s: holds where eq(1) does.
  EXPECT_TRUE(*test_predicate_on_value(nots_copy, Value::integer(1)));
  EXPECT_FALSE(*test_predicate_on_value(nots_copy, Value::integer(2)));
  EXPECT_TRUE(*test_predicate_on_value(ladder_copy, Value::integer(1)));
  EXPECT_TRUE(*test_predicate_on_value(ladder_copy, Value::integer(7)));
  EXPECT_FALSE(*test_predicate_on_value(ladder_copy, Value::integer(-7)));
  const std::vector<std::string_view> labels{"x", "y"};
  EXPECT_FALSE(test_predicate_on_labels(nots_copy, labels));
}

TEST(PredicateModel, CompositesShortCircuitAndPassErrorsOn) {
  // A text test fails on a compressed text that does not decode, unless the
  // other side of and() / or() has decided already; its type is known.
  const Value damaged = Value::compressed(testing::undecodable_record());
  const Predicate fails = Predicate::eq(Op::string(""));
  const Predicate text = Predicate::type_of(GType::string_type());
  const Predicate number = Predicate::type_of(GType::int64_type());
  struct Case {
    Predicate p;
    std::optional<bool> want;  // none: an error
  };
  // With number false, and() is settled before the failing side matters, and or() is not; with
  // text true it is the reverse. not() turns a decided false into true but hands an error on
  // unchanged. In the last row the and() yields false, so or() goes on to not(number), which is
  // true.
  const Case cases[] = {
      {Predicate::and_(number, fails), false},
      {Predicate::or_(text, fails), true},
      {Predicate::and_(text, fails), std::nullopt},
      {Predicate::or_(number, fails), std::nullopt},
      {Predicate::not_(Predicate::or_(number, fails)), std::nullopt},
      {Predicate::not_(Predicate::and_(number, fails)), true},
      {Predicate::or_(Predicate::and_(number, fails), Predicate::not_(number)), true},
  };
  for (const Case& c : cases) {
    const auto got = test_predicate_on_value(c.p, damaged);
    if (c.want) {
      // Must stop the test here, since the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << fmt_predicate(c.p);
      EXPECT_EQ(*got, *c.want) << fmt_predicate(c.p);
    } else {
      EXPECT_FALSE(got.has_value()) << fmt_predicate(c.p);
    }
  }
}

TEST(CompiledPattern, BuildAndRefusals) {
  const auto ok = build_regex("b");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE((*ok)->search("abc"));
  EXPECT_FALSE((*build_regex("^b"))->search("abc"));
  EXPECT_EQ((*ok)->pattern(), "b");

  const auto unbalanced = build_regex("(ab");
  ASSERT_FALSE(unbalanced.has_value());
  EXPECT_EQ(unbalanced.error(), "missing ): (ab");

  const auto big = build_regex("\\pL{56}");
  // 56 repeats are refused and 55 accepted, so the pair holds the size limit from both sides; a
  // change in how large patterns compile can move this boundary.
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "the compiled expression exceeds the size limit of 1048576 bytes");
  EXPECT_TRUE(build_regex("\\pL{55}").has_value());
}

TEST(CompiledPattern, ReasonFromEngineMessage) {
  // The heading line also contains "error:", yet the reason comes from the later indented line,
  // without its label and line end. A message with no such line comes back whole.
  EXPECT_EQ(regex_build_error_reason("regex parse error:\n    (ab\n    ^\r\n  error: unclosed group\n"),
            "unclosed group");
  EXPECT_EQ(regex_build_error_reason("first\nsecond"), "first\nsecond");
}

}  // namespace
}  // namespace knotwarden::value
