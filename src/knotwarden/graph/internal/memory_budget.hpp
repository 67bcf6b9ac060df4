// The memory budget a unit of change reads from its graph's option defaults
// ("memory.limit", "memory.headroom"). A configuration the reader refuses
// gives no budget and a warning event: a bad host default never fails a
// unit. (A traversal reads the same options with its own, failing, checks.)
#pragma once

#include <cstdint>
#include <optional>

namespace knotwarden::graph {
struct ExecutionPolicy;
}

namespace knotwarden::graph::internal {

std::optional<std::uint64_t> memory_budget_from_options(const ExecutionPolicy& policy);

}  // namespace knotwarden::graph::internal
