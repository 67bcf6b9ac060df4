#include "knotwarden/base/white_space.hpp"

#include <gtest/gtest.h>

namespace knotwarden::base {
namespace {

TEST(WhiteSpaceTest, UnicodePropertyEdges) {
  struct Case {
    char32_t c;
    bool space;
  };
  // The edges of each run of the property, and the look-alikes just outside.
  const Case cases[] = {
      {0x08, false},   {0x09, true},   {0x0D, true},   {0x0E, false},  {0x20, true},
      {0x85, true},    {0xA0, true},   {0x1680, true}, {0x180E, false}, {0x1FFF, false},
      {0x2000, true},  {0x200A, true}, {0x200B, false}, {0x2028, true}, {0x2029, true},
      {0x202F, true},  {0x205F, true}, {0x3000, true},  {0xFEFF, false}, {'a', false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_white_space(c.c), c.space) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(WhiteSpaceTest, TrimBothEnds) {
  EXPECT_EQ(trim_white_space(" \t a b \n"), "a b");
  EXPECT_EQ(trim_white_space("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break and ideographic
  EXPECT_EQ(trim_white_space("\xC2\xA0 \xE2\x80\xA8"), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");  // a stray byte is text
}

}  // namespace
}  // namespace knotwarden::base
