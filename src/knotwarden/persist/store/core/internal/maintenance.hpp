// What every operation of an open store shares, over its shared block: the
// damage list and freeze, the "damage" commit hook, the reload of the
// graph, and the stop rule of a multi-step operation. Store's public
// methods and the operations below them call these; tests reach them
// through Store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/store/core/internal/store_shared.hpp"
#include "knotwarden/persist/store/core/open_report.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"

namespace knotwarden::persist {

// Never fails: a finding that cannot be kept is dropped (a warning says it
// was found). Problems under attic/ are left out; with none left nothing
// happens. Under "maintenance" the first finding freezes the store.
void record_damage_found(StoreShared& s, std::string_view found_by, std::vector<VerifyProblem> problems);

// Vetoes every commit once the store is frozen by damage.
std::unique_ptr<graph::CommitHook> make_damage_hook(std::weak_ptr<StoreShared> s);

// Whether an error means the store's files are damaged (not that an
// operation could not run).
bool is_damage(const error::PersistError& e);
// Whether an error of the open is damage that opens the store in
// maintenance mode instead of failing it.
bool damage_at_open(const error::PersistError& e);
// A damage error as one problem: a Corrupt error's file (relative to the
// store), offset and reason; any other its text on ".".
VerifyProblem problem_from_error(const DirPath& store, const error::PersistError& e);

// A WAL segment read through the store's directory, up to `limit` bytes.
PersistResult<std::unique_ptr<JournalSource>> open_segment_source(const WalSegment& s,
                                                                std::optional<std::uint64_t> limit = std::nullopt);

// The first finding of the segments' headers against GRAPH's newest
// segment: (the segment's store name, the reason); a header that cannot
// be read is an error.
PersistResult<std::optional<std::pair<std::string, std::string>>> wal_header_problem(
    const std::vector<WalSegment>& segs, std::optional<std::uint64_t> newest);

// The graph loaded again from the store's files as an open loads it (the
// WAL writer and the store's hooks started anew); the caller holds the
// store mutex and the graph's write lock. A failure leaves the graph empty
// and the journal detached.
PersistResult<void> reload_store_graph(const std::shared_ptr<StoreShared>& s, graph::TraversalGraph& g);
// After a multi-step operation failed halfway: the journal detached and
// every later operation refused (Stopped, `reason`) until a reopen.
void stop_store(StoreShared& s, std::string reason);
// Writes a multi-step operation's INTENT record before its first change.
// A failure after which the record may be on disk stops the store: the
// next open finishes that operation, and a commit taken meanwhile would be
// lost to it. `operation` names it in every later refusal.
[[nodiscard]] PersistResult<void> begin_intent(StoreShared& s, const IntentRecord& r, std::string_view operation);
// A failure once the operation's INTENT record is durable: the store stops
// (see begin_intent); `e` is given back.
[[nodiscard]] error::PersistError stop_after_intent(StoreShared& s, std::string_view operation, error::PersistError e);
// The same for an operation whose first lasting change is not an INTENT
// record (a checkpoint's snapshot put in place): `step` says what may be
// on disk ("its snapshot was put in place").
[[nodiscard]] error::PersistError stop_after_step(StoreShared& s, std::string_view operation, std::string_view step,
                                                  error::PersistError e);

// Whether the store's LOCK file is still the one it took at open (asked
// under the WAL lock). When it was removed or replaced, another process may
// be writing the store: the store stops with the reason, which is returned,
// so that nothing more of this process reaches its files.
[[nodiscard]] std::optional<std::string> stop_if_lock_taken(StoreShared& s);
// The same, taking the WAL lock: `operation` refused (Stopped, the reason)
// before it changes any of the store's files.
[[nodiscard]] PersistResult<void> refuse_if_lock_taken(StoreShared& s, std::string_view operation);

// Flushes and syncs the WAL (under the WAL lock); nothing when detached.
PersistResult<void> sync_wal(StoreShared& s);

// Records a failed checkpoint that is damage as found by "checkpoint".
void report_checkpoint_damage(StoreShared& s, const error::PersistError& e);

}  // namespace knotwarden::persist
