// Glob patterns of glob_path(): the compiler from a pattern text such as
// "**/src/*.{rs,toml}" to a GlobPattern, and the matcher that advances the
// pattern's set of live positions by one level of the walk.
//
// A pattern is a "/"-separated list of at most 63 segments, one per level
// below the start vertex, so that every set of positions (bit k: the next
// level must match segment k; bit n: the whole pattern matched) fits one
// 64-bit word and the walk advances all of them with bit operations. Each
// segment expands its "{..}" groups to at most 256 alternatives, which
// bounds the work per name. Nothing here recurses: the matcher runs the
// one-star backtracking loop, so a name costs at most its length times the
// number of items.
//
// A GlobPattern is immutable once compiled and may be shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace knotwarden::traversal::step {

// One element of a wildcard segment.
struct GlobItem {
  enum class Kind : std::uint8_t { kChar, kAnyChar, kAnyRun, kClass };
  struct Range {
    char32_t first;
    char32_t last;
  };

  Kind kind = Kind::kChar;
  char32_t cp = 0;             // kChar
  bool negated = false;        // kClass
  std::vector<Range> ranges;   // kClass: single characters are one-point ranges
};

// One expansion of a segment with "{..}" groups: a text compared byte for
// byte, or a list of items.
struct GlobAlternative {
  bool literal = true;
  std::string text;
  std::vector<GlobItem> items;
};

struct GlobSegment {
  // Declaration order is the segment's kind code.
  enum class Kind : std::uint8_t { kLiteral, kAnyName, kPattern, kAlternatives, kAnyDepth };

  Kind kind = Kind::kLiteral;
  std::string text;                           // kLiteral
  std::vector<GlobItem> items;                // kPattern
  std::vector<GlobAlternative> alternatives;  // kAlternatives (2 to 256)
  bool last = false;                          // kAnyDepth: ends the pattern
};

struct GlobPattern {
  std::string source;
  std::vector<GlobSegment> segments;  // 1 to 63
  // The positions before the first level: bit 0 and the positions that
  // leading "**" segments let the walk skip.
  std::uint64_t start_states = 0;
  // Bit k set when segment k reads the name (Literal, Pattern, Alternatives).
  std::uint64_t name_mask = 0;

  std::size_t size() const { return segments.size(); }
};

// Why a pattern does not compile: the character index (not the byte) where
// the fault lies, and the reason ("the pattern is empty", ...).
struct GlobRefusal {
  std::uint64_t position = 0;
  std::string reason;
};

inline constexpr std::size_t kMaxGlobSegments = 63;
inline constexpr std::size_t kMaxGlobAlternatives = 256;

std::expected<GlobPattern, GlobRefusal> compile_glob_pattern(std::string_view text);

// The positions after one more level whose match value is `value` (none: the
// vertex has no text for the match key). Positions at or above the segment
// count are ignored. Never fails.
std::uint64_t match_glob_segment(const GlobPattern& pattern, std::uint64_t positions,
                                 std::optional<std::string_view> value);

// Whether the whole of `value` (UTF-8) fits `items`.
bool match_glob_wildcard(std::span<const GlobItem> items, std::string_view value);

}  // namespace knotwarden::traversal::step
