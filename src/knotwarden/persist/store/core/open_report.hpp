// What an open of a store found and did (OpenReport), and the WAL segments
// it reads: the record every layer of the store that opens, reloads or
// reads a store's WAL shares. Sits on the store's directory interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

struct WalTornTail {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

struct RefusedCut {
  bool cut = false;
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

struct OpenReport {
  std::optional<WalTornTail> torn_tail;
  RefusedCut refused_cut;
  std::vector<std::string> notes;
  std::optional<std::string> completed_operation;
  std::optional<std::string> root_note;
  std::uint64_t temporaries_removed = 0;
  std::uint64_t snapshot_commit = 0;
  std::uint64_t commit_seq = 0;
  std::uint64_t commits_replayed = 0;
  bool clean_close = false;
  bool marks_rebuilt = false;
  bool maintenance = false;  // opened read-only in maintenance mode
};

struct WalSegment {
  std::uint64_t first_commit = 0;
  DirPath path;
};
// The segments of wal/ in first-commit order; Io "listing the WAL".
PersistResult<std::vector<WalSegment>> list_wal_segments(const DirPath& store);

}  // namespace knotwarden::persist
