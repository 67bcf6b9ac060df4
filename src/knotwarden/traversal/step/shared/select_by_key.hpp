// select_by_key: how select() and where(key, P) find the value a key names
// for a traverser: an entry of the map or record it holds, then a side
// effect of the run, then the labels on its path by a Pop.
//
// Runs on the traversal's thread; reads the run's side effects and path
// arena.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/traverser.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::traversal {
class TraversalContext;
}  // namespace knotwarden::traversal
namespace knotwarden::value {
class PathArena;
}  // namespace knotwarden::value

namespace knotwarden::traversal::step {

// The entries of one traverser's path under each label, newest first, from
// one walk of the path: a select of many keys looks each up by hash instead
// of walking the path (and every entry's labels) once per key. Holds
// pointers into the run's path arena: used while the arena is not pushed to.
class PathLabelIndex {
 public:
  PathLabelIndex(const value::PathArena& arena, PathRef path);
  // Each entry once, however often it carries the label.
  const std::vector<const value::TraverserValue*>* matches(std::string_view label) const;

 private:
  struct Held {
    std::vector<const value::TraverserValue*> values;
    std::size_t last_entry = static_cast<std::size_t>(-1);
  };
  std::unordered_map<std::string_view, Held> by_label_;
};

// The value under `key` for a traverser at `path` whose lookup value is
// `lookup`: map or record entry, side effect, then path labels by `pop`
// (read from `index` when one is given, else by walking the path). None
// when no source holds the key.
Result<std::optional<value::TraverserValue>> select_by_key(TraversalContext& ctx, PathRef path,
                                                           const value::TraverserValue& lookup,
                                                           std::string_view key, Pop pop,
                                                           const PathLabelIndex* index = nullptr);

// The value a select searches: a property's current value (so a property
// holding a map can be searched), else the value itself. Fails on a stored
// compressed text that does not decode.
Result<value::TraverserValue> select_lookup_value(const TraversalContext& ctx,
                                                  const value::TraverserValue& v);

}  // namespace knotwarden::traversal::step
