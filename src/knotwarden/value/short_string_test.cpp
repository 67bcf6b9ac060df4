/*
 * Runs texts around the 24-byte limit through construction, copy and move, checking contents and
 * storage form, then checks ordering and assignment.
 */
#include "knotwarden/value/short_string.hpp"

#include <gtest/gtest.h>

#include <string>

namespace knotwarden::value {
namespace {

TEST(ShortStringTest, InlineUpTo24Bytes) {
  const struct {
    std::string text;
    bool heap;
  } cases[] = {
      {"", false},
      {"label", false},
      {std::string(23, 'x'), false},
      {std::string(24, 'x'), false},
      {std::string(23, 'x') + "\xc3\xa9", true},  // 25 bytes
      {std::string(22, 'x') + "\xc3\xa9", false},  // 24 bytes ending in a continuation byte
      {std::string(25, 'x'), true},
      {std::string(23, 'x') + "\xff", true},  // not UTF-8: its last byte would read as a tag
      {std::string(1000, 'y'), true},
  };
  for (const auto& c : cases) {
    const ShortString s(c.text);
    EXPECT_EQ(s.view(), c.text);
    EXPECT_EQ(s.size(), c.text.size());
    EXPECT_EQ(s.is_heap(), c.heap) << c.text.size();
    // A heap block is allocated at the text's exact length, so a 25-byte text reports 25.
    EXPECT_EQ(s.heap_capacity(), c.heap ? c.text.size() : 0u);
    const ShortString copy = s;
    EXPECT_EQ(copy, s);
    ShortString moved = ShortString(c.text);
    // Starting on the heap makes the move assignment release a block before it takes over the new
    // bytes.
    ShortString target("previous contents that live on the heap for sure");
    target = std::move(moved);
    EXPECT_EQ(target.view(), c.text);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  }
  static_assert(sizeof(ShortString) == 24);
}

TEST(ShortStringTest, OrderIsByteWise) {
  EXPECT_LT(ShortString("a"), ShortString("ab"));
  EXPECT_LT(ShortString("ab"), ShortString("b"));
  EXPECT_LT(ShortString("Z"), ShortString("a"));
  // As signed chars 0xc3 would be -61 and sort before 0x7f, which is 127.
  EXPECT_LT(ShortString("\x7f"), ShortString("\xc3\xa9"));  // bytes compare unsigned
  ShortString s = "x";
  // At 47 bytes the new text takes s from inline to heap storage, so the self-assignment below
  // runs on an owned block.
  s = std::string_view("replaced with a text that is longer than inline");
  EXPECT_EQ(s, "replaced with a text that is longer than inline");
  s = s;  // self-assignment keeps the text
  EXPECT_EQ(s.size(), 47u);
}

}  // namespace
}  // namespace knotwarden::value
