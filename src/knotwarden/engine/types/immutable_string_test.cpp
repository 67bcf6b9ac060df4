#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/types/immutable_string.hpp"

namespace knotwarden::engine {
namespace {

// Strings from a block maker behave as any others: their texts (inline and
// past the inline size) survive the maker, copies share a cell, a write
// detaches, and the blocks go with their last cells (ASan shows a cell
// freed twice or read after its block went; LSan a block kept).
TEST(CellBlockMakerTest, StringsOutliveTheMakerAndReleaseTheirBlocks) {
  for (const std::size_t count : {std::size_t{1}, CellBlockMaker::kOwnCells + 1, std::size_t{5000}}) {
    std::vector<ImmutableString> made;
    std::vector<std::string> texts;
    {
      CellBlockMaker maker;
      for (std::size_t i = 0; i < count; ++i) {
        texts.push_back(i % 3 == 0 ? "name" + std::to_string(i) : "a name past the inline size " + std::to_string(i));
        made.push_back(maker.make(texts.back()));
      }
    }
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(made[i].view(), texts[i]) << count << " " << i;

    ImmutableString copy = made.back();
    EXPECT_TRUE(copy.same_cell(made.back()));
    EXPECT_EQ(copy.holders(), 2U);
    copy.make_mut() = base::SmallString("changed");
    EXPECT_FALSE(copy.same_cell(made.back()));
    EXPECT_EQ(made.back().view(), texts.back());

    // Released out of order, the last ones first, then every other one.
    std::optional<ImmutableString> last = std::move(made.back());
    made.pop_back();
    for (std::size_t i = 0; i < made.size(); i += 2) made[i] = ImmutableString("x");
    last.reset();
    for (std::size_t i = 1; i < made.size(); i += 2) EXPECT_EQ(made[i].view(), texts[i]);
  }
}

}  // namespace
}  // namespace knotwarden::engine
