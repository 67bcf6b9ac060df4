#include "knotwarden/persist/journal/file_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/base/os/native_thread.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/refused_commits.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// Writes land over space the file already has: the file grows ahead of them
// by zero-filled steps, which the next sync makes durable with the record.
class GrowingFile final : public JournalFile {
 public:
  GrowingFile(FileSystem& fs, FileHandle f, std::uint64_t length, std::uint64_t grow)
      : fs_(fs), f_(f), grow_(length, grow) {}
  ~GrowingFile() override { (void)fs_.close(f_); }
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  FsResult<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    const std::uint64_t end = offset + bytes.size();
    // Only the part the record does not cover needs zeros.
    if (const std::uint64_t zeros = grow_.zeros_after(end); zeros != 0) {
      zeros_.assign(static_cast<std::size_t>(zeros), '\0');
      KW_TRY(fs_.write_at(f_, end, zeros_));
    }
    return fs_.write_at(f_, offset, bytes);
  }
  FsResult<void> sync() override { return fs_.sync(f_); }
  FsResult<void> write_and_sync(std::uint64_t offset, std::string_view bytes, bool& written) override {
    // A record that grows the file goes the long way: a step of zeros is
    // made durable by a sync of the whole file, which also allocates its
    // space, so that the records after it sync data only.
    if (offset + bytes.size() > grow_.length()) return JournalFile::write_and_sync(offset, bytes, written);
    return fs_.write_and_sync_at(f_, offset, bytes, written);
  }
  FsResult<void> truncate_and_sync(std::uint64_t length) override {
    KW_TRY(fs_.truncate(f_, length));
    grow_.set_length(length);
    return fs_.sync(f_);
  }

 private:
  FileSystem& fs_;
  FileHandle f_;
  GrowAhead grow_;
  std::string zeros_;
};

class FileJournal final : public graph::CommitHook {
 public:
  FileJournal(std::unique_ptr<JournalFile> file, Durability durability)
      : writer_(std::move(file), durability), generation_(base::os::fork_generation()) {
    writer_.set_truncate_hook([](JournalFile& f, std::uint64_t at) { return f.truncate_and_sync(at); });
  }
  ~FileJournal() override {
    if (base::os::fork_generation() != generation_) {
      // The timer thread, its lock (perhaps held) and the file are the
      // parent's: nothing of them is touched here.
      (void)shared_.release();
      return;
    }
    stop_timer();
    const std::lock_guard lock(shared_->mu);
    if (writer_.poisoned()) return;
    if (writer_.unsynced()) (void)writer_.sync_journal();
    // The zeros grown ahead of the records are not part of the journal.
    if (!writer_.poisoned()) (void)writer_.cut_growth_and_sync();
  }
  FileJournal(const FileJournal&) = delete;
  FileJournal& operator=(const FileJournal&) = delete;

  JournalWriter& writer() { return writer_; }
  void start_timer() {
    // An interval of 0 syncs at every commit already.
    if (writer_.durability().kind != Durability::Kind::kInterval || writer_.durability().interval.count() == 0) {
      return;
    }
    const base::os::ProcessSignalsBlocked inherited;
    shared_->timer = std::thread([this] { run_timer(); });
  }

  std::string_view name() const override { return "journal"; }
  graph::HookStatus before_commit(const graph::ChangeSet& changes) override {
    return locked([&] {
      if (graph::AcknowledgeAfterUnlock* later = graph::AcknowledgeAfterUnlock::current()) {
        return writer_.queue_commit_record(changes, *later);
      }
      return writer_.write_commit_record(changes);
    });
  }
  void after_commit(const graph::ChangeSet&) override {}
  void after_rollback(const graph::RollbackReason&) override {}
  graph::HookStatus mark(const graph::MarkRecord& mark) override {
    return locked([&] { return writer_.write_mark_record(mark); });
  }
  graph::HookStatus checkpoint(std::uint64_t commit_seq, std::uint64_t time) override {
    return locked([&] { return writer_.write_checkpoint_record(commit_seq, time); });
  }
  graph::HookStatus sync() override {
    return locked([&] { return writer_.sync_journal(); });
  }
  void wait_until_durable(std::uint64_t commit_seq) override {
    if (auto queued = JournalWriter::queued_through(writer_.shared_group(), writer_.end(), commit_seq, true)) {
      (void)queued->wait();
    }
  }
  void acknowledge_seen(std::uint64_t commit_seq, graph::AcknowledgeAfterUnlock& later) override {
    if (auto queued = JournalWriter::queued_through(writer_.shared_group(), writer_.end(), commit_seq, false)) {
      later.add(std::move(queued));
    }
  }

 private:
  // What the timer thread shares with the graph's thread; boxed so that a
  // forked child can leave it alone.
  struct Shared {
    std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    std::thread timer;
  };

  template <typename Op>
  graph::HookStatus locked(Op&& op) {
    if (base::os::fork_generation() != generation_) {
      return std::unexpected(error::make_cause<error::TextCause>(
          "this journal was started by the parent process; a forked child cannot write to it"));
    }
    const std::lock_guard lock(shared_->mu);
    return op();
  }

  void run_timer() {
    const auto interval = std::max(writer_.durability().interval, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
    std::unique_lock lock(shared_->mu);
    while (!shared_->stopping) {
      const auto last = writer_.last_sync().value_or(std::chrono::steady_clock::now());
      if (std::chrono::steady_clock::now() < last + interval) {
        shared_->wake.wait_until(lock, last + interval);
      } else if (writer_.unsynced() && !writer_.poisoned()) {
        (void)writer_.sync_journal();
      } else {
        // Nothing to sync: look again one interval from now.
        shared_->wake.wait_for(lock, interval);
      }
    }
  }
  void stop_timer() {
    if (!shared_->timer.joinable()) return;
    {
      const std::lock_guard lock(shared_->mu);
      shared_->stopping = true;
    }
    shared_->wake.notify_all();
    shared_->timer.join();
  }

  JournalWriter writer_;
  std::uint64_t generation_;
  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
};

// Creates the journal file without ever replacing one with content: after
// a crash the file at that path may be the only copy of the commits made
// since the snapshot.
FsResult<FileHandle> create_journal_file(FileSystem& fs, const std::string& path, bool& refused) {
  // A device node, FIFO or folder there is never opened, let alone
  // replaced: nothing is written.
  KW_ASSIGN_OR_RETURN(const std::optional<error::OsError> not_regular, replacement_refusal(fs, path));
  if (not_regular) return std::unexpected(error::OsError(EINVAL, not_regular->message()));
  auto f = fs.create_exclusive(path);
  if (f || f.error().code() != EEXIST) return f;
  auto existing = fs.open_for_reading(path);
  if (!existing) return std::unexpected(std::move(existing.error()));
  auto size = fs.size(*existing);
  (void)fs.close(*existing);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size != 0) {
    refused = true;
    return std::unexpected(error::OsError(EEXIST, "the file exists and is not empty"));
  }
  KW_TRY(fs.unlink(path));
  return fs.create_exclusive(path);
}

}  // namespace

std::unique_ptr<JournalFile> journal_file_of_handle(FileSystem& fs, FileHandle f, std::uint64_t length,
                                                    std::uint64_t grow) {
  return std::make_unique<GrowingFile>(fs, f, length, grow);
}

std::expected<void, JournalStartError> start_file_journal(graph::TraversalGraph& g, FileSystem& fs,
                                                          const std::string& path, Durability durability,
                                                          std::uint64_t grow,
                                                          const std::shared_ptr<graph::SharedGraph>& shared) {
  const auto failed = [](auto e) { return std::unexpected(JournalStartError(std::move(e))); };
  if (auto refused = g.check_journal_start(); !refused) return failed(std::move(refused.error()));
  bool exists = false;
  auto f = create_journal_file(fs, path, exists);
  if (!f) {
    std::string text = "Error: cannot create '" + path + "': " + f.error().message();
    if (exists) {
      text += "; a journal is never started over an existing file, which may hold the only copy of the "
              "commits made since a snapshot (rebuild the graph from it with Graph.recover, or choose a new path)";
    }
    return failed(std::move(text));
  }
  const U128 parent = g.lineage_id();
  const U128 lineage = value::new_uuid_v7();
  const std::uint64_t first = g.last_commit_seq() + 1;
  const std::string header = encode_journal_header(lineage, first, now_micros(), parent);
  // The file holds the header alone until the first record grows it.
  auto wrote = fs.write_at(*f, 0, header);
  if (wrote) wrote = fs.sync(*f);
  if (wrote) wrote = fs.sync_directory(parent_directory(path));
  if (!wrote) {
    (void)fs.close(*f);
    // The file is new and holds no commit: nothing is lost by removing it.
    (void)fs.unlink(path);
    return failed(PE(PE::Io{"writing the journal header", std::move(wrote.error())}));
  }
  // Every record goes after the last one, over zeros grown ahead of it:
  // no write ever covers a byte of an acknowledged record again (a write
  // torn there could take records with it). The page cache joins a record
  // to the tail of its page, which the device writes with the bytes it
  // already held.
  std::unique_ptr<JournalFile> file = journal_file_of_handle(fs, *f, kJournalHeaderBytes, grow);
  auto journal = std::make_unique<FileJournal>(std::move(file), durability);
  if (shared) journal->writer().set_after_refusal(revert_refused_in(shared, "knotwarden::journal", "the journal"));
  journal->writer().start(first, kJournalHeaderBytes, g.last_commit_seq());
  journal->start_timer();
  if (auto registered = g.register_journal(std::move(journal)); !registered) {
    return failed(std::move(registered.error()));
  }
  g.set_lineage_id(lineage);
  return {};
}

}  // namespace knotwarden::persist
