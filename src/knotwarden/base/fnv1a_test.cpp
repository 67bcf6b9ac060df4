#include "knotwarden/base/fnv1a.hpp"

#include <gtest/gtest.h>

namespace knotwarden::base {
namespace {

TEST(Fnv1aTest, KnownHashes) {
  // The empty key is just the 0xFF terminator.
  EXPECT_EQ(fnv1a_str(""), 0xaf64724c8602eb6eULL);
  EXPECT_EQ(Fnv1a().finish(), kFnvOffsetBasis);
  // The terminator separates adjacent strings.
  Fnv1a a, b;
  a.str("ab");
  a.str("c");
  b.str("a");
  b.str("bc");
  EXPECT_NE(a.finish(), b.finish());
}

TEST(Fnv1aTest, NumbersAreLittleEndian) {
  Fnv1a a, b;
  a.u32(0x04030201);
  const unsigned char bytes[] = {1, 2, 3, 4};
  b.bytes(bytes, 4);
  EXPECT_EQ(a.finish(), b.finish());
}

}  // namespace
}  // namespace knotwarden::base
