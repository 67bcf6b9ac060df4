/*
 * Checks what values report about themselves (kind, type name, heap size, depth), how they are
 * copied, compared, hashed and written as text, and how maps and objects turn into each other.
 * Tables of cases pin exact results at the limits. Two tests build values hundreds of thousands of
 * levels deep, where a walker that called itself for each level would overflow the stack.
 */
#include "knotwarden/value/value.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/property_type.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/forms/text_form.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_conversion.hpp"
#include "knotwarden/value/value_hash.hpp"
#include "knotwarden/value/value_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::value {
namespace {

using namespace test_values;

TEST(ValueTest, KindsFollowTheDeclaredOrder) {
  EXPECT_EQ(Value().kind(), ValueKind::Null);
  EXPECT_EQ(S("a").kind(), ValueKind::String);
  EXPECT_EQ(I(1).kind(), ValueKind::Number);
  EXPECT_EQ(Value::boolean(true).kind(), ValueKind::Bool);
  EXPECT_EQ(Value::uuid(1).kind(), ValueKind::Uuid);
  EXPECT_EQ(Obj({}).kind(), ValueKind::Object);
  EXPECT_EQ(L({}).kind(), ValueKind::List);
  EXPECT_EQ(Vtx({}).kind(), ValueKind::Vertex);
  EXPECT_EQ(Value::edge(PropertyMap()).kind(), ValueKind::Edge);
  EXPECT_EQ(Value::map(ValueMap()).kind(), ValueKind::Map);
  // Pins the number itself, so a change to the enum that shifts Compressed fails here.
  EXPECT_EQ(static_cast<int>(ValueKind::Compressed), 10);
}

TEST(ValueTest, AccessorsAndCopies) {
  // The high half is shifted into the upper 64 bits and read back by the opposite shift, which
  // shows that the halves are not swapped.
  const Value u = Value::uuid((Uuid128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL);
  EXPECT_EQ(*u.as_uuid() >> 64, 0x0123456789abcdefULL);
  EXPECT_EQ(value_as_str(S("x")), "x");
  EXPECT_FALSE(value_as_str(I(1)));
  Value o = Obj({{"a", L({I(1), S("a long string that lives on the heap")})}});
  Value copy = clone_value(o);
  EXPECT_EQ(copy, o);
  // Only the original gains a second key; if the copy shared its entries, the two would still be
  // equal.
  o.as_object()->insert("b", I(2));
  EXPECT_NE(copy, o);
  Value moved = std::move(o);
  EXPECT_EQ(moved.as_object()->size(), 2u);
}

TEST(ValueTest, KindNames) {
  EXPECT_EQ(value_kind_name(Value::map(ValueMap())), "map");
  // An object and a Map have the same kind name here, while value_type_name calls the former
  // "object".
  EXPECT_EQ(value_kind_name(Obj({})), "map");
  EXPECT_EQ(value_kind_name(I(1)), "int64");
  EXPECT_EQ(value_kind_name(F(1)), "float64");
  EXPECT_EQ(value_kind_name(L({})), "list");
  EXPECT_EQ(value_kind_name(Value::boolean(false)), "boolean");
}

// A list's name gathers its distinct element types in order of first appearance, so [1, "a", 2]
// names int64 once, before string. An empty list has a union of no members, and a list holding a
// vertex is a plain "array". Inner lists of different types stay separate members of the outer
// union.
TEST(ValueTest, TypeNames) {
  ValueMap list_keyed;
  list_keyed.insert(L({I(1)}), I(2));
  const struct {
    Value v;
    const char* name;
  } cases[] = {
      {I(1), "int64"},
      {L({}), "array<union<>>"},
      {L({I(1), I(2)}), "array<int64>"},
      {L({I(1), F(2.0)}), "array<union<int64|float64>>"},
      {L({I(1), S("a"), I(2)}), "array<union<int64|string>>"},
      {L({L({I(1)}), L({F(2.5)})}), "array<union<array<int64>|array<float64>>>"},
      {L({L({I(1)}), L({I(1), F(2.5)})}),
       "array<union<array<int64>|array<union<int64|float64>>>>"},
      {L({I(1), Vtx({})}), "array"},
      {Obj({{"a", L({Vtx({})})}}), "object"},
      {Obj({{"m", Value::map(list_keyed)}}), "object"},
      {Vtx({}), "vertex"},
      {Value::edge(PropertyMap()), "edge"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_type_name(c.v), c.name);
  // A union inside a list is flattened into the list's distinct types.
  auto t = property_type_of(L({L({I(1)}), L({F(2.5)})}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->element().kind, PropertyTypeKind::Union);
  // The two members are the element types array<int64> and array<float64>.
  EXPECT_EQ(t->element().members.size(), 2u);
}

TEST(ValueTest, HeapBytes) {
  ValueList two;
  two.reserve(4);
  two.push_back(I(1));
  two.push_back(I(2));
  // The room counts, not the length: four reserved places make 128 bytes, 32 for each, though only
  // two are filled.
  EXPECT_EQ(value_heap_bytes(Value::list(std::move(two))), 128u);
  EXPECT_EQ(value_heap_bytes(S("0123456789")), 0u);
  // Text of up to 24 bytes adds nothing; from 25 on, its whole length counts.
  EXPECT_EQ(value_heap_bytes(S(std::string(24, 'a'))), 0u);
  EXPECT_EQ(value_heap_bytes(S(std::string(25, 'a'))), 25u);
  // 64 per entry of room, plus heap keys and values.
  PropertyMap m = new_object_map(2);
  m.insert(ShortString(std::string(30, 'k')), S(std::string(40, 'v')));
  // Room for two entries gives 128 although one is used; the key's 30 and the value's 40 bytes
  // bring it to 198.
  EXPECT_EQ(value_heap_bytes(Value::object(std::move(m))), 2 * 64 + 30 + 40u);
  // A Map counts its entries, not its room.
  ValueMap vm = new_value_map(8);
  vm.insert(I(1), S(std::string(26, 'x')));
  // One entry gives 64, the integer key adds nothing and the text adds 26, so the result is 90
  // despite the room for eight.
  EXPECT_EQ(value_heap_bytes(Value::map(std::move(vm))), 64 + 26u);
}

// A scalar has depth 0 and each container adds a level; a limit is exceeded only when the depth is
// greater than it. The object holding an object holding an empty list has depth 3, so 2 is
// exceeded and 3 is not.
TEST(ValueTest, DepthCheck) {
  ValueMap list_key;
  list_key.insert(L({}), I(1));
  const Value map_with_list_key = Value::map(std::move(list_key));
  const struct {
    Value v;
    std::uint64_t limit;
    bool exceeds;
  } cases[] = {
      {I(42), 0, false},
      {L({}), 0, true},
      {L({}), 1, false},
      {L({L({})}), 1, true},
      {L({L({})}), 2, false},
      {map_with_list_key, 1, true},  // the list key is a level of its own
      {map_with_list_key, 2, false},
      {Obj({{"a", Obj({{"b", L({})}})}}), 2, true},
      {Obj({{"a", Obj({{"b", L({})}})}}), 3, false},
  };
  for (const auto& c : cases) EXPECT_EQ(value_depth_exceeds(c.v, c.limit), c.exceeds);
  // Deep nesting is checked without recursion.
  Value deep = L({});
  for (int i = 0; i < 100000; ++i) {
    ValueList wrap;
    // Moving the value in keeps each step cheap; a copy would walk the whole nest on every pass.
    wrap.push_back(std::move(deep));
    deep = Value::list(std::move(wrap));
  }
  EXPECT_TRUE(value_depth_exceeds(deep, 128));
  // The starting list plus 100,000 wrappers make 100,001 levels, which is the smallest limit not
  // exceeded.
  EXPECT_FALSE(value_depth_exceeds(deep, 100001));
  // Tear it down iteratively so the test itself does not recurse that deep.
  while (deep.as_list() != nullptr && !deep.as_list()->empty()) {
    // The inner value is moved to a local first, because assigning to deep releases the list that
    // still holds it.
    Value inner = std::move(deep.as_list()->front());
    deep = std::move(inner);
  }
}

TEST(ValueTest, DeepValuesAreDestroyedWithoutRecursion) {
  // A million levels would overflow any stack if each level's destructor
  // called the next; lists, objects and maps alike.
  for (int shape = 0; shape < 3; ++shape) {
    // Lists a million deep; objects and maps, which cost more per level,
    // deep enough to overflow an 8 MiB stack many times over.
    const int depth = shape == 0 ? 1000000 : 200000;
    Value deep = L({I(1)});
    for (int i = 0; i < depth; ++i) {
      if (shape == 0) {
        ValueList wrap;
        wrap.push_back(std::move(deep));
        // The second element gives each level a sibling, so teardown meets more than a plain chain
        // of single children.
        wrap.push_back(I(i));
        deep = Value::list(std::move(wrap));
      } else if (shape == 1) {
        PropertyMap m;
        m.insert("a", std::move(deep));
        deep = Value::object(std::move(m));
      } else {
        ValueMap m;
        m.insert(I(i), std::move(deep));
        // Every thousandth map gets a second entry whose key is a list within a list, so keys have
        // to be torn down as well as values.
        if (i % 1000 == 0) m.insert(L({L({I(i)})}), I(0));  // container keys too
        deep = Value::map(std::move(m));
      }
    }
    // The starting list is a level of its own, so the nest has at least depth + 1 levels.
    EXPECT_TRUE(value_depth_exceeds(deep, depth));
    Value moved = std::move(deep);  // a moved-from container dies too
    moved = Value::null();          // assignment releases the old tree
    EXPECT_TRUE(moved.is_null());
  }
}

TEST(ValueTest, DeepValuesAreCopiedComparedHashedAndWrittenWithoutRecursion) {
  // 200,000 levels overflow any native stack when each level calls the next.
  constexpr std::size_t kDepth = 200000;
  for (Nesting shape : {Nesting::kList, Nesting::kObject, Nesting::kMap}) {
    SCOPED_TRACE(static_cast<int>(shape));
    const Value deep = Nest(shape, kDepth, I(1));
    Value copy = deep;
    Value assigned;
    assigned = deep;
    EXPECT_TRUE(value_eq(copy, deep));
    EXPECT_TRUE(value_eq(assigned, deep));
    EXPECT_EQ(value_hash(copy), value_hash(deep));
    EXPECT_EQ(total_order_values(copy, deep), std::weak_ordering::equivalent);

    // The two nests differ only in the innermost number, so a walker that stopped early would call
    // them equal.
    const Value other = Nest(shape, kDepth, I(2));
    EXPECT_FALSE(value_eq(other, deep));
    // The hash is unseeded, so this comparison gives the same result in every run.
    EXPECT_NE(value_hash(other), value_hash(deep));
    EXPECT_EQ(total_order_values(deep, other), std::weak_ordering::less);
    EXPECT_EQ(total_order_values(other, deep), std::weak_ordering::greater);

    const std::string script = value_script_text(deep);
    const std::string text = value_text(deep);
    // The bound allows an opening and a closing mark for each level, 400,000 characters in all.
    EXPECT_GT(script.size(), 2 * kDepth);
    EXPECT_GT(text.size(), 2 * kDepth);
    EXPECT_NE(script.find("1"), std::string::npos);

    // Conversion into a traversal recurses, so it refuses such a value.
    auto converted = traverser_value_from_value_ref(deep);
    // The assertion stops the test on a success, since the next line reads the error.
    ASSERT_FALSE(converted.has_value());
    EXPECT_NE(converted.error()->message().find("traversal.max_value_depth"), std::string::npos);
    // This overload consumes its argument, so it comes after the last use of copy.
    EXPECT_FALSE(traverser_value_from_value(std::move(copy)).has_value());
  }
  // The deep walkers give what the shallow ones gave.
  const Value shallow = L({I(1), Obj({{"b", L({})}, {"a", F(2.5)}}), M({{L({I(1)}), S("x")}})});
  // Entries are written in insertion order, b before a. The script form marks maps with # and
  // leaves these names bare, while the text form quotes them. The brackets around the map's key
  // belong to the key itself, which is the list [1].
  EXPECT_EQ(value_script_text(shallow), "[1, #{b: [], a: 2.5}, #{[1]: \"x\"}]");
  EXPECT_EQ(value_text(shallow), "[1, {\"b\": [], \"a\": 2.5}, {[1]: \"x\"}]");
  // The edge's parts are placed by property name, not by order: "_from" comes before "label" in
  // the result whatever the sequence of insertion.
  EXPECT_EQ(value_text(Value::edge(Props({{"id", S("e1")}, {"_from", S("1")}, {"label", S("knows")},
                                          {"_to", S("2")}}))),
            "e[\"e1\"][\"1\"-\"knows\"->\"2\"]");
  // A vertex whose id is not text shows the id's script form.
  EXPECT_EQ(value_script_text(Vtx({{"id", L({I(7)})}})), "v[[7]]");
  // A list nest of 1,000 levels still converts, so the refusal above depends on depth and not on
  // nesting as such.
  EXPECT_TRUE(traverser_value_from_value_ref(Nest(Nesting::kList, 1000, I(1))).has_value());
}

TEST(ValueTest, Storability) {
  EXPECT_EQ(find_unstorable_value(L({I(1), Obj({{"a", Vtx({})}})})), "vertex");
  ValueMap m;
  m.insert(S("k"), Vtx({}));
  // The map's only key is a string and its value is a vertex, yet the map is named: a value of
  // kind Map is reported as such, ahead of its contents.
  EXPECT_EQ(find_unstorable_value(L({Value::map(std::move(m))})), "map with a non-string key");
  // The first offender in list order is named, so the edge hides the vertex behind it.
  EXPECT_EQ(find_unstorable_value(L({Value::edge(PropertyMap()), Vtx({})})), "edge");
  EXPECT_FALSE(find_unstorable_value(Obj({{"a", L({I(1), S("x")})}})));
}

TEST(ValueTest, MapConversions) {
  // An empty map becomes an object, as does one whose keys are all strings; the integer key below
  // keeps its map a Map.
  EXPECT_EQ(collect_map_entries(ValueMap()).kind(), ValueKind::Object);
  ValueMap int_key;
  int_key.insert(I(1), S("one"));
  EXPECT_EQ(collect_map_entries(std::move(int_key)).kind(), ValueKind::Map);
  ValueMap string_keys;
  // The keys go in against alphabetical order, so the check on entry 0 can tell insertion order
  // from sorting.
  string_keys.insert(S("b"), I(1));
  string_keys.insert(S("a"), I(2));
  const Value obj = collect_map_entries(std::move(string_keys));
  ASSERT_TRUE(obj.is_object());
  EXPECT_EQ(obj.as_object()->entry_at(0).key(), "b");
  EXPECT_EQ(*obj.as_object()->find("a"), I(2));

  // A value that is neither a map nor an object gives an empty map rather than an error.
  EXPECT_TRUE(into_value_map(L({I(1)})).empty());
  ValueMap back = into_value_map(Obj({{"x", I(1)}, {"y", I(2)}}));
  ASSERT_EQ(back.size(), 2u);
  // An object's names become string values as keys, in the same order.
  EXPECT_EQ(back.entry_at(1).key(), S("y"));
}

}  // namespace
}  // namespace knotwarden::value
