#include "knotwarden/persist/journal/file_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/persist/clock.hpp"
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

// An every-commit journal writes past the page cache where the file system
// lets it (O_DIRECT): a record and its sync are then one device write and a
// flush, without the page cache's write-back on the way, which costs a
// buffered write-and-sync here about a sixth more. Direct writes cover
// whole aligned blocks, so the file keeps in memory the bytes of its last,
// partial block and writes each record together with them, padded with
// zeros to the block's end: the padding reads as the zero tail that growing
// the file leaves anyway. A write the direct road does not cover (one that
// starts before the last block, a refusal of the aligned write, a cut below
// the last block) turns direct I/O off for the rest of the file's life, and
// the file is then a GrowingFile's equal.
class DirectFile final : public JournalFile {
 public:
  static constexpr std::uint64_t kBlock = kDirectIoBlock;

  // `f` is set to direct I/O already; `written`: the file's bytes so far
  // (the header).
  DirectFile(FileSystem& fs, FileHandle f, std::string_view written, std::uint64_t grow)
      : fs_(fs), f_(f), grow_(written.size(), grow), data_end_(written.size()) {
    block_start_ = data_end_ / kBlock * kBlock;
    tail_.assign(written.substr(static_cast<std::size_t>(block_start_)));
  }
  ~DirectFile() override { (void)fs_.close(f_); }
  DirectFile(const DirectFile&) = delete;
  DirectFile& operator=(const DirectFile&) = delete;

  FsResult<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    if (direct_ && offset >= block_start_) {
      bool refused = false;
      auto wrote = write_blocks(offset, bytes, false, refused);
      if (!refused) return wrote;
    }
    KW_TRY(stop_direct());
    return buffered_write_at(offset, bytes);
  }
  FsResult<void> sync() override { return fs_.sync(f_); }
  FsResult<void> write_and_sync(std::uint64_t offset, std::string_view bytes, bool& written) override {
    // A record that grows the file goes the long way, as in a GrowingFile:
    // a sync of the whole file makes the new length and space durable.
    if (offset + bytes.size() > grow_.length()) return JournalFile::write_and_sync(offset, bytes, written);
    if (direct_ && offset >= block_start_) {
      bool refused = false;
      written = false;
      auto done = write_blocks(offset, bytes, true, refused, &written);
      if (!refused) return done;
    }
    KW_TRY(stop_direct());
    return fs_.write_and_sync_at(f_, offset, bytes, written);
  }
  FsResult<void> truncate_and_sync(std::uint64_t length) override {
    KW_TRY(fs_.truncate(f_, length));
    grow_.set_length(length);
    if (length < block_start_) {
      // The bytes of the new last block are not at hand.
      KW_TRY(stop_direct());
    } else if (length < data_end_) {
      tail_.resize(static_cast<std::size_t>(length - block_start_));
    }
    data_end_ = std::min(data_end_, length);
    return fs_.sync(f_);
  }

 private:
  struct FreeAligned {
    void operator()(char* p) const { std::free(p); }
  };

  FsResult<void> stop_direct() {
    if (!direct_) return {};
    KW_TRY(fs_.set_direct_io(f_, false));
    direct_ = false;
    return {};
  }

  // The blocks from the last one on, with `bytes` at `offset` and zeros
  // after the data up to the next block (or as far as the file grows),
  // written (and synced) in one call. `refused`: the file system would
  // not take the aligned write; nothing was written.
  FsResult<void> write_blocks(std::uint64_t offset, std::string_view bytes, bool sync, bool& refused,
                              bool* written = nullptr) {
    const std::uint64_t new_data_end = std::max(data_end_, offset + bytes.size());
    const std::uint64_t allocated = grow_.length();
    std::uint64_t end = round_up(new_data_end);
    if (const std::uint64_t zeros = grow_.zeros_after(new_data_end); zeros != 0) {
      end = std::max(end, round_up(new_data_end + zeros));
    }
    const std::size_t size = static_cast<std::size_t>(end - block_start_);
    if (!reserve(size)) {
      grow_.set_length(allocated);  // the buffered road grows it instead
      refused = true;
      return {};
    }
    // Only what neither the kept bytes nor the new ones cover is zeroed.
    char* const out = buffer_.get();
    const std::size_t data = static_cast<std::size_t>(new_data_end - block_start_);
    const std::size_t at = static_cast<std::size_t>(offset - block_start_);
    std::memcpy(out, tail_.data(), tail_.size());
    if (at > tail_.size()) std::memset(out + tail_.size(), 0, at - tail_.size());
    std::memcpy(out + at, bytes.data(), bytes.size());
    std::memset(out + data, 0, size - data);
    const std::string_view blocks(buffer_.get(), size);
    bool done_writing = false;
    FsResult<void> result = sync ? fs_.write_and_sync_at(f_, block_start_, blocks, done_writing)
                                 : fs_.write_at(f_, block_start_, blocks);
    if (!sync && result) done_writing = true;
    if (written != nullptr) *written = done_writing;
    if (!result && !done_writing && result.error().code() == EINVAL) {
      grow_.set_length(allocated);
      refused = true;
      return {};
    }
    if (done_writing) {
      grow_.set_length(std::max(grow_.length(), end));
      data_end_ = new_data_end;
      const std::uint64_t next_block = data_end_ / kBlock * kBlock;
      tail_.assign(buffer_.get() + (next_block - block_start_), static_cast<std::size_t>(data_end_ - next_block));
      block_start_ = next_block;
    }
    if (capacity_ > kKeptBufferBytes) {
      buffer_.reset();
      capacity_ = 0;
    }
    return result;
  }

  FsResult<void> buffered_write_at(std::uint64_t offset, std::string_view bytes) {
    const std::uint64_t end = offset + bytes.size();
    if (const std::uint64_t zeros = grow_.zeros_after(end); zeros != 0) {
      KW_TRY(fs_.write_at(f_, end, std::string(static_cast<std::size_t>(zeros), '\0')));
    }
    return fs_.write_at(f_, offset, bytes);
  }

  static std::uint64_t round_up(std::uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

  bool reserve(std::size_t size) {
    if (size <= capacity_) return true;
    char* p = static_cast<char*>(std::aligned_alloc(kBlock, size));
    if (p == nullptr) return false;
    buffer_.reset(p);
    capacity_ = size;
    return true;
  }

  static constexpr std::size_t kKeptBufferBytes = std::size_t{2} << 20;

  FileSystem& fs_;
  FileHandle f_;
  GrowAhead grow_;
  bool direct_ = true;
  // The file's bytes from block_start_ (a block boundary) to data_end_,
  // the end of what was written: the last block as far as it is used.
  std::uint64_t data_end_;
  std::uint64_t block_start_ = 0;
  std::string tail_;
  std::unique_ptr<char, FreeAligned> buffer_;
  std::size_t capacity_ = 0;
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
    if (!writer_.poisoned()) (void)writer_.file().truncate_and_sync(writer_.end_offset());
  }
  FileJournal(const FileJournal&) = delete;
  FileJournal& operator=(const FileJournal&) = delete;

  JournalWriter& writer() { return writer_; }
  void start_timer() {
    // An interval of 0 syncs at every commit already.
    if (writer_.durability().kind != Durability::Kind::kInterval || writer_.durability().interval.count() == 0) {
      return;
    }
    shared_->timer = std::thread([this] { run_timer(); });
  }

  std::string_view name() const override { return "journal"; }
  graph::HookStatus before_commit(const graph::ChangeSet& changes) override {
    return locked([&] { return writer_.write_commit_record(changes); });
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
                                                          std::uint64_t grow) {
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
  // Direct I/O pays where every record is synced; without a sync per
  // record the page cache gathers the writes.
  std::unique_ptr<JournalFile> file;
  if (durability.kind == Durability::Kind::kEveryCommit) {
    if (auto direct = fs.set_direct_io(*f, true); direct && *direct) {
      file = std::make_unique<DirectFile>(fs, *f, header, grow);
    }
  }
  if (!file) file = journal_file_of_handle(fs, *f, kJournalHeaderBytes, grow);
  auto journal = std::make_unique<FileJournal>(std::move(file), durability);
  journal->writer().start(first, kJournalHeaderBytes, g.last_commit_seq());
  journal->start_timer();
  if (auto registered = g.register_journal(std::move(journal)); !registered) {
    return failed(std::move(registered.error()));
  }
  g.set_lineage_id(lineage);
  return {};
}

}  // namespace knotwarden::persist
