/*
 * Pins the exact text that diag produces for the error types, so renaming a variant, reordering
 * fields or changing quoting shows up as a string mismatch. The first two tests walk tables of
 * single errors, the third nests errors several levels deep, and the last calls the helpers that
 * assemble maps, lists, optionals and tuples from text. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "knotwarden/error/diagnostic.hpp"

namespace knotwarden::error {
namespace {

using namespace std::string_literals;
using T = TraverserError;

// How an error is wrapped decides the prefix. A ValueOpError passed directly prints its bare
// variant, while the same family converted to T gains a Value(...) layer. Layers stack from the
// outside in: a JSON path fault in a GraphError, inside a GraphIoError, inside T, prints as
// Io(Graph(InvalidPropertyPath { ... })). A variant without fields prints just its name, with no
// braces.
TEST(ErrorDiagnostic, OneVariantOfEachFamily) {
  // The left side of each pair is already rendered while the table is being built, so an exception
  // from diag would end the test before the first comparison. In the raw strings a backslash is
  // literal: x"y is expected as "x\"y", with the escape visible in the output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Optional text Some, optional owned record None.
      {diag(T(ValueOpError::CastException{"a number", "string", "x\"y", {}})),
       R"x(Value(CastException { expected: "a number", actual: "string", value: Some("x\"y"), origin: None }))x"},
      {diag(ValueOpError(ValueOpError::IncomparableValues{
           "order", "a number", "string", std::nullopt,
           Boxed<ValueOrigin>(ValueOrigin{"vertex", "7", std::nullopt, "age"})})),
       R"x(IncomparableValues { step: "order", expected: "a number", actual: "string", value: None, origin: Some(ValueOrigin { element_type: "vertex", element_id: Some("7"), element_label: None, property: Some("age") }) })x"},
      // The member is `op`; the field is called operator.
      {diag(ValueOpError(ValueOpError::OperatorFailed{
           "+", OperatorFailure{OperatorFailure::IncompatibleOperands{"numbers"}}, "1", "\"a\""})),
       R"x(OperatorFailed { operator: "+", kind: IncompatibleOperands { expected: "numbers" }, left: "1", right: "\"a\"" })x"},
      {diag(T(ValueOpError::PathNotDefined{})), "Value(PathNotDefined)"},
      {diag(GraphError(GraphError::ElementRemoved{ElementKind::kEdge})),
       "ElementRemoved { kind: Edge }"},
      {diag(GraphError(DefinitionError::NotFound{"query", "q"})),
       R"x(Definition(NotFound { kind: "query", name: "q" }))x"},
      {diag(GraphError(GraphError::MarkRejected{"audit", make_cause<TextCause>("said \"no\"")})),
       R"x(MarkRejected { hook: "audit", source: "said \"no\"" })x"},
      {diag(GraphIoError(GraphIoError::JsonParse{make_cause<TextCause>("line 1: bad\n")})),
       R"x(JsonParse("line 1: bad\n"))x"},
      {diag(GraphIoError(GraphIoError::Snapshot{
           "/g.snap", Boxed<PersistError>(PersistError::Corrupt{"segment", 4, "crc"})})),
       R"x(Snapshot { path: "/g.snap", source: Corrupt { location: "segment", offset: 4, reason: "crc" } })x"},
      {diag(GraphIoError(GraphIoError::FileRead{"/x", OsError(2, "No such file or directory")})),
       R"x(FileRead { path: "/x", source: Os { code: 2, message: "No such file or directory" } })x"},
      {diag(T(GraphIoError(GraphError(GraphError::InvalidPropertyPath{
           "a.b", JsonPathError::KeyOnNonObject{"$.a", "number"}})))),
       R"x(Io(Graph(InvalidPropertyPath { path: "a.b", fault: KeyOnNonObject { at: "$.a", found: "number" } })))x"},
      {diag(T(ScriptError::Eval{"g.v(", 1, std::nullopt, "unexpected end"})),
       R"x(Script(Eval { script_snippet: "g.v(", line: Some(1), column: None, message: "unexpected end" }))x"},
      {diag(ScriptError(ScriptError::UnknownQueryArgument{"q", "x", {"a", "b"}})),
       R"x(UnknownQueryArgument { query: "q", argument: "x", parameters: ["a", "b"] })x"},
      {diag(T(SchemaError(SchemaError::TypeMismatch{"vertex", "person", "age", "integer", "string"}))),
       R"x(Schema(TypeMismatch { element_type: "vertex", label: "person", property_name: "age", expected_type: "integer", actual_type: "string" }))x"},
      {diag(DefinitionError(DefinitionError::TooManyDefinitions{64})),
       "TooManyDefinitions { limit: 64 }"},
      {diag(JsonPathError(JsonPathError::FirstSegmentNotName{})), "FirstSegmentNotName"},
      {diag(JsonPathError(JsonPathError::IndexOutOfRange{"$.a", -1, 0})),
       R"x(IndexOutOfRange { at: "$.a", index: -1, len: 0 })x"},
      {diag(MathError(MathError::Syntax{})), "Syntax"},
      {diag(MathError(MathError::NotANumber{"x", "string"})),
       R"x(NotANumber { path: "x", actual: "string" })x"},
      {diag(PersistError(PersistError::Store{"write the snapshot", StoreCause::kSnapshotExists,
                                             "a snapshot at commit 3 already exists"})),
       R"x(Store { operation: "write the snapshot", cause: SnapshotExists, reason: "a snapshot at commit 3 already exists" })x"},
  };
  // EXPECT_EQ doesn't stop the loop, so one run reports each mismatching row.
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// Plain members can still print as optionals: a limit of 64 appears as Some(64), and the vertex
// element of the access resource as Some(Vertex). Empty values stay visible, with an empty list as
// [], an empty string as "" and an absent loop name as None.
TEST(ErrorDiagnostic, TraverserErrorKinds) {
  // Rows hold the errors themselves, and a vector copies from its initializer list, so T has to
  // stay copyable, boxed members included. In the math row, x sits at zero-based offset 4 of "_ /
  // x", which is column 5 counted from one.
  const std::vector<std::pair<T, std::string>> cases = {
      {T::UnsupportedCardinality{"property", Cardinality::kList, true},
       R"x(UnsupportedCardinality { step: "property", cardinality: List, on_edge: true })x"},
      {T::MergeVertexUnresolved{Direction::kIn, "no vertex"},
       R"x(MergeVertexUnresolved { direction: In, reason: "no vertex" })x"},
      {T::InvalidRange{-1, 5, "low below 0"},
       R"x(InvalidRange { low: -1, high: 5, reason: "low below 0" })x"},
      {T::RepeatInject{std::nullopt}, "RepeatInject { loop_name: None }"},
      {T::UnknownLoopName{"x", {}}, R"x(UnknownLoopName { name: "x", active: [] })x"},
      {T::ResourceLimitExceeded{"traversal.max_value_depth", 64, std::nullopt},
       R"x(ResourceLimitExceeded { limit: "traversal.max_value_depth", max: Some(64), observed: None })x"},
      {T::PermissionDenied{"add_v",
                           Boxed<AccessRequestBuf>(AccessRequestBuf{
                               ActionKind::kCreate, "",
                               AccessResource{AccessResource::Data{ElementKind::kVertex, "person"}}}),
                           "no"},
       R"x(PermissionDenied { step: "add_v", request: AccessRequestBuf { action: Create, custom_action: "", resource: Data { element: Some(Vertex), label: Some("person") } }, reason: "no" })x"},
      {T::MathExpression{"_ / x", 4, 5, 1, MathError::UnknownVariable{"x"}, "unknown variable"},
       R"x(MathExpression { expr: "_ / x", offset: 4, column: 5, width: 1, kind: UnknownVariable { name: "x" }, message: "unknown variable" })x"},
      // Every escape of a quoted text.
      {T::Fail{"a\"b\\c\nd\0e\x7f"s, "v"},
       R"x(Fail { message: "a\"b\\c\nd\0e\u{7f}", value: "v" })x"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(diag(error), expected);
}

// Builds the chain from the inside out, because each outer error boxes the one below it: OS error,
// store error, rejected commit, two failed steps, then the spelling wrapper.
TEST(ErrorDiagnostic, WholeChainPrintsThroughSourceFields) {
  // The PersistError is held as a general cause, yet must print its full structure, down to the Os
  // record, rather than a quoted message as a TextCause does.
  const T root = GraphError(GraphError::CommitRejected{
      "damage", make_cause<PersistError>(PersistError::Io{
                    "writing a store file", OsError(28, "No space left on device")})});
  // Step index 0 must print as Some(0), distinct from the None of the absent frame and element id.
  const T inner = T::StepFailed{"property", 0, 1, {}, std::nullopt, Boxed<T>(root), Spelling::kSnake};
  // The step index 2 and the frame position 1 differ on purpose of the check: swapping them would
  // change the expected text.
  const T outer = T::StepFailed{"out_e",
                                2,
                                std::nullopt,
                                Boxed<StepFrame>(StepFrame{{"v()", "out_e()"}, 1, std::nullopt}),
                                "7",
                                Boxed<T>(inner),
                                Spelling::kSnake};
  // Camel here and Snake below show that the spelling is only reported; the step name out_e prints
  // unchanged.
  const T spelled = T::Spelled{Spelling::kCamel, Boxed<T>(outer)};
  // Adjacent literals join with nothing between them, so the trailing space inside each of the
  // first two pieces is part of the expected text. Spelling follows source in a failed step, which
  // is why both Snake fields come together at the end.
  const std::string expected =
      R"x(Spelled { spelling: Camel, source: StepFailed { step_name: "out_e", step_index: Some(2), child_index: None, frame: Some(StepFrame { steps: ["v()", "out_e()"], position: 1, logical: None }), element_id: Some("7"), )x"
      R"x(source: StepFailed { step_name: "property", step_index: Some(0), child_index: Some(1), frame: None, element_id: None, )x"
      R"x(source: Graph(CommitRejected { hook: "damage", source: Io { context: "writing a store file", source: Os { code: 28, message: "No space left on device" } } }), spelling: Snake }, spelling: Snake } })x";
  EXPECT_EQ(diag(spelled), expected);
  // Through the common face of errors, the same form.
  EXPECT_EQ(diag(static_cast<const ErrorCause&>(spelled)), expected);
}

TEST(ErrorDiagnostic, BuildingBlocksForOtherRecords) {
  // An empty map has no inner spaces, unlike the padded braces of a record.
  EXPECT_EQ(diag_map({}), "{}");
  // Keys and values arrive as finished text, so the caller quotes the keys with diag_quote, while
  // 1 and None stay bare.
  EXPECT_EQ(diag_map({{diag_quote("a"), "1"}, {diag_quote("b"), "None"}}), R"x({"a": 1, "b": None})x");
  const std::vector<int> numbers = {1, 2};
  EXPECT_EQ(diag_list_of(numbers, [](int n) { return std::to_string(n); }), "[1, 2]");
  // The explicit std::optional<int> gives the empty value a type; a bare nullopt carries none.
  EXPECT_EQ(diag_optional(std::optional<int>(), [](int n) { return std::to_string(n); }), "None");
  // The argument is inserted as it stands; text that should appear quoted has to go through
  // diag_quote first.
  EXPECT_EQ(diag_some("PathRef(3)"), "Some(PathRef(3))");
  EXPECT_EQ(diag_tuple("PathRef", {"4294967295"}), "PathRef(4294967295)");
}

}  // namespace
}  // namespace knotwarden::error
