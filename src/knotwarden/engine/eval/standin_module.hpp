// Least stand-ins for package functions that scripts and tests need before
// the packages exist, registered through the same interface the packages
// will use (and which will replace them): `contains` (what `x in y` calls)
// for arrays, strings and maps, and `print`/`debug`, which hand their text
// to the engine's output callbacks.
#pragma once

#include <memory>

namespace knotwarden::engine {

class Module;

std::shared_ptr<const Module> make_standin_module();

}  // namespace knotwarden::engine
