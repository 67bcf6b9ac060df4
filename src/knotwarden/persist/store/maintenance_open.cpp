// Opening a damaged store in maintenance mode: the open found damage (a
// damaged container, both root copies unusable, a snapshot or WAL that does
// not load), so instead of failing it builds the readable state in memory,
// opens the store read-only with the LOCK held, refuses every commit
// through the hook "maintenance", and keeps a report of what it found
// (store.maintenance).
//
// The readable state and the report's items are a repair's: the damage
// scan's items with their donors, and the state built from the intact
// parts (so the report says exactly what a repair keeps and loses). A
// damaged container is one item, and its readable state the newest
// snapshot that loads with the WAL replayed up to the first damaged record.
// The store's files are left as they were found: nothing is cut, rebuilt
// or rewritten, so a later repair sees exactly what this open saw.
#include <algorithm>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/journal/snapshot_replay.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/repair/internal/repair_scan.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

class MaintenanceHook final : public graph::CommitHook {
 public:
  MaintenanceHook(std::string text, std::string path, std::uint64_t items)
      : text_(std::move(text)), path_(std::move(path)), items_(items) {}
  std::string_view name() const override { return "maintenance"; }
  graph::HookStatus before_commit(const graph::ChangeSet&) override {
    base::emit_diagnostic({base::DiagnosticLevel::Debug, "knotwarden::store", text_, {}});
    return std::unexpected(error::CausePtr(std::make_unique<PE>(PE::Maintenance{path_, items_})));
  }
  void after_commit(const graph::ChangeSet&) override {}
  void after_rollback(const graph::RollbackReason&) override {}

 private:
  std::string text_;
  std::string path_;
  std::uint64_t items_;
};

DamagedItemKind kind_of(const VerifyProblem& p) {
  if (p.path.starts_with("GRAPH")) return DamagedItemKind::kRootFile;
  if (p.path.starts_with("snapshots/")) return DamagedItemKind::kSnapshot;
  if (p.path == "marks") return DamagedItemKind::kMarks;
  if (p.path.starts_with("wal/")) {
    return p.reason.find("header") != std::string::npos ? DamagedItemKind::kWalSegmentHeader
                                                        : DamagedItemKind::kWalRecord;
  }
  return DamagedItemKind::kStore;
}

// The last commit of an unbroken run of readable commit records after
// `from`: the replay target that stops short of the first damage.
std::uint64_t last_readable_commit(const std::vector<WalSegment>& segments, std::uint64_t from) {
  std::uint64_t last = from;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto source = open_segment_source(segments[i]);
    if (!source) return last;
    auto reader = WalReader::open(std::move(*source), i, 128);
    if (!reader) return last;
    reader->set_last_segment(i + 1 == segments.size());
    while (true) {
      auto rec = reader->next();
      if (!rec) return last;
      if (!*rec) break;
      if (!std::holds_alternative<CommitEntry>((*rec)->entry) || (*rec)->commit_seq <= last) continue;
      if ((*rec)->commit_seq != last + 1) return last;
      last = (*rec)->commit_seq;
    }
  }
  return last;
}

struct ReadableState {
  graph::TraversalGraph graph;
  std::optional<std::uint64_t> snapshot;
  std::vector<std::string> notes;
  std::optional<PE> replay_failure;  // the replay after the snapshot stopped on it
};

ReadableState readable_state(const DirPath& root, const std::optional<RootRecord>& record,
                             const StoreOptions& options) {
  ReadableState out;
  ReadOptions read;
  read.memory_limit = options.memory_limit;
  read.max_value_depth = options.max_value_depth;
  auto snapshots = list_snapshots(root);
  if (!snapshots) {
    out.notes.push_back("the snapshots could not be listed: " + snapshots.error().message());
    return out;
  }
  std::optional<SnapshotEntry> base;
  for (auto it = snapshots->rbegin(); it != snapshots->rend(); ++it) {
    graph::TraversalGraph g;
    if (load_snapshot_dir(it->path, read, g)) {
      base = *it;
      out.graph = std::move(g);
      out.snapshot = it->commit;
      break;
    }
  }
  if (!base) return out;
  if (!record) {
    out.notes.push_back("the WAL is not replayed: without a usable GRAPH its lineage cannot be checked");
    return out;
  }
  auto segments = list_wal_segments(root);
  if (!segments) return out;
  std::erase_if(*segments, [&](const WalSegment& s) {
    return record->refused_record && s.first_commit > record->refused_record->first;
  });
  const std::uint64_t target = last_readable_commit(*segments, base->commit);
  if (target == base->commit) return out;
  auto image = pack_snapshot_dir(base->path);
  if (!image) return out;
  RecoveryRequest request;
  request.image = std::move(*image);
  request.target = RecoveryTarget{RecoveryTarget::CommitSeq{target}};
  for (const auto& [id, bound] : lineage_bounds(*record)) request.lineages.push_back({id, bound, 0});
  for (const WalSegment& s : *segments) {
    auto source = open_segment_source(s);
    if (!source) return out;
    request.journals.push_back(std::move(*source));
  }
  request.read_options = read;
  if (auto rec = load_packed_snapshot_and_replay(std::move(request))) {
    out.graph = std::move(rec->graph);
  } else {
    out.notes.push_back("the WAL after snapshot " + std::to_string(base->commit) +
                        " could not be replayed: " + rec.error().message());
    out.replay_failure = std::move(rec.error());
  }
  return out;
}

// The commit of a path below snapshots/ or wal/: "snapshots/<commit>/..."
// or "wal/<first commit>.wal".
std::optional<std::uint64_t> commit_in_path(std::string_view path, std::string_view dir) {
  if (!path.starts_with(dir) || path.size() <= dir.size() || path[dir.size()] != '/') return std::nullopt;
  std::string_view rest = path.substr(dir.size() + 1);
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 20; ++digits) {
    n = n * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
  }
  if (digits == 0) return std::nullopt;
  return n;
}

// What a repair keeps and loses of one damaged item, from the readable
// state (the newest snapshot that loads and the commits replayed onto it):
// a root file has its other copy; a snapshot older than the readable one
// is not needed, a newer one is rebuilt from the readable snapshot and the
// WAL when the replay reaches its commit and is otherwise lost from the
// readable commit on; a WAL segment the readable snapshot covers is not
// needed, and damage in a later one loses what the replay could not reach.
void plan_donor(DamagedItem& item, const ReadableState& state, std::uint64_t commit, bool root_readable,
                const std::vector<WalSegment>& segments) {
  switch (item.kind) {
    case DamagedItemKind::kRootFile:
      if (root_readable) item.donor = Donor{Donor::OtherCopy{}};
      return;
    case DamagedItemKind::kSnapshot: {
      const auto n = commit_in_path(item.path, "snapshots");
      if (!n) return;
      if (state.snapshot && *state.snapshot > *n) {
        item.donor = Donor{Donor::NotNeeded{*state.snapshot}};
      } else if (state.snapshot && *state.snapshot < *n && commit >= *n) {
        item.donor = Donor{Donor::SnapshotPlusWal{*state.snapshot, commit}};
      } else if (commit < *n) {
        item.commits = std::pair{commit + 1, std::optional<std::uint64_t>(*n)};
      }
      return;
    }
    case DamagedItemKind::kWalRecord:
    case DamagedItemKind::kWalSegmentHeader:
    case DamagedItemKind::kWalRecordPayload: {
      const auto first = commit_in_path(item.path, "wal");
      if (!first) return;
      // The segment's commits end before the next segment's first one.
      std::optional<std::uint64_t> next;
      for (const WalSegment& w : segments) {
        if (w.first_commit > *first) {
          next = w.first_commit;
          break;
        }
      }
      if (state.snapshot && next && *next <= *state.snapshot + 1) {
        item.donor = Donor{Donor::NotNeeded{*state.snapshot}};
      } else if (item.kind == DamagedItemKind::kWalRecord) {
        item.commits = std::pair{commit + 1, std::optional<std::uint64_t>()};
      }
      return;
    }
    case DamagedItemKind::kMarks:
      item.donor = Donor{Donor::WalMarkRecords{}};
      return;
    default:
      return;
  }
}

bool under_attic_path(std::string_view path) { return path == "attic" || path.starts_with("attic/"); }

// The damaged items: every problem a scrub of the files finds (none under
// attic/; the open's own error, which the report's notes keep, when the
// scrub finds none), then the replay's own failure when nothing else names
// its file; each with its donor.
std::vector<DamagedItem> plan_damaged_items(const DirPath& root, const VerifyProblem& cause,
                                            const ReadableState& state, std::uint64_t commit, bool root_readable) {
  std::vector<VerifyProblem> problems;
  // A damaged container is one item: its files are not read one by one.
  if (cause.path != ".") {
    if (auto scrub = verify_store_dir(root, std::nullopt)) {
      for (VerifyProblem& p : scrub->problems) {
        if (!under_attic_path(p.path)) problems.push_back(std::move(p));
      }
    }
  }
  if (problems.empty()) problems.push_back(cause);
  if (cause.path != ".") {
    if (state.replay_failure) {
      VerifyProblem p = problem_from_error(root, *state.replay_failure);
      const bool named = std::ranges::any_of(problems, [&](const VerifyProblem& q) { return q.path == p.path; });
      if (!named) problems.push_back(std::move(p));
    }
  }
  std::vector<WalSegment> segments;
  if (auto listed = list_wal_segments(root)) segments = std::move(*listed);
  std::vector<DamagedItem> items;
  for (const VerifyProblem& p : problems) {
    DamagedItem item;
    item.path = p.path;
    if (p.path != ".") item.offset = p.offset;
    item.reason = p.reason;
    item.kind = kind_of(p);
    plan_donor(item, state, commit, root_readable, segments);

    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

PersistResult<std::shared_ptr<Store>> Store::open_in_maintenance(const DirPath& root, const StoreOptions& options,
                                                               std::unique_ptr<DirLockGuard> lock, OpenReport report,
                                                               const PE& cause) {
  std::optional<RootRecord> record;
  if (auto picked = read_root_file(root)) record = std::move(picked->record);
  DamageReport damage;
  damage.notes.push_back("the open found damage: " + cause.message());
  graph::TraversalGraph readable;
  std::shared_ptr<const RepairPlan> plan;
  // The readable state is what a repair would build, and the items are
  // what its scan finds, so the report says exactly what a repair keeps.
  // A damaged container stays one item: its files are not read one by one.
  // Only a corruption that names the store itself says that; any other
  // error without a file (a gap in the WAL) still leaves the files to scan.
  const bool container = cause.get_if<PE::Corrupt>() != nullptr && problem_from_error(root, cause).path == ".";
  auto scan = container ? PersistResult<DamageScan>(std::unexpected(cause)) : scan_store_damage(root, options);
  if (scan) {
    RepairedState state = build_repaired_state(*scan, options);
    plan = std::make_shared<const RepairPlan>(plan_repair(*scan, state, options));
    damage.readable_snapshot = state.base;
    damage.lineage_approximate_before = state.lineage_approximate_before;
    damage.commit = state.state.last_commit_seq();
    for (ScanItem& it : scan->items) damage.items.push_back(std::move(it.item));
    for (std::string& n : scan->notes) damage.notes.push_back(std::move(n));
    if (damage.items.empty()) {
      // The open's own finding, at the file it names when it names one.
      const VerifyProblem p = problem_from_error(root, cause);
      damage.items.push_back(DamagedItem{p.path == "." ? std::nullopt : p.offset, std::nullopt, std::nullopt, p.path,
                                         p.path == "." ? cause.message() : p.reason, std::nullopt,
                                         DamagedItemKind::kStore});
    }
    readable = std::move(state.state);
  } else {
    ReadableState state = readable_state(root, record, options);
    damage.readable_snapshot = state.snapshot;
    damage.commit = state.graph.last_commit_seq();
    for (std::string& n : state.notes) damage.notes.push_back(std::move(n));
    damage.items = plan_damaged_items(root, problem_from_error(root, cause), state, damage.commit, record.has_value());
    readable = std::move(state.graph);
  }

  if (!record) {
    record.emplace();
    record->lineage = readable.lineage_id();
    record->lineages.push_back({readable.lineage_id(), 0, 0});
    record->closed_cleanly = false;
  }
  const PE refusal(PE::Maintenance{root.display(), damage.items.size()});
  const std::string text = refusal.message();

  auto shared = std::make_shared<StoreShared>();
  shared->options = options;
  shared->root = root;
  shared->root_record = std::move(*record);
  shared->graph = graph::SharedGraph::make();
  shared->closed.store(true);  // no WAL writer, no checkpoints, no clean close
  {
    graph::WriteGuard g(*shared->graph);
    g.graph() = std::move(readable);
    g->add_commit_hook(std::make_unique<MaintenanceHook>(text, root.display(), damage.items.size()));
  }
  {
    // What the open found is the store's first finding (the report above
    // warned of it already).
    std::vector<VerifyProblem> found;
    for (const DamagedItem& item : damage.items) found.push_back({item.path, item.offset, item.reason});
    if (!found.empty()) shared->damage_found.push_back({"open", std::move(found), now_micros()});
  }
  base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store", text, {}});
  report.maintenance = true;
  report.commit_seq = damage.commit;
  report.snapshot_commit = damage.readable_snapshot.value_or(0);
  auto store = std::make_shared<Store>(std::move(shared), std::move(report), std::move(lock));
  store->maintenance_ = std::move(damage);
  store->repair_plan_ = std::move(plan);
  return store;
}

}  // namespace knotwarden::persist
