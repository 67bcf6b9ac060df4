// A recorded traversal as one line of text, for tests and goldens that show
// what a script recorded: each call by its script name with the arguments
// of its record, e.g. `v("1") out("knows") values("name")`. Scoped forms
// show their scope first (`tail(global, 1)`), source options their sort
// (`with_sack(1)`, `with_side_effect("x", 0, sum)`), child traversals in
// brackets, predicates in their script form after the key or label they
// test (`has("age", P.gt(30))`). Kinds whose payload the text does not spell
// show `(…)`.
#pragma once

#include <string>

#include "knotwarden/traversal/compiler/step_call.hpp"

namespace knotwarden::traversal::compiler {

std::string step_call_text(const StepCall& call);
std::string step_calls_text(const StepList& calls);

}  // namespace knotwarden::traversal::compiler
