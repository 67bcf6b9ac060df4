/*
 * Opens write accesses on plain and shared slots and checks the address handed out, the cell's
 * borrow and holders counts, and what is refused meanwhile.
 */
#include "knotwarden/engine/types/write_access.hpp"

#include <gtest/gtest.h>

namespace knotwarden::engine {
namespace {

TEST(WriteAccessTest, PlainSlotsAreWrittenDirectly) {
  Dynamic slot = Dynamic::from_int(1);
  // The second round shows that an ended access leaves the plain slot writable.
  for (int i = 0; i < 2; ++i) {
    auto access = write_access_value(slot);
    ASSERT_TRUE(access.has_value());
    EXPECT_EQ(&access->value(), &slot);
    EXPECT_FALSE(access->is_shared());
  }
}

TEST(WriteAccessTest, ASharedCellHasOneWriterAndNoReaderMeanwhile) {
  Dynamic slot = Dynamic::into_shared(Dynamic::from_string("abc"));
  const SharedCell& cell = slot.as_shared();
  {
    auto access = write_access_value(slot);
    ASSERT_TRUE(access.has_value());
    EXPECT_EQ(&access->value(), &cell.value);
    EXPECT_EQ(cell.borrow, -1);
    // One owner is the slot, the other the handle inside the access.
    EXPECT_EQ(cell.holders, 2U);
    auto second = write_access_value(slot);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error()->message(), "Data race detected");
    EXPECT_FALSE(read_as_string(slot).has_value());  // no reader enters either
    // Assigns inside the cell, so the slot keeps the same cell and `cell` below sees the new text.
    access->value() = Dynamic::from_string("xyz");
  }
  EXPECT_EQ(cell.borrow, 0);
  EXPECT_EQ(cell.holders, 1U);
  EXPECT_EQ(cell.value.as_string().view(), "xyz");
  // A reader keeps writers out, and a refused writer changes no count.
  {
    auto read = read_as_string(slot);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(write_access_value(slot).has_value());
    EXPECT_EQ(cell.borrow, 1);
    EXPECT_EQ(cell.holders, 1U);
  }
  EXPECT_TRUE(write_access_value(slot).has_value());
}

}  // namespace
}  // namespace knotwarden::engine
