// The cores this process may run on: the CPUs of its affinity mask, bounded
// by the CPU quota of its cgroup (unified hierarchy) where one is set. The
// standard library's count is the machine's, which a process pinned by
// taskset or a container held to a quota never gets: threads sized by it
// only wait on each other. Thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace knotwarden::base::os {

// At least 1. The affinity mask is read on every call (a system call, no
// file), so a mask changed while the process runs is seen; the quota is read
// once per process.
[[nodiscard]] unsigned usable_cores();

// The whole cores a cgroup's cpu.max text grants ("<quota> <period>", the
// quota rounded up, at least 1), or none for "max", a malformed text or a
// zero period.
[[nodiscard]] std::optional<unsigned> cores_of_cpu_max(std::string_view text);

}  // namespace knotwarden::base::os
