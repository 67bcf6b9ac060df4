// The option map of a traversal value: writes give a copy (set_visualizer
// also keeps the choice on its receiver), the display format reads back
// however the option was written, and flags take the first boolean.
#include "knotwarden/script/source/source_options.hpp"

#include <gtest/gtest.h>

namespace knotwarden::script {
namespace {

using traversal::VisualizeFormat;
using value::Value;

TEST(SourceOptionsTest, TheVisualizerReadsBackHoweverItWasWritten) {
  ScriptGraphTraversalSource t;
  // Both `t` and the copy are checked next, because this setter also writes to its receiver, which
  // is why `t` is not const.
  const ScriptGraphTraversalSource copy = set_visualizer(t, VisualizeFormat::kJson);
  EXPECT_EQ(source_visualizer(t), VisualizeFormat::kJson);
  EXPECT_EQ(source_visualizer(copy), VisualizeFormat::kJson);

  // The first text ends in U+3000, the ideographic space, so trimming has to handle more than
  // ASCII blanks. "PlantUML" covers the lowering of letters.
  const std::pair<Value, std::optional<VisualizeFormat>> cases[] = {
      {Value::string(value::ShortString(" Markdown\u3000")), VisualizeFormat::kMarkdown},
      {Value::string(value::ShortString("json_schema")), VisualizeFormat::kJsonSchema},
      {Value::string(value::ShortString("PlantUML")), VisualizeFormat::kPlantUml},
      {Value::string(value::ShortString("pie")), std::nullopt},
      {Value::integer(5), std::nullopt},
  };
  for (const auto& [v, format] : cases) {
    // `t` still holds "json" from above, so an empty result for "pie" or 5 also shows that the new
    // value replaced it and that nothing falls back to the earlier choice.
    EXPECT_EQ(source_visualizer(set_source_option(t, "visualizer", v)), format) << value::value_type_name(v);
  }
  EXPECT_EQ(source_visualizer(ScriptGraphTraversalSource()), std::nullopt);
}

TEST(SourceOptionsTest, AKeyIsHeldOnceAndEachReceiverKeepsItsMap) {
  const ScriptGraphTraversalSource a = set_source_option(ScriptGraphTraversalSource(), "k", Value::integer(1));
  const ScriptGraphTraversalSource b = set_source_option(a, "k", Value::integer(2));
  // A second entry for "k" would go unnoticed by source_option, which stops at the first match, so
  // the size is checked too.
  ASSERT_EQ(b.options.size(), 1u);
  EXPECT_EQ(*source_option(a, "k"), Value::integer(1));
  EXPECT_EQ(*source_option(b, "k"), Value::integer(2));
}

TEST(SourceOptionsTest, FlagsTakeTheFirstBooleanOfTheirNames) {
  // The more specific name comes first in the list below but holds an integer; only "io.beautify"
  // holds a boolean, and it has to be reached.
  ScriptGraphTraversalSource t = set_source_option(ScriptGraphTraversalSource(), "io.graphml.beautify", Value::integer(1));
  t = set_source_option(t, "io.beautify", Value::boolean(true));
  EXPECT_TRUE(source_option_flag(t, {"io.graphml.beautify", "io.beautify", "beautify"}, false));
  // "beautify" itself was never set, so the fallback is the answer although `t` holds a true flag
  // under another name.
  EXPECT_FALSE(source_option_flag(t, {"beautify"}, false));
}

}  // namespace
}  // namespace knotwarden::script
