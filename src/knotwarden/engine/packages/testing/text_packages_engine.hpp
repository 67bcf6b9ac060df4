// Test support: an engine for scripts over the thread's standard module,
// with the data-size limits a test chooses (0: none).
#pragma once

#include <cstdint>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::testing {

inline Engine text_packages_engine(std::uint64_t max_string = 0, std::uint64_t max_array = 0,
                                   std::uint64_t max_map = 0) {
  Engine engine = Engine::for_scripts(max_string, max_array, max_map);
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

}  // namespace knotwarden::engine::testing
