// The memory limit of the container the process runs in, read once from the
// cgroup files (unified hierarchy first, then the older one). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace knotwarden::base::os {

// The limit in bytes, or none (no readable file, "max", or 2^62 and more).
std::optional<std::uint64_t> detect_container_memory_limit();

// Parses the content of a limit file.
std::optional<std::uint64_t> parse_container_limit(std::string_view text);

}  // namespace knotwarden::base::os
