/*
 * Rebuilds a damaged store as a new one in another directory and reports what was recovered and
 * what was lost. The work runs in a fixed order: scan, build the state, condense both into a plan,
 * write the new store from state and plan, then verify it and complete the outcome. The last three
 * steps are separate functions that share only the plan and the new lineage, so a caller already
 * holding a built state can enter at the writing step. The plan stays constant once made, and the
 * marks not carried and the report text go into a copy of its outcome.
 */
#include "knotwarden/persist/store/repair/repair.hpp"

#include <algorithm>
#include <mutex>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/store/backup/backup.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/internal/store_shared.hpp"
#include "knotwarden/persist/store/core/open_report.hpp"
#include "knotwarden/persist/store/records/create_store.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/persist/store/repair/internal/repair_scan.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// An absent last must be tested first, because the later branches dereference it. A span 7 to 7
// reads "commit 7", 7 to 9 reads "commits 7..=9", and an open one from 7 reads "commits from 7 on
// (unknown count)".
std::string lost_commits_text(const LostCommits& l) {
  if (!l.last) return "commits from " + std::to_string(l.first) + " on (unknown count)";
  if (*l.last == l.first) return "commit " + std::to_string(l.first);
  return "commits " + std::to_string(l.first) + "..=" + std::to_string(*l.last);
}

// Formats whatever the outcome holds at the time of the call, so the marks not carried must be
// filled in before it. The headline follows the lossless flag alone; marks not carried do not
// affect that flag.
std::string repair_report_text(const RepairOutcome& o, const DirPath& dest, U128 graph_id) {
  std::string out = "Repaired store " + dest.display() + " at commit " + std::to_string(o.commit_seq) + " (graph " +
                    std::string(value::format_uuid(graph_id).view()) + "): " +
                    (o.lossless ? "nothing lost" : "DATA LOST OR DIVERGED, see below") + "\n";
  for (const std::string& r : o.repaired) out += "  repaired  " + r + "\n";
  for (const LostCommits& l : o.lost_commit_ranges) out += "  lost      " + lost_commits_text(l) + "\n";
  for (const std::string& r : o.lost_id_ranges) out += "  lost      " + r + "\n";
  for (const auto& [id, edge] : o.lost_elements) out += std::string("  lost      ") + (edge ? "edge " : "vertex ") + id + "\n";
  for (const RepairOutcome::Diverged& d : o.diverged) {
    out += std::string("  diverged  ") + (d.edge ? "edge " : "vertex ") + d.id + " at commit " +
           std::to_string(d.commit) + ": " + d.reason + "\n";
  }
  for (const Mark& m : o.marks_not_carried) {
    out += "  mark not carried: " + m.name + " @ commit " + std::to_string(m.commit_seq) + "\n";
  }
  return out;
}

// What a donor other than a snapshot supplied, in the words of the
// repaired lines: a root file or manifest from its other copy, a segment
// whose framing alone is damaged, and a newer unusable snapshot the WAL
// rebuilds.
std::optional<std::string> copy_repaired_text(const ScanItem& it) {
  // An item without a donor was not recovered from anywhere, so it gets no repaired line; its
  // damage entry still describes it.
  if (!it.item.donor) return std::nullopt;
  const auto& donor = it.item.donor->kind;
  switch (it.kind) {
    case DamageKind::kRootFile:
      if (std::holds_alternative<Donor::OtherCopy>(donor)) return "the root file from its other copy";
      return std::nullopt;
    case DamageKind::kManifestCopy:
      return "the manifest of snapshot " + std::to_string(it.snapshot_commit.value_or(0)) + " from its other copy";
    case DamageKind::kSegmentFile: {
      // Takes the part after the last slash, so "a/b/seg" gives "seg". A path without a slash is
      // kept whole, since npos + 1 wraps to 0.
      const std::string name = it.item.path.substr(it.item.path.rfind('/') + 1);
      return name + " of snapshot " + std::to_string(it.snapshot_commit.value_or(0)) +
             " (its framing; the chunks are intact)";
    }
    case DamageKind::kSnapshotUnusable:
      if (const auto* w = std::get_if<Donor::SnapshotPlusWal>(&donor)) {
        return "snapshot " + std::to_string(w->last_commit) + " from snapshot " + std::to_string(w->snapshot) +
               " plus the WAL";
      }
      return std::nullopt;
    case DamageKind::kMarksFile:
      return "the marks from the WAL's mark records";
    default:
      return std::nullopt;
  }
}

}  // namespace

// Must run after build_repaired_state, which fills in the donors of the scan's items; before that,
// neither the repaired lines nor the damage texts could name one. Call it once per state: the lost
// elements, diverged elements and lineages are moved out, while the graph stays for the writer.
RepairPlan plan_repair(DamageScan& scan, RepairedState& state, const StoreOptions& options) {
  RepairPlan plan;
  RepairOutcome& out = plan.outcome;
  for (const ScanItem& it : scan.items) {
    if (auto text = copy_repaired_text(it)) out.repaired.push_back(std::move(*text));
  }
  out.repaired.insert(out.repaired.end(), state.repaired.begin(), state.repaired.end());
  for (const ScanItem& it : scan.items) {
    out.damage.push_back({it.item.path, it.item.offset, damaged_item_text(it.item)});
  }
  out.from_snapshot = state.base;
  out.commit_seq = state.state.last_commit_seq();
  for (const CommitSpan& l : state.lost_commits) out.lost_commit_ranges.push_back({l.first, l.last});
  for (const IdRange& r : state.lost_id_ranges) out.lost_id_ranges.push_back(id_range_text(r));
  out.lost_elements = std::move(state.lost_elements);
  out.diverged = std::move(state.diverged);
  out.notes = scan.notes;
  // Tests the outcome's own lists, not the state's, because two of the state's have just been
  // moved from. It has to follow the filling of all four.
  out.lossless = out.lost_commit_ranges.empty() && out.lost_id_ranges.empty() && out.lost_elements.empty() &&
                 out.diverged.empty();
  out.lineage_approximate_before = state.lineage_approximate_before;
  plan.lineages = std::move(state.lineages);
  // The root file's settings win when it was readable. A recorded chunk size of 0 is raised to 1;
  // without a root, the size comes from the rebuilt state.
  plan.chunk_size = scan.root ? std::max<std::uint32_t>(scan.root->chunk_size, 1) : state.chunk_size;
  plan.damage_continue = scan.root ? scan.root->damage_continue : options.damage_continue;
  plan.vertex_sequence = state.state.vertex_sequence();
  plan.edge_sequence = state.state.edge_sequence();
  plan.wal_marks = scan.wal_marks;
  return plan;
}

PersistResult<U128> write_repaired_store(const DirPath& dest, const graph::TraversalGraph& state, const RepairPlan& plan,
                                       const StoreOptions& options) {
  // The repaired store is a lineage of its own, branched off at the
  // repaired commit from the chain the damaged store had.
  const U128 lineage = value::new_uuid_v7();
  // Lineages run newest first, so the new one goes in front: a chain B, A becomes N, B, A, with N
  // starting at the repaired commit.
  std::vector<StoreLineage> lineages{{lineage, plan.outcome.commit_seq, now_micros()}};
  lineages.insert(lineages.end(), plan.lineages.begin(), plan.lineages.end());
  StoreOptions made = options;
  made.chunk_size = plan.chunk_size;
  made.damage_continue = plan.damage_continue;
  SnapshotOptions writer;
  writer.name = "repaired";
  // The snapshot's identity carries the same lineage as the head of the chain above. The sequences
  // come from the plan and not from the graph, which may have drawn further ids since the plan was
  // made.
  writer.identity = SnapshotOptions::Identity{lineage, plan.vertex_sequence, plan.edge_sequence};
  KW_TRY(create_store_dir(dest, state, std::move(lineages), writer, made));
  return lineage;
}

PersistResult<RepairOutcome> finish_repair(const DirPath& store, const DirPath& dest, bool existed, U128 lineage,
                                         const RepairPlan& plan) {
  auto check = verify_store_dir(dest, std::nullopt);
  if (!check) return std::unexpected(std::move(check.error()));
  if (!check->ok()) {
    // The problems are copied into the error text before the directory is cleared, since
    // afterwards this text is what still tells why the new store was rejected.
    std::string listed = "[";
    for (std::size_t i = 0; i < check->problems.size(); ++i) {
      const VerifyProblem& p = check->problems[i];
      if (i > 0) listed += ", ";
      listed += "VerifyProblem { path: \"" + p.path + "\", offset: " +
                (p.offset ? "Some(" + std::to_string(*p.offset) + ")" : std::string("None")) + ", reason: \"" +
                p.reason + "\" }";
    }
    listed += "]";
    clear_dir(dest, existed);
    return std::unexpected(PE(PE::Store{"repair the store", error::StoreCause::kCopyDoesNotVerify,
                                        "the repaired store in " + dest.display() + " does not verify: " + listed}));
  }
  RepairOutcome out = plan.outcome;
  // A damaged or missing marks index is only an index: the WAL's mark
  // records say which marks the store had, as an open would rebuild them.
  auto marks = read_marks_file(store);
  if (marks) {
    // An empty optional falls back to the marks read from the WAL; a marks file that is present
    // but lists nothing is used as it is.
    const std::vector<Mark>& known = *marks ? **marks : plan.wal_marks;
    for (const Mark& m : known) {
      const bool seen = std::any_of(out.marks_not_carried.begin(), out.marks_not_carried.end(),
                                    [&](const Mark& k) { return k.name == m.name; });
      // With a repaired commit of 50, a mark at 50 is listed and one at 51 is not. Of several
      // marks with one name, the first that qualifies is kept.
      if (m.commit_seq <= out.commit_seq && !seen) out.marks_not_carried.push_back(m);
    }
  }
  out.report = repair_report_text(out, dest, lineage);
  return out;
}

PersistResult<RepairOutcome> repair_store_to(const DirPath& store, const DirPath& dest, const StoreOptions& options) {
  // Written through the handle taken here, whatever its path names later.
  const auto hold = hold_target(dest);
  // Checked before the scan, so an unsuitable destination is refused before the whole damaged
  // store is read.
  KW_TRY(check_new_store_dir(dest));
  // Has to be recorded before anything is written: later the directory exists either way, and the
  // cleanup after a failed verification could not tell whether it was there before.
  const bool existed = dest.dir->kind(dest.rel).value_or(EntryKind::kMissing) != EntryKind::kMissing;
  KW_ASSIGN_OR_RETURN(DamageScan scan, scan_store_damage(store, options));
  RepairedState state = build_repaired_state(scan, options);
  const RepairPlan plan = plan_repair(scan, state, options);
  KW_ASSIGN_OR_RETURN(const U128 lineage, write_repaired_store(dest, state.state, plan, options));
  // The verification loads the new store whole: the state goes first, so
  // that a repair holds one graph at a time.
  state.state = graph::TraversalGraph();
  return finish_repair(store, dest, existed, lineage, plan);
}

}  // namespace knotwarden::persist
