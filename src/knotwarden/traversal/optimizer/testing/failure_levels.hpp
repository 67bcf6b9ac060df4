// Test helper: the StepFailed levels of an error, outermost first, each as
// "<step name>@<index>" with " child <k>" inside a child traversal.
#pragma once

#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::traversal::testing {

inline std::vector<std::string> failure_levels(const Error& e) {
  std::vector<std::string> out;
  const error::TraverserError* at = &*e;
  while (const auto* f = at->get_if<error::TraverserError::StepFailed>()) {
    std::string level = f->step_name + "@" + std::to_string(f->step_index.value_or(99));
    if (f->child_index) level += " child " + std::to_string(*f->child_index);
    out.push_back(std::move(level));
    at = &*f->source;
  }
  return out;
}

}  // namespace knotwarden::traversal::testing
