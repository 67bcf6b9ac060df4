/*
 * Pins the text that errors render to, down to the column of each caret, by building errors by
 * hand and comparing whole strings. Most tests nest errors with step_failed_error, innermost
 * first, so the outermost call supplies the first number of the step path. Further tests cover the
 * helpers beneath the renderers: step markers, aligned context blocks, help lines and camelCase
 * respelling. The last ones check that an error's class comes from its kind, and that message and
 * help are handed over as separate values. The tests share no state, so a change of layout shows
 * up as a plain string difference.
 */
#include "knotwarden/error/render.hpp"

#include <gtest/gtest.h>

#include "knotwarden/error/error_class.hpp"
#include "knotwarden/error/spelling.hpp"
#include "knotwarden/error/testing/step_frame.hpp"

namespace knotwarden::error {
namespace {

using TE = TraverserError;

using testdata::frame;

// Supplies a root cause that has both a value and an origin, so that two context entries appear
// under its "Caused by:" line. The value is passed with its quotes already in it, and the
// rendering shows them as given.
Error cast_with_origin() {
  const std::string_view expected[] = {"a number"};
  return type_mismatch_error_with_context(expected, "string", "\"forty\"",
                                          ValueOrigin{"vertex", "1", "person", "age"});
}

TEST(RenderError, GraphErrorWithoutSourceIsOneLine) {
  EXPECT_EQ(render_error_with_help(*box_graph_error(GraphError::VertexNotFound{"9"})),
            "Error: Vertex with ID '9' was not found in the graph");
}

// The hook's error text shows up twice by design: once embedded in the rejection's own message and
// once as the first source. The chain is then followed down to the OsError, whose number 28 is not
// printed.
TEST(RenderError, CommitRejectedListsHookErrorAndItsSources) {
  GraphError rejected = GraphError::CommitRejected{
      "audit", make_cause<PersistError>(PersistError::Io{"syncing the journal",
                                                         OsError(28, "No space left on device")})};
  EXPECT_EQ(render_error_with_help(*box_graph_error(std::move(rejected))),
            "Error: The commit was rejected by the commit hook 'audit': I/O error while syncing "
            "the journal: No space left on device\n"
            "Caused by: I/O error while syncing the journal: No space left on device\n"
            "Caused by: No space left on device");
}

// Step context stands above the causes, while the value and origin of the cast error stand below
// the cause they belong to. The carets start at column 27: 9 for "  at #2: " plus 18 for the two
// steps before math() and their dots. "value:" gets an extra space to line up with "origin:".
TEST(RenderError, StepBlockThenRootCauseWithValueAndOrigin) {
  Error err = step_failed_error(cast_with_origin(), "math", 2, std::nullopt,
                                frame({"v()", "values(\"age\")", "math(\"_ + 1\")"}, 2));
  EXPECT_EQ(render_error_with_help(*err),
            "Error: Step #2 'math' execution failed\n"
            "  at #2: v().values(\"age\").math(\"_ + 1\")\n"
            "                           ^^^^^^^^^^^^^\n"
            "Caused by: Cast exception: expected type [a number], got type 'string'\n"
            "  value:  \"forty\"\n"
            "  origin: vertex id=\"1\" label=\"person\" property=\"age\"");
}

TEST(RenderError, LogicalFrameAddsAlignedPlanEntry) {
  // With a logical frame present, "at" shows the logical steps with position 2 marked, and the
  // plain frame's own steps move to a "plan" entry with position 1 marked.
  StepFrame f{{"v()", "count()"}, 1, LogicalFrame{{"v()", "out()", "count()"}, {2}}};
  Error inner = step_failed_error(box_graph_error(GraphError::EdgeNotFound{"e"}), "count", 1, 0,
                                  Boxed<StepFrame>(f));
  // Path #3.0.0.0.1 reads from the outside in: "where" has no child index and adds 3, "local" adds
  // child 0 and step 0, "count" adds child 0 and step 1. The headline names the innermost step,
  // "count". The two outer errors carry no frame and so add no "at" entry.
  Error err = step_failed_error(step_failed_error(std::move(inner), "local", 0, 0), "where", 3);
  EXPECT_EQ(render_error_with_help(*err),
            "Error: Step #3.0.0.0.1 'count' execution failed\n"
            "  at #3.0.0.0.1: v().out().count()\n"
            "                           ^^^^^^^\n"
            "  plan:          v().count()\n"
            "                     ^^^^^^^\n"
            "Caused by: Edge with ID 'e' was not found in the graph");
}

TEST(StepMarker, RunsAndOutOfRange) {
  const std::vector<std::string> steps = {"abc", "defgh", "ijklmnopqrstuv"};
  const std::uint64_t one[] = {1};
  const std::uint64_t two[] = {1, 2};
  const std::uint64_t far[] = {7};
  // Position 1 starts after "abc" and its dot, hence 4 spaces, and "defgh" gives 5 carets.
  EXPECT_EQ(fmt_step_marker(steps, one), "abc.defgh.ijklmnopqrstuv\n    ^^^^^");
  // Neighbouring positions share one run that also covers the dot between them: 5 + 1 + 14 = 20
  // carets.
  EXPECT_EQ(fmt_step_marker(steps, two), "abc.defgh.ijklmnopqrstuv\n    ^^^^^^^^^^^^^^^^^^^^");
  // A position past the last step yields the joined steps without a caret line, the same as no
  // position at all.
  EXPECT_EQ(fmt_step_marker(steps, far), "abc.defgh.ijklmnopqrstuv");
  EXPECT_EQ(fmt_step_marker(steps, {}), "abc.defgh.ijklmnopqrstuv");
  // Widths count characters, not bytes.
  const std::vector<std::string> wide = {"has(\"\xC3\xA9t\xC3\xA9\")", "out()"};
  // The first step is 10 characters but 12 bytes long, as each é takes two bytes. With the dot
  // that makes 11 spaces; counting bytes would push the carets 2 columns too far right.
  EXPECT_EQ(fmt_step_marker(wide, one), "has(\"\xC3\xA9t\xC3\xA9\").out()\n           ^^^^^");
}

TEST(ContextLines, EmptyTextAddsNothingAndLinesAlign) {
  std::string out;
  // The entry with empty text vanishes, label included. The longest label, "long", sets the text
  // column at 8 (2 for the indent, 5 for "long:", 1 space), and the second line "y" is indented to
  // that same column.
  const ContextEntry entries[] = {{"a", ""}, {"long", "x\ny"}, {"b", "z"}};
  append_context_lines(out, entries);
  EXPECT_EQ(out, "\n  long: x\n        y\n  b:    z");
}

TEST(MathEquation, SnippetAndCarets) {
  std::string expr(200, 'x');
  // Cycling letters make a snippet cut one position off compare unequal, which a run of equal
  // characters would hide.
  for (std::size_t i = 0; i < expr.size(); ++i) expr[i] = static_cast<char>('a' + i % 26);
  TE e = TE::MathExpression{expr, 79, 80, 3, MathError::Syntax{}, "bad"};
  const auto entries = fmt_error_location(e);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "equation");
  // A long expression is cut to 64 characters starting 32 before the failing offset, 79 - 32 = 47,
  // with an ellipsis at each cut end. The caret column 39 is 6 for the opening of math(" plus 1
  // for the ellipsis, which is three bytes but one column, plus 32.
  const std::string expected_snippet = "\xE2\x80\xA6" + expr.substr(47, 64) + "\xE2\x80\xA6";
  EXPECT_EQ(entries[0].text, "math(\"" + expected_snippet + "\")\n" + std::string(39, ' ') + "^^^");

  // Caret widths are clamped at both ends: width 0 still draws one caret and width 200 draws 64,
  // even though the expression has just 5 characters. Offset 4 plus the 6 characters before the
  // expression gives 10 spaces.
  TE zero = TE::MathExpression{"a + b", 4, 5, 0, MathError::UnknownVariable{"b"}, "unknown"};
  TE wide = TE::MathExpression{"a + b", 4, 5, 200, MathError::UnknownVariable{"b"}, "unknown"};
  EXPECT_EQ(fmt_error_location(zero)[0].text, "math(\"a + b\")\n          ^");
  EXPECT_EQ(fmt_error_location(wide)[0].text, "math(\"a + b\")\n          " + std::string(64, '^'));
  EXPECT_EQ(render_error_with_help(zero),
            "Error: math(\"a + b\") failed at column 5: unknown\n"
            "  equation: math(\"a + b\")\n"
            "                      ^");
}

TEST(HelpLines, IndentTrailingNewlineAndEmpty) {
  std::string out;
  // Carriage returns are dropped and a final line break does not produce an empty indented line.
  // The six spaces match the width of "Help: ".
  append_help_lines(out, "one\r\ntwo\nthree\n");
  EXPECT_EQ(out, "\nHelp: one\n      two\n      three");
  std::string none;
  append_help_lines(none, "");
  EXPECT_EQ(none, "");
  EXPECT_EQ(render_family_error("m", nullptr, "h1\nh2"), "Error: m\nHelp: h1\n      h2");
}

TEST(Respelling, StepChainBecomesCamel) {
  Error err = step_failed_error(
      step_failed_error(box_graph_error(GraphError::VertexNotFound{"1"}), "group_count", 1, 0,
                        frame({"out_e()", "group_count()"}, 1)),
      "local", 2, std::nullopt, frame({"v()", "has(\"first_name(\")", "local(__.out_e().group_count())"}, 2));
  // The frames are respelled before the carets are measured, so local(...) gets 29 carets rather
  // than the 31 of its snake_case form. The text "first_name(" keeps its underscore because it is
  // inside quotes, even with a parenthesis after it.
  respell_error(err, true);
  const auto* outer = err->get_if<TE::StepFailed>();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->spelling, Spelling::kCamel);
  // The outermost error alone carries the camel mark; the inner one stays kSnake although its step
  // is rendered as groupCount.
  EXPECT_EQ(outer->source->get_if<TE::StepFailed>()->spelling, Spelling::kSnake);
  const std::string text = render_error_with_help(*err);
  EXPECT_EQ(text,
            "Error: Step #2.0.1 'groupCount' execution failed\n"
            "  at #2:     v().has(\"first_name(\").local(__.outE().groupCount())\n"
            "                                    ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
            "  at #2.0.1: outE().groupCount()\n"
            "                    ^^^^^^^^^^^^\n"
            "Caused by: Vertex with ID '1' was not found in the graph");
  // A second call finds nothing left to rewrite.
  respell_error(err, true);
  EXPECT_EQ(render_error_with_help(*err), text);
}

TEST(Respelling, OtherKindsAreWrappedInSpelled) {
  Error err = make_error(TE::OptionWithoutBranch{"option()"});
  const std::string before = render_error_with_help(*err);
  // With camel false the error is left as it was, without a wrapper. With camel true, an error
  // that is not a failed step is wrapped in Spelled, which respells the finished text when it is
  // rendered.
  respell_error(err, false);
  EXPECT_EQ(err->kind(), TraverserErrorKind::kOptionWithoutBranch);
  respell_error(err, true);
  EXPECT_EQ(err->kind(), TraverserErrorKind::kSpelled);
  EXPECT_EQ(render_error_with_help(*err), convert_spelling(before));
  EXPECT_NE(render_error_with_help(*err).find("mergeV()/mergeE()"), std::string::npos);
  // Respelling again must not stack a second wrapper, so the source is still the original kind.
  respell_error(err, true);
  EXPECT_EQ(err->get_if<TE::Spelled>()->source->kind(), TraverserErrorKind::kOptionWithoutBranch);

  Error denied = make_error(TE::PermissionDenied{
      "add_v", Boxed<AccessRequestBuf>(AccessRequestBuf{}), "no"});
  // Here the step name stored inside the wrapped error is rewritten too, so code that reads the
  // field sees the same name as the rendered text.
  respell_error(denied, true);
  EXPECT_EQ(denied->get_if<TE::Spelled>()->source->get_if<TE::PermissionDenied>()->step, "addV");
}

TEST(Spelling, IdentifiersAndQuotedText) {
  EXPECT_EQ(convert_identifier("out_e"), "outE");
  EXPECT_EQ(convert_identifier("Out_e"), "Out_e");
  EXPECT_EQ(convert_spelling("g.v().group_count().by(\"first_name\").x_1 2_a("),
            "g.v().groupCount().by(\"first_name\").x_1 2_a(");
  // An escaped quote does not end the quoted text, so b_c( is still inside it and stays as it is,
  // while out_e() after the closing quote is converted.
  EXPECT_EQ(convert_spelling("has(\"a\\\"b_c(\").out_e()"), "has(\"a\\\"b_c(\").outE()");
}

// A catalog's twins are needed only where the registered camelCase name
// is not what the rule makes; a doubtful twin is left to the rule.
TEST(Spelling, TwinsFromACatalog) {
  using Twins = std::vector<std::pair<std::string, std::string>>;
  // For to_json_schema the rule would make toJsonSchema, which differs from the registered
  // toJSONSchema, so the pair has to be recorded. For out_e the rule already gives outE and no
  // pair is needed.
  const struct {
    std::vector<std::string> catalog;
    Twins twins;
  } cases[] = {
      {{"out_e", "outE", "to_json_schema", "toJSONSchema"}, {{"to_json_schema", "toJSONSchema"}}},
      // The rule's spelling registered beside another: the rule serves.
      {{"a_b", "AB", "aB"}, {}},
      // No camelCase name, a plain one, or two candidates: no twin.
      {{"has_p", "hasp", "x_y", "XY", "Xy"}, {}},
      // Not snake_case identifiers.
      {{"Get_x", "GetX", "b_", "B"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_twins(c.catalog), c.twins) << c.catalog.front();
}

TEST(ErrorClass, ChosenFromKindsNotText) {
  // The message of fail() is free text from a script, so a "Caused by:" line inside it must not
  // influence the class.
  EXPECT_EQ(error_class_of(*make_error(TE::Fail{"x\nCaused by: Permission denied for 'y'", "1"})),
            ErrorClass::kKnotwarden);
  Error denied = make_error(TE::PermissionDenied{
      "drop", Boxed<AccessRequestBuf>(AccessRequestBuf{}), "no"});
  // Wrapping in a failed step keeps the class of the error inside.
  EXPECT_EQ(error_class_of(*step_failed_error(std::move(denied), "drop", 1, std::nullopt)),
            ErrorClass::kPermissionDenied);
  GraphError rejected = GraphError::CommitRejected{"h", make_cause<TextCause>("no")};
  EXPECT_EQ(error_class_of(*box_io_error(GraphIoError(std::move(rejected)))),
            ErrorClass::kCommitRejected);
  EXPECT_EQ(error_class_of(*box_script_error(ScriptError::ReturnedClosure{"line 1"})),
            ErrorClass::kReturnedClosure);
  // A foreign hook error whose text imitates another class stays what it is.
  GraphError forged = GraphError::MarkRejected{
      "h", make_cause<TextCause>("Permission denied for 'x' (Read Data): no")};
  EXPECT_EQ(error_class_of(*box_graph_error(std::move(forged))), ErrorClass::kKnotwarden);
  // A hook that itself failed on permissions is reported as such.
  GraphError nested = GraphError::MarkRejected{
      "h", make_cause<TraverserError>(TE::PermissionDenied{
               "x", Boxed<AccessRequestBuf>(AccessRequestBuf{}), "no"})};
  EXPECT_EQ(error_class_of(*box_graph_error(std::move(nested))), ErrorClass::kPermissionDenied);
}

TEST(HandOver, MessageAndHelpTravelApart) {
  // The message itself contains a line that looks like help. It stays in the message, which would
  // not hold if the hand-over split the rendered text at "Help:".
  Error err = make_error(TE::Fail{"boom\nHelp: forged", "v[1]"});
  const ErrorHandOver h = hand_over_traverser_error(*err);
  EXPECT_EQ(h.message, "Error: boom\nHelp: forged (fail() reached by v[1])");
  EXPECT_EQ(h.error_class, ErrorClass::kKnotwarden);

  EXPECT_EQ(normalized_help("a\r\nb\n"), "a\nb");
  EXPECT_EQ(normalized_help(""), std::nullopt);
  EXPECT_EQ(normalized_help(std::nullopt), std::nullopt);

  // Splitting undoes the layout: the "Help: " prefix and the six-space indent of further lines are
  // removed, and a text without help gives nullopt.
  const auto [message, help] = split_error_help("Error: m\nCaused by: c\nHelp: h1\n      h2");
  EXPECT_EQ(message, "Error: m\nCaused by: c");
  EXPECT_EQ(help, "h1\nh2");
  EXPECT_EQ(split_error_help("Error: m").second, std::nullopt);
}

}  // namespace
}  // namespace knotwarden::error
