#include "knotwarden/value/json_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::value {
namespace {

using namespace test_values;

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

// ---- Reading and writing through values ---------------------------------

Value ints(std::vector<int64_t> items) {
  ValueList l;
  for (const int64_t i : items) l.push_back(Value::integer(i));
  return Value::list(std::move(l));
}
Value obj(std::vector<std::pair<std::string, Value>> entries) {
  PropertyMap m;
  for (auto& [k, v] : entries) m.insert(ShortString(k), std::move(v));
  return Value::object(std::move(m));
}

// {name: "n", tags: [1, 2], a: 5, nested: {list: [{x: 1}]}, m: Map{1: "one", "k": "v"}}
PropertyMap sample_props() {
  PropertyMap m;
  m.insert("name", Str("n"));
  m.insert("tags", ints({1, 2}));
  m.insert("a", Value::integer(5));
  ValueList items;
  items.push_back(obj({{"x", Value::integer(1)}}));
  m.insert("nested", obj({{"list", Value::list(std::move(items))}}));
  ValueMap vm;
  vm.insert(Value::integer(1), Str("one"));
  vm.insert(Str("k"), Str("v"));
  m.insert("m", Value::map(std::move(vm)));
  return m;
}

std::string write_error(const std::expected<void, error::GraphError>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(JsonPathRead, ValuesAndPropertyMaps) {
  const PropertyMap props = sample_props();
  struct Case {
    std::string path;
    std::optional<Value> want;
  };
  const std::vector<Case> cases = {
      {"name", Str("n")},
      {"$.tags[-1]", Value::integer(2)},
      {"$.tags[0]", Value::integer(1)},
      {"$.tags[2]", std::nullopt},
      {"$.tags[-3]", std::nullopt},
      {"$.nested.list[0].x", Value::integer(1)},
      {"$.nested.list[0].y", std::nullopt},
      {"$.a.b", std::nullopt},
      {"$.a[0]", std::nullopt},
      {"$.m.k", Str("v")},   // a map entry under the string key
      {"$.m['1']", std::nullopt},  // the integer key 1 is no name
      {"$.missing", std::nullopt},
      {"$[0]", std::nullopt},
  };
  for (const Case& c : cases) {
    const Value* got = property_map_get(props, parsed(c.path).segments());
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_TRUE(*got == *c.want) << c.path;
    }
  }
  const Value whole = obj({{"a", ints({7})}});
  EXPECT_EQ(value_at_json_path(whole, {}), &whole);
  EXPECT_TRUE(*value_at_json_path(whole, parsed("a[0]").segments()) == Value::integer(7));
}

TEST(JsonPathWrite, PropertyRefusals) {
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"$.a.b",
       "Cannot write property path '$.a.b': '$.a' is a number, not an object, so a key cannot be "
       "set on it"},
      {"$.name[0]",
       "Cannot write property path '$.name[0]': '$.name' is a string, not an array, so an index "
       "cannot be used on it"},
      {"$.m.k",
       "Cannot write property path '$.m.k': '$.m' is a map, not an object, so a key cannot be "
       "set on it"},
      {"$.tags[3]",
       "Cannot write property path '$.tags[3]': index 3 is out of range for the array '$.tags' of "
       "length 2"},
      {"$.tags[-3]",
       "Cannot write property path '$.tags[-3]': index -3 is out of range for the array '$.tags' "
       "of length 2"},
      {"$.tags[2].x",
       "Cannot write property path '$.tags[2].x': index 2 is out of range for the array '$.tags' "
       "of length 2"},
      {"$.missing.list[0].x",
       "Cannot write property path '$.missing.list[0].x': the array '$.missing.list' does not "
       "exist, and an index segment never creates one"},
      {"$.nested.other[0]",
       "Cannot write property path '$.nested.other[0]': the array '$.nested.other' does not "
       "exist, and an index segment never creates one"},
      {"$[0]",
       "Cannot write property path '$[0]': the first segment must name the property, not an "
       "index"},
  };
  for (const Case& c : cases) {
    PropertyMap props = sample_props();
    const PropertyMap before = props;
    EXPECT_EQ(write_error(set_property_at_json_path(props, parsed(c.path), Value::integer(0))),
              c.message)
        << c.path;
    EXPECT_TRUE(Value::object(PropertyMap(props)) == Value::object(PropertyMap(before)))
        << c.path << ": a refused write changed the map";
  }
}

TEST(JsonPathWrite, PropertyWrites) {
  PropertyMap props = sample_props();
  ASSERT_EQ(write_error(set_property_at_json_path(props, parsed("$.tags[2]"), Value::integer(3))), "ok");
  EXPECT_TRUE(*props.find("tags") == ints({1, 2, 3}));
  ASSERT_EQ(write_error(set_property_at_json_path(props, parsed("$.tags[-1]"), Value::integer(9))), "ok");
  EXPECT_TRUE(*props.find("tags") == ints({1, 2, 9}));
  ASSERT_EQ(write_error(set_property_at_json_path(props, parsed("$.missing.x.y"), Value::integer(1))), "ok");
  EXPECT_TRUE(*props.find("missing") == obj({{"x", obj({{"y", Value::integer(1)}})}}));
  ASSERT_EQ(write_error(set_property_at_json_path(props, parsed("$.nested.list[0].z"), Str("z"))), "ok");
  EXPECT_TRUE(*property_map_get(props, parsed("$.nested.list[0]").segments()) ==
              obj({{"x", Value::integer(1)}, {"z", Str("z")}}));
  ASSERT_EQ(write_error(set_property_at_json_path(props, parsed("fresh"), Value::boolean(true))), "ok");
  EXPECT_TRUE(*props.find("fresh") == Value::boolean(true));
  ASSERT_EQ(write_error(set_property_at_json_path(props, parsed("a"), Value::null())), "ok");
  EXPECT_TRUE(props.find("a")->is_null());
  // Replacing keeps the entry's place.
  EXPECT_EQ(props.index_of("a"), 2u);
}

TEST(JsonPathWrite, ValueAfterSet) {
  const Value current = obj({{"b", ints({1})}});
  auto r = property_value_after_json_path_set(&current, parsed("$.a.b[1]"), Value::integer(2));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "a");
  EXPECT_TRUE(r->second == obj({{"b", ints({1, 2})}}));
  EXPECT_TRUE(current == obj({{"b", ints({1})}}));  // unchanged

  auto fresh = property_value_after_json_path_set(nullptr, parsed("$.a.b.c"), Value::integer(1));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->second == obj({{"b", obj({{"c", Value::integer(1)}})}}));
  EXPECT_FALSE(property_value_after_json_path_set(nullptr, parsed("$.a.b[0]"), Value::integer(1)));
  EXPECT_FALSE(property_value_after_json_path_set(&current, parsed("$[0]"), Value::integer(1)));

  // set_at_json_path reports the prefix of the failing depth.
  Value five = Value::integer(5);
  const auto refused = set_at_json_path(five, parsed("$.a.b"), 1, Value::null());
  ASSERT_FALSE(refused.has_value());
  const auto* k = refused.error().get_if<error::JsonPathError::KeyOnNonObject>();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->at, "$.a");
  EXPECT_EQ(k->found, "number");
}

TEST(JsonPathRemove, RemovesInPlaceOrNothing) {
  struct Case {
    std::string path;
    bool removed;
    std::string remaining;  // path of a value that must still be there, or ""
  };
  const std::vector<Case> cases = {
      {"$.tags[0]", true, ""},
      {"$.tags[-1]", true, ""},
      {"$.tags[2]", false, ""},
      {"$.nested.list[0].x", true, "$.nested.list[0]"},
      {"$.nested.list", true, "$.nested"},
      {"$.m.k", false, "$.m.k"},  // maps are never entered
      {"$.a.b", false, "$.a"},
      {"$.missing.x", false, ""},
  };
  for (const Case& c : cases) {
    PropertyMap props = sample_props();
    Value whole = Value::object(PropertyMap(props));
    const JsonPath p = parsed(c.path);
    EXPECT_EQ(remove_at_json_path(whole, p, 0), c.removed) << c.path;
    if (!c.remaining.empty()) {
      EXPECT_NE(value_at_json_path(whole, parsed(c.remaining).segments()), nullptr) << c.path;
    }
    if (!c.removed) {
      EXPECT_TRUE(whole == Value::object(PropertyMap(props))) << c.path;
    }
  }
  Value list = ints({1, 2, 3});
  EXPECT_TRUE(remove_at_json_path(list, parsed("[1]"), 0));
  EXPECT_TRUE(list == ints({1, 3}));
  // Entries after a removed key keep their order.
  Value o = obj({{"a", Value::integer(1)}, {"b", Value::integer(2)}, {"c", Value::integer(3)}});
  EXPECT_TRUE(remove_at_json_path(o, parsed("b"), 0));
  EXPECT_EQ(o.as_object()->entry_at(1).key(), "c");
}

TEST(JsonPathRemove, ValueAfterRemove) {
  const Value current = obj({{"x", ints({1, 2})}, {"y", Value::integer(0)}});
  const auto r = property_value_after_json_path_remove(&current, parsed("$.p.x[0]"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "p");
  EXPECT_TRUE(r->second == obj({{"x", ints({2})}, {"y", Value::integer(0)}}));
  EXPECT_FALSE(property_value_after_json_path_remove(&current, parsed("$.p")));
  EXPECT_FALSE(property_value_after_json_path_remove(&current, parsed("$.p.z")));
  EXPECT_FALSE(property_value_after_json_path_remove(nullptr, parsed("$.p.x")));
  EXPECT_FALSE(property_value_after_json_path_remove(&current, parsed("$[0].x")));
}

}  // namespace
}  // namespace knotwarden::value

namespace knotwarden::value {
namespace {

using namespace test_values;

TEST(JsonPathWrite, DeepPropertiesAreWrittenAndKeptForRollbackWithoutRecursion) {
  // Far deeper than a native stack holds: the write itself, the copy a
  // schema check writes into and the before image a rollback restores must
  // all walk without recursion.
  PropertyMap props;
  props.insert("p", Nest(Nesting::kObject, 200000, I(1)));
  const PropertyMap before = props;
  const JsonPath path = *parse_json_path("$.p.b");
  auto after = property_value_after_json_path_set(props.find("p"), path, I(2));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->second.as_object()->size(), 2u);
  ASSERT_TRUE(set_property_at_json_path(props, path, I(3)).has_value());
  EXPECT_FALSE(property_map_eq(props, before));
  auto removed = property_value_after_json_path_remove(props.find("p"), path);
  ASSERT_TRUE(removed.has_value());
  props.insert(std::move(removed->first), std::move(removed->second));
  EXPECT_TRUE(property_map_eq(props, before));
  props = before;  // the rollback's restore
  EXPECT_TRUE(property_map_eq(props, before));
}

}  // namespace
}  // namespace knotwarden::value
