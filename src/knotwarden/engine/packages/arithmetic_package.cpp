// The `arithmetic` package: the operators of the number types the built-in
// operators leave out (the narrow, unsigned and 128-bit integers, f32, the
// unary forms of INT, FLOAT and Decimal) and the decimal word forms. Every
// integer operation is checked; nothing wraps.
#include <cmath>
#include <vector>

#include "knotwarden/base/decimal_math.hpp"
#include "knotwarden/engine/ops/builtin_ops.hpp"
#include "knotwarden/engine/packages/number_ops.hpp"
#include "knotwarden/engine/packages/package_frame.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {

namespace arithmetic_pkg {
namespace {

using Args = std::span<Dynamic*>;
using internal::IntTraits;

// Chosen as a template argument, so each operation becomes a function of its own with the choice
// made at compile time. `int_binary` has a branch for every value, `f32_binary` for those from Add
// to Pow alone.
enum class IntOp : std::uint8_t { Add, Sub, Mul, Div, Mod, Pow, Shl, Shr, And, Or, Xor };

// Joins the checked integer helpers to the evaluator: they answer either a value or a bare message
// text. The text becomes an arithmetic failure here, so the branches of `int_binary` need no error
// handling of their own.
template <class T>
EvalResult from_checked(EngineResult<T, std::string> r) {
  if (!r) return arithmetic_failure(std::move(r.error()));
  return number_value(*r);
}

// One body for all two-operand integer functions. The operands are read by the types the rows of
// `integer_block` declare, so a change of an operand's type has to be made in both places. Each
// instance keeps the one branch of its Op; the others are discarded at compile time.
template <class T, IntOp Op>
EvalResult int_binary(Args a) {
  const T x = arg_as<T>(a[0]);
  // The exponent and the shift count are INT whatever T is, so an i8 can be shifted by a count no
  // i8 could hold. Their rows say `{w, kIntType}` for the same reason.
  if constexpr (Op == IntOp::Pow || Op == IntOp::Shl || Op == IntOp::Shr) {
    const std::int64_t y = arg_as<std::int64_t>(a[1]);
    if constexpr (Op == IntOp::Pow) return from_checked(internal::checked_pow(x, y));
    // The last argument is the direction, true for left. A shift answers a plain value, with no
    // error to unwrap, which is why its signature is not marked fallible.
    if constexpr (Op == IntOp::Shl) return number_value(internal::shift_by(x, y, true));
    if constexpr (Op == IntOp::Shr) return number_value(internal::shift_by(x, y, false));
  } else {
    const T y = arg_as<T>(a[1]);
    if constexpr (Op == IntOp::Add) return from_checked(internal::checked_add(x, y));
    if constexpr (Op == IntOp::Sub) return from_checked(internal::checked_sub(x, y));
    if constexpr (Op == IntOp::Mul) return from_checked(internal::checked_mul(x, y));
    if constexpr (Op == IntOp::Div) return from_checked(internal::checked_div(x, y));
    if constexpr (Op == IntOp::Mod) return from_checked(internal::checked_mod(x, y));
    // For the narrow types C++ computes `x & y` as int, and the cast brings the result back to T,
    // so that `number_value` makes a value of the operands' type. No bits are lost: both operands
    // were widened alike.
    if constexpr (Op == IntOp::And) return number_value(static_cast<T>(x & y));
    if constexpr (Op == IntOp::Or) return number_value(static_cast<T>(x | y));
    if constexpr (Op == IntOp::Xor) return number_value(static_cast<T>(x ^ y));
  }
}

enum class Test : std::uint8_t { Zero, Odd, Even };

// Zero serves integers, floats and Decimal. Odd and Even need `&`, so they can be instantiated for
// integer types alone.
template <class T, Test K>
EvalResult number_test(Args a) {
  const T x = arg_as<T>(a[0]);
  if constexpr (K == Test::Zero) {
    // A Decimal answers for itself; the other types compare with zero, by which a float's -0.0
    // counts as zero and NaN does not.
    if constexpr (std::is_same_v<T, base::Decimal>) return Dynamic::from_bool(x.is_zero());
    else return Dynamic::from_bool(x == T{0});
  } else {
    // The lowest bit also tells for negative numbers: -3 & 1 is 1, whereas -3 % 2 is -1 and a
    // comparison with 1 would miss it.
    const bool odd = (x & T{1}) != 0;
    return Dynamic::from_bool(K == Test::Odd ? odd : !odd);
  }
}

// Shared by `int_negate` and `int_abs`. The minimum is the one operand that can fail in either, so
// the message is built from the type and needs no argument.
template <class T>
EvalResult negation_overflow() {
  return arithmetic_failure("Negation overflow: -" + number_text(internal::int_min<T>()));
}

// A signed type reaches one further below zero than above: an i8 holds -128 but not 128. The
// minimum is therefore refused before the minus is applied; for i64 the negation itself would be
// undefined behaviour, and for i8 the cast would give -128 again.
template <class T>
EvalResult int_negate(Args a) {
  const T x = arg_as<T>(a[0]);
  if (x == internal::int_min<T>()) return negation_overflow<T>();
  return number_value(static_cast<T>(-x));
}

// Refuses the minimum just as `int_negate` does, as its absolute value does not fit either: for
// i8, -127 gives 127 and -128 fails.
template <class T>
EvalResult int_abs(Args a) {
  const T x = arg_as<T>(a[0]);
  if (x == internal::int_min<T>()) return negation_overflow<T>();
  return number_value(static_cast<T>(x < 0 ? -x : x));
}

// Unary plus for integers, floats and Decimal alike: the operand is read and a value of the same
// type is made from it, with no case that fails.
template <class T>
EvalResult identity(Args a) {
  return number_value(arg_as<T>(a[0]));
}

// The answer is INT whatever T is. Nothing is negated, so the minimum needs no special case and
// gives -1.
template <class T>
EvalResult int_sign(Args a) {
  const T x = arg_as<T>(a[0]);
  return Dynamic::from_int(x > 0 ? 1 : (x == 0 ? 0 : -1));
}

// ---- Binary floats ----

template <class F>
EvalResult float_negate(Args a) {
  return number_value(static_cast<F>(-arg_as<F>(a[0])));
}

// `std::fabs` has an overload for float, so an f32 stays an f32 instead of turning into a double.
// It clears the sign, so -0.0 gives 0.0.
template <class F>
EvalResult float_abs(Args a) {
  return number_value(std::fabs(arg_as<F>(a[0])));
}

// The order of the tests matters. Zero comes first, so -0.0 gives 0 although its sign bit is set.
// NaN is unequal to zero and must be caught before `signbit`, which would answer 1 or -1 for it.
// The infinities give 1 and -1.
template <class F>
EvalResult float_sign(Args a) {
  const F x = arg_as<F>(a[0]);
  if (x == F{0}) return Dynamic::from_int(0);
  if (std::isnan(x)) return arithmetic_failure("Sign of NaN is undefined");
  return Dynamic::from_int(std::signbit(x) ? -1 : 1);
}

// An f32 operand, or an INT rounded to the nearest f32.
float f32_operand(const Dynamic* p) {
  const Dynamic& v = arg_content(p);
  // INT is told apart by its tag first, as it is no custom value. Large ones lose digits: 16777217
  // becomes 16777216.0.
  if (v.tag() == DynamicTag::Int) return static_cast<float>(v.as_int());
  // Dereferenced without a test: the rows of `f32_operators` let nothing but INT and f32 reach
  // this point.
  return *custom_data<float>(v);
}

// Serves f32 with f32 and both mixes with INT, since `f32_operand` takes either. There is no
// failure path: floats follow IEEE rules, so 1.0 / 0.0 is infinity and a remainder by zero is NaN.
// An instance for a shift or bitwise operation would have no return.
template <IntOp Op>
EvalResult f32_binary(Args a) {
  const float x = f32_operand(a[0]);
  const float y = f32_operand(a[1]);
  if constexpr (Op == IntOp::Add) return number_value(x + y);
  if constexpr (Op == IntOp::Sub) return number_value(x - y);
  if constexpr (Op == IntOp::Mul) return number_value(x * y);
  if constexpr (Op == IntOp::Div) return number_value(x / y);
  // The remainder takes the sign of the left operand: -7.0 % 3.0 is -1.0.
  if constexpr (Op == IntOp::Mod) return number_value(std::fmod(x, y));
  if constexpr (Op == IntOp::Pow) return number_value(std::pow(x, y));
}

// Kept apart from `f32_binary` because this form can fail: an f32 raised to an INT has a limit on
// the exponent, while f32 raised to f32 has none.
EvalResult f32_power_int(Args a) {
  const float x = arg_as<float>(a[0]);
  const std::int64_t y = arg_as<std::int64_t>(a[1]);
  // The bound itself still passes and 2147483648 is the first exponent refused. Negative exponents
  // go on to `pow`: 2.0 ** -1 is 0.5.
  if (y > 2147483647) {
    return arithmetic_failure("Number raised to too large an index: " + number_text(x) + " ** " + number_text(y));
  }
  // With an integer as its second argument `std::pow` would compute and return a double; the cast
  // selects the float overload and so keeps the result an f32.
  return number_value(std::pow(x, static_cast<float>(y)));
}

// ---- Decimals ----

EvalResult decimal_negate(Args a) { return number_value(base::decimal_negate(arg_as<base::Decimal>(a[0]))); }

// Unlike `int_abs` it has no value to refuse, so its row is not marked fallible.
EvalResult decimal_abs(Args a) {
  const base::Decimal x = arg_as<base::Decimal>(a[0]);
  return number_value(x.negative() ? base::decimal_negate(x) : x);
}

// Zero is asked for before the sign, so a zero that carried a minus would still give 0.
EvalResult decimal_sign(Args a) {
  const base::Decimal x = arg_as<base::Decimal>(a[0]);
  return Dynamic::from_int(x.is_zero() ? 0 : (x.negative() ? -1 : 1));
}

// The token names the operation for `checked_decimal_op`. Its error is handed on as it stands
// through `fail`, where `from_checked` first has to make a failure out of a bare text.
template <TokenKind Op>
EvalResult decimal_word(Args a) {
  auto r = checked_decimal_op(Op, arg_as<base::Decimal>(a[0]), arg_as<base::Decimal>(a[1]));
  if (!r) return fail(std::move(r.error()));
  return number_value(*r);
}

// ---- Tables ----

constexpr std::string_view kSignDoc =
    "Return the sign (as an integer) of the number according to the following:\n\n"
    "* `0` if the number is zero\n* `1` if the number is positive\n* `-1` if the number is negative";
// The text lists three outcomes; that NaN fails is visible only in the `fallible("INT")` of the
// row in `float_unary`.
constexpr std::string_view kFloatSignDoc =
    "Return the sign (as an integer) of the floating-point number according to the following:\n\n"
    "* `0` if the number is zero\n* `1` if the number is positive\n* `-1` if the number is negative";
constexpr std::string_view kDecimalSignDoc =
    "Return the sign (as an integer) of the decimal number according to the following:\n\n"
    "* `0` if the number is zero\n* `1` if the number is positive\n* `-1` if the number is negative";

// Builds one entry of a signature: "x" and "f32" give "x: f32". A row's `.params` holds one such
// entry per parameter and then the return type as its last element.
std::string param(std::string_view name, std::string_view type) { return std::string(name) + ": " + std::string(type); }

// is_zero, is_odd and is_even of an integer type, each with its getter.
template <class T>
std::vector<PackageFn> integer_tests() {
  const std::string_view t = NumberName<T>::value;
  // The type word `w` is what a row declares as operand type, the name `t` is what its signature
  // shows. Both are derived from T, so they cannot drift apart.
  const TypeWord w = number_type_word<T>();
  const std::vector<std::string> test{param("x", t), "bool"};
  return {
      {.name = "is_zero", .types = {w}, .params = test, .doc = "Return true if the number is zero.",
       .call = &number_test<T, Test::Zero>, .getter = true},
      {.name = "is_odd", .types = {w}, .params = test, .doc = "Return true if the number is odd.",
       .call = &number_test<T, Test::Odd>, .getter = true},
      {.name = "is_even", .types = {w}, .params = test, .doc = "Return true if the number is even.",
       .call = &number_test<T, Test::Even>, .getter = true},
  };
}

// The unary minus and plus, abs and sign of a signed integer type.
template <class T>
std::vector<PackageFn> signed_unary() {
  // `fallible` marks the two functions that refuse the type's minimum, minus and abs; plus and
  // sign have an answer for every operand.
  const std::string_view t = NumberName<T>::value;
  const TypeWord w = number_type_word<T>();
  return {
      {.name = "-", .types = {w}, .params = {param("x", t), fallible(t)}, .call = &int_negate<T>},
      {.name = "+", .types = {w}, .params = {param("x", t), std::string(t)}, .call = &identity<T>},
      {.name = "abs", .types = {w}, .params = {param("x", t), fallible(t)},
       .doc = "Return the absolute value of the number.", .call = &int_abs<T>},
      {.name = "sign", .types = {w}, .params = {param("x", t), "INT"}, .doc = kSignDoc, .call = &int_sign<T>},
  };
}

// The six operators, the shifts, the bitwise operators and the tests of
// one integer type.
template <class T>
std::vector<PackageFn> integer_block() {
  const std::string_view t = NumberName<T>::value;
  const TypeWord w = number_type_word<T>();
  // The four signatures differ in two respects: whether the right operand is T or INT, and whether
  // the result can fail. They have to match the branches of `int_binary`, where shifts and bitwise
  // operations return without a check.
  const std::vector<std::string> checked{param("x", t), param("y", t), fallible(t)};
  const std::vector<std::string> power{param("x", t), "y: INT", fallible(t)};
  const std::vector<std::string> shift{param("x", t), "y: INT", std::string(t)};
  const std::vector<std::string> bits{param("x", t), param("y", t), std::string(t)};
  std::vector<PackageFn> rows{
      {.name = "+", .types = {w, w}, .params = checked, .call = &int_binary<T, IntOp::Add>},
      {.name = "-", .types = {w, w}, .params = checked, .call = &int_binary<T, IntOp::Sub>},
      {.name = "*", .types = {w, w}, .params = checked, .call = &int_binary<T, IntOp::Mul>},
      {.name = "/", .types = {w, w}, .params = checked, .call = &int_binary<T, IntOp::Div>},
      {.name = "%", .types = {w, w}, .params = checked, .call = &int_binary<T, IntOp::Mod>},
      {.name = "**", .types = {w, kIntType}, .params = power, .call = &int_binary<T, IntOp::Pow>},
      {.name = "<<", .types = {w, kIntType}, .params = shift, .call = &int_binary<T, IntOp::Shl>},
      {.name = ">>", .types = {w, kIntType}, .params = shift, .call = &int_binary<T, IntOp::Shr>},
      {.name = "&", .types = {w, w}, .params = bits, .call = &int_binary<T, IntOp::And>},
      {.name = "|", .types = {w, w}, .params = bits, .call = &int_binary<T, IntOp::Or>},
      {.name = "^", .types = {w, w}, .params = bits, .call = &int_binary<T, IntOp::Xor>},
  };
  // The temporary list lives until the loop ends, so its rows can be moved out instead of copied.
  for (PackageFn& row : integer_tests<T>()) rows.push_back(std::move(row));
  return rows;
}

// Unary minus and plus, abs, sign and is_zero of a binary float type.
template <class F>
std::vector<PackageFn> float_unary() {
  // Of these only sign is fallible, because of NaN. There are no odd and even tests, which
  // `number_test` could not compile for a float.
  const std::string_view t = NumberName<F>::value;
  const TypeWord w = number_type_word<F>();
  return {
      {.name = "-", .types = {w}, .params = {param("x", t), std::string(t)}, .call = &float_negate<F>},
      {.name = "+", .types = {w}, .params = {param("x", t), std::string(t)}, .call = &identity<F>},
      {.name = "abs", .types = {w}, .params = {param("x", t), std::string(t)},
       .doc = "Return the absolute value of the floating-point number.", .call = &float_abs<F>},
      {.name = "sign", .types = {w}, .params = {param("x", t), fallible("INT")}, .doc = kFloatSignDoc,
       .call = &float_sign<F>},
      {.name = "is_zero", .types = {w}, .params = {param("x", t), "bool"},
       .doc = "Return true if the floating-point number is zero.", .call = &number_test<F, Test::Zero>,
       .getter = true},
  };
}

// The five operators from + to % have three rows each, for f32 with f32 and for INT on either
// side, all three calling the same instance. Power has two: INT ** f32 has no row here.
std::vector<PackageFn> f32_operators() {
  const TypeWord f = number_type_word<float>();
  const std::vector<std::string> two{"x: f32", "y: f32", "f32"};
  const std::vector<std::string> int_f32{"x: INT", "y: f32", "f32"};
  const std::vector<std::string> f32_int{"x: f32", "y: INT", "f32"};
  return {
      {.name = "**", .types = {f, kIntType}, .params = {"x: f32", "y: INT", fallible("f32")}, .call = &f32_power_int},
      {.name = "+", .types = {f, f}, .params = two, .call = &f32_binary<IntOp::Add>},
      {.name = "-", .types = {f, f}, .params = two, .call = &f32_binary<IntOp::Sub>},
      {.name = "*", .types = {f, f}, .params = two, .call = &f32_binary<IntOp::Mul>},
      {.name = "/", .types = {f, f}, .params = two, .call = &f32_binary<IntOp::Div>},
      {.name = "%", .types = {f, f}, .params = two, .call = &f32_binary<IntOp::Mod>},
      {.name = "**", .types = {f, f}, .params = two, .call = &f32_binary<IntOp::Pow>},
      {.name = "+", .types = {kIntType, f}, .params = int_f32, .call = &f32_binary<IntOp::Add>},
      {.name = "+", .types = {f, kIntType}, .params = f32_int, .call = &f32_binary<IntOp::Add>},
      {.name = "-", .types = {kIntType, f}, .params = int_f32, .call = &f32_binary<IntOp::Sub>},
      {.name = "-", .types = {f, kIntType}, .params = f32_int, .call = &f32_binary<IntOp::Sub>},
      {.name = "*", .types = {kIntType, f}, .params = int_f32, .call = &f32_binary<IntOp::Mul>},
      {.name = "*", .types = {f, kIntType}, .params = f32_int, .call = &f32_binary<IntOp::Mul>},
      {.name = "/", .types = {kIntType, f}, .params = int_f32, .call = &f32_binary<IntOp::Div>},
      {.name = "/", .types = {f, kIntType}, .params = f32_int, .call = &f32_binary<IntOp::Div>},
      {.name = "%", .types = {kIntType, f}, .params = int_f32, .call = &f32_binary<IntOp::Mod>},
      {.name = "%", .types = {f, kIntType}, .params = f32_int, .call = &f32_binary<IntOp::Mod>},
  };
}

// The two-operand functions appear under their word names alone. All six share one fallible
// signature, since `decimal_word` can fail for any token.
std::vector<PackageFn> decimal_functions() {
  const TypeWord d = kDecimalType;
  const std::vector<std::string> word{"x: Decimal", "y: Decimal", fallible("Decimal")};
  return {
      {.name = "-", .types = {d}, .params = {"x: Decimal", "Decimal"}, .call = &decimal_negate},
      {.name = "+", .types = {d}, .params = {"x: Decimal", "Decimal"}, .call = &identity<base::Decimal>},
      {.name = "abs", .types = {d}, .params = {"x: Decimal", "Decimal"},
       .doc = "Return the absolute value of the decimal number.", .call = &decimal_abs},
      {.name = "sign", .types = {d}, .params = {"x: Decimal", "INT"}, .doc = kDecimalSignDoc, .call = &decimal_sign},
      {.name = "is_zero", .types = {d}, .params = {"x: Decimal", "bool"},
       .doc = "Return true if the decimal number is zero.", .call = &number_test<base::Decimal, Test::Zero>,
       .getter = true},
      {.name = "add", .types = {d, d}, .params = word, .call = &decimal_word<TokenKind::Plus>},
      {.name = "subtract", .types = {d, d}, .params = word, .call = &decimal_word<TokenKind::Minus>},
      {.name = "multiply", .types = {d, d}, .params = word, .call = &decimal_word<TokenKind::Multiply>},
      {.name = "divide", .types = {d, d}, .params = word, .call = &decimal_word<TokenKind::Divide>},
      {.name = "modulo", .types = {d, d}, .params = word, .call = &decimal_word<TokenKind::Modulo>},
      {.name = "power", .types = {d, d}, .params = word, .call = &decimal_word<TokenKind::PowerOf>},
  };
}

}  // namespace
}  // namespace arithmetic_pkg

// Collects the rows of all types into one list, in the order of the parts. The unsigned types get
// no `signed_unary`, so this package gives them no unary minus or plus, abs or sign.
std::vector<PackageFn> arithmetic_package_rows() {
  // INT has only its tests and unary forms here: its operators are built in.
  const std::vector<PackageFn> int_tests = arithmetic_pkg::integer_tests<std::int64_t>();
  const std::vector<PackageFn> parts[] = {
      int_tests,
      arithmetic_pkg::signed_unary<std::int64_t>(),
      arithmetic_pkg::integer_block<std::int8_t>(),
      arithmetic_pkg::integer_block<std::uint8_t>(),
      arithmetic_pkg::integer_block<std::int16_t>(),
      arithmetic_pkg::integer_block<std::uint16_t>(),
      arithmetic_pkg::integer_block<std::int32_t>(),
      arithmetic_pkg::integer_block<std::uint32_t>(),
      arithmetic_pkg::integer_block<std::uint64_t>(),
      arithmetic_pkg::signed_unary<std::int8_t>(),
      arithmetic_pkg::signed_unary<std::int16_t>(),
      arithmetic_pkg::signed_unary<std::int32_t>(),
      arithmetic_pkg::integer_block<Int128>(),
      arithmetic_pkg::integer_block<UInt128>(),
      arithmetic_pkg::signed_unary<Int128>(),
      arithmetic_pkg::float_unary<float>(),
      arithmetic_pkg::f32_operators(),
      arithmetic_pkg::float_unary<double>(),
      arithmetic_pkg::decimal_functions(),
  };
  std::vector<PackageFn> rows;
  // The parts are const, so their rows are copied into the result.
  for (const std::vector<PackageFn>& part : parts) rows.insert(rows.end(), part.begin(), part.end());
  return rows;
}

// Returns the refusals of `register_package_rows` to the caller unchanged; nothing is reported or
// dropped here.
std::vector<NativeRefusal> register_arithmetic_package(Module& module) {
  // Or-ed in, so flags the module already carries are kept.
  module.flags |= module_flags::kStandardLibrary;
  std::vector<NativeRefusal> refusals = register_package_rows(module, arithmetic_package_rows());
  return refusals;
}

}  // namespace knotwarden::engine
