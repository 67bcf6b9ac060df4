#include "knotwarden/persist/store/recovery/interrupted_operation.hpp"

#include <set>
#include <vector>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/store/core/open_report.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/persist/store/recovery/history.hpp"

namespace knotwarden::persist {

namespace {

error::PersistError interrupted_intent_corrupt(std::string reason) {
  return error::PersistError(error::PersistError::Corrupt{"INTENT", 0, std::move(reason)});
}

std::string store_relative(const DirPath& store, const DirPath& p) { return strip_dir_prefix(p.rel, store.rel); }

bool names_or_holds(const std::string& listed, const std::string& needed) {
  return listed == needed || needed.starts_with(listed + "/");
}

// What the store still needs whatever a prune planned: every snapshot the
// list leaves (the two newest at least) and the files their manifests and
// the attic's snapshots reference, the snapshot an attic entry continues
// from, and the WAL from the commit after the oldest snapshot kept on,
// the newest segment the root record names among it. A listed path that
// is one of them, or holds one, is damage in the record: the completion
// refuses before it removes anything.
PersistResult<void> check_prune_list(const DirPath& store, const std::vector<std::string>& listed) {
  const auto refuse = [](const std::string& path, const std::string& why) -> PersistResult<void> {
    return std::unexpected(interrupted_intent_corrupt("the prune would remove " + path + ", which the store still needs (" +
                                                      why + "); nothing was removed"));
  };
  const auto is_listed = [&](const std::string& path) {
    return std::any_of(listed.begin(), listed.end(), [&](const std::string& l) { return names_or_holds(l, path); });
  };
  for (const std::string& f : listed) {
    if (!f.starts_with("snapshots/") && !f.starts_with("wal/")) return refuse(f, "a prune removes snapshots and WAL segments only");
  }
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(store));
  KW_ASSIGN_OR_RETURN(const auto attic, list_attic(store));
  std::set<std::uint64_t> attic_bases;
  std::vector<DirPath> referencing;  // the snapshots kept, then the attic's
  for (const AtticListing& a : attic) {
    attic_bases.insert(a.base_snapshot);
    const DirPath entry = store.join("attic").join(a.id);
    auto kind = entry.dir->kind(entry.join("snapshots").rel);
    if (!kind) return std::unexpected(io_error("listing the attic", std::move(kind).error()));
    if (*kind == EntryKind::kMissing) continue;
    KW_ASSIGN_OR_RETURN(const auto held, list_snapshots(entry));
    for (const SnapshotEntry& h : held) referencing.push_back(h.path);
  }
  std::vector<DirPath> keeping;
  std::optional<std::uint64_t> oldest_kept;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const SnapshotEntry& snap = snapshots[i];
    const std::string name = store_relative(store, snap.path);
    const bool gone = std::any_of(listed.begin(), listed.end(), [&](const std::string& l) {
      return l == name || l == name + "/manifest";
    });
    if (gone && i + 2 >= snapshots.size()) return refuse(name, "a prune keeps the two newest snapshots");
    if (gone && attic_bases.contains(snap.commit)) return refuse(name, "an attic entry continues from it");
    if (gone) continue;
    for (const std::string& l : listed) {
      if (l.starts_with(name + "/")) return refuse(l, "the snapshot " + name + " it lies in is kept, and it reads it");
    }
    keeping.push_back(snap.path);
    if (!oldest_kept) oldest_kept = snap.commit;
  }
  referencing.insert(referencing.begin(), keeping.begin(), keeping.end());
  for (const DirPath& snap : referencing) {
    KW_ASSIGN_OR_RETURN(const auto files, snapshot_manifest_files(snap));
    for (const std::string& f : files) {
      const auto p = f.find('/') == std::string::npos ? std::optional<DirPath>(snap.join(f))
                                                       : check_relative_store_path(store.join("snapshots"), f);
      if (!p) continue;
      const std::string name = store_relative(store, *p);
      if (is_listed(name)) return refuse(name, "the snapshot " + store_relative(store, snap) + " reads it");
    }
  }
  KW_ASSIGN_OR_RETURN(const auto segments, list_wal_segments(store));
  std::optional<std::uint64_t> newest;
  if (auto root = read_root_file(store)) newest = root->record.newest_segment;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string name = store_relative(store, segments[i].path);
    if (!is_listed(name)) continue;
    if (newest && segments[i].first_commit >= *newest) return refuse(name, "GRAPH records it as the newest WAL segment");
    const bool last = i + 1 == segments.size();
    // The segment holds commits up to the next one's first commit.
    if (last || !oldest_kept || segments[i + 1].first_commit > *oldest_kept + 1) {
      return refuse(name, oldest_kept ? "it holds commits after the oldest snapshot kept, " + std::to_string(*oldest_kept)
                                      : std::string("no snapshot holds its commits"));
    }
  }
  return {};
}

// A prune's INTENT lists what it removes: finishing it is removing the rest.
PersistResult<void> complete_prune(const DirPath& store, const IntentRecord& r) {
  // Every path is checked before anything is removed, so an unsafe entry
  // leaves the whole store as it was.
  std::vector<DirPath> paths;
  for (const std::string& f : r.files) {
    auto p = check_relative_store_path(store, f);
    if (!p) return std::unexpected(interrupted_intent_corrupt("unsafe path " + f));
    paths.push_back(std::move(*p));
  }
  KW_TRY(check_prune_list(store, r.files));
  for (const DirPath& p : paths) {
    if (auto rm = store.dir->remove_all(p.rel); !rm) {
      return std::unexpected(io_error("completing a prune", std::move(rm).error()));
    }
  }
  for (const char* d : {"snapshots", "wal"}) {
    if (store.join(d).is_dir()) {
      if (auto s = sync_store_dir(store.join(d)); !s) return s;
    }
  }
  return remove_intent_file(store);
}

struct InterruptedOperation {
  std::string_view op;
  PersistResult<void> (*complete)(const DirPath& store, const IntentRecord& r);
};

// The operations this build finishes, each with its completion.
constexpr InterruptedOperation kInterruptedOperations[] = {
    {"backup_increment", complete_backup_increment},
    {"rollback", complete_rollback},
    {"attic_restore", complete_attic_restore},
    {"prune", complete_prune},
};

}  // namespace

std::optional<error::PersistError> unknown_operation(const IntentRecord& r) {
  for (const InterruptedOperation& o : kInterruptedOperations) {
    if (r.op == o.op) return std::nullopt;
  }
  return interrupted_intent_corrupt("unknown operation " + r.op);
}

PersistResult<void> complete_interrupted_operation(const DirPath& store, const IntentRecord& r) {
  for (const InterruptedOperation& o : kInterruptedOperations) {
    if (r.op == o.op) return o.complete(store, r);
  }
  return std::unexpected(interrupted_intent_corrupt("unknown operation " + r.op));
}

}  // namespace knotwarden::persist
