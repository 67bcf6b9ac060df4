// StepFamily: which of the twelve step interfaces a pipeline entry's step
// implements. The executor, the optimizer and add_step switch on it, and every
// downcast of an entry's step checks it first.
#pragma once

#include <cstdint>
#include <string_view>

namespace knotwarden::traversal::step {

// The tag values are fixed: tables are indexed by them.
enum class StepFamily : std::uint64_t {
  kStart = 0,
  kInject = 1,
  kMap = 2,
  kFlatMap = 3,
  kBarrier = 4,
  kFlatBarrier = 5,
  kFilter = 6,
  kAs = 7,
  kSideEffect = 8,
  kMutation = 9,
  kModulator = 10,
  kCount = 11,
};

inline constexpr std::string_view step_family_name(StepFamily f) {
  constexpr std::string_view kNames[] = {
      "Start",  "Inject", "Map",        "FlatMap",  "Barrier",   "FlatBarrier",
      "Filter", "As",     "SideEffect", "Mutation", "Modulator", "Count"};
  const auto i = static_cast<std::uint64_t>(f);
  return i < 12 ? kNames[i] : std::string_view("?");
}

// Which families take each modulator payload from add_step.
inline constexpr bool family_takes_from_to_and_by(StepFamily f) {
  switch (f) {
    case StepFamily::kStart:
    case StepFamily::kMap:
    case StepFamily::kFlatMap:
    case StepFamily::kBarrier:
    case StepFamily::kFlatBarrier:
    case StepFamily::kFilter:
    case StepFamily::kSideEffect:
    case StepFamily::kMutation:
      return true;
    default:
      return false;
  }
}

}  // namespace knotwarden::traversal::step
