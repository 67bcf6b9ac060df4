/*
 * Checks the cpu.max parser on fixed texts, then checks that the core count follows a narrowed
 * affinity mask. The second test narrows the mask in forked children and reads their verdicts from
 * the exit status, so this process keeps its own mask throughout.
 */
#include "knotwarden/base/os/usable_cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace knotwarden::base::os {
namespace {

TEST(UsableCores, CpuMaxText) {
  struct Case {
    const char* text;
    std::optional<unsigned> cores;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 2u}, {"200000 100000", 2u}, {"50000 100000\n", 1u},
      {"1 100000\n", 1u},             {"100000 0\n", std::nullopt}, {"abc 100000\n", std::nullopt},
      {"", std::nullopt},             {"-5 100000", std::nullopt},  {"800000 100000 \n", 8u},
  };
  for (const Case& c : cases) EXPECT_EQ(cores_of_cpu_max(c.text), c.cores) << '"' << c.text << '"';
}

// A child held to the first k CPUs of this process's mask sees at most k
// cores, and exactly k where no quota is lower.
TEST(UsableCores, FollowTheAffinityMaskOfTheProcess) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &own)) cpus.push_back(c);
  }
  // Called before the forks, so the quota is already read and each child inherits the kept value.
  const unsigned here = usable_cores();
  ASSERT_GE(here, 1u);
  ASSERT_LE(here, cpus.size());
  for (std::size_t k = 1; k <= std::min<std::size_t>(cpus.size(), 3); ++k) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &some);
      if (sched_setaffinity(0, sizeof(some), &some) != 0) _exit(2);
      // With 2 cores here and k = 3, the quota is the lower limit and the child must see 2. Exit
      // code 1 means a wrong count, 2 a mask that could not be set.
      _exit(usable_cores() == std::min<unsigned>(static_cast<unsigned>(k), here) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << k << " CPUs";
  }
}

}  // namespace
}  // namespace knotwarden::base::os
