/*
 * Checks the help-text builders in two ways: complete paragraphs go to expect_golden as named
 * cases, while the small string helpers are compared with literals in place. The golden tests all
 * draw on the one file object that examples_golden() returns. Cases for the same builder vary the
 * traversal steps, limits and optional values, so that a text is covered both with and without the
 * data it can work in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/access_request.hpp"
#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/testing/golden.hpp"

namespace knotwarden::error {
namespace {

using testdata::GoldenCase;
using testdata::GoldenFile;
using testdata::expect_golden;

// The expected help texts: ./golden/worked_examples.txt (KW_UPDATE_GOLDEN=1 rewrites it).
GoldenFile& examples_golden() {
  // Built on the first call and then shared by later tests in the process. The path is joined by
  // literal concatenation, so KW_ERROR_GOLDEN_DIR has to expand to a string literal.
  static GoldenFile file(KW_ERROR_GOLDEN_DIR "/worked_examples.txt");
  return file;
}

using Steps = std::vector<std::string>;



TEST(WorkedExampleHelp, JoinAndSplitStepTexts) {
  EXPECT_EQ(join_step_texts(Steps{}), "");
  // Both maps come right after a quoted argument, so each gains a '#'.
  EXPECT_EQ(join_step_texts(Steps{"v()", "glob_path(\"**\", {max_depth: 3})", "project(\"a\", {x: 1})"}),
            "v().glob_path(\"**\", #{max_depth: 3}).project(\"a\", #{x: 1})");
  // A map that does not follow a quoted argument stays as written.
  EXPECT_EQ(join_step_texts(Steps{"inject({a: 1})"}), "inject({a: 1})");
  // The new step lands between the first and second steps, which keeps the start step in front.
  EXPECT_EQ(insert_after_first_step(Steps{"v(\"1\")", "out()"}, "limit(1000)"), "v(\"1\").limit(1000).out()");

  auto split = split_glob_path_step("glob_path(\"**/*.rs\", {max_depth: 3})");
  // ASSERT rather than EXPECT: the lines below dereference the optional, so the test must stop
  // here if it is empty.
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "glob_path(\"**/*.rs\"");
  // The rest keeps its leading comma, so head plus rest gives back the whole step text.
  EXPECT_EQ(split->second, ", {max_depth: 3})");
  // The escaped quote inside the pattern must not end it; the head runs on to the quote after b.
  split = split_glob_path_step(R"(glob_path("a\"b", {x: 1}))");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, R"(glob_path("a\"b")");
  EXPECT_FALSE(split_glob_path_step("glob_path(\"**"));  // no closing quote
  // The text ends with the opening quote, which must not be taken for the closing one as well.
  EXPECT_FALSE(split_glob_path_step("glob_path(\""));    // 11 characters
  EXPECT_FALSE(split_glob_path_step("values(\"name\")"));
}

TEST(WorkedExampleHelp, Timeout) {
  const Steps plain{"v()", "out()", "out()", "count()"};
  const Steps glob{"v(\"1\")", "glob_path(\"**/*.rs\")", "count()"};
  // This step already has a map, but without max_depth, so the walk still counts as unbounded.
  const Steps glob_map{"v()", "glob_path(\"**\", {label: 1})"};
  const Steps repeat{"v(\"1\")", "repeat(__.out())", "times(3)"};
  // No two navigation steps stand side by side here, unlike out().out() in `plain`.
  const Steps no_nav{"v()", "has(\"name\", \"x\")", "count()"};
  expect_golden(examples_golden(), {
      {"default steps", timeout_help(5000, std::nullopt)},
      {"given steps", timeout_help(5000, plain)},
      {"glob advice", timeout_help(250, glob)},
      {"glob advice into a map", timeout_help(250, glob_map)},
      {"repeat advice", timeout_help(1, repeat)},
      {"no adjacent navigation", timeout_help(0, no_nav)},
  });
  // The doubled budget saturates; a bounded or pattern-free walk gets no glob advice.
  EXPECT_NE(timeout_help(9223372036854775808ull, plain).find("\"evaluationTimeout\", 18446744073709551615)"),
            std::string::npos);
  EXPECT_EQ(timeout_help(1, Steps{"v()", "glob_path(\"**\", {max_depth: 5})"}).find("Bound the '**'"),
            std::string::npos);
  // A single '*' is not enough to bring up the '**' advice.
  EXPECT_EQ(timeout_help(1, Steps{"v()", "glob_path(\"a/*\")"}).find("Bound the '**'"), std::string::npos);
}

TEST(WorkedExampleHelp, RepeatLimit) {
  // 4294967295 is the largest uint32_t, so raising it in 32 bits would wrap. The last case has no
  // step before the loop.
  expect_golden(examples_golden(), {
      {"no steps", repeat_limit_help(10000, std::nullopt, "__.out()", std::nullopt)},
      {"named loop with steps",
       repeat_limit_help(4294967295u, std::string("l"), "__.both()",
                         Steps{"v(\"1\")", "out()", "repeat(__.both())", "times(3)"})},
      {"loop first", repeat_limit_help(7, std::nullopt, "__.out()", Steps{"repeat(__.out())", "v({a: 1})"})},
  });
}

TEST(WorkedExampleHelp, ResourceLimit) {
  // Covers each mix of present and absent max and observed, a max of 0, and a key outside the
  // known families. In the last case max is 2^63, the smallest value whose double no longer fits
  // in 64 bits.
  expect_golden(examples_golden(), {
      {"memory", resource_limit_help("memory.limit", 1000, 1500)},
      {"memory without values", resource_limit_help("memory.limit", std::nullopt, std::nullopt)},
      {"traversers", resource_limit_help("traversal.max_traversers", 10, 11)},
      {"value depth", resource_limit_help("traversal.max_value_depth", 128, std::nullopt)},
      {"string", resource_limit_help("traversal.max_string_bytes", 16, 20)},
      {"materialized", resource_limit_help("traversal.max_materialized_bytes", 0, 9)},
      {"script depth", resource_limit_help("script.max_value_depth", 128, std::nullopt)},
      {"script", resource_limit_help("script.max_operations", 10000000, std::nullopt)},
      {"script without max", resource_limit_help("script.max_array_size", std::nullopt, 3)},
      {"call levels", resource_limit_help("script.max_call_levels", 32, std::nullopt)},
      {"other key", resource_limit_help("graph.widgets", std::nullopt, std::nullopt)},
      {"saturated", resource_limit_help("other", 9223372036854775808ull, 1)},
  });
}

TEST(WorkedExampleHelp, GlobMaxDepth) {
  // The values probe how max_depth is read from the step text: -5 ends at a comma instead of a
  // brace, 99999999999 exceeds 32 bits, and "x" and "-" hold no digits at all.
  expect_golden(examples_golden(), {
      {"no steps", glob_max_depth_help(std::nullopt)},
      {"zero", glob_max_depth_help(Steps{"v(\"r\")", "glob_path(\"**\", {max_depth: 0})"})},
      {"negative", glob_max_depth_help(Steps{"glob_path(\"*\", {max_depth: -5, prune: x})"})},
      {"too large", glob_max_depth_help(Steps{"glob_path(\"**\", {max_depth: 99999999999})"})},
      {"in range", glob_max_depth_help(Steps{"glob_path(\"**\", {max_depth: 7})"})},
      {"not a number", glob_max_depth_help(Steps{"glob_path(\"**\", {max_depth: x})"})},
      {"lone minus", glob_max_depth_help(Steps{"glob_path(\"**\", {max_depth: -})"})},
      {"beyond 128 bits",
       glob_max_depth_help(
           Steps{"glob_path(\"**\", {max_depth: 999999999999999999999999999999999999999999})"})},
  });
}

TEST(WorkedExampleHelp, RepeatModulator) {
  // The first prefix ends without a dot and the second is only "g.", so the join with what follows
  // is tested both ways.
  expect_golden(examples_golden(), {
      {"prefix", repeat_modulator_help("times(2)", std::string("g.v().out()"))},
      {"bare source", repeat_modulator_help("times(2)", std::string("g."))},
      {"no prefix", repeat_modulator_help("emit()", std::nullopt)},
  });
}

TEST(WorkedExampleHelp, AccessDenied) {
  AccessRequestBuf update_data{ActionKind::kUpdate, "", AccessResource{AccessResource::Data{}}};
  AccessRequestBuf read_option{ActionKind::kRead, "", AccessResource{AccessResource::Option{"bulk.merge"}}};
  // Only this request fills the second field.
  AccessRequestBuf custom{ActionKind::kCustom, "audit", AccessResource{AccessResource::Custom{"ledger", {}}}};
  expect_golden(examples_golden(), {
      {"update data", access_denied_help("drop", update_data)},
      {"option", access_denied_help("with", read_option)},
      {"custom", access_denied_help("audit", custom)},
  });
}

TEST(WorkedExampleHelp, ConversionNames) {
  EXPECT_EQ(gtype_token_name("int64"), "LONG");
  EXPECT_EQ(gtype_token_name("number"), std::nullopt);
  EXPECT_EQ(conversion_call("null"), std::nullopt);
  // "number" has a conversion although it has no token name of its own, so a missing token does
  // not mean a missing conversion.
  EXPECT_EQ(conversion_call("number"), "as_number(GType.LONG)");
  EXPECT_EQ(conversion_note("float64"), std::nullopt);
  EXPECT_EQ(conversion_note("int64"), "as_number(GType.LONG) truncates a float toward zero.");
  EXPECT_EQ(gtype_token_name("map"), std::nullopt);
  // Splitting at " or " gives "a vertex" and "edge"; the second piece matches exactly.
  EXPECT_TRUE(names_graph_element("a vertex or edge"));
  EXPECT_TRUE(names_graph_element("vertex"));
  // Articles stay in the pieces, so "a vertex" and "an edge" both fail the exact match.
  EXPECT_FALSE(names_graph_element("a vertex or an edge"));
  // Without a space before "or" there is no split, and the whole text is one piece that matches
  // neither word.
  EXPECT_FALSE(names_graph_element("vertexor edge"));
}

}  // namespace
}  // namespace knotwarden::error
