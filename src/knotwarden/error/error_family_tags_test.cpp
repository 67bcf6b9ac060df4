// The tag order of every error family. The tag is the variant's position: it
// selects the diagnostic name, the help text and the Python exception, and
// records that are stored keep it. Each list below is a family's variants in
// their fixed order, so the position in the list is the expected tag.
#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <type_traits>
#include <variant>
#include <vector>

#include "knotwarden/error/definition_error.hpp"
#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/graph_io_error.hpp"
#include "knotwarden/error/json_path_error.hpp"
#include "knotwarden/error/math_error.hpp"
#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/error/schema_error.hpp"
#include "knotwarden/error/script_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"

namespace knotwarden::error {
namespace {

// The position of T among the alternatives of V, or V's size when absent.
template <typename V, typename T, std::size_t I = 0>
constexpr std::size_t position_in() {
  if constexpr (I == std::variant_size_v<V>) {
    // An absent type yields the size, one past the last valid tag, so it shows up as a failed
    // comparison at run time and not as a compile error.
    return I;
  } else if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>) {
    // The lowest matching position wins, so a type held twice by V would report its first place.
    return I;
  } else {
    // Each step moves one alternative on. For ME::UnknownFunction in ME::Variant, I = 0 meets
    // ME::Syntax and recurses, then I = 1 matches and the result is 1.
    return position_in<V, T, I + 1>();
  }
}

// The tags of Ts in V; a family in order gives 0, 1, 2, ... and covers V.
template <typename V, typename... Ts>
void expect_tag_order(const char* family) {
  // The pack expands in list order, so tags[i] is the real position of the i-th listed type. Two
  // swapped variants give, for example, {0, 2, 1}.
  const std::vector<std::size_t> tags = {position_in<V, Ts>()...};
  // The parentheses matter: they make a vector of sizeof...(Ts) elements, whereas braces would
  // make one element holding that number.
  std::vector<std::size_t> expected(sizeof...(Ts));
  std::iota(expected.begin(), expected.end(), std::size_t{0});
  // A moved, inserted or missing variant breaks this comparison. The family name is streamed
  // because the failing line is the same for each family.
  EXPECT_EQ(tags, expected) << family;
  // The order check alone misses a variant appended to V but not to the list, as the listed tags
  // would still run 0, 1, 2. The size check catches that. Both are EXPECT, so one broken family
  // does not hide the ones after it.
  EXPECT_EQ(std::variant_size_v<V>, sizeof...(Ts)) << family;
}

// When a variant is added to a family, its list here has to grow at the same position. Adding it
// at the end leaves the existing tags alone, while adding it in the middle shifts the tag of each
// later variant.
TEST(ErrorFamilyTags, EveryFamilyKeepsItsOrder) {
  using TE = TraverserError;
  // The five nested families hold tags 0 to 4, so the family's own records start with StepFailed
  // at 5 and end with Spelled at 34.
  expect_tag_order<TE::Variant, ValueOpError, GraphError, GraphIoError, ScriptError, SchemaError,
                   TE::StepFailed, TE::QueryExecution, TE::NotImplemented,
                   TE::PathArenaExhausted, TE::SackArenaExhausted, TE::Timeout, TE::Cancelled,
                   TE::InvalidOption, TE::LockedOption, TE::PermissionDenied,
                   TE::RepeatLimitExceeded, TE::BulkOverflow, TE::BulkExpansionLimit,
                   TE::ResourceLimitExceeded, TE::UnknownLoopName, TE::RepeatWithoutBody,
                   TE::RepeatInject, TE::OptionWithoutBranch, TE::OtherVWithoutOrigin,
                   TE::InvalidRange, TE::InvalidModulator, TE::SourceStepInChild,
                   TE::UnsupportedCardinality, TE::TokenPropertyOutsideAdd, TE::InvalidMergeMap,
                   TE::MergeOverride, TE::MergeVertexUnresolved, TE::Fail, TE::MathExpression,
                   TE::Spelled>("TraverserError");

  using VE = ValueOpError;
  expect_tag_order<VE::Variant, VE::CastException, VE::IncomparableValues, VE::PropertyNotFound,
                   VE::UndeclaredLabel, VE::InvalidTypeOperation, VE::PathNotDefined,
                   VE::InvalidNumber, VE::UnsupportedCastTarget, VE::LocalElementType,
                   VE::LabelStepElementKind, VE::ListFunctionInput, VE::StringFunctionInput,
                   VE::SampleWeight, VE::InvalidJsonPath, VE::InvalidGlobPattern,
                   VE::InvalidRegex, VE::NumericIdComparison, VE::OperatorFailed>("ValueOpError");

  using OF = OperatorFailure;
  // The variant type is taken from the member v itself, the same member that
  // ValueOpError::message() visits for an OperatorFailed record.
  expect_tag_order<decltype(OF::v), OF::Overflow, OF::DivisionByZero, OF::IncompatibleOperands>(
      "OperatorFailure");

  using GE = GraphError;
  // SchemaError sits at 9 here but at 4 in TraverserError, so a tag has a meaning only together
  // with its family.
  expect_tag_order<GE::Variant, GE::VertexNotFound, GE::EdgeNotFound,
                   GE::VertexIdUniqueConstraint, GE::EdgeIdUniqueConstraint, GE::ElementRemoved,
                   GE::InvalidElementState, GE::InvalidLabel, GE::InvalidPropertyValue,
                   GE::InvalidPropertyPath, SchemaError, DefinitionError, GE::CommitRejected,
                   GE::MarkUnavailable, GE::MarkRejected, GE::Unsupported, GE::SequenceOverflow,
                   GE::InvalidChangeSet, GE::ResourceLimitExceeded, GE::DamagedText>("GraphError");

  using IO = GraphIoError;
  // GraphError comes last, at 14. A new I/O variant placed before it would change the tag of
  // nested graph errors.
  expect_tag_order<IO::Variant, IO::FileRead, IO::XmlParse, IO::FileWrite, IO::GraphSONParse,
                   IO::UnsupportedGraphSON, IO::InputTooLarge, IO::UnsupportedFormat,
                   IO::JsonParse, IO::Snapshot, IO::MissingAttribute, IO::InvalidAttributeValue,
                   IO::NonFiniteFloat, IO::AmbiguousContainerImport, IO::InvalidJsonValue,
                   GraphError>("GraphIoError");

  using SE = ScriptError;
  expect_tag_order<SE::Variant, SE::Eval, SE::UnsupportedStep, SE::ArgumentMismatch,
                   SE::InvalidParameter, SE::ReturnedClosure, SE::QueryNotAtStart,
                   SE::QueryDepthExceeded, SE::UnknownQueryArgument, SE::MissingQueryArgument,
                   SE::InvalidQueryArgument, SE::InvalidQueryBody, SE::QueryReturnedWrite>(
      "ScriptError");

  using SC = SchemaError;
  expect_tag_order<SC::Variant, SC::UnknownVertexLabel, SC::UnknownEdgeLabel,
                   SC::InvalidEdgeTopology, SC::UndeclaredProperty, SC::MissingRequiredProperty,
                   SC::RequiredPropertyRemoval, SC::TypeMismatch, SC::CoercionFailed,
                   SC::ConstraintViolation, SC::InvalidPattern, SC::ExistingDataViolatesSchema,
                   SC::InvalidSchema>("SchemaError");

  using DE = DefinitionError;
  expect_tag_order<DE::Variant, DE::InvalidName, DE::InvalidFolder, DE::InvalidField,
                   DE::InvalidParameter, DE::TooManyDefinitions, DE::NotFound, DE::Conflict,
                   DE::Malformed>("DefinitionError");

  using JE = JsonPathError;
  expect_tag_order<JE::Variant, JE::FirstSegmentNotName, JE::KeyOnNonObject, JE::IndexOnNonArray,
                   JE::IndexOutOfRange, JE::MissingArray, JE::CardinalityWithPath>(
      "JsonPathError");

  using ME = MathError;
  expect_tag_order<ME::Variant, ME::Syntax, ME::UnknownFunction, ME::UnknownVariable, ME::BadPath,
                   ME::NotANumber, ME::Null, ME::DivisionByZero, ME::Internal>("MathError");

  using PE = PersistError;
  // GraphError closes this list at 21, after the family's own 21 records, so a variant placed
  // ahead of it would shift its tag as well.
  expect_tag_order<PE::Variant, PE::Io, PE::Corrupt, PE::UnsupportedVersion, PE::MemoryBudget,
                   PE::LineageMismatch, PE::Gap, PE::TargetNotReached, PE::Encode,
                   PE::CommitTooLarge, PE::Poisoned, PE::Locked, PE::NotAStore,
                   PE::DirectoryNotEmpty, PE::OlderFormat, PE::Store, PE::Maintenance,
                   PE::ReadOnly, PE::IsBackup, PE::BackupRefused, PE::BackupDamaged,
                   PE::DamageFound, GraphError>("PersistError");
}

}  // namespace
}  // namespace knotwarden::error
