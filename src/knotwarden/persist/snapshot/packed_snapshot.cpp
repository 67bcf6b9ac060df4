#include "knotwarden/persist/snapshot/packed_snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <cstring>
#include <exception>
#include <limits>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/os/helper_threads.hpp"
#include "knotwarden/base/os/native_thread.hpp"
#include "knotwarden/base/os/usable_cores.hpp"
#include "knotwarden/base/prefetch.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/error/definition_error.hpp"
#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/frozen_records.hpp"
#include "knotwarden/graph/saved_query_codec.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/codec/block_codec.hpp"
#include "knotwarden/persist/codec/value_codec.hpp"
#include "knotwarden/persist/snapshot/segment_reader.hpp"
#include "knotwarden/persist/snapshot/segment_writer.hpp"
#include "knotwarden/persist/snapshot/snapshot_manifest.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/forms/json_reader.hpp"
#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::persist {

namespace {

using value::PropertyMap;
using value::ShortString;
using value::Value;
using PE = error::PersistError;

constexpr std::string_view kPackMagic = "KNWDPACK";
constexpr std::string_view kManifestMagic = "KNWDMANI";
constexpr std::uint64_t kMaxSection = 268435456;
constexpr std::size_t kBlock = 4096;
constexpr std::uint8_t kVertexKind = 1;
constexpr std::uint8_t kEdgeKind = 2;

std::unexpected<PE> fail(PE e) { return std::unexpected(std::move(e)); }
std::unexpected<PE> corrupt(std::string location, std::uint64_t offset, std::string reason) {
  return fail(corrupt_error(std::move(location), offset, std::move(reason)));
}

// ---- Writing --------------------------------------------------------------------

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

// Elements a slice of a frozen reading takes: small enough that a commit
// waits for little, large enough that taking the lock costs nothing.
constexpr std::size_t kGatherSlice = 8192;
constexpr std::size_t kEncodeSlice = 2048;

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

// The first eight bytes, big-endian, zeros past the end: numbers ordered
// as the ids' byte order orders them, where they differ.
std::uint64_t id_head(std::string_view id) {
  std::uint64_t h = 0;
  const std::size_t n = std::min<std::size_t>(id.size(), 8);
  for (std::size_t i = 0; i < 8; ++i) {
    h = (h << 8) | (i < n ? static_cast<unsigned char>(id[i]) : 0u);
  }
  return h;
}

bool id_less(const Ref& a, const Ref& b) {
  if (a.head != b.head) return a.head < b.head;
  return a.id() < b.id();  // byte order
}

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

// Runs f(0) .. f(n-1) on the calling thread and the process's helper
// threads (each part once, the calling thread taking what no helper takes,
// so that a save starts no thread of its own). Returns when all are done. A
// throw is kept and thrown again here once all are done.
template <typename F>
void run_side_by_side(std::size_t n, F&& f) {
  std::mutex failed_lock;
  std::exception_ptr failed;
  base::os::run_parts(n, [&](std::size_t i) noexcept {
    try {
      f(i);
    } catch (...) {
      const std::lock_guard hold(failed_lock);
      if (!failed) failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);
}

unsigned writer_threads(const SnapshotOptions& o) {
  const unsigned n = o.workers != 0 ? o.workers : base::os::usable_cores();
  return std::max(n, 1u);
}

// How many of `a`'s elements are among the k first of the sorted union of
// `a` and `b` (ids are unique, so the split is exact).
std::size_t co_rank(std::size_t k, const Ref* a, std::size_t n, const Ref* b, std::size_t m) {
  std::size_t lo = k > m ? k - m : 0;
  std::size_t hi = std::min(k, n);
  while (lo < hi) {
    const std::size_t i = lo + (hi - lo) / 2;
    if (id_less(a[i], b[k - i - 1])) {
      lo = i + 1;
    } else {
      hi = i;
    }
  }
  return lo;
}

// The live elements of one kind in stored order. The slots are cut into
// parts, each gathered and sorted on a thread of its own into the room its
// slots give it in one table; then neighbouring runs are merged pairwise
// into a second table and back, each merge cut into pieces that threads
// write side by side, so that a table of millions is neither faulted in
// nor merged by one thread, and only two tables are ever faulted in.
// `id_at(g, slot)` gives the id of the element in a slot, if any; ids are
// copied into `arenas` where the records' own do not stay valid. None when
// the frozen state was lost. A frozen reading also adds what the records of
// each slice hold to `record_bytes` (the memory estimate's walk, slice by
// slice rather than under one lock).
template <typename IdAt>
std::optional<RefTable> stored_order(const RecordSource& records, ElementKind kind, std::uint32_t slots,
                                     unsigned threads, std::vector<IdArena>& arenas,
                                     std::atomic<std::uint64_t>& record_bytes, IdAt&& id_at) {
  constexpr std::size_t kWorthAThread = std::size_t{1} << 16;
  const std::size_t parts = std::clamp<std::size_t>(slots / kWorthAThread, 1, std::min(threads, 16u));
  const auto slot_at = [&](std::size_t k) { return static_cast<std::size_t>(std::uint64_t{slots} * k / parts); };
  // A run: where it starts in its table, and how many it holds.
  struct Run {
    std::size_t at;
    std::size_t count;
  };
  std::vector<Run> runs(parts);
  RefTable from{std::make_unique_for_overwrite<Ref[]>(slots), 0};
  const std::size_t first_arena = arenas.size();
  if (!records.stable()) arenas.resize(first_arena + parts);
  std::atomic<bool> lost{false};
  run_side_by_side(parts, [&](std::size_t k) {
    Ref* const out = from.refs.get() + slot_at(k);
    std::size_t n = 0;
    for (std::size_t at = slot_at(k), end = slot_at(k + 1); at < end && !lost.load();) {
      const std::size_t next = records.slice_end(at, end, kGatherSlice);
      const bool read = records.slice([&](const graph::TraversalGraph& g) {
        if (!records.stable()) {
          record_bytes += g.record_heap_bytes(kind, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(next));
        }
        for (std::size_t s = at; s < next; ++s) {
          const auto slot = static_cast<std::uint32_t>(s);
          std::optional<std::string_view> id = id_at(g, slot);
          if (!id) continue;
          if (!records.stable()) id = arenas[first_arena + k].keep(*id);
          out[n++] = Ref{id_head(*id), id->data(), id->size(), slot};
        }
      });
      if (!read) lost.store(true);
      at = next;
      records.after_slice();
    }
    std::sort(out, out + n, id_less);
    runs[k] = Run{slot_at(k), n};
  });
  if (lost.load()) return std::nullopt;
  RefTable to;
  if (runs.size() > 1) to.refs = std::make_unique_for_overwrite<Ref[]>(slots);
  while (runs.size() > 1) {
    // Runs 2p and 2p + 1 merge into the room of run 2p onwards: the two
    // fit in the slots both came from.
    struct Piece {
      std::size_t pair;
      std::size_t first;  // of the merged run's output
      std::size_t last;
    };
    std::vector<Piece> pieces;
    std::vector<Run> merged((runs.size() + 1) / 2);
    const std::size_t per_pair = std::max<std::size_t>(1, threads / std::max<std::size_t>(runs.size() / 2, 1));
    for (std::size_t p = 0; p < merged.size(); ++p) {
      const std::size_t total = runs[2 * p].count + (2 * p + 1 < runs.size() ? runs[2 * p + 1].count : 0);
      merged[p] = Run{runs[2 * p].at, total};
      const std::size_t cuts = std::clamp<std::size_t>(total / kWorthAThread, 1, per_pair);
      for (std::size_t c = 0; c < cuts; ++c) pieces.push_back(Piece{p, total * c / cuts, total * (c + 1) / cuts});
    }
    run_side_by_side(pieces.size(), [&](std::size_t i) {
      const Piece& piece = pieces[i];
      const Ref* const a = from.refs.get() + runs[2 * piece.pair].at;
      const std::size_t n = runs[2 * piece.pair].count;
      Ref* const out = to.refs.get() + merged[piece.pair].at;
      if (2 * piece.pair + 1 == runs.size()) {
        std::copy(a + piece.first, a + piece.last, out + piece.first);
        return;
      }
      const Ref* const b = from.refs.get() + runs[2 * piece.pair + 1].at;
      const std::size_t m = runs[2 * piece.pair + 1].count;
      const std::size_t i0 = co_rank(piece.first, a, n, b, m);
      const std::size_t i1 = co_rank(piece.last, a, n, b, m);
      std::merge(a + i0, a + i1, b + (piece.first - i0), b + (piece.last - i1), out + piece.first, id_less);
    });
    runs = std::move(merged);
    std::swap(from, to);
  }
  from.count = runs.front().count;
  return from;
}

// None when the frozen state was lost.
std::optional<SnapshotSource> build_snapshot_source(const RecordSource& records, std::uint32_t vertex_slots,
                                                    std::uint32_t edge_slots, unsigned threads,
                                                    std::atomic<std::uint64_t>& record_bytes) {
  SnapshotSource src{records, {}, {}, {}, {}};
  std::optional<RefTable> vertices = stored_order(
      records, ElementKind::kVertex, vertex_slots, threads, src.arenas, record_bytes,
      [&](const graph::TraversalGraph& g, std::uint32_t s) -> std::optional<std::string_view> {
        const graph::VertexRecord* v = records.vertex(g, s);
        if (v == nullptr) return std::nullopt;
        return v->id.view();
      });
  if (!vertices) return std::nullopt;
  src.vertices = std::move(*vertices);
  std::optional<RefTable> edges = stored_order(
      records, ElementKind::kEdge, edge_slots, threads, src.arenas, record_bytes,
      [&](const graph::TraversalGraph& g, std::uint32_t s) { return records.edge_id(g, s); });
  if (!edges) return std::nullopt;
  src.edges = std::move(*edges);
  // The ends' ids point where the vertices' stored order does.
  src.vertex_ids.resize(vertex_slots);
  constexpr std::size_t kWorthAThread = std::size_t{1} << 16;
  const std::size_t parts = std::clamp<std::size_t>(src.vertices.size() / kWorthAThread, 1, threads);
  run_side_by_side(parts, [&](std::size_t k) {
    const std::size_t n = src.vertices.size();
    for (std::size_t i = n * k / parts; i < n * (k + 1) / parts; ++i) {
      src.vertex_ids[src.vertices[i].slot] = EndId(src.vertices[i].id());
    }
  });
  return src;
}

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

// The records of one run through an encoder of its own, each chunk sealed
// as it is cut, on the calling thread. (Under a frozen reading's lock too:
// sealing one chunk costs a slice little beside its records.)
PersistResult<void> encode_run(const SnapshotSource& src, const SnapshotOptions& o, EncodedRun& run) {
  const RecordSource& records = src.records;
  SegmentEncoder encoder(run.kind, o.compress, o.chunk_size);
  const auto keep = [&](PersistResult<std::optional<SealedChunk>> c) -> PersistResult<void> {
    if (!c) return fail(std::move(c.error()));
    if (*c) run.chunks.push_back(std::move(**c));
    return {};
  };
  // Stored order is not slot order: each record is a read at random, and
  // so is what it points to. So the record kAhead elements on is loaded
  // now and what that record points to (its property block, the ends' ids)
  // half as far on, so that each is in the cache by the time it is encoded.
  // Only hints: they read the graph's slot, frozen or not.
  constexpr std::size_t kAhead = 16;
  const auto prefetch_properties = [](const value::PropertyMap& m) {
    if (m.size() != 0) base::prefetch_for_read(&*m.begin());
  };
  // The elements [from, to) of the run, under the slice's lock.
  const auto encode_slice = [&](const graph::TraversalGraph& g, std::size_t from, std::size_t to) -> PersistResult<void> {
    if (run.kind == kVertexKind) {
      const auto ahead = [&](std::size_t i) -> const graph::VertexRecord* {
        const std::optional<graph::ElementRef> r = g.vertex_at(src.vertices[i].slot);
        return r ? g.vertex(*r) : nullptr;
      };
      for (std::size_t i = from; i < to; ++i) {
        if (i + kAhead < to) base::prefetch_for_read(ahead(i + kAhead));
        if (i + kAhead / 2 < to) {
          if (const graph::VertexRecord* a = ahead(i + kAhead / 2)) prefetch_properties(a->properties);
        }
        const Ref& ref = src.vertices[i];
        const graph::VertexRecord* v = records.vertex(g, ref.slot);
        if (v == nullptr) {
          run.lost = true;
          return {};
        }
        KW_TRY(keep(encoder.encode_vertex_record(ref.id(), v->labels, v->properties)));
        run.properties += v->properties.size();
      }
      return {};
    }
    graph::FrozenEdge e;
    graph::EdgeProperties e_props;
    for (std::size_t i = from; i < to; ++i) {
      if (i + kAhead < to) g.prefetch_edge_record(src.edges[i + kAhead].slot);
      if (i + kAhead / 2 < to) {
        if (const std::optional<graph::ElementRef> r = g.edge_at(src.edges[i + kAhead / 2].slot)) {
          const graph::EdgeRecord& a = *g.edge(*r);
          if (a.source < src.vertex_ids.size()) base::prefetch_for_read(&src.vertex_ids[a.source]);
          if (a.target < src.vertex_ids.size()) base::prefetch_for_read(&src.vertex_ids[a.target]);
          prefetch_properties(a.own_properties);
        }
      }
      const Ref& ref = src.edges[i];
      if (!records.edge(g, ref.slot, e, e_props)) {
        run.lost = true;
        return {};
      }
      KW_TRY(keep(encoder.encode_edge_record(ref.id(), g.edge_label_text(e.label), src.end_id(e.source),
                                             src.end_id(e.target), e_props.get())));
      run.properties += e_props->size();
    }
    return {};
  };
  for (std::size_t at = run.from; at < run.to;) {
    const std::size_t next = records.slice_end(at, run.to, kEncodeSlice);
    PersistResult<void> done;
    if (!records.slice([&](const graph::TraversalGraph& g) { done = encode_slice(g, at, next); })) run.lost = true;
    if (run.lost) return {};
    KW_TRY(std::move(done));
    at = next;
    records.after_slice();
  }
  if (std::optional<SealedChunk> last = encoder.finish_segment_chunk()) run.chunks.push_back(std::move(*last));
  return {};
}

// Every element of both kinds encoded once, in runs of stored order that
// threads take in turn. A run ends its last chunk early, so the runs are
// cut by the element counts alone (at least kMinRun elements, at most
// kRuns runs a kind): the file is the same however many threads wrote it.
std::vector<EncodedRun> encode_runs(const SnapshotSource& src, const SnapshotOptions& o, unsigned threads) {
  constexpr std::size_t kMinRun = std::size_t{1} << 16;
  constexpr std::size_t kRuns = 64;
  std::vector<EncodedRun> runs;
  for (const std::uint8_t kind : {kVertexKind, kEdgeKind}) {
    const std::size_t n = kind == kVertexKind ? src.vertices.size() : src.edges.size();
    const std::size_t step = std::max(kMinRun, (n + kRuns - 1) / kRuns);
    for (std::size_t from = 0; from < n; from += step) {
      EncodedRun run;
      run.kind = kind;
      run.from = from;
      run.to = std::min(n, from + step);
      runs.push_back(std::move(run));
    }
  }
  std::atomic<std::size_t> next{0};
  run_side_by_side(std::min<std::size_t>(threads, runs.size()), [&](std::size_t) {
    for (std::size_t i = next++; i < runs.size(); i = next++) {
      EncodedRun& run = runs[i];
      try {
        PersistResult<void> done = encode_run(src, o, run);
        if (!done) run.error = std::move(done.error());
      } catch (...) {
        run.out_of_memory = true;  // the chunks kept so far are dropped with the run
      }
    }
  });
  return runs;
}

enum class JobState : std::uint8_t { kQueued, kRunning, kDone };

// The workers of one load: the process's helper threads, offered the
// pool's queue once a second job comes (so small work asks for none) and
// holding it until the pool ends. Jobs run in the order they come, each by
// `Run` on a helper, or on the calling thread when it waits for one that no
// helper took yet; while no helper has joined, a job runs on the calling
// thread as it is submitted. Few jobs wait at a time, so that their inputs
// never pile up. `Run` must not throw. A job's `state` is guarded by the
// pool; the rest of it belongs to the caller except while it runs.
template <typename Job, void (*Run)(Job&)>
class JobPool {
 public:
  explicit JobPool(unsigned threads) : wanted_(threads) {}
  ~JobPool() {
    {
      const std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (offer_) offer_->finish();
  }
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // The helpers it may ask for.
  unsigned threads() const { return wanted_; }

  void submit(Job& job) {
    if (submitted_++ > 0 && wanted_ > 0 && !offer_) {
      const base::os::HelperTask task{[](void* pool, std::size_t) noexcept { static_cast<JobPool*>(pool)->work(); },
                                      this};
      offer_.emplace(task, wanted_, base::os::OfferKind::kParks);
    }
    std::unique_lock lock(mu_);
    job.state = JobState::kQueued;
    if (joined_ == 0) {
      job.state = JobState::kRunning;
      lock.unlock();
      Run(job);
      lock.lock();
      job.state = JobState::kDone;
      return;
    }
    moved_.wait(lock, [&] { return queue_.size() < joined_ * 2; });
    queue_.push_back(&job);
    ++unfinished_;
    lock.unlock();
    wake_.notify_one();
  }

  // Waits until `job` is done; one no helper has taken yet runs here.
  void wait(Job& job) {
    std::unique_lock lock(mu_);
    if (job.state == JobState::kQueued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
      job.state = JobState::kRunning;
      lock.unlock();
      moved_.notify_all();
      Run(job);
      lock.lock();
      job.state = JobState::kDone;
      --unfinished_;
      return;
    }
    moved_.wait(lock, [&] { return job.state == JobState::kDone; });
  }

  void wait_all() {
    std::unique_lock lock(mu_);
    moved_.wait(lock, [&] { return unfinished_ == 0; });
  }

 private:
  // A helper's share: jobs from the queue until the pool ends. Joined
  // helpers stay counted until then, so a queued job always has one.
  void work() noexcept {
    std::unique_lock lock(mu_);
    ++joined_;
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Job* job = queue_.front();
      queue_.pop_front();
      job->state = JobState::kRunning;
      lock.unlock();
      moved_.notify_all();
      Run(*job);
      lock.lock();
      job->state = JobState::kDone;
      --unfinished_;
      moved_.notify_all();
    }
  }

  unsigned wanted_;
  std::size_t submitted_ = 0;  // the calling thread's, as is offer_
  std::optional<base::os::HelperOffer> offer_;
  std::mutex mu_;
  std::condition_variable wake_;   // a job waits, or the pool stops
  std::condition_variable moved_;  // a job was taken or finished
  std::deque<Job*> queue_;         // KW_GUARDED_BY(mu_)
  std::size_t joined_ = 0;         // KW_GUARDED_BY(mu_)
  std::size_t unfinished_ = 0;     // KW_GUARDED_BY(mu_)
  bool stop_ = false;              // KW_GUARDED_BY(mu_)
};

// The longest prefix of at most 255 bytes that ends on a character boundary.
std::string_view cut_name(std::string_view name) {
  if (name.size() <= 255) return name;
  std::size_t n = 255;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

void encode_definition(std::string& out, const DefinitionRecord& d) {
  write_u8(out, d.kind);
  write_u8(out, d.flags);
  write_str(out, d.name);
  write_varint(out, d.payload.size());
  out += d.payload;
}

// The fixed fields come from `m`; its flags are not written (a manifest
// written here is never incremental).
std::string encode_manifest(const SnapshotManifest& m, const std::vector<PlannedSegment>& segments,
                            const std::vector<DefinitionRecord>& definitions) {
  std::string var;
  write_str(var, "");
  for (const PlannedSegment& s : segments) {
    write_u8(var, s.kind);
    write_str(var, s.path);
    write_str(var, s.first);
    write_str(var, s.last);
    write_u64(var, s.count);
    write_u64(var, s.length);
    write_u32(var, s.crc);
  }
  write_varint(var, definitions.size());
  for (const DefinitionRecord& d : definitions) encode_definition(var, d);
  std::uint64_t chunks = 0;
  for (const PlannedSegment& s : segments) chunks += s.chunks.size();
  write_varint(var, chunks);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    for (const PlannedChunk& c : segments[i].chunks) {
      write_u32(var, static_cast<std::uint32_t>(i));
      write_u64(var, c.offset);
      write_str(var, c.first);
      write_str(var, c.last);
      write_u32(var, c.crc);
    }
  }
  std::string block(kManifestMagic);
  write_u32(block, kFormatVersion);
  write_u32(block, 0);  // flags: not incremental
  write_id128(block, m.lineage);
  write_id128(block, 0);  // caller id
  write_u64(block, 0);    // caller value
  write_u64(block, m.commit_seq);
  write_u64(block, m.created_at);
  write_u64(block, static_cast<std::uint64_t>(m.last_commit_at));
  write_u64(block, m.vertex_sequence);
  write_u64(block, m.edge_sequence);
  write_u64(block, m.vertex_count);
  write_u64(block, m.edge_count);
  write_u64(block, m.vertex_props);
  write_u64(block, m.edge_props);
  write_u64(block, m.memory_estimate);
  write_u64(block, m.schema_length);
  write_u32(block, m.schema_crc);
  write_u32(block, static_cast<std::uint32_t>(segments.size()));
  write_u64(block, kBlock);
  write_u64(block, var.size());
  const std::string_view name = cut_name(m.name);
  write_u16(block, static_cast<std::uint16_t>(name.size()));
  block += name;
  block.resize(428, '\0');
  write_u32(block, m.chunk_size);
  block.resize(4092, '\0');
  write_u32(block, base::crc32c(block));
  std::string out = block;
  out += var;
  write_u32(out, base::crc32c(var));
  out += block;
  return out;
}

class CrcSink {
 public:
  explicit CrcSink(SnapshotSink& s) : sink_(s) {}
  PersistResult<void> write(std::string_view bytes) {
    crc_ = base::crc32c_extend(crc_, bytes);
    return sink_.write(bytes);
  }
  PersistResult<void> section_header(std::uint8_t kind, std::uint64_t length) {
    std::string header;
    write_u8(header, kind);
    write_u64(header, length);
    return write(header);
  }
  PersistResult<void> section(std::uint8_t kind, std::string_view content) {
    KW_TRY(section_header(kind, content.size()));
    return write(content);
  }
  std::uint32_t crc() const { return crc_; }

 private:
  SnapshotSink& sink_;
  std::uint32_t crc_ = 0;
};

// Segments as sections of the packed file, in plan order.
class PackSegmentOutput final : public SegmentFileOutput {
 public:
  explicit PackSegmentOutput(CrcSink& out) : out_(out) {}
  PersistResult<void> begin(const PlannedSegment& s) override {
    KW_TRY(out_.section_header(s.kind == kVertexKind ? 3 : 4, s.length));
    KW_TRY(out_.write(s.header));
    open_ = true;
    return {};
  }
  bool has_open_file() const override { return open_; }
  PersistResult<void> write(std::string_view bytes) override { return out_.write(bytes); }
  PersistResult<void> finish(const PlannedSegment&) override {
    open_ = false;
    return {};
  }

 private:
  CrcSink& out_;
  bool open_ = false;
};

PersistResult<std::string> schema_text(const graph::TraversalGraph& g) {
  const graph::SchemaState& state = *g.schema_state();
  const graph::SharedGuard guard(state.lock);
  auto text = value::value_to_json_text_compact(graph::schema::write_schema_document(state.schema));
  if (!text) return fail(PE::Encode{"the schema", "the schema document cannot be written as JSON"});
  return std::move(*text);
}

}  // namespace

bool definition_kind_known(std::uint8_t kind) { return kind == 1 || kind == 3; }

std::optional<std::string> find_unmaintainable_definition(std::span<const DefinitionRecord> catalog) {
  for (const DefinitionRecord& d : catalog) {
    if (d.critical() && !definition_kind_known(d.kind)) {
      return "it holds the critical definition '" + d.name + "' of " + error::definition_kind_text(d.kind) +
             ", which this version does not know (a writer that does not maintain it would corrupt it)";
    }
  }
  return std::nullopt;
}

namespace {

// Keys a stored payload map never carries: the record's own fields.
std::optional<std::string_view> reserved_payload_key(const PropertyMap& m) {
  for (const std::string_view k : {"flags", "kind", "name"}) {
    if (m.contains(k)) return k;
  }
  return std::nullopt;
}

// The payload form of the saved-query record, which the catalog's own
// reader reads back (the exchange forms share both).
std::expected<PropertyMap, std::string> saved_query_payload(const graph::SavedQuery& q) {
  PropertyMap m;
  if (auto written = graph::encode_saved_query(q, m, graph::QueryForm::kPayload); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return m;
}

std::expected<graph::SavedQuery, std::string> saved_query_from_payload(const PropertyMap& m) {
  auto q = graph::decode_saved_query(m);
  if (q) return std::move(*q);
  if (const auto* malformed = q.error().get_if<error::DefinitionError::Malformed>()) {
    return std::unexpected(malformed->reason);
  }
  return std::unexpected(q.error().message());
}

std::expected<DefinitionRecord, std::string> definition_record(const graph::Definition& d) {
  DefinitionRecord out{d.kind, d.flags, d.name, {}};
  if (const graph::OpaqueBody* body = d.opaque()) {
    out.payload.assign(body->payload.begin(), body->payload.end());
    return out;
  }
  std::expected<PropertyMap, std::string> map = std::unexpected(std::string());
  if (const graph::SavedQuery* q = d.query()) {
    map = saved_query_payload(*q);
  } else {
    Value form = graph::encode_compression_rule(*d.rule());
    map = std::move(*form.as_object());
  }
  const auto failed = [&](std::string reason) {
    return std::unexpected("the " + error::definition_kind_text(d.kind) + " '" + d.name + "': " + reason);
  };
  if (!map) return failed(std::move(map.error()));
  if (auto key = reserved_payload_key(*map)) return failed("the payload key '" + std::string(*key) + "' is reserved");
  if (auto written = encode_property_map(out.payload, *map); !written) return failed(std::move(written.error()));
  return out;
}

// A record of a known kind decoded and held to the catalog's rules; any
// other kind kept as its bytes.
std::expected<graph::Definition, std::string> definition_from_record(const DefinitionRecord& r,
                                                                     std::uint64_t max_depth) {
  if (!definition_kind_known(r.kind)) {
    return graph::make_opaque_definition(r.kind, r.name, std::vector<std::uint8_t>(r.payload.begin(), r.payload.end()),
                                         r.flags);
  }
  const std::string kind = error::definition_kind_text(r.kind);
  ByteReader in(r.payload);
  auto map = decode_property_map(in, max_depth);
  if (!map) return std::unexpected(map.error().reason + " at payload byte " + std::to_string(map.error().offset));
  if (in.remaining() != 0) {
    return std::unexpected("trailing bytes after the payload map at payload byte " + std::to_string(in.position()));
  }
  if (auto key = reserved_payload_key(*map)) return std::unexpected("the payload key '" + std::string(*key) + "' is reserved");
  graph::Definition d;
  if (r.kind == static_cast<std::uint8_t>(DefinitionKind::kQuery)) {
    auto q = saved_query_from_payload(*map);
    if (!q) return std::unexpected("invalid " + kind + " payload: " + q.error());
    d = graph::make_query_definition(r.name, std::move(*q), r.flags);
  } else {
    auto rule = graph::decode_compression_rule(Value::object(std::move(*map)));
    if (!rule) return std::unexpected("invalid " + kind + " payload: " + rule.error());
    d = graph::make_compression_definition(r.name, std::move(*rule), r.flags);
  }
  if (auto refused = graph::validate_definition(d)) return std::unexpected("invalid " + kind + ": " + refused->message());
  return d;
}

}  // namespace

// What a snapshot takes of a graph besides its records, read in one go
// under the graph's lock: the catalog in stored order, the schema and the
// manifest's facts (all but the property counts, which the encode gives).
struct FrozenSnapshot::Head {
  std::vector<DefinitionRecord> ordered;
  std::string schema;
  SnapshotManifest manifest;
  std::uint32_t vertex_slots = 0;
  std::uint32_t edge_slots = 0;
};

namespace {

// For a frozen reading the memory estimate leaves out the records, which
// the reading adds slice by slice.
PersistResult<FrozenSnapshot::Head> snapshot_head(const graph::TraversalGraph& g, const SnapshotOptions& options,
                                                  const std::vector<DefinitionRecord>& definitions, bool frozen) {
  FrozenSnapshot::Head head;
  std::vector<DefinitionRecord>& ordered = head.ordered;
  std::string catalog_error;
  g.definition_catalog().for_each([&](const graph::Definition& d) {
    if (!catalog_error.empty()) return;
    auto record = definition_record(d);
    if (record) {
      ordered.push_back(std::move(*record));
    } else {
      catalog_error = std::move(record.error());
    }
  });
  if (!catalog_error.empty()) return fail(PE::Encode{"the catalog of definitions", std::move(catalog_error)});
  ordered.insert(ordered.end(), definitions.begin(), definitions.end());
  if (std::optional<std::string> refused = find_unmaintainable_definition(ordered)) {
    return fail(PE::Encode{"the catalog of definitions", std::move(*refused)});
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const DefinitionRecord& a, const DefinitionRecord& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
  });
  ordered.erase(std::unique(ordered.begin(), ordered.end(),
                            [](const DefinitionRecord& a, const DefinitionRecord& b) {
                              return a.kind == b.kind && a.name == b.name;
                            }),
                ordered.end());
  KW_ASSIGN_OR_RETURN(head.schema, schema_text(g));
  // Whatever waits to be put in place settles once here, not in a race of
  // the encoder's threads.
  g.settle_held_back();
  SnapshotManifest& m = head.manifest;
  m.lineage = options.identity ? options.identity->lineage : g.lineage_id();
  m.commit_seq = g.last_commit_seq();
  m.created_at = options.created_at.value_or(now_micros());
  m.last_commit_at = g.last_commit_time();
  m.vertex_sequence = options.identity ? options.identity->vertex_sequence : g.vertex_sequence();
  m.edge_sequence = options.identity ? options.identity->edge_sequence : g.edge_sequence();
  m.vertex_count = g.live_vertex_count();
  m.edge_count = g.live_edge_count();
  m.memory_estimate = frozen ? g.memory_bytes_besides_records() : g.memory_total_bytes();
  m.schema_length = head.schema.size();
  m.schema_crc = base::crc32c(head.schema);
  m.chunk_size = options.chunk_size;
  m.name = options.name;
  head.vertex_slots = g.vertex_slot_count();
  head.edge_slots = g.edge_slot_count();
  return head;
}

// The records encoded and the whole file written; none when the frozen
// state was lost before anything reached the sink.
PersistResult<std::optional<SnapshotSummary>> write_snapshot_records(FrozenSnapshot::Head& head,
                                                                     const RecordSource& records, SnapshotSink& sink,
                                                                     const SnapshotOptions& options) {
  SnapshotManifest& m = head.manifest;
  // Every element is encoded once. The manifest comes before the segments
  // and names their sizes and sums, so the sealed chunks are kept until it
  // is written: a save holds about the file's size beside the graph.
  const unsigned threads = writer_threads(options);
  std::vector<EncodedRun> runs;
  {
    std::atomic<std::uint64_t> record_bytes{0};
    std::optional<SnapshotSource> src =
        build_snapshot_source(records, head.vertex_slots, head.edge_slots, threads, record_bytes);
    if (!src) return std::optional<SnapshotSummary>();
    m.memory_estimate += record_bytes.load();
    runs = encode_runs(*src, options, threads);
  }
  std::uint64_t vertex_props = 0;
  std::uint64_t edge_props = 0;
  for (EncodedRun& run : runs) {
    if (run.lost) return std::optional<SnapshotSummary>();
  }
  for (EncodedRun& run : runs) {
    if (run.error) return fail(std::move(*run.error));
    if (run.out_of_memory) return fail(PE::Encode{"a snapshot", "a chunk could not be compressed (out of memory)"});
    (run.kind == kVertexKind ? vertex_props : edge_props) += run.properties;
  }
  std::vector<PlannedSegment> segments;
  for (const std::uint8_t kind : {kVertexKind, kEdgeKind}) {
    SegmentPlanner planner(kind, m.lineage, options.compress, options.segment_size);
    for (const EncodedRun& run : runs) {
      if (run.kind != kind) continue;
      for (const SealedChunk& c : run.chunks) {
        if (std::optional<PlannedSegment> s = planner.plan_chunk(c)) segments.push_back(std::move(*s));
      }
    }
    if (std::optional<PlannedSegment> s = planner.finish_segment_plan()) segments.push_back(std::move(*s));
  }
  m.vertex_props = vertex_props;
  m.edge_props = edge_props;
  const std::string manifest = encode_manifest(m, segments, head.ordered);

  CrcSink out(sink);
  std::string header(kPackMagic);
  write_u32(header, kFormatVersion);
  write_u32(header, static_cast<std::uint32_t>(segments.size() + 2));
  KW_TRY(out.write(header));
  KW_TRY(out.section(1, manifest));
  KW_TRY(out.section(2, head.schema));
  PackSegmentOutput segment_out(out);
  PlannedWriter planned(segments, segment_out);
  for (EncodedRun& run : runs) {
    for (SealedChunk& c : run.chunks) {
      KW_TRY(planned.write_planned_chunk(c));
      SealedBytes().swap(c.stored);  // written: its memory can go
    }
  }
  KW_TRY(planned.check_complete());
  std::string trailer;
  write_u32(trailer, out.crc());
  KW_TRY(sink.write(trailer));
  return std::optional(SnapshotSummary{m.commit_seq, m.vertex_count, m.edge_count});
}

}  // namespace

PersistResult<SnapshotSummary> write_packed_snapshot(const graph::TraversalGraph& g, SnapshotSink& sink,
                                                     const SnapshotOptions& options,
                                                     const std::vector<DefinitionRecord>& definitions) {
  KW_ASSIGN_OR_RETURN(FrozenSnapshot::Head head, snapshot_head(g, options, definitions, false));
  KW_ASSIGN_OR_RETURN(const std::optional<SnapshotSummary> summary,
                      write_snapshot_records(head, RecordSource(g), sink, options));
  return *summary;  // the graph's own records are never lost
}

FrozenSnapshot::FrozenSnapshot() = default;
FrozenSnapshot::FrozenSnapshot(FrozenSnapshot&&) noexcept = default;
FrozenSnapshot& FrozenSnapshot::operator=(FrozenSnapshot&&) noexcept = default;
FrozenSnapshot::~FrozenSnapshot() = default;

std::uint64_t FrozenSnapshot::commit_seq() const { return head_ ? head_->manifest.commit_seq : 0; }

PersistResult<std::optional<FrozenSnapshot>> freeze_for_snapshot(const graph::TraversalGraph& g,
                                                                 const SnapshotOptions& options) {
  FrozenSnapshot frozen;
  KW_ASSIGN_OR_RETURN(FrozenSnapshot::Head head, snapshot_head(g, options, {}, true));
  frozen.head_ = std::make_unique<FrozenSnapshot::Head>(std::move(head));
  frozen.records_ = g.freeze();
  if (frozen.records_ == nullptr) return std::optional<FrozenSnapshot>();
  return std::optional(std::move(frozen));
}

PersistResult<std::optional<SnapshotSummary>> write_frozen_snapshot(const graph::SharedGraph& g, FrozenSnapshot frozen,
                                                                    SnapshotSink& sink, const SnapshotOptions& options) {
  // Detached however the write ends; the copies go with the last holder,
  // here, after the lock.
  struct Thaw {
    const graph::SharedGraph& g;
    const graph::FrozenRecords& records;
    ~Thaw() {
      const graph::ReadGuard guard(g);
      guard->thaw(records);
    }
  } thaw{g, *frozen.records_};
  return write_snapshot_records(*frozen.head_, RecordSource(g, *frozen.records_, options.after_slice_for_testing), sink, options);
}

// ---- Reading ----------------------------------------------------------------------

namespace {

// The file as the loader walks it, front to back: position, running
// checksum and the section rules.
class SectionReader {
 public:
  explicit SectionReader(TrackedReader& in) : in_(in) {}
  std::uint64_t position() const { return in_.position(); }
  std::uint32_t crc() const { return in_.crc(); }
  TrackedReader& tracked() { return in_; }

  PersistResult<std::string> bytes(std::uint64_t n, std::string_view name) {
    std::string out;
    KW_ASSIGN_OR_RETURN(std::optional<DecodeError> short_read, in_.read_exact_tracked(n, out, name));
    if (short_read) return corrupt("packed snapshot", short_read->offset, std::move(short_read->reason));
    return out;
  }
  PersistResult<std::uint32_t> u32(std::string_view name) {
    KW_ASSIGN_OR_RETURN(const std::string b, bytes(4, name));
    return load_u32(b.data());
  }
  // The header of a section of `kind`: (content offset, content length).
  PersistResult<std::pair<std::uint64_t, std::uint64_t>> section_header(std::uint8_t kind, std::uint64_t max,
                                                                        std::string_view name) {
    const std::uint64_t p = position();
    KW_ASSIGN_OR_RETURN(const std::string k, bytes(1, "section header"));
    if (static_cast<std::uint8_t>(k[0]) != kind) {
      return corrupt("packed snapshot", p,
                     "section kind " + std::to_string(static_cast<std::uint8_t>(k[0])) + " where the " +
                         std::string(name) + " (kind " + std::to_string(kind) + ") belongs");
    }
    KW_ASSIGN_OR_RETURN(const std::string len, bytes(8, "section header"));
    const std::uint64_t length = load_u64(len.data());
    if (length > max) {
      return corrupt("packed snapshot", p + 1,
                     std::string(name) + " section of " + std::to_string(length) + " bytes exceeds the limit of " +
                         std::to_string(max));
    }
    return std::pair{position(), length};
  }
  // A whole section: (content offset, content).
  PersistResult<std::pair<std::uint64_t, std::string>> section(std::uint8_t kind, std::uint64_t max,
                                                               std::string_view name) {
    KW_ASSIGN_OR_RETURN(const auto header, section_header(kind, max, name));
    KW_ASSIGN_OR_RETURN(std::string content, bytes(header.second, name));
    return std::pair{header.first, std::move(content)};
  }

 private:
  TrackedReader& in_;
};

using ManifestSegment = SegmentEntry;

// The parsed manifest with where its parts lie, checked against the file.
struct Manifest {
  SnapshotManifest f;
  std::uint32_t segment_count = 0;
  std::uint64_t var_offset = 0;
  std::uint64_t var_length = 0;
};

// Which byte of the name is invalid is not recorded: the offset is the
// name's first byte in the fixed block.
DecodeError manifest_name_not_utf8_error() { return DecodeError{"manifest name is not UTF-8", std::nullopt, 170}; }

Decoded<Manifest> read_manifest_block(std::string_view block) {
  if (block.size() != kBlock) return decode_fail("manifest fixed part truncated", 0);
  if (base::crc32c(block.substr(0, 4092)) != load_u32(block.data() + 4092)) {
    return decode_fail("manifest checksum mismatch", 4092);
  }
  if (block.substr(0, 8) != kManifestMagic) return decode_fail("not a manifest (bad magic)", 0);
  const std::uint32_t version = load_u32(block.data() + 8);
  if (version >= 2) return std::unexpected(unsupported_version_error("manifest", version));
  if (version == 0) return decode_fail("unsupported manifest version 0", 8);
  Manifest m;
  const char* p = block.data();
  m.f.flags = load_u32(p + 12);
  m.f.lineage = load_id128(p + 16);
  m.f.commit_seq = load_u64(p + 56);
  m.f.created_at = load_u64(p + 64);
  m.f.last_commit_at = static_cast<std::int64_t>(load_u64(p + 72));
  m.f.vertex_sequence = load_u64(p + 80);
  m.f.edge_sequence = load_u64(p + 88);
  m.f.vertex_count = load_u64(p + 96);
  m.f.edge_count = load_u64(p + 104);
  m.f.vertex_props = load_u64(p + 112);
  m.f.edge_props = load_u64(p + 120);
  m.f.memory_estimate = load_u64(p + 128);
  m.f.schema_length = load_u64(p + 136);
  m.f.schema_crc = load_u32(p + 144);
  m.segment_count = load_u32(p + 148);
  m.var_offset = load_u64(p + 152);
  m.var_length = load_u64(p + 160);
  const std::uint16_t name_length = static_cast<std::uint16_t>(static_cast<unsigned char>(p[168]) |
                                                               (static_cast<unsigned char>(p[169]) << 8));
  if (name_length > 255) return decode_fail("manifest name longer than 255 bytes", 168);
  const std::string_view name = block.substr(170, name_length);
  if (!base::is_valid_utf8(name)) return std::unexpected(manifest_name_not_utf8_error());
  m.f.name = std::string(name);
  m.f.chunk_size = load_u32(p + 428);
  return m;
}

Decoded<Manifest> parse_manifest(std::string_view bytes) {
  if (bytes.size() < 2 * kBlock + 4) return decode_fail("manifest shorter than its fixed parts", 0);
  auto first = read_manifest_block(bytes.substr(0, kBlock));
  if (!first) {
    auto second = read_manifest_block(bytes.substr(bytes.size() - kBlock));
    if (!second) return first;
    first = std::move(second);
  }
  Manifest m = std::move(*first);
  if (m.var_offset != kBlock || m.var_length > bytes.size() || bytes.size() - 2 * kBlock - 4 != m.var_length) {
    return decode_fail("variable part position or length mismatch", 152);
  }
  const std::string_view var = bytes.substr(kBlock, m.var_length);
  if (base::crc32c(var) != load_u32(bytes.data() + kBlock + m.var_length)) {
    return decode_fail("manifest variable part checksum mismatch", kBlock + m.var_length);
  }
  ByteReader r(var);
  auto located = [](DecodeError e) {
    e.offset += kBlock;
    return std::unexpected(std::move(e));
  };
  auto options = r.read_str();
  if (!options) return located(options.error());
  if (m.segment_count > r.remaining() / 25) return decode_fail("segment count exceeds the manifest size", 148);
  bool seen_edge = false;
  bool seen_other = false;
  for (std::uint32_t i = 0; i < m.segment_count; ++i) {
    const std::uint64_t at = kBlock + r.position();
    auto kind = r.read_u8();
    if (!kind) return located(kind.error());
    if (*kind == 0) return decode_fail("segment kind 0 is invalid", at);
    if (*kind == kVertexKind && (seen_edge || seen_other)) return decode_fail("vertex segment after an edge segment", at);
    if (*kind == kEdgeKind && seen_other) return decode_fail("edge segment after a segment of another kind", at);
    seen_edge = seen_edge || *kind == kEdgeKind;
    seen_other = seen_other || *kind > kEdgeKind;
    ManifestSegment s;
    s.kind = *kind;
    auto path = r.read_str();
    if (!path) return located(path.error());
    auto first_id = r.read_str();
    if (!first_id) return located(first_id.error());
    auto last_id = r.read_str();
    if (!last_id) return located(last_id.error());
    auto count = r.read_u64();
    if (!count) return located(count.error());
    auto length = r.read_u64();
    if (!length) return located(length.error());
    auto crc = r.read_u32();
    if (!crc) return located(crc.error());
    if (path->find('/') != std::string_view::npos) {
      return decode_fail(*kind > kEdgeKind ? "a file of another segment kind lies outside its snapshot's directory"
                                           : "a segment path names another snapshot's file, but the manifest is not "
                                             "incremental or the reference is not `<snapshot>/<file>`",
                         at);
    }
    s.path = std::string(*path);
    s.first = std::string(*first_id);
    s.last = std::string(*last_id);
    s.count = *count;
    s.length = *length;
    s.crc = *crc;
    m.f.segments.push_back(std::move(s));
  }
  auto definitions = r.read_count(4);
  if (!definitions) return located(definitions.error());
  for (std::uint64_t i = 0; i < *definitions; ++i) {
    const std::uint64_t at = kBlock + r.position();
    DefinitionRecord d;
    auto kind = r.read_u8();
    if (!kind) return located(kind.error());
    auto flags = r.read_u8();
    if (!flags) return located(flags.error());
    auto name = r.read_str();
    if (!name) return located(name.error());
    const std::uint64_t len_at = kBlock + r.position();
    auto len = r.read_varint();
    if (!len) return located(len.error());
    if (*len > r.remaining()) {
      return decode_fail("a definition payload of " + std::to_string(*len) + " bytes runs past the end", len_at);
    }
    auto payload = r.read_bytes(*len);
    d.kind = *kind;
    d.flags = *flags;
    d.name = std::string(*name);
    d.payload = std::string(*payload);
    if (!m.f.definitions.empty()) {
      const DefinitionRecord& prev = m.f.definitions.back();
      if (std::pair(prev.kind, std::string_view(prev.name)) >= std::pair(d.kind, std::string_view(d.name))) {
        return decode_fail("definitions out of order or repeated (kind, then name)", at);
      }
    }
    m.f.definitions.push_back(std::move(d));
  }
  auto chunks = r.read_count(18);
  if (!chunks) return located(chunks.error());
  m.f.chunks.reserve(*chunks);
  for (std::uint64_t i = 0; i < *chunks; ++i) {
    const std::uint64_t at = kBlock + r.position();
    ChunkIndexEntry c;
    auto segment = r.read_u32();
    if (!segment) return located(segment.error());
    if (*segment >= m.f.segments.size()) return decode_fail("chunk index names a missing segment", at);
    if (m.f.segments[*segment].kind > kEdgeKind) {
      return decode_fail("chunk index names a segment that is not a vertex or edge segment", at);
    }
    auto offset = r.read_u64();
    if (!offset) return located(offset.error());
    auto first_id = r.read_str();
    if (!first_id) return located(first_id.error());
    auto last_id = r.read_str();
    if (!last_id) return located(last_id.error());
    auto crc = r.read_u32();
    if (!crc) return located(crc.error());
    c.segment = *segment;
    c.offset = *offset;
    c.first = std::string(*first_id);
    c.last = std::string(*last_id);
    c.crc = *crc;
    m.f.chunks.push_back(std::move(c));
  }
  if (!r.at_end()) return decode_fail("trailing bytes in the manifest", kBlock + r.position());
  return m;
}

// What a decoder thread works in while it decodes one chunk (the body
// decompressed, the ends to look up and their references), handed on to
// the next chunk decoded.
struct DecodeScratch {
  MappedVector<char> body;
  MappedVector<std::string_view> ends;
  MappedVector<graph::ElementRef> refs;
};

// Memory lent from chunk to chunk: a decoder thread takes what it needs as
// it starts a chunk, and it comes back when that chunk no longer needs it
// (the scratch when it is decoded, the records when they are inserted), so
// only the chunks at work hold any. All of it is mapped, so that nothing a
// decoder allocates stays in its malloc arena after the load.
template <typename T>
class LentPool {
 public:
  explicit LentPool(std::size_t most) : most_(most) {}
  T take() {
    const std::lock_guard hold(mu_);
    if (kept_.empty()) return {};
    T r = std::move(kept_.back());
    kept_.pop_back();
    return r;
  }
  void give(T&& r) {
    const std::lock_guard hold(mu_);
    if (kept_.size() < most_) kept_.push_back(std::move(r));
  }
  void clear() {
    const std::lock_guard hold(mu_);
    std::vector<T>().swap(kept_);
  }
  // Keeps nothing from now on, until reopen(): what comes back once the
  // last chunks are under way goes at once instead of waiting for the end.
  void close() {
    const std::lock_guard hold(mu_);
    most_ = 0;
    std::vector<T>().swap(kept_);
  }
  void reopen(std::size_t most) {
    const std::lock_guard hold(mu_);
    most_ = most;
  }

 private:
  std::size_t most_;
  std::mutex mu_;
  std::vector<T> kept_;  // KW_GUARDED_BY(mu_)
};

// A chunk's edges as the graph's bulk insert takes them.
using FreeIdEdges = MappedVector<graph::FreeIdEdge>;

struct DecodeRooms {
  explicit DecodeRooms(std::size_t most) : most(most), records(most), scratch(most), edges(most) {}
  std::size_t most;
  LentPool<ChunkRecords> records;
  LentPool<DecodeScratch> scratch;
  LentPool<FreeIdEdges> edges;
  void clear() {
    records.clear();
    scratch.clear();
    edges.clear();
  }
  void close() {
    records.close();
    scratch.close();
    edges.close();
  }
  void reopen() {
    records.reopen(most);
    scratch.reopen(most);
    edges.reopen(most);
  }
};

// What one chunk holds while it is decoded and waits to go in, beside the
// stored bytes: its body and its records; an edge's two ends looked up and
// the form the bulk insert takes. An edge chunk that does not check out
// goes in as records instead (EdgeInsertSink): a refused load or
// a graph of thousands of labels, not counted.
std::uint64_t decoded_bytes(const SegmentChunk& c, bool edges) {
  const std::uint64_t per_element =
      edges ? 2 * (sizeof(std::string_view) + sizeof(graph::ElementRef)) + sizeof(graph::FreeIdEdge)
            : sizeof(DecodedElement);
  return std::uint64_t{c.raw_length} + std::uint64_t{c.count} * per_element;
}

// The labels and number keys of a load's edges, numbered (from 1, as
// IdLessEdge takes them) as the decoder threads meet them. A snapshot has
// few: the room is taken once and never moves, so that the inserting thread
// reads the numbered ones while decoders number more after them. A chunk
// whose texts do not fit goes in as its records. Each segment of a load has
// one of these and most number nothing (every vertex segment, a load
// refused early), so the room is taken at the first text and holds only the
// strings made: a room of 8,192 made strings cost a small load more than
// decoding its chunks.
class EdgeTexts {
 public:
  static constexpr std::size_t kMost = 4096;
  EdgeTexts() = default;
  EdgeTexts(const EdgeTexts&) = delete;
  EdgeTexts& operator=(const EdgeTexts&) = delete;
  ~EdgeTexts() {
    labels_.release();
    keys_.release();
  }

  // The number of `text`, given it if it is new; 0 where the room is full.
  std::uint32_t label(std::string_view text) { return number(labels_, text); }
  std::uint32_t key(std::string_view text) { return number(keys_, text); }

  // Those numbered so far: every one a decoded chunk uses, once the chunk
  // was waited for.
  graph::IdLessEdgeTexts texts() const { return {labels_.numbered(), keys_.numbered()}; }

 private:
  struct Room {
    // Taken under mu_ before the first count that shows an entry, so a
    // reader that saw a count above 0 sees it.
    ShortString* items = nullptr;
    std::atomic<std::size_t> count{0};
    // Each text's number, by the text as `items` holds it (which never
    // moves): a chunk of a load of thousands of labels looks each of its
    // own up, and a scan of the room made such loads quadratic.
    std::unordered_map<std::string_view, std::uint32_t> numbers;  // KW_GUARDED_BY(mu_)
    std::span<const ShortString> numbered() const {
      const std::size_t n = count.load(std::memory_order_acquire);
      return n == 0 ? std::span<const ShortString>() : std::span<const ShortString>(items, n);
    }
    void release() {
      if (items == nullptr) return;
      std::destroy_n(items, count.load(std::memory_order_relaxed));
      std::allocator<ShortString>().deallocate(items, kMost);
      items = nullptr;
    }
  };

  std::uint32_t number(Room& room, std::string_view text) {
    const std::lock_guard hold(mu_);
    if (const auto found = room.numbers.find(text); found != room.numbers.end()) return found->second;
    const std::size_t n = room.count.load(std::memory_order_relaxed);
    if (n == kMost) return 0;
    if (room.items == nullptr) room.items = std::allocator<ShortString>().allocate(kMost);
    std::construct_at(room.items + n, text);
    const auto number = static_cast<std::uint32_t>(n + 1);
    try {
      room.numbers.emplace(room.items[n].view(), number);
    } catch (...) {
      std::destroy_at(room.items + n);
      throw;
    }
    room.count.store(n + 1, std::memory_order_release);
    return number;
  }

  std::mutex mu_;
  // Entries below a count are made once, under mu_, before the count that
  // shows them.
  Room labels_;
  Room keys_;
};

// One chunk on its way through a load: read on the calling thread, decoded
// (and its ends resolved, and the checks that need nothing beyond the chunk
// made) on a decoder thread, inserted on the calling thread.
struct ChunkJob {
  SegmentChunk chunk;
  bool edges = false;
  std::uint64_t depth = 0;
  // The vertices an edge chunk's ends are looked up among, taken once the
  // vertex segments are in: the decoder reads its own copy, never the
  // graph that the loading thread writes meanwhile.
  graph::TraversalGraph::VertexIdLookup ends;
  JobState state = JobState::kQueued;
  DecodeRooms* rooms = nullptr;
  std::vector<ShortString> table;  // the chunk's string table
  std::optional<Decoded<ChunkRecords>> records;
  // The first element whose id does not rise above the one before it in the
  // chunk, and the first one that is bad on its own (a repeated label, a
  // missing end) with the reason: npos when there is none.
  std::size_t order_break = std::string::npos;
  std::size_t bad_element = std::string::npos;
  std::string bad_reason;
  bool range_matches = false;
  // An edge chunk that checks out on its own, as the bulk insert takes it
  // (`converted`, by EdgeInsertSink): no records are made for it,
  // and what the inserting thread still checks of it is kept here.
  EdgeTexts* texts = nullptr;
  bool converted = false;
  FreeIdEdges free_edges;
  std::uint64_t free_edge_properties = 0;
};

bool ends_found(const DecodedElement& e) {
  return e.source_ref.slot != graph::kNoSlot && e.target_ref.slot != graph::kNoSlot;
}
bool ends_found(const graph::FreeIdEdge& e) {
  return e.edge.out.slot != graph::kNoSlot && e.edge.in.slot != graph::kNoSlot;
}
// A record and an edge in the insert's form keep their id and its number
// under the same names.
template <typename Element>
std::string_view element_id(const Element& e) {
  return e.id.view();
}
template <typename Element>
void note_id_number(Element& e) {
  const std::optional<std::uint64_t> n = graph::parse_sequence_number(e.id.view());
  e.id_is_number = n.has_value();
  e.id_number = n.value_or(0);
}

// The checks of a decoded chunk that need nothing beyond it, made on the
// decoder thread whichever form its elements took (an edge's ends already
// looked up): ids that do not rise, an id range off the chunk index, and
// the first element that is bad on its own. An edge id's number is worked
// out here too, once, for the insert.
template <typename Elements>
void check_chunk(ChunkJob& job, Elements& elements) {
  if (job.edges) {
    for (auto& e : elements) note_id_number(e);
  }
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (!(element_id(elements[i - 1]) < element_id(elements[i]))) {
      job.order_break = i;
      break;
    }
  }
  job.range_matches = !elements.empty() && element_id(elements.front()) == job.chunk.index->first &&
                      element_id(elements.back()) == job.chunk.index->last;
  for (std::size_t i = 0; i < elements.size() && job.bad_element == std::string::npos; ++i) {
    const auto& e = elements[i];
    if (job.edges) {
      if (!ends_found(e)) {
        job.bad_element = i;
        job.bad_reason = "edge '" + std::string(element_id(e)) + "' names a missing endpoint";
      }
      continue;
    }
    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, DecodedElement>) {
      for (std::size_t a = 1; a < e.labels.size() && job.bad_element == std::string::npos; ++a) {
        for (std::size_t b = 0; b < a; ++b) {
          if (e.labels[a] == e.labels[b]) {
            job.bad_element = i;
            job.bad_reason = "vertex '" + e.id.str() + "' repeats the label '" + e.labels[a].str() + "'";
            break;
          }
        }
      }
    }
  }
}

bool checks_out(const ChunkJob& job) {
  return job.order_break == std::string::npos && job.bad_element == std::string::npos && job.range_matches;
}

// An edge chunk's edges as the decode hands them over, in the form the
// bulk insert takes (about half what the chunk's records would hold, so
// that twice as many chunks decode ahead within the load's memory share):
// their labels and number keys get the load's numbers as they come. Where
// one finds no room (a load past EdgeTexts::kMost distinct labels or keys)
// the edges so far become records and the rest of the chunk is decoded as
// records, in the same pass; so does a chunk the checks find fault with,
// whose records then name the fault as a one-by-one load does. Without
// texts (none lent) every edge is a record from the start.
class EdgeInsertSink final : public EdgeSink {
 public:
  EdgeInsertSink(ChunkJob& job, MappedVector<std::string_view>& ends)
      : job_(job), ends_(ends), records_sink_(records_, true, &ends) {
    if (job.texts == nullptr) {
      take_records();
    } else if (job.rooms != nullptr) {
      edges_ = job.rooms->edges.take();
    }
  }
  EdgeInsertSink(const EdgeInsertSink&) = delete;
  EdgeInsertSink& operator=(const EdgeInsertSink&) = delete;
  // What was not handed on goes back to be lent again.
  ~EdgeInsertSink() {
    if (job_.rooms != nullptr) {
      if (job_.texts != nullptr && !edges_given_) {
        edges_.clear();
        job_.rooms->edges.give(std::move(edges_));
      }
      if (as_records_ && !records_given_) {
        records_.clear();
        job_.rooms->records.give(std::move(records_));
      }
    }
  }

  void begin(std::uint32_t count, const std::vector<ShortString>& table) override {
    table_ = &table;
    count_ = count;
    ends_.clear();
    if (as_records_) {
      records_sink_.begin(count, table);
      return;
    }
    edges_.clear();
    edges_.reserve(count);
    ends_.reserve(std::size_t{count} * 2);
    labels_.assign(table.size(), kUnset);
    keys_.assign(table.size(), kUnset);
  }

  void edge(std::string_view id, std::uint64_t label, std::string_view source, std::string_view target,
            const OnlyNumber* only, value::PropertyMap&& properties) override {
    if (!as_records_) {
      const std::uint32_t label_number = label > 0 ? numbered(labels_, label - 1, true) : 0;
      const bool label_fits = label == 0 || label_number != 0;
      const std::uint32_t key_number = label_fits && only != nullptr ? numbered(keys_, only->key, false) : 0;
      if (!label_fits || (only != nullptr && key_number == 0)) {
        to_records();
      } else {
        graph::FreeIdEdge& f = edges_.emplace_back();
        f.id = ShortString(id);
        f.edge.label = label_number;
        ends_.push_back(source);
        ends_.push_back(target);
        if (only != nullptr) {
          f.edge.number_key = static_cast<std::uint16_t>(key_number);
          f.edge.number_kind = only->number.kind;
          f.edge.number_bits = only->number.bits;
          ++properties_;
        } else {
          properties_ += properties.size();
          f.edge.properties = std::move(properties);
        }
        return;
      }
    }
    records_sink_.edge(id, label, source, target, only, std::move(properties));
  }

  bool as_records() const { return as_records_; }
  FreeIdEdges& edges() { return edges_; }
  // The edges, handed on in the insert's form.
  FreeIdEdges take_edges() {
    edges_given_ = true;
    return std::move(edges_);
  }
  std::uint64_t properties() const { return properties_; }

  // The edges so far as records, in order, with what the decoder thread
  // worked out of them (their ends, their ids' numbers) kept.
  void to_records() {
    take_records();
    records_sink_.begin(count_, *table_);
    const auto places = [](const std::vector<std::uint32_t>& numbers) {
      std::vector<std::uint32_t> at(EdgeTexts::kMost + 1, DecodedElement::kNoText);
      for (std::size_t k = 0; k < numbers.size(); ++k) {
        if (numbers[k] != kUnset && numbers[k] != 0) at[numbers[k]] = static_cast<std::uint32_t>(k);
      }
      return at;
    };
    const std::vector<std::uint32_t> label_at = places(labels_);
    const std::vector<std::uint32_t> key_at = places(keys_);
    for (graph::FreeIdEdge& f : edges_) {
      DecodedElement& e = records_.emplace_back();
      e.id = std::move(f.id);
      if (f.edge.label != 0) {
        e.has_label = true;
        e.label_text = label_at[f.edge.label];
      }
      if (f.edge.number_key != 0) {
        e.number_key = key_at[f.edge.number_key];
        e.number_kind = f.edge.number_kind;
        e.number_bits = f.edge.number_bits;
      } else {
        e.properties = std::move(f.edge.properties);
      }
      e.source_ref = f.edge.out;
      e.target_ref = f.edge.in;
      e.id_is_number = f.id_is_number;
      e.id_number = f.id_number;
    }
    edges_.clear();
    properties_ = 0;
  }

  // The records, handed on (to_records first, or decoded as records).
  ChunkRecords take_decoded_records() {
    records_given_ = true;
    return std::move(records_);
  }

 private:
  static constexpr std::uint32_t kUnset = ~std::uint32_t{0};

  void take_records() {
    if (as_records_) return;
    as_records_ = true;
    if (job_.rooms != nullptr) records_ = job_.rooms->records.take();
    records_.clear();
  }

  // The load's number of the chunk's string `at`, numbered at its first use.
  std::uint32_t numbered(std::vector<std::uint32_t>& seen, std::uint64_t at, bool label) {
    if (seen[at] == kUnset) {
      const std::string_view text = (*table_)[at].view();
      seen[at] = label ? job_.texts->label(text) : job_.texts->key(text);
    }
    return seen[at] <= std::numeric_limits<std::uint16_t>::max() ? seen[at] : 0;
  }

  ChunkJob& job_;
  MappedVector<std::string_view>& ends_;
  FreeIdEdges edges_;
  bool edges_given_ = false;
  ChunkRecords records_;
  bool records_given_ = false;
  EdgeRecordSink records_sink_;
  const std::vector<ShortString>* table_ = nullptr;
  std::uint32_t count_ = 0;
  bool as_records_ = false;
  // The load's number of each string of the chunk's table that is used.
  std::vector<std::uint32_t> labels_;
  std::vector<std::uint32_t> keys_;
  std::uint64_t properties_ = 0;
};

// Everything the load needs of one decoded chunk beyond the bytes
// themselves; a throw becomes "a decoder thread panicked".
void run_chunk_job(ChunkJob& job) {
  try {
    DecodeScratch scratch;
    if (job.rooms != nullptr) scratch = job.rooms->scratch.take();
    ChunkRoom room;
    room.body = std::move(scratch.body);
    room.ends = std::move(scratch.ends);
    // The ends are views into the body and the stored bytes: looked up
    // before the body goes back.
    const auto done = [&] {
      job.table = std::move(room.table);
      scratch.body = std::move(room.body);
      scratch.ends = std::move(room.ends);
      if (job.rooms != nullptr) job.rooms->scratch.give(std::move(scratch));
    };
    if (!job.edges) {
      if (job.rooms != nullptr) room.records = job.rooms->records.take();
      job.records.emplace(decode_segment_chunk(job.chunk, false, job.depth, true, &room));
      done();
      if (*job.records) check_chunk(job, **job.records);
      return;
    }
    EdgeInsertSink sink(job, room.ends);
    const Decoded<void> read = decode_edge_chunk(job.chunk, job.depth, true, room, sink);
    if (!read) {
      job.records.emplace(std::unexpected(read.error()));
      done();
      return;
    }
    MappedVector<graph::ElementRef>& refs = scratch.refs;
    refs.resize(room.ends.size());
    job.ends.find(room.ends, refs);
    if (!sink.as_records()) {
      FreeIdEdges& edges = sink.edges();
      for (std::size_t i = 0; i < edges.size(); ++i) {
        edges[i].edge.out = refs[2 * i];
        edges[i].edge.in = refs[2 * i + 1];
      }
      check_chunk(job, edges);
      if (checks_out(job)) {
        job.free_edges = sink.take_edges();
        job.free_edge_properties = sink.properties();
        job.converted = true;
        done();
        return;
      }
      // The inserting thread names the fault from the records.
      sink.to_records();
      job.records.emplace(sink.take_decoded_records());
      done();
      return;
    }
    job.records.emplace(sink.take_decoded_records());
    ChunkRecords& records = **job.records;
    for (std::size_t i = 0; i < records.size() && 2 * i + 1 < refs.size(); ++i) {
      records[i].source_ref = refs[2 * i];
      records[i].target_ref = refs[2 * i + 1];
    }
    done();
    check_chunk(job, records);
  } catch (...) {
    job.records.emplace(std::unexpected(DecodeError{"a decoder thread panicked", std::nullopt, 0}));
  }
}

// The decoder threads of one load: chunks go in in file order and are
// waited for in that order, so that the calling thread inserts one chunk
// while the threads decode those after it.
using DecoderPool = JobPool<ChunkJob, run_chunk_job>;

unsigned decoder_threads(const ReadOptions& o) {
  const unsigned cpus = o.workers != 0 ? o.workers : base::os::usable_cores();
  return std::max(cpus, 1u);
}

std::string segment_label(const ManifestSegment& s, std::size_t p) {
  return std::string(s.kind == kVertexKind ? "vertex segment " : "edge segment ") + std::to_string(p) + " (" +
         s.path + ")";
}

}  // namespace

namespace {

// The room reserved for the elements a manifest announces, and the threads
// backing its pages ahead of the inserts.
struct BackedRooms {
  std::uint64_t vertices = 0;
  graph::TraversalGraph::BackedVertexRoom vertex_pages;
  std::uint64_t edges = 0;
  base::os::PagesAhead edge_pages;
  void reset() {
    vertex_pages.reset();
    edge_pages.reset();
  }
};

// Feeds the chunks of one segment through the decoder pool and inserts
// their elements in file order, checking ids, labels and endpoints. At most
// a window of chunks is in flight: enough to keep the decoders busy while
// this thread inserts, little enough not to hold a segment.
class SegmentLoader {
 public:
  // The rooms back the tables' room for the elements the manifest
  // announced, and are dropped before more go in.
  // `decoded_budget`: the most the chunks in flight may hold decoded
  // (decoded_bytes), one chunk at least.
  SegmentLoader(graph::TraversalGraph& target, const ReadOptions& options, DecoderPool& pool, bool edges,
                std::string label, std::optional<std::string>& previous, BackedRooms& backed, DecodeRooms& rooms,
                std::uint64_t decoded_budget)
      : target_(target),
        options_(options),
        pool_(pool),
        edges_(edges),
        label_(std::move(label)),
        previous_(previous),
        window_(std::max<std::size_t>(pool.threads(), 1) * 2),
        backed_(backed),
        rooms_(rooms),
        ends_(edges ? target.vertex_id_lookup() : graph::TraversalGraph::VertexIdLookup()),
        decoded_budget_(decoded_budget) {
    rooms_.reopen();
  }

  // Chunks still in flight (after an error) are waited for, since their
  // decoders read the graph and the jobs.
  ~SegmentLoader() {
    for (auto& job : in_flight_) pool_.wait(*job);
  }
  SegmentLoader(const SegmentLoader&) = delete;
  SegmentLoader& operator=(const SegmentLoader&) = delete;

  PersistResult<void> take(SegmentChunk& c) {
    const std::uint64_t decoded = decoded_bytes(c, edges_);
    while (!in_flight_.empty() && (in_flight_.size() >= window_ || in_flight_bytes_ >= (std::uint64_t{64} << 20) ||
                                   in_flight_decoded_ + decoded > decoded_budget_)) {
      KW_TRY(insert_oldest());
    }
    in_flight_decoded_ += decoded;
    auto job = std::make_unique<ChunkJob>();
    job->chunk = std::move(c);
    job->edges = edges_;
    job->depth = options_.max_value_depth;
    if (edges_) {
      job->ends = ends_;
      job->texts = &texts_;
    }
    job->rooms = &rooms_;
    in_flight_bytes_ += job->chunk.stored.size();
    pool_.submit(*job);
    in_flight_.push_back(std::move(job));
    return {};
  }

  // After the segment's last chunk: what the chunks give back is freed
  // as they go in, not kept for chunks that will not come.
  PersistResult<void> flush() {
    rooms_.close();
    while (!in_flight_.empty()) KW_TRY(insert_oldest());
    return {};
  }

  std::uint64_t inserted() const { return inserted_; }
  std::uint64_t properties() const { return properties_; }

 private:
  PersistResult<void> insert_oldest() {
    ChunkJob& job = *in_flight_.front();
    pool_.wait(job);
    if (job.converted) return insert_converted();
    PersistResult<void> done = insert(job);
    if (done) {
      ChunkRecords& records = **job.records;
      records.clear();
      rooms_.records.give(std::move(records));
    }
    in_flight_bytes_ -= job.chunk.stored.size();
    in_flight_decoded_ -= decoded_bytes(job.chunk, edges_);
    in_flight_.pop_front();
    return done;
  }

  // The converted edge chunks at the front of the window, half of those
  // in flight at most (the others decode meanwhile), go in as one bulk
  // insert: a chunk alone is too short a run for the insert's threads to
  // pay for themselves. Each is checked as insert() checks it, and those
  // before the first that fails go in before its error is answered.
  PersistResult<void> insert_converted() {
    const std::size_t most = std::max<std::size_t>(1, in_flight_.size() / 2);
    std::size_t taken = 0;
    std::uint64_t edges = 0;
    PersistResult<void> failed;
    for (; taken < std::min(most, in_flight_.size()); ++taken) {
      ChunkJob& job = *in_flight_[taken];
      if (taken > 0) pool_.wait(job);
      if (!job.converted) break;
      const FreeIdEdges& e = job.free_edges;
      const std::uint64_t at = job.chunk.offset;
      if (!e.empty() && previous_ && !(std::string_view(*previous_) < e.front().id.view())) {
        failed = corrupt(label_, at, "element ids out of order at '" + e.front().id.str() + "'");
        break;
      }
      if (!e.empty()) previous_ = e.back().id.str();
      edges += e.size();
    }
    if (target_.live_edge_count() + edges > backed_.edges) backed_.edge_pages.reset();
    runs_.clear();
    for (std::size_t k = 0; k < taken; ++k) runs_.push_back(std::span<graph::FreeIdEdge>(in_flight_[k]->free_edges));
    target_.add_edge_records_with_free_ids(runs_, texts_.texts(), options_.workers);
    for (std::size_t k = 0; k < taken; ++k) {
      ChunkJob& job = *in_flight_.front();
      inserted_ += job.free_edges.size();
      properties_ += job.free_edge_properties;
      job.free_edges.clear();
      rooms_.edges.give(std::move(job.free_edges));
      in_flight_bytes_ -= job.chunk.stored.size();
      in_flight_decoded_ -= decoded_bytes(job.chunk, edges_);
      in_flight_.pop_front();
    }
    return failed;
  }

  PersistResult<void> insert(ChunkJob& job) {
    if (!*job.records) return fail(to_persist_error(job.records->error(), label_));
    ChunkRecords& records = **job.records;
    const std::uint64_t at = job.chunk.offset;
    if (!records.empty() && previous_ && !(std::string_view(*previous_) < records.front().id.view())) {
      return corrupt(label_, at, "element ids out of order at '" + records.front().id.str() + "'");
    }
    if (job.order_break != std::string::npos) {
      return corrupt(label_, at, "element ids out of order at '" + records[job.order_break].id.str() + "'");
    }
    if (!records.empty()) previous_ = records.back().id.str();
    if (!job.range_matches) return corrupt(label_, at, "chunk id range differs from the manifest's chunk index");
    if (job.bad_element != std::string::npos) return corrupt(label_, at, job.bad_reason);
    if (edges_ && target_.live_edge_count() + records.size() > backed_.edges) {
      // More edges than the manifest announced: the table may grow.
      backed_.edge_pages.reset();
    }
    if (!edges_ && target_.live_vertex_count() + records.size() > backed_.vertices) backed_.vertex_pages.reset();
    // A few records ahead, their lines (written on a decoder's core) and
    // what an edge add reads of its ends (the liveness of each) start
    // their way here, so that the adds do not wait for one after another.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i + kAhead < records.size()) {
        const DecodedElement& next = records[i + kAhead];
        const char* const at = reinterpret_cast<const char*>(&next);
        for (std::size_t line = 0; line < sizeof(DecodedElement); line += 64) base::prefetch_for_read(at + line);
        if (edges_) {
          target_.prefetch_vertex_live(next.source_ref);
          target_.prefetch_vertex_live(next.target_ref);
        }
      }
      DecodedElement& e = records[i];
      const bool has_number = e.number_key != DecodedElement::kNoText;
      properties_ += e.properties.size() + (has_number ? 1 : 0);
      if (!edges_) {
        // The ids of a kind rise strictly through the file (checked above)
        // and the graph was empty: no vertex can have this one yet.
        target_.add_vertex_record_with_free_id(e.id.view(), std::move(e.labels), std::move(e.properties));
      } else {
        std::optional<ShortString> edge_label;
        if (e.has_label) edge_label = job.table[e.label_text];
        const graph::EdgeNumber number =
            has_number ? graph::EdgeNumber{&job.table[e.number_key], value::Number{e.number_kind, e.number_bits}}
                       : graph::EdgeNumber{};
        target_.add_edge_record_with_free_id(std::move(e.id), std::move(edge_label), std::move(e.properties),
                                             e.source_ref, e.target_ref,
                                             e.id_is_number ? std::optional<std::uint64_t>(e.id_number) : std::nullopt,
                                             number);
      }
    }
    inserted_ += records.size();
    return {};
  }

  graph::TraversalGraph& target_;
  const ReadOptions& options_;
  DecoderPool& pool_;
  bool edges_;
  std::string label_;
  std::optional<std::string>& previous_;
  std::size_t window_;
  BackedRooms& backed_;
  DecodeRooms& rooms_;
  // Taken as the segment starts: the segments before it are inserted.
  const graph::TraversalGraph::VertexIdLookup ends_;
  EdgeTexts texts_;
  std::vector<std::span<graph::FreeIdEdge>> runs_;
  std::deque<std::unique_ptr<ChunkJob>> in_flight_;
  std::uint64_t in_flight_bytes_ = 0;
  std::uint64_t decoded_budget_;
  std::uint64_t in_flight_decoded_ = 0;
  std::uint64_t inserted_ = 0;
  std::uint64_t properties_ = 0;
};

// The loader over a byte source of `size` bytes (bounds reservations).
PersistResult<void> load_packed_stream(SnapshotByteSource& source, std::uint64_t size, const ReadOptions& options,
                                       graph::TraversalGraph& target, std::vector<DefinitionRecord>* definitions) {
  if (target.live_vertex_count() != 0 || target.live_edge_count() != 0) {
    return fail(PE(error::GraphError::Unsupported{"loading a snapshot into a storage that holds elements"}));
  }
  TrackedReader tracked(source);
  SectionReader in(tracked);
  KW_ASSIGN_OR_RETURN(const std::string magic, in.bytes(8, "header"));
  if (magic != kPackMagic) return corrupt("packed snapshot", 0, "not a packed snapshot (bad magic)");
  KW_ASSIGN_OR_RETURN(const std::uint32_t version, in.u32("header"));
  if (version != kFormatVersion) return fail(PE::UnsupportedVersion{"packed snapshot", version, kFormatVersion});
  KW_ASSIGN_OR_RETURN(const std::uint32_t sections, in.u32("header"));
  KW_ASSIGN_OR_RETURN(const auto manifest_section, in.section(1, kMaxSection, "manifest"));
  auto parsed = parse_manifest(manifest_section.second);
  if (!parsed) return fail(to_persist_error(parsed.error(), "manifest"));
  const Manifest& m = *parsed;
  if (sections != m.f.segments.size() + 2) {
    return corrupt("packed snapshot", 12,
                   std::to_string(sections) + " sections, but the manifest lists " + std::to_string(m.f.segments.size()) +
                       " segments");
  }
  if (options.memory_limit) {
    const std::uint64_t needed = m.f.memory_estimate > UINT64_MAX - options.room_above_estimate
                                     ? UINT64_MAX
                                     : m.f.memory_estimate + options.room_above_estimate;
    if (*options.memory_limit < needed) return fail(PE::MemoryBudget{needed, *options.memory_limit, {}});
  }
  KW_ASSIGN_OR_RETURN(const auto schema, in.section(2, kMaxSection, "schema.json"));
  if (schema.second.size() != m.f.schema_length || base::crc32c(schema.second) != m.f.schema_crc) {
    return corrupt("schema.json", schema.first, "length or checksum differs from the manifest");
  }
  if (!base::is_valid_utf8(schema.second)) return corrupt("schema.json", schema.first, "not UTF-8");
  auto parsed_schema = graph::schema::parse_schema_text(schema.second);
  if (!parsed_schema) {
    return corrupt("schema.json", schema.first, "invalid schema: " + parsed_schema.error().message());
  }
  // Installing the schema commits a unit at the load's own time; the
  // graph keeps the commit and the time its snapshot records.
  const std::uint64_t commit_before_schema = target.last_commit_seq();
  const std::int64_t time_before_schema = target.last_commit_time();
  if (!parsed_schema->is_empty()) {
    Status installed = target.with_write_unit(
        [&](graph::TraversalGraph& g) -> Status { return g.replace_schema(std::move(*parsed_schema)); });
    if (!installed) return corrupt("schema.json", schema.first, "invalid schema: " + installed.error()->message());
  }
  if (definitions != nullptr) *definitions = m.f.definitions;

  std::uint64_t vertex_props = 0;
  std::uint64_t edge_props = 0;
  std::optional<std::string> previous[2];
  std::uint64_t reserve_vertices = 0;
  std::uint64_t reserve_edges = 0;
  // Reservations are bounded by what the file could hold: an element takes
  // at least 3 bytes.
  const std::uint64_t most = size / 3;
  for (const ManifestSegment& s : m.f.segments) {
    (s.kind == kVertexKind ? reserve_vertices : reserve_edges) += s.count;
  }
  // The tables the load fills front to back have their pages faulted in on
  // threads of their own ahead of the inserts.
  BackedRooms backed;
  backed.vertices = std::min(reserve_vertices, most);
  backed.vertex_pages = target.reserve_vertices_backed(static_cast<std::size_t>(backed.vertices));
  backed.edges = std::min(reserve_edges, most);
  backed.edge_pages = target.reserve_edges_backed(static_cast<std::size_t>(backed.edges));
  const SnapshotReadContext context{m.f.lineage, m.f.segments, m.f.chunks};
  // Edge segments follow the vertex segments they need: each segment is
  // inserted whole before the next one's chunks are decoded, so decoders
  // resolving edge ends read vertex tables that no longer change.
  // One worker asked, or segments of one chunk each, are decoded here:
  // threads only pay for themselves beside other chunks, and a chunk only
  // ever has those of its own segment beside it.
  std::vector<std::size_t> segment_chunks(m.f.segments.size(), 0);
  for (const ChunkIndexEntry& e : m.f.chunks) {
    if (e.segment < segment_chunks.size()) ++segment_chunks[e.segment];
  }
  const std::size_t widest = segment_chunks.empty() ? 0 : *std::max_element(segment_chunks.begin(), segment_chunks.end());
  const std::size_t threads = decoder_threads(options);
  // Declared first: the rooms outlive the threads that take them.
  DecodeRooms rooms(std::max<std::size_t>(std::min(threads, widest), 1) * 2);
  DecoderPool pool(threads <= 1 || widest <= 1 ? 0 : static_cast<unsigned>(std::min(threads, widest)));
  // The chunks decoded ahead of the inserts hold memory beside the graph
  // as it fills, the most near its end: held to what the graph will take.
  // An edge waits in about the room it takes once in, so chunks ahead stand
  // in for the graph still to come and a load peaks near the graph's size
  // (a manifest's estimate too high only lets more chunks through).
  const std::uint64_t decoded_budget = m.f.memory_estimate;
  for (std::size_t p = 0; p < m.f.segments.size(); ++p) {
    const ManifestSegment& s = m.f.segments[p];
    if (s.kind > kEdgeKind) {
      std::string name;
      write_str(name, s.path);
      const std::uint64_t limit = s.length > UINT64_MAX - name.size() ? UINT64_MAX : s.length + name.size();
      KW_ASSIGN_OR_RETURN(const auto extra, in.section_header(5, limit, "named extra file"));
      if (extra.second < name.size()) {
        return corrupt("packed snapshot", extra.first,
                       "the named extra file does not carry the name " + s.path + " of its manifest row");
      }
      KW_ASSIGN_OR_RETURN(const std::string carried, in.bytes(name.size(), "named extra file"));
      if (carried != name) {
        return corrupt("packed snapshot", extra.first,
                       "the named extra file does not carry the name " + s.path + " of its manifest row");
      }
      // Its content is summed as it goes by, never held.
      std::uint32_t crc = 0;
      std::string piece;
      for (std::uint64_t left = extra.second - name.size(); left > 0;) {
        const std::uint64_t step = std::min<std::uint64_t>(left, 65536);
        KW_ASSIGN_OR_RETURN(piece, in.bytes(step, "named extra file"));
        crc = base::crc32c_extend(crc, piece);
        left -= step;
      }
      if (extra.second - name.size() != s.length || crc != s.crc) {
        return corrupt("packed snapshot", extra.first,
                       "the named extra file " + s.path + ": length or checksum differs from the manifest");
      }
      continue;
    }
    const bool edges = s.kind == kEdgeKind;
    KW_ASSIGN_OR_RETURN(const auto section,
                        in.section_header(edges ? 4 : 3, s.length, edges ? "edge segment" : "vertex segment"));
    const std::string label = segment_label(s, p);
    if (section.second != s.length) return corrupt(label, 0, "segment length or checksum differs from the manifest");
    // The vertices are in once the edges begin.
    if (edges) backed.vertex_pages.reset();
    SegmentLoader loader(target, options, pool, edges, label, previous[edges ? 1 : 0], backed, rooms, decoded_budget);
    KW_TRY(read_segment_file(context, static_cast<std::uint32_t>(p), in.tracked(), label,
                             [&](SegmentChunk& c) { return loader.take(c); }, options.memory_limit));
    KW_TRY(loader.flush());
    (edges ? edge_props : vertex_props) += loader.properties();
    const ChunkIndexEntry* first = nullptr;
    const ChunkIndexEntry* last = nullptr;
    for (const ChunkIndexEntry& e : m.f.chunks) {
      if (e.segment != p) continue;
      if (first == nullptr) first = &e;
      last = &e;
    }
    if (loader.inserted() != s.count || first == nullptr || first->first != s.first || last->last != s.last) {
      return corrupt(label, 0, "element count or id range differs from the manifest");
    }
  }
  backed.reset();
  // The rooms go before the graph packs its adjacency, the peak of a load.
  rooms.clear();
  if (target.live_vertex_count() != m.f.vertex_count || target.live_edge_count() != m.f.edge_count ||
      vertex_props != m.f.vertex_props || edge_props != m.f.edge_props) {
    return corrupt("manifest", 96, "element or property counts differ from the segments");
  }
  const std::uint32_t crc = in.crc();
  const std::uint64_t trailer_at = in.position();
  KW_ASSIGN_OR_RETURN(const std::uint32_t trailer, in.u32("trailer"));
  if (trailer != crc) return corrupt("packed snapshot", trailer_at, "trailer checksum mismatch");

  for (const DefinitionRecord& r : m.f.definitions) {
    auto d = definition_from_record(r, options.max_value_depth);
    if (!d) {
      return corrupt("manifest", 0,
                     "the definition '" + r.name + "' (" + error::definition_kind_text(r.kind) + "): " + d.error());
    }
    if (std::optional<std::string> clash = graph::loaded_rule_conflict(target.definition_catalog(), *d)) {
      return corrupt("manifest", 0, "the definition '" + r.name + "' (" + error::definition_kind_text(r.kind) +
                                        "): " + *clash);
    }
    target.insert_loaded_definition(std::move(*d));
  }
  target.finish_bulk_load();
  // Stored values come plain; the rules compress them again, each against
  // a dictionary sampled from the loaded values.
  target.rebuild_compression_catalog();
  target.set_lineage_id(m.f.lineage);
  target.set_last_commit(std::max(commit_before_schema, m.f.commit_seq), std::max(time_before_schema, m.f.last_commit_at));
  if (m.f.vertex_sequence > target.vertex_sequence() || m.f.edge_sequence > target.edge_sequence()) {
    target.set_vertex_sequence(std::max(target.vertex_sequence(), m.f.vertex_sequence));
    target.set_edge_sequence(std::max(target.edge_sequence(), m.f.edge_sequence));
  }
  return {};
}

}  // namespace

PersistResult<ManifestListing> read_snapshot_manifest(std::string_view bytes) {
  auto parsed = parse_manifest(bytes);
  if (!parsed) return fail(to_persist_error(parsed.error(), "manifest"));
  return ManifestListing{parsed->f.name,          parsed->f.commit_seq,    parsed->f.vertex_count,
                         parsed->f.edge_count,    parsed->f.segments.size(), parsed->f.chunks.size(),
                         parsed->f.definitions.size()};
}

PersistResult<void> load_packed_snapshot(std::string_view file, const ReadOptions& options,
                                         graph::TraversalGraph& target, std::vector<DefinitionRecord>* definitions) {
  StringByteSource source(file);
  return load_packed_stream(source, file.size(), options, target, definitions);
}

namespace {

class FileSink final : public SnapshotSink {
 public:
  explicit FileSink(FileWriter& w) : w_(w) {}
  PersistResult<void> write(std::string_view bytes) override { return w_.write(bytes); }

 private:
  FileWriter& w_;
};

}  // namespace

// The file replaced with the snapshot `encode(sink)` writes.
template <typename Encode>
PersistResult<SnapshotSummary> save_snapshot_replacing(FileSystem& fs, const std::string& path, Encode&& encode) {
  SnapshotSummary summary;
  KW_TRY(replace_file_durably(fs, path, "writing the snapshot", [&](FileWriter& w) -> PersistResult<void> {
    FileSink sink(w);
    KW_ASSIGN_OR_RETURN(summary, encode(sink));
    return {};
  }));
  return summary;
}

PersistResult<SnapshotSummary> save_packed_snapshot_file(FileSystem& fs, const graph::TraversalGraph& g,
                                                         const std::string& path, const SnapshotOptions& options) {
  return save_snapshot_replacing(fs, path, [&](SnapshotSink& sink) { return write_packed_snapshot(g, sink, options); });
}

PersistResult<SnapshotSummary> save_packed_snapshot_file(FileSystem& fs, const graph::SharedGraph& g,
                                                         const std::string& path, const SnapshotOptions& options) {
  // Commits go on while a shared graph is saved: it is frozen at one commit
  // under its read lock and read in slices, as a checkpoint reads it. Where
  // no freeze can be had (another reading holds the graph's one) or it is
  // lost before the file got anything, the graph is encoded under its lock.
  return save_snapshot_replacing(fs, path, [&](SnapshotSink& sink) -> PersistResult<SnapshotSummary> {
    const auto under_the_lock = [&] {
      const graph::ReadGuard guard(g);
      return write_packed_snapshot(guard.graph(), sink, options);
    };
    std::optional<FrozenSnapshot> frozen;
    {
      const graph::ReadGuard guard(g);
      KW_ASSIGN_OR_RETURN(frozen, freeze_for_snapshot(guard.graph(), options));
    }
    if (!frozen) return under_the_lock();
    KW_ASSIGN_OR_RETURN(const std::optional<SnapshotSummary> written,
                        write_frozen_snapshot(g, std::move(*frozen), sink, options));
    if (!written) return under_the_lock();
    return *written;
  });
}

PersistResult<graph::TraversalGraph> load_packed_snapshot_file(FileSystem& fs, const std::string& path,
                                                               const ReadOptions& options) {
  auto opened = fs.open_for_reading(path);
  if (!opened) return fail(PE::Io{kOpeningSnapshot, std::move(opened.error())});
  const FileHandle f = *opened;
  auto size = fs.size(f);
  if (!size) {
    (void)fs.close(f);
    return fail(PE::Io{"reading the snapshot", std::move(size.error())});
  }
  graph::TraversalGraph g;
  FileByteSource source(fs, f, *size);
  PersistResult<void> loaded = load_packed_stream(source, *size, options, g, nullptr);
  (void)fs.close(f);
  if (!loaded) return fail(std::move(loaded.error()));
  return g;
}

}  // namespace knotwarden::persist

namespace knotwarden::persist {

std::expected<DefinitionRecord, std::string> definition_to_record(const graph::Definition& d) {
  return definition_record(d);
}
std::expected<graph::Definition, std::string> definition_of_record(const DefinitionRecord& r,
                                                                   std::uint64_t max_depth) {
  return definition_from_record(r, max_depth);
}

}  // namespace knotwarden::persist

// ---- Manifests as plain data (snapshot_manifest.hpp) ------------------------------

namespace knotwarden::persist {

PersistResult<SnapshotManifest> parse_snapshot_manifest(std::string_view bytes, std::string_view location) {
  auto parsed = parse_manifest(bytes);
  if (!parsed) return fail(to_persist_error(parsed.error(), location));
  return std::move(parsed->f);
}

std::string encode_snapshot_manifest(const SnapshotManifest& m) {
  std::vector<PlannedSegment> segments;
  segments.reserve(m.segments.size());
  for (const SegmentEntry& e : m.segments) {
    PlannedSegment s;
    s.kind = e.kind;
    s.path = e.path;
    s.first = e.first;
    s.last = e.last;
    s.count = e.count;
    s.length = e.length;
    s.crc = e.crc;
    segments.push_back(std::move(s));
  }
  for (const ChunkIndexEntry& c : m.chunks) {
    if (c.segment >= segments.size()) continue;
    segments[c.segment].chunks.push_back(PlannedChunk{c.offset, 0, c.crc, 0, c.first, c.last});
  }
  return encode_manifest(m, segments, m.definitions);
}

PersistResult<std::string> snapshot_schema_text(const graph::TraversalGraph& g) { return schema_text(g); }

PersistResult<std::vector<DefinitionRecord>> snapshot_definition_records(const graph::TraversalGraph& g) {
  std::vector<DefinitionRecord> out;
  std::string failure;
  g.definition_catalog().for_each([&](const graph::Definition& d) {
    if (!failure.empty()) return;
    auto record = definition_record(d);
    if (record) {
      out.push_back(std::move(*record));
    } else {
      failure = std::move(record.error());
    }
  });
  if (!failure.empty()) return fail(PE::Encode{"the catalog of definitions", std::move(failure)});
  if (std::optional<std::string> refused = find_unmaintainable_definition(out)) {
    return fail(PE::Encode{"the catalog of definitions", std::move(*refused)});
  }
  std::stable_sort(out.begin(), out.end(), [](const DefinitionRecord& a, const DefinitionRecord& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
  });
  return out;
}

}  // namespace knotwarden::persist
