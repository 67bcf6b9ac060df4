// MathProgram: a math() equation compiled into a flat list of stack-machine
// operations, together with the operator, constant and function tables that
// the operations point into. Built once per math() step by compile_math_expr
// (parser.hpp) and run once per traverser (math_eval.hpp), so evaluation does
// no parsing and no name lookups. Relies on nothing above the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/value/short_string.hpp"

namespace knotwarden::value {

// Why one operation failed; carried with the byte offset of the operator or
// function name that failed (math_eval.hpp turns it into the user's error).
enum class MathEvalFailure : std::uint8_t {
  DivisionByZero,
  CotangentOfZero,
  Malformed,
};

using MathNumber = std::expected<double, MathEvalFailure>;

// How many arguments a function takes.
struct MathArity {
  enum class Kind : std::uint8_t { Exactly, AtLeast };
  Kind kind = Kind::Exactly;
  std::uint32_t n = 1;

  bool allows(std::size_t count) const {
    return kind == Kind::Exactly ? count == n : count >= n;
  }
  // "1 argument", "2 arguments", "at least 2 arguments".
  std::string text() const;
};

// An infix operator: its table entry is what an Infix op points at.
struct MathOperator {
  char symbol;
  std::string_view description;
  std::uint16_t binding_power;
  bool right_associative;
  MathNumber (*apply)(double a, double b);
};

// A prefix operator (`-` negation, `+` identity).
struct MathPrefixOperator {
  char symbol;
  std::string_view description;
  std::uint16_t binding_power;
  double (*apply)(double a);
};

struct MathConstant {
  std::string_view name;
  std::string_view description;
  double value;
};

struct MathFunction {
  std::string_view name;
  MathArity arity;
  // Receives exactly the arguments written (the arity was checked when the
  // program was compiled); a missing argument reads as NaN.
  MathNumber (*apply)(const double* args, std::size_t count);
  std::string_view description;
};

// The fixed tables, in the order that messages and help texts list them.
std::span<const MathOperator> math_infix_operators();
std::span<const MathPrefixOperator> math_prefix_operators();

const MathOperator* find_math_infix_operator(char symbol);
const MathPrefixOperator* find_math_prefix_operator(char symbol);
const MathConstant* find_math_constant(std::string_view name);
// Case-sensitive.
const MathFunction* find_math_function(std::string_view name);
// The function names in table order joined by ", ".
std::string math_function_names();

// One segment of a variable's access path: `.key` / `['key']`, or `[n]`.
class MathPathSegment {
 public:
  static MathPathSegment key(ShortString k) { return MathPathSegment(true, std::move(k), 0); }
  static MathPathSegment index(std::int64_t i) { return MathPathSegment(false, {}, i); }

  bool is_key() const { return is_key_; }
  const ShortString& key() const { return key_; }
  std::int64_t index() const { return index_; }
  bool operator==(const MathPathSegment&) const = default;

 private:
  MathPathSegment(bool is_key, ShortString key, std::int64_t index)
      : is_key_(is_key), key_(std::move(key)), index_(index) {}
  bool is_key_;
  ShortString key_;
  std::int64_t index_;
};

// One occurrence of a variable in the equation text.
struct MathVarRef {
  // Set only for `pi` and `e`: the value used when nothing binds the name.
  std::optional<double> fallback;
  std::vector<MathPathSegment> path;
  std::uint64_t offset = 0;  // byte offset of the name
  std::uint16_t name_index = 0;
};

struct MathOp {
  enum class Kind : std::uint8_t { Const, Var, Prefix, Infix, Call };
  Kind kind;
  // Const: the number.
  double number = 0;
  // Var: index into var_refs. Call: argument count.
  std::uint32_t index = 0;
  // Infix: the operator token; Call: the function name.
  std::uint64_t offset = 0;
  const MathPrefixOperator* prefix = nullptr;
  const MathOperator* infix = nullptr;
  const MathFunction* function = nullptr;

  static MathOp constant(double v) { return MathOp{Kind::Const, v}; }
  static MathOp var(std::uint32_t ref) { return MathOp{Kind::Var, 0, ref}; }
  static MathOp prefix_op(const MathPrefixOperator* op) {
    MathOp m{Kind::Prefix};
    m.prefix = op;
    return m;
  }
  static MathOp infix_op(const MathOperator* op, std::uint64_t at) {
    MathOp m{Kind::Infix};
    m.infix = op;
    m.offset = at;
    return m;
  }
  static MathOp call(const MathFunction* fn, std::uint32_t argc, std::uint64_t at) {
    MathOp m{Kind::Call};
    m.function = fn;
    m.index = argc;
    m.offset = at;
    return m;
  }
};

// Immutable once compiled; safe to share between threads for reading.
struct MathProgram {
  std::vector<MathOp> ops;          // postfix order
  std::vector<MathVarRef> var_refs;  // one per occurrence, in text order
  std::vector<ShortString> names;    // distinct names, order of first appearance
  std::uint64_t max_stack = 0;
};

// The variable as written with its first `segments` path segments:
// `_.tags[5]`, `x["a b"]`.
std::string render_math_variable(std::string_view name, std::span<const MathPathSegment> path,
                                 std::size_t segments);

}  // namespace knotwarden::value
