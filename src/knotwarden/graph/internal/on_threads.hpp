// on_threads: one piece of work cut in parts, each part on a thread of its
// own for the bulk passes of the graph (a run of adds placed together,
// the adjacency pack, the id index settle). Threads are made per call:
// such a pass runs once per load over millions of elements.
#pragma once

#include <thread>
#include <vector>

namespace knotwarden::graph::internal {

// Calls work(t) for t in 0..threads-1, the first on this thread and the
// others each on a thread of its own; where the system refuses a thread,
// its part runs here after the others. `work` must not throw.
template <typename Work>
void on_threads(unsigned threads, Work&& work) {
  std::vector<std::thread> started;
  std::vector<unsigned> left;
  try {
    started.reserve(threads);
    left.reserve(threads);
  } catch (...) {
    // Without the room, every part runs here.
    for (unsigned t = 0; t < threads; ++t) work(t);
    return;
  }
  for (unsigned t = 1; t < threads; ++t) {
    try {
      started.emplace_back([&work, t] { work(t); });
    } catch (...) {
      left.push_back(t);
    }
  }
  work(0u);
  for (std::thread& th : started) th.join();
  for (const unsigned t : left) work(t);
}

}  // namespace knotwarden::graph::internal
