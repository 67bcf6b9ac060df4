// ProcessShared<Build, Shareable>: a value built once per process by the
// first thread that asks and then read by every thread, for what threads
// used to build each for themselves (the script modules). Header only;
// relies on std::atomic and the compiler's thread_local.
//
// The first thread to ask builds the value and publishes it with one
// compare-and-swap; a thread that asked at the same time and lost drops its
// own build and takes the winner's. There is no lock to wait on, so a child
// of fork() made while a build was under way on another thread (which does
// not exist in the child) finds nothing published and builds for itself.
// A built value that Shareable refuses is kept by the thread that built it,
// until its exit, as before: sharing is an optimisation, never a change of
// what a thread sees. A published value is never freed: a thread still
// running at exit (a Python daemon thread) may read it, and the static
// pointer keeps it reachable for the leak check.
//
// Only a value that no read changes may be shared: the caller's Shareable
// says so, and the caller states why in its own words.
#pragma once

#include <atomic>
#include <memory>
#include <type_traits>

namespace knotwarden::base {

// `Build` is a function `T()`, `Shareable` a function `bool(const T&)`. Each
// pair names one value of the process; use functions of the caller's own.
template <auto Build, auto Shareable>
class ProcessShared {
 public:
  using Value = std::remove_cvref_t<std::invoke_result_t<decltype(Build)>>;

  // The value the calling thread reads: found with one thread-local load
  // after the thread's first call.
  static const Value& get() {
    constinit thread_local const Value* mine = nullptr;
    if (mine == nullptr) [[unlikely]] mine = &find();
    return *mine;
  }

  // Whether the calling thread reads the process's shared value.
  static bool shared_here() { return &get() == published_.load(std::memory_order_acquire); }

 private:
  [[gnu::noinline]] static const Value& find() {
    if (const Value* p = published_.load(std::memory_order_acquire)) return *p;
    auto built = std::make_unique<const Value>(Build());
    if (!Shareable(*built)) {
      thread_local const std::unique_ptr<const Value> own = std::move(built);
      return *own;
    }
    const Value* expected = nullptr;
    if (published_.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      return *built.release();
    }
    return *expected;
  }

  static inline constinit std::atomic<const Value*> published_{nullptr};
};

}  // namespace knotwarden::base
