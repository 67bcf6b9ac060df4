// Threads that std::thread cannot make: a chosen stack size and a name the
// operating system shows (ps, top, /proc/<pid>/task/<tid>/comm). Used by the
// Python binding's script workers, which run scripts that may nest deeply.
//
// The body runs on the new thread; nothing joins it. Any thread may call.
// Also tells how much stack the calling thread has left, for work that may
// run on whatever thread calls it only where that thread has the room.
#pragma once

#include <signal.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace knotwarden::base::os {

// Linux keeps at most 15 bytes of a thread's name.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// While one lives, the calling thread has every signal blocked but those a
// fault sends the faulting thread; a thread it starts inherits that mask.
// The process's signals (Ctrl-C, a terminal's hang-up, a timer) are the
// application's: a thread of ours that took one would leave the thread
// that waits for it asleep in its system call. Every thread the library
// starts is started under one (spawn_detached_thread does it itself).
class ProcessSignalsBlocked {
 public:
  ProcessSignalsBlocked() noexcept;
  ~ProcessSignalsBlocked();
  ProcessSignalsBlocked(const ProcessSignalsBlocked&) = delete;
  ProcessSignalsBlocked& operator=(const ProcessSignalsBlocked&) = delete;

 private:
  sigset_t before_{};  // the caller's mask
  bool blocked_ = false;
};

// Starts a detached thread named `name` (cut to kMaxThreadNameBytes) with a
// stack of `stack_bytes` that runs `body` once. False when the system
// refuses the thread; `body` is then dropped without running.
bool spawn_detached_thread(std::string_view name, std::size_t stack_bytes,
                           std::move_only_function<void()> body);

// The calling thread's name as the system shows it; empty when unreadable.
std::string current_thread_name();

// The processor the calling thread runs on just now (the scheduler may move
// it at any time), or -1 when the system does not say. Costs about as much
// as reading the clock.
int current_cpu() noexcept;

// Bytes of stack between the caller's frame and the lowest address its
// thread's stack may reach (the guard page excluded), or none when the
// system does not say. The bounds are asked once per thread (for the main
// thread the system reads the process's memory map) and kept; each later
// call costs a comparison.
std::optional<std::size_t> stack_room_here() noexcept;

}  // namespace knotwarden::base::os
