// Least stand-ins for package functions that scripts and tests need before
// the packages exist, registered through the same interface the packages
// will use (and which will replace them): `contains` (what `x in y` calls)
// for arrays, strings and maps, and `print`/`debug`, which hand their text
// to the engine's output callbacks.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "knotwarden/engine/module/register.hpp"

namespace knotwarden::engine {

// The stand-ins as registration rows.
std::span<const NativeRow> standin_rows();

// A module of the stand-in rows, or the refusals of its rows (a test holds
// that there are none).
EngineResult<std::shared_ptr<const Module>, std::vector<NativeRefusal>> make_standin_module();

}  // namespace knotwarden::engine
