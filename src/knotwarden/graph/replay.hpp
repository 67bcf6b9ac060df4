// Replay of recorded change sets onto a graph: journals bring a loaded
// snapshot forward with them, and store repair carries commits over onto
// another state. Each mutation is first checked against the graph (does the
// graph hold what the change saw before it?) and then applied through the
// graph's ordinary checked writes, so ids, labels, schema rules, the
// catalog, statistics and the undo log behave as for a script's change.
//
// The caller holds the graph exclusively. Nothing here keeps state.
#pragma once

#include <optional>
#include <string>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/unit/change_set.hpp"

namespace knotwarden::graph {

class TraversalGraph;

// Nothing when the graph matches the mutation's before image, else what
// differs. A set_schema change always passes with `check_schema` clear.
std::optional<std::string> check_recorded_change(const TraversalGraph& g, const Mutation& m,
                                                 bool check_schema);
// Applies one mutation; on failure nothing of it is applied. Before images
// are not consulted (check first to honour them).
Status apply_recorded_change(TraversalGraph& g, const Mutation& m);
// "the catalog or schema" for schema and definition changes, otherwise the
// element's kind and its id in single quotes ("vertex '7'").
std::string describe_recorded_change(const Mutation& m);

// Applies a whole change set as one unit: in strict mode each change is
// checked first, and a refusal reads "{description}: {reason}". The first
// failure rolls every change of the set back, leaving the graph as it was.
// On success the auto-id sequences follow the change set, and the last
// commit's number and time rise to its own when those are larger.
Status apply_change_set(TraversalGraph& g, const ChangeSet& changes, bool strict);

}  // namespace knotwarden::graph
