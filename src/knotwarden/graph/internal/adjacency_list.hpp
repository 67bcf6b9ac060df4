// AdjacencyList: one direction of one vertex's edges, as a contiguous array
// of (edge slot, other endpoint slot, label) entries. Edges are appended, so
// the array runs oldest to newest and walks read it backwards (newest
// first). A walk touches this array only: the far endpoint and the label sit
// in the entry, and neighbouring entries share cache lines, where a list
// threaded through the edge records costs a cache miss per edge.
//
// Growth by half again (from 2), which keeps the unused tail near a fifth
// of the array on average. Insertion and removal at a position keep the
// order of the others (rollback puts a removed edge back where it was).
// Not thread-safe; owned by its vertex slot.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace knotwarden::graph::internal {

struct AdjacencyEntry {
  std::uint32_t edge;   // the edge's slot
  std::uint32_t other;  // the far endpoint's slot
  std::uint32_t label;  // the edge's interned label
};

class AdjacencyList {
 public:
  AdjacencyList() = default;
  AdjacencyList(AdjacencyList&&) noexcept = default;
  AdjacencyList& operator=(AdjacencyList&&) noexcept = default;

  std::uint32_t size() const { return size_; }
  std::uint32_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  const AdjacencyEntry* data() const { return data_.get(); }
  std::span<const AdjacencyEntry> entries() const { return {data_.get(), size_}; }
  AdjacencyEntry& operator[](std::uint32_t i) { return data_[i]; }

  void push_back(AdjacencyEntry e) {
    if (size_ == cap_) grow(size_ + 1);
    data_[size_++] = e;
  }

  // Puts `e` at `pos` (at the end when beyond it); later entries move up.
  void insert_at(std::uint32_t pos, AdjacencyEntry e) {
    if (pos >= size_) {
      push_back(e);
      return;
    }
    if (size_ == cap_) grow(size_ + 1);
    std::memmove(&data_[pos + 1], &data_[pos], (size_ - pos) * sizeof(AdjacencyEntry));
    data_[pos] = e;
    ++size_;
  }

  void erase_at(std::uint32_t pos) {
    std::memmove(&data_[pos], &data_[pos + 1], (size_ - pos - 1) * sizeof(AdjacencyEntry));
    --size_;
  }

  // The position of the entry of edge slot `edge`, searched from the newest
  // end (removals mostly hit recent edges), or size() when absent.
  std::uint32_t find(std::uint32_t edge) const {
    for (std::uint32_t i = size_; i-- > 0;) {
      if (data_[i].edge == edge) return i;
    }
    return size_;
  }

  void reserve(std::uint32_t n) {
    if (n > cap_) grow_to(n);
  }
  void clear() {
    data_.reset();
    size_ = 0;
    cap_ = 0;
  }

 private:
  void grow(std::uint32_t need) {
    std::uint64_t cap = cap_ < 2 ? 2 : std::uint64_t{cap_} + cap_ / 2;
    if (cap < need) cap = need;
    grow_to(static_cast<std::uint32_t>(cap > 0xFFFFFFFFu ? 0xFFFFFFFFu : cap));
  }
  void grow_to(std::uint32_t cap) {
    auto fresh = std::make_unique_for_overwrite<AdjacencyEntry[]>(cap);
    if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_ * sizeof(AdjacencyEntry));
    data_ = std::move(fresh);
    cap_ = cap;
  }

  std::unique_ptr<AdjacencyEntry[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
};

}  // namespace knotwarden::graph::internal
