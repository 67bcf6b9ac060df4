/*
 * Sorts label lists by their text and joins two path requirements; both places that build a list
 * drop its repeats, so equal label sets compare equal under the defaulted operator==.
 */
#include "knotwarden/traversal/step/path_requirement.hpp"

#include <algorithm>

namespace knotwarden::traversal::step {
namespace {

void sort_unique(std::vector<value::ShortString>& v) {
  std::sort(v.begin(), v.end(), [](const value::ShortString& a, const value::ShortString& b) {
    return a.view() < b.view();
  });
  v.erase(std::unique(v.begin(), v.end(),
                      [](const value::ShortString& a, const value::ShortString& b) {
                        return a.view() == b.view();
                      }),
          v.end());
}

}  // namespace

PathRequirement PathRequirement::of_labels(std::vector<value::ShortString> labels) {
  sort_unique(labels);
  return {PathMode::kLabels, std::move(labels)};
}

PathRequirement union_path_requirements(PathRequirement a, const PathRequirement& b) {
  if (a.mode == PathMode::kWhole || b.mode == PathMode::kWhole) return PathRequirement::whole();
  // With None on one side the other comes back unchanged. Past these checks both sides hold
  // labels: {a, c} with {b, c} becomes {a, b, c, c} and is then reduced to {a, b, c}.
  if (b.mode == PathMode::kNone) return a;
  if (a.mode == PathMode::kNone) return b;
  a.labels.insert(a.labels.end(), b.labels.begin(), b.labels.end());
  sort_unique(a.labels);
  return a;
}

}  // namespace knotwarden::traversal::step
