/*
 * Pins the exact wording, classification and position handling of evaluation errors. Most tests
 * build an error through its factory function and compare message() with a literal string, so any
 * change in formatting shows up here. Wrapped errors are then taken apart again through the
 * classifiers and the field dump. One test goes through compile() instead, to check how a parse
 * failure surfaces as an evaluation error.
 */
#include "knotwarden/engine/types/eval_error.hpp"

#include <gtest/gtest.h>

#include "knotwarden/engine/eval/compile.hpp"

namespace knotwarden::engine {
namespace {

using K = EvalErrorKind;

TEST(EvalErrorTest, MessageTexts) {
  const Position at(3, 7);
  struct Case {
    EvalError error;
    const char* message;
  };
  // Bounds factories take the length first and the index second: array_bounds(5, 9, at) reads
  // "index 9" and "only 5 elements". Lengths 0, 1 and 5 cover the empty, singular and plural
  // wordings. Rows with Position() expect no position suffix. A shared cell holding unit reads
  // like plain unit, with no value shown, while the integer 0 is a value and is printed. The
  // ErrorSystem row is given a position, yet its text shows none.
  Case cases[] = {
      {array_bounds(0, -1, at), "Array index -1 out of bounds: array is empty (line 3, position 7)"},
      {array_bounds(1, 4, at), "Array index 4 out of bounds: only 1 element in array (line 3, position 7)"},
      {array_bounds(5, 9, at), "Array index 9 out of bounds: only 5 elements in array (line 3, position 7)"},
      {string_bounds(0, 2, Position()), "String index 2 out of bounds: string is empty"},
      {string_bounds(1, 2, Position()), "String index 2 out of bounds: only 1 character in string"},
      {string_bounds(3, -9, Position()), "String index -9 out of bounds: only 3 characters in string"},
      {bit_field_bounds(64, 70, Position()), "Bit-field index 70 out of bounds: only 64 bits in bit-field"},
      {eval_error_with(K::ErrorNonPureMethodCallOnConstant, "get$x"), "Non-pure property x cannot be accessed on constant"},
      {eval_error_with(K::ErrorNonPureMethodCallOnConstant, "set$x"), "Cannot modify property 'x' of constant"},
      {eval_error_with(K::ErrorNonPureMethodCallOnConstant, "index$get$"), "Non-pure indexer cannot be accessed on constant"},
      {eval_error_with(K::ErrorNonPureMethodCallOnConstant, "index$set$"), "Cannot assign to indexer of constant"},
      {eval_error_with(K::ErrorNonPureMethodCallOnConstant, "push"), "Non-pure method 'push' cannot be called on constant"},
      {runtime_error_from_string(""), "Runtime error"},
      {runtime_error(Dynamic::unit()), "Runtime error"},
      {runtime_error(Dynamic::into_shared(Dynamic::unit())), "Runtime error"},
      {runtime_error(Dynamic::from_int(0)), "Runtime error: 0"},
      {runtime_error_from_string("boom"), "Runtime error: boom"},
      {eval_error_with(K::ErrorMismatchDataType, "i64", "string"), "Data type incorrect: string (expecting i64)"},
      {eval_error_with(K::ErrorMismatchDataType, "i64", ""), "Data type incorrect, expecting i64"},
      {eval_error_with(K::ErrorMismatchOutputType, "", "map"), "Output type incorrect: map"},
      {eval_error_with(K::ErrorDataRace, ""), "Data race detected"},
      {eval_error_with(K::ErrorDataRace, "v"), "Data race detected on variable 'v'"},
      {eval_error_with(K::ErrorDotExpr, ""), "Malformed dot expression"},
      {eval_error_with(K::ErrorArithmetic, ""), "Arithmetic error"},
      {eval_error_with(K::ErrorDataTooLarge, "Length of string"), "Length of string too large"},
      {eval_error_with(K::ErrorSystem, "Cannot open script file 'x'", "not found", at),
       "Cannot open script file 'x': not found"},
      {make_eval_error(K::ErrorTooManyOperations, at), "Too many operations (line 3, position 7)"},
  };
  for (Case& c : cases) EXPECT_EQ(c.error->message(), c.message);

  // Tokens are joined by spaces and follow the message after a colon, so "bad" with a and b gives
  // "bad: a b".
  EvalError custom = eval_error_with(K::ErrorCustomSyntax, "bad");
  custom->tokens = {"a", "b"};
  EXPECT_EQ(custom->message(), "bad: a b");
  EvalError loop = make_eval_error(K::LoopBreak);
  // The flag is set by hand after construction; with it true, the text names 'break'.
  loop->flag = true;
  EXPECT_EQ(loop->message(), "'break' must be within a loop");
}

TEST(EvalErrorTest, FunctionCallChainAndClasses) {
  // The inner error sits at 2:9 and the call at 5:3, so the expected text shows which position
  // each of its lines came from.
  EvalError inner = array_bounds(2, 5, Position(2, 9));
  EvalError in_closure =
      in_function_call("anon$0123456789abcdef", "", runtime_error_from_string("x"), Position(4, 1), true);
  // The true passed last selects the closure wording, which leaves the generated name out.
  EXPECT_EQ(in_closure->message(), "Runtime error: x\nin closure call (line 4, position 1)");
  // Only the caller knows a closure's call: a name is a name.
  EvalError by_name = in_function_call("anon$0", "", runtime_error_from_string("x"), Position(4, 1));
  EXPECT_EQ(by_name->message(), "Runtime error: x\nin call to function 'anon$0' (line 4, position 1)");
  // The array error moves into the call error, so from here it is reached only through the
  // wrapper. Its source 'lib' is expected twice: after the inner message and after the function
  // name.
  EvalError call = in_function_call("f", "lib", std::move(inner), Position(5, 3));
  EXPECT_EQ(call->message(),
            "Array index 5 out of bounds: only 2 elements in array @ 'lib' (line 2, position 9)\n"
            "in call to function 'f' (from 'lib') (line 5, position 3)");
  // The search goes through the call wrapper to the array error beneath it, while the wrapper
  // itself still counts as catchable and not as a system error.
  EXPECT_EQ(innermost_error(*call).kind, K::ErrorArrayBounds);
  EXPECT_TRUE(is_catchable(*call));
  EXPECT_FALSE(is_system_error(*call));
  EXPECT_TRUE(is_control_flow(*make_eval_error(K::Return)));
  EXPECT_TRUE(is_system_error(*make_eval_error(K::ErrorStackOverflow)));

  Map fields;
  // The dump describes the outer error alone: the index and length of the wrapped array error do
  // not appear.
  dump_error_fields(*call, fields);
  EXPECT_EQ(display_dynamic(Dynamic::from_map(fields)),
            "#{\"error\": \"ErrorInFunctionCall\", \"function\": \"f\", \"source\": \"lib\"}");
  Map bounds;
  dump_error_fields(*array_bounds(2, 5, Position()), bounds);
  EXPECT_EQ(display_dynamic(Dynamic::from_map(bounds)),
            "#{\"error\": \"ErrorArrayBounds\", \"index\": 5, \"length\": 2}");

  EvalError system = eval_error_with(K::ErrorSystem, "m", "e");
  // A system error takes no position: setting one leaves it at none, which agrees with the table
  // row above whose text has no suffix.
  set_error_position(*system, Position(1, 1));
  EXPECT_TRUE(error_position(*system).is_none());
}

TEST(EvalErrorTest, CompileWrapsParseFailures) {
  Engine engine = Engine::for_scripts();
  auto r = compile(engine, "let a = 1 let b = 2");
  // Stops the test here on an unexpected success, since the lines below read r.error().
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->kind, K::ErrorParsing);
  // "let a = 1 " fills ten characters, so position 11 is the second 'let', the token found where
  // ';' was expected.
  EXPECT_EQ(r.error()->message(), "Syntax error: Expecting ';' to terminate this statement (line 1, position 11)");
  EXPECT_EQ(r.error()->debug(),
            "ErrorParsing(MissingToken(\";\", \"to terminate this statement\"), 1:11)");
}

TEST(EvalErrorTest, DecimalOverflowTexts) {
  const base::Decimal x = *base::Decimal::parse("79228162514264337593543950335");
  // The trailing zero matters: the expected texts print 0.50, so the number of decimals must
  // survive both parsing and formatting.
  const base::Decimal y = *base::Decimal::parse("0.50");
  const std::pair<DecimalOp, const char*> cases[] = {
      {DecimalOp::Add, "Addition overflow: 79228162514264337593543950335 + 0.50"},
      {DecimalOp::Subtract, "Subtraction overflow: 79228162514264337593543950335 - 0.50"},
      {DecimalOp::Multiply, "Multiplication overflow: 79228162514264337593543950335 * 0.50"},
      {DecimalOp::Divide, "Division overflow: 79228162514264337593543950335 / 0.50"},
      {DecimalOp::Modulo, "Modulo division by zero or overflow: 79228162514264337593543950335 % 0.50"},
  };
  // Each operator has its own wording and symbol, with the operands in the order they were passed.
  // Only the error's construction is exercised; no arithmetic is done here.
  for (const auto& [op, text] : cases) {
    const EvalError e = make_decimal_overflow(op, x, y);
    EXPECT_EQ(e->kind, EvalErrorKind::ErrorArithmetic);
    // The factory knows only the operator and operands, so the error starts without a position.
    EXPECT_TRUE(error_position(*e).is_none());
    EXPECT_EQ(e->message(), text);
  }
  EvalError positioned = make_eval_error(EvalErrorKind::ErrorTooManyOperations, Position(1, 2));
  // Once cleared, the position suffix disappears from the text altogether.
  clear_error_position(*positioned);
  EXPECT_EQ(positioned->message(), "Too many operations");
}

}  // namespace
}  // namespace knotwarden::engine
