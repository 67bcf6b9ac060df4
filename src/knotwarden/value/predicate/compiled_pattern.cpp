/*
 * Turns pattern text into a shared, immutable RE2 program and searches texts with it. build_regex
 * is where compilation happens, and it answers a refusal as plain text; compile_text_regex wraps
 * that text in a value error together with the pattern. CompiledPattern keeps the source text
 * beside the program so the pattern can be written out again.
 */
#include "knotwarden/value/predicate/compiled_pattern.hpp"

#include <re2/re2.h>

#include <utility>

#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::value {

CompiledPattern::CompiledPattern(std::string pattern, std::unique_ptr<const re2::RE2> program)
    : pattern_(std::move(pattern)), program_(std::move(program)) {}

// Defaulted here, where RE2 is a complete type; the header merely declares it, and unique_ptr
// cannot delete an incomplete type.
CompiledPattern::~CompiledPattern() = default;

bool CompiledPattern::search(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *program_);
}

// For example, "parse failed:\n  error: missing )  \n" gives "missing )": the first line lacks the
// prefix, the second is trimmed before the test.
std::string regex_build_error_reason(std::string_view message) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  std::string_view rest = message;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t first = line.find_first_not_of(kBlank);
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(kBlank) - first + 1);
    if (line.starts_with("error: ")) return std::string(line.substr(7));
  }
  return std::string(message);
}

std::expected<CompiledPatternRef, std::string> build_regex(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_max_mem(static_cast<int64_t>(kRegexSizeLimit));
  // RE2 logs compile errors by default; here the reason goes back to the caller instead.
  options.set_log_errors(false);
  auto program = std::make_unique<const re2::RE2>(
      re2::StringPiece(pattern.data(), pattern.size()), options);
  // The RE2 constructor does not throw on a bad pattern, so ok() must be checked before the
  // program is handed on.
  if (!program->ok()) {
    if (program->error_code() == re2::RE2::ErrorPatternTooLarge) {
      return std::unexpected("the compiled expression exceeds the size limit of " +
                             std::to_string(kRegexSizeLimit) + " bytes");
    }
    return std::unexpected(regex_build_error_reason(program->error()));
  }
  return std::make_shared<const CompiledPattern>(std::string(pattern), std::move(program));
}

Result<CompiledPatternRef> compile_text_regex(std::string_view pattern) {
  auto built = build_regex(pattern);
  if (built) return std::move(*built);
  return fail(error::box_value_error(error::ValueOpError(
      error::ValueOpError::InvalidRegex{std::string(pattern), std::move(built).error()})));
}

}  // namespace knotwarden::value
