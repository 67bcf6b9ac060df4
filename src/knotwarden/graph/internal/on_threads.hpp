// on_threads: one piece of work cut in parts for the bulk passes of the
// graph (a run of adds placed together, the adjacency pack, the id index
// settle), the parts shared out to the process's kept helper threads
// (base/os/helper_threads.hpp). A load adds its vertices in runs and
// settles several tables, each a pass of its own: a thread started and
// joined per part per pass cost more than a short pass's work.
#pragma once

#include <cstddef>

#include "knotwarden/base/os/helper_threads.hpp"

namespace knotwarden::graph::internal {

// Calls work(t) once for each t in 0..threads-1, on this thread and on the
// helpers that join; parts no helper takes (all of them, where none is
// free or the system refuses one) run here. The parts must not wait for
// each other, and `work` must not throw.
template <typename Work>
void on_threads(unsigned threads, Work&& work) {
  base::os::run_parts(threads, [&work](std::size_t t) noexcept { work(static_cast<unsigned>(t)); });
}

}  // namespace knotwarden::graph::internal
