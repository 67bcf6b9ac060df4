// The sanitized test build compiles the test binaries' own code with its
// undefined-behaviour checks as traps (CMakeLists.txt, KW_TEST_UBSAN_TRAP):
// a check there must still halt the test at the fault, as the runtime's
// report did, and not be dropped with the report.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace knotwarden::base {
namespace {

// A trap is SIGILL; with ASan's handle_sigill (the test preset) ASan prints
// the stack and, under abort_on_error, ends with SIGABRT; the runtime's own
// report under halt_on_error exits with a failure.
[[maybe_unused]] bool halted_at_the_check(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGILL || WTERMSIG(status) == SIGABRT;
  return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

// Where the results go, so that no optimisation drops a check with its
// unused result.
volatile std::int64_t result_sink;

// Unused (and so unwarned) where the build has no undefined-behaviour checks.
[[maybe_unused]] int add_ints(int a, int b) { return a + b; }
[[maybe_unused]] int shift_left(int a, int by) { return a << by; }
[[maybe_unused]] std::int32_t load_at(const unsigned char* p) { return *reinterpret_cast<const std::int32_t*>(p); }

TEST(SanitizerChecks, UndefinedBehaviourInATestsOwnCodeHaltsIt) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "a build without the sanitizers";
#else
  volatile int big = INT_MAX;
  volatile int by = 40;
  alignas(8) unsigned char bytes[16] = {};
  const unsigned char* volatile odd = bytes + 1;
  // Where ASan handles the trap (the test preset's ASAN_OPTIONS), its
  // stack names the line of the check.
  const char* options = std::getenv("ASAN_OPTIONS");
  const char* where =
      options != nullptr && std::strstr(options, "handle_sigill=1") != nullptr ? "sanitizer_checks_test\\.cpp:[0-9]+" : "";
  // The checks GCC places most often, each in a function of this file.
  EXPECT_EXIT(result_sink = add_ints(big, 1), halted_at_the_check, where) << "signed overflow";
  EXPECT_EXIT(result_sink = shift_left(1, by), halted_at_the_check, where) << "shift past the width";
  EXPECT_EXIT(result_sink = load_at(odd), halted_at_the_check, where) << "misaligned load";
  // And the program goes on where nothing broke a rule.
  EXPECT_EQ(add_ints(big, -1), INT_MAX - 1);
#endif
}

}  // namespace
}  // namespace knotwarden::base
