#include "knotwarden/base/os/large_block_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace knotwarden::base::os {
namespace {

struct Record64 {
  std::uint64_t words[8];
};

// Growing across the threshold moves the contents from the heap into a
// 2 MiB-aligned block and back out when shrunk to fit.
TEST(LargeBlockAllocator, GrowsAcrossTheThresholdKeepingContents) {
  std::vector<Record64, LargeBlockAllocator<Record64>> v;
  const std::size_t n = 3 * kLargeBlockBytes / sizeof(Record64);
  for (std::size_t i = 0; i < n; ++i) v.push_back(Record64{{i, 0, 0, 0, 0, 0, 0, i}});
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % kLargeBlockBytes, 0u);
  v.resize(10);
  v.shrink_to_fit();
  ASSERT_EQ(v.size(), 10u);
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].words[0], i);
    EXPECT_EQ(v[i].words[7], i);
  }
}

TEST(LargeBlockAllocator, RefusesACountPastTheAddressSpace) {
  LargeBlockAllocator<Record64> a;
  EXPECT_THROW((void)a.allocate(SIZE_MAX / 2), std::bad_array_new_length);
}

}  // namespace
}  // namespace knotwarden::base::os
