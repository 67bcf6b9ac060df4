// Test support: an engine for scripts whose standard module holds the text,
// blob, map, time, function-pointer and core packages, registered in their
// standard order.
#pragma once

#include <memory>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/core_text_packages.hpp"

namespace knotwarden::engine::testing {

inline std::shared_ptr<const Module> text_packages_module() {
  Module m;
  register_lang_core_package(m);
  register_string_basic_package(m);
  register_fn_basic_package(m);
  register_blob_basic_package(m);
  register_map_basic_package(m);
  register_time_basic_package(m);
  register_string_more_package(m);
  m.build_index();
  return std::make_shared<const Module>(std::move(m));
}

inline Engine text_packages_engine(std::uint64_t max_string = 0, std::uint64_t max_array = 0,
                                   std::uint64_t max_map = 0) {
  Engine engine = Engine::for_scripts(max_string, max_array, max_map);
  engine.global_modules.push_back(text_packages_module());
  return engine;
}

}  // namespace knotwarden::engine::testing
