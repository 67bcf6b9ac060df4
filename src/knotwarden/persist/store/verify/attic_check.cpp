/*
 * Proves that a history put aside under attic/ can still be replayed. The rebuild reads the
 * entry's ATTIC record, cuts the store's lineage chain back to the entry's lineage, picks a base
 * snapshot and the segments that follow it, and replays them to their end. The graph is then
 * dropped; what counts is that the replay succeeds and reaches the recorded last commit. The check
 * over the whole attic runs this rebuild per listed entry and turns failures into report problems,
 * so that one broken entry does not hide the next.
 */
#include <algorithm>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/journal/snapshot_replay.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/open_report.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/persist/store/recovery/history.hpp"
#include "knotwarden/persist/store/recovery/internal/attic_files.hpp"
#include "knotwarden/persist/store/verify/attic_check.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::StoreCause;

constexpr std::string_view kReadEntry = "read the attic entry";

// The segments a replay after commit `base` needs: from the last one that
// starts at or before the next commit (or from the first) on.
std::vector<WalSegment> from_next_commit(std::vector<WalSegment> segments, std::uint64_t base) {
  // The largest commit number stays as it is, since adding one would wrap to 0 and select the
  // first segment.
  const std::uint64_t next = base == kMaxCommit ? base : base + 1;
  std::size_t from = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The segments must be in ascending order, as the last match wins. With segments starting at
    // 1, 5 and 9, base 6 looks for commit 7 and keeps 5 and 9; base 4 looks for 5 and keeps the
    // same two.
    if (segments[i].first_commit <= next) from = i;
  }
  segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(from));
  return segments;
}

}  // namespace

PersistResult<void> rebuild_attic_history(const DirPath& store, std::string_view id, const ReadOptions& read) {
  // The id becomes part of a path, so it is resolved and checked before anything is read through
  // it.
  const auto entry = attic_entry_path(store, "attic/" + std::string(id));
  if (!entry) return std::unexpected(history_record_corrupt("attic/" + std::string(id), "unsafe path"));
  KW_ASSIGN_OR_RETURN(const IntentRecord r, read_attic_record(*entry));
  const std::string where = entry->join("ATTIC").display();
  KW_ASSIGN_OR_RETURN(const std::uint64_t target, attic_number(r, "target", where));
  KW_ASSIGN_OR_RETURN(const std::uint64_t last_commit, attic_number(r, "last_commit", where));
  KW_ASSIGN_OR_RETURN(const std::uint64_t base_snapshot, attic_number(r, "base_snapshot", where));
  KW_ASSIGN_OR_RETURN(const U128 lineage, attic_graph_id(r, where));
  const std::optional<U128> old_lineage = lineage;

  // The replay knows the chain from the entry's lineage back, so that its
  // records are the newest lineage's.
  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(store));
  RootRecord chain = std::move(picked.record);
  const auto at = std::find_if(chain.lineages.begin(), chain.lineages.end(),
                               [&](const StoreLineage& l) { return l.lineage == *old_lineage; });
  if (at == chain.lineages.end()) {
    return std::unexpected(
        PE(PE::Store{kReadEntry, StoreCause::kAtticLineageChanged, "its lineage is not on the store's chain any more"}));
  }
  // The chain is held newest first. For a chain of L3, L2, L1 and an entry of L2, L3 is dropped
  // and L2, L1 remain, so the bounds computed below do not cut the entry's own commits off.
  chain.lineages.erase(chain.lineages.begin(), at);
  chain.lineage = *old_lineage;

  KW_ASSIGN_OR_RETURN(const auto own_snapshots, listed_snapshots_of(*entry));
  KW_ASSIGN_OR_RETURN(const auto own_segments, listed_segments_of(*entry));
  DirPath base;
  std::vector<WalSegment> wal;
  if (!own_snapshots.empty()) {
    // The entry's newest snapshot needs nothing from the live store, so its own segments are
    // enough.
    base = own_snapshots.back().path;
    wal = from_next_commit(own_segments, own_snapshots.back().commit);
  } else {
    base = store.join("snapshots/" + commit_name(base_snapshot));
    if (!base.join("manifest").exists()) {
      return std::unexpected(PE(PE::Store{kReadEntry, StoreCause::kAtticBaseMissing,
                                          "the base snapshot at commit " + std::to_string(base_snapshot) +
                                              " it continues is missing"}));
    }
    // The store's segments up to the target, or up to the entry's own
    // first one: a live segment of the same name is the new lineage's.
    std::uint64_t limit = target;
    if (!own_segments.empty()) {
      // The check for 0 keeps the subtraction from wrapping. With target 20 and an own first
      // segment at 15 the limit is 14, so a live segment 15 is left out and the entry's is
      // replayed.
      limit = std::min(limit, own_segments.front().first_commit == 0 ? 0 : own_segments.front().first_commit - 1);
    }
    KW_ASSIGN_OR_RETURN(auto live, list_wal_segments(store));
    std::erase_if(live, [&](const WalSegment& s) { return s.first_commit > limit; });
    wal = from_next_commit(std::move(live), base_snapshot);
    // The own segments go last, because the journals are replayed in the order of this list.
    wal.insert(wal.end(), own_segments.begin(), own_segments.end());
  }
  RecoveryRequest request;
  KW_ASSIGN_OR_RETURN(std::string image, pack_snapshot_dir(base));
  request.image = std::move(image);
  // The replay runs to the end of the journals instead of stopping at last_commit, so the commit
  // it reaches shows what the files really hold.
  request.target = RecoveryTarget{RecoveryTarget::Latest{}};
  for (const auto& [lineage, bound] : lineage_bounds(chain)) request.lineages.push_back({lineage, bound, 0});
  for (const WalSegment& s : wal) {
    KW_ASSIGN_OR_RETURN(auto source, open_segment_source(s));
    request.journals.push_back(std::move(source));
  }
  request.read_options = read;
  KW_ASSIGN_OR_RETURN(const Recovered rebuilt, load_packed_snapshot_and_replay(std::move(request)));
  // Segments gone from the entry leave a replay that ends early without a
  // damaged byte to show for it.
  const std::uint64_t reached = rebuilt.graph.last_commit_seq();
  // Reaching 17 with a recorded last commit of 20 reports the commits from 18 on as missing.
  if (reached < last_commit) {
    return std::unexpected(history_record_corrupt(
        where, "the entry holds the history up to commit " + std::to_string(last_commit) + ", but its files end at commit " +
                   std::to_string(reached) + ": the commits from " + std::to_string(reached + 1) + " on are missing"));
  }
  return {};
}

void check_attic_entries(const DirPath& store, VerifyReport& out) {
  std::vector<std::pair<std::string, PE>> unreadable;
  auto listed = list_attic(store, &unreadable);
  if (!listed) {
    out.problems.push_back({"attic", std::nullopt, listed.error().message()});
    return;
  }
  // Entries that could not be read are not among the listed ones, so they are reported here and
  // skipped by the loop.
  for (const auto& [id, e] : unreadable) out.problems.push_back({"attic/" + id, std::nullopt, e.message()});
  for (const AtticListing& l : *listed) {
    const std::string location = "attic/" + l.id;
    if (auto r = rebuild_attic_history(store, l.id, ReadOptions{}); !r) {
      out.problems.push_back({location, std::nullopt, "its history cannot be rebuilt: " + r.error().message()});
    }
    const auto snapshots = listed_snapshots_of(store.join(location));
    // The rebuild lists these snapshots as well and fails if it cannot, so no second problem is
    // added.
    if (!snapshots) continue;
    // The rebuild starts from the newest own snapshot at most. Loading each of them here also
    // finds damage in the older ones and names the snapshot.
    for (const SnapshotEntry& s : *snapshots) {
      graph::TraversalGraph scratch;
      if (auto c = load_snapshot_dir(s.path, ReadOptions{}, scratch); !c) {
        out.problems.push_back({location + "/snapshots/" + commit_name(s.commit), std::nullopt, c.error().message()});
      }
    }
  }
}

// The slash is part of the prefix, so a path such as "attic2" does not count.
bool is_attic_problem(const error::VerifyProblem& p) { return p.path == "attic" || p.path.starts_with("attic/"); }

}  // namespace knotwarden::persist
