#include "knotwarden/base/os/fork_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace knotwarden::base::os {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// Runs in the child right after fork(): a single atomic increment, which is
// safe there.
void on_fork_child() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() noexcept {
  // Installed once, on first use: state read before that cannot predate a
  // fork the handler missed, since it was made after the handler existed.
  [[maybe_unused]] static const int installed = ::pthread_atfork(nullptr, nullptr, &on_fork_child);
  return g_generation.load(std::memory_order_relaxed);
}

}  // namespace knotwarden::base::os
