/*
 * Checks the generator against fixed words and against the properties its callers rely on:
 * repeatable seeds, bounded draws, and separate streams per thread and per process. The fork test
 * passes the child's words back through a pipe, since the two processes share no variables.
 */
#include "knotwarden/base/chacha_rng.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace knotwarden::base {
namespace {

TEST(ChaChaRngTest, KnownKeystreamOfChaCha20) {
  // The all-zero key and nonce, block 0.
  BasicChaChaRng<20> rng(BasicChaChaRng<20>::Seed{});
  const auto block = rng.block_for_testing();
  EXPECT_EQ(block[0], 0xade0b876u);
  EXPECT_EQ(block[1], 0x903df1a0u);
  EXPECT_EQ(block[2], 0xe56a5d40u);
  EXPECT_EQ(block[3], 0x28bd8653u);
  EXPECT_EQ(block[7], 0xc70d778bu);
  EXPECT_EQ(block[15], 0x8665eeb2u);
}

// A `random.seed` must draw the same numbers as every other generator that
// expands a 64-bit seed into its ChaCha12 key by eight PCG32 outputs.
TEST(ChaChaRngTest, SixtyFourBitSeedExpandsByPcg32) {
  auto rng = ChaChaRng::from_u64(42);
  EXPECT_EQ(rng.next_u32(), 0x222724a2u);
}

TEST(ChaChaRngTest, SeedsAreReproducibleAndDistinct) {
  auto a = ChaChaRng::from_u64(42), b = ChaChaRng::from_u64(42), c = ChaChaRng::from_u64(43);
  for (int i = 0; i < 100; ++i) {
    // Each generator must advance once per round, so x is drawn once and compared twice; a second
    // a.next_u64() would put a one word ahead of b.
    const auto x = a.next_u64();
    EXPECT_EQ(x, b.next_u64());
    EXPECT_NE(x, c.next_u64());
  }
}

TEST(ChaChaRngTest, BoundedDrawsStayInRange) {
  auto rng = ChaChaRng::from_u64(7);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto v = rng.below(6);
    ASSERT_LT(v, 6u);
    seen.insert(v);
    const double d = rng.next_double();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
  // The seed is fixed, so this outcome is the same on every run: all six values turn up within the
  // 1000 draws.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(rng.below(0), 0u);
  EXPECT_EQ(rng.below(1), 0u);
}

TEST(ChaChaRngTest, ThreadGeneratorsDiffer) {
  const auto here = thread_rng().next_u64();
  std::uint64_t there = 0;
  // join() comes before the comparison, so the other thread's write to there is complete when it
  // is read.
  std::thread([&] { there = thread_rng().next_u64(); }).join();
  EXPECT_NE(here, there);
}

TEST(ChaChaRngTest, AForkedChildDrawsOtherWordsThanItsParent) {
  thread_rng().next_u64();  // the generator exists before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::uint64_t words[2] = {thread_rng().next_u64(), thread_rng().next_u64()};
    // The child leaves through _exit, so it neither returns into the test runner nor flushes stdio
    // buffers copied from the parent.
    const bool sent = ::write(fds[1], words, sizeof words) == sizeof words;
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  const std::uint64_t mine[2] = {thread_rng().next_u64(), thread_rng().next_u64()};
  std::uint64_t child[2] = {};
  // With the parent's write end closed, a child that dies before writing gives end of file here
  // and fails the assertion; otherwise the read would wait for ever.
  ASSERT_EQ(::read(fds[0], child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(mine[0], child[0]);
  EXPECT_NE(mine[1], child[1]);
}

}  // namespace
}  // namespace knotwarden::base
