// What a method that appends does to its receiver, and the array package's
// push, kept below the packages: the evaluator makes a call of any method
// registered as appending (Callable::appends) in place with push_item, so
// the package's functions and the evaluator's road add the same.
#pragma once

#include <span>

#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {

// push(array, item): the item moved onto the end of the receiver, which is
// the caller's array itself (under its cell's writer mark when shared).
EvalResult array_push(std::span<Dynamic*> args);

// What an appending method adds to `items`: an array item's elements, any
// other item itself.
void push_item(Array& items, Dynamic item);

}  // namespace knotwarden::engine
