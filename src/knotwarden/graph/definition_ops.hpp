// The catalog operations of the graph interface (definitions,
// get_definition, set_definition, remove_definition, move_query,
// describe_query), on a graph the caller already holds: SharedGraph runs
// them under its lock, and a script's open unit runs them on the graph it
// holds, so that their changes join that unit.
//
// Each write runs as one unit (nested in an open one); a refusal rolls it
// back and leaves the catalog as it was. Copies handed out are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/definition.hpp"

namespace knotwarden::graph {

class TraversalGraph;

std::vector<Definition> copy_definitions(const TraversalGraph& g, std::optional<std::uint8_t> kind);
std::optional<Definition> copy_definition(const TraversalGraph& g, std::uint8_t kind,
                                          std::string_view name);
// All or nothing, in list order, each in a nested unit of its own.
Status set_definitions(TraversalGraph& g, std::vector<Definition> definitions);
Result<bool> remove_definition_in_unit(TraversalGraph& g, std::uint8_t kind, std::string_view name);
// An absent or empty folder (description) leaves the field absent.
Status move_query_in_unit(TraversalGraph& g, std::string_view name, std::optional<std::string> folder);
Status describe_query_in_unit(TraversalGraph& g, std::string_view name,
                              std::optional<std::string> description);

}  // namespace knotwarden::graph
