// Sorting of script arrays: the natural order of one element type, the
// order a script comparer gives, and the key order of string-keyed entries
// that other parts sort before they build ordered maps. Every sort is
// stable, and the comparer sort stays within the array and finishes
// whatever the comparer answers (a comparer that contradicts itself only
// yields some order). Runs on the engine's thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"

namespace knotwarden::engine {

struct CallContext;

// All elements must have one type with a natural order (INT, FLOAT,
// Decimal, char, string, bool; unit stays as it is); otherwise
// ErrorFunctionNotFound and the array is untouched.
EngineResult<void> sort_natural_order(Array& items, bool descending);

// Orders by the comparer's answer (an INT below 0 or true: the first goes
// first), other answers by the values' types. A failed call stops the sort
// and its error is returned; the array then holds all its elements in some
// order. The comparer is the caller's own copy, which its calls hold for
// the whole sort (PointerCalls). A comparer that does not take two
// arguments is refused naming `caller` ("sort_by takes a comparer of two
// arguments"), also on an array too short to call it.
EngineResult<void> sort_with_comparer(const CallContext& ctx, Array& items, FnPtr comparer,
                                      std::string_view caller);

// Byte-wise key order, the shorter key first on a common prefix; equal
// keys keep their order.
void sort_entries_by_key(std::vector<std::pair<std::string, Dynamic>>& entries);
void sort_entries_by_key(std::vector<std::pair<std::string_view, const Dynamic*>>& entries);

}  // namespace knotwarden::engine
