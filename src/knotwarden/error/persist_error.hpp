// PersistError: the error of files, journals and stores, with StoreCause
// (the code of a refused store operation) and BackupDamage. The persistence
// area builds these; they live here so that graph-file errors can nest them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/error/boxed.hpp"
#include "knotwarden/error/error_cause.hpp"
#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/record_members.hpp"

namespace knotwarden::error {

// Stored and handed to Python as a code; values are only ever appended.
enum class StoreCause : std::uint8_t {
  kClosed,
  kLockPoisoned,
  kNameTaken,
  kNameTooLong,
  kSnapshotExists,
  kNoSnapshot,
  kBackupRunning,
  kPruneRunning,
  kNothingAfterTarget,
  kUnknownAtticEntry,
  kAtticLineageChanged,
  kChangedSinceRollback,
  kAtticBaseMissing,
  kNotABackup,
  kKeptSnapshotDamaged,
  kCopyDoesNotVerify,
  kChangedConcurrently,
  kJournalSyncFailed,
  kMissingCapability,
  kReloadFailed,
  kStopped,
  kInsideStore,
};
inline constexpr int kStoreCauseCount = 22;

// The lower-case code given to Python ("closed", "lock_poisoned", ...).
std::string_view store_cause_code(StoreCause cause);
// The variant name ("Closed", "LockPoisoned", ...), its diagnostic form.
std::string_view store_cause_name(StoreCause cause);

struct VerifyProblem {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::string reason;
};

struct BackupDamage {
  enum class Side : std::uint8_t { kStore, kBackup };
  Side side = Side::kStore;
  std::string store;   // the store's display path
  std::string backup;  // the backup path as the caller gave it
  std::vector<VerifyProblem> problems;
  bool from_memory = false;

  std::string message() const;
};

class PersistError final : public ErrorCause {
 public:
  struct Io {
    std::string_view context;  // a gerund phrase: "writing a store file"
    OsError source;
  };
  struct Corrupt {
    std::string location;
    std::uint64_t offset = 0;
    std::string reason;
  };
  struct UnsupportedVersion {
    std::string location;
    std::uint32_t found = 0;
    std::uint32_t supported = 0;
  };
  struct MemoryBudget {
    std::uint64_t needed = 0;
    std::uint64_t limit = 0;
    // What needs it, after "The ": empty for a snapshot; a journal's
    // record names its commit, its journal and its offset.
    std::string what;
  };
  struct LineageMismatch {
    std::uint64_t journal = 0;
    std::string expected;
    std::string found;
  };
  struct Gap {
    std::uint64_t journal = 0;
    std::uint64_t offset = 0;
    std::uint64_t expected = 0;
    std::uint64_t found = 0;
  };
  struct TargetNotReached {
    std::string target;
    std::string reason;
  };
  struct Encode {
    std::string what;
    std::string reason;
  };
  struct CommitTooLarge {
    std::uint64_t commit_seq = 0;
    std::uint64_t bytes = 0;
    std::uint64_t limit = 0;
  };
  struct Poisoned {
    std::string reason;
  };
  struct Locked {
    std::string path;
  };
  struct NotAStore {
    std::string path;
    std::string reason;
  };
  struct DirectoryNotEmpty {
    std::string path;
  };
  struct OlderFormat {
    std::string path;
    std::uint32_t found = 0;
    std::uint32_t supported = 0;
  };
  struct Store {
    std::string_view operation;  // a verb phrase: "write the snapshot"
    StoreCause cause = StoreCause::kClosed;
    std::string reason;
  };
  struct Maintenance {
    std::string path;
    std::uint64_t damage = 0;
  };
  struct ReadOnly {
    std::string path;
    std::string reason;
  };
  struct IsBackup {
    std::string path;
    std::uint64_t commit_seq = 0;
  };
  struct BackupRefused {
    std::string reason;
  };
  struct BackupDamaged {
    Boxed<BackupDamage> damage;
  };
  struct DamageFound {
    std::string path;
    std::string found_by;
    std::uint64_t problems = 0;
  };
  // Graph nests GraphError directly.

  // Alternatives in tag order.
  using Variant =
      std::variant<Io, Corrupt, UnsupportedVersion, MemoryBudget, LineageMismatch, Gap,
                   TargetNotReached, Encode, CommitTooLarge, Poisoned, Locked, NotAStore,
                   DirectoryNotEmpty, OlderFormat, Store, Maintenance, ReadOnly, IsBackup,
                   BackupRefused, BackupDamaged, DamageFound, GraphError>;

  KW_ERROR_RECORD_MEMBERS(PersistError)
  ~PersistError() override;

  std::string message() const override;
  // The OS error of Io, the graph error's source for Graph, else nullptr.
  const ErrorCause* source() const override;
  std::unique_ptr<ErrorCause> clone_cause() const override;

 private:
  Variant v_;
};

}  // namespace knotwarden::error
