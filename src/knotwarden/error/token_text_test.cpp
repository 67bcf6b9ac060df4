/*
 * Pins the exact strings that tokens, name tables and diagnostic records turn into. The text
 * functions give a token's own spelling, while the diag functions give a debug form built from
 * type, field and enumerator names. Expected values are written out literally, so a changed
 * letter, quote or space fails here. The record tests build nested values and compare one whole
 * line, which also fixes the order of the fields.
 */
#include "knotwarden/error/token_text.hpp"

#include <gtest/gtest.h>

#include "knotwarden/error/diagnostic.hpp"

namespace knotwarden::error {
namespace {

using namespace std::string_literals;

// The text forms are not uniform: order, with-options and schema mode carry the object name and a
// dot, while scope, column, pop and the others checked here are bare. Direction differs in case
// between its two forms, "OUT" as text but "In" as diagnostic.
TEST(TokenText, TextAndDiagnosticForms) {
  EXPECT_EQ(direction_text(Direction::kOut), "OUT");
  EXPECT_EQ(direction_text(Direction::kBoth), "BOTH");
  EXPECT_EQ(direction_diag(Direction::kIn), "In");
  EXPECT_EQ(cardinality_text(Cardinality::kSet), "set");
  EXPECT_EQ(cardinality_diag(Cardinality::kSingle), "Single");
  EXPECT_EQ(merge_text(Merge::kOnCreate), "onCreate");
  EXPECT_EQ(merge_text(Merge::kOutV), "outV");
  EXPECT_EQ(scope_text(Scope::kGlobal), "global");
  EXPECT_EQ(scope_text(Scope::kLocal), "local");
  EXPECT_EQ(column_text(Column::kKeys), "keys");
  EXPECT_EQ(column_text(Column::kValues), "values");
  EXPECT_EQ(pop_text(Pop::kMixed), "mixed");
  EXPECT_EQ(operator_text(Operator::kSumLong), "sumLong");
  EXPECT_EQ(operator_text(Operator::kAddAll), "addAll");
  EXPECT_EQ(order_text(Order::kShuffle), "Order.shuffle");
  EXPECT_EQ(with_options_text(WithOptions::kMap), "WithOptions.map");
  EXPECT_EQ(with_options_text(WithOptions::kIndexer), "WithOptions.indexer");
  EXPECT_EQ(schema_mode_text(SchemaMode::kClosed), "SchemaMode.closed");
  EXPECT_EQ(schema_mode_diag(SchemaMode::kNone), "None");
  EXPECT_EQ(element_kind_text(ElementKind::kEdge), "edge");
  EXPECT_EQ(barrier_text(Barrier::kNormSack), "normSack");
}

// The mode's number is hashed with a schema and stored with it, so it is
// pinned here together with both of its texts.
TEST(TokenText, SchemaModeNumbersAndTexts) {
  struct Case {
    SchemaMode mode;
    int number;
    std::string_view text;
    std::string_view diag;
  };
  const Case cases[] = {
      {SchemaMode::kNone, 0, "SchemaMode.none", "None"},
      {SchemaMode::kOpen, 1, "SchemaMode.open", "Open"},
      {SchemaMode::kClosed, 2, "SchemaMode.closed", "Closed"},
  };
  for (const Case& c : cases) {
    // Both operands are bare ints here, so the text is streamed to name the failing row.
    EXPECT_EQ(static_cast<int>(c.mode), c.number) << c.text;
    EXPECT_EQ(schema_mode_text(c.mode), c.text);
    EXPECT_EQ(schema_mode_diag(c.mode), c.diag);
  }
}

TEST(TokenText, NameTables) {
  EXPECT_EQ(namespace_object_text(TokenNamespace::kWithOptions), "WithOptions");
  EXPECT_EQ(namespace_object_text(TokenNamespace::kSchemaMode), "SchemaMode");
  EXPECT_EQ(namespace_object_text(TokenNamespace::kProfileType), "ProfileType");
  EXPECT_EQ(store_cause_name(StoreCause::kStopped), "Stopped");
  EXPECT_EQ(resource_kind_name(ResourceKind::kOption), "Option");
  EXPECT_EQ(diag(OperatorFailure{OperatorFailure::DivisionByZero{}}), "DivisionByZero");
  // An alternative without fields prints as its bare name; one with fields adds braces, and its
  // strings are quoted.
  EXPECT_EQ(diag(OperatorFailure{OperatorFailure::IncompatibleOperands{"numbers"}}),
            "IncompatibleOperands { expected: \"numbers\" }");
}

TEST(TokenText, ArityAndIdRange) {
  EXPECT_EQ(math_arity_text(false, 1), "1 argument");
  EXPECT_EQ(math_arity_text(false, 2), "2 arguments");
  // The open-ended form keeps the plural noun even for 1, unlike the exact form above.
  EXPECT_EQ(math_arity_text(true, 1), "at least 1 arguments");
  // Each bound is quoted on its own, so the quote inside the upper bound comes out escaped.
  EXPECT_EQ(id_range_text(ElementKind::kVertex, "a", "f\""), "vertex ids \"a\"..=\"f\\\"\"");
}

TEST(Diagnostic, QuotingAndRecords) {
  // The s suffix keeps the length of the literal; without it the text would end at the embedded
  // NUL and the final x would never be tested.
  EXPECT_EQ(diag_quote("a\"b\\c\td\r\n\0x"s), "\"a\\\"b\\\\c\\td\\r\\n\\0x\"");
  // Control and invisible characters become hexadecimal escapes, while the accented letter at the
  // end keeps its UTF-8 bytes.
  EXPECT_EQ(diag_quote("\x01\xC2\x85\xE2\x80\x8B\xC3\xA9"), "\"\\u{1}\\u{85}\\u{200b}\xC3\xA9\"");
  // A broken lead byte reads as U+FFFD and cannot hide the quote after it.
  EXPECT_EQ(diag_quote("a\xC3\", forged: \"x"), "\"a\xEF\xBF\xBD\\\", forged: \\\"x\"");
  // A four-byte sequence cut off after two bytes gives one U+FFFD, and the backslash that follows
  // is still escaped.
  EXPECT_EQ(diag_quote("\xF0\x9F\\"), "\"\xEF\xBF\xBD\\\\\"");
  EXPECT_EQ(diag(ValueOrigin{"vertex", "1", std::nullopt, "age"}),
            "ValueOrigin { element_type: \"vertex\", element_id: Some(\"1\"), element_label: "
            "None, property: Some(\"age\") }");
  EXPECT_EQ(diag(StepFrame{{"v()", "out()"}, 1, LogicalFrame{{"v()"}, {0, 2}}}),
            "StepFrame { steps: [\"v()\", \"out()\"], position: 1, logical: Some(LogicalFrame { "
            "steps: [\"v()\"], positions: [0, 2] }) }");
  EXPECT_EQ(diag(Spelling::kCamel), "Camel");
  // The definition kind prints as its number, and the empty custom action still appears as an
  // empty quoted string.
  EXPECT_EQ(diag(AccessRequestBuf{ActionKind::kUpdate, "",
                                  AccessResource{AccessResource::Definition{1, "q"}}}),
            "AccessRequestBuf { action: Update, custom_action: \"\", resource: Definition { kind: "
            "Some(DefinitionKind(1)), name: Some(\"q\") } }");
  EXPECT_EQ(diag(AccessResource{AccessResource::Option{"k"}}), "Option(\"k\")");
  EXPECT_EQ(diag(AccessResource{AccessResource::Schema{}}), "Schema");
  EXPECT_EQ(diag(BackupDamage{BackupDamage::Side::kBackup, "/s", "/b", {{"wal", 3, "bad"}}, true}),
            "BackupDamage { side: Backup, store: \"/s\", backup: \"/b\", problems: [VerifyProblem "
            "{ path: \"wal\", offset: Some(3), reason: \"bad\" }], from_memory: true }");
  SchemaViolationReport report;
  report.mode = SchemaMode::kOpen;
  // The totals stay at zero although this group counts 2, so the output shows stored fields and
  // derives nothing from the groups.
  report.groups.push_back({3, "edge", "knows", "w", std::nullopt, "x", 2, {"e1"}, 1});
  EXPECT_EQ(diag(report),
            "SchemaViolationReport { mode: Open, groups: [ViolationGroup { kind: "
            "ConstraintViolation, element: \"edge\", label: \"knows\", field: Some(\"w\"), "
            "example_field: None, detail: Some(\"x\"), count: 2, sample_ids: [\"e1\"], "
            "omitted_ids: 1 }], omitted_violations: 0, total_violations: 0, violating_elements: "
            "0, elements_checked: 0 }");
}

}  // namespace
}  // namespace knotwarden::error
