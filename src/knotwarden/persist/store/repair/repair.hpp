// Repairing a store into a new directory: the damage scan reads every file
// of the store and records each damaged item; the repaired state is the
// newest usable snapshot's intact chunks, each damaged id range taken from
// the newest older snapshot holding it intact rolled forward with the WAL
// (else reported lost), and then every readable commit after it replayed
// change by change (a change that does not apply as recorded makes its
// element diverged). It is written as a NEW store (its own store id and
// lineage, branched off the damaged store's chain) that must verify. The
// damaged store is only read. The report says what donors supplied and
// exactly what the repaired store lacks; it is lossless only when nothing
// was lost and nothing diverged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/persist/store/dir/store_dir.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/store_options.hpp"

namespace knotwarden::persist {

// Commits a repair could not carry over; an open range (no last) runs from
// `first` to wherever the damaged WAL ended.
struct LostCommits {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

struct RepairOutcome {
  std::uint64_t commit_seq = 0;
  bool lossless = false;
  std::vector<Mark> marks_not_carried;
  std::optional<std::uint64_t> lineage_approximate_before;
  // What the scan found, one problem per damaged item (its reason the
  // item's whole line, donor included).
  std::vector<error::VerifyProblem> damage;
  std::optional<std::uint64_t> from_snapshot;  // the base snapshot's commit
  std::string report;  // the text form
  // One line per damaged part that a donor supplied, and what is lost:
    // lossless exactly when the lost and diverged lists are empty.
  std::vector<std::string> repaired;
  std::vector<LostCommits> lost_commit_ranges;
  std::vector<std::string> lost_id_ranges;             // "vertex ids a..=b"
  std::vector<std::pair<std::string, bool>> lost_elements;  // id, is an edge
  // Elements whose state differs from what the damaged store last held: a
  // replayed change that did not apply as recorded (listed once each).
  struct Diverged {
    std::string id;
    bool edge = false;
    std::string reason;
    std::uint64_t commit = 0;
  };
  std::vector<Diverged> diverged;
  std::vector<std::string> notes;
};

// `dest` must be missing or empty and outside `store`.
PersistResult<RepairOutcome> repair_store_to(const DirPath& store, const DirPath& dest, const StoreOptions& options);

}  // namespace knotwarden::persist
