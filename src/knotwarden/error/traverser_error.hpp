// TraverserError: the single error type of traversals, scripts and graph
// operations. (Being filled in; the kinds and constructors land next.)
#pragma once

#include <memory>
#include <string>

#include "knotwarden/error/result.hpp"

namespace knotwarden::error {

class TraverserError {
 public:
  virtual ~TraverserError() = default;
};

}  // namespace knotwarden::error
