// The options a traversal run reads, one row each: the key, whether setting
// it needs the right to update an option, how a value in force is read into
// the run's record, and, for the limits a host may set for a graph, the
// bound a value asks (the host's value is a ceiling its queries may lower
// but not raise). traversal_options_from_map reads the rows in table order,
// so the first failure a run reports does not depend on the map's order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/traversal_options.hpp"

namespace knotwarden::traversal {

struct OptionRow {
  std::string_view key;
  bool administrative = false;
  // Reads a value in force into the record; null for the memory keys, which
  // are resolved together after the table.
  Status (*read)(const value::Value& v, TraversalOptions& o) = nullptr;
  // A limit's bound as a value asks it (nullopt = unbounded); null for
  // switches and settings that are not limits.
  Result<std::optional<std::uint64_t>> (*bound)(const value::Value& v) = nullptr;
};


}  // namespace knotwarden::traversal
