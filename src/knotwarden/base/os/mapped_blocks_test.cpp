#include "knotwarden/base/os/mapped_blocks.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace knotwarden::base::os {
namespace {

struct Pair {
  std::uint64_t a;
  std::uint32_t b;
};

// A pass's arrays, from the heap or mapped by their size: on both sides of
// the threshold every record starts as zeros and holds what is written.
template <typename T>
void check_scratch(std::size_t n) {
  const std::string where = "records " + std::to_string(n) + " of " + std::to_string(sizeof(T)) + " bytes";
  const MappedScratch<T> s(n);
  if (n == 0) return;
  ASSERT_NE(s.get(), nullptr) << where;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.get());
  for (std::size_t i = 0; i < n * sizeof(T); ++i) ASSERT_EQ(bytes[i], 0) << where << ", byte " << i;
  for (std::size_t i = 0; i < n; ++i) s[i] = T{static_cast<std::uint64_t>(i) * 3 + 1, static_cast<std::uint32_t>(i)};
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(s[i].a, i * 3 + 1) << where << ", record " << i;
}

TEST(MappedScratch, StartsAsZerosAndHoldsWhatIsWrittenOnBothSidesOfTheMapping) {
  constexpr std::size_t kAround = std::size_t{64} << 10;
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{16}, std::size_t{4096}, kAround - 16, kAround,
                                  kAround + 16, std::size_t{3} << 20}) {
    check_scratch<Pair>(bytes / sizeof(Pair));
    struct Wide {
      std::uint64_t a, b;
    };
    check_scratch<Wide>(bytes / sizeof(Wide));
  }
}

}  // namespace
}  // namespace knotwarden::base::os
