/*
 * Builds error values by hand, runs them through the dispatchers of the error families and
 * compares the resulting texts with a golden file. Each of the five tests covers one or two
 * families and passes pairs of case name and text to expect_golden, together with the one
 * GoldenFile that they share. The cases are chosen by the branches in the dispatchers and text
 * builders, so several of them differ in a single field. hook_error_help is checked with direct
 * assertions, since it returns an optional and not a plain text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/testing/golden.hpp"

namespace knotwarden::error {
namespace {

using testdata::GoldenCase;
using testdata::GoldenFile;
using testdata::expect_golden;

// The expected help texts: ./golden/family_help.txt (KW_UPDATE_GOLDEN=1 rewrites it).
GoldenFile& family_golden() {
  // A function-local static is built on the first call and then reused, so the tests of one
  // process work on the same object whichever runs first. KW_ERROR_GOLDEN_DIR has to expand to a
  // string literal, because it is joined with the file name by literal concatenation.
  static GoldenFile file(KW_ERROR_GOLDEN_DIR "/family_help.txt");
  return file;
}



using G = GraphError;
using P = PersistError;
using I = GraphIoError;

// Nested errors are passed directly as a SchemaError or DefinitionError and convert to GraphError,
// which exercises the forwarding handlers. The two rejected commits differ in the type of their
// cause: the PersistError takes the branch with specific help, the TextCause the general one.
TEST(FamilyHelp, GraphErrors) {
  // The memory cases cover the optional figures: both absent, both present (1024 and 2000), and a
  // max of 0 with no observed value. The last one guards the difference between a limit of zero
  // and an unknown limit.
  expect_golden(family_golden(), {
      {"vertex not found", graph_error_help(G::VertexNotFound{"1"})},
      {"edge id unique", graph_error_help(G::EdgeIdUniqueConstraint{"7"})},
      {"removed edge", graph_error_help(G::ElementRemoved{ElementKind::kEdge})},
      {"removed vertex", graph_error_help(G::ElementRemoved{ElementKind::kVertex})},
      {"label", graph_error_help(G::InvalidLabel{"a::b"})},
      {"edge as a property value", graph_error_help(G::InvalidPropertyValue{"friend", "edge"})},
      {"vertex as a property value", graph_error_help(G::InvalidPropertyValue{"friend", "vertex"})},
      {"map with a non-string key",
       graph_error_help(G::InvalidPropertyValue{"counts", "map with a non-string key"})},
      {"path index on non-array",
       graph_error_help(G::InvalidPropertyPath{"meta[0]", JsonPathError::IndexOnNonArray{"meta", "object"}})},
      {"path with cardinality",
       graph_error_help(G::InvalidPropertyPath{"a.b", JsonPathError::CardinalityWithPath{}})},
      {"schema inside",
       graph_error_help(SchemaError::ConstraintViolation{"person", "age", "minimum 0", "-1"})},
      {"definition inside", graph_error_help(DefinitionError::TooManyDefinitions{10})},
      {"commit rejected by a store",
       graph_error_help(G::CommitRejected{"wal", make_cause<P>(P::Locked{"/s"})})},
      {"commit rejected by another hook",
       graph_error_help(G::CommitRejected{"audit", make_cause<TextCause>("no")})},
      {"mark unavailable", graph_error_help(G::MarkUnavailable{"no journal"})},
      {"subgraph target",
       graph_error_help(G::Unsupported{
           "being the subgraph() target of with_side_effect(name, graph) (only a TraversalGraph is)"})},
      {"unsupported", graph_error_help(G::Unsupported{"marks"})},
      {"commit sequence", graph_error_help(G::SequenceOverflow{"commit sequence number"})},
      {"id sequence", graph_error_help(G::SequenceOverflow{"vertex id"})},
      {"memory, no values",
       graph_error_help(G::ResourceLimitExceeded{"import", "memory.limit", std::nullopt, std::nullopt})},
      {"memory, both values",
       graph_error_help(G::ResourceLimitExceeded{"import", "memory.limit", 1024, 2000})},
      {"memory, zero", graph_error_help(G::ResourceLimitExceeded{"unit", "memory.limit", 0, std::nullopt})},
      {"damaged text",
       graph_error_help(G::DamagedText{"compressed property: the value does not decompress"})},
  });
}

// Covers the table lookups as well as the handlers that leave the table: Store by cause,
// BackupDamaged by side, and errors nested in both directions, a graph error inside a persistence
// error and a persistence error inside a snapshot import.
TEST(FamilyHelp, PersistenceAndGraphFileErrors) {
  // The two store-side records differ only in their last flag, so a difference between their texts
  // comes from the note about saving the graph in memory.
  BackupDamage store_side{BackupDamage::Side::kStore, "/data/s", "/b", {}, true};
  BackupDamage store_side_on_disk{BackupDamage::Side::kStore, "/data/s", "/b", {}, false};
  // Holds the same two paths as the store-side records, so the side alone selects the other text.
  BackupDamage backup_side{BackupDamage::Side::kBackup, "/data/s", "/b", {}, false};
  expect_golden(family_golden(), {
      {"io", persist_error_help(P::Io{"writing a store file", OsError(28, "No space left on device")})},
      {"corrupt keeps its command placeholders", persist_error_help(P::Corrupt{"wal", 3, "crc"})},
      {"commit too large", persist_error_help(P::CommitTooLarge{1, 2, 3})},
      {"older format names the store", persist_error_help(P::OlderFormat{"/data/s", 1, 2})},
      {"damage found", persist_error_help(P::DamageFound{"/data/s", "open", 2})},
      {"name too long", persist_error_help(P::Store{"write the snapshot", StoreCause::kNameTooLong, "x"})},
      {"stopped", persist_error_help(P::Store{"commit", StoreCause::kStopped, "x"})},
      {"backup side", persist_error_help(P::BackupDamaged{Boxed<BackupDamage>(backup_side)})},
      {"store side from memory", persist_error_help(P::BackupDamaged{Boxed<BackupDamage>(store_side)})},
      {"store side", persist_error_help(P::BackupDamaged{Boxed<BackupDamage>(store_side_on_disk)})},
      {"graph inside", persist_error_help(G::EdgeNotFound{"1"})},
      {"file read", import_error_help(I::FileRead{"/x", OsError(2, "gone")})},
      {"json parse", import_error_help(I::JsonParse{make_cause<TextCause>("bad")})},
      {"non-finite float", import_error_help(I::NonFiniteFloat{"score", "NaN"})},
      {"ambiguous container", import_error_help(I::AmbiguousContainerImport{"tags", "array|string"})},
      {"invalid json value", import_error_help(I::InvalidJsonValue{"tags", "array", "x"})},
      {"snapshot", import_error_help(I::Snapshot{"/s.kpack", Boxed<P>(P(P::Poisoned{"x"}))})},
      {"graph", import_error_help(G::VertexIdUniqueConstraint{"1"})},
  });
  // A null cause must give nullopt and not an empty string, because commit_rejected_help tests for
  // presence and would otherwise end its specific text with nothing.
  EXPECT_EQ(hook_error_help(nullptr), std::nullopt);
  // Kept in a named variable because hook_error_help takes a pointer, and because the same object
  // is then given to both functions.
  const P locked = P::Locked{"/s"};
  // Comparing with persist_error_help shows that the hook version passes the text on unchanged,
  // without fixing its wording a second time.
  EXPECT_EQ(hook_error_help(&locked), persist_error_help(locked));
  const TextCause other("x");
  // A cause that exists but is not a PersistError must give the same result as no cause at all.
  EXPECT_EQ(hook_error_help(&other), std::nullopt);
}

// ArgumentMismatch has so many cases because its advice is chosen by the step name and, for some
// names, by the actual argument. "select" and "Select" are both listed, so a change in how letter
// case is treated shows up in the golden file.
TEST(FamilyHelp, ScriptErrors) {
  using S = ScriptError;
  // UnknownQueryArgument appears with two parameters and with an empty list, since the builder
  // receives the list of parameters a query accepts.
  expect_golden(family_golden(), {
      {"eval", script_error_help(S::Eval{"x", 1, 2, "m"})},
      {"V", script_error_help(S::ArgumentMismatch{"V", "id", "map"})},
      {"has_id", script_error_help(S::ArgumentMismatch{"has_id", "id", "a map"})},
      {"has_id mixed", script_error_help(S::ArgumentMismatch{"has_id", "id", "predicate mixed with values"})},
      {"has_label", script_error_help(S::ArgumentMismatch{"has_label", "label", "a number"})},
      {"has_key mixed", script_error_help(S::ArgumentMismatch{"has_key", "key", "predicate mixed"})},
      {"negate", script_error_help(S::ArgumentMismatch{"negate", "p", "q"})},
      {"has_property", script_error_help(S::ArgumentMismatch{"has_property", "p", "q"})},
      {"describe_query", script_error_help(S::ArgumentMismatch{"describe_query", "p", "q"})},
      {"Set.of", script_error_help(S::ArgumentMismatch{"Set.of", "p", "q"})},
      {"select", script_error_help(S::ArgumentMismatch{"select", "p", "q"})},
      {"Select", script_error_help(S::ArgumentMismatch{"Select", "p", "q"})},
      {"valueMap", script_error_help(S::ArgumentMismatch{"valueMap", "p", "q"})},
      {"remove_property", script_error_help(S::ArgumentMismatch{"remove_property", "p", "q"})},
      {"closure", script_error_help(S::ReturnedClosure{"the result"})},
      {"not at start", script_error_help(S::QueryNotAtStart{"top", "step 2"})},
      {"depth", script_error_help(S::QueryDepthExceeded{"top", 8})},
      {"unknown argument", script_error_help(S::UnknownQueryArgument{"top", "lim", {"limit", "folder"}})},
      {"unknown argument, no parameters", script_error_help(S::UnknownQueryArgument{"top", "lim", {}})},
      {"missing argument", script_error_help(S::MissingQueryArgument{"top", "limit", "integer"})},
      {"invalid argument", script_error_help(S::InvalidQueryArgument{"top", "limit", "x"})},
      {"invalid body", script_error_help(S::InvalidQueryBody{"top", "x"})},
      {"returned write", script_error_help(S::QueryReturnedWrite{"top", "x"})},
  });
}

// InvalidName passes on only its kind and InvalidField only its field name, so the cases vary just
// that value and keep "1x", "q" and "r" fixed. TooManyDefinitions is covered in the graph test,
// where it is nested in a GraphError.
TEST(FamilyHelp, DefinitionErrors) {
  using D = DefinitionError;
  expect_golden(family_golden(), {
      {"compression name", definition_error_help(D::InvalidName{"compression", "1x", "r"})},
      {"query name", definition_error_help(D::InvalidName{"query", "1x", "r"})},
      {"folder", definition_error_help(D::InvalidFolder{"q", "/a", "r"})},
      {"dialect", definition_error_help(D::InvalidField{"q", "dialect", "r"})},
      {"min_bytes", definition_error_help(D::InvalidField{"q", "min_bytes", "r"})},
      {"other field", definition_error_help(D::InvalidField{"q", "Path", "r"})},
      {"parameter", definition_error_help(D::InvalidParameter{"p", "r"})},
      {"not found", definition_error_help(D::NotFound{"query", "q"})},
      {"conflict", definition_error_help(D::Conflict{"b", "cv_rule", "r"})},
      {"malformed", definition_error_help(D::Malformed{"r"})},
  });
}

// Several cases sit on either side of a boundary: "$" counts as a top-level property name while
// "$[0]" is nested, and "UUID" with "String" stands beside "uuid" with "string".
TEST(FamilyHelp, SchemaErrors) {
  using S = SchemaError;
  SchemaViolationReport unlabeled;
  unlabeled.groups.emplace_back();
  // Must be spelled exactly as in schema_error_help, which finds unlabeled data by comparing this
  // text.
  unlabeled.groups.back().label = "<unlabeled>";
  SchemaViolationReport labeled;
  labeled.groups.emplace_back();
  // An ordinary label leaves the flag false, so the two reports lead to the two versions of the
  // existing-data advice.
  labeled.groups.back().label = "person";
  expect_golden(family_golden(), {
      {"vertex label", schema_error_help(S::UnknownVertexLabel{"x", {"person", "software"}})},
      {"edge label", schema_error_help(S::UnknownEdgeLabel{"x", {}})},
      {"topology", schema_error_help(S::InvalidEdgeTopology{"a", "e", "b", {"a -> b"}})},
      {"undeclared top-level", schema_error_help(S::UndeclaredProperty{"vertex", "person", "meta"})},
      {"undeclared nested", schema_error_help(S::UndeclaredProperty{"vertex", "person", "$.meta.k"})},
      {"required top-level", schema_error_help(S::MissingRequiredProperty{"vertex", "person", "name"})},
      {"required, one byte is top-level",
       schema_error_help(S::MissingRequiredProperty{"vertex", "person", "$"})},
      {"required nested", schema_error_help(S::MissingRequiredProperty{"vertex", "person", "$[0]"})},
      {"required removal", schema_error_help(S::RequiredPropertyRemoval{"vertex", "person", "name"})},
      {"type mismatch, upper-case uuid",
       schema_error_help(S::TypeMismatch{"vertex", "p", "id2", "UUID", "String"})},
      {"type mismatch, uuid from string",
       schema_error_help(S::TypeMismatch{"vertex", "p", "id2", "uuid", "string"})},
      {"type mismatch, uuid from number",
       schema_error_help(S::TypeMismatch{"vertex", "p", "$.k", "uuid", "int64"})},
      {"type mismatch, null", schema_error_help(S::TypeMismatch{"edge", "knows", "w", "array", "null"})},
      {"coercion uuid", schema_error_help(S::CoercionFailed{"vertex", "p", "k", "uuid", "x", "y"})},
      {"coercion other", schema_error_help(S::CoercionFailed{"vertex", "p", "k", "int64", "x", "y"})},
      {"pattern", schema_error_help(S::InvalidPattern{"(?=x)", "r"})},
      {"existing data",
       schema_error_help(S::ExistingDataViolatesSchema{Boxed<SchemaViolationReport>(labeled)})},
      {"existing unlabeled data",
       schema_error_help(S::ExistingDataViolatesSchema{Boxed<SchemaViolationReport>(unlabeled)})},
      {"schema, no hint", schema_error_help(S::InvalidSchema{"$", "r", ""})},
      {"schema, hint", schema_error_help(S::InvalidSchema{"$", "r", "use an object"})},
  });
}

}  // namespace
}  // namespace knotwarden::error
