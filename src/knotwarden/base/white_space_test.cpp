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

}  // namespace
}  // namespace knotwarden::base
