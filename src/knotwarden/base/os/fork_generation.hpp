// A counter of fork()s survived, so that per-thread state copied into a
// child process (the random generator above all) can tell it has been
// copied. Part of base's OS layer (pthread_atfork). Thread-safe.
#pragma once

#include <cstdint>

namespace knotwarden::base::os {

// How many times this process was created by fork() from a process that had
// already called this function (0 in a process that was not). The first call
// installs the at-fork handler; reading costs one relaxed atomic load.
std::uint64_t fork_generation() noexcept;

}  // namespace knotwarden::base::os
