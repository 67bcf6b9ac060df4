/*
 * Checks the "auto" limit against stub detectors, so the results do not depend on the machine
 * running the test.
 */
#include "knotwarden/traversal/memory_budget.hpp"

#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::optional<std::uint64_t> gib() { return 1024 * kMiB; }
std::optional<std::uint64_t> nothing() { return std::nullopt; }

TEST(MemoryBudget, ParseAutoAndHeadroom) {
  value::PropertyMap m;
  // Upper case on purpose: the keyword is matched without regard to ASCII case.
  m.insert("memory.limit", value::string_value_from_text("AUTO"));
  Result<std::optional<std::uint64_t>> r = parse_memory_option_with(m, {}, &gib);
  ASSERT_TRUE(r.has_value());
  // The division rounds down: 1073741824 - 107374182 = 966367642 bytes.
  EXPECT_EQ(*r, 1024 * kMiB - (1024 * kMiB) / 10);
  r = parse_memory_option_with(m, {}, &nothing);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  // An explicit zero must replace the default tenth, not count as unset.
  m.insert("memory.headroom", value::Value::integer(0));
  r = parse_memory_option_with(m, {}, &gib);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1024 * kMiB);
}

}  // namespace
}  // namespace knotwarden::traversal
