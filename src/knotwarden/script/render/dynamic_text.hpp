// The short, bounded text of any script value in messages: arrays and maps
// cut to a number of entries (the cut marked by "…") and to a nesting
// depth, everything else as the engine displays it.
#pragma once

#include <cstdint>
#include <string>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/script/render/result_render.hpp"

namespace knotwarden::script {

// `depth` levels of arrays and maps are opened (callers pass 128); a
// deeper one shows as "[…]" or "#{…}".
std::string render_dynamic_text(const engine::Dynamic& v, ItemLimit& state, std::uint32_t depth);

}  // namespace knotwarden::script
