#include "knotwarden/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/base/json_string.hpp"

namespace knotwarden::base {
namespace {

// Walks a text with decode_utf8 and lists (code point, length) pairs.
std::vector<std::pair<char32_t, std::uint32_t>> walk(std::string_view s) {
  std::vector<std::pair<char32_t, std::uint32_t>> out;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8(s, i);
    EXPECT_EQ(c.valid, c.cp != kReplacementChar || s.substr(i, 3) == kReplacementUtf8);
    out.emplace_back(c.cp, c.len);
    i += c.len;
  }
  return out;
}

TEST(Utf8Test, DecodesByMaximalSubparts) {
  using V = std::vector<std::pair<char32_t, std::uint32_t>>;
  constexpr char32_t R = kReplacementChar;
  const struct {
    std::string text;
    V chars;
  } cases[] = {
      {"a\xC3\xA9z", {{'a', 1}, {0xE9, 2}, {'z', 1}}},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", {{0x20AC, 3}, {0x1F600, 4}}},
      // A broken lead byte never swallows the quote after it.
      {"a\xC3\"x", {{'a', 1}, {R, 1}, {'"', 1}, {'x', 1}}},
      {"\xF0\x9F\"", {{R, 2}, {'"', 1}}},
      // Truncated at the end: one replacement for the whole prefix.
      {"\xE6\x9C", {{R, 2}}},
      {"a\xFF" "b", {{'a', 1}, {R, 1}, {'b', 1}}},
      // Stray continuation, overlong forms, surrogates, above U+10FFFF.
      {"\x80", {{R, 1}}},
      {"\xC0\xAF", {{R, 1}, {R, 1}}},
      {"\xE0\x80\xAF", {{R, 1}, {R, 1}, {R, 1}}},
      {"\xED\xA0\x80", {{R, 1}, {R, 1}, {R, 1}}},
      {"\xF4\x90\x80\x80", {{R, 1}, {R, 1}, {R, 1}, {R, 1}}},
      {"\xF4\x8F\xBF\xBF", {{0x10FFFF, 4}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.text), c.chars) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text),
              std::all_of(c.chars.begin(), c.chars.end(),
                          [](const auto& p) { return p.first != R; }))
        << c.text;
    EXPECT_EQ(count_utf8_chars(c.text), c.chars.size()) << c.text;
  }
}

// The counts read eight bytes at a step: every window of texts that mix
// ASCII runs, multibyte characters and ill-formed bytes must agree with a
// byte-by-byte reading, wherever the word boundaries fall.
TEST(Utf8Test, WordAtATimeCountsMatchByteByByte) {
  const std::string texts[] = {
      "plain ascii text that runs past several words",
      "caf\xc3\xa9 ascii run of more than eight bytes \xe2\x82\xac then \xf0\x9f\x98\x80 end",
      "abcdefg\xc3\xa9hijklmn\x80\x80opqrstu\xed\xa0\x80vwxyz0123\xf4\x90\x80\x80!",
  };
  for (const std::string& text : texts) {
    for (std::size_t from = 0; from < text.size(); ++from) {
      for (std::size_t to = from; to <= text.size(); ++to) {
        const std::string_view s = std::string_view(text).substr(from, to - from);
        std::size_t starts = 0;
        for (const char c : s) starts += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        EXPECT_EQ(count_utf8_starts(s), starts) << from << ".." << to;
        EXPECT_EQ(count_utf8_chars(s), walk(s).size()) << from << ".." << to;
      }
    }
  }
}

// Validation tests words and short tails whole: every window of texts that
// mix ASCII, multibyte characters and ill-formed bytes must be judged as a
// character by character reading judges it, wherever the window ends.
TEST(Utf8Test, WholeWordValidationMatchesCharacterByCharacter) {
  const std::string texts[] = {
      "caf\xc3\xa9 ascii run of more than eight bytes \xe2\x82\xac then \xf0\x9f\x98\x80 end",
      "abcdefg\xc3\xa9hijklmn\x80\x80opqrstu\xed\xa0\x80vwxyz0123\xf4\x90\x80\x80!",
      "ab\xff" "cd\xc3" "ef\xe2\x82gh\xf0\x9f\x98ij\xc0\xafkl",
  };
  for (const std::string& text : texts) {
    for (std::size_t from = 0; from < text.size(); ++from) {
      for (std::size_t to = from; to <= text.size(); ++to) {
        const std::string_view s = std::string_view(text).substr(from, to - from);
        bool valid = true;
        for (std::size_t i = 0; i < s.size() && valid;) {
          const Utf8Char c = decode_utf8(s, i);
          valid = c.valid;
          i += c.len;
        }
        EXPECT_EQ(is_valid_utf8(s), valid) << from << ".." << to;
      }
    }
  }
}

TEST(Utf8Test, StrictValidation) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text longer than eight bytes", true},
      {"caf\xc3\xa9 and more ascii after it", true},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", true},  // euro sign, emoji
      {"abcdefgh\xc3", false},                  // truncated after an ASCII run
      {"\xc0\xaf", false},                      // overlong
      {"\xed\xa0\x80", false},                  // surrogate
      {"\xf4\x90\x80\x80", false},              // above U+10FFFF
      {"\x80", false},                          // lone continuation
      {"abcdefghijklmnop\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8Test, EncodesAndRoundTrips) {
  for (const char32_t cp : {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFF',
                            U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    const Utf8Char c = decode_utf8(s, 0);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.cp, cp);
    EXPECT_EQ(c.len, s.size());
  }
  std::string bad;
  append_utf8(bad, 0xD800);
  append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Test, ToValidReplacesEachSubpart) {
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xE6\x9C"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

TEST(Utf8Test, JsonStringNeverLetsAForgedQuoteThrough) {
  // Output is well-formed UTF-8 and the quote stays escaped.
  EXPECT_EQ(quote_json_string("a\xC3\", forged: \"x"),
            "\"a\xEF\xBF\xBD\\\", forged: \\\"x\"");
  EXPECT_EQ(quote_json_string("\xC3\xA9\x7F"), "\"\xC3\xA9\x7F\"");
  EXPECT_EQ(quote_json_string("\xE6\x9C"), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace knotwarden::base
