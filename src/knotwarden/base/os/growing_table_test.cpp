#include "knotwarden/base/os/growing_table.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "knotwarden/base/os/huge_pages.hpp"

namespace knotwarden::base::os {
namespace {

// A record that owns heap memory, as the graph's vertex slots do, and
// counts the records alive: a relocation that ran a destructor, skipped
// one, or copied a record shows in the count, in the owned block's address
// or (under the sanitizers) as a double free or a leak.
int g_alive = 0;

struct Owning {
  std::uint64_t key = 0;
  std::unique_ptr<std::uint64_t> owned;
  std::vector<std::uint32_t> list;
  Owning() { ++g_alive; }
  explicit Owning(std::uint64_t k) : key(k), owned(std::make_unique<std::uint64_t>(k * 3)), list(k % 3, 7) { ++g_alive; }
  Owning(const Owning& o)
      : key(o.key), owned(o.owned ? std::make_unique<std::uint64_t>(*o.owned) : nullptr), list(o.list) {
    ++g_alive;
  }
  Owning& operator=(const Owning&) = delete;
  ~Owning() { --g_alive; }
};

}  // namespace

template <>
inline constexpr bool kRelocatableByBytes<Owning> = true;

namespace {

// Checks the records [0, n) hold keys 0..n-1 (records made by resize with
// no value hold key 0 and own nothing), their owned blocks at the addresses
// noted when they were made.
void expect_records(const GrowingTable<Owning>& t, const std::vector<const std::uint64_t*>& blocks,
                    const std::string& where) {
  ASSERT_EQ(t.size(), blocks.size()) << where;
  ASSERT_EQ(g_alive, static_cast<int>(t.size())) << where;
  ASSERT_GE(t.capacity(), t.size()) << where;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (blocks[i] == nullptr) {
      ASSERT_EQ(t[i].owned, nullptr) << where << ", record " << i;
      continue;
    }
    ASSERT_EQ(t[i].key, i) << where << ", record " << i;
    ASSERT_EQ(t[i].owned.get(), blocks[i]) << where << ", record " << i << " was copied";
    ASSERT_EQ(*t[i].owned, i * 3) << where << ", record " << i;
    ASSERT_EQ(t[i].list.size(), i % 3) << where << ", record " << i;
  }
}

// Sizes on both sides of the 2 MiB where the table moves from the heap to
// its own mapping, reached by adds one at a time, by resizes up and down,
// with room reserved ahead and given back, and through moves of the whole
// table: every road keeps every record as it was made, exactly once.
TEST(GrowingTable, RecordsStayWhatTheyWereAcrossEveryGrowthAndShrink) {
  const std::size_t mapped_from = kLargeBlockBytes / sizeof(Owning);
  const std::size_t targets[] = {0, 1, 5, mapped_from - 1, mapped_from, mapped_from + 1, 3 * mapped_from + 17,
                                 mapped_from / 2, 7 * mapped_from, 40, 2 * mapped_from + 3, 0, mapped_from + 5};
  {
    GrowingTable<Owning> t;
    std::vector<const std::uint64_t*> blocks;
    int step = 0;
    for (const std::size_t target : targets) {
      const std::string where = "step " + std::to_string(step) + " to " + std::to_string(target);
      switch (step % 3) {
        case 0:  // one add at a time, or a resize down
          while (t.size() < target) {
            const std::size_t k = t.size();
            blocks.push_back(t.emplace_back(k).owned.get());
          }
          break;
        case 1:  // room reserved first, given back after
          t.reserve(target * 2);
          EXPECT_GE(t.capacity(), target * 2) << where;
          while (t.size() < target) {
            const std::size_t k = t.size();
            t.push_back(Owning(k));
            blocks.push_back(t.back().owned.get());
          }
          break;
        default:  // resized: new records made empty
          blocks.resize(target, nullptr);
          t.resize(target);
          break;
      }
      if (t.size() > target) {
        t.resize(target);
        blocks.resize(target);
      }
      expect_records(t, blocks, where);
      if (step % 2 == 1) {
        t.shrink_to_fit();
        expect_records(t, blocks, where + ", shrunk");
      }
      GrowingTable<Owning> moved(std::move(t));
      EXPECT_EQ(t.size(), 0u);
      t = std::move(moved);
      expect_records(t, blocks, where + ", moved and back");
      ++step;
    }
    t.clear();
    EXPECT_EQ(g_alive, 0);
    t.resize(3, Owning(9));
    EXPECT_EQ(g_alive, 3);
    for (const Owning& r : t) EXPECT_EQ(*r.owned, 27u);
  }
  EXPECT_EQ(g_alive, 0);
}

// A record of the table handed back to it, as a vector takes one: at every
// growth, from the heap's small blocks to the mapped ones, the table moves
// while the argument is still to be read. Copies of the first record and of
// the last go in by push_back, and a resize fills with a copy of one.
TEST(GrowingTable, TakesItsOwnRecordsAsArgumentsWhileItGrows) {
  const std::size_t mapped_from = kLargeBlockBytes / sizeof(Owning);
  {
    GrowingTable<Owning> t;
    t.emplace_back(1);
    std::size_t grown = 0;
    while (t.size() < 2 * mapped_from + 3) {
      if (t.size() == t.capacity()) ++grown;
      t.push_back(t.size() % 2 == 0 ? t[0] : t.back());
    }
    EXPECT_GT(grown, 10u);
    EXPECT_EQ(g_alive, static_cast<int>(t.size()));
    for (std::size_t i = 0; i < t.size(); ++i) {
      ASSERT_EQ(t[i].key, 1u) << "record " << i;
      ASSERT_EQ(*t[i].owned, 3u) << "record " << i;
      ASSERT_EQ(t[i].list.size(), 1u) << "record " << i;
    }
    for (const std::size_t to : {t.capacity() + 1, 3 * mapped_from}) {
      t.resize(to, t[t.size() / 2]);
      ASSERT_EQ(t.size(), to);
      ASSERT_EQ(*t.back().owned, 3u);
    }
    GrowingTable<Owning> small;
    small.emplace_back(2);
    small.shrink_to_fit();
    small.resize(9, small[0]);
    for (const Owning& r : small) EXPECT_EQ(*r.owned, 6u);
  }
  EXPECT_EQ(g_alive, 0);
}

// Whether each page of [from, to) is in the process's resident memory.
std::vector<bool> resident_pages(const void* from, const void* to) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
  const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(to) + page - 1) & ~(page - 1);
  std::vector<unsigned char> in((last - first) / page);
  if (mincore(reinterpret_cast<void*>(first), last - first, in.data()) != 0) return {};
  std::vector<bool> out;
  for (const unsigned char c : in) out.push_back((c & 1) != 0);
  return out;
}

// A record of 24 bytes, so that the last record of a table ends anywhere
// in a page, or straddles two.
struct Triple {
  std::uint64_t a, b, c;
};

// The room past the last record keeps its size and loses its pages: every
// record stays, the page holding the last one stays resident while the
// whole pages after it are not, and records put in the room later (up to
// and past the old room) read back as they were written. Ends of the last
// record are swept over a page and across the mapped tables' threshold.
TEST(GrowingTable, GivesBackTheRoomsPagesAndKeepsTheRoom) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t mapped_from = kLargeBlockBytes / sizeof(Triple) + 1;
  std::vector<std::size_t> sizes = {0, 1, mapped_from - 1};
  for (std::size_t extra = 0; extra <= page; extra += 8) sizes.push_back(mapped_from + extra);
  sizes.push_back(3 * mapped_from);
  for (const std::size_t n : sizes) {
    const std::string where = "records " + std::to_string(n);
    GrowingTable<Triple> t;
    t.reserve(n + n / 3 + 1);
    // Backed ahead, as a loader's room is.
    populate_pages(t.data(), t.capacity() * sizeof(Triple));
    for (std::size_t i = 0; i < n; ++i) t.push_back({i, i * 7, ~i});
    const std::size_t room = t.capacity();
    t.release_spare_pages();
    ASSERT_EQ(t.capacity(), room) << where;
    ASSERT_EQ(t.size(), n) << where;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(t[i].a == i && t[i].b == i * 7 && t[i].c == ~i) << where << ", record " << i;
    }
    if (n >= mapped_from) {
      const std::vector<bool> held = resident_pages(t.data() + n - 1, t.data() + n);
      ASSERT_FALSE(held.empty()) << where;
      EXPECT_TRUE(held.back()) << where << ": the last record's page went";
      // To the end of the table's block, past the last whole record's room.
      const char* end = reinterpret_cast<const char*>(t.data()) + table_blocks::rounded(room * sizeof(Triple));
      const std::vector<bool> past = resident_pages(t.data() + n, end);
      // The first page past the end may still hold the last record.
      const std::size_t kept = static_cast<std::size_t>(std::count(past.begin() + 1, past.end(), true));
      EXPECT_EQ(kept, 0u) << where << ": pages of the room stayed";
    }
    const std::size_t more = room - n + 5;
    for (std::size_t i = n; i < n + more; ++i) t.push_back({i, i * 7, ~i});
    for (std::size_t i = 0; i < t.size(); ++i) {
      ASSERT_TRUE(t[i].a == i && t[i].b == i * 7 && t[i].c == ~i) << where << ", record " << i << " after more";
    }
  }
}

}  // namespace
}  // namespace knotwarden::base::os
