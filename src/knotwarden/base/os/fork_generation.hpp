// A counter of fork()s survived, so that per-thread state copied into a
// child process (the random generator above all) can tell it has been
// copied, and the quieting of run threads around fork(). Part of base's OS
// layer (pthread_atfork). Thread-safe.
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
// any order (fork() takes them all as std::lock does). At most 128 locks;
// more abort.
void hold_across_fork(std::mutex& mu) noexcept;

// Threads that run scripts and traversals are quieted for fork(): fork()
// waits until each such thread has stopped at a safe point or sits in a safe
// wait, so that the child never starts with a lock of the allocator or of a
// library that one of them held in the middle of a call (a sanitizer's
// allocator takes no part in fork() at all). The wait is bounded (2 s): a
// thread in long native work with no safe point only delays the fork.
//
// Marks the calling thread, for the scope's life, as one that fork() quiets.
// Scopes nest; the thread stops only at fork_safepoint and safe waits.
class ForkQuietThread {
 public:
  ForkQuietThread() noexcept;
  ~ForkQuietThread();
  ForkQuietThread(const ForkQuietThread&) = delete;
  ForkQuietThread& operator=(const ForkQuietThread&) = delete;
};

// A wait that holds no lock a child could need (a lock queue, an idle
// worker's channel): fork() does not wait for a thread inside one, and a
// thread leaving it while a fork is under way waits until the fork is done.
class ForkSafeWait {
 public:
  ForkSafeWait() noexcept;
  ~ForkSafeWait();
  ForkSafeWait(const ForkSafeWait&) = delete;
  ForkSafeWait& operator=(const ForkSafeWait&) = delete;

 private:
  bool counted_;
};

// A thread being started counts for fork() as a running one from before it
// exists until it calls fork_thread_started: the set-up of a new thread
// allocates (the runtime's record of its stack, this library's
// thread-local storage, made at its first use on each thread) before any of
// its code can stop at a safe point, and a fork in the middle of that would
// leave the child the allocator's lock. spawn_detached_thread calls both
// (fork_thread_started on the spawner's side when the thread is refused).
void fork_thread_starting() noexcept;
void fork_thread_started() noexcept;

// Stops the calling thread while a fork is under way, if it is quieted. Runs
// call it where they look at their interruption; it costs a relaxed load.
// The caller holds no lock that hold_across_fork names.
void fork_safepoint() noexcept;

}  // namespace knotwarden::base::os
