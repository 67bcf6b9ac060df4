// OwnMemoryMark: how a memory budget measures one graph's work from the
// counting allocator's per-thread counters (base/allocation_total.hpp)
// rather than from the process-wide total.
#pragma once

#include <cstdint>

#include "knotwarden/base/allocation_total.hpp"

namespace knotwarden::base {

// A budget's measure of what one graph's work holds: the graph's own
// footprint when the work began plus what the working thread has added
// since (a run stays on its caller's thread). The process total would also
// count other graphs and whatever other threads hold, so one graph's data
// could make another's small query fail.
struct OwnMemoryMark {
  std::uint64_t base_bytes = 0;
  std::int64_t thread_bytes = 0;

  static OwnMemoryMark now(std::uint64_t base_bytes) {
    return {base_bytes, thread_allocation_counters().current_bytes};
  }
  // Saturates at 0 (the work freed more than the footprint held) and at
  // the top.
  std::uint64_t in_use() const {
    const std::int64_t added = thread_allocation_counters().current_bytes - thread_bytes;
    if (added >= 0) {
      const auto up = static_cast<std::uint64_t>(added);
      return base_bytes > ~std::uint64_t{0} - up ? ~std::uint64_t{0} : base_bytes + up;
    }
    const std::uint64_t down = static_cast<std::uint64_t>(-(added + 1)) + 1;
    return down >= base_bytes ? 0 : base_bytes - down;
  }
  // Whether the thread holds more than when the work began.
  bool grew() const { return thread_allocation_counters().current_bytes > thread_bytes; }
};


}  // namespace knotwarden::base
