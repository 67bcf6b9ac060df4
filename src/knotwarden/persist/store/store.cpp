#include "knotwarden/persist/store/store.hpp"

#include <mutex>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/store/checkpoint/internal/checkpoint.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/internal/store_core.hpp"
#include "knotwarden/persist/store/core/root_change.hpp"
#include "knotwarden/persist/store/dir/single_file_container.hpp"
#include "knotwarden/persist/store/records/create_store.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/recovery/interrupted_operation.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::StoreCause;

}  // namespace

// ---- Opening ------------------------------------------------------------------

PersistResult<std::shared_ptr<Store>> Store::open(const DirPath& root, const StoreOptions& options) {
  // What is read before the lock comes from the folder the lock then
  // holds, whatever the path names meanwhile.
  const auto hold = hold_target(root);
  // A container file that cannot be read says why before anything else
  // asks it for a name.
  if (auto k = root.dir->kind(root.rel); !k) {
    // A file that is no container (a snapshot, any other file) is no
    // store, and no I/O failure either.
    const std::string text = k.error().message();
    if (k.error().code() == kNotAStoreFile) {
      return std::unexpected(PE(PE::NotAStore{root.display(), "it is " + text}));
    }
    return std::unexpected(io_error("opening the store", std::move(k).error()));
  }
  // A store that a newer build wrote is refused before anything is locked.
  KW_TRY(read_root_copies(root));
  const bool has_graph = root.join("GRAPH").exists() || root.join("GRAPH.copy").exists();
  // A container cut short can lose the records that made GRAPH: it is a
  // damaged store, not none (its own problems say so).
  if (!has_graph && root.dir->problems().first.empty()) {
    return std::unexpected(PE(PE::NotAStore{root.display(), "it has no GRAPH file"}));
  }
  KW_ASSIGN_OR_RETURN(std::unique_ptr<DirLockGuard> lock, lock_store_dir(root));
  OpenReport report;
  auto [container_problems, container_notes] = root.dir->problems();
  report.notes = std::move(container_notes);
  if (!container_problems.empty()) {
    // The container serves what it read up to the damage, read-only: the
    // store opens in maintenance mode over that, as a directory store does.
    std::string joined;
    for (const std::string& p : container_problems) joined += (joined.empty() ? "" : "; ") + p;
    const PE damaged(PE::Corrupt{root.display(), 0, "the container is damaged: " + joined});
    return open_in_maintenance(root, options, std::move(lock), std::move(report), damaged);
  }
  auto opened = open_locked(root, options, lock, report);
  // An INTENT that cannot be read or carried out fails the open with the
  // store left as it was: what the operation changed is unknown, so no
  // state read beside it is one the store holds.
  const auto* corrupt = opened ? nullptr : opened.error().get_if<PE::Corrupt>();
  if (opened || !damage_at_open(opened.error()) || (corrupt != nullptr && corrupt->location == "INTENT")) return opened;
  // Damage keeps the store readable: it opens read-only in maintenance
  // mode, the LOCK still held, and says what it found.
  return open_in_maintenance(root, options, std::move(lock), std::move(report), opened.error());
}

PersistResult<std::shared_ptr<Store>> Store::open_locked(const DirPath& root, const StoreOptions& options,
                                                       std::unique_ptr<DirLockGuard>& lock, OpenReport& report) {
  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(root));
  RootRecord record = std::move(picked.record);
  report.root_note = std::move(picked.note);
  report.clean_close = record.closed_cleanly;
  if (record.version > kRootFormatVersion) {
    return std::unexpected(PE(PE::UnsupportedVersion{"store " + root.display(), record.version, kRootFormatVersion}));
  }
  if (record.backup_marker) return std::unexpected(PE(PE::IsBackup{root.display(), record.backup_marker->first}));
  KW_ASSIGN_OR_RETURN(const auto intent, read_intent_file(root));
  if (intent) {
    KW_TRY(complete_interrupted_operation(root, *intent));
    report.completed_operation = intent->op;
    KW_ASSIGN_OR_RETURN(PickedRoot again, read_root_file(root));
    record = std::move(again.record);
  }
  KW_ASSIGN_OR_RETURN(report.temporaries_removed, remove_temporary_snapshots(root));
  if (record.refused_record) {
    const auto [segment, offset] = *record.refused_record;
    KW_ASSIGN_OR_RETURN(report.refused_cut, cut_refused_records(root, segment, offset));
    record.refused_record.reset();
    if (record.newest_segment && *record.newest_segment > segment) record.newest_segment = segment;
  }
  KW_ASSIGN_OR_RETURN(Recovery rec, recover_wal_tail(root, options, record, report));
  for (std::string& line : check_manifest_copies(root)) report.notes.push_back(std::move(line));
  KW_ASSIGN_OR_RETURN(const std::vector<Mark> marks,
                      load_or_rebuild_marks(root, rec.segments, rec.marks_met, options.max_value_depth, report));

  auto shared = std::make_shared<StoreShared>();
  shared->options = options;
  shared->root = root;
  shared->root_record = std::move(record);
  shared->graph = graph::SharedGraph::make();
  shared->graph->set_check_ahead(make_store_check_ahead(shared));
  {
    graph::WriteGuard g(*shared->graph);
    g.graph() = std::move(rec.graph);
    KW_TRY(start_wal_writer(*shared, g.graph(), rec, marks));
    if (auto r = g->register_journal(make_store_journal(shared)); !r) {
      return std::unexpected(PE(error::GraphError::Unsupported{"a second journal on one graph"}));
    }
    g->add_commit_hook(make_damage_hook(shared));
  }
  shared->checkpoint_threshold = options.checkpoint_threshold;
  shared->checkpoint_records = options.checkpoint_records;
  shared->checkpoint_records_grow = options.checkpoint_records_grow;
  {
    graph::ReadGuard g(*shared->graph);
    shared->set_records_due(g->live_vertex_count() + g->live_edge_count());
  }
  {
    const std::lock_guard state(shared->state_mu);
    shared->root_record.closed_cleanly = false;
    KW_TRY(RootChange::without_intent(root).publish({}, &shared->root_record));
  }
  auto store = std::make_shared<Store>(std::move(shared), std::move(report), std::move(lock));
  store->start_checkpoint_thread();
  return store;
}

void Store::start_checkpoint_thread() {
  if (shared_->checkpoint_threshold == 0 || !shared_->options.checkpoint_thread_for_testing) return;
  std::string failure;
  checkpoint_thread_ = spawn_checkpoint_thread(shared_, &failure);
  if (checkpoint_thread_) {
    // What this open replayed is due already: the next open need not.
    if (shared_->checkpoint_due()) shared_->wake_checkpoint_thread();
    return;
  }
  std::string note = "the checkpoint thread could not be started (" + failure +
                     "): checkpoints are written only when asked for";
  base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store",
                         "the store " + shared_->root.display() + ": " + note, {}});
  report_.notes.push_back(std::move(note));
}

PersistResult<std::shared_ptr<Store>> Store::create(const DirPath& root, const StoreOptions& options) {
  graph::TraversalGraph empty;
  const std::vector<StoreLineage> lineage{{empty.lineage_id(), 0, now_micros()}};
  // The store opened is the one just made, not what its path names later.
  const auto hold = hold_target(root);
  KW_TRY(create_store_dir(root, empty, lineage, SnapshotOptions{}, options));
  return open(root, options);
}

Store::Store(std::shared_ptr<StoreShared> shared, OpenReport report, std::unique_ptr<DirLockGuard> lock)
    : shared_(std::move(shared)), report_(std::move(report)), lock_(std::move(lock)) {
  const std::lock_guard wal(shared_->wal_mu);
  const std::lock_guard held(shared_->held_lock_mu);
  shared_->held_lock = lock_.get();
}

void Store::release_lock() {
  {
    const std::lock_guard wal(shared_->wal_mu);
    const std::lock_guard held(shared_->held_lock_mu);
    shared_->held_lock = nullptr;
  }
  lock_.reset();
}

Store::~Store() {
  if (shared_->forked()) {
    // Nothing of the parent's store is touched here; the lock descriptor
    // was already dropped at the fork.
    shared_->held_lock = nullptr;
    (void)lock_.release();
    return;
  }
  if (auto r = close(); !r) {
    base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store",
                           "closing the store " + shared_->root.display() + " failed: " + r.error().message(), {}});
  }
}

std::shared_ptr<graph::SharedGraph> Store::graph() const { return shared_->graph; }
const DirPath& Store::root() const { return shared_->root; }
bool Store::closed() const { return shared_->closed.load(); }
bool Store::inherited_through_fork() const { return shared_->forked(); }
PE Store::refusal_after_fork(std::string_view operation) { return forked_refusal(operation).error(); }

std::string Store::damage_policy() const {
  const std::lock_guard lock(shared_->state_mu);
  return shared_->root_record.damage_continue ? "continue" : "maintenance";
}

U128 Store::store_id() const {
  const std::lock_guard lock(shared_->state_mu);
  return shared_->root_record.store_id;
}

Store::JournalPosition Store::read_journal_end() const {
  const auto p = shared_->end->read();
  return {p.segment, p.offset, p.last_commit};
}

PersistResult<void> Store::check_store_state(std::string_view operation) const {
  if (shared_->forked()) return forked_refusal(operation);
  if (maintenance_) return std::unexpected(PE(PE::Maintenance{shared_->root.display(), maintenance_->items.size()}));
  if (backup_marker_) return std::unexpected(PE(PE::IsBackup{shared_->root.display(), backup_marker_->first}));
  if (const auto frozen = shared_->read_frozen_marker()) {
    return std::unexpected(PE(PE::DamageFound{shared_->root.display(), frozen->first, frozen->second}));
  }
  {
    const std::lock_guard lock(shared_->failure_mu);
    if (shared_->stop_reason) return store_refusal(operation, StoreCause::kStopped, *shared_->stop_reason);
  }
  if (shared_->closed.load()) return store_refusal(operation, StoreCause::kClosed, "the store is closed");
  return {};
}

void Store::record_damage_found(std::string_view found_by, std::vector<error::VerifyProblem> problems) {
  persist::record_damage_found(*shared_, found_by, std::move(problems));
}

PersistResult<Mark> Store::mark(std::string_view name) {
  KW_TRY(check_store_state("set a mark"));
  KW_ASSIGN_OR_RETURN(const std::vector<Mark> all, load_marks(shared_->root));
  const auto same = std::find_if(all.begin(), all.end(), [&](const Mark& m) { return m.name == name; });
  if (same != all.end()) {
    KW_ASSIGN_OR_RETURN(const std::vector<Mark> kept, marks_in_history(shared_->root));
    if (std::any_of(kept.begin(), kept.end(), [&](const Mark& m) { return m.name == name; })) {
      return store_refusal("set a mark", StoreCause::kNameTaken,
                           "the mark '" + std::string(name) + "' already exists (at commit " +
                               std::to_string(same->commit_seq) + ")");
    }
    {
      return store_refusal("set a mark", StoreCause::kNameTaken,
                           "the name " + std::string(name) + " belongs to the mark at commit " +
                               std::to_string(same->commit_seq) +
                               ", whose history a prune removed; mark names stay unique along the store's whole "
                               "history");
    }
  }
  auto m = shared_->graph->mark(name);
  if (!m) {
    if (const auto* ge = m.error()->get_if<error::GraphError>()) return std::unexpected(PE(*ge));
    return std::unexpected(PE(error::GraphError::MarkUnavailable{m.error()->message()}));
  }
  return std::move(*m);
}

PersistResult<std::vector<Mark>> Store::marks() const { return marks_in_history(shared_->root); }

PersistResult<std::vector<SnapshotListing>> Store::snapshots() const { return read_snapshot_listings(shared_->root); }

PersistResult<SnapshotListing> Store::checkpoint(std::string_view name) {
  KW_TRY(check_store_state("write a checkpoint"));
  auto r = write_checkpoint(*shared_, name, true);
  if (!r) {
    report_checkpoint_damage(*shared_, r.error());
    return std::unexpected(std::move(r).error());
  }
  {
    const std::lock_guard lock(shared_->failure_mu);
    shared_->last_checkpoint_failure.reset();
  }
  return std::move(r->listing);
}

std::optional<std::string> Store::checkpoint_failure() const {
  const std::lock_guard lock(shared_->failure_mu);
  return shared_->last_checkpoint_failure;
}

std::vector<DamageEntry> Store::damage_found() const {
  const std::lock_guard lock(shared_->damage_mu);
  return shared_->damage_found;
}

// True while the store refuses every commit for a recorded failure: damage
// that froze it, an operation stopped half-way, or a journal that a failed
// write or sync stopped.
bool Store::frozen_by_damage() const {
  if (shared_->read_frozen_marker().has_value()) return true;
  {
    const std::lock_guard lock(shared_->failure_mu);
    if (shared_->stop_reason) return true;
  }
  const std::lock_guard wal(shared_->wal_mu);
  return shared_->writer != nullptr && shared_->writer->poisoned();
}

namespace {

// The zeros grown ahead of the last record are no part of the WAL: a clean
// close leaves the segment ending at its last record.
PersistResult<void> cut_wal_growth(StoreShared& s) {
  const std::lock_guard lock(s.wal_mu);
  if (!s.writer || s.writer->poisoned()) return {};
  if (auto r = s.writer->cut_growth_and_sync(); !r) {
    return std::unexpected(io_error("cutting the WAL's unused tail", std::move(r).error()));
  }
  return {};
}

}  // namespace

PersistResult<void> Store::sync() {
  KW_TRY(check_store_state("sync the store"));
  return sync_wal(*shared_);
}

PersistResult<void> Store::close() {
  if (shared_->forked()) return forked_refusal("close the store");
  // Before the store mutex: a running automatic checkpoint holds it, and
  // the close waits for that checkpoint to end.
  stop_checkpoint_thread(*shared_, std::move(checkpoint_thread_));
  const std::lock_guard store_lock(shared_->store_mu);
  if (shared_->closed.load()) {
    // A store opened in maintenance mode was closed from the start: only
    // its LOCK is let go.
    release_lock();
    return {};
  }
  const bool frozen = shared_->read_frozen_marker().has_value();
  std::optional<std::string> poisoned;
  {
    const std::lock_guard wal(shared_->wal_mu);
    if (shared_->writer && shared_->writer->poisoned()) poisoned = shared_->writer->poisoned_reason();
  }
  if (poisoned) {
    // The journal stopped at an earlier failure, and every commit since was
    // refused: nothing is left to make durable, and no clean close can be
    // vouched for. The store is let go, the failure told once more; the
    // next open recovers from the files as they are.
    {
      graph::WriteGuard g(*shared_->graph);
      shared_->closed.store(true);
    }
    {
      const std::lock_guard wal(shared_->wal_mu);
      shared_->writer.reset();
    }
    release_lock();
    base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store",
                           "the store " + shared_->root.display() + " was closed after its journal stopped (" +
                               *poisoned + "); the commits refused since were not kept, and the next open "
                               "recovers from the files as they are",
                           {}});
    return {};
  }
  if (auto ours = refuse_if_lock_taken(*shared_, "close the store"); !ours) {
    // Another process may own the files now: no checkpoint, no cut of the
    // WAL's tail and no clean close are written for it to find. The store
    // stopped as a commit would have stopped it.
    release_lock();
    base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store",
                           "the store " + shared_->root.display() + " was closed without a clean close: " +
                               ours.error().message(),
                           {}});
    return {};
  }
  PersistResult<void> result;
  // The thread may have been outrun by a burst of commits (one checkpoint
  // of a large graph spans many of them): the close catches up, so that
  // the next open's replay stays within the thread's bounds.
  const bool due = !frozen && shared_->checkpoint_due();
  if ((shared_->options.checkpoint_at_close || due) && !frozen) {
    if (auto c = write_checkpoint(*shared_, "", true, true); !c) {
      report_checkpoint_damage(*shared_, c.error());
      bool stopped = false;
      {
        const std::lock_guard lock(shared_->failure_mu);
        stopped = shared_->stop_reason.has_value();
      }
      if (shared_->options.checkpoint_at_close || stopped) {
        result = std::unexpected(std::move(c).error());
      } else {
        // As the thread's own failures: the WAL still holds every commit,
        // and the close goes on to make it durable; the next open replays.
        // The caller hears of it beside the diagnostic, which nobody may
        // be listening to.
        close_warning_ = "the checkpoint at the close of " + shared_->root.display() + " failed: " +
                         c.error().message() + "; the next open replays the WAL";
        base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store", *close_warning_, {}});
      }
    } else {
      const std::lock_guard lock(shared_->failure_mu);
      shared_->last_checkpoint_failure.reset();
    }
  }
  {
    graph::WriteGuard g(*shared_->graph);
    if (auto r = sync_wal(*shared_); !r) {
      result = store_refusal("close the store", StoreCause::kJournalSyncFailed, r.error().message());
    } else if (auto cut = cut_wal_growth(*shared_); !cut) {
      result = store_refusal("close the store", StoreCause::kJournalSyncFailed, cut.error().message());
    }
    shared_->closed.store(true);
  }
  std::uint64_t last = 0;
  {
    graph::ReadGuard g(*shared_->graph);
    last = g->last_commit_seq();
  }
  // A store frozen by damage keeps its files as they were found: the next
  // open looks at them afresh, and no clean close vouches for them.
  if (result && !frozen) {
    const std::lock_guard state(shared_->state_mu);
    shared_->root_record.closed_cleanly = true;
    shared_->root_record.clean_close_commit = last;
    result = RootChange::without_intent(shared_->root).publish({}, &shared_->root_record);
  }
  {
    const std::lock_guard wal(shared_->wal_mu);
    shared_->writer.reset();
  }
  release_lock();
  return result;
}

}  // namespace knotwarden::persist
