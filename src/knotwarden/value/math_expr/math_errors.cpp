/*
 * Packs a failed math() equation into a MathExpression error. The builders for syntax, evaluation
 * and variable failures each settle a kind, a width in characters and a message, then hand them to
 * new_math_expression_error, which fills the record. Offsets count bytes while columns and widths
 * count characters, so the two drift apart once the equation holds text that is not ASCII.
 */
#include "knotwarden/value/math_expr/math_errors.hpp"

#include <utility>

#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::value {

Error new_math_expression_error(std::string_view expr, std::uint64_t offset, std::uint64_t width,
                                error::MathError kind, std::string message) {
  error::TraverserError::MathExpression rec;
  rec.expr = std::string(expr);
  rec.offset = offset;
  rec.column = math_column_of(expr, offset);
  rec.width = width < 1 ? 1 : width;
  rec.kind = std::move(kind);
  rec.message = std::move(message);
  return error::make_error(error::TraverserError(std::move(rec)));
}

Error math_syntax_error(std::string_view expr, const MathSyntaxError& syntax) {
  if (const auto* unknown = std::get_if<math_syntax::UnknownFunction>(&syntax.kind)) {
    return new_math_expression_error(expr, syntax.offset, math_char_count(unknown->name),
                                     error::MathError::UnknownFunction{unknown->name},
                                     syntax.message());
  }
  return new_math_expression_error(expr, syntax.offset, 1, error::MathError::Syntax{},
                                   syntax.message());
}

Error math_eval_error(std::string_view expr, std::uint64_t offset, MathEvalFailure failure) {
  // Every failure other than Malformed becomes DivisionByZero; the text and width still tell those
  // apart. Both branches are wrapped in MathError to give the conditional a single type.
  error::MathError kind = failure == MathEvalFailure::Malformed
                              ? error::MathError(error::MathError::Internal{})
                              : error::MathError(error::MathError::DivisionByZero{});
  return new_math_expression_error(expr, offset, math_eval_failure_width(failure), std::move(kind),
                                   std::string(math_eval_failure_text(failure)));
}

Error math_variable_error(std::string_view expr, const MathProgram& program, const MathVarRef& ref,
                          std::size_t segments, error::MathError kind, std::string message) {
  // An index outside names gives an empty name, so an inconsistent program can still be reported.
  const std::string_view name =
      ref.name_index < program.names.size() ? program.names[ref.name_index].view() : "";
  // The width comes from this rendering, not from the equation text.
  const std::string rendered = render_math_variable(name, ref.path, segments);
  return new_math_expression_error(expr, ref.offset, math_char_count(rendered), std::move(kind),
                                   std::move(message));
}

}  // namespace knotwarden::value
