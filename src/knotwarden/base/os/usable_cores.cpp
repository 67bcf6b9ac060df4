/*
 * Takes the smaller of two limits: the CPUs in the affinity mask and the tightest quota on the
 * cgroup path. The quota side finds the process's cgroup folder in /proc, then walks from it to
 * the root and parses each cpu.max on the way. A file that is missing or malformed sets no limit,
 * so without a quota the mask alone decides.
 */
#include "knotwarden/base/os/usable_cores.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace knotwarden::base::os {
namespace {

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit and takes no minus sign for an
  // unsigned type, so "12x" and "-5" both give none.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The process's folder in the unified hierarchy, from its "0::<path>" line.
std::string own_cgroup_folder() {
  const auto lines = read_whole("/proc/self/cgroup");
  if (!lines) return {};
  std::string_view rest = *lines;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return {};
}

// The smallest quota on the way from the process's cgroup up to the root:
// a parent's quota holds every cgroup below it.
std::optional<unsigned> cgroup_quota_cores() {
  std::string folder = own_cgroup_folder();
  std::optional<unsigned> least;
  // From "/a/b" the walk reads the cpu.max of "/a/b", of "/a" and, with the folder now empty, of
  // the root, then stops. The bound ends it on very deep paths.
  for (int depth = 0; depth < 64; ++depth) {
    if (const auto text = read_whole("/sys/fs/cgroup" + folder + "/cpu.max")) {
      if (const auto cores = cores_of_cpu_max(*text)) least = least ? std::min(*least, *cores) : *cores;
    }
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || folder.empty() || folder == "/") break;
    folder.resize(slash);
  }
  return least;
}

unsigned affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // A mask wider than cpu_set_t (over 1024 CPUs) or no answer: the machine.
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<unsigned> cores_of_cpu_max(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  const std::string_view quota_text = text.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  const auto quota = whole_number(quota_text);
  // A quota without a period is measured against 100000.
  const auto period = space == std::string_view::npos ? std::optional<std::uint64_t>{100000}
                                                      : whole_number(text.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  // Rounds up without adding to the quota first, which could overflow: 150000 / 100000 is 1, and
  // the remainder makes it 2.
  const std::uint64_t cores = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  // A zero quota still gives one core, and the upper bound keeps the cast from cutting off high
  // bits.
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cores, 1, 1U << 20));
}

unsigned usable_cores() {
  static const std::optional<unsigned> quota = cgroup_quota_cores();
  const unsigned mask = affinity_cores();
  return quota ? std::max(1U, std::min(mask, *quota)) : mask;
}

}  // namespace knotwarden::base::os
