// The memory limit of the container the process runs in, read once from the
// cgroup files (unified hierarchy first, then the older one). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace knotwarden::base::os {

// The limit in bytes, or none (no readable file, "max", or 2^62 and more).
std::optional<std::uint64_t> detect_container_memory_limit();

// Parses the content of a limit file: none for "max", an empty or malformed
// text, an overflow, or a value of 2^62 or more.
std::optional<std::uint64_t> parse_container_limit(std::string_view text);

// The budget "auto" gives under a detected limit: the limit less the headroom,
// which defaults to a tenth of the limit, at least 64 MiB and at most half of
// it; never below one byte.
std::uint64_t auto_memory_budget(std::uint64_t detected, std::optional<std::uint64_t> headroom);

}  // namespace knotwarden::base::os
