/*
 * Decides whether compacting a store is worth it and words the reason. compaction_advice_of takes
 * the prune estimate first, then the byte counts, then derives the reclaimable sum and ratios from
 * both, and last runs a chain of checks over them. The first check that matches sets both the code
 * and the text, so the order of the checks decides which reason is reported when several apply.
 * Nothing in the store is changed.
 */
#include "knotwarden/persist/store/maintenance/compaction.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/open_report.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// Rounds to the nearest whole number for the text only, so 0.446 reads as 45; the threshold checks
// compare the unrounded ratio.
std::string whole_percent(double ratio) { return std::to_string(static_cast<long long>(std::llround(ratio * 100))); }

}  // namespace

std::string_view decided_by_text(DecidedBy d) {
  switch (d) {
    case DecidedBy::kThresholdsMet: return "thresholds_met";
    case DecidedBy::kNotWritable: return "not_writable";
    case DecidedBy::kTotalBytes: return "total_bytes";
    case DecidedBy::kReclaimableBytes: return "reclaimable_bytes";
    case DecidedBy::kGarbageRatio: return "garbage_ratio";
    case DecidedBy::kDiskSpace: return "disk_space";
  }
  return "thresholds_met";
}

std::string format_byte_size(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double x = static_cast<double>(n) / 1024;
  std::size_t unit = 0;
  // Stops at the last unit, so a huge count stays in TiB instead of running past the array: 1536
  // becomes "1.5 KiB", 2^60 becomes "1048576.0 TiB".
  while (x >= 1024 && unit + 1 < std::size(kUnits)) {
    x /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", x, kUnits[unit]);
  return buf;
}

PersistResult<CompactionAdvice> compaction_advice_of(const DirPath& store, const CompactionThresholds& t,
                                                   std::optional<std::string> not_writable) {
  CompactionAdvice a;
  a.thresholds = t;
  // The largest commit number sets no upper limit, so the estimate starts from the newest
  // snapshot.
  KW_ASSIGN_OR_RETURN(auto estimate, estimate_prune(store, ~std::uint64_t{0}));
  a.prune = std::move(estimate.first);
  a.prune_bytes = estimate.second;
  if (const auto usage = store.dir->usage()) {
    // A container counts what it holds and what a rewrite would keep; the
    // rewrite happens after the prune, so the prune's bytes are not needed.
    a.compactable = true;
    a.total_bytes = usage->first;
    a.live_bytes = usage->second;
    // Both subtractions stop at 0, as an unsigned difference would otherwise wrap to a huge count.
    a.garbage_bytes = a.total_bytes > a.live_bytes ? a.total_bytes - a.live_bytes : 0;
    a.space_needed = a.live_bytes > a.prune_bytes ? a.live_bytes - a.prune_bytes : 0;
    a.free_space = store.dir->free_space();
  } else {
    // A directory store reports no accounting of its own: every byte is
    // live and only a prune gives any back.
    a.total_bytes = a.live_bytes = tree_bytes(store);
  }
  // An unsigned sum smaller than one of its operands has wrapped; it is then held at the maximum.
  const std::uint64_t sum = a.garbage_bytes + a.prune_bytes < a.garbage_bytes ? ~std::uint64_t{0}
                                                                             : a.garbage_bytes + a.prune_bytes;
  // Capping at the total keeps the ratio at or below 1.
  a.reclaimable_bytes = std::min(a.total_bytes, sum);
  // An empty store keeps both ratios at 0 rather than dividing by zero.
  if (a.total_bytes != 0) {
    a.reclaimable_ratio = static_cast<double>(a.reclaimable_bytes) / static_cast<double>(a.total_bytes);
    a.garbage_ratio = static_cast<double>(a.garbage_bytes) / static_cast<double>(a.total_bytes);
  }
  a.prune_first = a.prune_bytes != 0;
  const std::string noun = a.compactable ? "a compaction" : "compact() (a prune for a directory store)";
  if (not_writable) {
    a.decided_by = DecidedBy::kNotWritable;
    a.reason = "the store cannot change now: " + *not_writable;
  } else if (a.total_bytes < t.min_size) {
    a.decided_by = DecidedBy::kTotalBytes;
    a.reason = "the store is smaller than the minimum of " + format_byte_size(t.min_size);
  } else if (a.reclaimable_bytes < std::max<std::uint64_t>(t.min_reclaimable, 1)) {
    // The floor of 1 in this check means that a minimum of 0 still refuses when there is nothing
    // to give back.
    a.decided_by = DecidedBy::kReclaimableBytes;
    a.reason = noun + " would give back " + format_byte_size(a.reclaimable_bytes) + " (below the minimum of " +
               format_byte_size(t.min_reclaimable) + ")";
  } else if (a.reclaimable_ratio < t.min_ratio) {
    // The ratio tested counts prunable bytes as well as garbage. With a minimum of 0.5, 90 MiB out
    // of 200 MiB is 0.45 and ends here; exactly 0.5 passes.
    a.decided_by = DecidedBy::kGarbageRatio;
    a.reason = noun + " would give back " + whole_percent(a.reclaimable_ratio) +
               " % of the store (below the minimum of " + whole_percent(t.min_ratio) + " %)";
  } else if (a.compactable && a.free_space && *a.free_space < a.space_needed) {
    // Reached only when the free space is known; an unknown value does not block the advice.
    a.decided_by = DecidedBy::kDiskSpace;
    a.reason = "the new file needs about " + format_byte_size(a.space_needed) + " of free disk space, " +
               format_byte_size(*a.free_space) + " are free";
  } else {
    a.decided_by = DecidedBy::kThresholdsMet;
    a.recommended = true;
    a.reason = noun + " would give back " + format_byte_size(a.reclaimable_bytes) + " (" +
               whole_percent(a.reclaimable_ratio) + " % of the store)" +
               (a.prune_bytes != 0 ? ", " + format_byte_size(a.prune_bytes) + " of it by pruning old snapshots and WAL"
                                   : std::string());
  }
  return a;
}

}  // namespace knotwarden::persist
