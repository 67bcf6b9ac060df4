// Pruning: the snapshots and WAL segments that only targets before a commit
// need are removed; the two newest snapshots always stay, and so does
// everything an attic entry continues from or a kept manifest references.
// The removal list is written to INTENT before the first file goes, so an
// interrupted prune is completed by the next read-write open.
//
// Also the attic listings the prune, verification and the compaction
// estimate share: the entries of attic/ (each attic/<id>/ with its ATTIC
// record) and the snapshots they hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

// The operation's name in its refusals.
inline constexpr std::string_view kPruneOperation = "prune the store";

struct AtticEntry {
  std::string id;
  DirPath dir;
  std::uint64_t base_snapshot = 0;  // the store snapshot the entry continues from
};
// attic/ missing is no entry; an entry whose ATTIC record cannot be read
// or names no base snapshot fails the listing (a prune must not guess what
// an entry needs).
PersistResult<std::vector<AtticEntry>> list_attic_entries(const DirPath& store);
// Every snapshot directory held in the attic: entries in order, each
// entry's oldest first.
PersistResult<std::vector<DirPath>> list_attic_snapshots(const DirPath& store);

struct PruneReport {
  std::vector<std::uint64_t> snapshots_removed;
  std::vector<std::uint64_t> segments_removed;
  std::vector<std::string> held_by_attic;
  std::vector<std::string> kept_files;
  std::vector<std::string> marks_unreachable;
  std::uint64_t kept_from = 0;
  // The bytes of the files removed, measured before they went.
  std::uint64_t bytes_removed = 0;
};

// The bytes of a file, or of every file below a directory; what cannot be
// measured counts 0.
std::uint64_t tree_bytes(const DirPath& p);

// The dry run of a prune: what it would remove and how many bytes that is.
PersistResult<std::pair<PruneReport, std::uint64_t>> estimate_prune(const DirPath& store, std::uint64_t up_to);

struct StoreShared;
// The removal itself; the caller holds the store's mutex and has run its
// state check. A failure once the removal list is recorded stops the store.
[[nodiscard]] PersistResult<PruneReport> prune_store(StoreShared& s, std::uint64_t up_to);

}  // namespace knotwarden::persist
