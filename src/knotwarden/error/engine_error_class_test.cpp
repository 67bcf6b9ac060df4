#include <gtest/gtest.h>

#include <array>
#include <cstddef>

#include "knotwarden/base/engine_error_kind.hpp"
#include "knotwarden/error/error_class.hpp"

namespace knotwarden::error {
namespace {

// Each kind of engine error and the exception class the binding raises for
// it, chosen by the kind (the error's text is never read). One row a kind,
// in the kinds' order, so a new kind fails here until it has a row.
TEST(EngineErrorClassTest, EachKindMapsToItsClass) {
  using K = base::EngineErrorKind;
  using C = ErrorClass;
  struct Row {
    K kind;
    C expected;
  };
  const std::array<Row, base::kEngineErrorKindCount> rows = {{
    {K::ErrorSystem, C::kKnotwarden},
    {K::ErrorParsing, C::kKnotwarden},
    {K::ErrorVariableExists, C::kKnotwarden},
    {K::ErrorForbiddenVariable, C::kKnotwarden},
    {K::ErrorVariableNotFound, C::kKnotwarden},
    {K::ErrorPropertyNotFound, C::kKnotwarden},
    {K::ErrorIndexNotFound, C::kKnotwarden},
    {K::ErrorFunctionNotFound, C::kKnotwarden},
    {K::ErrorModuleNotFound, C::kKnotwarden},
    {K::ErrorInFunctionCall, C::kKnotwarden},
    {K::ErrorInModule, C::kKnotwarden},
    {K::ErrorUnboundThis, C::kKnotwarden},
    {K::ErrorMismatchDataType, C::kKnotwarden},
    {K::ErrorMismatchOutputType, C::kKnotwarden},
    {K::ErrorIndexingType, C::kKnotwarden},
    {K::ErrorArrayBounds, C::kKnotwarden},
    {K::ErrorStringBounds, C::kKnotwarden},
    {K::ErrorBitFieldBounds, C::kKnotwarden},
    {K::ErrorFor, C::kKnotwarden},
    {K::ErrorDataRace, C::kKnotwarden},
    {K::ErrorNonPureMethodCallOnConstant, C::kKnotwarden},
    {K::ErrorAssignmentToConstant, C::kKnotwarden},
    {K::ErrorDotExpr, C::kKnotwarden},
    {K::ErrorArithmetic, C::kKnotwarden},
    {K::ErrorTooManyOperations, C::kKnotwarden},
    {K::ErrorTooManyVariables, C::kKnotwarden},
    {K::ErrorTooManyModules, C::kKnotwarden},
    {K::ErrorStackOverflow, C::kKnotwarden},
    {K::ErrorDataTooLarge, C::kKnotwarden},
    {K::ErrorTerminated, C::kKnotwarden},
    {K::ErrorCustomSyntax, C::kKnotwarden},
    {K::ErrorRuntime, C::kKnotwarden},
    {K::LoopBreak, C::kKnotwarden},
    {K::Return, C::kKnotwarden},
    {K::Exit, C::kKnotwarden},
  }};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].kind), i) << "row " << i << " is out of the kinds' order";
    EXPECT_EQ(engine_error_class(rows[i].kind), rows[i].expected) << "kind " << i;
  }
}

}  // namespace
}  // namespace knotwarden::error
