// CommitHook: how journals, stores and other observers see the commits of a
// graph. The graph owns its hooks and calls them on the committing thread
// while it holds the graph's write lock, so a hook must not take that lock.
// A hook's errors are owned causes of any type (a journal's persistence
// error, a foreign error known by its text).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "knotwarden/error/error_cause.hpp"

namespace knotwarden::graph {

struct ChangeSet;

using HookStatus = std::expected<void, error::CausePtr>;

// What after_rollback hears.
struct RollbackReason {
  enum class Kind : std::uint8_t { kFailed, kRejected };
  Kind kind = Kind::kFailed;
  std::string hook;     // the vetoing hook's name (kRejected only)
  std::string message;  // the failure's text, or the veto's

  static RollbackReason failed(std::string message) {
    return {Kind::kFailed, {}, std::move(message)};
  }
  static RollbackReason rejected(std::string hook, std::string message) {
    return {Kind::kRejected, std::move(hook), std::move(message)};
  }
};

struct MarkRecord {
  std::string name;  // 1 to 255 bytes
  std::uint64_t commit_seq = 0;
  std::int64_t time = 0;  // microseconds since the Unix epoch
};

class CommitHook {
 public:
  virtual ~CommitHook() = default;

  virtual std::string_view name() const = 0;
  // An error vetoes the commit; the unit is then rolled back.
  virtual HookStatus before_commit(const ChangeSet& changes) = 0;
  // The commit is final; the graph has no unit open.
  virtual void after_commit(const ChangeSet& changes) = 0;
  virtual void after_rollback(const RollbackReason& reason) = 0;
  // Called on the journal only, by the graph's mark operation.
  virtual HookStatus mark(const MarkRecord& mark);
  virtual HookStatus checkpoint(std::uint64_t a, std::uint64_t b);
  virtual HookStatus sync();
};

}  // namespace knotwarden::graph
