// EngineResult<T, E>: the engine's one result type, a value or an error:
// an EvalError (the boxed EvalAltResult) unless another error type is named
// (a ParseFailure in the front end, a refusal text in registration). It is
// base::Expected, so it is [[nodiscard]], cannot be used as a condition
// when T is bool, and works with KW_TRY and KW_ASSIGN_OR_RETURN (see
// base/expected.hpp for the macros' traps).
#pragma once

#include <memory>

#include "knotwarden/base/expected.hpp"

namespace knotwarden::engine {

struct EvalAltResult;
using EvalError = std::unique_ptr<EvalAltResult>;

template <typename T, typename E = EvalError>
using EngineResult = base::Expected<T, E>;

}  // namespace knotwarden::engine
