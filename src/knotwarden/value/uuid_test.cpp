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
