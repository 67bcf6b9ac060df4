/*
 * Converts values in both directions and compares kinds, contents and depth answers with fixed
 * expectations. nested_array supplies values of a known depth, and runtime_text with first_line
 * cuts a raised error down to the line under test. The last test needs no fixed expectations:
 * generated_value builds random lists, and the engine values made by value_to_dynamic serve as the
 * reference for the same list still unread. Order matters there, because measuring and depth
 * checks must come before the copy, which ends the unread state.
 */
#include "knotwarden/script/dynamic/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "knotwarden/engine/ops/data_size.hpp"
#include "knotwarden/script/access.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;

// Wraps the integer 1 in `levels` arrays, innermost first: 0 gives the bare 1, and 2 gives [[1]].
// The loop keeps the native stack flat, so a million levels can be built.
Dynamic nested_array(std::size_t levels) {
  Dynamic v = Dynamic::from_int(1);
  for (std::size_t i = 0; i < levels; ++i) {
    engine::Array a;
    a.push_back(std::move(v));
    v = Dynamic::from_array(std::move(a));
  }
  return v;
}

// A payload that is not a string comes back as empty text, so the caller's comparison fails
// instead of as_string being used on another kind.
std::string runtime_text(const engine::EvalError& e) {
  EXPECT_EQ(e->kind, engine::EvalErrorKind::ErrorRuntime);
  EXPECT_TRUE(e->pos.is_none());
  return e->value.tag() == DynamicTag::Str ? std::string(e->value.as_string().view()) : std::string();
}

// Drops the help lines that follow the message; text without a newline is returned whole, since
// find then gives npos.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Each array costs one unit and the integer inside costs none. 128 arrays bring the remaining
// depth from 128 to exactly 0, which still converts, while the 129th would take it below zero.
TEST(ScriptConvertTest, DepthLimitConvertsTheLimitAndRefusesOneMore) {
  EXPECT_TRUE(dynamic_to_value(nested_array(128), kDefaultValueDepth).has_value());
  EXPECT_FALSE(dynamic_to_value(nested_array(129), kDefaultValueDepth).has_value());
  const std::string text = runtime_text(value_depth_error(128));
  EXPECT_EQ(first_line(text), "Error: Resource limit 'script.max_value_depth' exceeded (limit 128)");
}

// The cost belongs to the container and not to its contents, so even an empty array or map is
// refused at 0. An empty ScriptMap needs the same single unit.
TEST(ScriptConvertTest, AtRemainingZeroOnlyScalarsConvert) {
  EXPECT_TRUE(dynamic_to_value(Dynamic::from_int(7), 0).has_value());
  EXPECT_TRUE(dynamic_to_value(Dynamic::from_string("x"), 0).has_value());
  EXPECT_FALSE(dynamic_to_value(Dynamic::from_array({}), 0).has_value());
  EXPECT_FALSE(dynamic_to_value(Dynamic::from_map({}), 0).has_value());
  EXPECT_FALSE(dynamic_to_value(engine::make_custom(ScriptMap{}), 0).has_value());
  EXPECT_TRUE(dynamic_to_value(engine::make_custom(ScriptMap{}), 1).has_value());
}

TEST(ScriptConvertTest, ScalarsKeepTheirKind) {
  const auto f = [](Dynamic d) { return *dynamic_to_value(std::move(d), 1); };
  EXPECT_EQ(f(Dynamic::unit()).kind(), value::ValueKind::Null);
  EXPECT_EQ(*f(Dynamic::from_bool(true)).as_bool(), true);
  EXPECT_EQ(*f(Dynamic::from_int(1)).as_int(), 1);
  EXPECT_EQ(*f(Dynamic::from_float(1.0)).as_float(), 1.0);
  // Integer 1 and float 1.0 must stay distinct graph values, so a conversion that merged the two
  // kinds would fail here.
  EXPECT_FALSE(f(Dynamic::from_int(1)) == f(Dynamic::from_float(1.0)));
  // -0.0 compares equal to 0.0, so the sign bit is the way to see that the zero was normalised.
  // The NaN below needs isnan for a like reason: it is unequal even to itself.
  EXPECT_FALSE(std::signbit(*f(Dynamic::from_float(-0.0)).as_float()));
  EXPECT_TRUE(std::isnan(*f(Dynamic::from_float(std::numeric_limits<double>::quiet_NaN())).as_float()));
  EXPECT_EQ(*f(engine::make_custom(ScriptUuid{42})).as_uuid(), value::Uuid128{42});
  // Kinds without a graph form become their text.
  EXPECT_EQ(*f(Dynamic::from_char(U'a')).as_string(), "a");
}

TEST(ScriptConvertTest, ObjectMapsConvertInKeyOrderAndBack) {
  engine::Map m;
  m.emplace("b", Dynamic::from_int(2));
  m.emplace("a", Dynamic::from_array({}));
  // A depth of 2 is just enough: one unit for the map and one for the empty array under "a". The
  // keys went in as b, a and are expected back as a, b.
  const value::Value v = *dynamic_to_value(Dynamic::from_map(std::move(m)), 2);
  const value::PropertyMap* obj = v.as_object();
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(obj->size(), 2u);
  EXPECT_EQ(obj->entry_at(0).key(), "a");
  EXPECT_EQ(obj->entry_at(1).key(), "b");
  const Dynamic back = value_to_dynamic(v);
  ASSERT_EQ(back.tag(), DynamicTag::Map);
  EXPECT_EQ(back.as_map().at("b").as_int(), 2);
  EXPECT_EQ(back.as_map().at("a").tag(), DynamicTag::Array);
}

TEST(ScriptConvertTest, GraphMapsComeBackAsScriptMapsAndConvertAgain) {
  value::ValueMap m;
  m.insert(value::Value::integer(29), value::Value::integer(1));
  m.insert(value::Value::integer(32), value::Value::integer(2));
  const value::Value original = value::Value::map(m);
  const Dynamic d = value_to_dynamic(original);
  ASSERT_NE(engine::custom_data<ScriptMap>(d), nullptr);
  // One unit pays for the map itself; its integer keys and values are free. Integer keys also show
  // that the map did not pass through an object map, whose keys are strings.
  const value::Value again = *dynamic_to_value(d, 1);
  EXPECT_TRUE(again == original);
}

TEST(ScriptConvertTest, ResultsComeBackAsScriptValues) {
  value::PropertyMap record;
  record.insert("id", value::Value::string("1"));
  record.insert("label", value::Value::string("person"));
  value::ValueList list;
  list.push_back(value::Value::vertex(std::move(record)));
  list.push_back(value::Value::null());
  list.push_back(value::Value::uuid(7));
  const Dynamic d = value_to_dynamic(value::Value::list(std::move(list)));
  ASSERT_EQ(d.tag(), DynamicTag::Array);
  const engine::Array& a = d.as_array();
  // Stops the test on a wrong size, since the lines below index up to a[2].
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].as_map().at("label").as_string().view(), "person");
  EXPECT_EQ(a[1].tag(), DynamicTag::Unit);
  EXPECT_EQ(engine::custom_data<ScriptUuid>(a[2])->uuid, value::Uuid128{7});
}

TEST(ScriptConvertTest, CompressedStringsComeBackAsTheirText) {
  const std::string text(600, 'q');
  auto record = value::compress_text(value::CompressionSettings{}, text);
  ASSERT_TRUE(record.has_value());
  const Dynamic d = value_to_dynamic(value::Value::compressed(std::move(*record)));
  ASSERT_EQ(d.tag(), DynamicTag::Str);
  EXPECT_EQ(d.as_string().view(), text);
}

TEST(ScriptConvertTest, ValueListFailsWholeOnTheFirstTooDeepValue) {
  std::vector<Dynamic> values;
  values.push_back(Dynamic::from_int(1));
  values.push_back(nested_array(3));
  values.push_back(Dynamic::from_string("x"));
  // The neighbours convert under limit 2, so the failure can come from nothing but the three-level
  // array. The message must name the 2 passed here, not the default 128.
  auto r = value_list_arg(2, std::move(values));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(first_line(runtime_text(r.error())), "Error: Resource limit 'script.max_value_depth' exceeded (limit 2)");
}

TEST(ScriptConvertTest, SharedCellsAreLookedThrough) {
  Dynamic shared = Dynamic::into_shared(Dynamic::from_int(5));
  const Dynamic other = shared;  // a second holder
  EXPECT_EQ(*dynamic_to_value(shared, 1)->as_int(), 5);
  // Back at 0, the count shows that the conversion released its read borrow. A borrow left behind
  // would keep later writers out of the cell.
  EXPECT_EQ(shared.as_shared().borrow, 0);
  // A cell a writer holds cannot be read: it converts as a text.
  shared.as_shared_mut().borrow = -1;
  EXPECT_EQ(*dynamic_to_value(shared, 1)->as_string(), "<shared>");
  // Ends the pretended writer's hold before the holders are destroyed.
  shared.as_shared_mut().borrow = 0;
}

TEST(ScriptConvertTest, TheLimitComesFromTheRunsRecord) {
  const auto tag = [](std::uint64_t depth) {
    return engine::make_custom(EngineAccess{new_engine_access_with_depth(nullptr, {}, depth)});
  };
  EXPECT_EQ(max_value_depth_of(tag(5)), 5u);
  // A recorded 0 stands for "not set" and gives 128, not a limit that would refuse every
  // container.
  EXPECT_EQ(max_value_depth_of(tag(0)), 128u);
  EXPECT_EQ(max_value_depth_of(Dynamic::into_shared(tag(7))), 7u);
  EXPECT_EQ(max_value_depth_of(Dynamic::unit()), 128u);
  // The cast selects the CallContext overload for the null pointer.
  EXPECT_EQ(max_value_depth_of(static_cast<const engine::CallContext*>(nullptr)), 128u);
}

TEST(ScriptConvertTest, DepthTestOfScriptValues) {
  EXPECT_TRUE(dynamic_depth_exceeds(Dynamic::from_array({}), 0));
  EXPECT_FALSE(dynamic_depth_exceeds(Dynamic::from_int(1), 0));
  // Same boundary as in dynamic_to_value: 128 levels pass at 128 and 129 do not, so the test and
  // the conversion agree on what is too deep.
  EXPECT_FALSE(dynamic_depth_exceeds(nested_array(128), 128));
  EXPECT_TRUE(dynamic_depth_exceeds(nested_array(129), 128));
}

// Under the sanitizers: nothing here may recurse once per level.
TEST(ScriptConvertTest, MillionLevelsDeepFailWithTheDepthErrorAndNoCrash) {
  // `deep` is also destroyed when the test ends, so releasing a million levels must get by without
  // native recursion too.
  const Dynamic deep = nested_array(1000000);
  EXPECT_TRUE(dynamic_depth_exceeds(deep, kDefaultValueDepth));
  EXPECT_FALSE(dynamic_to_value(deep, kDefaultValueDepth).has_value());
  value::Value v = value::Value::integer(1);
  for (int i = 0; i < 100000; ++i) {
    value::ValueList l;
    l.push_back(std::move(v));
    v = value::Value::list(std::move(l));
  }
  // This direction has no depth limit, so 100000 levels come back although the default limit going
  // in is 128.
  const Dynamic back = value_to_dynamic(std::move(v));
  EXPECT_EQ(back.tag(), DynamicTag::Array);
}

// A list of generated values: texts, numbers, nulls, UUIDs, graph maps,
// compressed texts, lists and records nested a few levels.
value::Value generated_value(std::mt19937& rng, int depth) {
  // At depth 0 only kinds 0 to 5, the leaves, can be drawn; above it kinds 6 to 9 add the
  // containers. Each container passes depth - 1 on, so the recursion ends.
  const int kind = static_cast<int>(rng() % (depth > 0 ? 10 : 6));
  switch (kind) {
    case 0: return value::Value::null();
    case 1: return value::Value::integer(static_cast<std::int64_t>(rng() % 100));
    // Negative zero comes up often on purpose: both routes have to turn it into +0.0.
    case 2: return value::Value::float64(rng() % 2 == 0 ? -0.0 : 1.5);
    case 3: return value::Value::string(std::string(rng() % 40, 'a' + static_cast<char>(rng() % 26)));
    case 4: return value::Value::uuid(rng());
    case 5: {
      auto record = value::compress_text(value::CompressionSettings{}, std::string(300 + rng() % 300, 'z'));
      return record ? value::Value::compressed(std::move(*record)) : value::Value::null();
    }
    case 6: {
      value::ValueMap m;
      m.insert(value::Value::integer(1), generated_value(rng, depth - 1));
      return value::Value::map(std::move(m));
    }
    case 7: {
      value::ValueList l;
      for (std::uint32_t i = rng() % 4; i > 0; --i) l.push_back(generated_value(rng, depth - 1));
      return value::Value::list(std::move(l));
    }
    default: {
      value::PropertyMap m = value::new_object_map(4);
      for (std::uint32_t i = rng() % 4; i > 0; --i) {
        m.insert(value::ShortString("k" + std::to_string(rng() % 6)), generated_value(rng, depth - 1));
      }
      return kind == 8 ? value::Value::object(std::move(m)) : value::Value::vertex(std::move(m));
    }
  }
}

// A list no script has read answers every walker that only looks at it as
// the engine values made from it would, and reads as them once made.
TEST(ScriptConvertTest, AnUnreadListWeighsAndReadsAsItsEngineValues) {
  // The fixed seed makes a run repeatable, so the round number printed on failure identifies the
  // list.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    value::ValueList items;
    for (std::uint32_t i = rng() % 6; i > 0; --i) items.push_back(generated_value(rng, 4));
    const Dynamic made = value_to_dynamic(value::Value::list(items));
    Dynamic unread = plain_list_value(items);
    ASSERT_EQ(unread.tag(), DynamicTag::Array);
    ASSERT_NE(unread_plain_list(unread), nullptr);
    engine::DataSizes want;
    engine::DataSizes got;
    engine::measure_data_size(made, want);
    engine::measure_data_size(unread, got);
    EXPECT_EQ(got.strings, want.strings) << round;
    EXPECT_EQ(got.arrays, want.arrays) << round;
    EXPECT_EQ(got.maps, want.maps) << round;
    // An item nests at most 4 containers and the list adds one, so 5 is the greatest depth. Limits
    // 0 to 6 therefore cover refusal (the list alone fails at 0) as well as acceptance (5 and 6
    // fit every time).
    for (std::uint64_t limit = 0; limit < 7; ++limit) {
      EXPECT_EQ(dynamic_depth_exceeds(unread, limit), dynamic_depth_exceeds(made, limit)) << round << " " << limit;
    }
    ASSERT_NE(unread_plain_list(unread), nullptr) << "measured without being made";
    // Converted unread (handed over, not copied), alone and in a list.
    const value::Value expected = *dynamic_to_value(made, 100);
    // Builds a new list on each call, because a conversion takes over the unread items it is
    // given.
    const auto in_a_list = [&] {
      engine::Array outer;
      outer.push_back(plain_list_value(items));
      return Dynamic::from_array(std::move(outer));
    };
    for (std::uint64_t limit = 0; limit < 7; ++limit) {
      const bool fits = dynamic_to_value(made, limit).has_value();
      EXPECT_EQ(dynamic_to_value(plain_list_value(items), limit).has_value(), fits) << round << " " << limit;
      // The outer array spends one unit itself, so limit + 1 leaves the inner list exactly
      // `limit`, and the answer must match `fits`.
      EXPECT_EQ(dynamic_to_value(in_a_list(), limit + 1).has_value(), fits) << round << " " << limit;
    }
    EXPECT_TRUE(value::value_eq(*dynamic_to_value(plain_list_value(items), 100), expected)) << round;
    EXPECT_TRUE(value::value_eq(dynamic_to_value(in_a_list(), 100)->as_list()->front(), expected)) << round;
    // A copy reads its source, which is made then; both read as made.
    const Dynamic copy = unread;
    EXPECT_EQ(unread_plain_list(unread), nullptr);
    EXPECT_EQ(unread.as_array().size(), items.size());
    EXPECT_TRUE(value::value_eq(*dynamic_to_value(unread, 100), expected)) << round;
    EXPECT_TRUE(value::value_eq(*dynamic_to_value(copy, 100), expected)) << round;
  }
}

}  // namespace
}  // namespace knotwarden::script
