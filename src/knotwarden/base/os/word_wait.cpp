/*
 * Puts threads to sleep on an atomic word, and wakes them, through the futex system call. The
 * kernel compares the word with the expected value before it sleeps, so a waker must change the
 * word first and wake afterwards. A wait may also return with the word unchanged, so callers read
 * it again and decide. The private operations pair waiters and wakers of one process only.
 */
#include "knotwarden/base/os/word_wait.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace knotwarden::base::os {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// The word as the kernel sees it: a 32-bit value at the atomic's address.
std::uint32_t* futex_word(const std::atomic<std::uint32_t>& word) noexcept {
  // The cast drops const only to fit the system call: neither waiting nor waking writes the word.
  return const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&word));
}

// The low half of a 64-bit word: its first four bytes on this little-endian
// target.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t));
std::uint32_t* low_half(const std::atomic<std::uint64_t>& word) noexcept {
  return const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&word));
}

// Splits the time because the kernel refuses a tv_nsec of a full second or more: 1500000000 ns
// becomes 1 s and 500000000 ns.
timespec span_of(std::uint64_t timeout_ns) noexcept {
  timespec span{};
  span.tv_sec = static_cast<time_t>(timeout_ns / 1000000000u);
  span.tv_nsec = static_cast<long>(timeout_ns % 1000000000u);
  return span;
}

long futex(std::uint32_t* addr, int op, std::uint32_t value, const timespec* timeout) noexcept {
  return syscall(SYS_futex, addr, op, value, timeout, nullptr, 0);
}

}  // namespace

bool wait_on_word_for(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      std::uint64_t timeout_ns) noexcept {
  // A relative time-out: the kernel measures it on the monotonic clock.
  const timespec span = span_of(timeout_ns);
  if (futex(futex_word(word), FUTEX_WAIT_PRIVATE, expected, &span) == 0) return true;
  // A word that had already changed (EAGAIN) or a signal (EINTR) counts as a wake-up; only the
  // time-out gives false.
  return errno != ETIMEDOUT;
}

void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  (void)futex(futex_word(word), FUTEX_WAIT_PRIVATE, expected, nullptr);
}

void wake_one_on_word(const std::atomic<std::uint32_t>& word) noexcept {
  (void)futex(futex_word(word), FUTEX_WAKE_PRIVATE, 1, nullptr);
}

// A change in the high half alone goes unseen: with 5 expected, a word of 0x100000005 still
// sleeps.
bool wait_on_low_half_for(const std::atomic<std::uint64_t>& word, std::uint32_t expected,
                          std::uint64_t timeout_ns) noexcept {
  const timespec span = span_of(timeout_ns);
  if (futex(low_half(word), FUTEX_WAIT_PRIVATE, expected, &span) == 0) return true;
  return errno != ETIMEDOUT;
}

void wait_on_low_half(const std::atomic<std::uint64_t>& word, std::uint32_t expected) noexcept {
  (void)futex(low_half(word), FUTEX_WAIT_PRIVATE, expected, nullptr);
}

void wake_all_on_low_half(const std::atomic<std::uint64_t>& word) noexcept {
  (void)futex(low_half(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

}  // namespace knotwarden::base::os
