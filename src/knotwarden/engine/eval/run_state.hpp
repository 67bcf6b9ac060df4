// The state of one script run that native functions may read through their
// CallContext: imports, the function libraries of the run, the source name
// and the counters. Owned by the run, on the run's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "knotwarden/engine/types/immutable_string.hpp"

namespace knotwarden::engine {

class Module;

struct RunState {
  std::vector<ImmutableString> import_names;  // oldest first, "" for an import without alias
  std::vector<std::shared_ptr<const Module>> import_modules;
  // The script's own functions first; searched last to first.
  std::vector<std::shared_ptr<const Module>> fn_libraries;
  std::optional<ImmutableString> source_name;
  std::uint64_t op_count = 0;
  std::uint64_t module_count = 0;
  std::uint64_t call_depth = 0;
  std::uint64_t block_depth = 0;
  // The parser's slot indexes no longer hold (something added variables the
  // parser could not see): look variables up by name.
  bool force_search = false;
};

}  // namespace knotwarden::engine
