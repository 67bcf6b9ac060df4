#include "knotwarden/base/ordered_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
      // The texts are made once, not at every comparison of the sort.
      if (order != Order::Random) {
        std::vector<std::pair<std::string, std::uint64_t>> texts;
        texts.reserve(kCount);
        for (const std::uint64_t k : keys) texts.emplace_back(key_text(k, long_keys), k);
        std::sort(texts.begin(), texts.end(), [&](const auto& a, const auto& b) {
          return order == Order::Ascending ? a.first < b.first : a.first > b.first;
        });
        for (std::uint64_t i = 0; i < kCount; ++i) keys[i] = texts[i].second;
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


// A Less that hands the descent a word of each key, as the script maps'
// does. The exact word is the first 8 bytes; the coarse one is the first
// byte alone, so that most words tie and the bytes after them decide.
// With kTies it also orders the keys that tie by one three-way comparison.
template <bool kCoarse, bool kTies = false>
struct HeadLess {
  using is_transparent = void;
  struct Probe {
    std::string_view text;
    std::uint64_t head;
  };
  static std::uint64_t word(std::string_view s) noexcept {
    if constexpr (kCoarse) {
      return s.empty() ? 0 : std::uint64_t{static_cast<unsigned char>(s[0])} << 56;
    } else {
      return SmallString::head_word_of(s);
    }
  }
  static std::uint64_t head(const SmallString& k) noexcept { return kCoarse ? word(k.view()) : k.head_word(); }
  template <class Q>
  static Probe probe(const Q& key) noexcept {
    const std::string_view text(key);
    return Probe{text, word(text)};
  }
  template <class A, class B>
    requires(std::is_convertible_v<const A&, std::string_view> && std::is_convertible_v<const B&, std::string_view>)
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a) < std::string_view(b);
  }
  bool operator()(const SmallString& a, const Probe& b) const noexcept { return a.view() < b.text; }
  bool operator()(const Probe& a, const SmallString& b) const noexcept { return a.text < b.view(); }
  static int tie_order(const SmallString& a, const Probe& b) noexcept
    requires kTies
  {
    const int c = a.view().compare(b.text);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
};

// Keys where a word or a byte comparison can go wrong: empty, NULs inside
// and at the end, bytes above 0x7f, lengths around 8, 16 and 23 (the
// inline limit), and runs that share their first 8 or 16 bytes.
std::vector<std::string> tricky_keys(ChaChaRng& rng, std::size_t n) {
  static const std::string kAlphabet("\0\x01" "ab\x7f\x80\xff", 7);
  const std::string shared8("prefix08", 8);
  const std::string shared16("prefix16prefix16", 16);
  std::vector<std::string> keys{"", std::string(1, '\0'), std::string(8, '\0'), std::string(9, '\0')};
  while (keys.size() < n) {
    std::string k;
    switch (rng.below(4)) {
      case 0: break;
      case 1: k = shared8; break;
      case 2: k = shared16; break;
      default: k = shared16 + shared16; break;
    }
    const std::size_t tail = rng.below(4) == 0 ? rng.below(40) : rng.below(10);
    for (std::size_t i = 0; i < tail; ++i) k.push_back(kAlphabet[rng.below(kAlphabet.size())]);
    keys.push_back(std::move(k));
  }
  return keys;
}

// Long random runs of every operation against std::map, over keys drawn
// from a pool that repeats them (hits and misses alike) while the map
// grows to a few levels, shrinks to nothing and grows again. Besides
// contents, order and size, every entry must keep the address it was
// made at until it is erased, through moves and swaps of the map too.
template <class Less>
void differential_run(std::uint64_t seed) {
  using Map = OrderedMap<SmallString, SmallString, Less>;
  using Entry = typename Map::value_type;
  ChaChaRng rng = ChaChaRng::from_u64(seed);
  const std::vector<std::string> pool = tricky_keys(rng, 40000);
  Map t;
  Model m;
  std::unordered_map<std::string, const Entry*> at;  // where each entry was made
  std::uint64_t stamp = 0;
  const auto value = [&stamp] { return "value " + std::to_string(++stamp) + " long enough to sit on the heap"; };
  const auto pick = [&]() -> const std::string& { return pool[rng.below(pool.size())]; };
  const auto check_all = [&](const std::string& at_step) {
    ASSERT_EQ(t.size(), m.size()) << at_step;
    ASSERT_EQ(t.empty(), m.empty()) << at_step;
    auto mi = m.begin();
    for (const Entry& e : t) {
      ASSERT_NE(mi, m.end()) << at_step;
      ASSERT_EQ(e.first.view(), mi->first) << at_step;
      ASSERT_EQ(e.second.view(), mi->second) << at_step;
      ASSERT_EQ(&e, at.at(mi->first)) << at_step << ": the entry moved";
      ++mi;
    }
    ASSERT_EQ(mi, m.end()) << at_step;
    auto rm = m.rbegin();
    for (auto it = t.rbegin(); it != t.rend(); ++it, ++rm) ASSERT_EQ(it->first.view(), rm->first) << at_step;
    ASSERT_EQ(rm, m.rend()) << at_step;
  };
  const auto remember = [&](const Entry& e) { at.insert_or_assign(std::string(e.first.view()), &e); };
  const auto same_position = [&](typename Map::const_iterator ti, Model::const_iterator mi) {
    if (mi == m.end()) return ti == t.cend();
    return ti != t.cend() && ti->first.view() == mi->first;
  };

  // The phases: grow to three levels, drain, grow again and churn, then
  // clear and grow once more.
  const std::size_t targets[] = {20000, 0, 3000, 3000, 500};
  std::size_t step = 0;
  for (const std::size_t target : targets) {
    if (target == 500) {
      t.clear();
      m.clear();
      at.clear();
    }
    for (std::size_t ops = 0; ops < 40000; ++ops, ++step) {
      const bool grow = m.size() < target || (m.size() == target && rng.below(2) == 0);
      const std::string& k = pick();
      const std::uint64_t roll = rng.below(1000) / 10;
      if (roll < 8) {
        // Lookups of present and missing keys.
        const auto probe = rng.below(2) == 0 ? k : k + std::string(1, static_cast<char>(rng.below(256)));
        ASSERT_TRUE(same_position(t.find(probe), m.find(probe)) || (m.find(probe) == m.end() && t.find(probe) == t.end()))
            << "step " << step;
        ASSERT_EQ(t.contains(probe), m.contains(probe)) << "step " << step;
        ASSERT_EQ(t.count(probe), m.count(probe)) << "step " << step;
        ASSERT_TRUE(same_position(t.lower_bound(probe), m.lower_bound(probe))) << "step " << step;
        ASSERT_TRUE(same_position(t.upper_bound(probe), m.upper_bound(probe))) << "step " << step;
        const auto [tf, tl] = t.equal_range(probe);
        const auto [mf, ml] = m.equal_range(probe);
        ASSERT_TRUE(same_position(tf, mf) && same_position(tl, ml)) << "step " << step;
      } else if (grow ? roll < 88 : roll < 33) {
        const std::string v = value();
        const bool fresh = !m.contains(k);
        const Entry* e = nullptr;
        switch (rng.below(6)) {
          case 0: {
            auto [it, made] = t.try_emplace(std::string_view(k), v);
            ASSERT_EQ(made, fresh) << "step " << step;
            e = &*it;
            m.try_emplace(k, v);
            break;
          }
          case 1: {
            auto [it, made] = t.emplace(k, v);
            ASSERT_EQ(made, fresh) << "step " << step;
            e = &*it;
            m.emplace(k, v);
            break;
          }
          case 2: {
            auto [it, made] = t.insert_or_assign(std::string_view(k), SmallString(v));
            ASSERT_EQ(made, fresh) << "step " << step;
            e = &*it;
            m.insert_or_assign(k, v);
            break;
          }
          case 3: {
            t[std::string_view(k)] = SmallString(v);
            e = &*t.find(k);
            m[k] = v;
            break;
          }
          default: {
            // A hint that is right, then one that is anywhere.
            auto hint = t.lower_bound(k);
            if (rng.below(2) == 0 && !t.empty()) {
              hint = t.begin();
              for (std::uint64_t n = rng.below(std::min<std::size_t>(t.size(), 64)); n > 0; --n) ++hint;
            }
            auto it = t.emplace_hint(hint, k, v);
            ASSERT_EQ(it->first.view(), k) << "step " << step;
            e = &*it;
            m.emplace(k, v);
            break;
          }
        }
        ASSERT_EQ(e->first.view(), k) << "step " << step;
        if (fresh) {
          remember(*e);
        } else {
          ASSERT_EQ(e, at.at(k)) << "step " << step << ": an existing entry answered from elsewhere";
        }
      } else if (roll < 99 || rng.below(10) != 0) {
        if (m.empty()) continue;
        switch (rng.below(4)) {
          case 0: {
            ASSERT_EQ(t.erase(std::string_view(k)), m.erase(k)) << "step " << step;
            at.erase(k);
            break;
          }
          case 1: {
            // By iterator, at a present key near the pick.
            auto mi = m.lower_bound(k);
            if (mi == m.end()) mi = std::prev(m.end());
            const std::string gone = mi->first;
            auto next = t.erase(t.find(gone));
            auto model_next = m.erase(mi);
            at.erase(gone);
            ASSERT_TRUE(same_position(next, model_next)) << "step " << step;
            break;
          }
          case 2: {
            // A range of up to 8 from the pick.
            auto mf = m.lower_bound(k);
            auto ml = mf;
            for (std::uint64_t n = rng.below(9); n > 0 && ml != m.end(); --n) ++ml;
            const auto tf = t.lower_bound(k);
            auto tl = tf;
            std::advance(tl, std::distance(mf, ml));
            for (auto i = mf; i != ml; ++i) at.erase(i->first);
            auto next = t.erase(tf, tl);
            auto model_next = m.erase(mf, ml);
            ASSERT_TRUE(same_position(next, model_next)) << "step " << step;
            break;
          }
          default: {
            // Erase while walking: of the next 40 entries from the pick,
            // those whose value's stamp ends in one digit (or every one,
            // at times), in one pass.
            const char digit = static_cast<char>('0' + rng.below(10));
            const bool all = rng.below(8) == 0;
            const auto doomed = [&](std::string_view v) { return all || v[v.find(' ') + 1] == digit; };
            auto it = t.lower_bound(k);
            for (int n = 0; n < 40 && it != t.end(); ++n) {
              if (doomed(it->second.view())) {
                at.erase(std::string(it->first.view()));
                it = t.erase(it);
              } else {
                ++it;
              }
            }
            auto mi = m.lower_bound(k);
            for (int n = 0; n < 40 && mi != m.end(); ++n) mi = doomed(mi->second) ? m.erase(mi) : std::next(mi);
            ASSERT_TRUE(same_position(it, mi)) << "step " << step;
            break;
          }
        }
      } else {
        // The whole map: a copy, a move, a swap, a copy assigned.
        switch (rng.below(4)) {
          case 0: {
            const Map copy = t;
            ASSERT_TRUE(copy == t) << "step " << step;
            ASSERT_EQ(copy.size(), t.size()) << "step " << step;
            if (!copy.empty()) {
              ASSERT_NE(&*copy.begin(), &*t.begin()) << "step " << step;
            }
            break;
          }
          case 1: {
            Map moved(std::move(t));
            ASSERT_TRUE(t.empty()) << "step " << step;  // NOLINT: moved-from maps are empty
            t = std::move(moved);
            break;
          }
          case 2: {
            Map other;
            other.emplace("other", "entry");
            swap(t, other);
            ASSERT_EQ(t.size(), 1u) << "step " << step;
            t.swap(other);
            break;
          }
          default: {
            Map copy;
            copy = t;
            t = copy;  // new entries: their addresses are the copy's
            at.clear();
            for (const Entry& e : t) remember(e);
            break;
          }
        }
      }
      if (step % 5000 == 0 || m.size() < 3) check_all("seed " + std::to_string(seed) + " step " + std::to_string(step));
      if (::testing::Test::HasFatalFailure()) return;
    }
    check_all("seed " + std::to_string(seed) + " end of phase");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(OrderedMap, MatchesStdMapOverLongMixedRuns) {
  differential_run<ViewLess>(1);
  differential_run<HeadLess<false>>(2);
  differential_run<HeadLess<true>>(3);
  differential_run<HeadLess<false, true>>(4);
  differential_run<HeadLess<true, true>>(5);
}

// A keys stamp names a set of keys no map outgrows while it holds that
// stamp: random inserts, erases, clears, copies, moves and swaps over a few
// maps, each stamp's keys recorded when first seen; every map seen again
// with a known stamp holds only keys of that record, and no two maps hold
// the same stamp at once.
TEST(OrderedMap, KeysStampsNameKeySetsThatOnlyShrink) {
  ChaChaRng rng = ChaChaRng::from_u64(108);
  std::vector<Tree> maps(4);
  std::map<std::uint64_t, std::vector<std::string>> seen;
  for (int step = 0; step < 4000; ++step) {
    Tree& a = maps[rng.below(maps.size())];
    Tree& b = maps[rng.below(maps.size())];
    const std::string key = key_text(rng.below(12), rng.below(2) == 0);
    switch (rng.below(8)) {
      case 0: case 1: a.try_emplace(key, "v"); break;
      case 2: a[key] = SmallString("w"); break;
      case 3: case 4: a.erase(key); break;
      case 5: if (rng.below(8) == 0) a.clear(); else if (&a != &b) a = b; break;
      case 6: if (&a != &b) a = std::move(b); break;
      default: a.swap(b); break;
    }
    std::map<std::uint64_t, int> holders;
    for (const Tree& t : maps) {
      if (rng.below(3) == 0) continue;  // (a map not asked keeps no stamp)
      const std::uint64_t stamp = t.keys_stamp();
      ASSERT_NE(stamp, 0u);
      ASSERT_EQ(++holders[stamp], 1) << "step " << step;
      std::vector<std::string> keys;
      for (const auto& [k, v] : t) keys.emplace_back(k.view());
      const auto [it, first] = seen.try_emplace(stamp, keys);
      if (!first) {
        ASSERT_TRUE(std::ranges::includes(it->second, keys)) << "step " << step;
      }
    }
  }
}

// An erased entry's room goes to the next entry made, so a map that keeps
// its size while entries come and go holds no more memory than it did.
TEST(OrderedMap, ErasedRoomsAreReused) {
  using Map = OrderedMap<SmallString, SmallString, HeadLess<false>>;
  Map t;
  // The keys in the map, so that a random one is found by its key rather
  // than by walking the map to a random place.
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) t.emplace(keys.emplace_back(std::to_string(i)), "v");
  const auto before = t.blocks_for_testing();
  ChaChaRng rng = ChaChaRng::from_u64(5);
  for (int i = 0; i < 50000; ++i) {
    std::string& key = keys[rng.below(keys.size())];
    const auto it = t.find(key);
    ASSERT_NE(it, t.end());
    const auto* room = &*it;
    t.erase(it);
    key = "n" + std::to_string(i);
    const auto [made, fresh] = t.emplace(key, "v");
    ASSERT_TRUE(fresh);
    ASSERT_EQ(&*made, room);
  }
  EXPECT_EQ(t.size(), 5000u);
  // Node splits and merges move the tree's own blocks a little.
  EXPECT_LT(t.blocks_for_testing().second, before.second + before.second / 4);
}

// A value whose copy fails on the Nth copy, as a Dynamic's copy does when
// memory runs out.
int copies_until_failure = 0;
struct Fragile {
  SmallString text;
  Fragile() = default;
  explicit Fragile(std::string_view s) : text(s) {}
  Fragile(const Fragile& o) : text(o.text) {
    if (copies_until_failure > 0 && --copies_until_failure == 0) throw std::bad_alloc();
  }
  Fragile& operator=(const Fragile& o) {
    Fragile copy(o);
    text = std::move(copy.text);
    return *this;
  }
  friend bool operator==(const Fragile&, const Fragile&) = default;
};

// A failed copy leaves the source as it was, the map it was made into (or
// assigned to) as it was, the failed entry's room for the next entry, and
// nothing allocated behind (the leak checker runs at exit).
TEST(OrderedMap, FailedCopiesLeaveTheMapsAsTheyWere) {
  using Map = OrderedMap<SmallString, Fragile, HeadLess<false>>;
  const Fragile heavy(std::string(40, 'h'));
  Map source;
  for (int i = 0; i < 3000; ++i) source.try_emplace(std::string_view("key number " + std::to_string(i)), heavy);
  for (const int fail_at : {1, 2, 5, 33, 1500, 3000}) {
    copies_until_failure = fail_at;
    EXPECT_THROW({ const Map copy(source); }, std::bad_alloc) << fail_at;
    Map target;
    target.try_emplace(std::string_view("kept"), heavy);
    copies_until_failure = fail_at;
    EXPECT_THROW(target = source, std::bad_alloc) << fail_at;
    copies_until_failure = 0;
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target.begin()->first.view(), "kept");
    EXPECT_EQ(source.size(), 3000u);
  }
  copies_until_failure = 0;
  const Map copy(source);
  EXPECT_TRUE(copy == source);

  // Into an empty map (whose first entry also makes its first block) and
  // into a full one, through each way in.
  for (const bool empty : {true, false}) {
    Map t;
    if (!empty) {
      for (int i = 0; i < 100; ++i) t.try_emplace(std::string_view(std::to_string(i)), heavy);
    }
    const Map before = t;
    for (int way = 0; way < 4; ++way) {
      copies_until_failure = 1;
      switch (way) {
        case 0: EXPECT_THROW(t.try_emplace(std::string_view("new"), heavy), std::bad_alloc); break;
        case 1: EXPECT_THROW(t.emplace("new", heavy), std::bad_alloc); break;
        case 2: EXPECT_THROW(t.emplace_hint(t.end(), "new", heavy), std::bad_alloc); break;
        default: EXPECT_THROW(t.insert_or_assign(std::string_view("new"), heavy), std::bad_alloc); break;
      }
      copies_until_failure = 0;
      EXPECT_TRUE(t == before) << way;
      EXPECT_FALSE(t.contains("new")) << way;
    }
    const auto [it, made] = t.try_emplace(std::string_view("new"), heavy);
    EXPECT_TRUE(made);
    EXPECT_EQ(t.size(), before.size() + 1);
    EXPECT_EQ(std::next(it), t.end());
  }
}

#if defined(__SANITIZE_ADDRESS__)
// An erased entry's room stays in the map's chunk: the sanitizer must still
// report a read through a pointer kept past the erase, as it did when each
// entry was a block of its own.
TEST(OrderedMapDeathTest, ReadingAnErasedEntryIsReported) {
  Tree t;
  for (const char* k : {"a", "b", "c"}) t.emplace(k, "v");
  const Tree::value_type* stale = &*t.find("b");
  t.erase("b");
  EXPECT_DEATH(
      {
        const volatile char c = stale->second.view()[0];
        (void)c;
      },
      "use-after-poison");
  // Taken again, the room reads as the new entry.
  const auto [it, made] = t.emplace("d", "w");
  ASSERT_TRUE(made);
  EXPECT_EQ(&*it, stale);
  EXPECT_EQ(stale->second.view(), "w");
}
#endif

// Maps small enough to be one node, and the nodes of maps a few times
// larger, are where a lookup scans the heads: at every size up to past
// two nodes' worth, keys that tie their words in every way (tricky_keys)
// are found, bounded and missed as std::map finds, bounds and misses them,
// under each Less that gives words.
template <class Less>
void small_map_lookups(std::uint64_t seed) {
  using Map = OrderedMap<SmallString, SmallString, Less>;
  ChaChaRng rng = ChaChaRng::from_u64(seed);
  const std::vector<std::string> pool = tricky_keys(rng, 400);
  for (std::size_t n = 0; n <= 80; ++n) {
    Map t;
    Model m;
    while (m.size() < n) {
      const std::string& k = pool[rng.below(pool.size())];
      t.try_emplace(SmallString(k), SmallString(k));
      m.try_emplace(k, k);
    }
    const auto where = [&](typename Map::const_iterator it) {
      return it == t.cend() ? std::string("end") : std::string(it->first.view());
    };
    const auto model_where = [&](Model::const_iterator it) { return it == m.cend() ? std::string("end") : it->first; };
    for (const std::string& k : pool) {
      const std::string at = "size " + std::to_string(n) + " key of " + std::to_string(k.size()) + " bytes";
      ASSERT_EQ(where(t.find(k)), model_where(m.find(k))) << at;
      ASSERT_EQ(t.contains(k), m.contains(k)) << at;
      ASSERT_EQ(where(t.lower_bound(k)), model_where(m.lower_bound(k))) << at;
      ASSERT_EQ(where(t.upper_bound(k)), model_where(m.upper_bound(k))) << at;
    }
  }
}

TEST(OrderedMap, SmallMapsAndNodesAreSearchedAsLargeOnes) {
  small_map_lookups<ViewLess>(11);
  small_map_lookups<HeadLess<false>>(12);
  small_map_lookups<HeadLess<true>>(13);
  small_map_lookups<HeadLess<false, true>>(14);
  small_map_lookups<HeadLess<true, true>>(15);
}

// A map of one node hands out its i-th entry in key order without a
// descent, whatever order the keys came in and whether it was built or
// copied; a map of more nodes hands out none. Swept through the widths
// around the one node's end.
TEST(OrderedMap, EntriesInOrderOfAMapOfOneNode) {
  for (std::size_t n = 0; n <= Tree::one_node_most() + 8; ++n) {
    for (const bool descending : {false, true}) {
      Tree built;
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = descending ? n - 1 - k : (k * 7 + 3) % std::max<std::size_t>(n, 1);
        built.try_emplace(SmallString(key_text(at, at % 2 == 1)), SmallString(std::to_string(at)));
      }
      for (Tree* t : {&built}) {
        Tree copy(*t);
        for (Tree* m : {t, &copy}) {
          const bool one_node = m->size() <= Tree::one_node_most();
          std::size_t i = 0;
          for (auto& entry : *m) {
            auto* got = m->entry_in_order_if_one_node(i);
            if (one_node) {
              ASSERT_EQ(got, &entry) << "n " << n << " at " << i;
            } else {
              ASSERT_EQ(got, nullptr) << "n " << n << " at " << i;
            }
            ++i;
          }
          EXPECT_EQ(m->entry_in_order_if_one_node(m->size()), nullptr) << "n " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::base
