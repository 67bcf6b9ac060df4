// Verifying a store: every file read through its StoreDir, every checksum
// and cross-reference tested, nothing changed. Problems are damage
// (something lost, or that a repair must replace); notes are harmless
// states or what the next open completes by itself. A scrub, not a
// recovery: it never cuts, rebuilds or completes anything.
//
// Takes no lock of the store: the owner of an open store may go on
// appending and checkpointing. What it reads is one state of the store:
// the root record read once (under the lock the owner writes it under), the
// segment the owner appends to read only up to the durable end it had
// published when verification began, and the segments it started after
// that left out; a snapshot a checkpoint is writing has no name yet.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

struct VerifyReport {
  std::vector<error::VerifyProblem> problems;
  std::vector<std::string> notes;
  std::vector<std::string> shared_segments;
  std::uint64_t snapshots = 0;
  std::uint64_t wal_segments = 0;
  std::uint64_t wal_records = 0;
  std::uint64_t first_wal_commit = 0;
  std::uint64_t last_wal_commit = 0;

  bool ok() const { return problems.empty(); }
};

// The segment the store's writer appends to and its durable length (none:
// no writer beside the verification).
struct VerifyJournalEnd {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
};

// Fails only where it cannot go on: a format this build does not read, no
// usable root file, wal/ or snapshots/ unlistable, a segment unopenable.
// `root_mu`: the lock under which the store's owner rewrites the two root
// copies, held while they are read (an open store, and one being closed,
// whose journal has ended but whose clean close is still being written).
PersistResult<VerifyReport> verify_store_dir(const DirPath& store, std::optional<VerifyJournalEnd> end,
                                             std::mutex* root_mu = nullptr);

}  // namespace knotwarden::persist
