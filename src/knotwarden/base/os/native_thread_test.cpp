#include "knotwarden/base/os/native_thread.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace knotwarden::base::os {
namespace {

TEST(NativeThread, RunsTheBodyUnderItsNameCutToFifteenBytes) {
  std::promise<std::string> seen;
  std::future<std::string> name = seen.get_future();
  ASSERT_TRUE(spawn_detached_thread("a-name-longer-than-fifteen", 1 << 20,
                                    [&seen] { seen.set_value(current_thread_name()); }));
  EXPECT_EQ(name.get(), "a-name-longer-t");
}

TEST(NativeThread, RefusesAStackTheSystemCannotGive) {
  bool ran = false;
  // Smaller than PTHREAD_STACK_MIN: refused, and the body never runs.
  EXPECT_FALSE(spawn_detached_thread("tiny", 1, [&ran] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace knotwarden::base::os
