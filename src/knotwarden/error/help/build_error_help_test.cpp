/*
 * Pins the help text that build_error_help gives for hand-built errors. Most tests collect named
 * errors in a vector and pass it to expect_build, which compares each answer with the golden file
 * under the case's name; a few texts are also written out in the test, so that rewriting the
 * golden file can't change them unnoticed. The first tests use bare errors, where no traversal is
 * at hand. The chain test wraps errors with failed_at to show which record supplies the kind and
 * which supplies the steps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/testing/golden.hpp"

namespace knotwarden::error {
namespace {

using testdata::GoldenFile;

// The expected help texts: ./golden/build_error_help.txt (KW_UPDATE_GOLDEN=1 rewrites it).
GoldenFile& build_golden() {
  // A function-local static is built on first use and then shared by the tests of this process, so
  // they all work on one GoldenFile object.
  static GoldenFile file(KW_ERROR_GOLDEN_DIR "/build_error_help.txt");
  return file;
}

using TE = TraverserError;
using Steps = std::vector<std::string>;

// Wraps `inner` in one step failure, and nested calls build a chain. `steps` is the traversal as
// text and `position` the zero-based index of the failing step in it; the calls below pass the
// same number as `step`. In {v(), out(), times(2)} a failure at times(2) is position 2.
Error failed_at(Error inner, std::string name, std::uint64_t step, Steps steps, std::uint64_t position) {
  return step_failed_error(std::move(inner), std::move(name), step, std::nullopt,
                           Boxed<StepFrame>(StepFrame{std::move(steps), position, std::nullopt}));
}

// Error is a box around the record, while build_error_help takes the record itself, hence the
// dereference.
std::optional<std::string> help(const Error& e) { return build_error_help(*e); }

// `name` is a bare pointer, so it must outlive the case; the callers pass string literals. `error`
// is owned by the case.
struct BuildCase {
  const char* name;
  Error error;
};

// Takes the whole list, so a test builds its cases first and checks them in one call at the end.
void expect_build(const std::vector<BuildCase>& cases) {
  for (const BuildCase& c : cases) {
    // Adds the case name to failures reported in this iteration; without it, a failure in the loop
    // would not say which case it belongs to.
    SCOPED_TRACE(c.name);
    build_golden().expect(c.name, help(c.error));
  }
}

// These errors have no step failure around them, so build_error_help hands their kinds nullopt for
// steps and prefix.
TEST(ErrorHelp, FixedAndFieldTexts) {
  std::vector<BuildCase> cases;
  // The payload "x" can't show up in the text: the arm for this kind calls a help function without
  // arguments. The same holds for the arenas, cancelled, repeat inject, other_v, range and fail.
  cases.push_back({"not implemented", make_error(TE::NotImplemented{"x"})});
  cases.push_back({"path arena", make_error(TE::PathArenaExhausted{4})});
  cases.push_back(
      {"sack arena", make_error(TE::SackArenaExhausted{4})});
  cases.push_back(
      {"cancelled", make_error(TE::Cancelled{9})});
  cases.push_back(
      {"repeat inject", make_error(TE::RepeatInject{})});
  cases.push_back({"other_v", make_error(TE::OtherVWithoutOrigin{"e1"})});
  cases.push_back(
      {"range", make_error(TE::InvalidRange{3, 1, "x"})});
  cases.push_back({"fail", make_error(TE::Fail{"m", "v"})});
  cases.push_back({"bulk overflow", make_error(TE::BulkOverflow{"repeat"})});
  cases.push_back(
      {"bulk expansion", make_error(TE::BulkExpansionLimit{"fold", 20000000, 10000000})});
  cases.push_back(
      {"locked option", make_error(TE::LockedOption{"bulk.merge"})});
  cases.push_back(
      {"option without branch", make_error(TE::OptionWithoutBranch{"option(Merge.onCreate)"})});
  // Covers the empty list of active loops as well as a list with two names, since the help is
  // built from the name and that list.
  cases.push_back({"unknown loop, none active", make_error(TE::UnknownLoopName{"x", {}})});
  cases.push_back(
      {"unknown loop, active", make_error(TE::UnknownLoopName{"x", {"outer", "inner"}})});
  cases.push_back({"source step, with_sack", make_error(TE::SourceStepInChild{"with_sack"})});
  cases.push_back({"source step, other", make_error(TE::SourceStepInChild{"with_side_effect"})});
  // The help gets the step and the on-edge flag but not the cardinality. The three cases therefore
  // vary those two: merge_e off an edge, merge_e on an edge, and property on an edge.
  cases.push_back(
      {"cardinality on a vertex, merge_e",
       make_error(TE::UnsupportedCardinality{"merge_e", Cardinality::kList, false})});
  cases.push_back(
      {"cardinality on merge_e",
       make_error(TE::UnsupportedCardinality{"merge_e", Cardinality::kSingle, true})});
  cases.push_back({"cardinality on an edge",
                   make_error(TE::UnsupportedCardinality{"property", Cardinality::kSet, true})});
  cases.push_back({"token label", make_error(TE::TokenPropertyOutsideAdd{"T.label"})});
  cases.push_back({"token id", make_error(TE::TokenPropertyOutsideAdd{"T.id"})});
  // The values "1" and "2" are not passed on; step and key shape this text, so the two cases
  // differ in both.
  cases.push_back({"merge override, merge_e", make_error(TE::MergeOverride{"merge_e", "weight", "1", "2"})});
  cases.push_back({"merge override, merge_v", make_error(TE::MergeOverride{"merge_v", "age", "1", "2"})});
  cases.push_back(
      {"resource limit", make_error(TE::ResourceLimitExceeded{"memory.limit", 1024, 2048})});
  // Timeout and repeat limit are kinds whose help can use the failing traversal. The bare form
  // pins what they say without one; the chain test below covers the other form.
  cases.push_back(
      {"bare timeout", make_error(TE::Timeout{5000, 6000})});
  cases.push_back({"bare repeat limit", make_error(TE::RepeatLimitExceeded{10000, std::nullopt, "__.out()"})});
  cases.push_back({"bare repeat modulator", make_error(TE::RepeatWithoutBody{"times(2)"})});
  cases.push_back(
      {"modulator", make_error(TE::InvalidModulator{"order", 1, "by()", "no"})});
  expect_build(cases);
}

// The help for this kind is chosen from two strings, the query and the reason. Cases such as "id"
// and "tree" appear twice, once with a specific reason and once with "x", to pin both answers.
TEST(ErrorHelp, QueryExecutionByQueryAndReason) {
  const std::string property_id_reason =
      "property elements have no id in Knotwarden: a vertex property is identified by its vertex id and key";
  std::vector<BuildCase> cases;
  cases.push_back(
      {"property id", make_error(TE::QueryExecution{"id", property_id_reason})});
  cases.push_back({"id, other reason", make_error(TE::QueryExecution{"id", "x"})});
  cases.push_back(
      {"tree", make_error(TE::QueryExecution{"tree", "key 'a' already holds a list"})});
  cases.push_back({"tree, other reason", make_error(TE::QueryExecution{"tree", "x"})});
  cases.push_back(
      {"add_e", make_error(TE::QueryExecution{"add_e", "needs from()"})});
  cases.push_back({"group_count",
                   make_error(TE::QueryExecution{"group_count", "the maps reduce differently"})});
  cases.push_back({"by(T.label)", make_error(TE::QueryExecution{"by(T.label)", "x"})});
  cases.push_back(
      {"to_graph", make_error(TE::QueryExecution{"to_graph", "no edges"})});
  cases.push_back(
      {"subgraph", make_error(TE::QueryExecution{"subgraph", "r"})});
  // The query string reaches the help exactly as stored, so the spelling with parentheses is a
  // separate case from "subgraph".
  cases.push_back(
      {"subgraph()", make_error(TE::QueryExecution{"subgraph()", "r"})});
  cases.push_back(
      {"property(map)", make_error(TE::QueryExecution{"property(map)", "r"})});
  expect_build(cases);
}

// Runs one bare InvalidOption per key with the same reason; the reason is not passed to the help,
// so the key alone decides the text. "no.such.key" covers a key that is not an option.
TEST(ErrorHelp, InvalidOptionByKey) {
  std::vector<BuildCase> cases;
  for (const char* key : {"options",
                          "max_items",
                          "no_limit",
                          "render.max_rows",
                          "render.spelling",
                          "bulk.one",
                          "bulk.merge",
                          "bulk.max_expansion",
                          "random.seed",
                          "memory.limit",
                          "memory.headroom",
                          "repeat.order",
                          "repeat.max_loops",
                          "choose().option",
                          "optimizer.enabled",
                          "traversal.max_traversers",
                          "traversal.max_value_depth",
                          "traversal.max_string_bytes",
                          "traversal.max_materialized_bytes",
                          "evaluationTimeout",
                          "no.such.key"}) {
    // The key doubles as the case name, so each key in the list has to be different.
    cases.push_back({key, make_error(TE::InvalidOption{key, "bad"})});
  }
  expect_build(cases);
  EXPECT_EQ(
      help(make_error(TE::InvalidOption{"evaluationTimeout", "x"})),
      "Set 'evaluationTimeout' to a non-negative integer number of milliseconds when the traversal source "
      "is created, for example g.with(\"evaluationTimeout\", 5000).v().count(); 0 disables the timeout.");
}

TEST(ErrorHelp, MergeMapsAndVertices) {
  std::vector<BuildCase> cases;
  cases.push_back(
      {"no reason part", make_error(TE::InvalidMergeMap{"merge_v", "{}", "unexpected"})});
  cases.push_back(
      {"hidden id", make_error(TE::InvalidMergeMap{"merge_v", "{}", "hidden key: ~id is not allowed"})});
  cases.push_back(
      {"hidden label", make_error(TE::InvalidMergeMap{"merge_e", "{}", "Label can not be a hidden key"})});
  cases.push_back({"no map", make_error(TE::InvalidMergeMap{"merge_e", "1", "merge_e() expects a map"})});
  // kIn sets the incoming flag. The kBoth and kOut cases below both clear it, so those two differ
  // for the help by their reason alone.
  cases.push_back(
      {"unresolved in",
       make_error(TE::MergeVertexUnresolved{Direction::kIn, "vertex 9 could not be resolved"})});
  cases.push_back(
      {"matched", make_error(TE::MergeVertexUnresolved{Direction::kBoth, "option(outV) matched 2 vertices"})});
  cases.push_back(
      {"option", make_error(TE::MergeVertexUnresolved{Direction::kOut, "option(outV) is missing"})});
  cases.push_back(
      {"no reason part (vertex)", make_error(TE::MergeVertexUnresolved{Direction::kIn, "?"})});
  expect_build(cases);
}

// Both cases carry the same request, copied into each box. What separates them in the choice
// between saved-query and policy help is the reason text.
TEST(ErrorHelp, PermissionDenied) {
  AccessRequestBuf update_schema{ActionKind::kUpdate, "", AccessResource{AccessResource::Schema{}}};
  std::vector<BuildCase> cases;
  cases.push_back(
      {"saved query",
       make_error(TE::PermissionDenied{"drop", Boxed<AccessRequestBuf>(update_schema),
                                       "a saved query is read-only: drop"})});
  cases.push_back(
      {"policy",
       make_error(TE::PermissionDenied{"set_schema", Boxed<AccessRequestBuf>(update_schema), "denied"})});
  expect_build(cases);
}

TEST(ErrorHelp, StepFailureChainsUseTheRootCauseAndTheFailingTraversal) {
  const Steps math_steps{"v()", "values(\"age\") [display]", "math(\"value * 2\")"};
  const Steps walk{"v(\"1\")", "out()", "out()", "repeat(__.out())"};
  std::vector<BuildCase> cases;
  cases.push_back({"math repaired from the failing traversal",
                   failed_at(make_error(TE::MathExpression{"value * 2", 0, 1, 5,
                                                           MathError::UnknownVariable{"value"}, "m"}),
                             "math", 2, math_steps, 2)});
  // The steps come from the outermost failure, here v() and local(..). The math step is present
  // there only as text inside local(..), not as a step of its own, although the inner failure does
  // list it.
  cases.push_back(
      {"math in a child traversal: the outer steps miss it, so the fallback",
       failed_at(
           failed_at(make_error(TE::MathExpression{"_ + x", 0, 5, 1, MathError::UnknownVariable{"x"}, "m"}),
                     "math", 1, Steps{"values(\"age\")", "math(\"_ + x\")"}, 1),
           "local", 1, Steps{"v()", "local(__.values(\"age\").math(\"_ + x\"))"}, 1)});
  cases.push_back(
      {"timeout", failed_at(make_error(TE::Timeout{100, 200}), "out", 2, walk, 2)});
  cases.push_back(
      {"repeat limit",
       failed_at(make_error(TE::RepeatLimitExceeded{10, std::string("l"), "__.out()"}), "repeat", 3, walk, 3)});
  cases.push_back({"glob depth",
                   failed_at(make_error(TE::InvalidOption{"glob_path.max_depth", "x"}), "glob_path", 1,
                             Steps{"v(\"r\")", "glob_path(\"**\", {max_depth: 0})"}, 1)});
  // An option key other than glob_path.max_depth gets no steps even inside a chain, so this text
  // matches that of a bare error with the same key.
  cases.push_back({"other option keeps its own text",
                   failed_at(make_error(TE::InvalidOption{"bulk.one", "x"}), "v", 0, Steps{"v()"}, 0)});
  // Two step failures lie around a graph error; the help must come from the graph error and not
  // from either wrapper.
  cases.push_back(
      {"graph error at the root",
       failed_at(failed_at(box_graph_error(GraphError::VertexNotFound{"9"}), "v", 0, Steps{"v(\"9\")"}, 0),
                 "local", 1, Steps{"v()", "local(__.v(\"9\"))"}, 1)});
  expect_build(cases);

  // A top-level glob option has no steps to rewrite.
  EXPECT_EQ(help(make_error(TE::InvalidOption{"glob_path.max_depth", "x"})),
            "max_depth is the deepest level below the start vertex that glob_path() visits: "
            "the start vertex is level 0 and its children are level 1, so max_depth is "
            "an integer from 1 to 4294967295. Leave it out to walk without a bound. For "
            "example g.v(\"root\").glob_path(\"**/*.rs\", #{max_depth: 3}).by(\"name\").");

  // Spelled around a step failure: the prefix of the failing traversal shapes the examples.
  Error inner = failed_at(make_error(TE::RepeatWithoutBody{"times(2)"}), "times", 2,
                          Steps{"v()", "out()", "times(2)"}, 2);
  // Moves the record out of `inner`, which must not be used afterwards. build_error_help first
  // looks through the Spelled record, then finds the step failure, so the examples below start
  // with g.v().out(), the steps before position 2.
  Error spelled = make_error(TE::Spelled{Spelling::kCamel, Boxed<TE>(std::move(*inner))});
  EXPECT_EQ(help(spelled),
            "Write the loop body with repeat(). Before repeat(), times(2) is checked before "
            "each iteration, for example g.v().out().times(2).repeat(__.out()); after it, "
            "times(2) is checked after each iteration, for example g.v().out().repeat(__.out()).times(2).");
  // Spelled alone answers the help of what it wraps.
  EXPECT_EQ(
      help(make_error(TE::Spelled{Spelling::kCamel, Boxed<TE>(TE(TE::Cancelled{1}))})),
      "The query was stopped on request (the Stop button) and everything it changed "
      "was rolled back; nothing of it is kept. Run it again to get its results. To "
      "bound a slow query instead of stopping it by hand, give it a budget: g.with(\"evaluationTimeout\", "
      "5000).v().out().count().");
}

TEST(ErrorHelp, ValueErrorsAnswerTheirOwnHelp) {
  // The expected text is taken from value_error_help itself, so rewording that help needs no
  // change here. The test checks the routing: a bare value error and one inside a step failure
  // must both give this same text.
  const std::string path_help = value_error_help(ValueOpError::PathNotDefined{});
  EXPECT_EQ(build_error_help(*box_value_error(ValueOpError::PathNotDefined{})), path_help);
  Error value = failed_at(box_value_error(ValueOpError::PathNotDefined{}), "path", 0, Steps{"path()"}, 0);
  EXPECT_EQ(build_error_help(*value), path_help);
}

}  // namespace
}  // namespace knotwarden::error
