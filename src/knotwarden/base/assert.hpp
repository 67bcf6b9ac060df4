// KW_ASSERT: the check of a programmer's invariant, kept in every build.
// A failed check writes what failed and where to stderr and aborts the
// process: it marks a bug in our own code (a record built with the payload
// of another kind), never anything a user, a script or a file can cause;
// those get an Error (see error/result.hpp).
#pragma once

namespace knotwarden::base {

[[noreturn]] void assertion_failed(const char* condition, const char* message, const char* file, int line);

}  // namespace knotwarden::base

#define KW_ASSERT(condition, message) \
  ((condition) ? void(0) : ::knotwarden::base::assertion_failed(#condition, message, __FILE__, __LINE__))
