// Checkpoints of an open store, over its shared block: the one road to a
// checkpoint (the user's, the thread's, the close's) and the checkpoint
// thread. Store's public methods call these; tests reach them through
// Store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/persist/store/core/internal/store_shared.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"

namespace knotwarden::persist {

// The answer of a checkpoint.
struct CheckpointOutcome {
  SnapshotListing listing;
  bool written = false;
  bool merged = false;
};

// Who asks for a checkpoint. Neither road holds up commits (an encode
// reads the graph frozen, in slices), so every caller takes the cheaper
// road (see merge_is_worth_it).
enum class CheckpointCaller : std::uint8_t { kUser, kThread };

// The one road to a checkpoint (the user's, the thread's, the close's).
// Holds the store mutex unless `store_mu_held` (the close holds it).
PersistResult<CheckpointOutcome> write_checkpoint(StoreShared& s, std::string_view name, bool sync_first,
                                                bool store_mu_held = false,
                                                CheckpointCaller caller = CheckpointCaller::kUser);

// The snapshot at `commit`: returned when the name agrees (none or the
// same), refused with SnapshotExists otherwise.
PersistResult<std::optional<SnapshotListing>> find_snapshot_at_commit(const std::vector<SnapshotListing>& listings,
                                                                    std::uint64_t commit, std::string_view name);
// NameTooLong at 256 bytes or more; NameTaken for a name any snapshot has.
PersistResult<void> check_snapshot_name(const std::vector<SnapshotListing>& listings, std::string_view name);

class CheckpointThread;
// None when the thread could not be started (the caller reports it).
std::shared_ptr<CheckpointThread> spawn_checkpoint_thread(std::shared_ptr<StoreShared> s,
                                                          std::string* failure);
// Sets the stop flag, wakes the thread and joins it: a running checkpoint
// ends first.
void stop_checkpoint_thread(StoreShared& s, std::shared_ptr<CheckpointThread> t);

}  // namespace knotwarden::persist
