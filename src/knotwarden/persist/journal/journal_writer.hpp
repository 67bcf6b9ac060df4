// JournalWriter: the one writer behind every journal (the file journal of a
// plain graph, a store's write-ahead journal). It appends encoded frames to
// the current segment file, makes them durable by Durability, publishes the
// durable end, and when a write or a sync fails cuts the refused records off
// again and poisons itself: every later record is then refused with the
// same reason. The four record operations (commit, mark, checkpoint, sync)
// sit on top and poison the writer on an exception before letting it travel
// on.
//
// Group commit: a commit whose caller waits for it after letting the
// graph's lock go (graph::AcknowledgeAfterUnlock) is only queued under the
// lock. A waiter that finds no sync running takes every record queued so
// far, writes them in one write, syncs once and acknowledges them all;
// commits queued meanwhile wait for the next one. While several threads
// commit, the first waiters of a group leave its sync (for about a sync's
// time at most) to the thread whose record completes it: that thread is
// running already, where a sleeping waiter would first have to be woken.
// One of them watches for that time, to run the sync if that thread does
// not come; the others look on until the sync has ended.
// Where a sync costs less than such a wake (a fast device, a tmpfs), no
// waiter gathers. A waiter that finds a sync running looks for its end
// for up to twice as long as the last sync took, letting other threads
// have its core between looks where a sync is long, and only then sleeps:
// a sleeper is back on a core only well after the sync ended, and the
// next sync waits for its commit. The waiter about to run a sync hands it
// to a looking waiter of the same records on a processor whose syncs end
// clearly sooner (internal/sync_places.hpp), and runs it itself if that
// one does not take it at once.
// Waiters sleep on a word the sync moves, not on the group's mutex, so the
// threads one sync acknowledges wake together. A failed shared
// sync refuses every commit queued from the first one it carried and
// poisons the writer, as a single failed sync does. A synchronous record
// (one of the four operations) writes what is queued before it.
//
// Owned by its journal; the record operations run under the owner's lock
// (the file journal's mutex while the graph's write lock is held, a store's
// WAL lock). The file is written and synced by one thread at a time, the
// one holding the turn (a synchronous record, or the waiter running the
// shared sync). JournalEnd is read from any thread without a lock.
//
// A store plugs in through WalFiles (segment rotation, marks file, cutting
// a record whose file it owns) and its own JournalFile; a file journal uses
// a truncate hook instead.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "knotwarden/graph/unit/change_set.hpp"
#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/persist/file/durable_file.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"

namespace knotwarden::persist {

// The file a writer appends to: positional writes, flush (nothing for a
// plain file), sync to the device, and cutting back to a length.
class JournalFile {
 public:
  virtual ~JournalFile() = default;
  virtual FsResult<void> write_at(std::uint64_t offset, std::string_view bytes) = 0;
  virtual FsResult<void> flush() { return {}; }
  virtual FsResult<void> sync() = 0;
  // write_at, flush and sync, in fewer calls where the file can; `written`
  // as FileSystem::write_and_sync_at says.
  virtual FsResult<void> write_and_sync(std::uint64_t offset, std::string_view bytes, bool& written) {
    written = false;
    if (auto wrote = write_at(offset, bytes); !wrote) return wrote;
    if (auto flushed = flush(); !flushed) return flushed;
    written = true;
    return sync();
  }
  // Sets the end at `length` and syncs; the first failing step answers.
  virtual FsResult<void> truncate_and_sync(std::uint64_t length) = 0;
};

// How a journal file grows ahead of its records: by zero-filled steps, so
// that a record is written over space the file already has and its sync
// carries data only, no new file length. The zeros past the last record are
// cut when the journal is closed; after a crash they read as its torn tail.
class GrowAhead {
 public:
  // `length`: what the file holds now; `step` 0: plain appends.
  GrowAhead(std::uint64_t length, std::uint64_t step) : allocated_(length), step_(step) {}
  // How many zero bytes go at `end`, the end of the record about to be
  // written, to take the file to the next whole step (0: it has the room).
  std::uint64_t zeros_after(std::uint64_t end) {
    if (step_ == 0 || end <= allocated_) {
      allocated_ = std::max(allocated_, end);
      return 0;
    }
    const std::uint64_t target = (end + step_ - 1) / step_ * step_;
    allocated_ = target;
    return target - end;
  }
  void set_length(std::uint64_t length) { allocated_ = length; }
  std::uint64_t length() const { return allocated_; }

 private:
  std::uint64_t allocated_;
  std::uint64_t step_;
};

struct Durability {
  enum class Kind : std::uint8_t { kEveryCommit, kInterval, kOs };
  Kind kind = Kind::kEveryCommit;
  std::chrono::nanoseconds interval{0};

  static Durability every_commit() { return {}; }
  static Durability os() { return {Kind::kOs, {}}; }
  static Durability every(std::chrono::nanoseconds d) { return {Kind::kInterval, d}; }
};

// Published under a version counter (odd while a publish is under way).
class JournalEnd {
 public:
  struct Position {
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;
    std::uint64_t last_commit = 0;
  };
  void publish(Position p);
  Position read() const;

 private:
  std::atomic<std::uint64_t> version_{0};
  std::atomic<std::uint64_t> segment_{0};
  std::atomic<std::uint64_t> offset_{0};
  std::atomic<std::uint64_t> last_commit_{0};
};

// A store's segment files behind its writer.
class WalFiles {
 public:
  virtual ~WalFiles() = default;
  // Nothing to keep writing; else the first_commit_seq of the segment just
  // started (`file` replaced, its header written, the record goes at 64).
  virtual FsResult<std::optional<std::uint64_t>> start_next_segment_if_due(std::unique_ptr<JournalFile>& file,
                                                                           std::uint64_t end_offset,
                                                                           std::uint64_t next_first_commit) = 0;
  // Whether start_next_segment_if_due would do more than answer "nothing"
  // (start a segment, or refuse): a record is then not queued for a shared
  // sync but written at once.
  virtual bool next_segment_due(std::uint64_t end_offset, std::uint64_t next_first_commit) const = 0;
  // `records` records of `bytes` bytes in all are durable.
  virtual void record_written(std::uint64_t bytes, std::uint64_t records) = 0;
  virtual void append_mark(const graph::MarkRecord& mark) = 0;
  virtual FsResult<void> cut_segment(JournalFile& file, std::uint64_t segment, std::uint64_t record_start) = 0;
};

class JournalWriter {
 public:
  using SyncHook = std::function<FsResult<void>(JournalFile&)>;
  using TruncateHook = std::function<FsResult<void>(JournalFile&, std::uint64_t)>;

  JournalWriter(std::unique_ptr<JournalFile> file, Durability durability);
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  // Writes and syncs what is still queued (its waiters hear how that went)
  // after the running shared sync, if any.
  ~JournalWriter();

  // Set up before the first record.
  void set_sync_hook(SyncHook hook) {
    sync_hook_ = std::move(hook);
    plain_sync_ = false;
  }
  void set_truncate_hook(TruncateHook hook) { truncate_hook_ = std::move(hook); }
  void set_backend(WalFiles* backend) { backend_ = backend; }
  void set_compress(bool on) { compress_ = on; }
  void add_mark_name(std::string name) { mark_names_.insert(std::move(name)); }
  // After a segment header: records go at `end_offset`; publishes the end.
  void start(std::uint64_t segment, std::uint64_t end_offset, std::uint64_t last_commit);

  // The four record operations.
  graph::HookStatus write_commit_record(const graph::ChangeSet& changes);
  // As write_commit_record, but the record is queued for a sync shared with
  // other commits, and its acknowledgement goes to `later` (the record is
  // written at once where it cannot be queued: durability other than every
  // commit, a segment due).
  graph::HookStatus queue_commit_record(const graph::ChangeSet& changes, graph::AcknowledgeAfterUnlock& later);
  graph::HookStatus write_mark_record(const graph::MarkRecord& mark);
  graph::HookStatus write_checkpoint_record(std::uint64_t commit_seq, std::uint64_t time);
  graph::HookStatus sync_journal();

  // The frame in buffer() goes at the end (the records' common append).
  PersistResult<void> write_journal_record(std::uint64_t commit_seq, std::uint64_t next_first_commit);
  error::PersistError poison_journal(std::string reason);
  error::PersistError cut_refused_record(std::uint64_t record_start, std::string message);

  std::string& buffer() { return buffer_; }
  bool poisoned() const;
  std::optional<std::string> poisoned_reason() const;
  // Records appended or queued since the last successful sync.
  bool unsynced() const;
  std::optional<std::chrono::steady_clock::time_point> last_sync() const;
  const Durability& durability() const { return durability_; }
  JournalEnd& end() { return *end_; }
  std::shared_ptr<JournalEnd> shared_end() const { return end_; }
  std::uint64_t end_offset() const;
  std::uint64_t segment() const { return segment_; }
  std::uint64_t last_commit() const { return last_commit_; }
  // Sets the file's end at the last record and syncs (the zeros grown
  // ahead of it go), after what is queued is written and synced.
  FsResult<void> cut_growth_and_sync();

  // Commits queued for a shared sync are final in the graph before they are
  // durable: when that sync fails, they (and every one queued after them)
  // are refused, and the graph still holds them. Each refused waiter that
  // holds no graph lock then calls `undo` (set by the owner) with their
  // change sets, oldest first, to revert them; the first such waiter gets
  // them all, and no later one is called.
  void set_after_refusal(std::function<void(std::vector<graph::ChangeSet>)> undo);

  // What the writer shares with the waiters of queued records.
  struct Group;
  std::shared_ptr<Group> shared_group() const { return group_; }
  // What waits until the records queued so far are durable, when a commit
  // up to `commit_seq` is still queued; null when none is (or the writer
  // stopped). Any thread, no lock needed; the group outlives its writer.
  // `under_lock`: it is waited for under the graph's lock (a reader), so a
  // sync it runs does not wait for other threads' commits.
  static std::unique_ptr<graph::CommitAcknowledgement> queued_through(const std::shared_ptr<Group>& group,
                                                                       const JournalEnd& end,
                                                                       std::uint64_t commit_seq, bool under_lock);

 private:
  class Turn;
  friend class QueuedCommit;
  void publish(std::uint64_t offset, std::uint64_t last_commit);
  // Writes and syncs the queued records; the caller holds the turn and the
  // group's lock (let go during the I/O). False: they were refused. The
  // waiters hear the outcome by one wake; with `let_go_turn` the turn is
  // let go with it (so that a waiter of the next group woken by it may run
  // that group's sync), the group's lock stays let go, and the writer,
  // which may go as soon as the turn is free, is not touched after.
  bool run_shared_sync(std::unique_lock<std::mutex>& lock, bool let_go_turn);
  // Writes and syncs what is queued before a synchronous record.
  PersistResult<void> flush_queued();
  // A commit's record, queued when `later` is given and the record can be.
  graph::HookStatus commit_record(const graph::ChangeSet& changes, graph::AcknowledgeAfterUnlock* later);
  FsResult<void> run_sync();
  // Poisons (cutting a half-written record off) before an exception goes on.
  void poison_on_exception(std::string_view context);
  graph::HookStatus refused(error::PersistError e);

  std::unique_ptr<JournalFile> file_;
  Durability durability_;
  SyncHook sync_hook_;
  bool plain_sync_ = true;  // no hook replaced the file's own sync
  TruncateHook truncate_hook_;
  WalFiles* backend_ = nullptr;
  bool compress_ = true;
  bool writing_ = false;
  std::uint64_t record_start_ = 0;
  std::string buffer_;
  std::string body_;  // a commit's change set before compression
  std::set<std::string> mark_names_;
  std::shared_ptr<JournalEnd> end_ = std::make_shared<JournalEnd>();
  std::uint64_t segment_ = 0;       // changed by the turn's holder only
  std::uint64_t last_commit_ = 0;   // the last commit written or queued (owner's lock)
  std::shared_ptr<Group> group_;
};

}  // namespace knotwarden::persist
