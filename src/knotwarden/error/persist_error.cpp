/*
 * Turns persistence errors into readable text and exposes the error beneath them. Two tables
 * parallel to StoreCause give a refused store operation its code and its variant name, each looked
 * up by the enum's numeric value. PersistError::message visits the variant and builds one sentence
 * per alternative; a boxed BackupDamage and a nested GraphError supply their own text instead.
 * PersistError::source hands out the next link of the cause chain, which a renderer can follow
 * until it gets nullptr.
 */
#include "knotwarden/error/persist_error.hpp"

#include <array>

#include "knotwarden/error/internal/overloaded.hpp"
#include "knotwarden/error/internal/text.hpp"

namespace knotwarden::error {

using internal::cat;
using internal::dec;

namespace {
// Indexed by the numeric value of StoreCause, so the order must match the enum: kNameTaken is 2
// and picks "name_taken". The size is fixed by kStoreCauseCount. A surplus entry fails to compile,
// but a missing one compiles and leaves an empty view at the end, so a new cause needs the enum,
// the count and both tables changed together.
constexpr std::array<std::string_view, kStoreCauseCount> kStoreCauseCodes = {
    "closed",
    "lock_poisoned",
    "name_taken",
    "name_too_long",
    "snapshot_exists",
    "no_snapshot",
    "backup_running",
    "prune_running",
    "nothing_after_target",
    "unknown_attic_entry",
    "attic_lineage_changed",
    "changed_since_rollback",
    "attic_base_missing",
    "not_a_backup",
    "kept_snapshot_damaged",
    "copy_does_not_verify",
    "changed_concurrently",
    "journal_sync_failed",
    "missing_capability",
    "reload_failed",
    "stopped",
    "inside_store",
};
// Same order and same size as kStoreCauseCodes; each entry is the enumerator without its k.
constexpr std::array<std::string_view, kStoreCauseCount> kStoreCauseNames = {
    "Closed",
    "LockPoisoned",
    "NameTaken",
    "NameTooLong",
    "SnapshotExists",
    "NoSnapshot",
    "BackupRunning",
    "PruneRunning",
    "NothingAfterTarget",
    "UnknownAtticEntry",
    "AtticLineageChanged",
    "ChangedSinceRollback",
    "AtticBaseMissing",
    "NotABackup",
    "KeptSnapshotDamaged",
    "CopyDoesNotVerify",
    "ChangedConcurrently",
    "JournalSyncFailed",
    "MissingCapability",
    "ReloadFailed",
    "Stopped",
    "InsideStore",
};
}  // namespace

std::string_view store_cause_code(StoreCause cause) {
  const auto i = static_cast<std::size_t>(cause);
  // A value past the table, such as 22 cast to StoreCause, gives an empty view rather than a read
  // outside the array.
  return i < kStoreCauseCodes.size() ? kStoreCauseCodes[i] : std::string_view();
}

std::string_view store_cause_name(StoreCause cause) {
  const auto i = static_cast<std::size_t>(cause);
  return i < kStoreCauseNames.size() ? kStoreCauseNames[i] : std::string_view();
}

// Spells out only the first problem and counts the others. With side kBackup, backup "/b", a first
// problem {"wal/1", 40, "crc"} and one more, the middle reads "the backup /b does not verify:
// wal/1 at byte 40: crc (and 1 more problem(s))".
std::string BackupDamage::message() const {
  std::string first;
  // front() on an empty vector is undefined, so without problems `first` stays empty and the
  // sentence runs straight on to its ending.
  if (!problems.empty()) {
    const VerifyProblem& p = problems.front();
    // The test is for the presence of an offset, not for its value: a problem at offset 0 still
    // prints " at byte 0".
    first = cat(": ", p.path, p.offset ? cat(" at byte ", dec(*p.offset)) : "", ": ", p.reason);
  }
  // The size check also keeps the subtraction from wrapping round on an empty list.
  const std::string more =
      problems.size() > 1 ? cat(" (and ", dec(problems.size() - 1), " more problem(s))") : "";
  // The side decides which path is blamed. Only the kBackup text may say that the store is not
  // affected.
  if (side == Side::kBackup) {
    return cat("The backup stopped: the backup ", backup, " does not verify", first, more,
               "; nothing of this backup was kept, the store is not affected");
  }
  return cat("The backup stopped: the store ", store, " is damaged", first, more,
             "; nothing of the backup into ", backup, " was kept");
}

std::string PersistError::message() const {
  using PE = PersistError;
  // There is no catch-all lambda, so an alternative added to Variant needs its own text here.
  return std::visit(
      internal::Overloaded{
          [](const PE::Io& e) {
            return cat("I/O error while ", e.context, ": ", e.source.message());
          },
          [](const PE::Corrupt& e) {
            return cat("Corrupt ", e.location, " at byte ", dec(e.offset), ": ", e.reason);
          },
          [](const PE::UnsupportedVersion& e) {
            // The wording claims a newer writer, so this alternative fits only a `found` above
            // `supported`; OlderFormat below is the one for a lower version.
            return cat("Unsupported format version ", dec(e.found), " of the ", e.location,
                       ": written by a newer Knotwarden (this build reads up to version ",
                       dec(e.supported), ")");
          },
          [](const PE::MemoryBudget& e) {
            // Both branches are made string_view so that the conditional has one type and copies
            // nothing. An empty `what` with needed 10 and limit 5 gives "The snapshot needs about
            // 10 bytes in memory, more than the memory limit of 5 bytes".
            return cat("The ", e.what.empty() ? std::string_view("snapshot") : std::string_view(e.what),
                       " needs about ", dec(e.needed),
                       " bytes in memory, more than the memory limit of ", dec(e.limit), " bytes");
          },
          [](const PE::LineageMismatch& e) {
            return cat("Journal ", dec(e.journal), " belongs to graph ", e.found,
                       ", not to graph ", e.expected);
          },
          [](const PE::Gap& e) {
            return cat("Journal ", dec(e.journal), " at byte ", dec(e.offset),
                       ": expected commit ", dec(e.expected), ", found commit ", dec(e.found));
          },
          [](const PE::TargetNotReached& e) {
            return cat("Recovery target ", e.target, " not reached: ", e.reason);
          },
          [](const PE::Encode& e) { return cat("Cannot encode ", e.what, ": ", e.reason); },
          [](const PE::CommitTooLarge& e) {
            return cat("Commit ", dec(e.commit_seq),
                       " is too large for the journal: its uncompressed record body is ",
                       dec(e.bytes), " bytes, more than the limit of ", dec(e.limit),
                       " bytes per commit");
          },
          [](const PE::Poisoned& e) {
            return cat("The journal is poisoned by an earlier failure: ", e.reason);
          },
          [](const PE::Locked& e) {
            return cat("The store ", e.path, " is in use: another writer holds its lock");
          },
          [](const PE::NotAStore& e) {
            return cat(e.path, " is not a Knotwarden store: ", e.reason);
          },
          [](const PE::DirectoryNotEmpty& e) {
            return cat("Cannot create a store in ", e.path, ": the directory is not empty");
          },
          [](const PE::OlderFormat& e) {
            return cat("The store ", e.path, " has the older format version ", dec(e.found),
                       "; this build reads and writes only version ", dec(e.supported));
          },
          [](const PE::Store& e) { return cat("Cannot ", e.operation, ": ", e.reason); },
          [](const PE::Maintenance& e) {
            return cat("The store ", e.path, " is in maintenance mode: ", dec(e.damage),
                       " damaged item(s) were found when it was opened, so it is read-only");
          },
          [](const PE::ReadOnly& e) {
            return cat("The store ", e.path, " is read-only: ", e.reason);
          },
          [](const PE::IsBackup& e) {
            return cat(e.path, " is a backup (up to commit ", dec(e.commit_seq),
                       "): it opens read-only");
          },
          [](const PE::BackupRefused& e) { return cat("Cannot back up the store: ", e.reason); },
          [](const PE::BackupDamaged& e) {
            // An empty box has no damage to describe and gives an empty message instead of a null
            // dereference.
            return e.damage ? e.damage->message() : std::string();
          },
          [](const PE::DamageFound& e) {
            return cat("The store ", e.path, " is read-only: ", e.found_by,
                       " found damage on disk (", dec(e.problems),
                       " problem(s)) and its damage policy is \"maintenance\"");
          },
          [](const GraphError& e) { return e.message(); },
      },
      v_);
}

// The returned pointer refers into this error's own variant, or to what its graph error returns,
// so it must not be used after this error is destroyed or assigned to.
const ErrorCause* PersistError::source() const {
  if (const auto* e = get_if<Io>()) return &e->source;
  // Goes one link past the graph error: message() already returned that error's text, and naming
  // the graph error itself as the source would print the same text twice in a chain.
  if (const auto* e = get_if<GraphError>()) return e->source();
  return nullptr;
}

}  // namespace knotwarden::error
