// The file journal of a plain graph (graph.start_journal): one segment file
// holding every commit, mark and checkpoint made after it was started, so
// that a snapshot plus this file rebuild the graph (Graph.recover).
//
// Starting never destroys a file: the journal is created exclusively (an
// existing empty file is replaced), its header and its directory are synced
// before the start returns. The file grows by zero-filled steps written
// ahead of the records, so that a record is written over space the file
// already has and its sync touches no file metadata; the unused zeros are
// cut off when the journal is dropped, and after a crash they are the
// journal's torn tail.
//
// Durability: every commit (a sync per record), "os" (never synced per
// record), or an interval: the file is synced at a commit once the interval
// has passed since the last sync, by a timer once it has passed with records
// unsynced, and when the graph drops the journal; so at most the commits of
// the last interval are lost in a power failure (none in a process crash).
//
// The graph owns the journal and calls it under its write lock; the timer
// thread shares the writer under the journal's own mutex. A forked child
// cannot write to its parent's journal: every operation there is refused.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/persist/file/file_system.hpp"
#include "knotwarden/persist/journal/journal_writer.hpp"

namespace knotwarden::persist {

inline constexpr std::uint64_t kJournalGrowBytes = 1 << 20;

// Why a start failed: the graph's refusal, the header's write or sync (Io
// "writing the journal header"), or the file's creation as a whole text
// ("Error: cannot create '{path}': {reason}").
using JournalStartError = std::variant<Error, error::PersistError, std::string>;

// The caller holds the graph exclusively. Refusals (a journal attached, a
// unit open, no commit number left) come before the file system is touched.
// The graph takes a lineage id of its own, recorded with the one it had, so
// that two graphs loaded from one snapshot write journals that cannot be
// mixed up. `shared`, when given, is the shared graph `g` is: a group
// commit the journal refuses after it was final there is reverted in it.
std::expected<void, JournalStartError> start_file_journal(graph::TraversalGraph& g, FileSystem& fs,
                                                          const std::string& path, Durability durability,
                                                          std::uint64_t grow = kJournalGrowBytes,
                                                          const std::shared_ptr<graph::SharedGraph>& shared = nullptr);

// The JournalFile over an open handle, growing by zero-filled steps of
// `grow` bytes (0: plain appends). Closes the handle when dropped.
std::unique_ptr<JournalFile> journal_file_of_handle(FileSystem& fs, FileHandle f, std::uint64_t length,
                                                    std::uint64_t grow);

}  // namespace knotwarden::persist
