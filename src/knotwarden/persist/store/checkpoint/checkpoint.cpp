// Checkpoints: the open store's state written as a new snapshot directory,
// then a checkpoint record appended to the WAL, so that recovery starts
// from the snapshot and a prune may later drop what lies before it. And the
// checkpoint thread, which writes one whenever the replay an open would do
// (WAL bytes or records since the last checkpoint) passes the store's
// bounds.
//
// A snapshot never holds a commit the WAL has not made durable: the graph is
// read at one commit (under its lock, or frozen there), and a commit it
// holds past the WAL's durable end is synced before the snapshot's files are
// written (a failed sync fails the
// checkpoint). So no reopen can find a snapshot ahead of its own WAL.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <variant>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/os/native_thread.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/store/checkpoint/checkpoint_merge.hpp"
#include "knotwarden/persist/store/checkpoint/internal/checkpoint.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::StoreCause;

constexpr std::string_view kWriteCheckpoint = "write a checkpoint";
constexpr std::string_view kCheckpoint = "checkpoint";
// After a failed automatic checkpoint the thread tries again once the WAL
// has grown by this many more thresholds since the failed attempt began, or
// once a pause has passed, whichever comes first: a store whose disk refuses
// snapshots does not pay a failed checkpoint at every commit, and one whose
// disk is well again checkpoints without waiting for a commit that may not
// come. The pause doubles at every failure in a row, up to its bound. Damage
// and faults of our own get no pause: time does not mend them, and each try
// would report the damage again.
constexpr std::uint64_t kFailedCheckpointBackoff = 1;
constexpr std::chrono::milliseconds kFirstRetryPause{100};
constexpr std::chrono::milliseconds kLongestRetryPause{30'000};

std::unexpected<PE> refusal(std::string_view operation, StoreCause cause, std::string reason) {
  return std::unexpected(PE(PE::Store{operation, cause, std::move(reason)}));
}

SnapshotOptions checkpoint_writer_options(const StoreShared& s, std::uint32_t chunk_size, std::string_view name) {
  SnapshotOptions o;
  o.name = std::string(name);
  o.segment_size = std::max<std::uint64_t>(s.options.snapshot_segment_size, 1);
  o.chunk_size = std::max<std::uint32_t>(chunk_size, 1);
  o.compress = s.options.compress;
  if (s.options.fault_hooks) o.after_slice_for_testing = s.options.fault_hooks->after_slice_for_testing;
  return o;
}

PersistResult<void> synced_to(StoreShared& s, std::uint64_t commit) {
  if (s.end->read().last_commit >= commit) return {};
  if (auto r = sync_wal(s); !r) return refusal(kWriteCheckpoint, StoreCause::kJournalSyncFailed, r.error().message());
  if (s.end->read().last_commit < commit) {
    return refusal(kWriteCheckpoint, StoreCause::kJournalSyncFailed,
                   "the WAL's durable end (commit " + std::to_string(s.end->read().last_commit) +
                       ") is behind the graph's commit " + std::to_string(commit));
  }
  return {};
}

PersistResult<CheckpointOutcome> write_loaded_graph_snapshot(StoreShared& s, const SnapshotOptions& options,
                                                           std::string_view name) {
  // Commits do not wait for the encode: the graph is frozen at one commit
  // under its read lock, and the encoder reads the frozen records in short
  // slices while writers go on, each copying what it changes first. Its
  // commit known, the WAL is synced to it first, so that the files can be
  // written as the encoder makes them, with no lock held and nothing held
  // in memory twice. Where the freeze cannot be had or is lost, the graph
  // is encoded under its lock and the files written from that image after.
  // A commit made meanwhile lands in the WAL after the snapshot's commit,
  // where an open replays it over the snapshot, as it does after a merge.
  HeldSnapshotImage image;
  std::uint64_t commit = 0;
  // The graph at one commit, under its lock: frozen, or encoded there.
  const auto at_one_commit = [&](bool freeze) -> PersistResult<std::variant<CheckpointOutcome, FrozenSnapshot, bool>> {
    const graph::ReadGuard g(*s.graph);
    commit = g->last_commit_seq();
    KW_ASSIGN_OR_RETURN(const auto listings, read_snapshot_listings(s.root));
    KW_ASSIGN_OR_RETURN(auto existing, find_snapshot_at_commit(listings, commit, name));
    if (existing) return CheckpointOutcome{std::move(*existing), false, false};
    if (freeze) {
      KW_ASSIGN_OR_RETURN(std::optional<FrozenSnapshot> frozen, freeze_for_snapshot(g.graph(), options));
      if (frozen) return std::move(*frozen);
    }
    KW_TRY(write_packed_snapshot(g.graph(), image, options));
    return true;
  };
  const auto encoded = [&] {
    if (s.options.fault_hooks && s.options.fault_hooks->encoded_for_testing) s.options.fault_hooks->encoded_for_testing();
  };
  KW_ASSIGN_OR_RETURN(auto first, at_one_commit(true));
  if (auto* found = std::get_if<CheckpointOutcome>(&first)) return std::move(*found);
  if (auto* frozen = std::get_if<FrozenSnapshot>(&first)) {
    {
      KW_TRY(synced_to(s, commit));
      KW_ASSIGN_OR_RETURN(NewSnapshotDir fresh, NewSnapshotDir::create(s.root, commit));
      SnapshotFilesSink files(fresh.temporary());
      KW_ASSIGN_OR_RETURN(const std::optional<SnapshotSummary> written,
                          write_frozen_snapshot(*s.graph, std::move(*frozen), files, options));
      if (written) {
        encoded();
        KW_TRY(files.done());
        KW_ASSIGN_OR_RETURN(auto done, fresh.finish());
        return CheckpointOutcome{std::move(done.second), true, false};
      }
      // Lost before anything reached the files: the temporary goes here.
    }
    KW_ASSIGN_OR_RETURN(auto again, at_one_commit(false));
    if (auto* found = std::get_if<CheckpointOutcome>(&again)) return std::move(*found);
  }
  encoded();
  KW_TRY(synced_to(s, commit));
  KW_ASSIGN_OR_RETURN(NewSnapshotDir fresh, NewSnapshotDir::create(s.root, commit));
  KW_TRY(image.write_files(fresh.temporary()));
  KW_ASSIGN_OR_RETURN(auto done, fresh.finish());
  return CheckpointOutcome{std::move(done.second), true, false};
}

// The snapshot built from the newest one and the WAL since, without the
// graph's lock; none when the loaded graph must be encoded instead (no
// snapshot yet, or more WAL than a merge reads).
PersistResult<std::optional<CheckpointOutcome>> merge_checkpoint(StoreShared& s, const SnapshotOptions& options,
                                                               std::string_view name, CheckpointCaller caller) {
  if (s.options.checkpoint_merge_limit == 0) return std::optional<CheckpointOutcome>();
  MergeRequest request;
  request.end = s.end->read();
  request.store = s.root;
  {
    const std::lock_guard lock(s.state_mu);
    request.root = s.root_record;
  }
  request.options = options;
  request.read.memory_limit = s.options.memory_limit;
  request.read.max_value_depth = s.options.max_value_depth;
  request.wal_limit = s.options.checkpoint_merge_limit;
  request.wal_records = s.wal_records.load();
  request.choice = s.options.merge_whatever_the_cost_for_testing ? MergeChoice::kAlways
                   : caller == CheckpointCaller::kThread              ? MergeChoice::kOffTheLock
                                                                      : MergeChoice::kCheaper;
  auto built = build_merged_snapshot(request);
  if (!built) {
    // Damage in the files the merge reads is recorded; under the policy
    // "continue" the intact graph in memory is then encoded instead, so the
    // store still gets a sound snapshot. Under "maintenance" the caller
    // records it and the store freezes.
    if (!is_damage(built.error()) || !request.root.damage_continue) return std::unexpected(std::move(built.error()));
    report_checkpoint_damage(s, built.error());
    return std::optional<CheckpointOutcome>();
  }
  MergeOutcome& m = *built;
  switch (m.kind) {
    case MergeOutcome::Kind::kMerged:
      return std::optional(CheckpointOutcome{std::move(m.listing), true, true});
    case MergeOutcome::Kind::kUpToDate: {
      KW_ASSIGN_OR_RETURN(const auto listings, read_snapshot_listings(s.root));
      KW_ASSIGN_OR_RETURN(auto existing, find_snapshot_at_commit(listings, m.commit, name));
      if (!existing) {
        return refusal(kWriteCheckpoint, StoreCause::kSnapshotExists,
                       "the snapshot at commit " + std::to_string(m.commit) + " vanished");
      }
      return std::optional(CheckpointOutcome{std::move(*existing), false, false});
    }
    case MergeOutcome::Kind::kTooLarge:
      base::emit_diagnostic({base::DiagnosticLevel::Debug, "knotwarden::store",
                             "checkpoint of " + s.root.display() + ": " + std::to_string(m.wal_bytes) +
                                 " WAL bytes since the last snapshot exceed the merge bound; the loaded graph is "
                                 "encoded instead",
                             {}});
      return std::optional<CheckpointOutcome>();
    case MergeOutcome::Kind::kEncodeCheaper:
      base::emit_diagnostic({base::DiagnosticLevel::Debug, "knotwarden::store",
                             "checkpoint of " + s.root.display() + ": " + std::to_string(m.wal_bytes) +
                                 " WAL bytes since the last snapshot against its " + std::to_string(m.base_bytes) +
                                 " stored bytes (" + std::to_string(m.touched_bytes) +
                                 " of them touched); encoding the loaded graph is cheaper than a merge",
                             {}});
      return std::optional<CheckpointOutcome>();
    case MergeOutcome::Kind::kNoSnapshot:
      return std::optional<CheckpointOutcome>();
  }
  return std::optional<CheckpointOutcome>();
}

}  // namespace

PersistResult<std::optional<SnapshotListing>> find_snapshot_at_commit(const std::vector<SnapshotListing>& listings,
                                                                    std::uint64_t commit, std::string_view name) {
  for (const SnapshotListing& l : listings) {
    if (l.commit_seq != commit) continue;
    if (name.empty() || name == l.name) return std::optional<SnapshotListing>(l);
    return refusal(kWriteCheckpoint, StoreCause::kSnapshotExists,
                   "a snapshot at commit " + std::to_string(commit) + " already exists" +
                       (l.name.empty() ? std::string() : " (named " + l.name + ")") + "; commit something first");
  }
  return std::optional<SnapshotListing>();
}

PersistResult<void> check_snapshot_name(const std::vector<SnapshotListing>& listings, std::string_view name) {
  if (name.empty()) return {};
  if (name.size() >= 256) return refusal(kWriteCheckpoint, StoreCause::kNameTooLong, "a snapshot name has at most 255 bytes");
  for (const SnapshotListing& l : listings) {
    if (l.name == name) {
      return refusal(kWriteCheckpoint, StoreCause::kNameTaken, "a snapshot named " + std::string(name) + " already exists");
    }
  }
  return {};
}

PersistResult<CheckpointOutcome> write_checkpoint(StoreShared& s, std::string_view name, bool sync_first,
                                                bool store_mu_held, CheckpointCaller caller) {
  std::unique_lock<std::mutex> store_lock;
  if (!store_mu_held) store_lock = std::unique_lock(s.store_mu);
  if (s.closed.load()) return refusal(kWriteCheckpoint, StoreCause::kClosed, "the store is closed");
  // Asked before anything is written: a snapshot put in place in a store
  // another process took would be that process's to complete or undo.
  KW_TRY(refuse_if_lock_taken(s, kWriteCheckpoint));
  if (sync_first) {
    graph::WriteGuard g(*s.graph);
    KW_TRY(synced_to(s, g->last_commit_seq()));
  }
  const std::uint64_t counted = s.wal_bytes.load();
  const std::uint64_t counted_records = s.wal_records.load();
  std::vector<std::uint64_t> had;
  {
    // Refusals that need no graph lock come before the snapshot is written.
    KW_ASSIGN_OR_RETURN(const auto listings, read_snapshot_listings(s.root));
    KW_ASSIGN_OR_RETURN(auto existing, find_snapshot_at_commit(listings, s.end->read().last_commit, name));
    if (existing) return CheckpointOutcome{std::move(*existing), false, false};
    KW_TRY(check_snapshot_name(listings, name));
    for (const SnapshotListing& l : listings) had.push_back(l.commit_seq);
  }
  // A snapshot that failed after its rename (its directory's sync) may be
  // on disk, and a later prune would trust it: the store stops, as after
  // any operation whose first lasting change went through. Only a snapshot
  // certainly not in place leaves the store writable.
  const auto stop_if_placed = [&](PE e) -> PE {
    auto now = list_snapshots(s.root);
    const bool placed =
        !now || std::any_of(now->begin(), now->end(), [&](const SnapshotEntry& n) {
          return std::find(had.begin(), had.end(), n.commit) == had.end();
        });
    return placed ? stop_after_step(s, kCheckpoint, "its snapshot was put in place", std::move(e)) : std::move(e);
  };
  std::uint32_t chunk_size = 0;
  {
    const std::lock_guard lock(s.state_mu);
    chunk_size = s.root_record.chunk_size;
  }
  const SnapshotOptions options = checkpoint_writer_options(s, chunk_size, name);
  auto merged = merge_checkpoint(s, options, name, caller);
  if (!merged) return std::unexpected(stop_if_placed(std::move(merged).error()));
  CheckpointOutcome out;
  if (*merged) {
    out = std::move(**merged);
  } else {
    auto written = write_loaded_graph_snapshot(s, options, name);
    if (!written) return std::unexpected(stop_if_placed(std::move(written).error()));
    out = std::move(*written);
  }
  if (!out.written) return out;

  s.rotate_segment.store(true);
  std::uint64_t current = s.wal_bytes.load();
  while (!s.wal_bytes.compare_exchange_weak(current, current >= counted ? current - counted : 0)) {
  }
  current = s.wal_records.load();
  while (!s.wal_records.compare_exchange_weak(current, current >= counted_records ? current - counted_records : 0)) {
  }
  s.set_records_due(out.listing.vertex_count + out.listing.edge_count);
  std::optional<PE> unrecorded;
  {
    graph::WriteGuard g(*s.graph);
    const std::lock_guard wal(s.wal_mu);
    if (!s.writer) {
      return refusal("record the checkpoint in the WAL", StoreCause::kJournalSyncFailed, "the store's journal is detached");
    }
    if (auto r = s.writer->write_checkpoint_record(out.listing.commit_seq, now_micros()); !r) {
      unrecorded = PE(PE::Store{"record the checkpoint in the WAL", StoreCause::kJournalSyncFailed, r.error()->message()});
    }
  }
  // (A failed record leaves the journal refusing commits meanwhile.)
  if (unrecorded) return std::unexpected(stop_after_step(s, kCheckpoint, "its snapshot was put in place", std::move(*unrecorded)));
  return out;
}

// ---- The checkpoint thread ----------------------------------------------------

// What the close waits on: the thread's body ends by setting `done`, after
// it dropped its share of the store.
struct ThreadExit {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

class CheckpointThread {
 public:
  explicit CheckpointThread(std::shared_ptr<ThreadExit> exit) : exit_(std::move(exit)) {}
  void join() {
    std::unique_lock lock(exit_->mu);
    exit_->cv.wait(lock, [&] { return exit_->done; });
  }

 private:
  std::shared_ptr<ThreadExit> exit_;
};

namespace {

// When the thread tries again after a failed attempt.
struct RetryAt {
  std::uint64_t wal_bytes = 0;
  std::uint64_t wal_records = 0;
  // None after damage, which no pause mends: only the WAL bound retries.
  std::optional<std::chrono::steady_clock::time_point> time;
};

void checkpoint_thread_main(std::shared_ptr<StoreShared> s) {
  // Set after a failure, none while the last attempt succeeded.
  std::optional<RetryAt> retry_at;
  std::chrono::milliseconds pause = kFirstRetryPause;
  // `began`: the WAL size (bytes, records) when the failed attempt began;
  // commits that came while it ran count toward the next one.
  const auto back_off = [&](std::pair<std::uint64_t, std::uint64_t> began, bool damaged) {
    retry_at = RetryAt{began.first + s->checkpoint_threshold * kFailedCheckpointBackoff,
                       s->checkpoint_records == 0 ? UINT64_MAX
                                                  : began.second + s->checkpoint_records * kFailedCheckpointBackoff,
                       std::nullopt};
    if (!damaged) {
      retry_at->time = std::chrono::steady_clock::now() + pause;
      pause = std::min(pause * 2, kLongestRetryPause);
    }
  };
  const auto retry_due = [&] {
    return s->wal_bytes.load() >= retry_at->wal_bytes || s->wal_records.load() >= retry_at->wal_records;
  };
  const auto failure_reported = [&] {
    const std::lock_guard lock(s->failure_mu);
    return s->last_checkpoint_failure.has_value();
  };
  bool again = false;
  while (true) {
    if (!again) {
      std::unique_lock lock(s->request_mu);
      if (retry_at) {
        // A request while the failed attempt ran is still pending: wait for
        // the pause, or a commit that passes the WAL bound.
        const auto retry = [&] { return s->stop || (s->requested && retry_due()); };
        if (retry_at->time) {
          s->request_cv.wait_until(lock, *retry_at->time, retry);
        } else {
          s->request_cv.wait(lock, retry);
        }
      } else {
        s->request_cv.wait(lock, [&] { return s->requested || s->stop; });
      }
      s->requested = false;
    }
    again = false;
    {
      const std::lock_guard lock(s->request_mu);
      if (s->stop) return;
    }
    // A failure still reported is retried even when the WAL is below its
    // bounds: another checkpoint may have shortened it between the thread's
    // decision and its attempt (which waited for the store's lock), and the
    // report would otherwise stand, with no retry, until enough commits come.
    if ((!s->checkpoint_due() && !failure_reported()) || s->read_frozen_marker() || s->closed.load()) {
      // Nothing to retry: the thread waits for the next commit that asks.
      retry_at.reset();
      pause = kFirstRetryPause;
      continue;
    }
    if (retry_at && !retry_due() && (!retry_at->time || std::chrono::steady_clock::now() < *retry_at->time)) continue;
    const std::pair<std::uint64_t, std::uint64_t> began{s->wal_bytes.load(), s->wal_records.load()};
    std::optional<std::string> failure;
    try {
      if (s->options.fault_hooks && s->options.fault_hooks->before_thread_attempt_for_testing) {
        s->options.fault_hooks->before_thread_attempt_for_testing();
      }
      auto r = write_checkpoint(*s, "", false, false, CheckpointCaller::kThread);
      if (r) {
        retry_at.reset();
        pause = kFirstRetryPause;
        again = r->written && !s->read_frozen_marker() && !s->closed.load() && s->checkpoint_due();
      } else {
        failure = r.error().message();
        base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store",
                               "the automatic checkpoint of " + s->root.display() + " failed: " + *failure, {}});
        report_checkpoint_damage(*s, r.error());
        back_off(began, is_damage(r.error()));
      }
    } catch (...) {
      failure = "the checkpoint stopped with an internal fault";
      base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store",
                             "the automatic checkpoint of " + s->root.display() + " failed: " + *failure, {}});
      // A fault of our own does not pass with time either.
      back_off(began, true);
    }
    const std::lock_guard lock(s->failure_mu);
    s->last_checkpoint_failure = std::move(failure);
  }
}

}  // namespace

std::shared_ptr<CheckpointThread> spawn_checkpoint_thread(std::shared_ptr<StoreShared> s, std::string* failure) {
  auto exit = std::make_shared<ThreadExit>();
  const bool started = base::os::spawn_detached_thread(
      "knotwarden-checkpoint", std::size_t{8} << 20, [s = std::move(s), exit]() mutable {
        checkpoint_thread_main(std::move(s));
        // checkpoint_thread_main dropped its share of the store on return.
        const std::lock_guard lock(exit->mu);
        exit->done = true;
        exit->cv.notify_all();
      });
  if (!started) {
    if (failure) *failure = "the system refused a new thread";
    return nullptr;
  }
  return std::make_shared<CheckpointThread>(std::move(exit));
}

void stop_checkpoint_thread(StoreShared& s, std::shared_ptr<CheckpointThread> t) {
  if (!t) return;
  {
    const std::lock_guard lock(s.request_mu);
    s.stop = true;
  }
  s.request_cv.notify_all();
  t->join();
}

}  // namespace knotwarden::persist
