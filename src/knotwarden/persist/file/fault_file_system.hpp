// The two file systems of every fault and crash test of the persistence
// code (snapshots, journals, single-file and directory stores alike): one
// injects faults, the other simulates a power loss, and they stack.
//
// FaultyFileSystem wraps another and fails the N-th call of one operation
// kind (counting from 1) with an errno, or makes the N-th write short (half
// of it lands, then the error); reads of one path can be made to fail until
// cleared. It follows the path of every handle it hands out, so that a
// failure names the file it hit.
//
// CrashFileSystem holds a tree of directories and files in memory and keeps
// apart what was made durable: a file's bytes as of its last sync, and a
// directory's entries as of its last directory sync. crash() is a power
// loss: every directory goes back to its synced entries (a file or
// directory whose entry was never synced is gone, with everything below
// it), every file to its synced bytes, and the last unsynced write of each
// file (the write in flight) is torn at 512-byte sectors: its first sectors
// land, the sector it was in when the power went holds garbage, the rest
// never arrives (a write that began past the synced end is lost whole).
// Handles and locks are forgotten. With power_off_after(n),
// every call after the n-th change fails with EIO, as if the machine had
// stopped there (then crash()).
//
// Both may be called from several threads at once (one mutex each); each
// belongs to its test, and what wraps a file system must not outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "knotwarden/persist/file/file_system.hpp"

namespace knotwarden::persist {

// The kinds of call a fault can hit. kCreate counts new files and new
// directories; kUnlink the removal of either; kOpenDir the opens of a
// directory by its path (the calls that follow a path anew).
enum class FsOp : std::uint8_t {
  kCreate, kWrite, kSync, kTruncate, kClose, kRename, kLink, kUnlink, kSyncDir, kOpenDir
};

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& inner) : inner_(inner) {}
  // No copies: `FaultyFileSystem outer(inner_faulty)` would copy the other
  // wrapper's plan and counters instead of stacking on it. To stack, pass
  // it as a FileSystem&, which the compiler now insists on.
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;
  // The `nth` call of `op` fails with `code` (0 for `nth`: none does);
  // `short_write` makes a write land half of its bytes first.
  void fail(FsOp op, std::uint64_t nth, int code, bool short_write = false);
  // Before the `nth` call of `op`, `action` runs (outside this file
  // system) and the call then goes on: what another process does to the
  // files at that moment. fired() tells whether it ran.
  void act(FsOp op, std::uint64_t nth, std::function<void()> action);
  bool fired() const;
  // The path the injected failure hit.
  std::string fired_on() const;
  // Every file sync takes at least `d` more: a device whose syncs are slow
  // beside a thread's wake.
  void slow_syncs(std::chrono::microseconds d) { sync_delay_us_.store(d.count(), std::memory_order_relaxed); }
  // ... except a sync issued from processor `cpu` (-1: none), which takes
  // no more: a device whose completions all reach that processor.
  void fast_syncs_on(int cpu) { fast_cpu_.store(cpu, std::memory_order_relaxed); }
  // Every read of exactly `path` (what it is, its listing, its bytes, its
  // length, an open of it) fails with `code` until cleared with code 0: a
  // read error that may pass.
  void fail_reads(std::string path, int code);
  // The offset and first 64 bytes of the last write before the failure:
  // what a failed sync was about to make durable.
  std::uint64_t last_write_offset() const;
  std::string last_write_start() const;

  FsResult<FileHandle> create_exclusive(const std::string& path) override;
  FsResult<FileHandle> open_for_reading(const std::string& path) override;
  FsResult<void> write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) override;
  FsResult<std::size_t> read_at(FileHandle f, std::uint64_t offset, char* out, std::size_t n) override;
  FsResult<std::uint64_t> size(FileHandle f) override;
  FsResult<void> sync(FileHandle f) override;
  FsResult<void> truncate(FileHandle f, std::uint64_t length) override;
  FsResult<void> close(FileHandle f) override;
  FsResult<void> rename(const std::string& from, const std::string& to) override;
  FsResult<void> link(const std::string& from, const std::string& to) override;
  FsResult<void> unlink(const std::string& path) override;
  FsResult<void> sync_directory(const std::string& dir) override;
  FsResult<std::vector<std::string>> list(const std::string& dir) override;
  FsResult<FileHandle> open_for_update(const std::string& path) override;
  FsResult<FileHandle> open_to_lock(const std::string& path) override;
  FsResult<bool> try_lock_first_byte(FileHandle f) override { return inner_.try_lock_first_byte(f); }
  FsResult<std::optional<PathStat>> stat_path(const std::string& path) override;
  FsResult<void> create_directories(const std::string& dir) override { return inner_.create_directories(dir); }
  FsResult<std::optional<std::uint64_t>> free_space(const std::string& dir) override {
    return inner_.free_space(dir);
  }
  FsResult<bool> set_direct_io(FileHandle f, bool on) override { return inner_.set_direct_io(f, on); }
  void start_sync(FileHandle f) override { inner_.start_sync(f); }
  FsResult<PathStat> stat(FileHandle f) override { return inner_.stat(f); }
  FsResult<FileHandle> open_directory(const std::string& path) override;
  FsResult<FileHandle> open_directory_at(FileHandle dir, std::string_view name) override;
  FsResult<FileHandle> open_at(FileHandle dir, std::string_view name, OpenAt how) override;
  FsResult<std::optional<PathStat>> stat_at(FileHandle dir, std::string_view name) override;
  FsResult<std::vector<std::string>> list_at(FileHandle dir) override;
  FsResult<void> make_directory_at(FileHandle dir, std::string_view name) override;
  FsResult<void> rename_at(FileHandle from_dir, std::string_view from, FileHandle to_dir, std::string_view to,
                           bool replace) override;
  FsResult<void> unlink_at(FileHandle dir, std::string_view name) override;
  FsResult<void> remove_directory_at(FileHandle dir, std::string_view name) override;
  FsResult<void> sync_directory_at(FileHandle dir) override;
  FsResult<FileHandle> open_to_lock_at(FileHandle dir, std::string_view name, bool& created) override;
  FsResult<FileHandle> open_directory_to_lock(FileHandle dir) override;
  FsResult<bool> try_lock_directory(FileHandle dir) override { return inner_.try_lock_directory(dir); }
  void unlock_directory(FileHandle dir) override { inner_.unlock_directory(dir); }
  FsResult<void> lock_first_byte_shared(FileHandle f) override { return inner_.lock_first_byte_shared(f); }

 private:
  // The injected error when this call is the chosen one.
  std::optional<error::OsError> trip(FsOp op, const std::string& path);
  // The injected read error when `path` is the one whose reads fail.
  std::optional<error::OsError> read_fault(const std::string& path) const;
  std::string path_of(FileHandle f) const;
  std::string path_at(FileHandle dir, std::string_view name) const;
  // Remembers the path of a handle just handed out.
  template <typename R>
  R track(R opened, std::string path);

  FileSystem& inner_;
  mutable std::mutex mu_;
  std::optional<FsOp> op_;
  std::uint64_t nth_ = 0;
  int code_ = 0;
  std::function<void()> action_;
  bool short_ = false;
  std::uint64_t seen_ = 0;
  bool fired_ = false;
  std::string fired_on_;
  std::string read_fault_path_;
  int read_fault_code_ = 0;
  std::atomic<std::int64_t> sync_delay_us_{0};
  std::atomic<int> fast_cpu_{-1};
  std::uint64_t last_write_offset_ = 0;
  std::string last_write_start_;
  std::unordered_map<FileHandle, std::string> paths_;
};

class CrashFileSystem final : public FileSystem {
 public:
  static constexpr std::uint64_t kSector = 512;

  CrashFileSystem();
  ~CrashFileSystem() override;
  CrashFileSystem(const CrashFileSystem&) = delete;
  CrashFileSystem& operator=(const CrashFileSystem&) = delete;

  // Puts a durable file in place (the state before the test's work); the
  // directories above it are made, durable, when missing.
  void seed(const std::string& path, std::string bytes);
  void seed_directory(const std::string& path);
  // Every call after the n-th change fails with EIO; none: the power stays on.
  void power_off_after(std::optional<std::uint64_t> n);
  // The changes made so far: creates, writes, syncs, truncations, renames,
  // links, removals and directory syncs (the positions of power_off_after).
  std::uint64_t changes() const;
  // How many sectors of the write in flight land at a crash before the torn
  // one; none (the default): half of them.
  void tear_keeping(std::optional<std::uint64_t> sectors);
  // The byte a torn sector holds at file offset `at`.
  static char torn_byte(std::uint64_t at);
  // What a reboot finds: synced bytes (and the torn write in flight) under
  // the names of the last directory syncs. Open handles and locks are
  // forgotten; a handle from before answers EBADF.
  void crash();
  // The current content of a name, if it is a file.
  std::optional<std::string> read_file(const std::string& path) const;

  FsResult<FileHandle> create_exclusive(const std::string& path) override;
  FsResult<FileHandle> open_for_reading(const std::string& path) override;
  FsResult<void> write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) override;
  FsResult<std::size_t> read_at(FileHandle f, std::uint64_t offset, char* out, std::size_t n) override;
  FsResult<std::uint64_t> size(FileHandle f) override;
  FsResult<void> sync(FileHandle f) override;
  FsResult<void> truncate(FileHandle f, std::uint64_t length) override;
  FsResult<void> close(FileHandle f) override;
  FsResult<void> rename(const std::string& from, const std::string& to) override;
  FsResult<void> link(const std::string& from, const std::string& to) override;
  FsResult<void> unlink(const std::string& path) override;
  FsResult<void> sync_directory(const std::string& dir) override;
  FsResult<std::vector<std::string>> list(const std::string& dir) override;
  // Locks behave as open-file-description locks: held per handle.
  FsResult<FileHandle> open_for_update(const std::string& path) override;
  FsResult<bool> try_lock_first_byte(FileHandle f) override;
  FsResult<std::optional<PathStat>> stat_path(const std::string& path) override;
  FsResult<void> create_directories(const std::string& dir) override;
  // Held per handle; while on, a write that is not whole aligned blocks
  // fails with EINVAL, as the kernel's does.
  FsResult<bool> set_direct_io(FileHandle f, bool on) override;
  FsResult<PathStat> stat(FileHandle f) override;
  FsResult<FileHandle> open_directory(const std::string& path) override;
  FsResult<FileHandle> open_directory_at(FileHandle dir, std::string_view name) override;
  FsResult<FileHandle> open_at(FileHandle dir, std::string_view name, OpenAt how) override;
  FsResult<std::optional<PathStat>> stat_at(FileHandle dir, std::string_view name) override;
  FsResult<std::vector<std::string>> list_at(FileHandle dir) override;
  FsResult<void> make_directory_at(FileHandle dir, std::string_view name) override;
  FsResult<void> rename_at(FileHandle from_dir, std::string_view from, FileHandle to_dir, std::string_view to,
                           bool replace) override;
  FsResult<void> unlink_at(FileHandle dir, std::string_view name) override;
  FsResult<void> remove_directory_at(FileHandle dir, std::string_view name) override;
  FsResult<void> sync_directory_at(FileHandle dir) override;
  FsResult<FileHandle> open_to_lock_at(FileHandle dir, std::string_view name, bool& created) override;
  FsResult<FileHandle> open_directory_to_lock(FileHandle dir) override;
  FsResult<bool> try_lock_directory(FileHandle dir) override;
  void unlock_directory(FileHandle dir) override;
  FsResult<void> lock_first_byte_shared(FileHandle f) override;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace knotwarden::persist
