/*
 * Plans, estimates and carries out the removal of old snapshots and WAL segments. plan_prune picks
 * the commit to keep from and lists what lies before it, and files_to_remove turns that plan into
 * paths, sparing files that kept snapshots still reference. estimate_prune and prune_store share
 * both steps, but the estimate tolerates an unreadable attic and only measures, while the prune
 * stops on it. prune_store does its checks first, then records its intent, removes, publishes and
 * finishes, in that order.
 */
#include "knotwarden/persist/store/core/root_change.hpp"
#include "knotwarden/persist/store/maintenance/prune.hpp"

#include <mutex>
#include <set>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/open_report.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/value/forms/json_reader.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::StoreCause;

constexpr std::uint64_t kAtticRecordLimit = 1048576;
constexpr std::string_view kPrune = kPruneOperation;

PE attic_corrupt(const DirPath& record, std::string reason) {
  return PE(PE::Corrupt{record.display(), 0, std::move(reason)});
}

// Takes a commit as a non-negative integer or as a string of decimal digits. The integer form is
// signed 64-bit, so a commit above 2^63-1 can only come as a string.
std::optional<std::uint64_t> json_commit(const value::JsonNode& n) {
  if (const std::int64_t* v = n.as_int(); v != nullptr && *v >= 0) return static_cast<std::uint64_t>(*v);
  if (const value::JsonText* s = n.as_string()) {
    const std::string_view t = s->view();
    // The length limit also keeps the padding count below from wrapping.
    if (t.empty() || t.size() > 20 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    // Pads to 20 digits, the width of the largest 64-bit number: "42" gets 18 zeros in front.
    return parse_commit_name(std::string(20 - t.size(), '0') + std::string(t));
  }
  return std::nullopt;
}

PersistResult<std::vector<SnapshotEntry>> snapshots_if_present(const DirPath& dir) {
  auto kind = dir.dir->kind(dir.join("snapshots").rel);
  // An attic entry without a snapshots directory holds none, which is not an error.
  if (!kind || *kind == EntryKind::kMissing) return std::vector<SnapshotEntry>();
  return list_snapshots(dir);
}

// Files of other snapshot directories that these snapshots' manifests
// reference, relative to the store.
PersistResult<std::set<std::string>> referenced_files(const DirPath& store, const std::vector<DirPath>& snapshots) {
  std::set<std::string> out;
  for (const DirPath& snap : snapshots) {
    KW_ASSIGN_OR_RETURN(const auto files, snapshot_manifest_files(snap));
    for (const std::string& f : files) {
      // A name without a slash is the snapshot's own file, not one in another directory.
      if (f.find('/') == std::string::npos) continue;
      // Names are resolved against the store's snapshots directory, then made store-relative so
      // that they compare equal to the paths files_to_remove builds.
      if (auto p = check_relative_store_path(store.join("snapshots"), f)) out.insert(strip_dir_prefix(p->rel, store.rel));
    }
  }
  return out;
}

// The snapshots field holds the full listing, kept ones included, as the callers need those to
// collect references.
struct PrunePlan {
  PruneReport report;
  std::vector<std::string> snapshot_dirs;  // store-relative, ascending
  std::vector<std::string> segment_files;  // store-relative, ascending
  std::vector<SnapshotEntry> snapshots;
};

// Finds k, the commit to keep from. With snapshots 10, 20 and 30, up_to 25 gives d = 20, e = 20
// and k = 20, so 10 goes; up_to 15 gives d = 10 and k = 10, so nothing does. Without the limit d
// is 30, but e still holds k at 20.
PersistResult<PrunePlan> plan_prune(const DirPath& store, std::uint64_t up_to, const std::vector<AtticEntry>& attic) {
  PrunePlan plan;
  KW_ASSIGN_OR_RETURN(plan.snapshots, list_snapshots(store));
  const auto& snaps = plan.snapshots;
  std::optional<std::uint64_t> d;
  for (auto it = snaps.rbegin(); it != snaps.rend(); ++it) {
    if (it->commit <= up_to) {
      d = it->commit;
      break;
    }
  }
  // No snapshot is at or before the target, so nothing can go and the oldest one stays the start.
  if (!d) {
    plan.report.kept_from = snaps.empty() ? 0 : snaps.front().commit;
    return plan;
  }
  // The second newest snapshot, or the only one; taking the minimum with it keeps the newest two.
  const std::uint64_t e = snaps.size() >= 2 ? snaps[snaps.size() - 2].commit : *d;
  std::uint64_t k = std::min(*d, e);
  // The cut before the attic lowers it. Comparing with this value reports each entry that holds
  // something back, whatever order the entries come in.
  const std::uint64_t rule = k;
  for (const AtticEntry& a : attic) {
    if (a.base_snapshot < rule) plan.report.held_by_attic.push_back(a.id);
    k = std::min(k, a.base_snapshot);
  }
  plan.report.kept_from = k;

  KW_ASSIGN_OR_RETURN(const auto segments, list_wal_segments(store));
  // The first commit needed after snapshot k; the test keeps the largest number from wrapping to
  // 0.
  const std::uint64_t next = k == ~std::uint64_t{0} ? k : k + 1;
  std::optional<std::uint64_t> x;
  for (const WalSegment& s : segments) {
    // Ends at the last segment starting at or before that commit, the one that can contain it. For
    // k = 20 and segments starting at 1, 12 and 25, next is 21 and x is 12, so only segment 1
    // goes. This relies on segments being in ascending order.
    if (s.first_commit <= next) x = s.first_commit;
  }
  // When every segment starts later than next, none is removed.
  if (x) {
    for (const WalSegment& s : segments) {
      if (s.first_commit >= *x) break;
      plan.report.segments_removed.push_back(s.first_commit);
      plan.segment_files.push_back(strip_dir_prefix(s.path.rel, store.rel));
    }
  }
  for (const SnapshotEntry& s : snaps) {
    if (s.commit >= k) break;
    plan.report.snapshots_removed.push_back(s.commit);
    plan.snapshot_dirs.push_back(strip_dir_prefix(s.path.rel, store.rel));
  }
  if (!plan.report.snapshots_removed.empty()) {
    // Marks only feed the report, so a marks file that cannot be read does not fail the plan.
    auto marks = read_marks_file(store);
    if (marks && *marks) {
      const std::uint64_t oldest = snaps.front().commit;
      for (const Mark& m : **marks) {
        // Marks before the oldest snapshot are left out, since this prune is not what puts them
        // out of reach.
        if (m.commit_seq >= oldest && m.commit_seq < k) plan.report.marks_unreachable.push_back(m.name);
      }
    }
  }
  return plan;
}

// Returns the paths in removal order, snapshots before WAL segments, and adds the spared files to
// the plan's report. A directory with no referenced file is one entry; otherwise its files are
// listed one by one.
PersistResult<std::vector<std::string>> files_to_remove(const DirPath& store, PrunePlan& plan,
                                                      const std::set<std::string>& referenced) {
  std::vector<std::string> dirs = plan.snapshot_dirs;
  KW_ASSIGN_OR_RETURN(const auto incomplete, list_incomplete_snapshots(store));
  for (const SnapshotEntry& s : incomplete) {
    // Incomplete snapshots older than the cut go too; newer ones are left alone.
    if (s.commit < plan.report.kept_from) dirs.push_back(strip_dir_prefix(s.path.rel, store.rel));
  }
  std::vector<std::string> out;
  for (const std::string& p : dirs) {
    // In the sorted set, the first path at or after this prefix lies below the directory if any
    // does. The slash keeps a name from matching a longer one that begins the same way.
    const auto hit = referenced.lower_bound(p + "/");
    if (hit == referenced.end() || !hit->starts_with(p + "/")) {
      out.push_back(p);
      continue;
    }
    auto entries = store.dir->list(store.join(p).rel);
    if (!entries) return std::unexpected(io_error("listing a snapshot directory", std::move(entries).error()));
    std::vector<std::string> names;
    for (const DirListEntry& e : *entries) names.push_back(e.name);
    // The manifest goes first: a removal cut short leaves a directory that
    // no longer lists as a snapshot.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      if ((a == "manifest") != (b == "manifest")) return a == "manifest";
      return a < b;
    });
    for (const std::string& n : names) {
      const std::string file = p + "/" + n;
      if (referenced.contains(file)) {
        plan.report.kept_files.push_back(file);
      } else {
        out.push_back(file);
      }
    }
  }
  out.insert(out.end(), plan.segment_files.begin(), plan.segment_files.end());
  return out;
}

}  // namespace

PersistResult<std::vector<AtticEntry>> list_attic_entries(const DirPath& store) {
  const DirPath attic = store.join("attic");
  auto kind = store.dir->kind(attic.rel);
  if (!kind) return std::unexpected(io_error("listing the attic", std::move(kind).error()));
  if (*kind == EntryKind::kMissing) return std::vector<AtticEntry>();
  auto entries = store.dir->list(attic.rel);
  if (!entries) return std::unexpected(io_error("listing the attic", std::move(entries).error()));
  std::vector<AtticEntry> out;
  for (const DirListEntry& e : *entries) {
    // Plain files and directories marked as being removed are not entries, so they hold nothing
    // back.
    if (!e.is_dir || e.name.starts_with("removing-")) continue;
    const DirPath dir = attic.join(e.name);
    const DirPath record = dir.join("ATTIC");
    auto text = store.dir->read(record.rel, kAtticRecordLimit);
    if (!text) return std::unexpected(io_error("reading an attic entry", std::move(text).error()));
    auto node = value::parse_json_text(*text, value::kJsonNestingLimit);
    if (!node) return std::unexpected(attic_corrupt(record, std::string(node.error().message)));
    const value::JsonObject* obj = node->as_object();
    if (obj == nullptr) return std::unexpected(attic_corrupt(record, "not a JSON object"));
    std::optional<std::uint64_t> base;
    for (const value::JsonMember& m : *obj) {
      if (m.key.view() == "base_snapshot") base = json_commit(m.value);
    }
    // Also covers a value that json_commit cannot read as a commit.
    if (!base) return std::unexpected(attic_corrupt(record, "the entry names no base snapshot"));
    out.push_back({e.name, dir, *base});
  }
  // Sorting by id makes the result independent of the order the directory lists in.
  std::sort(out.begin(), out.end(), [](const AtticEntry& a, const AtticEntry& b) { return a.id < b.id; });
  return out;
}

PersistResult<std::vector<DirPath>> list_attic_snapshots(const DirPath& store) {
  KW_ASSIGN_OR_RETURN(const auto entries, list_attic_entries(store));
  std::vector<DirPath> out;
  for (const AtticEntry& a : entries) {
    KW_ASSIGN_OR_RETURN(const auto snaps, snapshots_if_present(a.dir));
    for (const SnapshotEntry& s : snaps) out.push_back(s.path);
  }
  return out;
}

PersistResult<PruneReport> prune_store(StoreShared& s, std::uint64_t up_to) {
  const DirPath& store = s.root;
  // The guard lives until the function returns, so no backup can take a conflicting lock while
  // files go. An error means the lock could not be tried; an empty result means a backup holds it.
  auto backup = store.dir->lock(LockMode::kBackupExclusive);
  if (!backup) return std::unexpected(io_error("opening the store's BACKUP file", std::move(backup).error()));
  if (!*backup) {
    return std::unexpected(PE(PE::Store{kPrune, StoreCause::kBackupRunning,
                                        "a backup is copying its files; prune again when it has finished"}));
  }
  // An attic that cannot be read stops the prune: what its entries need is
  // then unknown, and nothing may go.
  KW_ASSIGN_OR_RETURN(const auto attic, list_attic_entries(store));
  KW_ASSIGN_OR_RETURN(PrunePlan plan, plan_prune(store, up_to, attic));
  std::vector<DirPath> kept;
  for (const SnapshotEntry& s : plan.snapshots) {
    if (s.commit < plan.report.kept_from) continue;
    // Each kept snapshot is verified before anything is removed, because the older ones that could
    // stand in for it are about to go.
    if (auto c = check_snapshot_dir(s.path, ReadOptions{}); !c) {
      return std::unexpected(PE(PE::Store{kPrune, StoreCause::kKeptSnapshotDamaged,
                                          "the snapshot at commit " + std::to_string(s.commit) +
                                              " that would be kept fails verification (" + c.error().message() +
                                              "); nothing was removed"}));
    }
    kept.push_back(s.path);
  }
  KW_ASSIGN_OR_RETURN(const auto attic_snapshots, list_attic_snapshots(store));
  // Attic snapshots join the kept ones so that store files their manifests reference are spared as
  // well.
  kept.insert(kept.end(), attic_snapshots.begin(), attic_snapshots.end());
  KW_ASSIGN_OR_RETURN(const auto referenced, referenced_files(store, kept));
  KW_ASSIGN_OR_RETURN(const auto removal, files_to_remove(store, plan, referenced));
  // With nothing to remove, the store is left untouched and no intent is written.
  if (removal.empty()) return std::move(plan.report);

  // Must run before the removal, as a path that is gone measures 0.
  for (const std::string& p : removal) plan.report.bytes_removed += tree_bytes(store.join(p));
  IntentRecord intent;
  intent.op = "prune";
  intent.files = removal;
  intent.started_at = now_micros();
  // Has to succeed before the first removal; until here a failure returns with all files still in
  // place.
  KW_ASSIGN_OR_RETURN(const RootChange change, RootChange::begin(s, intent, "prune"));
  // Gathers every step after the intent in one result, so that each failure among them goes
  // through stop_after_intent below.
  const auto steps = [&]() -> PersistResult<void> {
    for (const std::string& p : removal) {
      if (auto r = store.dir->remove_all(store.join(p).rel); !r) {
        return std::unexpected(io_error("removing a pruned file", std::move(r).error()));
      }
    }
    KW_TRY(change.publish({store.join("snapshots"), store.join("wal")}));
    return change.finish();
  };
  if (auto r = steps(); !r) return std::unexpected(stop_after_intent(s, "prune", std::move(r).error()));
  return std::move(plan.report);
}

std::uint64_t tree_bytes(const DirPath& p) {
  // An explicit stack: a store's tree is shallow, but nothing here trusts
  // that.
  std::uint64_t total = 0;
  std::vector<std::string> pending{p.rel};
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    auto kind = p.dir->kind(name);
    if (!kind || *kind == EntryKind::kMissing) continue;
    if (*kind == EntryKind::kFile) {
      total += p.dir->len(name).value_or(0);
      continue;
    }
    auto entries = p.dir->list(name);
    if (!entries) continue;
    // An empty name is the root of the directory object; its children get no leading slash.
    for (const DirListEntry& e : *entries) pending.push_back(name.empty() ? e.name : name + "/" + e.name);
  }
  return total;
}

// Takes no backup lock, verifies no snapshot and writes nothing. The size is returned beside the
// report, whose bytes_removed stays 0.
PersistResult<std::pair<PruneReport, std::uint64_t>> estimate_prune(const DirPath& store, std::uint64_t up_to) {
  auto attic = list_attic_entries(store);
  // An unreadable attic counts as empty here, so advice can still be given; the result may then
  // list more than a prune would take.
  KW_ASSIGN_OR_RETURN(PrunePlan plan, plan_prune(store, up_to, attic ? *attic : std::vector<AtticEntry>()));
  KW_ASSIGN_OR_RETURN(const auto incomplete, list_incomplete_snapshots(store));
  const bool older = std::any_of(incomplete.begin(), incomplete.end(),
                                 [&](const SnapshotEntry& s) { return s.commit < plan.report.kept_from; });
  // Returns early when there is nothing to remove, which saves reading the kept snapshots'
  // manifests.
  if (!older && plan.snapshot_dirs.empty() && plan.segment_files.empty()) {
    return std::pair{std::move(plan.report), std::uint64_t{0}};
  }
  std::vector<DirPath> kept;
  for (const SnapshotEntry& s : plan.snapshots) {
    if (s.commit >= plan.report.kept_from) kept.push_back(s.path);
  }
  if (auto held = list_attic_snapshots(store)) kept.insert(kept.end(), held->begin(), held->end());
  auto referenced = referenced_files(store, kept);
  // If the references cannot be read, no file is treated as spared and the directories are
  // measured whole.
  KW_ASSIGN_OR_RETURN(const auto removal,
                      files_to_remove(store, plan, referenced ? *referenced : std::set<std::string>()));
  std::uint64_t bytes = 0;
  for (const std::string& p : removal) bytes += tree_bytes(store.join(p));
  return std::pair{std::move(plan.report), bytes};
}

}  // namespace knotwarden::persist
