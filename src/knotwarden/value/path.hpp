// TraverserPath: a traverser's path materialised as an owned list of
// positions, oldest first. It is the payload of the Path variant of
// TraverserValue and outlives the run that recorded it (the recording itself
// lives in the run's PathArena, path_arena.hpp).
//
// TraverserPath and TraverserValue contain each other, so this header only
// declares TraverserPathStep: TraverserValue can hold a TraverserPath by value
// while TraverserPathStep (path_step.hpp) is completed after TraverserValue.
// Code that reads or builds the steps includes path_step.hpp.
#pragma once

#include <vector>

namespace knotwarden::value {

struct TraverserPathStep;  // path_step.hpp

// Plain data; not synchronised (a path belongs to one thread at a time).
// The special members are defined in path.cpp, where the step type is
// complete, so that naming a path never instantiates the vector's members
// here.
struct TraverserPath {
  TraverserPath() noexcept;
  TraverserPath(std::vector<TraverserPathStep> s) noexcept;  // NOLINT: TraverserPath{{...}}
  TraverserPath(const TraverserPath& o);
  TraverserPath(TraverserPath&& o) noexcept;
  TraverserPath& operator=(const TraverserPath& o);
  TraverserPath& operator=(TraverserPath&& o) noexcept;
  ~TraverserPath();

  std::vector<TraverserPathStep> steps;  // path order, oldest first
};

}  // namespace knotwarden::value
