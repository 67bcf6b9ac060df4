#include "knotwarden/value/json_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace knotwarden::value {
namespace {

using Seg = JsonPathSegment;

JsonPath parsed(std::string_view text) {
  auto p = parse_json_path(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error());
  return p ? *p : JsonPath({});
}

TEST(JsonPathParse, AcceptedForms) {
  struct Case {
    std::string text;
    std::vector<Seg> want;
  };
  const std::vector<Case> cases = {
      {"$.a.b", {Seg::name("a"), Seg::name("b")}},
      {"$a.b", {Seg::name("a"), Seg::name("b")}},
      {"a.b", {Seg::name("a"), Seg::name("b")}},
      {".a", {Seg::name("a")}},
      {"[0]", {Seg::index(0)}},
      {"$[-1]", {Seg::index(-1)}},
      {"$[ 'x y' ][ 2 ]", {Seg::name("x y"), Seg::index(2)}},
      {"$[\t\"q\"\n]", {Seg::name("q")}},
      {"$['it\"s']", {Seg::name("it\"s")}},
      {"$[\"it's\"]", {Seg::name("it's")}},
      {"$['']", {Seg::name("")}},
      {"$.1x.$-a", {Seg::name("1x"), Seg::name("$-a")}},
      {"$['\\u00e9']", {Seg::name("\xC3\xA9")}},
      {"$['\\u00E9\\/\\\\\\b\\f\\n\\r\\t']", {Seg::name("\xC3\xA9/\\\b\f\n\r\t")}},
      {"$['\\ud83d\\ude00']", {Seg::name("\xF0\x9F\x98\x80")}},
      {"$.caf\xC3\xA9[9007199254740991][-9007199254740991]",
       {Seg::name("caf\xC3\xA9"), Seg::index(9007199254740991), Seg::index(-9007199254740991)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.text), JsonPath(c.want)) << c.text;
  }
}

TEST(JsonPathParse, RefusalsWithPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "empty JSONPath"},
      {"$", "empty JSONPath"},
      {"$.a.", "empty segment: path ends with '.' (at position 3)"},
      {"$.a..b",
       "recursive descent ('..') is not supported (at position 3); use a literal path like "
       "\"$.a.b\""},
      {"$.a.[0]",
       "unexpected '[' after '.' at position 4; write \"a[0]\" or \"a['b']\", not \"a.[0]\""},
      {"$['a'] .b", "unexpected ' ' at position 6; expected '.' or '['"},
      {"$[0]x", "unexpected 'x' at position 4; expected '.' or '['"},
      {"$.a b",
       "unexpected ' ' in a dot-notation name at position 3; use bracket notation ['...'] for "
       "unusual keys"},
      {"$.a]",
       "unexpected ']' in a dot-notation name at position 3; use bracket notation ['...'] for "
       "unusual keys"},
      {"$.*",
       "wildcards ('*') are not supported (at position 2); name each key explicitly, or quote a "
       "key that contains '*' as ['a*b']"},
      {"$.a?",
       "filter expressions ('?') are not supported (at position 3); quote a key that contains "
       "'?' as ['a?b']"},
      {"$.a[*]",
       "wildcards ('[*]') are not supported (at position 3); name each key explicitly"},
      {"$[?(@.a)]", "filter expressions ('[?...]') are not supported (at position 1)"},
      {"$[:2]", "slices ('[a:b]') are not supported (at position 1)"},
      {"$[1:2]", "slices ('[a:b]') are not supported (at position 1)"},
      {"$['a' :]", "slices ('[a:b]') are not supported (at position 1)"},
      {"$[1,2]",
       "unions ('[a,b]') are not supported (at position 1); a path addresses exactly one value"},
      {"$[", "unterminated '[' at position 1"},
      {"$[ 1 ", "unterminated '[' at position 1"},
      {"$[a]",
       "unexpected 'a' in brackets at position 2; expected an integer index or a quoted name"},
      {"$[\xC3\xA9]",
       "unexpected '\xC3\xA9' in brackets at position 2; expected an integer index or a quoted "
       "name"},
      {"$[1 x]", "unexpected 'x' at position 4; expected ']'"},
      {"$['ab", "unterminated quoted name starting at position 1"},
      {"$['ab\\", "unterminated quoted name starting at position 1"},
      {"$['a\tb']", "unescaped control character in quoted name at position 4"},
      {"$['a\\x']", "invalid escape '\\x' at position 4"},
      {"$['\\u12g4']", "invalid '\\u' escape at position 4: expected 4 hex digits"},
      {"$['\\ude00']", "invalid unicode escape at position 4: lone surrogate"},
      {"$['\\ud83d']", "lone surrogate in '\\u' escape at position 4"},
      {"$['\\ud83d\\u0041']", "invalid surrogate pair in '\\u' escape at position 4"},
      {"$[-]", "invalid array index '-' at position 2: expected digits after '-'"},
      {"$[-0]", "invalid array index '-0' at position 2: negative zero is not allowed"},
      {"$[01]", "invalid array index '01' at position 2: leading zeros are not allowed"},
      {"$[-01]", "invalid array index '-01' at position 2: leading zeros are not allowed"},
      {"$[9007199254740992]",
       "array index '9007199254740992' at position 2 is out of range (at most "
       "+/-9007199254740991)"},
      {"$[-99999999999999999999]",
       "array index '-99999999999999999999' at position 2 is out of range (at most "
       "+/-9007199254740991)"},
  };
  for (const Case& c : cases) {
    const auto p = parse_json_path(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error(), c.message) << c.text;
  }
}

TEST(JsonPathParse, SegmentLimit) {
  std::string text = "$";
  for (int i = 0; i < 256; ++i) text += ".a";
  EXPECT_EQ(parsed(text).size(), 256u);
  text += "[7]";
  const auto p = parse_json_path(text);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), "too many segments: a path has at most 256 (the segment ending at position " +
                           std::to_string(text.size()) + " is number 257)");
}

TEST(JsonPathFormat, CanonicalText) {
  struct Case {
    std::vector<Seg> segs;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{Seg::name("a"), Seg::name("b c"), Seg::index(0)}, "$.a['b c'][0]"},
      {{Seg::name("1x")}, "$['1x']"},
      {{Seg::name("it's")}, "$['it\\'s']"},
      {{Seg::name("a.b")}, "$['a.b']"},
      {{Seg::name("a\tb")}, "$['a\\tb']"},
      {{Seg::name("\x01")}, "$['\\u0001']"},
      {{Seg::name("")}, "$['']"},
      {{Seg::name("_x9\xC3\xA9")}, "$._x9\xC3\xA9"},
      {{Seg::name("q\"/\\\b\f\n\r\x1f")}, "$['q\"/\\\\\\b\\f\\n\\r\\u001f']"},
      {{Seg::name("name"), Seg::index(-3)}, "$.name[-3]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt_json_path(c.segs), c.text);
    // Every canonical text reads back as the same path.
    EXPECT_EQ(parsed(c.text), JsonPath(c.segs)) << c.text;
  }
  const std::vector<Seg> shape = {Seg::name("name"), Seg::index(3)};
  EXPECT_EQ(fmt_json_path(shape, true), "$.name[*]");
  const JsonPath p = parsed("$.a['b'][2]");
  EXPECT_EQ(json_path_prefix_text(p, 0), "$");
  EXPECT_EQ(json_path_prefix_text(p, 2), "$.a.b");
}

TEST(JsonPathIndex, Resolve) {
  EXPECT_EQ(resolve_json_path_index(0, 2), 0u);
  EXPECT_EQ(resolve_json_path_index(1, 2), 1u);
  EXPECT_EQ(resolve_json_path_index(2, 2), std::nullopt);
  EXPECT_EQ(resolve_json_path_index(-1, 2), 1u);
  EXPECT_EQ(resolve_json_path_index(-2, 2), 0u);
  EXPECT_EQ(resolve_json_path_index(-3, 2), std::nullopt);
  EXPECT_EQ(resolve_json_path_index(INT64_MIN, 2), std::nullopt);
  EXPECT_EQ(resolve_json_path_index(0, 0), std::nullopt);
}

}  // namespace
}  // namespace knotwarden::value
