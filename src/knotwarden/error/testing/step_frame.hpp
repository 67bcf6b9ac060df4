// The step frame of a failure in tests: the rendered steps and the failing one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error::testdata {

inline base::Boxed<StepFrame> frame(std::vector<std::string> steps, std::uint64_t position) {
  return base::Boxed<StepFrame>(StepFrame{std::move(steps), position, std::nullopt});
}

}  // namespace knotwarden::error::testdata
