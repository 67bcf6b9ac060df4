// CompiledPattern: a regular expression of TextP.regex / TextP.not_regex,
// compiled once when the script builds the predicate and shared by every
// clone of that predicate, every compiled step and every thread.
//
// The engine is RE2, kept out of this header: it matches in time linear in
// the text, so no pattern a script supplies can stall a traversal, and its
// compiled program is bounded by kRegexSizeLimit bytes. Matching is an
// unanchored search; anchors belong to the pattern.
//
// Immutable after construction; safe to use from several threads at once
// (the engine draws per-match state from its own pool).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "knotwarden/error/result.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace knotwarden::value {

// Bound on the compiled program of a pattern (1 MiB).
inline constexpr std::size_t kRegexSizeLimit = 1048576;

class CompiledPattern {
 public:
  CompiledPattern(std::string pattern, std::unique_ptr<const re2::RE2> program);
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  ~CompiledPattern();

  // The text the pattern was built from.
  const std::string& pattern() const { return pattern_; }

  // Whether the pattern matches anywhere in the text.
  bool search(std::string_view text) const;

 private:
  std::string pattern_;
  std::unique_ptr<const re2::RE2> program_;
};

using CompiledPatternRef = std::shared_ptr<const CompiledPattern>;

// Compiles a pattern, or answers the reason it does not compile (the texts
// of regex_build_error). The schema's `pattern` constraint uses this form.
std::expected<CompiledPatternRef, std::string> build_regex(std::string_view pattern);

// As build_regex, with a refusal as the value error InvalidRegex carrying
// the pattern and the reason. TextP.regex / not_regex compile through it, so
// a bad pattern fails when the script builds the predicate.
Result<CompiledPatternRef> compile_text_regex(std::string_view pattern);

// The reason text of a failed build from the engine's message: the rest of
// the first trimmed line that begins with "error: ", or the whole message
// when no line does.
std::string regex_build_error_reason(std::string_view engine_message);

}  // namespace knotwarden::value
