/*
 * Decides whether a request is allowed and where a file path may lead. A rule's two words become a
 * 36-bit mask in access_rules_mask, an AccessPolicy carries such a mask, and policy_authorize
 * tests the one bit for the request's action and resource. File paths go separately through
 * resolve_in_file_root, which joins, normalises, resolves symbolic links and then compares with
 * the root, in that order. Policies act as values: allow and with_file_root return changed copies
 * and leave the original as it was.
 */
#include "knotwarden/error/access_policy.hpp"

#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "knotwarden/error/internal/text.hpp"

namespace knotwarden::error {

namespace fs = std::filesystem;
using internal::cat;

namespace {

// Positions here and in kResourceWords are bit numbers and must follow the enumerator order,
// because action_word and resource_word index by the enum value.
constexpr std::array<std::string_view, 6> kActionWords = {"read",   "create",  "update",
                                                          "delete", "execute", "custom"};
constexpr std::array<std::string_view, 6> kResourceWords = {"data",   "schema",     "file",
                                                            "option", "definition", "custom"};

// The bits of one word argument: "*" is all six, else the word's number.
std::expected<std::uint64_t, std::string> word_bits(std::string_view name, std::string_view word,
                                                    const std::array<std::string_view, 6>& words) {
  if (word == "*") return std::uint64_t{0x3F};
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The match is exact, case included: "definition" is word 4 and gives 0x10.
    if (words[i] == word) return std::uint64_t{1} << i;
  }
  return std::unexpected(cat("unknown ", name, " '", word, "'; expected '*' or one of ",
                             quoted_word_list(words)));
}

// "." dropped, ".." drops the last kept component (never the root).
fs::path lexically_normal(const fs::path& p) {
  fs::path out;
  // Kept apart from the root, which goes straight into `out`. For "/r/sub/../new" the list grows
  // to r, sub, shrinks to r and ends as r, new.
  std::vector<fs::path> names;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    if (part == p.root_name() || part == p.root_directory()) {
      out /= part;
      continue;
    }
    names.push_back(part);
  }
  for (const auto& n : names) out /= n;
  return out;
}

// Canonical form of the deepest existing ancestor, with the rest appended.
fs::path resolve_existing_prefix(const fs::path& p) {
  std::vector<fs::path> rest;
  fs::path at = p;
  while (true) {
    std::error_code ec;
    fs::path canon = fs::canonical(at, ec);
    if (!ec) {
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) canon /= *it;
      return canon;
    }
    if (!at.has_filename() || !at.has_parent_path() || at.parent_path() == at) return p;
    // Collected from the leaf upwards, hence the reverse walk above: if only "/r/sub" exists,
    // "/r/sub/new/b" gathers b, then new, and both are put back after the canonical "/r/sub".
    rest.push_back(at.filename());
    at = at.parent_path();
  }
}

bool is_inside(const fs::path& path, const fs::path& root) {
  // Compares whole components, not characters, so "/srv/rootx" is not inside "/srv/root". The root
  // itself counts as inside.
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (pi == path.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

AccessPolicy AccessPolicy::read_only() {
  std::uint64_t mask = 0;
  // Read is action 0, so this fills bits 0 to 5 and the mask is 0x3F.
  for (unsigned r = 0; r < 6; ++r) mask |= bit(ActionKind::kRead, static_cast<ResourceKind>(r));
  return AccessPolicy(mask);
}

AccessPolicy AccessPolicy::allow(ActionKind action, ResourceKind resource) const {
  return AccessPolicy(mask_ | bit(action, resource), file_root_);
}

AccessPolicy AccessPolicy::with_file_root(std::string root) const {
  return AccessPolicy(mask_, std::move(root));
}

bool AccessPolicy::allows(ActionKind action, ResourceKind resource) const {
  return (mask_ & bit(action, resource)) != 0;
}

std::string_view action_word(ActionKind action) {
  const auto i = static_cast<std::size_t>(action);
  return i < kActionWords.size() ? kActionWords[i] : std::string_view();
}

std::string_view resource_word(ResourceKind resource) {
  const auto i = static_cast<std::size_t>(resource);
  return i < kResourceWords.size() ? kResourceWords[i] : std::string_view();
}

std::string quoted_word_list(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out.append(", ");
    out += cat("'", words[i], "'");
  }
  return out;
}

std::expected<std::uint64_t, std::string> access_rules_mask(std::string_view action,
                                                            std::string_view resource) {
  // The action is judged first, so when both words are wrong the error names the action.
  const auto actions = word_bits("action", action, kActionWords);
  if (!actions) return std::unexpected(actions.error());
  const auto resources = word_bits("resource", resource, kResourceWords);
  if (!resources) return std::unexpected(resources.error());
  std::uint64_t mask = 0;
  for (unsigned a = 0; a < 6; ++a) {
    if ((*actions >> a & 1) == 0) continue;
    for (unsigned r = 0; r < 6; ++r) {
      // Update (2) on definition (4) sets bit 2 * 6 + 4 = 16.
      if ((*resources >> r & 1) != 0) mask |= std::uint64_t{1} << (a * 6 + r);
    }
  }
  return mask;
}

std::optional<std::string> policy_authorize(const AccessPolicy& policy,
                                            const AccessRequestBuf& request) {
  const ResourceKind resource = request.resource.kind();
  // A custom action is judged by its kCustom bit alone; custom_action plays no part.
  if (policy.allows(request.action, resource)) return std::nullopt;
  return cat("the host's access policy does not allow ", action_kind_name(request.action), " on ",
             resource_kind_name(resource));
}

std::expected<std::string, std::string> resolve_in_file_root(const AccessPolicy& policy,
                                                             std::string_view path) {
  if (!policy.file_root()) return std::string(path);
  const std::string& configured = *policy.file_root();
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(configured), ec);
  if (ec) {
    return std::unexpected(
        cat("the file root '", configured, "' cannot be resolved: ", ec.message()));
  }
  // An absolute path replaces the root in this join, so it passes only if it leads into the root
  // by itself.
  const fs::path joined = root / fs::path(path);
  const fs::path resolved = resolve_existing_prefix(lexically_normal(joined));
  // Returns the resolved path, not the given one, so that the caller goes on with the path that
  // was compared.
  if (is_inside(resolved, root)) return resolved.string();
  return std::unexpected(
      cat("'", path, "' is outside the file root '", root.string(), "'"));
}

}  // namespace knotwarden::error
