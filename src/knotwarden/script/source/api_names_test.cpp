/*
 * Checks the group lookup against a table of type texts and the name folding against a few
 * spellings.
 */
#include "knotwarden/script/source/api_names.hpp"

#include <gtest/gtest.h>

namespace knotwarden::script {
namespace {

TEST(ApiNamesTest, GroupsByTheFirstParameterType) {
  // The rows cover blanks around the text, repeated `&mut`, full paths, a generic whose argument
  // alone has a group, and no parameter.
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {"&mut knotwarden::script::source::ScriptGraphTraversalSource", "traversal"},
      {" &mut &mut GraphTraversalSource ", "traversal"},
      {"&knotwarden::script::tokens::predicate::ScriptP", "P"},
      {"knotwarden::script::tokens::map::ScriptMap", "Map"},
      {"map", "map"},
      {"vesk::types::dynamic::Dynamic", "global"},
      {"i64", "global"},
      {"ScriptSet", "global"},
      {"Vec<GraphSource>", "global"},
      {std::nullopt, "global"},
  };
  for (const auto& [type, group] : cases) EXPECT_EQ(catalog_group_of_type(type), group) << type.value_or("none");
}

TEST(ApiNamesTest, FoldsUnderscoresAndAsciiCapitals) {
  EXPECT_EQ(normalize_api_name("with_side_effect"), normalize_api_name("withSideEffect"));
  EXPECT_EQ(normalize_api_name("___"), "");
  // The bytes of `Ä` are outside A to Z, so they pass through unchanged.
  EXPECT_EQ(normalize_api_name("Ä_x$Y"), "Äx$y");
}

}  // namespace
}  // namespace knotwarden::script
