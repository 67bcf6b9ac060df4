#pragma once

#include <cstdint>

namespace knotwarden::traversal {

// The work (edges walked, or slots scanned at a few to an edge) from which a
// run takes one more thread: below it a thread costs more to start than it
// saves. A test of the threaded roads through the public calls lowers it
// process-wide and runs them on a small graph at several threads.
inline constexpr std::uint64_t kEdgesPerThread = std::uint64_t{1} << 18;

std::uint64_t edges_per_thread();

// Sets the work above for every later run in the process; 0 puts back
// kEdgesPerThread. For tests only.
void set_edges_per_thread_for_testing(std::uint64_t edges);

}  // namespace knotwarden::traversal
