// The Store facade's operations: each checks the store's state, takes the
// store mutex where the operation needs it, and calls the operation in its
// folder below, over the store's shared block.
#include <mutex>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/persist/store/backup/backup.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/internal/store_shared.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/lineage/fork.hpp"
#include "knotwarden/persist/store/lineage/rollback.hpp"
#include "knotwarden/persist/store/maintenance/compaction.hpp"
#include "knotwarden/persist/store/maintenance/prune.hpp"
#include "knotwarden/persist/store/records/create_store.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/repair/internal/repair_scan.hpp"
#include "knotwarden/persist/store/repair/repair.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::StoreCause;

// A backup opened read-only refuses every commit made on its graph.
class BackupCommitGuard final : public graph::CommitHook {
 public:
  BackupCommitGuard(std::string path, std::uint64_t commit) : path_(std::move(path)), commit_(commit) {}
  std::string_view name() const override { return "backup"; }
  graph::HookStatus before_commit(const graph::ChangeSet&) override { return refuse(); }
  void after_commit(const graph::ChangeSet&) override {}
  void after_rollback(const graph::RollbackReason&) override {}
  graph::HookStatus mark(const graph::MarkRecord&) override { return refuse(); }

 private:
  graph::HookStatus refuse() const {
    return std::unexpected(error::CausePtr(std::make_unique<PE>(PE::IsBackup{path_, commit_})));
  }
  std::string path_;
  std::uint64_t commit_;
};

}  // namespace

PersistResult<BackupReport> Store::backup(const DirPath& target, bool full, bool from_memory) {
  if (shared_->forked()) return std::unexpected(check_store_state(kBackUpOperation).error());
  if (shared_->closed.load() && !maintenance_ && !backup_marker_) {
    return std::unexpected(PE(PE::Store{kBackUpOperation, StoreCause::kClosed, "the store is closed"}));
  }
  // A target inside the store would copy the store into itself, and a
  // prune or a rollback of it would delete the backup.
  if (target.dir == shared_->root.dir || path_inside_store(shared_->root.display(), target.display())) {
    return backup_refused("the backup directory " + target.display() + " is inside the store " + shared_->root.display() +
                   ": back up into a directory outside it");
  }
  // A file that is no single-file store counts as a directory that is
  // not empty.
  if (auto k = target.dir->kind(target.rel); !k) {
    if (auto refused = file_target_refusal(target.display(), k.error(), full)) return std::unexpected(std::move(*refused));
  }
  const std::lock_guard lock(shared_->store_mu);
  if (from_memory) {
    if (backup_marker_) return std::unexpected(PE(PE::IsBackup{shared_->root.display(), backup_marker_->first}));
    if (maintenance_) {
      const std::string p = shared_->root.display();
      return backup_refused("the store " + p +
                     " opened in maintenance mode: its graph in memory is the state salvaged from donors, not a "
                     "verified one. Build a repaired copy instead: store.repair_to(new_path)");
    }
    if (damage_found().empty()) {
      return backup_refused("a backup from memory is only for a store whose files are damaged, and no damage was found in " +
                     shared_->root.display() +
                     " while it is open: back up normally (store.backup(path); it reads every checksum and, when it finds "
                     "damage, says so; then a backup from memory is possible)");
    }
    return backup_from_memory(*shared_, target, full);
  }
  std::optional<BackupWalEnd> end;
  if (!maintenance_ && !backup_marker_) {
    const auto p = shared_->end->read();
    end = BackupWalEnd{p.segment, p.offset, p.last_commit};
  }
  auto r = backup_store_dir(shared_->root, target, end, full);
  if (r || maintenance_ || backup_marker_) return r;
  const auto* d = r.error().get_if<PE::BackupDamaged>();
  if (d == nullptr || d->damage->side != error::BackupDamage::Side::kStore) return r;
  // Damage of the store's own files found by the backup is damage found
  // while open: the damage policy applies, and the graph in memory,
  // still intact, can be saved by a backup from memory.
  error::BackupDamage noted = *d->damage;
  persist::record_damage_found(*shared_, "backup", noted.problems);
  noted.from_memory = true;
  return std::unexpected(PE(PE::BackupDamaged{error::Boxed<error::BackupDamage>(std::move(noted))}));
}

PersistResult<BackupMarker> Store::restore_backup(const DirPath& dir) { return restore_backup_dir(dir); }

PersistResult<CompactionAdvice> Store::compaction_advice(const CompactionThresholds& thresholds) const {
  std::optional<std::string> not_writable;
  if (auto r = check_store_state(kCompactOperation); !r) not_writable = r.error().message();
  return compaction_advice_of(shared_->root, thresholds, std::move(not_writable));
}

PersistResult<CompactReport> Store::compact() {
  KW_TRY(check_store_state(kCompactOperation));
  std::uint64_t now = 0;
  {
    graph::ReadGuard g(*shared_->graph);
    now = g->last_commit_seq();
  }
  const std::lock_guard lock(shared_->store_mu);
  if (closed()) return std::unexpected(PE(PE::Store{kCompactOperation, error::StoreCause::kClosed, "the store is closed"}));
  CompactReport out;
  KW_ASSIGN_OR_RETURN(out.prune, prune_store(*shared_, now));
  // A directory store has no container to rewrite: the prune is all. The
  // rewrite holds the container's own lock, so commits wait for it.
  auto rewritten = shared_->root.dir->compact();
  if (!rewritten) return std::unexpected(io_error("compacting the store", std::move(rewritten).error()));
  out.rewritten = *rewritten;
  return out;
}

PersistResult<std::shared_ptr<Store>> Store::open_backup(const DirPath& dir, const StoreOptions& options) {
  // No lock holds a backup's folder: the hold does, so that the root, the
  // intent and the state all come from the folder the path named first.
  const auto hold = hold_target(dir);
  KW_TRY(read_root_copies(dir));
  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(dir));
  if (picked.record.version > kRootFormatVersion) {
    return std::unexpected(PE(PE::UnsupportedVersion{"store " + dir.display(), picked.record.version, kRootFormatVersion}));
  }
  if (!picked.record.backup_marker) {
    return std::unexpected(PE(PE::NotAStore{
        dir.display(), "it is a store, not a backup (it has no backup marker): open it with Store.open"}));
  }
  const auto [commit, taken_at] = *picked.record.backup_marker;
  // An increment cut short leaves commits past the marker in the WAL until
  // the next backup, restore or prune of the directory undoes it: the
  // backup is what its marker says, as a restore makes it.
  KW_ASSIGN_OR_RETURN(const auto pending, read_intent_file(dir));
  KW_ASSIGN_OR_RETURN(LoadedState state, load_state_at(dir, RecoveryTarget{RecoveryTarget::CommitSeq{commit}}, options));
  auto shared = std::make_shared<StoreShared>();
  shared->options = options;
  shared->root = dir;
  shared->root_record = std::move(picked.record);
  shared->graph = graph::SharedGraph::make();
  {
    graph::WriteGuard g(*shared->graph);
    g.graph() = std::move(state.graph);
    g->add_commit_hook(std::make_unique<BackupCommitGuard>(dir.display(), commit));
  }
  shared->closed.store(true);
  OpenReport report;
  report.commit_seq = state.commit_seq;
  report.clean_close = !pending;
  if (pending) {
    report.notes.push_back("the backup's last " + pending->op +
                           " was interrupted: shown as of its marker (commit " + std::to_string(commit) +
                           "); the next backup into it or its restore finishes or undoes it");
  }
  auto store = std::make_shared<Store>(std::move(shared), std::move(report), nullptr);
  store->backup_marker_ = std::pair{commit, static_cast<std::int64_t>(taken_at)};
  return store;
}

PersistResult<ForkOutcome> Store::fork(const RecoveryTarget& at, const DirPath& target) {
  if (shared_->forked()) return std::unexpected(check_store_state("fork the store").error());
  if (auto inside = new_store_inside(shared_->root, target, "fork the store", "the new store")) {
    return std::unexpected(std::move(*inside));
  }
  const std::lock_guard lock(shared_->store_mu);
  // Every commit made so far is in the files the fork reads.
  if (!shared_->closed.load()) KW_TRY(sync_wal(*shared_));
  return fork_store_dir(shared_->root, at, target);
}

PersistResult<PruneReport> Store::prune(std::uint64_t up_to) {
  KW_TRY(check_store_state(kPruneOperation));
  const std::lock_guard lock(shared_->store_mu);
  if (closed()) return std::unexpected(PE(PE::Store{kPruneOperation, StoreCause::kClosed, "the store is closed"}));
  return prune_store(*shared_, up_to);
}

PersistResult<RepairOutcome> Store::repair_to(const DirPath& target) {
  if (shared_->forked()) return std::unexpected(check_store_state("repair the store").error());
  if (auto inside = new_store_inside(shared_->root, target, "repair the store", "the repaired store")) {
    return std::unexpected(std::move(*inside));
  }
  const std::lock_guard lock(shared_->store_mu);
  // A store opened in maintenance mode serves the state a repair builds,
  // and while it holds its LOCK nothing changes the files that state came
  // from: it is written as it stands. Once closed, the files are read anew.
  if (repair_plan_ && lock_) {
    const auto hold = hold_target(target);
    KW_TRY(check_new_store_dir(target));
    const bool existed = target.dir->kind(target.rel).value_or(EntryKind::kMissing) != EntryKind::kMissing;
    auto lineage = [&] {
      const graph::ReadGuard g(*shared_->graph);
      return write_repaired_store(target, g.graph(), *repair_plan_, shared_->options);
    }();
    if (!lineage) return std::unexpected(std::move(lineage).error());
    return finish_repair(shared_->root, target, existed, *lineage, *repair_plan_);
  }
  // Every commit made so far is in the files the repair reads; a WAL that
  // cannot be synced (a journal poisoned by a failed write) says so here
  // instead of a repair that may miss commits the graph holds.
  if (!shared_->closed.load()) KW_TRY(sync_wal(*shared_));
  return repair_store_to(shared_->root, target, shared_->options);
}

PersistResult<VerifyReport> Store::verify() {
  if (shared_->forked()) return std::unexpected(check_store_state("verify the store").error());
  std::shared_lock files(shared_->files_mu);
  const auto position = shared_->end->read();
  std::optional<VerifyJournalEnd> end;
  if (!closed()) end = VerifyJournalEnd{position.segment, position.offset};
  // The root copies are read under the lock their rewrites hold, closed or
  // not: a close writes the clean close after its journal has ended.
  auto report = verify_store_dir(shared_->root, end, &shared_->state_mu);
  // Not damage, but what keeps the WAL growing: named beside the checks.
  if (auto failed = checkpoint_failure(); report && failed) {
    report->notes.push_back("warning: the last automatic checkpoint failed (" + *failed +
                            "): the WAL grows until a checkpoint succeeds");
  }
  if (!maintenance_) {
    if (report && !report->ok()) {
      std::vector<error::VerifyProblem> live = report->problems;
      std::erase_if(live, is_attic_problem);
      if (!live.empty()) persist::record_damage_found(*shared_, "verify", live);
    } else if (!report && report.error().get_if<PE::NotAStore>()) {
      persist::record_damage_found(*shared_, "verify", {problem_from_error(shared_->root, report.error())});
    }
  }
  return report;
}

PersistResult<RollbackOutcome> Store::rollback(const RecoveryTarget& target, bool delete_history) {
  KW_TRY(check_store_state(kRollBackOperation));
  const std::lock_guard lock(shared_->store_mu);
  KW_TRY(check_store_state(kRollBackOperation));
  return roll_back_store(shared_, target, delete_history);
}

PersistResult<std::vector<AtticListing>> Store::attic() const {
  // An entry that cannot be read hides none of the others: it is left out
  // of the list with a warning, and verify() reports it.
  std::vector<std::pair<std::string, PE>> unreadable;
  KW_ASSIGN_OR_RETURN(auto listed, list_attic(shared_->root, &unreadable));
  for (const auto& [id, e] : unreadable) {
    base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store",
                           "the attic entry " + id + " of " + shared_->root.display() +
                               " cannot be read and is not listed: " + e.message(),
                           {}});
  }
  return listed;
}

PersistResult<std::uint64_t> Store::attic_restore(std::string_view id) {
  KW_TRY(check_store_state(kRestoreEntryOperation));
  const std::lock_guard lock(shared_->store_mu);
  KW_TRY(check_store_state(kRestoreEntryOperation));
  return restore_attic_entry(shared_, id);
}

}  // namespace knotwarden::persist
