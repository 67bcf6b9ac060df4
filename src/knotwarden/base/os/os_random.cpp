/*
 * Tries the sources in order, getrandom first and then the device file, and falls to the
 * clock-and-address mix only when both fail. Each attempt starts again at the buffer's first byte,
 * so nothing depends on how far a failed one got. The result tells the caller which kind of bytes
 * the buffer holds.
 */
#include "knotwarden/base/os/os_random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace knotwarden::base::os {
namespace {

bool fill_getrandom(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // Interrupted by a signal before any byte came: ask again. Other errors hand over to the
      // device file.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool fill_urandom(std::span<std::uint8_t> out) noexcept {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file counts as failure too, since a zero read makes no progress and would loop for
    // ever.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

// Last resort: distinct per call and per thread, not secret.
void fill_weak(std::span<std::uint8_t> out) noexcept {
  std::uint64_t x = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  x ^= reinterpret_cast<std::uintptr_t>(&x);
  x ^= std::hash<std::thread::id>{}(std::this_thread::get_id()) << 1;
  for (auto& b : out) {
    x += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    b = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
}

}  // namespace

bool fill_os_random(std::span<std::uint8_t> out) noexcept {
  if (fill_getrandom(out) || fill_urandom(out)) return true;
  fill_weak(out);
  return false;
}

}  // namespace knotwarden::base::os
