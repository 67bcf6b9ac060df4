// StoreShared: the block an open store shares between its handle, the
// graph's journal hook, the "damage" commit hook and the checkpoint thread.
// Private to persist/store: the maintenance operations (checkpoints,
// verification, pruning, the damage list) live in their own files and
// reach the open store's state through it.
//
// Lock order: store_mu first; under it the graph's write lock; inside that
// files_mu; inside that wal_mu; inside that state_mu, or held_lock_mu.
// damage_mu, frozen_mu, request_mu and failure_mu are leaves: held alone,
// only while their field is read or set.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/persist/journal/journal_writer.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"
#include "knotwarden/persist/store/records/maintenance_report.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/records/store_options.hpp"

namespace knotwarden::persist {

class StoreWalFiles;

struct StoreShared {
  StoreShared();
  ~StoreShared();  // in store.cpp, where the WAL files' type is whole
  StoreShared(const StoreShared&) = delete;
  StoreShared& operator=(const StoreShared&) = delete;

  StoreOptions options;
  DirPath root;
  std::shared_ptr<graph::SharedGraph> graph;
  std::uint64_t fork_generation = base::os::fork_generation();

  // The store mutex: maintenance operations and the close, one at a time.
  std::mutex store_mu;
  // The files lock: an operation that moves and removes the store's files
  // in several steps (rollback, attic restore, prune) holds it from its
  // INTENT to its end (RootChange::begin), and verify() shares it, so that
  // it never reads the files halfway through one.
  std::shared_mutex files_mu;

  // The WAL lock and what it guards.
  std::mutex wal_mu;
  std::unique_ptr<StoreWalFiles> wal_files;  // guarded by wal_mu
  std::unique_ptr<JournalWriter> writer;     // guarded by wal_mu; null: detached
  std::shared_ptr<JournalEnd> end = std::make_shared<JournalEnd>();
  // The lock the Store holds, asked before every journaled write whether
  // it is still the store's; null once released. Set under wal_mu and
  // held_lock_mu both, so that a writer waiting for the graph's lock asks
  // it ahead of its commit (graph::CheckAhead) under held_lock_mu alone,
  // never holding up the commit under way, which takes wal_mu.
  const DirLockGuard* held_lock = nullptr;  // guarded by wal_mu or held_lock_mu (both to set)
  std::mutex held_lock_mu;

  // The store-state lock and the root record.
  mutable std::mutex state_mu;
  RootRecord root_record;  // guarded by state_mu

  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> wal_bytes{0};
  // Records appended since the last checkpoint, commits mostly. An open
  // replays every one of them at a cost of its own beside the bytes, so a
  // long run of small commits is bounded by their number.
  std::atomic<std::uint64_t> wal_records{0};
  std::atomic<bool> rotate_segment{false};

  // Damage found while open, in the order found; never shortened.
  mutable std::mutex damage_mu;
  std::vector<DamageEntry> damage_found;  // guarded by damage_mu
  // The first damage that froze the store (finder, problem count); set once.
  mutable std::mutex frozen_mu;
  std::optional<std::pair<std::string, std::uint64_t>> frozen;  // guarded by frozen_mu

  // The checkpoint thread's wake-up: level-triggered through `requested`.
  std::uint64_t checkpoint_threshold = 0;  // WAL bytes; 0: no automatic checkpoints
  std::uint64_t checkpoint_records = 0;    // WAL records; 0: bytes alone
  bool checkpoint_records_grow = false;    // see StoreOptions
  // The WAL records at which a checkpoint is due: checkpoint_records, or
  // with a growing bound the elements of the last snapshot when more.
  std::atomic<std::uint64_t> records_due{0};
  std::mutex request_mu;
  std::condition_variable request_cv;
  bool requested = false;  // guarded by request_mu
  bool stop = false;       // guarded by request_mu; set only by the close
  std::mutex failure_mu;
  std::optional<std::string> last_checkpoint_failure;  // guarded by failure_mu
  // Set when a multi-step operation failed halfway: every operation is
  // refused until a reopen completes or undoes it.
  std::optional<std::string> stop_reason;  // guarded by failure_mu
  // Set under failure_mu with stop_reason: a commit asks for the reason
  // only once a stop has one.
  std::atomic<bool> has_stop_reason{false};

  bool forked() const { return fork_generation != base::os::fork_generation(); }

  std::optional<std::pair<std::string, std::uint64_t>> read_frozen_marker() const {
    const std::lock_guard lock(frozen_mu);
    return frozen;
  }
  // Whether the replay an open would do now has passed the bounds of an
  // automatic checkpoint.
  bool checkpoint_due() const {
    if (checkpoint_threshold == 0) return false;
    return wal_bytes.load() >= checkpoint_threshold ||
           (checkpoint_records != 0 && wal_records.load() >= records_due.load());
  }
  // After a checkpoint (or the open) of a graph of `elements` vertices and
  // edges.
  void set_records_due(std::uint64_t elements) {
    records_due.store(checkpoint_records_grow ? std::max(checkpoint_records, elements) : checkpoint_records);
  }
  void wake_checkpoint_thread() {
    {
      const std::lock_guard lock(request_mu);
      requested = true;
    }
    request_cv.notify_all();
  }
};

}  // namespace knotwarden::persist
