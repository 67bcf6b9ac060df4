#include "knotwarden/persist/file/fork_closed_fds.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>

namespace knotwarden::persist {

namespace {

constexpr std::size_t kForkClosedSlots = 256;

std::array<std::atomic<int>, kForkClosedSlots>& fork_closed_slots() {
  static auto* const slots = [] {
    auto* s = new std::array<std::atomic<int>, kForkClosedSlots>();
    for (auto& a : *s) a.store(-1);
    return s;
  }();
  return *slots;
}

void close_registered_in_child() noexcept {
  for (auto& a : fork_closed_slots()) {
    const int fd = a.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

bool close_in_forked_children(int fd) {
  [[maybe_unused]] static const int installed = ::pthread_atfork(nullptr, nullptr, &close_registered_in_child);
  for (auto& a : fork_closed_slots()) {
    int expected = -1;
    if (a.compare_exchange_strong(expected, fd)) return true;
  }
  return false;
}

void stop_closing_in_forked_children(int fd) {
  for (auto& a : fork_closed_slots()) {
    int expected = fd;
    if (a.compare_exchange_strong(expected, -1)) return;
  }
}

}  // namespace knotwarden::persist
