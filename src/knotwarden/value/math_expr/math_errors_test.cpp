/*
 * Checks the records that the math error builders produce: kind, message, byte offset, character
 * column and width. One test gets its syntax errors from the real compiler, while the others pass
 * offsets or hand-built occurrences straight to the builders. Several equations hold two-byte
 * characters, so that a mix-up of bytes and characters shows.
 */
#include "knotwarden/value/math_expr/math_errors.hpp"

#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/math_expr/parser.hpp"

namespace knotwarden::value {
namespace {

// The reference points into the error, so the error must stay alive while the record is read.
const error::TraverserError::MathExpression& math_record(const Error& e) {
  const auto* rec = e->get_if<error::TraverserError::MathExpression>();
  EXPECT_NE(nullptr, rec);
  return *rec;
}

TEST(MathErrors, SyntaxErrorsKeepTextPositionAndKind) {
  const std::string expr = "\u03c0 + foo(1)";
  const auto compiled = compile_math_expr(expr);
  ASSERT_FALSE(compiled.has_value());
  const Error e = math_syntax_error(expr, compiled.error());
  const auto& rec = math_record(e);
  EXPECT_EQ(expr, rec.expr);
  // The first character takes two bytes, so "foo" starts at byte 5. It is also the fifth
  // character, so the 1-based column happens to be 5 as well.
  EXPECT_EQ(5u, rec.offset);
  EXPECT_EQ(5u, rec.column);
  EXPECT_EQ(3u, rec.width);
  ASSERT_NE(nullptr, rec.kind.get_if<error::MathError::UnknownFunction>());
  EXPECT_EQ("foo", rec.kind.get_if<error::MathError::UnknownFunction>()->name);

  const auto unclosed = compile_math_expr("(1 + 2");
  ASSERT_FALSE(unclosed.has_value());
  const Error e2 = math_syntax_error("(1 + 2", unclosed.error());
  const auto& rec2 = math_record(e2);
  EXPECT_NE(nullptr, rec2.kind.get_if<error::MathError::Syntax>());
  // The mark sits on the opening parenthesis that was left unclosed, not on the end of the text.
  EXPECT_EQ(1u, rec2.width);
  EXPECT_EQ(1u, rec2.column);
  EXPECT_EQ("unclosed '('", rec2.message);
}

TEST(MathErrors, EvaluationFailures) {
  struct Case {
    MathEvalFailure failure;
    std::uint64_t offset;
    std::uint64_t width;
    std::string message;
    bool internal;
  };
  const Case cases[] = {
      {MathEvalFailure::DivisionByZero, 2, 1, "Division by zero!", false},
      {MathEvalFailure::CotangentOfZero, 4, 3, "Division by zero in cotangent!", false},
      {MathEvalFailure::Malformed, 0, 1, "internal error: malformed math program", true},
  };
  for (const auto& c : cases) {
    const Error e = math_eval_error("1 + cot(0)", c.offset, c.failure);
    const auto& rec = math_record(e);
    EXPECT_EQ(c.offset, rec.offset);
    // The equation is plain ASCII, so the 1-based column is the byte offset plus one.
    EXPECT_EQ(c.offset + 1, rec.column);
    EXPECT_EQ(c.width, rec.width);
    EXPECT_EQ(c.message, rec.message);
    EXPECT_EQ(c.internal, rec.kind.get_if<error::MathError::Internal>() != nullptr);
    EXPECT_EQ(!c.internal, rec.kind.get_if<error::MathError::DivisionByZero>() != nullptr);
  }
}

TEST(MathErrors, VariableErrorsMarkTheRenderedPath) {
  const std::string expr = "1 + \u00e9t\u00e9 * _.tags[5]";
  // The parser only takes ASCII names; build the occurrence by hand to see
  // the width counted in characters.
  MathProgram program;
  program.names = {"_"};
  // The name starts at byte 12. Two of the characters before it take two bytes each, so 10
  // characters precede it and the column is 11.
  MathVarRef ref{std::nullopt, {MathPathSegment::key("tags"), MathPathSegment::index(5)}, 12, 0};
  const Error e = math_variable_error(expr, program, ref, 2, error::MathError::BadPath{"_.tags[5]"},
                                      "_.tags[5] leads to no value: x");
  const auto& rec = math_record(e);
  EXPECT_EQ(12u, rec.offset);
  EXPECT_EQ(11u, rec.column);
  EXPECT_EQ(9u, rec.width);
  // With one segment the rendering stops at "_.tags", so the width drops from 9 to 6.
  const Error e2 = math_variable_error(expr, program, ref, 1, error::MathError::BadPath{"_.tags"},
                                       "m");
  EXPECT_EQ(6u, math_record(e2).width);
}

TEST(MathErrors, ColumnOfAnOffsetInsideACharacter) {
  // Byte 1 is the second byte of the first character; the column moves on to 2. The width of 0 is
  // raised to 1.
  const Error e = new_math_expression_error("\u03c0x", 1, 0, error::MathError::Syntax{}, "m");
  EXPECT_EQ(2u, math_record(e).column);
  EXPECT_EQ(1u, math_record(e).width);
}

}  // namespace
}  // namespace knotwarden::value
