/*
 * Runs a postfix program on a stack of doubles: constants and variables push a number, while
 * operators and calls replace their operands with one result. Bounds, indices and table pointers
 * are checked before use, so a program that breaks the rules ends as Malformed instead of touching
 * memory outside the stack. The first fault ends the run, and the helpers above run_math_ops give
 * its message and highlight width.
 */
#include "knotwarden/value/math_expr/math_machine.hpp"

#include <array>
#include <memory>

namespace knotwarden::value {

namespace {

constexpr std::size_t kInlineStack = 32;

std::unexpected<MathRunFault> malformed() {
  return std::unexpected(MathRunFault{false, MathEvalFailure::Malformed, 0});
}

}  // namespace

std::string_view math_eval_failure_text(MathEvalFailure failure) {
  switch (failure) {
    case MathEvalFailure::DivisionByZero: return "Division by zero!";
    case MathEvalFailure::CotangentOfZero: return "Division by zero in cotangent!";
    case MathEvalFailure::Malformed: break;
  }
  return "internal error: malformed math program";
}

std::uint64_t math_eval_failure_width(MathEvalFailure failure) {
  return failure == MathEvalFailure::CotangentOfZero ? 3 : 1;
}

std::expected<double, MathRunFault> run_math_ops(const MathProgram& program,
                                                 MathVarReader& reader) {
  const std::uint64_t cap = program.max_stack;
  std::array<double, kInlineStack> inline_stack;
  std::unique_ptr<double[]> heap_stack;
  double* stack = inline_stack.data();
  if (cap > kInlineStack) {
    // The numbers may stay uninitialised because sp marks the first free slot, and only slots
    // below it, already written, are read.
    heap_stack = std::make_unique_for_overwrite<double[]>(cap);
    stack = heap_stack.get();
  }
  std::uint64_t sp = 0;
  for (const MathOp& op : program.ops) {
    switch (op.kind) {
      case MathOp::Kind::Const:
        if (sp >= cap) return malformed();
        stack[sp++] = op.number;
        break;
      case MathOp::Kind::Var: {
        if (sp >= cap || op.index >= program.var_refs.size()) return malformed();
        const MathVarRef& ref = program.var_refs[op.index];
        if (ref.name_index >= program.names.size()) return malformed();
        double v = 0;
        if (!reader.read(ref, v)) return std::unexpected(MathRunFault{true});
        stack[sp++] = v;
        break;
      }
      case MathOp::Kind::Prefix:
        if (sp < 1 || op.prefix == nullptr) return malformed();
        stack[sp - 1] = op.prefix->apply(stack[sp - 1]);
        break;
      case MathOp::Kind::Infix: {
        if (sp < 2 || op.infix == nullptr) return malformed();
        // The right operand was pushed last, so it comes off first: for 7 - 2, b is 2 and a is 7.
        // The result then overwrites a's slot.
        const double b = stack[--sp];
        const double a = stack[sp - 1];
        const MathNumber r = op.infix->apply(a, b);
        if (!r) return std::unexpected(MathRunFault{false, r.error(), op.offset});
        stack[sp - 1] = *r;
        break;
      }
      case MathOp::Kind::Call: {
        const std::uint64_t argc = op.index;
        // A call with arguments puts its result where they were; one without arguments grows the
        // stack and so needs a free slot.
        if (op.function == nullptr || sp < argc || (argc == 0 && sp >= cap)) return malformed();
        sp -= argc;
        const MathNumber r = op.function->apply(stack + sp, argc);
        if (!r) return std::unexpected(MathRunFault{false, r.error(), op.offset});
        stack[sp++] = *r;
        break;
      }
    }
  }
  // An empty program ends here too, with sp at 0.
  if (sp != 1) return malformed();
  return stack[0];
}

}  // namespace knotwarden::value
