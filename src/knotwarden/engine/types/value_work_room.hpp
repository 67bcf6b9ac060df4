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
};

// None without a budget or with no limit.
std::optional<ValueWorkRoom> value_work_room() noexcept;

}  // namespace knotwarden::engine
