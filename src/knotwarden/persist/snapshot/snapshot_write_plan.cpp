// The parallel plan of a snapshot write (internal/snapshot_write_plan.hpp):
// the stored order gathered, sorted and merged side by side, and the runs
// of elements encoded into sealed chunks on the process's helper threads.

#include "knotwarden/persist/snapshot/internal/snapshot_write_plan.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <exception>
#include <utility>

#include "knotwarden/base/os/helper_threads.hpp"
#include "knotwarden/base/os/usable_cores.hpp"

namespace knotwarden::persist::internal {

namespace {

// Elements a slice of a frozen reading takes: small enough that a commit
// waits for little, large enough that taking the lock costs nothing.
constexpr std::size_t kGatherSlice = 8192;
constexpr std::size_t kEncodeSlice = 2048;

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

}  // namespace

unsigned writer_threads(const SnapshotOptions& o) {
  const unsigned n = o.workers != 0 ? o.workers : base::os::usable_cores();
  return std::max(n, 1u);
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace knotwarden::persist::internal
