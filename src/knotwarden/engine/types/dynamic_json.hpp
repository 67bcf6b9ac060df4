// The JSON form of a script value, as the object-map functions write it:
// one JSON value per Dynamic (unit null, blobs as arrays of byte values,
// function pointers as their name or [name, curried...], non-finite floats
// null). Values nest as deep as scripts make them, so the writer keeps its
// own stack. Single-threaded like every engine value.
#pragma once

#include <cstddef>
#include <string>

#include "knotwarden/engine/types/engine_result.hpp"

namespace knotwarden::engine {

class Dynamic;

// The compact JSON text of the value, or why it has none: a shared value
// that holds itself, or one whose cell a writer holds while it is written.
// With max_bytes not 0 the writing stops once the text is longer: the text
// returned is then incomplete, for a caller that refuses it by its length
// (a value whose cells repeat side by side can ask for a text exponential
// in its own size).
EngineResult<std::string, std::string> serialize_dynamic(const Dynamic& value, std::size_t max_bytes = 0);

}  // namespace knotwarden::engine
