#include "knotwarden/base/os/native_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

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

// A signal sent to the process must reach a thread of the application (the
// one waiting in a system call for Ctrl-C), never a thread of ours idling in
// a kept pool; a fault stays the faulting thread's.
TEST(NativeThread, StartsWithTheProcesssSignalsBlockedAndLeavesItsMakersMaskAlone) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  std::promise<sigset_t> seen;
  std::future<sigset_t> mask = seen.get_future();
  ASSERT_TRUE(spawn_detached_thread("masked", 1 << 20, [&seen] {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    seen.set_value(now);
  }));
  const sigset_t in_thread = mask.get();
  for (const int process_signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGCHLD, SIGUSR1, SIGPIPE}) {
    EXPECT_EQ(sigismember(&in_thread, process_signal), 1) << process_signal;
  }
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    EXPECT_EQ(sigismember(&in_thread, fault), 0) << fault;
  }
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig = 1; sig < NSIG; ++sig) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

// The library's other threads (std::thread) are started under the same
// blocker; the maker's mask is back once it goes.
TEST(NativeThread, AThreadStartedUnderTheBlockerTakesNoProcessSignal) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  sigset_t in_thread;
  {
    const ProcessSignalsBlocked inherited;
    std::thread([&in_thread] { pthread_sigmask(SIG_SETMASK, nullptr, &in_thread); }).join();
  }
  EXPECT_EQ(sigismember(&in_thread, SIGINT), 1);
  EXPECT_EQ(sigismember(&in_thread, SIGTERM), 1);
  EXPECT_EQ(sigismember(&in_thread, SIGSEGV), 0);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig = 1; sig < NSIG; ++sig) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

// Whether a thread of this process goes by `name` now.
bool a_thread_is_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name) return true;
  }
  return false;
}

// The thread names itself in its set-up, before its body: a fork right
// after the spawn finds that done, since until then the new thread counts
// as running for fork(). (What the set-up allocates would otherwise be
// under the allocator's lock at the fork now and then, and the child would
// inherit the lock held.)
TEST(NativeThread, AForkRightAfterTheSpawnWaitsForTheThreadsSetUp) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "set-up-" + std::to_string(round);
    std::promise<void> release;
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    ASSERT_TRUE(spawn_detached_thread(name, 1 << 20, [go = release.get_future(), done = std::move(done)]() mutable {
      go.wait();
      done.set_value();
    }));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(0);
    const bool named = a_thread_is_named(name);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    release.set_value();
    ended.wait();
    EXPECT_TRUE(named);
  }
}

// The script worker's hand-off compares the two sides' processors; a number
// out of the system's range would make two threads look apart (or alike)
// for ever.
TEST(NativeThread, CurrentCpuIsOneTheSystemHas) {
  const int cpu = current_cpu();
  ASSERT_GE(cpu, 0);
  EXPECT_LT(cpu, static_cast<int>(::sysconf(_SC_NPROCESSORS_CONF)));
}

// How much stack is left below a frame `depth` calls under the caller's.
[[gnu::noinline]] std::size_t room_at_depth(int depth) {
  volatile char pad[1024] = {};
  if (depth > 0) return room_at_depth(depth - 1) + pad[0];
  return stack_room_here().value_or(0) + pad[0];
}

TEST(NativeThread, StackRoomIsWhatTheThreadsStackHasLeftBelowTheFrame) {
  // Thread stacks of these sizes, asked on the thread itself: a little
  // less than the whole (the frames above and the guard), and less again
  // deeper down. The C library may hand over a larger cached stack, never
  // a smaller one.
  for (const std::size_t size : {std::size_t{256} << 10, std::size_t{4} << 20, std::size_t{64} << 20}) {
    std::promise<std::pair<std::size_t, std::size_t>> seen;
    auto rooms = seen.get_future();
    ASSERT_TRUE(spawn_detached_thread("stack-room", size, [&seen] {
      seen.set_value({room_at_depth(0), room_at_depth(50)});
    }));
    const auto [top, deep] = rooms.get();
    EXPECT_GT(top, size - (size_t{64} << 10)) << size;
    EXPECT_LE(top, 4 * size) << size;
    EXPECT_GE(top - deep, std::size_t{50} * 1024) << size;
  }
  // The main thread (or whichever runs this) answers too.
  EXPECT_GT(room_at_depth(0), std::size_t{64} << 10);
}

}  // namespace
}  // namespace knotwarden::base::os
