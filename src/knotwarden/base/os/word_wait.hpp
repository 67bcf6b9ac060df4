// Waiting on a 32-bit word with a time-out: the kernel's futex wait and wake,
// for a lock whose waiters must stop waiting when their caller's deadline
// passes (std::atomic's wait has no time-out). Part of base's OS layer.
// Both ends must use these calls on the same word (a std::atomic notify does
// not reach a waiter here). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace knotwarden::base::os {

// Waits while `word` holds `expected`, at most `timeout_ns` nanoseconds.
// Answers false when the time passed; true when woken, when the word held
// another value to begin with, or on a spurious wake: the caller reads the
// word again either way.
bool wait_on_word_for(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      std::uint64_t timeout_ns) noexcept;

// Waits while `word` holds `expected`, without a time-out (spurious wakes
// return as well).
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;

// Wakes one thread waiting on `word`. Reads and writes nothing behind the
// address, so the word may be gone by then (a wake of a new waiter there
// is spurious, and waiters check their word again).
void wake_one_on_word(const std::atomic<std::uint32_t>& word) noexcept;

// The same three on the low 32 bits of a 64-bit word (the kernel waits on 32
// bits only): a change of the high half alone neither wakes nor stops a
// wait, so a caller keeps what it waits for in the low half.
bool wait_on_low_half_for(const std::atomic<std::uint64_t>& word, std::uint32_t expected,
                          std::uint64_t timeout_ns) noexcept;
void wait_on_low_half(const std::atomic<std::uint64_t>& word, std::uint32_t expected) noexcept;
void wake_all_on_low_half(const std::atomic<std::uint64_t>& word) noexcept;

// One pause of a thread that looks at a word before it waits on it: tells
// the core it spins (a sibling hyperthread gets the pipeline, the look's
// loop does not flood the memory order machinery).
inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace knotwarden::base::os
