#include "knotwarden/value/property_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {
namespace {

TEST(PropertyMapTest, EmptyKeyHash) {
  EXPECT_EQ(PropertyMap::key_hash(""), 0xaf64724c8602eb6eULL);
}

TEST(PropertyMapTest, ReplaceInPlaceKeepsPositionAndHandsBackOldValue) {
  PropertyMap m;
  EXPECT_FALSE(m.insert("a", Value::integer(1)));
  EXPECT_FALSE(m.insert("b", Value::integer(2)));
  EXPECT_FALSE(m.insert("c", Value::integer(3)));
  auto old = m.insert("a", Value::integer(10));
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, Value::integer(1));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.entry_at(0).key(), "a");
  EXPECT_EQ(*m.find("a"), Value::integer(10));
  auto via_helper = property_key_from_str(m, "b", Value::integer(20));
  EXPECT_EQ(*via_helper, Value::integer(2));
}

TEST(PropertyMapTest, ManyKeysStayFindableThroughGrowthAndErase) {
  PropertyMap m;
  for (int i = 0; i < 500; ++i) m.insert(ShortString("key" + std::to_string(i)), Value::integer(i));
  ASSERT_EQ(m.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    const Value* v = m.find("key" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, Value::integer(i));
    EXPECT_EQ(m.entry_at(static_cast<std::size_t>(i)).key(), "key" + std::to_string(i));
  }
  EXPECT_EQ(m.find("key500"), nullptr);
  EXPECT_EQ(*m.erase("key7"), Value::integer(7));
  EXPECT_EQ(m.find("key7"), nullptr);
  EXPECT_EQ(m.entry_at(7).key(), "key8");
  EXPECT_EQ(*m.find("key499"), Value::integer(499));
  PropertyMap copy = m;
  EXPECT_TRUE(property_map_eq(copy, m));
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find("key8"), nullptr);
}

// Erasing and inserting at a position keep every other key findable at its
// shifted position, through both ways the index is mended (few positions
// moved one by one, many moved in one sweep of the table).
TEST(PropertyMapTest, EraseAndInsertAtKeepTheIndexInStep) {
  const auto keys = [](const PropertyMap& m) {
    std::string out;
    for (const auto& e : m) out += e.key().str() + ",";
    return out;
  };
  const auto check_index = [](const PropertyMap& m) {
    for (std::size_t i = 0; i < m.size(); ++i) {
      ASSERT_EQ(m.index_of(m.entry_at(i).key().view()), i) << m.entry_at(i).key().str();
    }
  };
  PropertyMap m;
  for (int i = 0; i < 40; ++i) m.insert(ShortString("k" + std::to_string(i)), Value::integer(i));
  const struct {
    bool erase;
    const char* key;
    std::size_t at;
  } steps[] = {{true, "k39", 0},  {true, "k38", 0},  {true, "k0", 0},  {true, "k20", 0},
               {false, "k0", 0},  {false, "k20", 20}, {false, "k38", 38}, {false, "k39", 99},
               {true, "k1", 0},   {false, "k1", 1}};
  for (const auto& st : steps) {
    if (st.erase) {
      ASSERT_TRUE(m.erase(st.key)) << st.key;
      EXPECT_FALSE(m.contains(st.key));
    } else {
      m.insert_at(st.at, ShortString(st.key), Value::integer(std::stoi(st.key + 1)));
    }
    check_index(m);
  }
  std::string want;
  for (int i = 0; i < 40; ++i) want += "k" + std::to_string(i) + ",";
  EXPECT_EQ(keys(m), want);
  EXPECT_EQ(*m.find("k20"), Value::integer(20));
}

// Removing a map's keys from the end and putting them back costs one step
// per key, not a rebuild of the map per key: 200,000 keys go through in
// moments where a rebuild per key would not finish for hours.
TEST(PropertyMapTest, ErasingAndRestoringAtTheEndCostsOneStepPerKey) {
  constexpr int kKeys = 200'000;
  PropertyMap m;
  for (int i = 0; i < kKeys; ++i) m.insert(ShortString(std::to_string(i)), Value::integer(i));
  for (int i = kKeys; i-- > 0;) ASSERT_TRUE(m.erase(std::to_string(i)));
  EXPECT_TRUE(m.empty());
  for (int i = 0; i < kKeys; ++i) {
    m.insert_at(static_cast<std::size_t>(i), ShortString(std::to_string(i)), Value::integer(i));
  }
  for (int i = 0; i < kKeys; i += 9973) {
    EXPECT_EQ(m.index_of(std::to_string(i)), static_cast<std::size_t>(i));
  }
}

// The same from the front, where the entries after a removed key are the
// many: each removal and each reinsertion at the front (a rollback's order)
// moves only the entries before it. Copies, lookups and appends in between
// see the keys in their order.
TEST(PropertyMapTest, ErasingAndRestoringAtTheFrontCostsOneStepPerKey) {
  constexpr int kKeys = 200'000;
  PropertyMap m;
  for (int i = 0; i < kKeys; ++i) m.insert(ShortString(std::to_string(i)), Value::integer(i));
  for (int i = 0; i < kKeys / 2; ++i) ASSERT_TRUE(m.erase(std::to_string(i)));
  ASSERT_EQ(m.size(), static_cast<std::size_t>(kKeys / 2));
  EXPECT_EQ(m.entry_at(0).key().view(), std::to_string(kKeys / 2));
  EXPECT_EQ(m.index_of(std::to_string(kKeys - 1)), static_cast<std::size_t>(kKeys / 2 - 1));
  const PropertyMap copy = m;
  EXPECT_EQ(copy.size(), m.size());
  EXPECT_EQ(copy.index_of(std::to_string(kKeys / 2)), 0u);
  EXPECT_EQ(*copy.find(std::to_string(kKeys - 1)), Value::integer(kKeys - 1));
  for (int i = kKeys / 2; i < kKeys; ++i) ASSERT_TRUE(m.erase(std::to_string(i)));
  EXPECT_TRUE(m.empty());
  for (int i = kKeys; i-- > 0;) {
    m.insert_at(0, ShortString(std::to_string(i)), Value::integer(i));
  }
  ASSERT_EQ(m.size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; i += 9973) {
    EXPECT_EQ(m.index_of(std::to_string(i)), static_cast<std::size_t>(i));
    EXPECT_EQ(m.entry_at(static_cast<std::size_t>(i)).key().view(), std::to_string(i));
  }
}

// A map used as a queue (out at the front, in at the back) keeps its order
// and gives the room at its front back instead of growing without end.
TEST(PropertyMapTest, QueueUseKeepsOrderAndBoundedRoom) {
  PropertyMap m;
  for (int i = 0; i < 100; ++i) m.insert(ShortString(std::to_string(i)), Value::integer(i));
  std::size_t most = 0;
  for (int i = 100; i < 100'000; ++i) {
    ASSERT_TRUE(m.erase(std::to_string(i - 100)));
    m.insert(ShortString(std::to_string(i)), Value::integer(i));
    most = std::max(most, m.capacity());
  }
  EXPECT_LE(most, 1000u);
  ASSERT_EQ(m.size(), 100u);
  int want = 100'000 - 100;
  for (const auto& e : m) {
    EXPECT_EQ(e.key().view(), std::to_string(want));
    EXPECT_EQ(m.index_of(e.key().view()), static_cast<std::size_t>(want - (100'000 - 100)));
    ++want;
  }
}

TEST(PropertyMapTest, CapacityCountsTheRoomOfBothStorages) {
  EXPECT_EQ(PropertyMap().capacity(), 0u);
  EXPECT_EQ(PropertyMap(0).capacity(), 0u);
  EXPECT_EQ(PropertyMap(5).capacity(), 5u);
  EXPECT_EQ(PropertyMap(20).capacity(), 20u);
  // A small map grows one entry at first, then doubles; past eight entries
  // the index decides: 14, 28 entries of room.
  PropertyMap m;
  std::vector<std::size_t> seen;
  for (int i = 0; i < 20; ++i) {
    m.insert(ShortString(std::to_string(i)), Value());
    if (seen.empty() || seen.back() != m.capacity()) seen.push_back(m.capacity());
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 4, 8, 14, 28}));
  // Reserving fits a small map exactly; a copy keeps the room.
  PropertyMap r;
  r.insert("a", Value());
  r.reserve(2);
  EXPECT_EQ(r.capacity(), 3u);
  EXPECT_EQ(PropertyMap(r).capacity(), 3u);
  r.reserve(9);
  EXPECT_EQ(r.capacity(), 14u);
  r.clear();
  EXPECT_EQ(r.capacity(), 14u);
  // An empty map asked for index-sized room has no block to read yet.
  PropertyMap e;
  e.reserve(12);
  EXPECT_EQ(e.capacity(), 14u);
  e.insert("k", Value());
  EXPECT_NE(e.find("k"), nullptr);
}

// Random inserts, replacements, removals, positioned inserts, copies and
// clears over a few keys, so that maps grow past the size where they start
// to index their keys and indexed maps shrink and grow again, checked after
// every step against a plain list of pairs: order, lookups, positions and
// what each call hands back.
TEST(PropertyMapTest, AgreesWithAPlainListAcrossTheIndexThreshold) {
  using Model = std::vector<std::pair<std::string, std::int64_t>>;
  const auto model_find = [](Model& m, const std::string& k) {
    return std::find_if(m.begin(), m.end(), [&](const auto& p) { return p.first == k; });
  };
  const auto same = [](const PropertyMap& map, const Model& model) {
    ASSERT_EQ(map.size(), model.size());
    std::size_t i = 0;
    for (const auto& e : map) {
      ASSERT_EQ(e.key().view(), model[i].first) << i;
      ASSERT_EQ(e.value(), Value::integer(model[i].second));
      ASSERT_EQ(e.hash(), PropertyMap::key_hash(model[i].first));
      ASSERT_EQ(map.index_of(model[i].first), i);
      ASSERT_EQ(*map.find(model[i].first), Value::integer(model[i].second));
      ++i;
    }
    ASSERT_LE(map.size(), map.capacity());
  };
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&](std::uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  for (int round = 0; round < 40; ++round) {
    PropertyMap map;
    Model model;
    // Rounds differ in how many keys they draw from, so that some stay small.
    const std::uint64_t keys = 4 + static_cast<std::uint64_t>(round) % 20;
    for (int step = 0; step < 300; ++step) {
      const std::string k = "key" + std::to_string(next(keys));
      const auto v = static_cast<std::int64_t>(step);
      const auto at = model_find(model, k);
      switch (next(8)) {
        case 0:
        case 1:
        case 2: {
          const std::optional<Value> old = map.insert(ShortString(k), Value::integer(v));
          ASSERT_EQ(old.has_value(), at != model.end());
          if (at != model.end()) {
            EXPECT_EQ(*old, Value::integer(at->second));
            at->second = v;
          } else {
            model.emplace_back(k, v);
          }
          break;
        }
        case 3:
        case 4: {
          const std::optional<Value> old = map.erase(k);
          ASSERT_EQ(old.has_value(), at != model.end());
          if (at != model.end()) model.erase(at);
          break;
        }
        case 5:
          if (at == model.end()) {
            const std::size_t pos = next(model.size() + 2);
            map.insert_at(pos, ShortString(k), Value::integer(v));
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(std::min(pos, model.size())),
                         {k, v});
          }
          break;
        case 6: {
          PropertyMap copy(map);
          same(copy, model);
          map = next(2) == 0 ? std::move(copy) : PropertyMap(copy);
          break;
        }
        default:
          if (next(16) == 0) {
            map.clear();
            model.clear();
          } else {
            EXPECT_EQ(map.contains(k), at != model.end());
          }
      }
      same(map, model);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(ValueMapTest, KeysOfAnyKindUnderValueEquality) {
  ValueMap m;
  m.insert(Value::integer(1), Value::string("int"));
  m.insert(Value::float64(1.0), Value::string("float"));
  m.insert(Value::float64(0.0), Value::string("zero"));
  m.insert(Value::list({Value::integer(1)}), Value::string("list"));
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(*m.find(Value::integer(1)), Value::string("int"));
  EXPECT_EQ(*m.find(Value::float64(-0.0)), Value::string("zero"));
  EXPECT_EQ(*m.find(Value::list({Value::integer(1)})), Value::string("list"));
  auto old = m.insert(Value::float64(-0.0), Value::string("negative zero"));
  ASSERT_TRUE(old);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.entry_at(2).key(), Value::float64(0.0));
  EXPECT_EQ(*m.erase(Value::integer(1)), Value::string("int"));
  EXPECT_EQ(m.entry_at(0).key(), Value::float64(1.0));
}


// A map with room for one entry keeps it in a block of its own with no
// header, whose state (entry present or not) lives in the map's pointer:
// every way in and out of that state keeps room, order and contents.
TEST(PropertyMapTest, OneEntryBlockThroughEveryChange) {
  PropertyMap m(1);
  EXPECT_EQ(m.capacity(), 1u);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  const PropertyMap vacant_copy(m);
  EXPECT_EQ(vacant_copy.capacity(), 1u);
  EXPECT_TRUE(vacant_copy.empty());

  EXPECT_FALSE(m.insert("w", Value::float64(0.5)).has_value());
  EXPECT_EQ(m.capacity(), 1u);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(*m.find("w"), Value::float64(0.5));
  EXPECT_EQ(m.insert("w", Value::float64(0.25)), Value::float64(0.5));
  PropertyMap copy(m);
  EXPECT_EQ(copy.capacity(), 1u);
  EXPECT_EQ(*copy.find("w"), Value::float64(0.25));

  EXPECT_EQ(m.erase("w"), Value::float64(0.25));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.capacity(), 1u);
  EXPECT_EQ(m.find("w"), nullptr);
  m.insert_at(5, "x", Value::integer(1));
  EXPECT_EQ(m.entry_at(0).key().view(), "x");
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.capacity(), 1u);

  // Growth moves the entry into a block with a header, keeping its place.
  copy.insert_at(0, "v", Value::integer(2));
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy.entry_at(0).key().view(), "v");
  EXPECT_EQ(copy.entry_at(1).key().view(), "w");
  EXPECT_EQ(copy.capacity(), 2u);

  PropertyMap moved(std::move(copy));
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  EXPECT_EQ(copy.capacity(), 0u);
  copy = vacant_copy;
  EXPECT_EQ(copy.capacity(), 1u);
  copy.insert("only", Value::string("s"));
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_TRUE(vacant_copy.empty());
}

}  // namespace
}  // namespace knotwarden::value
