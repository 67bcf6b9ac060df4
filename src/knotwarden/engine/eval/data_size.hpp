// The data-size limits of a run: what a value counts against
// max_array_size (array items and blob bytes), max_map_size (map entries)
// and max_string_size (string bytes), and the check against them.
#pragma once

#include <cstdint>
#include <expected>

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
void measure_data_size(const Dynamic& v, DataSizes& sizes);
bool any_data_limit(const Engine& e);
// Strings are tested first, then arrays, then maps.
EngineResult<void> check_data_size(const Engine& e, const DataSizes& s, Position pos = Position::none());
// Measures and checks one value when any limit is set.
EngineResult<void> check_value_size(const Engine& e, const Dynamic& v, Position pos = Position::none());

// Appends in a loop would measure the whole array at every step. The
// calling thread remembers the sizes of the array it last checked this way:
// an array that only grew at its end since is checked by measuring the new
// items alone. Anything that may change an array otherwise (an assignment,
// a method that changes its object, a call, a block that drops variables)
// forgets them first, so they are never stale.
EngineResult<void> check_array_growth(const Engine& e, const Array& a, std::size_t old_length,
                                      Position pos = Position::none());
void forget_array_sizes();

}  // namespace knotwarden::engine
