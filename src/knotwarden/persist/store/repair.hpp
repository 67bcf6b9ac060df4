// Repairing a store into a new directory: the damage scan (verification's
// problems), the newest snapshot as the base when it loads, else the newest
// older one that does as the donor of the base's damaged parts, rolled
// forward with the WAL; then the WAL after it replayed up to the last
// commit of an unbroken run of readable records, written as a NEW store (a
// new store id, the same graph and lineage) that must verify. The damaged
// store is only read. The report says what donors supplied and exactly
// what the repaired store lacks; it is lossless only when nothing was
// dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/persist/store/marks_file.hpp"
#include "knotwarden/persist/store/store_dir.hpp"
#include "knotwarden/persist/store/store_options.hpp"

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
  std::vector<error::VerifyProblem> damage;  // what the scan found
  std::optional<std::pair<std::uint64_t, std::uint64_t>> lost_commits;  // first and last known lost
  std::uint64_t last_known_commit = 0;
  std::optional<std::uint64_t> from_snapshot;
  std::string report;  // the text form
  // One line per damaged part that a donor supplied, and what is lost:
  // lossless exactly when the lost and diverged lists are empty.
  std::vector<std::string> repaired;
  std::vector<LostCommits> lost_commit_ranges;
  std::vector<std::string> lost_id_ranges;             // "vertex ids a..=b"
  std::vector<std::pair<std::string, bool>> lost_elements;  // id, is an edge
  std::vector<std::string> notes;
};

// `dest` must be missing or empty and outside `store`.
StoreResult<RepairOutcome> repair_store_to(const DirPath& store, const DirPath& dest, const StoreOptions& options);

}  // namespace knotwarden::persist
