// Spreading one script argument into a list of arguments: the forms that
// take a list written either as one array or as several arguments
// (and([a, b]) and and(a, b), has_id(["1", "2"]) and has_id("1", "2"))
// read a lone array as the list itself. Several arguments are never spread:
// an array among them stays one argument for the step's own reader.
//
// Script worker thread only.
#pragma once

#include <vector>

#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::script {

// An array gives its elements in order (taking its storage); a shared cell
// holding an array gives copies of them, so the variable keeps its array;
// anything else, a cell that a writer holds included, a list of itself.
std::vector<engine::Dynamic> traversal_list_call(engine::Dynamic v);

// The arguments of a list form as the step reads them: one argument
// through traversal_list_call, several as they are.
std::vector<engine::Dynamic> spread_lone_argument(std::vector<engine::Dynamic> args);

}  // namespace knotwarden::script
