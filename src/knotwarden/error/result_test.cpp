#include "knotwarden/error/result.hpp"

#include <gtest/gtest.h>

namespace knotwarden {
namespace {

template <typename R>
concept ResultUsableAsCondition = requires(const R& r) { r ? 1 : 0; };

// `if (r)` on a Result<bool> would ask whether a value exists, not what it
// says: such a use does not compile. Results of other types still test as
// "has a value".
static_assert(!ResultUsableAsCondition<Result<bool>>);
static_assert(ResultUsableAsCondition<Result<int>>);
static_assert(ResultUsableAsCondition<Status>);

TEST(ResultTest, ABoolResultIsReadByItsValue) {
  const Result<bool> no = false;
  ASSERT_TRUE(no.has_value());
  EXPECT_FALSE(*no);
}

}  // namespace
}  // namespace knotwarden
