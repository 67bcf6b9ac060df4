// The system random source (getrandom(2) on Linux, /dev/urandom as the
// fallback), the seed of every per-thread random generator. Thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace knotwarden::base::os {

// Fills the buffer from the system random source. Returns false only when
// no source answered; the buffer then holds weaker entropy mixed from the
// clock and addresses, so callers may still proceed (seeding must never
// stop the host process).
bool fill_os_random(std::span<std::uint8_t> out) noexcept;

}  // namespace knotwarden::base::os
