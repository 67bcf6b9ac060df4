/*
 * Holds the checksum to known values, then checks that the different routes to it agree: one pass,
 * continued, combined, paired, table and hardware. Random inputs come from fixed seeds, so a
 * failure repeats on the next run.
 */
#include "knotwarden/base/crc32c.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace knotwarden::base {
namespace {

TEST(Crc32cTest, KnownValues) {
  struct Case {
    std::string input;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xC1D04330u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc32c(c.input), c.crc) << c.input.size();
    EXPECT_EQ(crc32c_extend_table_for_testing(0, c.input.data(), c.input.size()), c.crc);
  }
}

TEST(Crc32cTest, RunningValueAndCombineAgreeWithOnePass) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(rng() % 300, '\0');
    for (char& ch : bytes) ch = static_cast<char>(rng());
    // The cut can be 0 but never the full size, so a may be empty while b is empty only when the
    // whole input is.
    const std::size_t cut = bytes.empty() ? 0 : rng() % bytes.size();
    const std::string_view a(bytes.data(), cut);
    const std::string_view b(bytes.data() + cut, bytes.size() - cut);
    const std::uint32_t whole = crc32c(bytes);
    EXPECT_EQ(crc32c_extend(crc32c(a), b), whole);
    EXPECT_EQ(crc32c_combine(crc32c(a), crc32c(b), b.size()), whole);
    // Two running values over the same bytes: the whole, and b on its own.
    std::uint32_t both = crc32c(a);
    std::uint32_t alone = 0;
    crc32c_extend_pair(both, alone, b.data(), b.size());
    EXPECT_EQ(both, whole);
    EXPECT_EQ(alone, crc32c(b));
  }
}

TEST(Crc32cTest, HardwareAndTableAgreeAtEveryLengthAndAlignment) {
  std::string bytes(200, '\0');
  std::mt19937 rng(11);
  for (char& ch : bytes) ch = static_cast<char>(rng());
  // Nine consecutive starts cover each offset within an eight-byte word, and the growing n covers
  // each tail length from 0 to 7 after the word loop.
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t n = 0; start + n <= bytes.size(); ++n) {
      const std::uint32_t table = crc32c_extend_table_for_testing(0x1234u, bytes.data() + start, n);
      std::uint32_t hw = 0;
      if (crc32c_extend_hardware_for_testing(0x1234u, bytes.data() + start, n, &hw)) {
        ASSERT_EQ(hw, table) << start << " " << n;
      }
      // Without the instruction the block above is skipped, and this still checks the public
      // function against the table. The nonzero start value also exercises continuation.
      ASSERT_EQ(crc32c_extend(0x1234u, bytes.data() + start, n), table);
    }
  }
}

}  // namespace
}  // namespace knotwarden::base
