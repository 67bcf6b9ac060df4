// What the process holds in memory, as the operating system and the
// allocator count it: the resident set and the heap bytes in use. Used to
// check the graph's own memory estimate against what building a graph
// really costs. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace knotwarden::base::os {

// Bytes of the process's resident set, or none when it cannot be read.
std::optional<std::uint64_t> resident_bytes();

// Bytes handed out by the allocator and not yet freed: the sanitizer's count
// in a sanitized build, the C library's otherwise.
std::uint64_t heap_bytes_in_use();

}  // namespace knotwarden::base::os
