// The sanitized test build compiles the test binaries' own code with its
// undefined-behaviour checks as traps (CMakeLists.txt, KW_TEST_UBSAN_TRAP):
// a check there must still halt the test at the fault, as the runtime's
// report did, and not be dropped with the report. (The null and alignment
// checks are left out of that code, KW_TEST_UBSAN_SKIP; the libraries keep
// them.) Its memory accesses are
// checked through AddressSanitizer's calls (KW_TEST_ASAN_CALLS), one entry
// for each access width: each must still report a bad access of its width.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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
[[maybe_unused]] std::int32_t load_through(const std::int32_t* p) { return *p; }

TEST(SanitizerChecks, UndefinedBehaviourInATestsOwnCodeHaltsIt) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "a build without the sanitizers";
#else
  volatile int big = INT_MAX;
  volatile int by = 40;
  // Where ASan handles the trap (the test preset's ASAN_OPTIONS), its
  // stack names the line of the check.
  const char* options = std::getenv("ASAN_OPTIONS");
  const char* where =
      options != nullptr && std::strstr(options, "handle_sigill=1") != nullptr ? "sanitizer_checks_test\\.cpp:[0-9]+" : "";
  // The checks GCC places most often, each in a function of this file.
  EXPECT_EXIT(result_sink = add_ints(big, 1), halted_at_the_check, where) << "signed overflow";
  EXPECT_EXIT(result_sink = shift_left(1, by), halted_at_the_check, where) << "shift past the width";
  // Without the null check here, a load through a null pointer still ends
  // the test, with AddressSanitizer's report and the line of the load.
  const std::int32_t* volatile none = nullptr;
  EXPECT_EXIT(result_sink = load_through(none), halted_at_the_check, "SEGV on unknown address 0x0+ .*sanitizer_checks_test\\.cpp:[0-9]+")
      << "load through null";
  // And the program goes on where nothing broke a rule.
  EXPECT_EQ(add_ints(big, -1), INT_MAX - 1);
#endif
}

// One access of `Word` just past a block of 16 bytes, and one of `n` bytes
// that ends past it (memcpy's own check), each in a function of this file.
template <typename Word>
[[maybe_unused]] void read_past(const unsigned char* block) {
  result_sink = static_cast<std::int64_t>(*reinterpret_cast<const volatile Word*>(block + 16));
}
template <typename Word>
[[maybe_unused]] void write_past(unsigned char* block) {
  *reinterpret_cast<volatile Word*>(block + 16) = Word{1};
}
[[maybe_unused]] void copy_past(unsigned char* block, std::size_t n) {
  static const unsigned char kSource[32] = {};
  std::memcpy(block + 16 - n / 2, kSource, n);
}

template <typename Word>
void expect_width_reported(unsigned char* block) {
  const std::string size = "of size " + std::to_string(sizeof(Word));
  EXPECT_EXIT(read_past<Word>(block), halted_at_the_check, "heap-buffer-overflow.*READ " + size) << sizeof(Word);
  EXPECT_EXIT(write_past<Word>(block), halted_at_the_check, "heap-buffer-overflow.*WRITE " + size) << sizeof(Word);
}

TEST(SanitizerChecks, BadAccessesInATestsOwnCodeAreReportedAtEveryWidth) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "a build without the sanitizers";
#else
  // new[] aligns to 16, so each word past the end is aligned and only the
  // bounds are wrong.
  const std::unique_ptr<unsigned char[]> block(new unsigned char[16]());
  unsigned char* volatile at = block.get();
  expect_width_reported<std::uint8_t>(at);
  expect_width_reported<std::uint16_t>(at);
  expect_width_reported<std::uint32_t>(at);
  expect_width_reported<std::uint64_t>(at);
  expect_width_reported<unsigned __int128>(at);
  EXPECT_EXIT(copy_past(at, 12), halted_at_the_check, "heap-buffer-overflow") << "12 bytes";
  // The same accesses in bounds go through.
  read_past<std::uint64_t>(at - 8);
  write_past<std::uint64_t>(at - 8);
  EXPECT_EQ(block[8], 1);
#endif
}

}  // namespace
}  // namespace knotwarden::base
