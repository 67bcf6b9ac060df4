#include "knotwarden/base/ordered_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/base/chacha_rng.hpp"
#include "knotwarden/base/small_string.hpp"

namespace knotwarden::base {
namespace {

struct ViewLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a) < std::string_view(b);
  }
};

// Heap-held values (over 23 bytes) as well as inline ones, so that the
// address sanitizer sees every entry's buffer at each read and at the
// map's destruction.
using Tree = OrderedMap<SmallString, SmallString, ViewLess>;
using Model = std::map<std::string, std::string, std::less<>>;

std::string key_text(std::uint64_t k, bool long_form) {
  std::string s = std::to_string(k);
  if (long_form) s.insert(0, 20, 'k');
  return s;
}

void expect_same(const Tree& t, const Model& m, const std::string& where) {
  ASSERT_EQ(t.size(), m.size()) << where;
  auto mi = m.begin();
  for (const auto& [k, v] : t) {
    ASSERT_EQ(k.view(), mi->first) << where;
    ASSERT_EQ(v.view(), mi->second) << where;
    ++mi;
  }
  auto rm = m.rbegin();
  for (auto it = t.rbegin(); it != t.rend(); ++it, ++rm) ASSERT_EQ(it->first.view(), rm->first) << where;
  ASSERT_EQ(rm, m.rend()) << where;
}

// Every operation against std::map, in key orders that split at a node's
// end (ascending, descending) and in its middle (random), through enough
// entries for four levels, then erased to empty through the ways an entry
// goes (which merge and borrow across the levels).
TEST(OrderedMap, MatchesStdMapThroughInsertsAndErases) {
  enum class Order { Ascending, Descending, Random };
  for (const Order order : {Order::Ascending, Order::Descending, Order::Random}) {
    for (const bool long_keys : {false, true}) {
      const std::string where = "order " + std::to_string(static_cast<int>(order)) + " long " + std::to_string(long_keys);
      ChaChaRng rng = ChaChaRng::from_u64(17 + static_cast<std::uint64_t>(order));
      constexpr std::uint64_t kCount = 12000;
      std::vector<std::uint64_t> keys(kCount);
      for (std::uint64_t i = 0; i < kCount; ++i) {
        keys[i] = order == Order::Descending ? kCount - i : i;
      }
      // Ascending numbers in text order, so that the ascending run is one.
      if (order != Order::Random) {
        std::sort(keys.begin(), keys.end(), [&](std::uint64_t a, std::uint64_t b) {
          return order == Order::Ascending ? key_text(a, long_keys) < key_text(b, long_keys)
                                           : key_text(a, long_keys) > key_text(b, long_keys);
        });
      } else {
        for (std::uint64_t i = kCount - 1; i > 0; --i) std::swap(keys[i], keys[rng.below(i + 1)]);
      }
      Tree t;
      Model m;
      for (std::uint64_t i = 0; i < kCount; ++i) {
        const std::string k = key_text(keys[i], long_keys);
        const std::string v = "value of " + k + " that is long enough for the heap";
        switch (i % 4) {
          case 0: ASSERT_TRUE(t.try_emplace(std::string_view(k), v).second); break;
          case 1: ASSERT_TRUE(t.emplace(k, v).second); break;
          case 2: ASSERT_TRUE(t.insert_or_assign(k, SmallString(v)).second); break;
          default: t.emplace_hint(t.lower_bound(k), k, v); break;
        }
        m.emplace(k, v);
        ASSERT_FALSE(t.try_emplace(std::string_view(k), "other").second);
        ASSERT_EQ(t.find(k)->second.view(), v);
      }
      expect_same(t, m, where);
      for (std::uint64_t probe = 0; probe < kCount + 2; probe += 97) {
        const std::string k = key_text(probe, long_keys) + "!";
        const auto lb = t.lower_bound(k);
        const auto ub = t.upper_bound(k);
        ASSERT_EQ(lb == t.end(), m.lower_bound(k) == m.end()) << where;
        if (lb != t.end()) {
          ASSERT_EQ(lb->first.view(), m.lower_bound(k)->first) << where;
        }
        if (ub != t.end()) {
          ASSERT_EQ(ub->first.view(), m.upper_bound(k)->first) << where;
        }
        ASSERT_EQ(t.contains(k), false) << where;
      }
      const Tree copy = t;
      const Model full = m;
      expect_same(copy, m, where + " copy");
      EXPECT_TRUE(copy == t);

      // Erase by key and by iterator (checking the next entry it answers),
      // in the order the keys came, so that nodes empty all over the tree.
      for (std::uint64_t i = 0; i < kCount; ++i) {
        const std::string k = key_text(keys[i], long_keys);
        if (i % 2 == 0) {
          ASSERT_EQ(t.erase(k), 1u) << where;
          ASSERT_EQ(t.erase(k), 0u) << where;
          m.erase(k);
        } else {
          const auto next = t.erase(t.find(k));
          const auto model_next = m.erase(m.find(k));
          ASSERT_EQ(next == t.end(), model_next == m.end()) << where << " " << k;
          if (next != t.end()) {
            ASSERT_EQ(next->first.view(), model_next->first) << where << " " << k;
          }
        }
        if (i % 1000 == 0) expect_same(t, m, where + " erasing");
      }
      EXPECT_TRUE(t.empty());
      EXPECT_EQ(t.begin(), t.end());
      expect_same(copy, full, where + " copy after");
    }
  }
}

TEST(OrderedMap, RangeEraseAndReuseAfterClear) {
  Tree t;
  Model m;
  for (int i = 0; i < 3000; ++i) {
    t.emplace(key_text(static_cast<std::uint64_t>(i), false), "v");
    m.emplace(key_text(static_cast<std::uint64_t>(i), false), "v");
  }
  const auto after = t.erase(t.lower_bound("1"), t.lower_bound("5"));
  m.erase(m.lower_bound("1"), m.lower_bound("5"));
  ASSERT_NE(after, t.end());
  EXPECT_EQ(after->first.view(), "5");
  expect_same(t, m, "range");
  t.erase(t.begin(), t.end());
  EXPECT_TRUE(t.empty());
  t["x"] = SmallString("y");
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.begin()->second.view(), "y");
  Tree moved = std::move(t);
  EXPECT_TRUE(t.empty());  // NOLINT: moved-from maps are empty
  EXPECT_EQ(moved.size(), 1u);
}

// The point of the layout: a small map is one block, entries added in key
// order fill their nodes (what a copy and a sorted load do), and an entry
// keeps its address while others come and go around it.
TEST(OrderedMap, SmallMapsTakeOneBlockAndEntriesStayPut) {
  Tree small;
  for (const char* k : {"a", "b", "c", "d"}) small.emplace(k, "v");
  EXPECT_EQ(small.blocks_for_testing().first, 1u);

  Tree run;
  constexpr std::size_t kEntries = 10000;
  const SmallString* first = nullptr;
  for (std::size_t i = 0; i < kEntries; ++i) {
    std::string k = std::to_string(i);
    k.insert(0, 7 - k.size(), '0');
    auto [it, made] = run.emplace(k, "a value long enough for the heap, " + k);
    if (i == 0) first = &it->second;
  }
  const auto [blocks, bytes] = run.blocks_for_testing();
  EXPECT_LT(blocks, kEntries / 15);
  EXPECT_LT(bytes, kEntries * (sizeof(Tree::value_type) + 24));
  for (std::size_t i = 1; i < kEntries; i += 2) {
    std::string k = std::to_string(i);
    k.insert(0, 7 - k.size(), '0');
    run.erase(k);
  }
  EXPECT_EQ(&run.find("0000000")->second, first);
  EXPECT_EQ(first->view(), "a value long enough for the heap, 0000000");
}

}  // namespace
}  // namespace knotwarden::base
