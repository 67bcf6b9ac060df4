// The parallel plan of a snapshot write: where the records come from (the
// graph under its read lock, or a frozen reading in slices), the elements
// in stored order built side by side on the process's helper threads, and
// the runs of elements encoded into sealed chunks, which the writer
// (packed_snapshot.cpp) lays out as segments. Private to persist/snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "knotwarden/graph/frozen_records.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/persist/snapshot/internal/packed_format.hpp"

namespace knotwarden::persist::internal {

// How the encoder reaches the records. A save holds the graph's read lock
// for the whole write and reads the graph's own records. A checkpoint reads
// the records frozen at its commit (graph::FrozenRecords), each short slice
// of the reading under the graph's read lock taken for that slice alone, so
// that commits go on between slices; what a slice read is copied before
// its lock goes (ids into arenas, records into the encoder's chunk).
class RecordSource {
 public:
  explicit RecordSource(const graph::TraversalGraph& g) : held_(&g) {}
  RecordSource(const graph::SharedGraph& g, const graph::FrozenRecords& frozen, const std::function<void()>& hook)
      : shared_(&g), frozen_(&frozen), after_slice_(&hook) {}

  // Whether what a slice reads stays valid after it.
  bool stable() const { return held_ != nullptr; }
  // The end of the slice that starts at `from`, at most `to`.
  std::size_t slice_end(std::size_t from, std::size_t to, std::size_t slice) const {
    return stable() ? to : std::min(to, from + slice);
  }
  // Runs f(g) with the records readable; false, f not run, when the frozen
  // state is gone (the graph was replaced, or a writer's copy failed).
  template <typename F>
  bool slice(F&& f) const {
    if (held_ != nullptr) {
      f(*held_);
      return true;
    }
    const graph::ReadGuard guard(*shared_);
    if (!guard->holds_freeze(*frozen_) || frozen_->lost()) return false;
    f(guard.graph());
    return true;
  }
  void after_slice() const {
    if (after_slice_ != nullptr && *after_slice_) (*after_slice_)();
  }
  const graph::VertexRecord* vertex(const graph::TraversalGraph& g, std::uint32_t slot) const {
    if (frozen_ != nullptr) return frozen_->vertex(g, slot);
    const std::optional<graph::ElementRef> r = g.vertex_at(slot);
    return r ? g.vertex(*r) : nullptr;
  }
  std::optional<std::string_view> edge_id(const graph::TraversalGraph& g, std::uint32_t slot) const {
    if (frozen_ != nullptr) return frozen_->edge_id(g, slot);
    const std::optional<graph::ElementRef> r = g.edge_at(slot);
    if (!r) return std::nullopt;
    return g.edge(*r)->id.view();
  }
  bool edge(const graph::TraversalGraph& g, std::uint32_t slot, graph::FrozenEdge& out,
            graph::EdgeProperties& view) const {
    if (frozen_ != nullptr) return frozen_->edge(g, slot, out, view);
    const std::optional<graph::ElementRef> r = g.edge_at(slot);
    if (!r) return false;
    const graph::EdgeRecord& e = *g.edge(*r);
    out = graph::FrozenEdge{e.id.view(), e.label, e.source, e.target};
    g.edge_properties_into(e, view);
    return true;
  }

 private:
  const graph::TraversalGraph* held_ = nullptr;
  const graph::SharedGraph* shared_ = nullptr;
  const graph::FrozenRecords* frozen_ = nullptr;
  const std::function<void()>* after_slice_ = nullptr;
};

// Copies of ids, in blocks that never move: the stored order of a frozen
// reading points into these once the slice that read an id is over.
class IdArena {
 public:
  std::string_view keep(std::string_view id) {
    if (id.size() > room_) {
      const std::size_t size = std::max(kBlockBytes, id.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      next_ = blocks_.back().get();
      room_ = size;
    }
    std::memcpy(next_, id.data(), id.size());
    const std::string_view kept(next_, id.size());
    next_ += id.size();
    room_ -= id.size();
    return kept;
  }

 private:
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t room_ = 0;
};

// The elements of a snapshot in the order they are stored: by id bytes,
// per kind. The ids are the graph's (kept by the caller's read lock) or
// the arenas' copies of them.
// Each keeps its id's first eight bytes as a number, so that sorting
// compares numbers and reads the ids themselves (each one a cache miss
// into a record) only where those bytes tie. Trivially constructible, so
// that a table of millions is written first by the threads that fill it.
struct Ref {
  std::uint64_t head;
  const char* data;
  std::size_t size;
  std::uint32_t slot;
  std::string_view id() const { return {data, size}; }
};

// A vertex id as the edge ends read it: up to 15 bytes in place, a longer
// one as where the graph keeps it.
class EndId {
 public:
  static constexpr std::size_t kInline = 15;
  EndId() = default;
  explicit EndId(std::string_view id) {
    if (id.size() <= kInline) {
      size_ = static_cast<unsigned char>(id.size());
      std::memcpy(bytes_, id.data(), id.size());
    } else {
      size_ = kLong;
      const char* at = id.data();
      std::memcpy(bytes_, &at, sizeof at);
      std::uint64_t n = id.size();
      for (std::size_t i = 0; i < 7; ++i, n >>= 8) bytes_[sizeof at + i] = static_cast<char>(n & 0xff);
    }
  }
  std::string_view view() const {
    if (size_ != kLong) return {bytes_, size_};
    const char* at = nullptr;
    std::memcpy(&at, bytes_, sizeof at);
    std::uint64_t n = 0;
    for (std::size_t i = 7; i-- > 0;) n = (n << 8) | static_cast<unsigned char>(bytes_[sizeof at + i]);
    return {at, static_cast<std::size_t>(n)};
  }

 private:
  static constexpr unsigned char kLong = 0xff;
  unsigned char size_ = 0;
  char bytes_[kInline] = {};
};
static_assert(sizeof(EndId) == 16);

// Refs in one block.
struct RefTable {
  std::unique_ptr<Ref[]> refs;
  std::size_t count = 0;
  std::size_t size() const { return count; }
  const Ref& operator[](std::size_t i) const { return refs[i]; }
};

struct SnapshotSource {
  const RecordSource& records;
  std::vector<IdArena> arenas;
  RefTable vertices;
  RefTable edges;
  // Each vertex slot's id, for the ends of the edges: reading it here
  // rather than from the vertex's record keeps the reads within a table
  // 16 bytes per vertex wide, and an id that fits is read in one line.
  std::vector<EndId> vertex_ids;
  std::string_view end_id(std::uint32_t slot) const { return vertex_ids[slot].view(); }
};

unsigned writer_threads(const SnapshotOptions& o);

// The live elements of both kinds in stored order, and the vertex ids of
// the edge ends; none when the frozen state was lost.
std::optional<SnapshotSource> build_snapshot_source(const RecordSource& records, std::uint32_t vertex_slots,
                                                    std::uint32_t edge_slots, unsigned threads,
                                                    std::atomic<std::uint64_t>& record_bytes);

// The sealed chunks of one run of elements of one kind in stored order.
struct EncodedRun {
  std::uint8_t kind = 0;
  std::size_t from = 0;
  std::size_t to = 0;
  std::vector<SealedChunk> chunks;
  std::uint64_t properties = 0;
  std::optional<PE> error;
  bool out_of_memory = false;
  bool lost = false;  // the frozen state was lost on the way
};

// Every element of both kinds encoded once, in runs that threads take in turn.
std::vector<EncodedRun> encode_runs(const SnapshotSource& src, const SnapshotOptions& o, unsigned threads);

}  // namespace knotwarden::persist::internal
