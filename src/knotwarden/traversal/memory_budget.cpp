#include "knotwarden/traversal/memory_budget.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/traversal_options.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/script_form.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {
namespace {

constexpr std::uint64_t kNoLimitFrom = 4611686018427387904ULL;  // 2^62
constexpr std::uint64_t kMinAutoHeadroom = 67108864;             // 64 MiB

std::optional<std::string> read_whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> detect_uncached() {
  if (std::optional<std::string> t = read_whole_file("/sys/fs/cgroup/memory.max")) {
    return parse_container_limit(*t);
  }
  if (std::optional<std::string> t =
          read_whole_file("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
    return parse_container_limit(*t);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_container_limit(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty() || text == "max") return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v >= kNoLimitFrom) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> detect_container_memory_limit() {
  static const std::optional<std::uint64_t> kDetected = detect_uncached();
  return kDetected;
}

std::uint64_t auto_budget(std::uint64_t detected, std::optional<std::uint64_t> headroom) {
  const std::uint64_t room =
      headroom ? *headroom : std::min(std::max(detected / 10, kMinAutoHeadroom), detected / 2);
  return room >= detected ? 1 : std::max<std::uint64_t>(detected - room, 1);
}

Result<std::optional<std::uint64_t>> parse_memory_option(const value::PropertyMap& options,
                                                         const graph::ExecutionPolicy& policy) {
  return parse_memory_option_with(options, policy, &detect_container_memory_limit);
}

Result<std::optional<std::uint64_t>> parse_memory_option_with(
    const value::PropertyMap& options, const graph::ExecutionPolicy& policy,
    std::optional<std::uint64_t> (*detect)()) {
  using R = std::optional<std::uint64_t>;
  std::optional<std::uint64_t> headroom;
  KW_ASSIGN_OR_RETURN(const value::Value* h, lookup_option("memory.headroom", options, policy));
  if (h != nullptr) {
    if (h->as_int() == 0) {
      headroom = 0;
    } else {
      KW_ASSIGN_OR_RETURN(headroom,
                          internal::parse_positive_count("memory.headroom", *h, "bytes"));
    }
  }
  KW_ASSIGN_OR_RETURN(const value::Value* l, lookup_option("memory.limit", options, policy));
  if (l == nullptr) return R();
  if (const std::optional<std::string_view> s = value::value_as_str(*l)) {
    if (!internal::equals_ignore_ascii_case(*s, "auto")) {
      std::string reason = "expected a positive integer number of bytes or \"auto\", got ";
      value::write_script_string(reason, *s);
      return fail(invalid_option_error("memory.limit", std::move(reason)));
    }
    const std::optional<std::uint64_t> detected = detect();
    if (!detected) return R();
    return R(auto_budget(*detected, headroom));
  }
  KW_ASSIGN_OR_RETURN(const std::uint64_t bytes,
                      internal::parse_positive_count("memory.limit", *l, "bytes"));
  return R(bytes);
}

}  // namespace knotwarden::traversal
