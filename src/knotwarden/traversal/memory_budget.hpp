// MemoryBudget of a traversal run: an upper bound on the memory in use while
// the run materializes values, set by `memory.limit` (bytes, or "auto" for the
// container's limit less `memory.headroom`). This header reads the two options
// and detects the container limit; arming and the tests against the counting
// allocator's totals sit beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "knotwarden/error/result.hpp"

namespace knotwarden::value {
class PropertyMap;
}  // namespace knotwarden::value
namespace knotwarden::graph {
struct ExecutionPolicy;
}  // namespace knotwarden::graph

namespace knotwarden::traversal {

// Stored as one byte; the numbers are fixed.
enum class BudgetMode : std::uint8_t { kEstimating = 0, kCounting = 1, kOff = 2 };

struct MemoryBudget {
  std::uint64_t limit = 0;
  std::uint64_t base_bytes = 0;
  std::uint64_t base_elements = 0;
  std::uint64_t bytes_per_element = 128;
  std::int64_t base_allocated = 0;
  BudgetMode mode = BudgetMode::kOff;

  // A budget read from options, not yet armed.
  static MemoryBudget from_limit(std::optional<std::uint64_t> limit) {
    MemoryBudget b;
    if (limit) {
      b.limit = *limit;
      b.mode = BudgetMode::kEstimating;
    }
    return b;
  }
};

// Reads `memory.headroom` and `memory.limit` (locks and policy defaults apply)
// into an optional limit in bytes.
Result<std::optional<std::uint64_t>> parse_memory_option(const value::PropertyMap& options,
                                                         const graph::ExecutionPolicy& policy);
// The same with a detector supplied by the caller (tests).
Result<std::optional<std::uint64_t>> parse_memory_option_with(
    const value::PropertyMap& options, const graph::ExecutionPolicy& policy,
    std::optional<std::uint64_t> (*detect)());

}  // namespace knotwarden::traversal
