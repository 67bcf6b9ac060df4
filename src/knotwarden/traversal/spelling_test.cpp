/*
 * Fixes the spelling rules with small input and output tables: single names to camelCase, whole
 * texts in which only call forms change, and pipeline entries to the step name shown to users.
 */
#include "knotwarden/traversal/spelling.hpp"

#include <gtest/gtest.h>

namespace knotwarden::traversal {
namespace {

// A run of underscores counts as one break, so "a__b" gives "aB". A digit has no upper case, so
// "x_1" only loses its underscore.
TEST(Spelling, CamelNameOfConvertsSnakeNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"out_e", "outE"}, {"group_count", "groupCount"}, {"a__b", "aB"},
      {"l_trim", "lTrim"}, {"x_1", "x1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(camel_name_of(in), want) << in;
}

// Besides names that come back unchanged, the table holds two that do convert: "e_2" to "e2" and
// "has_key" to "hasKey".
TEST(Spelling, CamelNameOfLeavesNonQualifyingNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"valueMap", "valueMap"}, {"V", "V"}, {"_hidden", "_hidden"},
      {"name_", "name_"},       {"T.id", "T.id"}, {"_abc", "_abc"},
      {"out_e_", "out_e_"},     {"e_2", "e2"},     {"has_key", "hasKey"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(camel_name_of(in), want) << in;
}

TEST(Spelling, SpellTextRewritesOnlyCallFormsOutsideQuotes) {
  EXPECT_EQ(spell_text("out_e()", Spelling::kSnake), "out_e()");
  EXPECT_EQ(spell_text("use out_e() here", Spelling::kCamel), "use outE() here");
  EXPECT_EQ(spell_text("the key group_count", Spelling::kCamel), "the key group_count");
  EXPECT_EQ(spell_text("x \"out_e()\" y", Spelling::kCamel), "x \"out_e()\" y");
  // The escaped quote does not end the quoted passage, so the first out_e() stays as it is and
  // only the one after the closing quote changes.
  EXPECT_EQ(spell_text("\"a\\\"out_e()\" out_e()", Spelling::kCamel),
            "\"a\\\"out_e()\" outE()");
  // The word before the parenthesis is "2out_e", which starts with a digit and so does not
  // convert. A dot does end a word, as the next case shows.
  EXPECT_EQ(spell_text("2out_e()", Spelling::kCamel), "2out_e()");
  EXPECT_EQ(spell_text("x.out_e()", Spelling::kCamel), "x.outE()");
  EXPECT_EQ(spell_text("`group_count()` cannot use its by() #1", Spelling::kCamel),
            "`groupCount()` cannot use its by() #1");
}

TEST(Spelling, UserFacingStepName) {
  EXPECT_EQ(user_facing_step_name("has_label_p(x)"), "has_label_p");
  EXPECT_EQ(user_facing_step_name("where_t"), "where");
  EXPECT_EQ(user_facing_step_name("where_p(\"a\")"), "where");
  EXPECT_EQ(user_facing_step_name("has_p"), "has");
  EXPECT_EQ(user_facing_step_name("out(\"knows\")"), "out");
  EXPECT_EQ(user_facing_step_name(""), "");
}

}  // namespace
}  // namespace knotwarden::traversal
