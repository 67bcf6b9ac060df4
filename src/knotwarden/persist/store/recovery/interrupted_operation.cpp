#include "knotwarden/persist/store/recovery/interrupted_operation.hpp"

#include <vector>

#include "knotwarden/persist/store/recovery/history.hpp"

namespace knotwarden::persist {

namespace {

error::PersistError interrupted_intent_corrupt(std::string reason) {
  return error::PersistError(error::PersistError::Corrupt{"INTENT", 0, std::move(reason)});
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
