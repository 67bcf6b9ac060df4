// Checkpoints of a store of N vertices and 10N edges after 1% of its
// vertices and 1% of its edges changed, side by side in one run: merged
// from the newest snapshot and the WAL written since, and encoded from the
// loaded graph (the merge bound set to 0), each with the longest commit
// stall of a thread that commits one vertex at a time while the checkpoint
// runs. Stores are filled through committed units of 100,000 elements (not
// timed) in KW_CHECKPOINT_BENCH_DIR (default build/checkpoint-bench), one
// store at a time, and removed after.
//
//   build/release/bench/kw_bench --benchmark_filter=Checkpoint
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>

#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/persist/store/dir/fs_dir.hpp"
#include "knotwarden/persist/store/store.hpp"

namespace knotwarden::persist {
namespace {

using Clock = std::chrono::steady_clock;

std::string bench_dir() {
  const char* d = std::getenv("KW_CHECKPOINT_BENCH_DIR");
  return d != nullptr ? d : "build/checkpoint-bench";
}

bool commit_range(Store& s, std::int64_t from, std::int64_t to, std::int64_t vertices, bool edges) {
  graph::WriteGuard g(*s.graph());
  const std::uint64_t start = g->begin_unit();
  const value::ShortString label(edges ? "e" : "v");
  for (std::int64_t i = from; i < to; ++i) {
    value::PropertyMap p;
    p.insert("n", value::Value::integer(i));
    if (!edges) {
      (void)g->add_vertex(value::ShortString("v" + std::to_string(i)), {label}, std::move(p));
      continue;
    }
    // Ends from a fixed multiplicative walk over the vertices.
    const auto a = g->vertex_by_id("v" + std::to_string(i % vertices));
    const auto b = g->vertex_by_id("v" + std::to_string((i * 7919) % vertices));
    (void)g->add_edge(value::ShortString("e" + std::to_string(i)), label, *a, *b, std::move(p));
  }
  return g->commit_unit(start).has_value();
}

// Sets "n" on 1% of the vertices and 1% of the edges: every hundredth
// (spread over every segment, the merge's worst case), or a run of ids
// from the middle (a hot range, its best).
bool change_one_percent(Store& s, std::int64_t vertices, bool spread) {
  for (int kind = 0; kind < 2; ++kind) {
    const std::int64_t n = kind == 0 ? vertices : 10 * vertices;
    const std::int64_t step = spread ? 100 : 1;
    const std::int64_t first = spread ? 0 : n / 2;
    const std::int64_t last = spread ? n : n / 2 + n / 100;
    for (std::int64_t from = first; from < last; from += 100 * 10'000) {
      graph::WriteGuard g(*s.graph());
      const std::uint64_t start = g->begin_unit();
      for (std::int64_t i = from; i < std::min(last, from + 100 * 10'000); i += step) {
        const std::string id = (kind == 0 ? "v" : "e") + std::to_string(i);
        if (kind == 0) {
          (void)g->set_vertex_property(*g->vertex_by_id(id), value::ShortString("n"), value::Value::integer(-i));
        } else {
          (void)g->set_edge_property(*g->edge_by_id(id), value::ShortString("n"), value::Value::integer(-i));
        }
      }
      if (!g->commit_unit(start).has_value()) return false;
    }
  }
  return true;
}

struct Timed {
  double seconds = 0;
  double longest_stall_ms = 0;
  double open_seconds = 0;
};

// KW_CHECKPOINT_BENCH_CHUNK and KW_CHECKPOINT_BENCH_SEGMENT set the store's
// chunk and segment sizes in bytes (the defaults otherwise).
void bench_sizes(StoreOptions& o) {
  if (const char* c = std::getenv("KW_CHECKPOINT_BENCH_CHUNK")) o.chunk_size = static_cast<std::uint32_t>(std::strtoull(c, nullptr, 10));
  if (const char* s = std::getenv("KW_CHECKPOINT_BENCH_SEGMENT")) o.snapshot_segment_size = std::strtoull(s, nullptr, 10);
}

Timed checkpoint_after_changes(std::int64_t vertices, bool spread, bool merge, benchmark::State& state) {
  const std::string dir = bench_dir() + (merge ? "/merged" : "/encoded");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  StoreOptions o;
  o.checkpoint_threshold = 0;
  o.checkpoint_merge_limit = merge ? StoreOptions{}.checkpoint_merge_limit : 0;
  bench_sizes(o);
  auto created = Store::create(DirPath{make_fs_dir(dir), ""}, o);
  if (!created) {
    state.SkipWithError(created.error().message().c_str());
    return {};
  }
  Store& s = **created;
  constexpr std::int64_t kUnit = 100'000;
  for (std::int64_t i = 0; i < vertices; i += kUnit) commit_range(s, i, std::min(vertices, i + kUnit), vertices, false);
  for (std::int64_t i = 0; i < 10 * vertices; i += kUnit) {
    commit_range(s, i, std::min(10 * vertices, i + kUnit), vertices, true);
  }
  // The base snapshot of the whole graph (the merging store merges it
  // from the empty first snapshot while its WAL is within the bound).
  if (auto base = s.checkpoint(""); !base) {
    state.SkipWithError(base.error().message().c_str());
    return {};
  }
  change_one_percent(s, vertices, spread);

  std::atomic<bool> done{false};
  std::atomic<std::int64_t> longest{0};
  std::thread committer([&] {
    std::int64_t k = 0;
    while (!done.load()) {
      const auto t0 = Clock::now();
      graph::WriteGuard g(*s.graph());
      const std::uint64_t start = g->begin_unit();
      (void)g->add_vertex(value::ShortString("stall" + std::to_string(k++)), {}, {});
      (void)g->commit_unit(start);
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      longest = std::max<std::int64_t>(longest.load(), us);
    }
  });
  const auto t0 = Clock::now();
  auto c = s.checkpoint("");
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  committer.join();
  if (!c) state.SkipWithError(c.error().message().c_str());
  (void)s.close();
  created->reset();
  // The open after it loads the new snapshot (and a WAL of the stall
  // commits): what the chunk and segment sizes cost a load.
  const auto o0 = Clock::now();
  auto reopened = Store::open(DirPath{make_fs_dir(dir), ""}, o);
  const double open_seconds = std::chrono::duration<double>(Clock::now() - o0).count();
  if (!reopened) state.SkipWithError(reopened.error().message().c_str());
  else (void)(*reopened)->close();
  std::filesystem::remove_all(dir);
  return Timed{seconds, static_cast<double>(longest.load()) / 1000.0, open_seconds};
}

void CheckpointMergeAgainstEncode(benchmark::State& state) {
  const std::int64_t vertices = state.range(0);
  const bool spread = state.range(1) != 0;
  Timed merged;
  Timed encoded;
  for (auto _ : state) {
    encoded = checkpoint_after_changes(vertices, spread, false, state);
    merged = checkpoint_after_changes(vertices, spread, true, state);
    state.SetIterationTime(merged.seconds);
  }
  state.counters["encode_s"] = encoded.seconds;
  state.counters["merge_s"] = merged.seconds;
  state.counters["merge_over_encode"] = encoded.seconds > 0 ? merged.seconds / encoded.seconds : 0;
  state.counters["encode_stall_ms"] = encoded.longest_stall_ms;
  state.counters["merge_stall_ms"] = merged.longest_stall_ms;
  state.counters["open_after_encode_s"] = encoded.open_seconds;
  state.counters["open_after_merge_s"] = merged.open_seconds;
}
BENCHMARK(CheckpointMergeAgainstEncode)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->ArgNames({"vertices", "spread"})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Store.open of a store of N vertices and 10N edges after a run of small
// commits (one vertex each), with the checkpoint thread on (the default
// bounds) and off (threshold 0), side by side: what the open replays and
// how long it takes. The option cannot be set from Python, so its off side
// is measured here. Each commit syncs, so the store is made on a tmpfs
// (KW_HISTORY_BENCH_DIR, default /dev/shm/kw-history-bench), where 300,000
// of them take seconds rather than the better part of an hour; the open
// reads its files from memory on any disk right after they were written.
void StoreOpenAfterSmallCommits(benchmark::State& state) {
  const std::int64_t vertices = state.range(0);
  const std::int64_t commits = state.range(1);
  const bool automatic = state.range(2) != 0;
  const char* where = std::getenv("KW_HISTORY_BENCH_DIR");
  const std::string dir = std::string(where != nullptr ? where : "/dev/shm/kw-history-bench") + "/history";
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    StoreOptions o;
    if (!automatic) o.checkpoint_threshold = 0;
    {
      auto created = Store::create(DirPath{make_fs_dir(dir), ""}, o);
      if (!created) {
        state.SkipWithError(created.error().message().c_str());
        return;
      }
      Store& s = **created;
      constexpr std::int64_t kUnit = 100'000;
      for (std::int64_t i = 0; i < vertices; i += kUnit) commit_range(s, i, std::min(vertices, i + kUnit), vertices, false);
      for (std::int64_t i = 0; i < 10 * vertices; i += kUnit) {
        commit_range(s, i, std::min(10 * vertices, i + kUnit), vertices, true);
      }
      if (auto base = s.checkpoint(""); !base) {
        state.SkipWithError(base.error().message().c_str());
        return;
      }
      const auto c0 = Clock::now();
      for (std::int64_t k = 0; k < commits; ++k) {
        graph::WriteGuard g(*s.graph());
        const std::uint64_t start = g->begin_unit();
        (void)g->add_vertex(value::ShortString("c" + std::to_string(k)), {}, {});
        if (!g->commit_unit(start)) {
          state.SkipWithError("a small commit failed");
          return;
        }
      }
      state.counters["commits_s"] = std::chrono::duration<double>(Clock::now() - c0).count();
      // The snapshots the store keeps when the commits are done.
      if (auto listed = s.snapshots()) state.counters["snapshots"] = static_cast<double>(listed->size());
      // A close after a burst catches up with the checkpoint thread.
      const auto x0 = Clock::now();
      (void)s.close();
      state.counters["close_s"] = std::chrono::duration<double>(Clock::now() - x0).count();
    }
    const auto o0 = Clock::now();
    auto reopened = Store::open(DirPath{make_fs_dir(dir), ""}, o);
    const double seconds = std::chrono::duration<double>(Clock::now() - o0).count();
    if (!reopened) {
      state.SkipWithError(reopened.error().message().c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["open_s"] = seconds;
    state.counters["replayed"] = static_cast<double>((*reopened)->open_report().commits_replayed);
    (void)(*reopened)->close();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(StoreOpenAfterSmallCommits)
    ->ArgsProduct({{100'000}, {10'000, 300'000}, {1, 0}})
    ->ArgNames({"vertices", "commits", "automatic"})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace knotwarden::persist
