// HeldBackEdges: the edges a bulk load added whose adjacency entries wait
// for its finish, oldest first. A loader into a graph without vacant edge
// slots fills slot after slot, so the edges are usually one run of slots,
// kept as its first slot and length; only when an edge breaks the run (a
// reused slot) does the run become a list. Ten million held-back edges then
// cost two words instead of 40 MB written and read again.
// Not thread-safe; owned by the TraversalGraph that holds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "knotwarden/graph/internal/large_vector.hpp"

namespace knotwarden::graph::internal {

class HeldBackEdges {
 public:
  void push(std::uint32_t slot) {
    if (list_.empty()) {
      if (run_length_ == 0) {
        run_first_ = slot;
        run_length_ = 1;
        return;
      }
      if (slot == run_first_ + run_length_) {
        ++run_length_;
        return;
      }
      list_.reserve(std::size_t{run_length_} + 1);
      for (std::uint32_t i = 0; i < run_length_; ++i) list_.push_back(run_first_ + i);
      run_length_ = 0;
    }
    list_.push_back(slot);
  }

  bool empty() const { return run_length_ == 0 && list_.empty(); }
  std::size_t size() const { return run_length_ + list_.size(); }

  // Calls f(slot) for every held-back edge, oldest first.
  template <typename F>
  void for_each(F&& f) const {
    for (std::uint32_t i = 0; i < run_length_; ++i) f(run_first_ + i);
    for (const std::uint32_t slot : list_) f(slot);
  }

  void clear() {
    run_length_ = 0;
    LargeVector<std::uint32_t>().swap(list_);
  }

  std::size_t bytes() const { return list_.capacity() * sizeof(std::uint32_t); }

 private:
  // The run holds edges only while the list is empty: once the run breaks
  // it moves into the list, which keeps the order of addition.
  std::uint32_t run_first_ = 0;
  std::uint32_t run_length_ = 0;
  LargeVector<std::uint32_t> list_;
};

}  // namespace knotwarden::graph::internal
