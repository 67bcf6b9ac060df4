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

// Hands the free memory the C library's heap keeps back to the system. A
// large load frees most of what its reader allocated on the way, and the
// heap otherwise keeps those pages resident for the rest of the process.
void release_free_heap();

}  // namespace knotwarden::base::os
