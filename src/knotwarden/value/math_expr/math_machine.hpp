// The stack machine that runs a compiled MathProgram. It knows numbers only:
// variables are read through a MathVarReader that the caller implements (the
// math() step binds names to traverser values and walks their access paths).
// Operators and functions are called through their table entries.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "knotwarden/value/math_expr/math_program.hpp"

namespace knotwarden::value {

// "Division by zero!", "Division by zero in cotangent!", ...
std::string_view math_eval_failure_text(MathEvalFailure failure);
// How many characters of the equation a failure highlights (the operator, or
// the name `cot`).
std::uint64_t math_eval_failure_width(MathEvalFailure failure);

// Supplies the number of one variable occurrence. Answering false stops the
// run; the reader keeps its own error for the caller to collect.
class MathVarReader {
 public:
  virtual ~MathVarReader() = default;
  virtual bool read(const MathVarRef& ref, double& out) = 0;
};

// Why a run stopped: the reader refused a variable, or an operation failed at
// `offset` (the operator or function name).
struct MathRunFault {
  bool variable = false;
  MathEvalFailure failure = MathEvalFailure::Malformed;
  std::uint64_t offset = 0;
};

// Runs the program on a stack of max_stack numbers (on the machine stack up to
// 32, else on the heap). A program that does not fit its stack or leaves other
// than one number is Malformed at offset 0.
std::expected<double, MathRunFault> run_math_ops(const MathProgram& program,
                                                 MathVarReader& reader);

}  // namespace knotwarden::value
