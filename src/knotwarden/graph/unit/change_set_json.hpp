// The plain-data JSON form of a change set, as a dry run hands it to Python
// (json.loads gives dicts in this key order): commit_seq, committed_at,
// node_sequence, edge_sequence, metadata (only with a principal or
// attributes), then mutations, each {"op": ..., its fields}.
//
// Property values are JSON values; what JSON cannot hold carries a type
// tag: a UUID is {"@type": "g:UUID", "@value": "<canonical text>"}, and an
// object that has an "@type" key of its own is wrapped as
// {"@type": "knotwarden:Object", "@value": {...}} so no reader takes it for a
// tagged value. A pure function; any thread.
#pragma once

#include <expected>
#include <string>

#include "knotwarden/graph/unit/change_set.hpp"

namespace knotwarden::graph {

// The compact JSON text, or the writer's refusal (a float that is NaN or
// infinite, a compressed string that does not decode).
std::expected<std::string, std::string> change_set_json(const ChangeSet& changes);

}  // namespace knotwarden::graph
