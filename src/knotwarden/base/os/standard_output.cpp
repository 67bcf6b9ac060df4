/*
 * Loops over write(2), moving past whatever part of the text each call took.
 */
#include "knotwarden/base/os/standard_output.hpp"

#include <unistd.h>

#include <cerrno>

namespace knotwarden::base::os {

void write_standard_output(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Nothing was taken and no error given: trying again might never end.
    if (n == 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace knotwarden::base::os
