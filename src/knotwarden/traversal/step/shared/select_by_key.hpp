// select_by_key: how select() and where(key, P) find the value a key names
// for a traverser: an entry of the map or record it holds, then a side
// effect of the run, then the labels on its path by a Pop.
//
// Runs on the traversal's thread; reads the run's side effects and path
// arena.
#pragma once

#include <optional>
#include <string_view>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/traverser.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::traversal {
class TraversalContext;
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::step {

// The value under `key` for a traverser at `path` whose lookup value is
// `lookup`: map or record entry, side effect, then path labels by `pop`.
// None when no source holds the key.
Result<std::optional<value::TraverserValue>> select_by_key(TraversalContext& ctx, PathRef path,
                                                           const value::TraverserValue& lookup,
                                                           std::string_view key, Pop pop);

// The value a select searches: a property's current value (so a property
// holding a map can be searched), else the value itself. Fails on a stored
// compressed text that does not decode.
Result<value::TraverserValue> select_lookup_value(const TraversalContext& ctx,
                                                  const value::TraverserValue& v);

}  // namespace knotwarden::traversal::step
