/*
 * Checks the parser and the budget arithmetic on literal inputs; no cgroup file is read, so the
 * results do not depend on the machine's own limit.
 */
#include "knotwarden/base/os/container_memory.hpp"

#include <gtest/gtest.h>

namespace knotwarden::base::os {
namespace {

constexpr std::uint64_t kContainerMiB = 1024 * 1024;

TEST(ContainerMemory, ContainerLimitFile) {
  EXPECT_FALSE(parse_container_limit("max\n").has_value());
  // Exactly 2^62, the smallest number refused for its size.
  EXPECT_FALSE(parse_container_limit("4611686018427387904").has_value());
  EXPECT_FALSE(parse_container_limit("-1").has_value());
  EXPECT_FALSE(parse_container_limit("+").has_value());
  EXPECT_FALSE(parse_container_limit("99999999999999999999999").has_value());
  EXPECT_EQ(parse_container_limit("  536870912 \n"), 536870912u);
  EXPECT_EQ(parse_container_limit("+5"), 5u);
}

TEST(ContainerMemory, AutoHeadroom) {
  EXPECT_EQ(auto_memory_budget(1024 * kContainerMiB, std::nullopt), 1024 * kContainerMiB - (1024 * kContainerMiB) / 10);
  EXPECT_EQ(auto_memory_budget(100 * kContainerMiB, std::nullopt), 50 * kContainerMiB);
  // A tenth is about 51 MiB, so the 64 MiB floor applies.
  EXPECT_EQ(auto_memory_budget(512 * kContainerMiB, std::nullopt), 448 * kContainerMiB);
  // An explicit zero is kept, not replaced by the default.
  EXPECT_EQ(auto_memory_budget(512 * kContainerMiB, 0), 512 * kContainerMiB);
  EXPECT_EQ(auto_memory_budget(512, 4096), 1u);
}

}  // namespace
}  // namespace knotwarden::base::os
