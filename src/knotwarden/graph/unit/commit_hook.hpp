// CommitHook: how journals, stores and other observers see the commits of a
// graph. The graph owns its hooks and calls them on the committing thread
// while it holds the graph's write lock, so a hook must not take that lock.
// A hook's errors are owned causes of any type (a journal's persistence
// error, a foreign error known by its text).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/error/error_cause.hpp"
#include "knotwarden/error/result.hpp"

namespace knotwarden::graph {

struct ChangeSet;
class AcknowledgeAfterUnlock;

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
  // Called on the journal only. A reader, under the graph's lock, before
  // it reads: returns once every commit up to `commit_seq` is durable, or
  // its sync failed, so that no reader sees a commit a crash may take back.
  // (A reader on a thread that acknowledges after the lock calls
  // acknowledge_seen instead and waits before it answers.)
  virtual void wait_until_durable(std::uint64_t commit_seq);
  // A reader, or a unit that ends without a commit of its own, on a thread
  // that waits for its commits after the lock: `later` gets what waits
  // until the commits it saw (up to `commit_seq`) are durable.
  virtual void acknowledge_seen(std::uint64_t commit_seq, AcknowledgeAfterUnlock& later);
};

// A commit whose journal record waits for a sync that other threads'
// commits share: handed to the thread's AcknowledgeAfterUnlock, which
// waits for it once the graph's lock is let go.
class CommitAcknowledgement {
 public:
  virtual ~CommitAcknowledgement() = default;
  // The hook that handed it over, as its refusal names it.
  virtual std::string_view hook() const = 0;
  // Blocks until the commit is durable, or its sync failed. Called with no
  // graph lock held: the sync may be this thread's own turn to run.
  virtual HookStatus wait() = 0;
  // Whether this one now also waits for everything `newer` (handed over
  // after it) waits for, so that `newer` can go.
  virtual bool absorb(const CommitAcknowledgement& newer) = 0;
};

// Opened on a thread by a caller that answers its commits only after it
// let the graph's write lock go and called wait(): while one is open, a
// journal may queue a commit's record and hand its acknowledgement here
// instead of syncing under the lock, so that the commits other threads make
// meanwhile share one sync. A commit on a thread without one is durable
// when commit_unit returns. Commits queued here are final in the graph
// (other threads can read them) before they are durable; a failed shared
// sync refuses them all to their callers and stops the journal.
class AcknowledgeAfterUnlock {
 public:
  AcknowledgeAfterUnlock();
  AcknowledgeAfterUnlock(const AcknowledgeAfterUnlock&) = delete;
  AcknowledgeAfterUnlock& operator=(const AcknowledgeAfterUnlock&) = delete;
  // Waits for what is still queued (no commit is left behind unwaited).
  ~AcknowledgeAfterUnlock();

  // The innermost one open on this thread, or null.
  static AcknowledgeAfterUnlock* current() noexcept;
  void add(std::unique_ptr<CommitAcknowledgement> ack);
  // Every commit handed over so far, in order; the first refusal answers
  // (as the commit's CommitRejected) and the rest are still waited for.
  Status wait();

 private:
  AcknowledgeAfterUnlock* outer_;
  std::vector<std::unique_ptr<CommitAcknowledgement>> pending_;
};

}  // namespace knotwarden::graph
