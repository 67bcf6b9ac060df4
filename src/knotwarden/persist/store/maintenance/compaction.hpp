// Compaction and its advice. For a directory store compaction is a prune up
// to the current commit; the advice says beforehand, from listings and
// manifests only (never snapshot or WAL data), whether that is worth it.
// A container that can rewrite itself (a single-file store) reports its
// own accounting through its directory; a directory store has none and is
// never "compactable".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/persist/store/maintenance/prune.hpp"

namespace knotwarden::persist {

// The operation's name in its refusals.
inline constexpr std::string_view kCompactOperation = "compact the store";

struct CompactionThresholds {
  double min_ratio = 0.5;
  std::uint64_t min_reclaimable = 67108864;
  std::uint64_t min_size = 67108864;
};

// Stored nowhere; the order is that of the codes' table.
enum class DecidedBy : std::uint8_t {
  kThresholdsMet,
  kNotWritable,
  kTotalBytes,
  kReclaimableBytes,
  kGarbageRatio,
  kDiskSpace,
};
std::string_view decided_by_text(DecidedBy d);

struct CompactionAdvice {
  std::optional<std::uint64_t> free_space;
  std::string reason;
  PruneReport prune;  // the dry run of a prune up to now
  std::uint64_t total_bytes = 0;
  std::uint64_t live_bytes = 0;
  std::uint64_t garbage_bytes = 0;
  double garbage_ratio = 0;
  std::uint64_t prune_bytes = 0;
  std::uint64_t reclaimable_bytes = 0;
  double reclaimable_ratio = 0;
  std::uint64_t space_needed = 0;
  CompactionThresholds thresholds;
  bool recommended = false;
  bool compactable = false;
  bool prune_first = false;
  DecidedBy decided_by = DecidedBy::kThresholdsMet;
};

struct CompactReport {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> rewritten;  // bytes before, after
  PruneReport prune;
};

// "1023 B", "1.5 KiB", "64.0 MiB".
std::string format_byte_size(std::uint64_t n);

PersistResult<CompactionAdvice> compaction_advice_of(const DirPath& store, const CompactionThresholds& thresholds,
                                                   std::optional<std::string> not_writable);

}  // namespace knotwarden::persist
