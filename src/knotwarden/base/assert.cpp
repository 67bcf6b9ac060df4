/*
 * Prints the failed check before calling std::abort, which runs no destructors or atexit handlers
 * that could report it later.
 */
#include "knotwarden/base/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace knotwarden::base {

void assertion_failed(const char* condition, const char* message, const char* file, int line) {
  std::fprintf(stderr, "knotwarden: %s:%d: %s (%s)\n", file, line, message, condition);
  std::abort();
}

}  // namespace knotwarden::base
