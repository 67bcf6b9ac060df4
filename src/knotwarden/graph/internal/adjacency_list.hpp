// AdjacencyList: one direction of one vertex's edges, as a contiguous array
// of (edge slot, other endpoint slot, label code) entries. Edges are
// appended, so the array runs oldest to newest and walks read it backwards
// (newest first). A walk touches this array only: the far endpoint and the
// label sit in the entry, and neighbouring entries share cache lines, where
// a list threaded through the edge records costs a cache miss per edge.
//
// The label is kept as a one-byte code, not the 32-bit interned number:
// every edge has two entries, and the code keeps an entry at 9 bytes
// instead of 12. Graphs rarely have more than a few dozen edge labels; the
// labels numbered from 254 on share one code, and a walk reads the edge
// record only for those.
//
// The entries are either the list's own (grown by a quarter, from 2, which
// keeps the unused tail near a tenth of the array, at the price of a few
// more moves of small arrays) or a stretch of a block the graph packs after
// a bulk load or a long run of held-back adds, every vertex's list after
// the one before in slot order, so that a scan reads memory front to back.
// A packed list has no room to grow: its first growth moves it into an
// array of its own and leaves its stretch unused until the next packing.
// Insertion and removal at a position keep the order of the others
// (rollback puts a removed edge back where it was).
// Not thread-safe; owned by its vertex slot, which must not outlive the
// graph's packed blocks.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "knotwarden/base/os/growing_table.hpp"

namespace knotwarden::graph::internal {

// Label codes: an interned label number below kUnlabelledCode is its own
// code; an edge without a label has kUnlabelledCode; any other label
// kRecordLabelCode, which sends the reader to the edge record.
inline constexpr std::uint8_t kUnlabelledCode = 254;
inline constexpr std::uint8_t kRecordLabelCode = 255;
// The graph's number for "no label" (kNoEdgeLabel).
inline constexpr std::uint32_t kNoLabelNumber = 0xFFFFFFFFu;

constexpr std::uint8_t label_code(std::uint32_t label) {
  if (label < kUnlabelledCode) return static_cast<std::uint8_t>(label);
  return label == kNoLabelNumber ? kUnlabelledCode : kRecordLabelCode;
}

// Packed: unaligned loads cost nothing measurable on the machines this runs
// on, and an aligned entry would take 12 bytes.
struct [[gnu::packed]] AdjacencyEntry {
  std::uint32_t edge;   // the edge's slot
  std::uint32_t other;  // the far endpoint's slot
  std::uint8_t label;   // the edge's label code (label_code)
};
static_assert(sizeof(AdjacencyEntry) == 9);

class AdjacencyList {
 public:
  AdjacencyList() = default;
  AdjacencyList(AdjacencyList&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  AdjacencyList& operator=(AdjacencyList&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  AdjacencyList(const AdjacencyList&) = delete;
  AdjacencyList& operator=(const AdjacencyList&) = delete;
  ~AdjacencyList() { release(); }

  std::uint32_t size() const { return size_; }
  // Entries the list's own array holds (0 for a packed list, whose room
  // belongs to the packed block).
  std::uint32_t owned_capacity() const { return packed() ? 0 : cap_ & ~kPackedBit; }
  bool packed() const { return (cap_ & kPackedBit) != 0; }
  bool empty() const { return size_ == 0; }
  const AdjacencyEntry* data() const { return data_; }
  std::span<const AdjacencyEntry> entries() const { return {data_, size_}; }
  AdjacencyEntry& operator[](std::uint32_t i) { return data_[i]; }

  // Room for one more entry: a push_back or insert_at then cannot fail.
  void make_room_for_one() {
    if (size_ == capacity()) grow(size_ + 1);
  }

  void push_back(AdjacencyEntry e) {
    if (size_ == capacity()) grow(size_ + 1);
    data_[size_++] = e;
  }

  // Puts `e` at `pos` (at the end when beyond it); later entries move up.
  void insert_at(std::uint32_t pos, AdjacencyEntry e) {
    if (pos >= size_) {
      push_back(e);
      return;
    }
    if (size_ == capacity()) grow(size_ + 1);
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
    if (n > capacity()) grow_to(n);
  }
  void clear() {
    release();
    data_ = nullptr;
    size_ = 0;
    cap_ = 0;
  }

  // Points the list at `n` entries of a packed block, whose first `size()`
  // the caller has filled with this list's entries in order; the list's
  // own array, if any, is freed.
  void adopt_packed(AdjacencyEntry* at, std::uint32_t size) {
    release();
    data_ = at;
    size_ = size;
    cap_ = size | kPackedBit;
  }

 private:
  // Sizes stay below 2^31: no vertex has two billion edges in one direction
  // before the 32-bit slot numbers of the edge table run out.
  static constexpr std::uint32_t kPackedBit = 0x80000000u;

  std::uint32_t capacity() const { return cap_ & ~kPackedBit; }

  void grow(std::uint32_t need) {
    const std::uint32_t cap = capacity();
    std::uint64_t next = cap < 2 ? 2 : std::uint64_t{cap} + (cap < 4 ? 1 : cap / 4);
    if (next < need) next = need;
    grow_to(fit_block(next));
  }
  // The common allocators (glibc's among them) hand out blocks in steps of
  // 16 bytes behind an 8-byte header: the entries that fit in the rest of
  // the step cost nothing, so the capacity takes them.
  static std::uint32_t fit_block(std::uint64_t entries) {
    const std::uint64_t usable =
        ((entries * sizeof(AdjacencyEntry) + 8 + 15) & ~std::uint64_t{15}) - 8;
    const std::uint64_t fit = usable / sizeof(AdjacencyEntry);
    return static_cast<std::uint32_t>(fit >= kPackedBit ? kPackedBit - 1 : fit);
  }
  void grow_to(std::uint32_t cap) {
    AdjacencyEntry* fresh = std::allocator<AdjacencyEntry>().allocate(cap);
    if (size_ > 0) std::memcpy(fresh, data_, size_ * sizeof(AdjacencyEntry));
    release();
    data_ = fresh;
    cap_ = cap;
  }
  void release() {
    if (data_ != nullptr && !packed()) std::allocator<AdjacencyEntry>().deallocate(data_, cap_);
  }

  AdjacencyEntry* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;  // capacity, with kPackedBit for a packed list
};

// The blocks of the last packing, one per direction; every packed list
// points into them, so they live as long as the graph's adjacency table.
struct PackedAdjacency {
  std::unique_ptr<AdjacencyEntry[]> out;
  std::unique_ptr<AdjacencyEntry[]> in;
  std::uint64_t out_size = 0;
  std::uint64_t in_size = 0;
};

// Both directions of one vertex slot's edges. Kept apart from the vertex
// records in a dense table of their own, so that walks and the liveness
// checks beside them stay within a few small arrays.
struct VertexAdjacency {
  AdjacencyList out;
  AdjacencyList in;
};

}  // namespace knotwarden::graph::internal

// A list is a pointer to its own block or into a packed one, and two
// counts: the adjacency table grows by moving the lists' bytes.
template <>
inline constexpr bool knotwarden::base::os::kRelocatableByBytes<knotwarden::graph::internal::VertexAdjacency> = true;
