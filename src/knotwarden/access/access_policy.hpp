// AccessPolicy: the host's ready-made answer to access requests. A policy is
// a permission mask over (action, resource) pairs, bit action*6 + resource,
// and an optional file root that confines the files scripts may touch.
// Policies are immutable values; any thread may read one.
//
// The access area sits over error (the request records and the denial
// texts) and base (the OS layer that confines paths); the script engine and
// the Python binding above it turn a policy into an authorizer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "knotwarden/error/access_request.hpp"

namespace knotwarden::access {

using error::AccessRequestBuf;
using error::ActionKind;
using error::ResourceKind;

class AccessPolicy {
 public:
  AccessPolicy() = default;  // allows nothing
  explicit AccessPolicy(std::uint64_t mask, std::optional<std::string> file_root = std::nullopt)
      : mask_(mask & kAllBits), file_root_(std::move(file_root)) {}

  // Built without the file-root argument: GCC 12 misreads the moved-from
  // empty optional<string> of that path as uninitialised in some callers.
  static AccessPolicy allow_all() {
    AccessPolicy all;
    all.mask_ = kAllBits;
    return all;
  }
  // Reading data, schema and definitions, and running saved definitions:
  // (read, data), (read, schema), (read, definition), (execute, definition).
  // Files, options and custom resources stay closed.
  static AccessPolicy read_only();

  // A copy that also allows the pair.
  AccessPolicy allow(ActionKind action, ResourceKind resource) const;
  AccessPolicy with_file_root(std::string root) const;

  std::uint64_t mask() const { return mask_; }
  const std::optional<std::string>& file_root() const { return file_root_; }
  bool allows(ActionKind action, ResourceKind resource) const;

  static constexpr std::uint64_t kAllBits = (std::uint64_t{1} << 36) - 1;
  static constexpr std::uint64_t bit(ActionKind action, ResourceKind resource) {
    return std::uint64_t{1} << (static_cast<unsigned>(action) * 6 + static_cast<unsigned>(resource));
  }

 private:
  std::uint64_t mask_ = 0;
  std::optional<std::string> file_root_;
};

// The words Python code passes: "read", ..., "custom" and "data", ..., "custom".
std::string_view resource_word(ResourceKind resource);

// Each word in single quotes, joined with ", ".
std::string quoted_word_list(std::span<const std::string_view> words);

// The mask of every pair named by an action word and a resource word ("*"
// stands for all six), or the refusal "unknown action 'x'; expected '*' or
// one of 'read', ..." naming the first unknown word.
std::expected<std::uint64_t, std::string> access_rules_mask(std::string_view action,
                                                            std::string_view resource);

// None when the policy allows the request, else the denial reason "the
// host's access policy does not allow <Action> on <Resource>".
std::optional<std::string> policy_authorize(const AccessPolicy& policy,
                                            const AccessRequestBuf& request);

// Confines `path` to the policy's file root (base::os::resolve_in_root): the
// real location inside the root, every link followed (relative paths are
// taken from the root), or a refusal text. Without a root the path is
// answered unchanged.
std::expected<std::string, std::string> resolve_in_file_root(const AccessPolicy& policy,
                                                             std::string_view path);

}  // namespace knotwarden::access
