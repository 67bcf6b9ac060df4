// What an open store records about damage in its own files: the damage list
// (one DamageEntry per finding operation: "verify", "backup",
// "checkpoint"), and the maintenance report of a store opened in
// maintenance mode (DamageReport, shown by store.maintenance).
//
// The damage policy decides what a finding does: "maintenance" freezes the
// store read-only at once (the first finding stays the freeze's reason);
// "continue" only records it. Damage under attic/ is history moved aside
// and never touches the store's state, so it is not recorded.
//
// Plain values; record_damage_found (store.cpp's neighbours) is the only
// writer of the list and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/error/persist_error.hpp"

namespace knotwarden::persist {

using error::VerifyProblem;

struct DamageEntry {
  std::string found_by;
  std::vector<VerifyProblem> problems;
  std::uint64_t at = 0;  // microseconds since the Unix epoch
};

// "{path}: {reason}", the form the Python layer shows.
std::string problem_text(const VerifyProblem& p);

// Where a repair takes a damaged item's content from.
struct Donor {
  struct OtherCopy {};
  struct IntactData {};
  struct SnapshotPlusWal {
    std::uint64_t snapshot = 0;
    std::uint64_t last_commit = 0;
  };
  struct NotNeeded {
    std::uint64_t snapshot = 0;
  };
  // The marks index: the WAL's mark records are the authority it is
  // rebuilt from.
  struct WalMarkRecords {};
  std::variant<OtherCopy, IntactData, SnapshotPlusWal, NotNeeded, WalMarkRecords> kind;
};

// The two WAL kinds lose no commit unless the item names commits.
enum class DamagedItemKind : std::uint8_t {
  kRootFile,
  kSnapshot,
  kWalSegmentHeader,
  kWalRecordPayload,
  kWalRecord,
  kMarks,
  kStore,  // the store as a whole (the open's own error)
};

struct IdRange {
  bool edges = false;
  std::string first;
  std::string last;
};

struct DamagedItem {
  std::optional<std::uint64_t> offset;
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> commits;
  std::optional<Donor> donor;
  std::string path;
  std::string reason;
  std::optional<IdRange> ids;
  DamagedItemKind kind = DamagedItemKind::kStore;
};

struct DamageReport {
  std::optional<std::uint64_t> readable_snapshot;
  std::optional<std::uint64_t> lineage_approximate_before;
  std::vector<DamagedItem> items;
  std::vector<std::string> notes;
  std::uint64_t commit = 0;
};

// One line of the report without its "  DAMAGE " lead.
std::string damaged_item_text(const DamagedItem& item);
// The whole report, every line ending in a line feed.
std::string damage_report_text(const DamageReport& report);

}  // namespace knotwarden::persist
