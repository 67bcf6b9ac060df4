// Test helper: a pipeline's entries as they show, in order.
#pragma once

#include <string>
#include <vector>

#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::optimizer::testing {

inline std::vector<std::string> entry_names(const step::Pipeline& p) {
  std::vector<std::string> out;
  for (const step::PipelineEntry& e : p) out.push_back(step::step_entry_name(e));
  return out;
}

}  // namespace knotwarden::traversal::optimizer::testing
