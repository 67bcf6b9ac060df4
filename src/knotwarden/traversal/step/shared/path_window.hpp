// PathWindow: the from()/to() labels of a step that reads a window of the
// traverser's path (path(), simple_path(), cyclic_path()): from the newest
// position labelled `from` to the newest labelled `to`. A from()/to() that
// does not name exactly one label is kept as a problem and reported when a
// traverser reaches the step.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

struct PathWindow {
  std::optional<value::ShortString> from;
  std::optional<value::ShortString> to;
  ModulatorProblem problem;

  bool empty() const { return !from && !to; }
  std::optional<std::string_view> from_view() const {
    return from ? std::optional<std::string_view>(from->view()) : std::nullopt;
  }
  std::optional<std::string_view> to_view() const {
    return to ? std::optional<std::string_view>(to->view()) : std::nullopt;
  }
  // Takes a from()/to() payload (never refused: a problem is kept instead).
  void accept(FromToPayload payload, StepId modulator);
  // ".from("a")" and ".to("b")" as they were given.
  void display(std::string& out) const;
  // InvalidModulator naming `step`, when a problem was kept.
  std::optional<Error> error(std::string_view step) const {
    return from_to_modulator_error(problem, step);
  }
};

}  // namespace knotwarden::traversal::step
