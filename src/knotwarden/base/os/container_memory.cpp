/*
 * Turns the text of a cgroup limit file into a byte count, keeps the detected answer for the life
 * of the process, and derives a budget from a limit. Detection reads a file whole and hands it to
 * the parser; the budget arithmetic takes its numbers as arguments and shares no state with it.
 */
#include "knotwarden/base/os/container_memory.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace knotwarden::base::os {
namespace {

std::optional<std::string> read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<std::uint64_t> parse_container_limit(std::string_view text) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  if (text.empty() || text == "max") return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently: for d = 5, v may
    // be at most 1844674407370955161.
    if (v > (~std::uint64_t{0} - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v >= (std::uint64_t{1} << 62)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> detect_container_memory_limit() {
  static const std::optional<std::uint64_t> limit = []() -> std::optional<std::uint64_t> {
    // Once this file opens, its answer is final, even "max"; the older path is tried only when it
    // cannot be opened.
    if (auto t = read_whole("/sys/fs/cgroup/memory.max")) return parse_container_limit(*t);
    if (auto t = read_whole("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
      return parse_container_limit(*t);
    }
    return std::nullopt;
  }();
  return limit;
}

std::uint64_t auto_memory_budget(std::uint64_t detected, std::optional<std::uint64_t> headroom) {
  constexpr std::uint64_t kMinAutoHeadroom = 64ULL << 20;
  const std::uint64_t room =
      headroom ? *headroom : std::min(std::max(detected / 10, kMinAutoHeadroom), detected / 2);
  // Keeps the unsigned subtraction from wrapping when the headroom reaches the limit.
  return room >= detected ? 1 : detected - room;
}

}  // namespace knotwarden::base::os
