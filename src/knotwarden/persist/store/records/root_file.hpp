// The root file of a store, GRAPH, kept twice (GRAPH.copy is written first,
// then GRAPH) so that an interrupted rewrite leaves one intact copy: what
// the store is (lineage, identity, damage policy) and the positions recovery
// needs. The format (KNWDGRPH) is described in docs/formats/store.md.
//
// Plain values and functions; the open store changes its record only under
// its store-state lock, so two writers never interleave the copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {


inline constexpr std::uint32_t kRootFormatVersion = 2;
inline constexpr std::uint64_t kRootFileLimit = 67108864;

struct StoreLineage {
  U128 lineage = 0;
  std::uint64_t base_commit = 0;
  std::uint64_t started_at = 0;
  friend bool operator==(const StoreLineage&, const StoreLineage&) = default;
};

struct RootRecord {
  std::optional<std::uint64_t> newest_segment;
  std::optional<std::uint64_t> clean_close_commit;
  U128 lineage = 0;
  U128 store_id = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> refused_record;  // (segment, offset)
  std::optional<std::pair<std::uint64_t, std::uint64_t>> backup_marker;   // (commit_seq, taken_at)
  std::vector<StoreLineage> lineages;                                      // newest first
  std::uint64_t created_at = 0;
  std::uint32_t version = kRootFormatVersion;
  std::uint32_t chunk_size = 1048576;
  std::uint32_t other_flags = 0;
  bool closed_cleanly = true;
  bool damage_continue = false;  // the damage policy: "continue" when set, else "maintenance"
  friend bool operator==(const RootRecord&, const RootRecord&) = default;
};

std::string encode_root_file(const RootRecord& r);
// The first failed check's reason.
std::expected<RootRecord, std::string> decode_root_file(std::string_view bytes);

using RootCopy = std::expected<RootRecord, std::string>;
// GRAPH's and GRAPH.copy's results; fails only for a format version this
// build does not read (UnsupportedVersion above 2, OlderFormat when both
// failed and one was version 1).
PersistResult<std::pair<RootCopy, RootCopy>> read_root_copies(const DirPath& store);

struct PickedRoot {
  RootRecord record;
  std::optional<std::string> note;
};
PersistResult<PickedRoot> pick_root_copy(const DirPath& store, RootCopy graph, RootCopy copy);
PersistResult<PickedRoot> read_root_file(const DirPath& store);
// GRAPH.copy, then GRAPH, each replaced durably.
PersistResult<void> write_root_file(const DirPath& store, const RootRecord& r);

// One (lineage, last commit it may hold) per entry: the current one
// unbounded, each older one up to where the next newer one branched off.
std::vector<std::pair<U128, std::uint64_t>> lineage_bounds(const RootRecord& r);

}  // namespace knotwarden::persist
