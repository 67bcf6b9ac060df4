// What the calling thread's value-work budget (ValueWorkBudget, dynamic.hpp)
// has left: read by work that runs outside the engine for a script (a
// traversal) and must stop within the script's operation limit while it
// runs, not only be charged after it.
#pragma once

#include <cstdint>
#include <optional>

namespace knotwarden::engine {

struct ValueWorkRoom {
  std::uint64_t room;  // values the budget still admits
  // The run's operation limit, which a stop for want of room names: the
  // budget admits at least a million values whatever that limit, yet the
  // run's own stop at the budget is reported as the operation limit.
  std::uint64_t operations_limit;
};

// None without a budget or with no limit.
std::optional<ValueWorkRoom> value_work_room() noexcept;

}  // namespace knotwarden::engine
