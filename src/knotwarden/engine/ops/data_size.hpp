// The data-size limits of a run: what a value counts against
// max_array_size (array items and blob bytes), max_map_size (map entries)
// and max_string_size (string bytes), and the check against them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/position.hpp"

namespace knotwarden::engine {

struct Engine;

struct DataSizes {
  std::uint64_t arrays = 0;
  std::uint64_t maps = 0;
  std::uint64_t strings = 0;
};

// Adds the value's sizes: a string its bytes, a blob its bytes, an array
// one per item plus its items' sizes, a map one per entry plus its values'.
// False when the walk met a shared cell: a cell counts once however often
// it is reached, so such a value's sizes do not simply add up with others'.
// With `enter_cells` false, shared cells met inside the value add nothing.
bool measure_data_size(const Dynamic& v, DataSizes& sizes, bool enter_cells = true);
// What holding an element costs its container beyond the element's own
// sizes (an array item, a map entry).
void add_entry_sizes(DynamicTag container, DynamicTag element, DataSizes& sizes);
bool any_data_limit(const Engine& e);
// The engine's three data-size limits (0: none), for a value weighed
// where the engine is not at hand (a list made after the run ended).
struct DataLimits {
  std::uint64_t strings = 0;
  std::uint64_t arrays = 0;
  std::uint64_t maps = 0;

  bool any() const { return strings != 0 || arrays != 0 || maps != 0; }
};
DataLimits data_limits_of(const Engine& e);
// Strings are tested first, then arrays, then maps.
EngineResult<void> check_data_size(const Engine& e, const DataSizes& s, Position pos = Position::none());
EngineResult<void> check_data_size(const DataLimits& limits, const DataSizes& s, Position pos = Position::none());
// Measures and checks one value when any limit is set.
EngineResult<void> check_value_size(const Engine& e, const Dynamic& v, Position pos = Position::none());
// Checks a function pointer that currying made: its curried values and what
// the variables it captures (shared cells) hold, but not what cells inside
// those hold, which was measured when the closure holding them was made.
// Walking into them would make a chain of closures, each capturing the one
// before, cost its whole length at every link. The curried values count
// as value work (ValueWorkBudget) whatever the limits: they were copied.
EngineResult<void> check_curried_size(const Engine& e, const FnPtr& f, Position pos = Position::none());

// Appends in a loop would measure the whole array at every step. The
// calling thread remembers the sizes of the array it last checked this way:
// an array that only grew at its end since is checked by measuring the new
// items alone. Anything that may change an array otherwise (an assignment,
// a method that changes its object, a call, a block that drops variables)
// forgets them first, so they are never stale.
// When `added` is given it receives the new items' sizes (with their
// entries), and `exact` whether they met no shared cell, so that a caller
// that remembers a total holding the array can move it on by them.
struct ArrayGrowth {
  DataSizes added;
  bool exact = true;
};
EngineResult<void> check_array_growth(const Engine& e, const Array& a, std::size_t old_length,
                                      Position pos = Position::none(), ArrayGrowth* added = nullptr);
// Forgets every size remembered by check_array_growth and by
// remember_container_sizes.
void forget_array_sizes();
// Forgets only the array check_array_growth remembered.
void forget_array_growth();
// Forgets only the container remember_container_sizes remembered.
void forget_container_sizes();

// Assignments to the elements of one container in a loop would measure the
// whole container each time. The calling thread remembers the sizes of the
// last one checked whole (the variable holding it and its container): an
// assignment that changed one element alone then replaces that element's
// sizes in the total. Every other change to a value forgets them
// (forget_array_sizes), and each forget or remember moves `data_size_epoch`.
struct ContainerSizes {
  const Dynamic* variable = nullptr;
  const void* container = nullptr;
  DataSizes sizes;
  std::uint64_t epoch = 0;  // the epoch when they were taken
};
// The sizes remembered for this variable and container, if any; forgets them.
std::optional<ContainerSizes> take_container_sizes(const Dynamic& variable);
// The same, keeping them remembered.
std::optional<ContainerSizes> peek_container_sizes(const Dynamic& variable);
void remember_container_sizes(const Dynamic& variable, const DataSizes& sizes);
std::uint64_t data_size_epoch();
// A push onto an array that is a part of the container `root` holds
// (m.a.push(x)), checked under any limit: check_array_growth, then, when
// the container's sizes are remembered for `root` and the push added no
// shared cell, the container's sizes moved on by what it added, checked at
// `pos` and remembered. `whole` is set, with only the array checked, when
// the container must be measured whole instead.
EngineResult<void> check_part_growth(const Engine& e, const Dynamic& root, const Array& a, std::size_t old_length,
                                     Position pos, bool& whole);
void add_sizes(DataSizes& total, const DataSizes& more);
// Replaces a part's sizes in a total; false when the part cannot have been
// counted in it.
bool replace_sizes(DataSizes& total, const DataSizes& removed, const DataSizes& added);

}  // namespace knotwarden::engine
