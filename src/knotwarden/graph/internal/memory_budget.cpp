/*
 * Turns the two memory defaults of a policy into one optional budget. The limit is either a
 * positive count or the word "auto", which takes the container's detected limit together with the
 * headroom. Both options report refusals through one shared `invalid` flag, so a bad value in
 * either gives a single warning and no budget.
 */
#include "knotwarden/graph/internal/memory_budget.hpp"

#include <cmath>
#include <string>

#include "knotwarden/graph/internal/diag.hpp"
#include "knotwarden/base/os/container_memory.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph::internal {
namespace {

struct Invalid {};

// A positive count: an integer above 0, or a finite whole float that
// converts (saturating) to one.
std::optional<std::uint64_t> positive_count(const Value& v, bool* invalid) {
  std::int64_t n = 0;
  if (auto i = v.as_int()) {
    n = *i;
  } else if (auto f = v.as_float()) {
    const double d = *f;
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9223372036854775808.0) {
      *invalid = true;
      return std::nullopt;
    }
    // As a double the literal rounds to 2^63, which passes the range test above but does not fit
    // the signed type, so it saturates instead of being cast. -2^63 converts exactly and is
    // refused below as not positive.
    n = d >= 9223372036854775807.0 ? INT64_MAX : static_cast<std::int64_t>(d);
  } else {
    *invalid = true;
    return std::nullopt;
  }
  if (n <= 0) {
    *invalid = true;
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(n);
}

bool is_auto(std::string_view s) {
  if (s.size() != 4) return false;
  const char* want = "auto";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> memory_budget_from_options(const ExecutionPolicy& policy) {
  const Value* limit = policy.default_of("memory.limit");
  if (limit == nullptr) return std::nullopt;
  bool invalid = false;
  std::optional<std::uint64_t> headroom;
  if (const Value* h = policy.default_of("memory.headroom")) {
    // positive_count refuses 0, yet no headroom is a valid wish, so integer 0 is taken here. An
    // empty optional never equals 0, so other kinds go on to the check.
    if (h->as_int() == 0) {
      headroom = 0;
    } else {
      headroom = positive_count(*h, &invalid);
    }
  }
  std::optional<std::uint64_t> budget;
  if (!invalid) {
    if (const auto text = value::value_as_str(*limit)) {
      if (is_auto(*text)) {
        // Where no container limit is detected the budget stays empty, without a warning.
        if (const auto m = base::os::detect_container_memory_limit()) {
          budget = base::os::auto_memory_budget(*m, headroom);
        }
      } else {
        invalid = true;
      }
    } else {
      budget = positive_count(*limit, &invalid);
    }
  }
  if (invalid) {
    graph_event(base::DiagnosticLevel::Warn, "knotwarden::traversal::memory_budget",
                "invalid memory budget configuration; the unit runs without one");
    return std::nullopt;
  }
  return budget;
}

}  // namespace knotwarden::graph::internal
