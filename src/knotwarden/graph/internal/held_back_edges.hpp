// HeldBackEdges: the edges added outside a unit whose adjacency entries
// wait to be put in place, oldest first. A loader into a graph without
// vacant edge slots fills slot after slot, so the edges are usually one run
// of slots, kept as its first slot and length; only when an edge breaks the
// run (a reused slot) does the run become a list. Ten million held-back
// edges then cost two words instead of 40 MB written and read again.
// Not thread-safe; owned by the TraversalGraph that holds it, which also
// holds the HeldBackFlag below.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "knotwarden/graph/internal/large_vector.hpp"

namespace knotwarden::graph::internal {

class HeldBackEdges {
 public:
  // Room for push(slot): it then cannot fail.
  void make_room(std::uint32_t slot) {
    if (list_.empty()) {
      if (run_length_ == 0 || slot == run_first_ + run_length_) return;
      list_.reserve(std::size_t{run_length_} + 1);
    } else if (list_.size() == list_.capacity()) {
      list_.reserve(list_.size() * 2);  // as push_back grows it
    }
  }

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

  // push() of slots first, first + 1, ... (count of them).
  void push_run(std::uint32_t first, std::uint32_t count) {
    if (count == 0) return;
    if (list_.empty() && (run_length_ == 0 || first == run_first_ + run_length_)) {
      if (run_length_ == 0) run_first_ = first;
      run_length_ += count;
      return;
    }
    for (std::uint32_t i = 0; i < count; ++i) push(first + i);
  }

  bool empty() const { return run_length_ == 0 && list_.empty(); }
  std::size_t size() const { return run_length_ + list_.size(); }

  // Calls f(slot) for every held-back edge, oldest first.
  template <typename F>
  void for_each(F&& f) const {
    for (std::uint32_t i = 0; i < run_length_; ++i) f(run_first_ + i);
    for (const std::uint32_t slot : list_) f(slot);
  }
  // The same for the held-back edges from the `from`th to before the `to`th.
  template <typename F>
  void for_each_between(std::size_t from, std::size_t to, F&& f) const {
    for (std::size_t i = from; i < std::min<std::size_t>(to, run_length_); ++i) {
      f(run_first_ + static_cast<std::uint32_t>(i));
    }
    for (std::size_t i = std::max<std::size_t>(from, run_length_); i < to; ++i) f(list_[i - run_length_]);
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

// Whether a graph holds anything back. Writers set it while they hold the
// graph alone; readers, several at once, test it, and the one that settles
// clears it once everything is in place (release), so that a reader that
// finds it clear (acquire) sees the settled tables. Moves as a plain flag:
// a graph moves only while nothing else reads it; the source ends clear.
class HeldBackFlag {
 public:
  HeldBackFlag() = default;
  HeldBackFlag(HeldBackFlag&& o) noexcept
      : set_(o.set_.exchange(false, std::memory_order_relaxed)) {}
  HeldBackFlag& operator=(HeldBackFlag&& o) noexcept {
    set_.store(o.set_.exchange(false, std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  void set() { set_.store(true, std::memory_order_relaxed); }
  void clear() { set_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> set_{false};
};

}  // namespace knotwarden::graph::internal
