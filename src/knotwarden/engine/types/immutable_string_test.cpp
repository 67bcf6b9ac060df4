#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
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

// The count of characters a string keeps, through random runs of every
// change (appends of texts, of strings, of the string itself and of a
// string it shares a cell with, cuts with and without a known count,
// writes through make_mut, copies that share and split a cell, texts past
// the inline size and past one block cell), held against the text's own
// count after every step, with the reads that rely on it: whether it is
// all ASCII, and the byte of every character.
TEST(ImmutableStringTest, TheKeptCharacterCountFollowsEveryChange) {
  const auto count_of = [](std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
  };
  const auto starts_of = [](std::string_view s) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
    }
    return at;
  };
  const std::string_view pieces[] = {"", "a", "bc", "\xC3\xA9", "x\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                     "a text of more than twenty-three bytes"};
  std::mt19937_64 random(85);
  for (int round = 0; round < 300; ++round) {
    ImmutableString s;
    ImmutableString other("o\xC3\xBC");
    for (int step = 0; step < 40; ++step) {
      const std::string_view piece = pieces[random() % std::size(pieces)];
      // Asked at random, so that changes meet known and unknown counts.
      if (random() % 3 == 0) (void)s.char_count();
      // (Doubling only while short: forty of them would not fit.)
      const std::uint64_t change = random() % 8;
      switch (s.size_bytes() > 2000 && (change == 2 || change == 3) ? 7 : change) {
        case 0: s.append(piece); break;
        case 1: s.append(ImmutableString(piece)); break;
        case 2: s.append(s); break;
        case 3: {
          other = s;
          s.append(other);
          break;
        }
        case 4: {
          const std::vector<std::size_t> at = starts_of(s.view());
          if (at.empty()) break;
          const std::size_t keep = random() % at.size();
          s.truncate(at[keep], random() % 2 == 0 ? std::optional<std::size_t>(keep) : std::nullopt);
          break;
        }
        case 5: s.make_mut().append(piece); break;
        case 6: {
          ImmutableString copy = s;
          copy.append(piece);
          s = copy;
          break;
        }
        default: s = ImmutableString(piece); break;
      }
      const std::string text(s.view());
      ASSERT_EQ(s.char_count(), count_of(text)) << round << " " << step << " " << text;
      ASSERT_EQ(s.is_ascii(), count_of(text) == text.size()) << text;
      const std::vector<std::size_t> at = starts_of(text);
      for (std::size_t i = 0; i <= at.size() + 1; ++i) {
        ASSERT_EQ(s.byte_of_char(i), i < at.size() ? at[i] : text.size()) << text << " " << i;
      }
      ASSERT_EQ(other.char_count(), count_of(other.view()));
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine
