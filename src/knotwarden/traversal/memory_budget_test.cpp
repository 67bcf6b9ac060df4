#include "knotwarden/traversal/memory_budget.hpp"

#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(MemoryBudget, ContainerLimitFile) {
  EXPECT_FALSE(parse_container_limit("max\n").has_value());
  EXPECT_FALSE(parse_container_limit("4611686018427387904").has_value());
  EXPECT_FALSE(parse_container_limit("-1").has_value());
  EXPECT_FALSE(parse_container_limit("+").has_value());
  EXPECT_FALSE(parse_container_limit("99999999999999999999999").has_value());
  EXPECT_EQ(parse_container_limit("  536870912 \n"), 536870912u);
  EXPECT_EQ(parse_container_limit("+5"), 5u);
}

TEST(MemoryBudget, AutoHeadroom) {
  EXPECT_EQ(auto_budget(1024 * kMiB, std::nullopt), 1024 * kMiB - (1024 * kMiB) / 10);
  EXPECT_EQ(auto_budget(100 * kMiB, std::nullopt), 50 * kMiB);
  EXPECT_EQ(auto_budget(512 * kMiB, std::nullopt), 448 * kMiB);
  EXPECT_EQ(auto_budget(512 * kMiB, 0), 512 * kMiB);
  EXPECT_EQ(auto_budget(512, 4096), 1u);
}

std::optional<std::uint64_t> gib() { return 1024 * kMiB; }
std::optional<std::uint64_t> nothing() { return std::nullopt; }

TEST(MemoryBudget, ParseAutoAndHeadroom) {
  value::PropertyMap m;
  m.insert("memory.limit", value::string_value_from_text("AUTO"));
  Result<std::optional<std::uint64_t>> r = parse_memory_option_with(m, {}, &gib);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1024 * kMiB - (1024 * kMiB) / 10);
  r = parse_memory_option_with(m, {}, &nothing);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  m.insert("memory.headroom", value::Value::integer(0));
  r = parse_memory_option_with(m, {}, &gib);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1024 * kMiB);
}

}  // namespace
}  // namespace knotwarden::traversal
