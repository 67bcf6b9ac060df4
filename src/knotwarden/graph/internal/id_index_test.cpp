#include "knotwarden/graph/internal/id_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "knotwarden/graph/internal/on_threads.hpp"

namespace knotwarden::graph::internal {
namespace {

// Ids entered together on several threads are found as those entered one
// after the other: generated from the count waiting, the entries already
// in the table, how the hashes cluster (spread, a few hashes shared by
// many ids so that runs cross the threads' blocks and wrap past the
// table's end, one hash for all), whether the table is sized to fit, and
// the thread count. Every id is found by its hash, an absent one is not,
// and removals and put-backs afterwards answer alike too.
TEST(IdIndex, IdsSettledOnThreadsAreFoundAsThoseSettledOnOne) {
  enum class Hashes { kSpread, kFewShared, kOne };
  std::mt19937_64 rng(20261230);
  for (int round = 0; round < 30; ++round) {
    const auto hashes = static_cast<Hashes>(rng() % 3);
    // A lookup walks its hash's whole run: runs of one hash stay short
    // enough that finding every id does not take the square of many.
    const std::size_t most = hashes == Hashes::kSpread ? 40000 : hashes == Hashes::kFewShared ? 12000 : 1500;
    const std::size_t waiting = round % 5 == 0 ? 1 + rng() % 40 : 500 + rng() % most;
    const std::size_t before = rng() % 3 == 0 ? rng() % 2000 : 0;
    const bool to_fit = rng() % 2 == 0;
    const std::size_t total = before + waiting;
    std::vector<std::uint64_t> hash(total);
    std::vector<std::uint64_t> shared(64);
    for (std::uint64_t& h : shared) h = rng();
    for (std::uint64_t& h : hash) {
      h = hashes == Hashes::kSpread ? rng() : hashes == Hashes::kOne ? shared[0] : shared[rng() % shared.size()];
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(before) + " before, " +
                 std::to_string(waiting) + " waiting, hashes " + std::to_string(static_cast<int>(hashes)));
    const auto fill = [&](IdIndex& index, unsigned threads) {
      for (std::uint32_t s = 0; s < before; ++s) index.append(hash[s], s);
      for (std::uint32_t s = static_cast<std::uint32_t>(before); s < total; ++s) index.append_unhashed(s);
      const auto hash_of = [&](std::uint32_t s) { return hash[s]; };
      if (threads == 1) {
        index.settle(hash_of, to_fit);
      } else {
        index.settle_together(hash_of, to_fit, threads, [threads](auto&& work) { on_threads(threads, work); });
      }
      EXPECT_TRUE(index.settled());
    };
    // Each slot found by its hash, and an absent slot (one past the last)
    // under a hash in use not found.
    const auto answers = [&](const IdIndex& index, const std::vector<bool>& live) {
      std::vector<std::uint32_t> out;
      for (std::uint32_t s = 0; s < total; ++s) {
        out.push_back(index.find(hash[s], [&](std::uint32_t c) { return c == s; }));
        if (live[s]) {
          EXPECT_EQ(out.back(), s);
        } else {
          EXPECT_EQ(out.back(), IdIndex::kNone);
        }
      }
      const auto absent = static_cast<std::uint32_t>(total);
      EXPECT_EQ(index.find(hash[0], [&](std::uint32_t c) { return c == absent; }), IdIndex::kNone);
      return out;
    };
    IdIndex one;
    fill(one, 1);
    std::vector<bool> live(total, true);
    const std::vector<std::uint32_t> want = answers(one, live);
    for (const unsigned threads : {2u, 3u, 8u}) {
      IdIndex many;
      fill(many, threads);
      EXPECT_EQ(many.bytes(), one.bytes()) << threads;
      EXPECT_EQ(answers(many, live), want) << threads;
      // Removals (the last entry moving into each gap) and a put-back.
      std::vector<bool> left(total, true);
      std::vector<std::uint32_t> pos(total);
      for (std::uint32_t p = 0; p < many.order().size(); ++p) pos[many.order()[p]] = p;
      std::mt19937_64 drops(static_cast<std::uint64_t>(round));
      std::uint32_t last_dropped = 0;
      for (std::size_t k = 0; k < total / 3 + 1; ++k) {
        const auto s = static_cast<std::uint32_t>(drops() % total);
        if (!left[s]) continue;
        const std::uint32_t moved = many.erase(hash[s], s, pos[s]);
        if (moved != IdIndex::kNone) pos[moved] = pos[s];
        left[s] = false;
        last_dropped = s;
      }
      (void)answers(many, left);
      if (!left[last_dropped]) {
        many.insert_at(hash[last_dropped], last_dropped, static_cast<std::uint32_t>(many.size()));
        left[last_dropped] = true;
        (void)answers(many, left);
      }
    }
  }
}

// An index given room well over what it holds (a loader's estimate), then
// shrunk on several threads, answers as one shrunk on one: the same room
// kept, every id found, an absent one not. Generated from the count held,
// the room given (loose enough to be built again or not), how the hashes
// cluster (runs across the threads' blocks and past the table's end).
TEST(IdIndex, AnIndexShrunkOnThreadsAnswersAsOneShrunkOnOne) {
  std::mt19937_64 rng(20270102);
  for (int round = 0; round < 24; ++round) {
    const std::size_t held = round % 6 == 0 ? rng() % 3 : 200 + rng() % 30000;
    const double over = std::array{1.1, 1.6, 3.0, 9.0}[rng() % 4];
    const bool shared = rng() % 3 == 0;
    std::vector<std::uint64_t> pool(32);
    for (std::uint64_t& h : pool) h = rng();
    std::vector<std::uint64_t> hash(held);
    for (std::uint64_t& h : hash) h = shared ? pool[rng() % pool.size()] : rng();
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(held) + " held, room x" +
                 std::to_string(over) + (shared ? ", shared hashes" : ""));
    const auto build = [&] {
      IdIndex index;
      index.reserve(static_cast<std::size_t>(static_cast<double>(held) * over) + 1);
      for (std::uint32_t s = 0; s < held; ++s) index.append(hash[s], s);
      return index;
    };
    IdIndex one = build();
    one.shrink_to_fit();
    for (const unsigned threads : {2u, 3u, 8u}) {
      IdIndex many = build();
      many.shrink_to_fit_together(threads, [threads](auto&& work) { on_threads(threads, work); });
      EXPECT_EQ(many.bytes(), one.bytes()) << threads;
      std::size_t missed = 0;
      for (std::uint32_t s = 0; s < held; ++s) missed += many.find(hash[s], [s](std::uint32_t c) { return c == s; }) != s;
      EXPECT_EQ(missed, 0u) << threads;
      if (held > 0) {
        const auto absent = static_cast<std::uint32_t>(held);
        EXPECT_EQ(many.find(hash[0], [absent](std::uint32_t c) { return c == absent; }), IdIndex::kNone);
      }
    }
  }
}

// find_or_append at every count up to past several of the table's growth
// points, with hashes spread or shared (runs that wrap the table's end): an
// id already in is answered and changes nothing (not even the table's room
// at a growth point), a new one goes in at the end of the order, found
// afterwards as an append would leave it.
TEST(IdIndex, FindOrAppendAnswersAnIdPresentAndAppendsANewOne) {
  std::mt19937_64 rng(20270101);
  for (const bool shared : {false, true}) {
    IdIndex index;
    IdIndex appended;
    std::vector<std::uint64_t> hash;
    for (std::uint32_t s = 0; s < 300; ++s) {
      SCOPED_TRACE(std::to_string(s) + (shared ? " shared" : " spread"));
      const std::uint64_t h = shared ? rng() % 5 : rng();
      const auto is = [&](std::uint32_t want) { return [&hash, want](std::uint32_t c) { return c == want; }; };
      // A repeat of an earlier id: that slot answers, nothing moves.
      if (s > 0) {
        const auto earlier = static_cast<std::uint32_t>(rng() % s);
        const std::size_t bytes = index.bytes();
        EXPECT_EQ(index.find_or_append(hash[earlier], s, is(earlier)), earlier);
        EXPECT_EQ(index.size(), s);
        EXPECT_EQ(index.bytes(), bytes);
      }
      hash.push_back(h);
      EXPECT_EQ(index.find_or_append(h, s, is(s)), IdIndex::kNone);
      appended.append(h, s);
      ASSERT_EQ(index.size(), s + 1);
      EXPECT_EQ(index.order().back(), s);
      EXPECT_EQ(index.bytes(), appended.bytes());
    }
    for (std::uint32_t s = 0; s < hash.size(); ++s) {
      EXPECT_EQ(index.find(hash[s], [s](std::uint32_t c) { return c == s; }), s);
    }
    EXPECT_EQ(index.find(hash[0], [](std::uint32_t c) { return c == 1000; }), IdIndex::kNone);
  }
}

// A stretch of ids checked and appended on threads answers as the same ids
// checked by find_or_append one after the other, stopping at the first
// one found: generated from the ids already in, the stretch's length, how
// the hashes cluster (spread; a few shared, so that runs cross the
// threads' parts of the table and wrap past its end; one for all), the
// repeats (none, of an id already in, of an earlier id of the stretch, of
// the id right before, several) and the thread count. The same first repeat, the same order, every id before it found
// at its slot and none from it on, and the same room where all went in.
TEST(IdIndex, IdsCheckedOnThreadsAnswerAsCheckedOneByOne) {
  enum class Hashes { kSpread, kFewShared, kOne };
  enum class Repeat { kNone, kOfOneIn, kOfAnEarlierOne, kOfTheOneBefore, kSeveral };
  std::mt19937_64 rng(20270102);
  for (int round = 0; round < 60; ++round) {
    const auto hashes = static_cast<Hashes>(round % 3);
    const auto repeat = static_cast<Repeat>((round / 3) % 5);
    const std::size_t most = hashes == Hashes::kSpread ? 30000 : hashes == Hashes::kFewShared ? 6000 : 800;
    const std::size_t count = round % 7 == 0 ? 1 + rng() % 30 : 200 + rng() % most;
    const std::size_t before = rng() % 2 == 0 ? rng() % 1500 + 1 : 0;
    std::vector<std::uint64_t> shared(48);
    for (std::uint64_t& h : shared) h = rng();
    const auto draw_hash = [&] {
      return hashes == Hashes::kSpread ? rng() : hashes == Hashes::kOne ? shared[0] : shared[rng() % shared.size()];
    };
    // The id of each slot: those in before, then the stretch's (slot
    // before + i). Ids are numbers here; equal ids share a hash.
    std::vector<std::uint64_t> id(before + count);
    std::vector<std::uint64_t> hash(before + count);
    for (std::size_t s = 0; s < id.size(); ++s) {
      id[s] = s;
      hash[s] = draw_hash();
    }
    const auto copy_id = [&](std::size_t to, std::size_t from) {
      id[to] = id[from];
      hash[to] = hash[from];
    };
    const std::size_t at = before + rng() % count;
    if (repeat == Repeat::kOfOneIn && before > 0) copy_id(at, rng() % before);
    if (repeat == Repeat::kOfAnEarlierOne && at > before) copy_id(at, before + rng() % (at - before));
    if (repeat == Repeat::kOfTheOneBefore && at > before) copy_id(at, at - 1);
    if (repeat == Repeat::kSeveral) {
      for (int k = 0; k < 5; ++k) {
        const std::size_t to = before + rng() % count;
        if (to > 0) copy_id(to, rng() % to);
      }
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(before) + " in, " + std::to_string(count) +
                 " checked, hashes " + std::to_string(static_cast<int>(hashes)) + ", repeats " +
                 std::to_string(static_cast<int>(repeat)));
    const auto fill_before = [&](IdIndex& index) {
      for (std::uint32_t s = 0; s < before; ++s) index.append(hash[s], s);
    };
    IdIndex one;
    fill_before(one);
    std::size_t want = count;
    for (std::size_t i = 0; i < count; ++i) {
      const auto slot = static_cast<std::uint32_t>(before + i);
      if (one.find_or_append(hash[slot], slot, [&](std::uint32_t c) { return id[c] == id[slot]; }) != IdIndex::kNone) {
        want = i;
        break;
      }
    }
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      IdIndex many;
      fill_before(many);
      const std::size_t found = many.find_or_append_together(
          count, [&](std::size_t i) { return hash[before + i]; },
          [&](std::size_t i) { return static_cast<std::uint32_t>(before + i); },
          [&](std::size_t i, std::uint32_t c) { return id[c] == id[before + i]; }, threads,
          [threads](auto&& work) { on_threads(threads, work); });
      ASSERT_EQ(found, want);
      ASSERT_EQ(many.size(), one.size());
      EXPECT_TRUE(std::equal(many.order().begin(), many.order().end(), one.order().begin()));
      if (found == count) {
        EXPECT_EQ(many.bytes(), one.bytes());
      }
      for (std::uint32_t s = 0; s < before + count; ++s) {
        const std::uint32_t there = many.find(hash[s], [&](std::uint32_t c) { return c == s; });
        EXPECT_EQ(there, s < before + found ? s : IdIndex::kNone) << s;
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::graph::internal
