// Token codes that only the step framework reads. Order and WithOptions
// themselves are the shared tokens of base/tokens.hpp, with their texts in
// error/token_text.hpp.
#pragma once

#include <cstdint>

namespace knotwarden::traversal::step {

// A with() modulator stores WithOptions codes 0..9; 255 stands for "no token".
inline constexpr std::uint8_t kNoWithToken = 255;

}  // namespace knotwarden::traversal::step
