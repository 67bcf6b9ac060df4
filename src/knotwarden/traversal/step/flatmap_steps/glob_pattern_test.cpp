// The glob pattern compiler and matcher: the compiled shapes the walk
// relies on, every refusal with its position, and names matched one level
// at a time.
#include "knotwarden/traversal/step/flatmap_steps/glob_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace knotwarden::traversal::step {
namespace {

using SK = GlobSegment::Kind;

// A refusal is reported without ending the test, and the caller then gets a pattern of size 0, for
// which match_glob_segment returns 0.
GlobPattern compiled(std::string_view text) {
  std::expected<GlobPattern, GlobRefusal> p = compile_glob_pattern(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().reason);
  return p ? std::move(*p) : GlobPattern{};
}

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(GlobPatternTest, CompiledShapes) {
  const GlobPattern stars = compiled("**/**/*.txt");
  // An ASSERT, since the lines below index segments; the two leading "**" have become one.
  ASSERT_EQ(stars.size(), 2u);
  EXPECT_EQ(stars.segments[0].kind, SK::kAnyDepth);
  EXPECT_FALSE(stars.segments[0].last);
  EXPECT_EQ(stars.segments[1].kind, SK::kPattern);
  // Bit 0 is the "**" and bit 1 the "*.txt" reached when "**" matches no level.
  EXPECT_EQ(stars.start_states, 0b11u);
  EXPECT_EQ(stars.name_mask, 0b10u);

  const GlobPattern tail = compiled("a/**");
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_TRUE(tail.segments[1].last);
  // Segment 0 is not a "**", so nothing can be skipped before the first level.
  EXPECT_EQ(tail.start_states, 0b1u);

  EXPECT_EQ(compiled("*").segments[0].kind, SK::kAnyName);
  // A lone star accepts a vertex without reading its name, so no bit is set, whereas "a*" has to
  // read it.
  EXPECT_EQ(compiled("*").name_mask, 0u);
  EXPECT_EQ(compiled("a*").segments[0].kind, SK::kPattern);
  EXPECT_EQ(compiled("a*").name_mask, 1u);
  EXPECT_EQ(compiled("{a,b}{1,2}").segments[0].alternatives.size(), 4u);
  EXPECT_EQ(compiled("{*}").segments[0].kind, SK::kAnyName);
  EXPECT_EQ(compiled("{x}y").segments[0].text, "xy");
  EXPECT_EQ(compiled("\\.").segments[0].text, ".");
  // The escaped slash does not split the pattern: this is one segment whose text contains a slash.
  EXPECT_EQ(compiled("a\\/b").segments[0].text, "a/b");
  // Both upper bounds are met exactly: 62 + 1 = 63 segments here, and 2^8 = 256 alternatives on
  // the next line.
  EXPECT_EQ(compiled(repeat("a/", 62) + "a").size(), 63u);
  EXPECT_EQ(compiled(repeat("{a,b}", 8)).segments[0].alternatives.size(), 256u);
}

TEST(GlobPatternTest, Refusals) {
  struct Case {
    std::string pattern;
    std::uint64_t position;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", 0, "the pattern is empty"},
      {"/a", 0, "a pattern cannot start with '/'"},
      {"a/", 1, "a pattern cannot end with '/'"},
      {"a//b", 2, "empty segment between two '/'"},
      {"\xC3\xA9//b", 2, "empty segment between two '/'"},  // positions count characters
      {"[]", 0, "empty character class"},
      {"x[!]", 1, "empty character class"},
      {"[ab", 0, "unclosed character class '['"},
      {"[a/b]", 0, "unclosed character class '['"},
      {"[z-a]", 1, "inverted character range"},
      {".", 0, "'.' and '..' are reserved as whole segments"},
      {"a/..", 2, "'.' and '..' are reserved as whole segments"},
      {"a**b", 1, "'**' must be a whole segment"},
      {"x{a**,b}", 3, "'**' must be a whole segment"},
      {"{a,{b}}", 3, "alternatives '{..}' cannot be nested"},
      {"{a/b}", 2, "alternatives '{..}' cannot contain '/'"},
      {"x{a,b", 1, "unclosed alternatives '{'"},
      {"a\\", 1, "a trailing '\\' escapes nothing"},
      {"[a\\", 2, "a trailing '\\' escapes nothing"},
      {repeat("{a,b}", 16), 40, "a segment expands to more than 256 alternatives"},
      {repeat("a/", 63) + "a", 126, "the pattern has more than 63 segments"},
  };
  for (const Case& c : cases) {
    const std::expected<GlobPattern, GlobRefusal> p = compile_glob_pattern(c.pattern);
    // error() may be read only when there is no value, so a pattern that compiles by mistake must
    // stop the test here.
    ASSERT_FALSE(p.has_value()) << c.pattern;
    EXPECT_EQ(p.error().position, c.position) << c.pattern;
    EXPECT_EQ(p.error().reason, c.reason) << c.pattern;
  }
  // A run of "**" counts once toward the bound.
  EXPECT_EQ(compiled(repeat("**/", 70) + repeat("a/", 61) + "a").size(), 63u);
}

TEST(GlobPatternTest, OneSegmentAgainstNames) {
  struct Case {
    std::string_view segment;
    std::string_view name;
    bool matches;
  };
  // In the "a?c" row the two-byte character counts as one. Its string is split before "c" because
  // 'c' is a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"[!a-c]x", "dx", true},     {"[!a-c]x", "bx", false},
      {"file[0-9].txt", "file7.txt", true}, {"file[0-9].txt", "file10.txt", false},
      {"*a*b", "xaxb", true},      {"*a*b", "ab", true},          {"*a*b", "ba", false},
      {"*.rs", "main.rs", true},   {"*.rs", "main.rsx", false},   {"a?c", "a\xC3\xA9" "c", true},
      {"[]]", "]", true},          {"[a-]", "-", true},           {"[\\]]", "]", true},
      {"{*.md,notes.txt}", "notes.txt", true}, {"{*.md,notes.txt}", "x.csv", false},
      {"*", "", true},             {"x", "", false},              {"{,x}", "", true},
  };
  for (const Case& c : cases) {
    // A single segment other than "**" starts at 0b1 and can only move to bit 1, so a match is
    // exactly 0b10 and a miss is 0.
    const GlobPattern p = compiled(c.segment);
    EXPECT_EQ(match_glob_segment(p, p.start_states, c.name) == 0b10, c.matches)
        << c.segment << " against '" << c.name << "'";
  }
  // Without a name only "*" and "**" advance.
  EXPECT_EQ(match_glob_segment(compiled("*"), 1, std::nullopt), 0b10u);
  // "*.rs" has to read a name, so with none its position drops out and nothing stays live.
  EXPECT_EQ(match_glob_segment(compiled("*.rs"), 1, std::nullopt), 0u);
}

TEST(GlobPatternTest, PositionsAcrossLevels) {
  // "**" alone: every level below the start holds both positions.
  const GlobPattern all = compiled("**");
  // Bit 0 keeps "**" live for deeper levels, and bit 1 says that this level completes the pattern.
  EXPECT_EQ(match_glob_segment(all, all.start_states, "x"), 0b11u);
  // Bit 1 equals the segment count and is masked off on entry; it is in the result because bit 0
  // sets it again.
  EXPECT_EQ(match_glob_segment(all, 0b11, std::nullopt), 0b11u);

  // a/**/b: after "a" both "**" and "b" are live, so a child "b" matches.
  const GlobPattern mid = compiled("a/**/b");
  // The name "a" moves position 0 to 1, and as the "**" there may match no level, position 2 opens
  // as well.
  const std::uint64_t after_a = match_glob_segment(mid, mid.start_states, "a");
  EXPECT_EQ(after_a, 0b110u);
  // Only bit 3, the full match, is checked, because "**" stays live beside it and the whole result
  // is 0b1110.
  EXPECT_EQ(match_glob_segment(mid, after_a, "b") & 0b1000, 0b1000u);
  // "x" is taken by "**" and leaves 0b110 as it was, so "b" matches one level deeper too.
  EXPECT_EQ(match_glob_segment(mid, match_glob_segment(mid, after_a, "x"), "b") & 0b1000, 0b1000u);

  // a/** needs a level below a.
  const GlobPattern tail = compiled("a/**");
  // Bit 2 stays clear because a final "**" is not skipped: "a" itself is no match.
  EXPECT_EQ(match_glob_segment(tail, tail.start_states, "a"), 0b10u);
  // The level below "a" sets bit 2 for the match and keeps bit 1, so deeper levels match as well.
  EXPECT_EQ(match_glob_segment(tail, 0b10, "x"), 0b110u);

  // Positions at or above the segment count are ignored.
  EXPECT_EQ(match_glob_segment(compiled("a"), 0b10, "a"), 0u);
}

}  // namespace
}  // namespace knotwarden::traversal::step
