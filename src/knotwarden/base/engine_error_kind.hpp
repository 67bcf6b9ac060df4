// The kinds of the scripting engine's errors. The engine names them
// (engine::EvalErrorKind is this enum) and every error it returns carries
// one; the error area chooses the exception class of an engine error from
// its kind (error::engine_error_class), never from its text, which scripts
// control. Both stand on base, so the enum lives here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace knotwarden::base {

// The tag order is visible (classification ranges): never reorder.
enum class EngineErrorKind : std::uint8_t {
  ErrorSystem, ErrorParsing, ErrorVariableExists, ErrorForbiddenVariable, ErrorVariableNotFound,
  ErrorPropertyNotFound, ErrorIndexNotFound, ErrorFunctionNotFound, ErrorModuleNotFound,
  ErrorInFunctionCall, ErrorInModule, ErrorUnboundThis, ErrorMismatchDataType,
  ErrorMismatchOutputType, ErrorIndexingType, ErrorArrayBounds, ErrorStringBounds,
  ErrorBitFieldBounds, ErrorFor, ErrorDataRace, ErrorNonPureMethodCallOnConstant,
  ErrorAssignmentToConstant, ErrorDotExpr, ErrorArithmetic, ErrorTooManyOperations,
  ErrorTooManyVariables, ErrorTooManyModules, ErrorStackOverflow, ErrorDataTooLarge,
  ErrorTerminated, ErrorCustomSyntax, ErrorRuntime, LoopBreak, Return, Exit,
};

inline constexpr std::size_t kEngineErrorKindCount = static_cast<std::size_t>(EngineErrorKind::Exit) + 1;

}  // namespace knotwarden::base
