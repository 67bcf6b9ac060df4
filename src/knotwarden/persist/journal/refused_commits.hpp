// Commits a journal refused after they were final in the graph (a failed
// shared write or sync of a group commit) are taken back out of it, so that
// the graph is again what the journal holds, as after any refused commit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "knotwarden/graph/unit/change_set.hpp"
#include "knotwarden/graph/shared_graph.hpp"

namespace knotwarden::persist {

// Reverts `refused` (oldest first) in `shared`, newest first, under its
// write lock, in one unit no hook hears: nothing of it is a commit. The
// graph's last commit goes back to the one before them. Where a change
// cannot be reverted the graph stays as it was and an error diagnostic of
// `area` says so, naming `journal` ("the WAL", "the journal").
void revert_refused_commits(graph::SharedGraph& shared, const std::vector<graph::ChangeSet>& refused,
                            const std::string& area, const std::string& journal);

// The undo a JournalWriter calls after a refusal (set_after_refusal): it
// reverts the commits in `graph` while that graph lives.
std::function<void(std::vector<graph::ChangeSet>)> revert_refused_in(const std::shared_ptr<graph::SharedGraph>& graph,
                                                                      std::string area, std::string journal);

}  // namespace knotwarden::persist
