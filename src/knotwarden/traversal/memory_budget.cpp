/*
 * Turns the two memory options into one optional byte limit. The headroom is parsed first, then
 * the limit decides the path: absent gives no limit, a string must be "auto" and consults the
 * detector, and anything else must parse as a positive count. An empty result is a success meaning
 * no limit applies.
 */
#include "knotwarden/traversal/memory_budget.hpp"

#include <string>

#include "knotwarden/base/os/container_memory.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/traversal_options.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {

Result<std::optional<std::uint64_t>> parse_memory_option(const value::PropertyMap& options,
                                                         const graph::ExecutionPolicy& policy) {
  return parse_memory_option_with(options, policy, &base::os::detect_container_memory_limit);
}

Result<std::optional<std::uint64_t>> parse_memory_option_with(
    const value::PropertyMap& options, const graph::ExecutionPolicy& policy,
    std::optional<std::uint64_t> (*detect)()) {
  using R = std::optional<std::uint64_t>;
  std::optional<std::uint64_t> headroom;
  // Read ahead of the limit, so a malformed headroom fails the call even when memory.limit is not
  // set.
  KW_ASSIGN_OR_RETURN(const value::Value* h, lookup_option("memory.headroom", options, policy));
  if (h != nullptr) {
    // Zero is accepted here, before the positive-count parser, and stays distinct from an unset
    // headroom: for a detected 1 GiB, zero yields the full 1 GiB, while unset holds back a tenth.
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
    // With no container limit to derive from, "auto" means no budget rather than an error.
    if (!detected) return R();
    return R(base::os::auto_memory_budget(*detected, headroom));
  }
  KW_ASSIGN_OR_RETURN(const std::uint64_t bytes,
                      internal::parse_positive_count("memory.limit", *l, "bytes"));
  return R(bytes);
}

}  // namespace knotwarden::traversal
