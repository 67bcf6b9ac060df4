#include "knotwarden/persist/file/fork_closed_fds.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "knotwarden/base/os/fork_generation.hpp"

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

std::mutex& opening_mutex() {
  static std::mutex* const mu = [] {
    auto* m = new std::mutex();  // lives to the very end, as fork() takes it
    base::os::hold_across_fork(*m);
    return m;
  }();
  return *mu;
}

}  // namespace

ForkClosedOpening::ForkClosedOpening() : held_(opening_mutex()) {}

bool close_in_forked_children(int fd) {
  [[maybe_unused]] static const int installed = ::pthread_atfork(nullptr, nullptr, &close_registered_in_child);
  for (auto& a : fork_closed_slots()) {
    if (a.load() == fd) return true;
  }
  for (auto& a : fork_closed_slots()) {
    int expected = -1;
    if (a.compare_exchange_strong(expected, fd)) return true;
  }
  return false;
}

int close_registered(int fd) {
  const ForkClosedOpening no_fork_in_between;
  bool registered = false;
  for (auto& a : fork_closed_slots()) {
    // A plain load passes the slots of other descriptors: a locked
    // exchange of each of them made every close cost microseconds.
    if (a.load(std::memory_order_relaxed) != fd) continue;
    int expected = fd;
    if (a.compare_exchange_strong(expected, -1)) {
      registered = true;
      break;
    }
  }
  if (registered) {
    // A child forked a moment ago may not have closed its copies yet, and
    // its copy keeps the lock of the description they share: closing alone
    // would leave the store locked until the child gets to run, and this
    // process, opening it again at once, would find it in use. Letting go
    // explicitly frees the lock for every copy; the child only closes.
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    const int saved = errno;
    while (::fcntl(fd, F_OFD_SETLK, &fl) != 0 && errno == EINTR) {
    }
    errno = saved;
  }
  return ::close(fd);
}

}  // namespace knotwarden::persist
