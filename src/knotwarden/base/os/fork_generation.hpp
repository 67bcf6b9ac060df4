// A counter of fork()s survived, so that per-thread state copied into a
// child process (the random generator above all) can tell it has been
// copied. Part of base's OS layer (pthread_atfork). Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>

namespace knotwarden::base::os {

// How many times this process was created by fork() from a process that had
// already called this function (0 in a process that was not). The first call
// installs the at-fork handler; reading costs one relaxed atomic load.
std::uint64_t fork_generation() noexcept;

// Holds `mu` across every later fork(): fork() waits until it is free and
// takes it, and parent and child each release it after, so a child never
// starts with a lock that a thread it does not have was holding. For locks
// that live as long as the process and guard short work; they may nest in
// any order (fork() takes them all as std::lock does). At most 16 locks;
// more abort.
void hold_across_fork(std::mutex& mu) noexcept;

}  // namespace knotwarden::base::os
