/*
 * Pins the exact diagnostic text that diag() gives for PersistError and for the errors nested in
 * it. One table covers the shapes of fields and nesting, and two further tests take string escapes
 * and a boxed violation report. The comparisons are on whole strings, so renaming, reordering or
 * adding a printed field shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/diagnostic.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error {
namespace {

using P = PersistError;
using G = GraphError;

TEST(PersistErrorDiag, VariantsAndFieldsInDeclarationOrder) {
  // One problem has an offset and the other has none, so the expected text shows both Some(40) and
  // None.
  BackupDamage damage{
      BackupDamage::Side::kBackup, "/s", "/b", {{"wal/1", 40, "crc"}, {"GRAPH", std::nullopt, "x"}}, true};
  // The G entries become P through the implicit constructors of the two records, which is why
  // their expected text is wrapped in Graph(...). The MemoryBudget case leaves `what` empty and
  // expects the field to be omitted. The two CommitRejected cases differ in their cause: a
  // PersistError prints as a record, a TextCause as a quoted string.
  const std::vector<std::pair<P, std::string>> cases = {
      {P::Io{"writing a store file", OsError(28, "No space left on device")},
       R"(Io { context: "writing a store file", source: Os { code: 28, message: "No space left on device" } })"},
      {P::Corrupt{"journal", 12, "bad \"crc\"\n"},
       R"(Corrupt { location: "journal", offset: 12, reason: "bad \"crc\"\n" })"},
      {P::MemoryBudget{10, 5, {}}, "MemoryBudget { needed: 10, limit: 5 }"},
      {P::Locked{"C:\\s"}, R"(Locked { path: "C:\\s" })"},
      {P::Store{"write the snapshot", StoreCause::kNameTooLong, "too long"},
       R"(Store { operation: "write the snapshot", cause: NameTooLong, reason: "too long" })"},
      {P::BackupDamaged{Boxed<BackupDamage>(damage)},
       R"(BackupDamaged(BackupDamage { side: Backup, store: "/s", backup: "/b", problems: [VerifyProblem { path: "wal/1", offset: Some(40), reason: "crc" }, VerifyProblem { path: "GRAPH", offset: None, reason: "x" }], from_memory: true }))"},
      {P::DamageFound{"/s", "open", 3}, R"(DamageFound { path: "/s", found_by: "open", problems: 3 })"},
      {G::ElementRemoved{ElementKind::kEdge}, "Graph(ElementRemoved { kind: Edge })"},
      {G::ResourceLimitExceeded{"import", "memory.limit", 1, std::nullopt},
       R"(Graph(ResourceLimitExceeded { operation: "import", limit: "memory.limit", max: Some(1), observed: None }))"},
      {G::InvalidPropertyPath{"a[0]", JsonPathError::IndexOutOfRange{"a", -3, 2}},
       R"(Graph(InvalidPropertyPath { path: "a[0]", fault: IndexOutOfRange { at: "a", index: -3, len: 2 } }))"},
      {G::InvalidPropertyPath{"0", JsonPathError::FirstSegmentNotName{}},
       R"(Graph(InvalidPropertyPath { path: "0", fault: FirstSegmentNotName }))"},
      {G(SchemaError::UnknownVertexLabel{"x", {"a", "b"}}),
       R"(Graph(Schema(UnknownVertexLabel { label: "x", allowed: ["a", "b"] })))"},
      {G(DefinitionError::TooManyDefinitions{64}), "Graph(Definition(TooManyDefinitions { limit: 64 }))"},
      {G::CommitRejected{"wal", make_cause<P>(P::Poisoned{"disk"})},
       R"(Graph(CommitRejected { hook: "wal", source: Poisoned { reason: "disk" } }))"},
      {G::CommitRejected{"audit", make_cause<TextCause>("no\tway")},
       R"(Graph(CommitRejected { hook: "audit", source: "no\tway" }))"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every mismatching case.
  for (const auto& [error, expected] : cases) EXPECT_EQ(diag(error), expected);
}

TEST(PersistErrorDiag, EscapesControlCharacters) {
  EXPECT_EQ(diag(P::Poisoned{std::string("a\0b\x01\x7f\xc2\x85\xc3\xa9", 9)}),
            R"(Poisoned { reason: "a\0b\u{1}\u{7f}\u{85}é" })");
}

TEST(PersistErrorDiag, ViolationReports) {
  SchemaViolationReport report;
  report.mode = SchemaMode::kClosed;
  report.groups.emplace_back();
  // The kind is stored as a number and printed by name: 1 is expected as MissingRequired.
  report.groups.back().kind = 1;
  report.groups.back().element = "vertex";
  report.groups.back().label = "person";
  report.groups.back().field = "name";
  report.groups.back().count = 2;
  report.groups.back().sample_ids = {"1", "2"};
  report.total_violations = 2;
  report.violating_elements = 2;
  report.elements_checked = 6;
  // The box leaves no trace in the text. Members not set above, such as example_field and
  // omitted_ids, are still expected, as None or 0.
  EXPECT_EQ(diag(P(G(SchemaError::ExistingDataViolatesSchema{Boxed<SchemaViolationReport>(report)}))),
            "Graph(Schema(ExistingDataViolatesSchema { report: SchemaViolationReport { mode: Closed, groups: "
            "[ViolationGroup { kind: MissingRequired, element: \"vertex\", label: \"person\", field: "
            "Some(\"name\"), "
            "example_field: None, detail: None, count: 2, sample_ids: [\"1\", \"2\"], omitted_ids: 0 }], "
            "omitted_violations: 0, total_violations: 2, violating_elements: 2, elements_checked: 6 } }))");
}

}  // namespace
}  // namespace knotwarden::error
