// Authorizer: the host's decision on each access request a script's work
// implies. The traversal driver asks it before anything runs; the script and
// Python layers hand one in (a ready-made policy, or the host's own object).
//
// Held shared (std::shared_ptr) by every traversal of a source and every run;
// an implementation may be asked from several threads at once and must
// answer the same request the same way for the length of one run.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/access/access_policy.hpp"

namespace knotwarden::access {

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // None when the request is allowed, else the refusal's reason (quoted by
  // the PermissionDenied message).
  virtual std::optional<std::string> authorize(const AccessRequestBuf& request) const = 0;
  // The path a file operation that authorize() allowed must use, or the
  // refusal's reason: a policy with a file root confines the path to it.
  // By default the path is used as given.
  virtual std::expected<std::string, std::string> resolve_path(std::string_view path) const {
    return std::string(path);
  }
  // The directory that the files of allowed operations must stay in, if
  // any: whoever opens them walks there from it by descriptor (a path
  // checked by resolve_path can be redirected before it is opened by name).
  virtual std::optional<std::string> file_root() const { return std::nullopt; }
  // Nonzero when this authorizer answers every request the same way for as
  // long as it lives: a number that no other authorizer of the process has
  // ever had, under which a caller may keep the answers it was given (a
  // kept plan remembers that its requests were all granted). 0, the
  // default, promises nothing beyond one run: every run asks again.
  virtual std::uint64_t fixed_answers_id() const { return 0; }

 protected:
  // A new number for fixed_answers_id, never 0 and never handed out twice.
  static std::uint64_t new_fixed_answers_id() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
};

// Answers from a fixed policy's permission mask.
class PolicyAuthorizer final : public Authorizer {
 public:
  explicit PolicyAuthorizer(AccessPolicy policy) : policy_(std::move(policy)), id_(new_fixed_answers_id()) {}
  std::optional<std::string> authorize(const AccessRequestBuf& request) const override {
    return policy_authorize(policy_, request);
  }
  std::expected<std::string, std::string> resolve_path(std::string_view path) const override {
    return resolve_in_file_root(policy_, path);
  }
  std::optional<std::string> file_root() const override { return policy_.file_root(); }
  // A policy never changes once made.
  std::uint64_t fixed_answers_id() const override { return id_; }

 private:
  AccessPolicy policy_;
  std::uint64_t id_;
};

}  // namespace knotwarden::access
