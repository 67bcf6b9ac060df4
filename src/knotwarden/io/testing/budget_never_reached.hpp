// Test support: a memory budget no read reaches, first measuring after
// `first` adds, so that the runs a reader makes under a budget (which end
// where it next measures) are cut where a test chooses.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "knotwarden/io/import_budget.hpp"

namespace knotwarden::io::testing {

inline ImportBudget budget_never_reached(std::string_view label, std::uint32_t first) {
  ImportBudget b;
  b.label = label;
  b.mode = ImportBudget::Mode::kEstimate;
  b.limit = std::numeric_limits<std::uint64_t>::max();
  b.countdown = first;
  return b;
}

}  // namespace knotwarden::io::testing
