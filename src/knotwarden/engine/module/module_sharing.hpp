// Whether a module may be read by several threads at once. Header only, so
// that the check stays out of the evaluator's translation unit; relies on
// the module's tables (module.hpp).
//
// A Module is single-threaded like every engine value: engine strings and
// values count their holders with plain integers and fill some fields on
// first ask (a string's character count is kept in its cell). A module that
// holds none of them may still be shared, read only, between threads
// (base::ProcessShared): its function tables, type iterators and custom
// type names are only looked up after the build, and their texts are
// std::string or held through std::shared_ptr, whose counts are atomic.
#pragma once

#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {

// Whether reading the module changes nothing in it. A reader copies the
// module's id into each resolution it makes and a variable into the run
// that reads it; a sub-module may hold either; a script function holds its
// syntax tree and captured environment. Natives are not looked into: the
// caller that shares a module states why its natives keep no engine value.
inline bool reads_change_nothing(const Module& m) {
  if (m.module_id || !m.variables.empty() || !m.flat_variables.empty() || !m.sub_modules.empty()) return false;
  for (const auto& [hash, entry] : m.functions) {
    if (entry.callable.script || entry.callable.environ) return false;
  }
  for (const auto& [hash, callable] : m.flat_functions) {
    if (callable.script || callable.environ) return false;
  }
  return true;
}

}  // namespace knotwarden::engine
