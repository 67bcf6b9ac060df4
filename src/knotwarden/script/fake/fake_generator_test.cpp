/*
 * Checks the draw functions, forks, text builders and locking of the fake-data generator against
 * exact values and stream positions. Many tests work on a bare FakeState, with no mutex, and read
 * its counter afterwards: one output moves it by one increment, so the counter tells how many
 * outputs a draw took. Expected values come from mix64 applied by hand, from fixed literals, or
 * from a second state replaying the same stream. The last test runs two threads on one generator
 * and looks their draws up in such a replay.
 */
#include "knotwarden/script/fake/fake_generator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "knotwarden/base/fnv1a.hpp"

namespace knotwarden::script::fake {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A state whose next output is 0 (mix64(0) is 0): the one output that
// draw_below rejects for n = 3.
FakeState state_before_zero() { return {0, 0, 0 - kSplitMixIncrement}; }

TEST(FakeGeneratorTest, SplitMixOutputsAndTheRejectedDraw) {
  EXPECT_EQ(mix64(0), 0u);
  // The same state FakeGenerator(1) starts with: the seed's bits serve as both stream and counter.
  FakeState s{1, 1, 1};
  EXPECT_EQ(next_u64(s), mix64(1 + kSplitMixIncrement));
  EXPECT_EQ(s.counter, 1 + kSplitMixIncrement);

  // n = 3 rejects z = 0 and draws again; a power of two rejects nothing.
  FakeState rejected = state_before_zero();
  // The rejected draw leaves the counter at 0, so the second output is mix64 of one increment. For
  // n = 3 the bound is 2^64 mod 3 = 1, and only a low product of 0 falls below it.
  const std::uint64_t z = mix64(kSplitMixIncrement);
  EXPECT_EQ(draw_below(rejected, 3), static_cast<std::uint64_t>((static_cast<unsigned __int128>(z) * 3) >> 64));
  EXPECT_EQ(rejected.counter, kSplitMixIncrement);
  FakeState accepted = state_before_zero();
  EXPECT_EQ(draw_below(accepted, 4), 0u);
  EXPECT_EQ(accepted.counter, 0u);
  // n = 1 still takes a draw.
  FakeState one{1, 1, 1};
  EXPECT_EQ(draw_below(one, 1), 0u);
  EXPECT_EQ(one.counter, 1 + kSplitMixIncrement);
}

TEST(FakeGeneratorTest, RangesAtTheEdgesOfTheSignedIntegers) {
  FakeState full{1, 1, 1};
  // hi - lo + 1 wraps to 0 here, so the raw output is returned without going through draw_below.
  EXPECT_EQ(draw_between(full, kMin, kMax), static_cast<std::int64_t>(mix64(1 + kSplitMixIncrement)));
  struct Case {
    std::int64_t lo, hi;
  };
  // The first two cases have span 2^64 - 1, the largest that draw_below handles. From -1 to kMax
  // the span is 2^63 + 1, where nearly half of the outputs are rejected, so the retry loop gets
  // real use. Equal bounds give span 1.
  for (const Case c : {Case{kMin, kMax - 1}, Case{kMin + 1, kMax}, Case{kMax - 1, kMax}, Case{kMin, kMin + 1},
                       Case{kMin, 0}, Case{-1, kMax}, Case{kMax, kMax}, Case{kMin, kMin}}) {
    FakeState s{7, 7, 7};
    for (int i = 0; i < 64; ++i) {
      const std::int64_t v = draw_between(s, c.lo, c.hi);
      EXPECT_TRUE(v >= c.lo && v <= c.hi) << c.lo << " " << c.hi << ": " << v;
    }
  }
}

TEST(FakeGeneratorTest, FloatsInARange) {
  // The largest value unit_float_of can return: (2^53 - 1) / 2^53.
  const double below_one = 1.0 - 0x1.0p-53;
  // Bounds whose difference overflows spread over the range.
  const double big = std::numeric_limits<double>::max();
  EXPECT_EQ(float_in_range(0.0, -big, big), -big);
  EXPECT_EQ(float_in_range(0.5, -big, big), 0.0);
  EXPECT_LT(float_in_range(below_one, -big, big), big);
  EXPECT_GT(float_in_range(below_one, -big, big), big * 0.99);
  // The width 2e308 overflows, so the halves are used: 1e308 * 0.75 - 5e307 = 2.5e307, doubled to
  // 5e307.
  EXPECT_EQ(float_in_range(0.75, -1e308, 1e308), 5e307);
  // A result that rounds up to hi is lo; lo = hi is lo.
  const double next = std::nextafter(1.0, 2.0);
  // The width is 2^-52, and 1 plus slightly less than that rounds to hi, which the range excludes.
  EXPECT_EQ(float_in_range(below_one, 1.0, next), 1.0);
  EXPECT_EQ(float_in_range(0.3, 2.5, 2.5), 2.5);
  // Two roundings: the fused form would give 0.4399369451033685.
  EXPECT_EQ(float_in_range(unit_float_of(mix64(1 + kSplitMixIncrement)), 0.1, 0.7), 0.43993694510336856);
}

TEST(FakeGeneratorTest, UuidBitsAndShuffles) {
  FakeState s{1, 1, 1};
  const value::Uuid128 u = draw_uuid(s);
  // Two digits are forced: the 4 that opens the third group is the version, and the b that opens
  // the fourth is binary 1011, whose top two bits 10 are the variant.
  EXPECT_EQ(std::string(value::format_uuid(u).view()), "910a2dec-8902-4cc1-beeb-8da1658eec67");
  // Nothing to reorder takes no draw.
  FakeState quiet{1, 1, 1};
  std::vector<int> none;
  std::array<int, 1> one{5};
  shuffle_in_place(quiet, std::span<int>(none));
  shuffle_in_place(quiet, std::span<int>(one));
  partial_shuffle(quiet, std::span<int>(one), 0);
  EXPECT_EQ(quiet.counter, 1u);
  std::array<int, 4> all{1, 2, 3, 4};
  // The bounds are 4, 3, 2 and 1, and the last still costs an output although it can only pick the
  // element itself.
  partial_shuffle(quiet, std::span<int>(all), 4);
  EXPECT_EQ(quiet.counter, 1 + 4 * kSplitMixIncrement);
}

TEST(FakeGeneratorTest, ForksDependOnTheStreamAndTheLabelOnly) {
  const auto parent = FakeGenerator::with_seed(1);
  const auto before = parent->fork("people");
  {
    // The inner block releases the lock before the next fork, which takes the same non-recursive
    // mutex and would otherwise block on its own thread.
    FakeGenerator::Locked s(*parent);
    next_u64(*s);
  }
  const auto after = parent->fork("people");
  FakeGenerator::Locked a(*before);
  FakeGenerator::Locked b(*after);
  // A fork's counter starts at its stream key, so equal counters mean that both forks will give
  // the same outputs.
  EXPECT_EQ((*a).counter, (*b).counter);
  EXPECT_EQ((*a).seed, 1);
  base::Fnv1a h;
  h.bytes("people", 6);
  // The leading 1 is the parent's stream, equal to its seed because the parent is a root
  // generator.
  EXPECT_EQ((*a).stream, mix64(1 ^ mix64(h.finish())));
  // The empty label hashes to the offset basis itself.
  const auto empty = FakeGenerator::with_seed(1)->fork("");
  FakeGenerator::Locked e(*empty);
  EXPECT_EQ((*e).stream, mix64(1 ^ mix64(base::kFnvOffsetBasis)));
}

TEST(FakeGeneratorTest, TextHelpers) {
  struct Case {
    std::string_view in, capitalized, cleaned;
  };
  // A leading é stays as it is, since only a to z are upper-cased, and the cleaning drops both of
  // its bytes. Hyphens, periods and blanks vanish without leaving a separator.
  for (const Case& c : std::initializer_list<Case>{{"", "", ""},
                                                   {"onyx", "Onyx", "onyx"},
                                                   {"St. Louis", "St. Louis", "stlouis"},
                                                   {"Winston-Salem", "Winston-Salem", "winstonsalem"},
                                                   {"Café 42", "Café 42", "caf42"},
                                                   {"9lives", "9lives", "9lives"},
                                                   {"élan", "élan", "lan"}}) {
    EXPECT_EQ(capitalize_first(c.in), c.capitalized) << c.in;
    EXPECT_EQ(keep_alnum_lowercase(c.in), c.cleaned) << c.in;
  }
  CleanWords words("  Hello,\u00a0World!  ");
  EXPECT_EQ(words.next_clean_word(), "hello");
  EXPECT_EQ(words.next_clean_word(), "world");
  EXPECT_EQ(words.next_clean_word(), std::nullopt);
  // The hyphen joins its two halves into one word, while the double blank makes an empty piece
  // that is skipped.
  EXPECT_EQ(split_name_words("Blue-Green  Lake 3rd"), "bluegreen.lake.3rd");
  EXPECT_EQ(split_name_words("!!! ???"), "");
  // U+0085 splits; a byte that is not UTF-8 is text, dropped by the cleaning.
  EXPECT_EQ(split_name_words("a\u2003b\u3000c\xc2\x85" "d\xff"), "a.b.c.d");
}

TEST(FakeGeneratorTest, TablesHaveTheirSizes) {
  // The sizes matter beyond the count: pick_from scales an output by the table's size, so adding
  // or removing an entry changes what existing seeds pick.
  const std::array<std::pair<WordTable, std::size_t>, 13> words = {{{first_name_table(), 200},
                                                                    {last_name_table(), 198},
                                                                    {job_level_table(), 9},
                                                                    {job_area_table(), 15},
                                                                    {job_role_table(), 12},
                                                                    {street_word_table(), 60},
                                                                    {street_suffix_table(), 13},
                                                                    {country_table(), 60},
                                                                    {word_table(), 123},
                                                                    {company_suffix_table(), 12},
                                                                    {top_level_domain_table(), 6},
                                                                    {mail_domain_table(), 3},
                                                                    {lorem_word_table(), 117}}};
  for (const auto& [table, size] : words) {
    EXPECT_EQ(table.size(), size);
    for (std::size_t i = 0; i < table.size(); ++i) {
      // Only the first two job levels are empty.
      if (table.data() != job_level_table().data() || i > 1) {
        EXPECT_FALSE(table[i].empty()) << size << " " << i;
      }
    }
  }
  EXPECT_EQ(city_table().size(), 108u);
  EXPECT_EQ(state_table().size(), 50u);
  EXPECT_EQ(city_table()[84].code, "FL");
  EXPECT_EQ(city_table()[21].name, "Washington");
  EXPECT_EQ(city_table()[21].code, "DC");
  for (const std::string_view d : mail_domain_table()) EXPECT_EQ(d.size(), 11u) << d;
  EXPECT_EQ(kLoremOpening.size(), 56u);
}

TEST(FakeGeneratorTest, LoremTextsOfExactLengths) {
  // 56 is the length of the opening, so 55 cuts into it and 56 adds no paragraph. At 57 and 58 the
  // cut falls within the two line breaks that follow, and the last one kept is overwritten by the
  // period.
  for (const std::size_t length : {0u, 1u, 55u, 56u, 57u, 58u, 5000u}) {
    FakeState s{3, 3, 3};
    const std::string text = lorem_text(s, length);
    ASSERT_EQ(text.size(), length);
    if (length > 0) {
      EXPECT_EQ(text.back(), '.');
    }
  }
  FakeState s{3, 3, 3};
  EXPECT_EQ(lorem_text(s, 57), std::string(kLoremOpening) + ".");
}

// Each call holds the mutex for all of its draws: two draws made under one
// lock are consecutive outputs of the stream, whatever another thread does.
TEST(FakeGeneratorTest, TheDrawsOfOneCallAreNeverInterleaved) {
  const auto shared = FakeGenerator::with_seed(5);
  constexpr int kCalls = 2000;
  // Each thread appends only to its own vector, and both are read after the joins, so they need no
  // lock.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen[2];
  const auto worker = [&](int w) {
    for (int i = 0; i < kCalls; ++i) {
      FakeGenerator::Locked s(*shared);
      const std::uint64_t a = next_u64(*s);
      const std::uint64_t b = next_u64(*s);
      seen[w].emplace_back(a, b);
    }
  };
  std::thread t0(worker, 0);
  std::thread t1(worker, 1);
  t0.join();
  t1.join();
  // The pairs, in stream order, are the stream's outputs two by two.
  std::unordered_map<std::uint64_t, std::size_t> position;
  std::vector<std::uint64_t> stream;
  FakeState replay{5, 5, 5};
  // Two threads times two draws times kCalls: 8000 outputs, as many as the workers took.
  for (std::size_t i = 0; i < 2 * 2 * kCalls; ++i) {
    stream.push_back(next_u64(replay));
    // No output repeats, because the counter values differ and mix64 is a bijection, so each maps
    // to one position.
    position.emplace(stream.back(), i);
  }
  for (const auto& pairs : seen) {
    for (const auto& [a, b] : pairs) {
      const auto at = position.find(a);
      ASSERT_NE(at, position.end());
      // Pairs start at 0, 2, 4 and so on. Had the other thread drawn between a and b, b would not
      // be the output right after a.
      EXPECT_EQ(at->second % 2, 0u);
      EXPECT_EQ(stream[at->second + 1], b);
    }
  }
}

}  // namespace
}  // namespace knotwarden::script::fake
