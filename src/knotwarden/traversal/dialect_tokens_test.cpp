#include "knotwarden/traversal/dialect_tokens.hpp"

#include <gtest/gtest.h>

namespace knotwarden::traversal {
namespace {

TEST(DialectTokens, Texts) {
  EXPECT_EQ(visualize_format_text(VisualizeFormat::kPlantUml), "V.PlantUML");
  EXPECT_EQ(visualize_format_text(VisualizeFormat::kJsonSchema), "V.JsonSchema");
  EXPECT_EQ(merge_lookup_text(MergeLookup::kOutEdges), "out-edges");
  EXPECT_EQ(element_shape_text(ElementShape::kPath), "path");
  // Only a bad cast reaches past the table; it must not read beyond it.
  EXPECT_EQ(merge_lookup_text(static_cast<MergeLookup>(200)), "");
}

}  // namespace
}  // namespace knotwarden::traversal
