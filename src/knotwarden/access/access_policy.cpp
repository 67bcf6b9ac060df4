/*
 * Turns pairs of words into a permission mask, and answers requests by testing single bits of that
 * mask. access_rules_mask looks both words up through word_bits, which gives six bits per word,
 * and crosses the two sets into one bit per (action, resource) pair. policy_authorize tests the
 * bit of the request's pair and words the denial. File paths take a separate step,
 * resolve_in_file_root, which does not look at the mask, so a caller needs both answers.
 */
#include "knotwarden/access/access_policy.hpp"

#include <array>

#include "knotwarden/base/os/file_root.hpp"

namespace knotwarden::access {

using error::action_kind_name;
using error::resource_kind_name;

namespace {

// A word's index here is its bit number, and bit() uses the enumerators' values the same way. Both
// arrays must therefore keep the order of ActionKind and ResourceKind, or words would grant other
// pairs than they name.
constexpr std::array<std::string_view, 6> kActionWords = {"read",   "create",  "update",
                                                          "delete", "execute", "custom"};
constexpr std::array<std::string_view, 6> kResourceWords = {"data",   "schema",     "file",
                                                            "option", "definition", "custom"};

// The bits of one word argument: "*" is all six, else the word's number.
std::expected<std::uint64_t, std::string> word_bits(std::string_view name, std::string_view word,
                                                    const std::array<std::string_view, 6>& words) {
  if (word == "*") return std::uint64_t{0x3F};
  // The match is exact, case included.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return std::uint64_t{1} << i;
  }
  return std::unexpected("unknown " + std::string(name) + " '" + std::string(word) +
                         "'; expected '*' or one of " + quoted_word_list(words));
}

}  // namespace

AccessPolicy AccessPolicy::read_only() {
  return AccessPolicy(bit(ActionKind::kRead, ResourceKind::kData) |
                      bit(ActionKind::kRead, ResourceKind::kSchema) |
                      bit(ActionKind::kRead, ResourceKind::kDefinition) |
                      bit(ActionKind::kExecute, ResourceKind::kDefinition));
}

AccessPolicy AccessPolicy::allow(ActionKind action, ResourceKind resource) const {
  // The file root goes along with the wider mask; without it the copy would no longer be confined.
  return AccessPolicy(mask_ | bit(action, resource), file_root_);
}

AccessPolicy AccessPolicy::with_file_root(std::string root) const {
  return AccessPolicy(mask_, std::move(root));
}

bool AccessPolicy::allows(ActionKind action, ResourceKind resource) const {
  return (mask_ & bit(action, resource)) != 0;
}

std::string_view resource_word(ResourceKind resource) {
  const auto i = static_cast<std::size_t>(resource);
  // A value beyond the table gives an empty word instead of a read past its end.
  return i < kResourceWords.size() ? kResourceWords[i] : std::string_view();
}

std::string quoted_word_list(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out.append(", ");
    out.push_back('\'');
    out += words[i];
    out.push_back('\'');
  }
  return out;
}

std::expected<std::uint64_t, std::string> access_rules_mask(std::string_view action,
                                                            std::string_view resource) {
  const auto actions = word_bits("action", action, kActionWords);
  // The action is checked first, so when both words are unknown the refusal names the action.
  if (!actions) return std::unexpected(actions.error());
  const auto resources = word_bits("resource", resource, kResourceWords);
  if (!resources) return std::unexpected(resources.error());
  std::uint64_t mask = 0;
  for (unsigned a = 0; a < 6; ++a) {
    if ((*actions >> a & 1) == 0) continue;
    for (unsigned r = 0; r < 6; ++r) {
      // For "create" and "definition" the sets are 0b10 and 0b10000, so a is 1, r is 4 and bit 10
      // is set.
      if ((*resources >> r & 1) != 0) mask |= std::uint64_t{1} << (a * 6 + r);
    }
  }
  return mask;
}

std::optional<std::string> policy_authorize(const AccessPolicy& policy,
                                            const AccessRequestBuf& request) {
  const ResourceKind resource = request.resource.kind();
  // Only the two kinds count: the name a custom action carries plays no part in the decision.
  if (policy.allows(request.action, resource)) return std::nullopt;
  std::string reason = "the host's access policy does not allow ";
  reason += action_kind_name(request.action);
  reason += " on ";
  reason += resource_kind_name(resource);
  return reason;
}

std::expected<std::string, std::string> resolve_in_file_root(const AccessPolicy& policy,
                                                             std::string_view path) {
  // This tests whether a root is set, not whether it has text: an empty string still counts as a
  // root.
  if (!policy.file_root()) return std::string(path);
  return base::os::resolve_in_root(*policy.file_root(), path);
}

}  // namespace knotwarden::access
