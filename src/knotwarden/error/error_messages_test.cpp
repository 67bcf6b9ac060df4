/*
 * Builds error records by hand, one alternative at a time, and compares the text that message() or
 * a formatting function gives for them. Step failures are nested records, so their tests wrap one
 * error in another and read the text from the outermost. Other families are built from an
 * alternative, sometimes one belonging to a nested family, and rendered directly. Access requests
 * and schema violation reports are plain structures filled field by field and passed through their
 * own formatters. Most comparisons cover the whole string, so a change of wording, punctuation or
 * field order in a message has to be matched here.
 */
#include <gtest/gtest.h>

#include "knotwarden/error/schema_error.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error {
namespace {

using TE = TraverserError;

// Serves as the innermost cause of the chains below. Its own text appears in none of the expected
// strings: a step failure's message names the step and its address, not the reason underneath.
Error cast_error() { return type_mismatch_error({"a number"}, "string"); }

// Defaults child and element so that a test spells out only the parts it needs. Nesting calls
// builds the chain from the inside out: the innermost call is the deepest step and the outermost
// call is the step nearest the root.
Error step_failed(Error inner, std::string name, std::optional<std::uint64_t> step,
                  std::optional<std::uint64_t> child = std::nullopt,
                  std::optional<std::string> element = std::nullopt) {
  // The braces default the fifth argument, which is where error_records_test.cpp passes a frame.
  // The inner error is moved, so each record takes over the chain below it.
  return step_failed_error(std::move(inner), std::move(name), step, child, {}, std::move(element));
}

TEST(StepFailedMessage, AddressAndNamedRecord) {
  // With no index anywhere in the chain the address is left out altogether, instead of being shown
  // as "#?".
  EXPECT_EQ(step_failed(cast_error(), "has", std::nullopt)->message(),
            "Step 'has' execution failed");
  // The address is read from the outermost record inwards, and a record's child index comes before
  // its own step index. Here local gives 3, where gives 1, and has gives child 1 then step 0,
  // which makes 3.1.1.0. An absent child index adds nothing. The name is that of the innermost
  // step, while the element ID was set on the outermost record.
  EXPECT_EQ(step_failed(step_failed(step_failed(cast_error(), "has", 0, 1), "where", 1, std::nullopt),
                        "local", 3, std::nullopt, "42")
                ->message(),
            "Step #3.1.1.0 'has' execution failed for element ID '42'");
  // Kept in a variable because the same chain is rendered twice, with a change to its inner record
  // in between.
  Error chain = step_failed(step_failed(cast_error(), "out", 4, 0), "local", 2);
  EXPECT_EQ(chain->message(), "Step #2.0.4 'out' execution failed");
  // A camel mark on the inner record ends the run of names: the outer name shows.
  chain->get_if<TE::StepFailed>()->source->get_if<TE::StepFailed>()->spelling = Spelling::kCamel;
  // The address still reaches down to step 4 although the name now stops at the outer record: the
  // spelling mark affects the choice of name, not the indexes. The new text also shows that
  // message() reads the records at the time of the call.
  EXPECT_EQ(chain->message(), "Step #2.0.4 'local' execution failed");
  // Missing indexes read "?" once any index is present.
  EXPECT_EQ(step_failed(step_failed(cast_error(), "x", std::nullopt), "y", 1)->message(),
            "Step #1.? 'x' execution failed");
}

// Covers messages whose wording depends on the field values, such as an optional name, an empty
// list or a flag that selects another sentence.
TEST(TraverserErrorMessages, KindsWithComputedParts) {
  struct Case {
    // Initialized straight from an alternative such as TE::Fail, which relies on TraverserError
    // converting implicitly from its alternatives.
    TraverserError error;
    std::string expected;
  };
  // Pairs of cases show a branch: an absent loop name drops the quoted name, an empty list of
  // active loops drops the parenthesis, and the cardinality flag switches from an unsupported
  // value to a wrong element kind. Some fields are left out of the text on purpose of the
  // expectation: the repeat() body, the query in QueryExecution and the direction in
  // MergeVertexUnresolved. Quotes inside the math expression come out escaped.
  const Case cases[] = {
      {TE::RepeatLimitExceeded{100, "walk", "out()"},
       "repeat() loop 'walk' exceeded the loop limit of 100 iterations"},
      {TE::RepeatLimitExceeded{7, std::nullopt, "out()"},
       "repeat() exceeded the loop limit of 7 iterations"},
      {TE::UnknownLoopName{"a", {}}, "loops(\"a\") names no enclosing repeat()"},
      {TE::UnknownLoopName{"a", {"x", "y"}},
       "loops(\"a\") names no enclosing repeat() (active loops: x, y)"},
      {TE::TokenPropertyOutsideAdd{"T.id"},
       "property(T.id, ..) can only set the id of an element add_v()/add_e() is creating"},
      {TE::TokenPropertyOutsideAdd{"T.label"},
       "property(T.label, ..) can only set the label of a vertex add_v() is creating (an edge's "
       "label comes from add_e(label))"},
      {TE::UnsupportedCardinality{"property", Cardinality::kList, false},
       "Cardinality.list is not supported: Knotwarden stores one value per property key "
       "(property() would write a second value)"},
      {TE::UnsupportedCardinality{"property", Cardinality::kSingle, true},
       "Property cardinality can only be set for a Vertex: property(Cardinality.single, ..) was "
       "applied to an edge"},
      {TE::MathExpression{"a \"b\"", 0, 3, 1, MathError::Syntax{}, "unexpected token"},
       "math(\"a \\\"b\\\"\") failed at column 3: unexpected token"},
      {TE::QueryExecution{"secret query", "boom"}, "Query execution error: boom"},
      {TE::RepeatInject{"loop"}, "inject() is not allowed as a step of a repeat() body"},
      {TE::InvalidModulator{"order", 2, "by()", "no key"},
       "`order()` cannot use its by() #2: no key"},
      {TE::SourceStepInChild{"with_side_effect"},
       "`with_side_effect()` configures the traversal source g and cannot be used inside a "
       "child traversal"},
      {TE::InvalidRange{-1, 5, "low is negative"}, "Invalid range [-1, 5): low is negative"},
      {TE::Fail{"stop", "v[1]"}, "stop (fail() reached by v[1])"},
      {TE::MergeOverride{"merge_v", "name", "\"a\"", "\"b\""},
       "option(onCreate) cannot override values from merge() argument: name is \"a\" in "
       "merge_v() but \"b\" in option(onCreate)"},
      {TE::InvalidMergeMap{"merge_e", "onCreate", "bad key"}, "bad key (in onCreate of merge_e())"},
      {TE::MergeVertexUnresolved{Direction::kIn, "no vertex"}, "no vertex"},
      {TE::Timeout{100, 150}, "Traversal exceeded evaluationTimeout of 100 ms (ran 150 ms)"},
      {TE::PermissionDenied{"add_v",
                            Boxed<AccessRequestBuf>(AccessRequestBuf{
                                ActionKind::kCreate, "",
                                AccessResource{AccessResource::Data{ElementKind::kVertex,
                                                                    "person"}}}),
                            "nope"},
       "Permission denied for 'add_v' (Create Data(vertex \"person\")): nope"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every differing message.
  // The reported line is this one for all cases; the printed strings tell which case it was.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.expected);
}

TEST(FamilyMessages, ValueGraphIoScriptPersist) {
  EXPECT_EQ(ValueOpError(ValueOpError::UnsupportedCastTarget{"date", "no dates"}).message(),
            "Unsupported cast target 'date'");
  // The second field, a hint, does not appear in the message. The same holds for the reason given
  // to UnsupportedCastTarget above.
  EXPECT_EQ(ValueOpError(ValueOpError::NumericIdComparison{"has(T.id, 1)", "use \"1\""}).message(),
            "has(T.id, 1) compares element ids with a number, but element ids are strings");
  EXPECT_EQ(ValueOpError(ValueOpError::OperatorFailed{
                             "sum", OperatorFailure{OperatorFailure::IncompatibleOperands{"numbers"}},
                             "1", "\"a\""})
                .message(),
            "Operator 'sum' cannot combine 1 with \"a\": expected numbers");
  EXPECT_EQ(ValueOpError(ValueOpError::LocalElementType{"sum", "numbers", 2, "string"}).message(),
            "Cast exception: The sum(local) step can only take numbers, but element 2 of the list "
            "has type 'string'");

  EXPECT_EQ(GraphError(GraphError::ElementRemoved{ElementKind::kEdge}).message(),
            "The edge was removed earlier in this query; its id, label and value are no longer "
            "available");
  // The kind string selects the explanation after the colon: this value leads to the sentence
  // about string keys, while "vertex" below leads to the one about elements. Both must match the
  // spellings that graph_error.hpp lists for the field.
  EXPECT_EQ(GraphError(GraphError::InvalidPropertyValue{"p", "map with a non-string key"}).message(),
            "Property 'p' cannot hold a map with a non-string key: a property map is keyed by "
            "strings");
  EXPECT_EQ(GraphError(GraphError::InvalidPropertyValue{"p", "vertex"}).message(),
            "Property 'p' cannot hold a vertex: vertices and edges are not property values");
  // The path error's own text follows the full path. It names the prefix '$.a', where the walk met
  // a number, so the reader sees both the requested path and the place it stopped.
  EXPECT_EQ(GraphError(GraphError::InvalidPropertyPath{
                           "$.a.b", JsonPathError::KeyOnNonObject{"$.a", "number"}})
                .message(),
            "Cannot write property path '$.a.b': '$.a' is a number, not an object, so a key "
            "cannot be set on it");
  EXPECT_EQ(JsonPathError(JsonPathError::IndexOnNonArray{"$.u", "uuid"}).message(),
            "'$.u' is an uuid, not an array, so an index cannot be used on it");
  // The number is 2^64 - 1, the largest value of an unsigned 64-bit counter.
  EXPECT_EQ(GraphError(GraphError::SequenceOverflow{"commit sequence"}).message(),
            "The commit sequence of this graph is exhausted: it reached 18446744073709551615 and "
            "cannot advance");
  // The limit is known but the observed amount is absent, so only the limit stands in the
  // parentheses.
  EXPECT_EQ(GraphError(GraphError::ResourceLimitExceeded{"import", "memory.limit", 10, std::nullopt})
                .message(),
            "Resource limit 'memory.limit' exceeded by the import (limit 10)");
  // A definition error nested in GraphError shows its text without a prefix from the outer type,
  // and so does the schema error below.
  EXPECT_EQ(GraphError(DefinitionError::TooManyDefinitions{1000}).message(),
            "The catalog already holds 1000 definitions, the maximum");
  EXPECT_EQ(GraphError(SchemaError::TypeMismatch{"vertex", "person", "age", "int64", "string"})
                .message(),
            "Type mismatch on vertex 'person.age': expected int64, got string");

  EXPECT_EQ(GraphIoError(GraphIoError::InvalidAttributeValue{"k", "attr.type", "x", "int"}).message(),
            "Invalid attribute 'attr.type' value 'x' for key 'k' (expected 'int')");
  // The boxed cause is rendered after the snapshot's path, so the text reads from the file down to
  // the damaged part and byte.
  EXPECT_EQ(GraphIoError(GraphIoError::Snapshot{
                             "g.kpack", Boxed<PersistError>(PersistError::Corrupt{"manifest", 8, "bad crc"})})
                .message(),
            "Snapshot 'g.kpack': Corrupt manifest at byte 8: bad crc");

  EXPECT_EQ(ScriptError(ScriptError::UnknownQueryArgument{"q", "x", {"a", "b"}}).message(),
            "Saved query 'q' has no parameter 'x'");
  EXPECT_EQ(ScriptError(ScriptError::QueryNotAtStart{"top", "v()"}).message(),
            "query(\"top\") can only start a traversal, it cannot follow v()");
  EXPECT_EQ(ScriptError(ScriptError::Eval{"g.v(", 1, 4, "unexpected end"}).message(),
            "Script evaluation error near 'g.v(': unexpected end");

  // The text names the found graph first and the expected one second, the reverse of the field
  // order. Swapped fields would still give a plausible sentence, which is why the two names differ
  // here.
  EXPECT_EQ(PersistError(PersistError::LineageMismatch{2, "exp", "fnd"}).message(),
            "Journal 2 belongs to graph fnd, not to graph exp");
  EXPECT_EQ(PersistError(PersistError::DamageFound{"/s", "a checkpoint", 3}).message(),
            "The store /s is read-only: a checkpoint found damage on disk (3 problem(s)) and its "
            "damage policy is \"maintenance\"");
  // Two problems, the second without a byte offset. Only the first is spelled out in the message
  // and the rest are counted, hence "and 1 more".
  BackupDamage damage{BackupDamage::Side::kStore, "/s", "/b",
                      {{"wal/1", 40, "bad frame"}, {"x", std::nullopt, "y"}}, false};
  EXPECT_EQ(PersistError(PersistError::BackupDamaged{Boxed<BackupDamage>(damage)}).message(),
            "The backup stopped: the store /s is damaged: wal/1 at byte 40: bad frame (and 1 more "
            "problem(s)); nothing of the backup into /b was kept");
  EXPECT_EQ(store_cause_code(StoreCause::kLockPoisoned), "lock_poisoned");
  EXPECT_EQ(store_cause_name(StoreCause::kStopped), "Stopped");
}

TEST(DefinitionKindText, NamedAndNumbered) {
  EXPECT_EQ(definition_kind_text(DefinitionKind::kQuery), "query");
  EXPECT_EQ(definition_kind_text(std::uint8_t{2}), "property_index");
  // Numbers without a name fall back to "kind N", tested below and above the named ones, so a
  // definition kind read as a raw number still has a text.
  EXPECT_EQ(definition_kind_text(std::uint8_t{0}), "kind 0");
  EXPECT_EQ(definition_kind_text(std::uint8_t{7}), "kind 7");
}

TEST(AccessRequestText, ResourcesAndActions) {
  using R = AccessResource;
  // Takes the action and resource first so that the custom action name, needed only with kCustom,
  // can be left out.
  const auto text = [](ActionKind a, R r, std::string custom = "") {
    return AccessRequestBuf{a, std::move(custom), std::move(r)}.text();
  };
  // Without a kind or a name the parentheses disappear; with just one of the two, as in the next
  // cases, no gap is left for the other.
  EXPECT_EQ(text(ActionKind::kRead, R{R::Data{}}), "Read Data");
  EXPECT_EQ(text(ActionKind::kRead, R{R::Data{std::nullopt, "a\"b"}}), "Read Data(\"a\\\"b\")");
  EXPECT_EQ(text(ActionKind::kDelete, R{R::Data{ElementKind::kEdge, std::nullopt}}),
            "Delete Data(edge)");
  EXPECT_EQ(text(ActionKind::kUpdate, R{R::Definition{}}), "Update Definition");
  EXPECT_EQ(text(ActionKind::kUpdate, R{R::Definition{1, "q"}}), "Update Definition(query \"q\")");
  EXPECT_EQ(text(ActionKind::kExecute, R{R::Definition{9, std::nullopt}}),
            "Execute Definition(kind 9)");
  // The byte FF is not valid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD, so the
  // rendered request stays valid text.
  EXPECT_EQ(text(ActionKind::kRead, R{R::File{"a\xff.txt"}}), "Read File(\"a\xEF\xBF\xBD.txt\")");
  EXPECT_EQ(text(ActionKind::kUpdate, R{R::Option{"render.spelling"}}),
            "Update Option(\"render.spelling\")");
  EXPECT_EQ(text(ActionKind::kCustom, R{R::Custom{"Widget", "w1"}}, "frob"), "frob Widget(\"w1\")");
  EXPECT_EQ(text(ActionKind::kCustom, R{R::Schema{}}), " Schema");
  EXPECT_EQ(R{R::File{"x"}}.kind(), ResourceKind::kFile);
  EXPECT_EQ(resource_kind_name(ResourceKind::kDefinition), "Definition");
}

TEST(SchemaErrorMessage, CoercionFailedOwnsItsTexts) {
  // The value and the reason are built by the failing check and die with it.
  const auto failed = [] {
    // At 42 characters with its quotes, the value is longer than the inline buffer of common
    // std::string implementations, so its bytes live on the heap.
    const std::string value = "\"" + std::string(40, 'v') + "\"";
    const std::string reason = "not a whole number in the int64 range, " + std::string(20, 'r');
    // Both locals are destroyed when the lambda returns. A record that kept views of them would
    // make the message() call below read freed memory.
    return SchemaError(SchemaError::CoercionFailed{"vertex", "person", "age", "int64", value, reason});
  }();
  EXPECT_EQ(failed.message(), "Cannot store \"" + std::string(40, 'v') +
                                  "\" in vertex 'person.age' declared as int64: not a whole "
                                  "number in the int64 range, " +
                                  std::string(20, 'r'));
}

TEST(ViolationReport, HeaderGroupsAndIds) {
  SchemaViolationReport report;
  report.mode = SchemaMode::kClosed;
  report.violating_elements = 3;
  report.elements_checked = 1200;
  // The leading number picks the sentence: 1 is a missing mandatory property, 0 an undeclared
  // label, 5 an undeclared connection and 2 a wrong type. The count near the end picks singular or
  // plural, and the last two fields are the sample ids and how many more were left out.
  report.groups.push_back({1, "vertex", "person", "name", std::nullopt, std::nullopt, 2, {}, 0});
  report.groups.push_back({0, "vertex", "robot", std::nullopt, std::nullopt, std::nullopt, 1,
                           {"r\"1"}, 4});
  report.groups.push_back({5, "edge", "knows", std::nullopt, std::nullopt, std::nullopt, 2, {}, 0});
  report.groups.push_back({2, "vertex", "person", "$.address.city", "$.address.city", "int64", 1234567,
                           {}, 0});
  // The number of kinds is the number of groups, 4, while the element totals are printed from
  // their own fields. Large counts get thousands separators, and groups keep the order in which
  // they were added.
  EXPECT_EQ(fmt_violation_report(report),
            "Cannot apply the Closed schema: the existing data violates it (4 kinds of violations "
            "on 3 elements of 1,200 checked)\n"
            "  1) person.name is declared mandatory but is missing on 2 vertices\n"
            "  2) vertex label robot is not declared (Closed): 1 vertex [ids: \"r\\\"1\" and 4 more]\n"
            "  3) edge knows  is not a declared connection (Closed): 2 edges\n"
            "  4) person $.address.city has the wrong type on 1,234,567 vertices (first at "
            "$.address.city) (int64)");

  SchemaViolationReport many;
  many.mode = SchemaMode::kOpen;
  many.violating_elements = 1;
  many.omitted_violations = 5;
  // One group more than the 20 that the report lists, so the cut-off line must appear.
  for (int i = 0; i < 21; ++i) {
    many.groups.push_back({6, "edge", "e", std::nullopt, std::nullopt, std::nullopt, 1, {}, 0});
  }
  const std::string text = fmt_violation_report(many);
  // A broken lead byte in an id cannot swallow the quote that follows it.
  SchemaViolationReport forged;
  forged.mode = SchemaMode::kClosed;
  forged.groups.push_back({0, "vertex", "robot", std::nullopt, std::nullopt, std::nullopt, 1,
                           {"a\xC3\", forged: \"x"}, 0});
  // C3 announces a two-byte character, but the next byte is a quote and not a continuation. Only
  // C3 is replaced, by EF BF BD, and the quote is still escaped, so the id cannot close its own
  // quotation and pose as further report text.
  EXPECT_NE(fmt_violation_report(forged).find("[ids: \"a\xEF\xBF\xBD\\\", forged: \\\"x\"]"),
            std::string::npos);
  EXPECT_NE(text.find("(21 kinds of violations on 1 element of 0 checked)"), std::string::npos);
  // Two remainders are reported apart: 21 groups minus 20 listed leaves 1, and the 5 comes from
  // omitted_violations, which have no group at all.
  EXPECT_NE(text.find("\n  20) e: violation on 1 edge\n  and 1 more kinds of violations\n  and 5 "
                      "more violations of further kinds that were counted but not listed"),
            std::string::npos);
  EXPECT_EQ(text.find("21)"), std::string::npos);
}

}  // namespace
}  // namespace knotwarden::error
