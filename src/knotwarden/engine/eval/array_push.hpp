// The array package's `push`, kept below the packages: a call that
// resolved to it (pushes in a loop onto a variable or onto a stored part
// such as `m.a`) is answered in place by the evaluator, which tells it from
// any other function registered under the same name by its address.
#pragma once

#include <span>

#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {

// push(array, item): the item moved onto the end of the receiver, which is
// the caller's array itself (under its cell's writer mark when shared).
EvalResult array_push(std::span<Dynamic*> args);

// What push adds to `items`: an array item's elements, any other item
// itself.
void push_item(Array& items, Dynamic item);

}  // namespace knotwarden::engine
