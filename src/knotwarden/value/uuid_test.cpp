#include "knotwarden/value/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "knotwarden/base/chacha_rng.hpp"

namespace knotwarden::value {
namespace {

TEST(UuidTest, CanonicalText) {
  const Uuid128 all = ~Uuid128{0};
  const Uuid128 mixed = (Uuid128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL;
  const struct {
    Uuid128 u;
    const char* text;
  } cases[] = {
      {0, "00000000-0000-0000-0000-000000000000"},
      {all, "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {mixed, "01234567-89ab-cdef-fedc-ba9876543210"},
  };
  for (const auto& c : cases) {
    const ShortString text = format_uuid(c.u);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(text.is_heap());
    EXPECT_EQ(parse_canonical_uuid(c.text), c.u);
  }
}

TEST(UuidTest, ParserRefusesEverythingButTheCanonicalForm) {
  for (const char* bad : {"01234567-89AB-cdef-fedc-ba9876543210",
                          "{01234567-89ab-cdef-fedc-ba9876543210}",
                          "0123456789abcdeffedcba9876543210",
                          "01234567-89ab-cdef-fedc-ba987654321",
                          "01234567-89ab-cdef-fedc_ba9876543210",
                          "01234567-89ab-cdef-fedc-ba987654321g", ""}) {
    EXPECT_FALSE(parse_canonical_uuid(bad)) << bad;
  }
}

TEST(UuidTest, VersionSevenLayout) {
  for (int i = 0; i < 64; ++i) {
    const std::string text = format_uuid(new_uuid_v7()).str();
    EXPECT_EQ(text[14], '7') << text;  // the 13th hex digit
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
  }
  auto rng = base::ChaChaRng::from_u64(1);
  EXPECT_EQ(format_uuid(uuid_v7_from_parts(0, rng)).str().substr(0, 13), "00000000-0000");
  EXPECT_EQ(format_uuid(uuid_v7_from_parts(0x0123456789abULL, rng)).str().substr(0, 13),
            "01234567-89ab");
}

// Where each random word goes: the first draw fills the low 64 bits under
// the variant bits, the low 12 bits of the second sit under the version.
TEST(UuidTest, VersionSevenPlacesTheRandomWords) {
  const struct {
    std::uint64_t millis;
    std::uint64_t seed;
  } cases[] = {{0, 1}, {0x0123456789abULL, 42}, {0xFFFFFFFFFFFFULL, 7}, {0x1000000000001ULL, 9}};
  for (const auto& c : cases) {
    auto rng = base::ChaChaRng::from_u64(c.seed);
    auto twin = base::ChaChaRng::from_u64(c.seed);
    const std::uint64_t r1 = twin.next_u64();
    const std::uint64_t r2 = twin.next_u64();
    const Uuid128 u = uuid_v7_from_parts(c.millis, rng);
    const auto hi = static_cast<std::uint64_t>(u >> 64);
    const auto lo = static_cast<std::uint64_t>(u);
    EXPECT_EQ(hi >> 16, c.millis & 0xFFFFFFFFFFFFULL) << c.seed;
    EXPECT_EQ((hi >> 12) & 0xF, 7u) << c.seed;
    EXPECT_EQ(hi & 0xFFF, r2 & 0xFFF) << c.seed;
    EXPECT_EQ(lo >> 62, 2u) << c.seed;
    EXPECT_EQ(lo & ((std::uint64_t{1} << 62) - 1), r1 & ((std::uint64_t{1} << 62) - 1)) << c.seed;
    EXPECT_EQ(rng.next_u64(), twin.next_u64()) << "exactly two words are drawn";
  }
}

TEST(UuidTest, LaterMillisecondsSortLater) {
  const Uuid128 first = new_uuid_v7();
  const auto ms_now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_LE(static_cast<std::uint64_t>(first >> 80), ms_now);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const Uuid128 second = new_uuid_v7();
  EXPECT_LT(first, second);
  EXPECT_LT(format_uuid(first).view(), format_uuid(second).view());
  // Order holds for any random bits once the milliseconds differ.
  auto rng = base::ChaChaRng::from_u64(9);
  for (int i = 0; i < 100; ++i) {
    EXPECT_LT(uuid_v7_from_parts(1000, rng), uuid_v7_from_parts(1001, rng));
  }
}

}  // namespace
}  // namespace knotwarden::value
