// The two file systems of fault and crash tests (for snapshots now, for
// journals and stores later).
//
// FaultyFileSystem wraps another and fails the N-th call of one operation
// kind (counting from 1) with an errno, or makes the N-th write short (half
// of it lands, then ENOSPC). CrashFileSystem holds files in memory and keeps
// apart what was made durable: a file's bytes as of its last sync, and a
// directory's entries as of its last directory sync; crash() drops the rest
// and tears the last unsynced write of each file (half of it survives).
// With power_off_after(n), every call after the n-th fails with EIO, as if
// the machine had stopped there.
//
// Single-threaded; each one belongs to its test.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "knotwarden/persist/file/file_system.hpp"

namespace knotwarden::persist {

enum class FsOp : std::uint8_t { kCreate, kWrite, kSync, kTruncate, kClose, kRename, kLink, kUnlink, kSyncDir };

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& inner) : inner_(inner) {}
  // No copies: `FaultyFileSystem outer(inner_faulty)` would copy the other
  // wrapper's plan and counters instead of stacking on it. To stack, pass
  // it as a FileSystem&, which the compiler now insists on.
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;
  // The `nth` call of `op` fails with `code`; `short_write` makes a write
  // land half of its bytes first.
  void fail(FsOp op, int nth, int code, bool short_write = false) {
    op_ = op;
    nth_ = nth;
    code_ = code;
    short_ = short_write;
    seen_ = 0;
  }
  bool fired() const { return fired_; }
  // The offset and first 64 bytes of the last write before the failure:
  // what a failed sync was about to make durable.
  std::uint64_t last_write_offset() const { return last_write_offset_; }
  const std::string& last_write_start() const { return last_write_start_; }

  FsResult<FileHandle> create_exclusive(const std::string& path) override;
  FsResult<FileHandle> open_for_reading(const std::string& path) override { return inner_.open_for_reading(path); }
  FsResult<void> write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) override;
  FsResult<std::size_t> read_at(FileHandle f, std::uint64_t offset, char* out, std::size_t n) override {
    return inner_.read_at(f, offset, out, n);
  }
  FsResult<std::uint64_t> size(FileHandle f) override { return inner_.size(f); }
  FsResult<void> sync(FileHandle f) override;
  FsResult<void> truncate(FileHandle f, std::uint64_t length) override;
  FsResult<void> close(FileHandle f) override;
  FsResult<void> rename(const std::string& from, const std::string& to) override;
  FsResult<void> link(const std::string& from, const std::string& to) override;
  FsResult<void> unlink(const std::string& path) override;
  FsResult<void> sync_directory(const std::string& dir) override;
  FsResult<std::vector<std::string>> list(const std::string& dir) override { return inner_.list(dir); }
  FsResult<FileHandle> open_for_update(const std::string& path) override { return inner_.open_for_update(path); }
  FsResult<FileHandle> open_to_lock(const std::string& path) override { return inner_.open_to_lock(path); }
  FsResult<bool> try_lock_first_byte(FileHandle f) override { return inner_.try_lock_first_byte(f); }
  FsResult<std::optional<PathStat>> stat_path(const std::string& path) override { return inner_.stat_path(path); }
  FsResult<void> create_directories(const std::string& dir) override { return inner_.create_directories(dir); }
  FsResult<bool> set_direct_io(FileHandle f, bool on) override { return inner_.set_direct_io(f, on); }

 private:
  // The injected error when this call is the chosen one.
  std::optional<error::OsError> trip(FsOp op);

  FileSystem& inner_;
  std::optional<FsOp> op_;
  int nth_ = 0;
  int code_ = 0;
  bool short_ = false;
  int seen_ = 0;
  bool fired_ = false;
  std::uint64_t last_write_offset_ = 0;
  std::string last_write_start_;
};

class CrashFileSystem final : public FileSystem {
 public:
  // Puts a durable file in place (the state before the test's work).
  void seed(const std::string& path, std::string bytes);
  // Every call after the n-th fails with EIO.
  void power_off_after(std::uint64_t n) { budget_ = n; }
  std::uint64_t calls() const { return calls_; }
  // What a reboot finds: synced bytes (plus half of a torn last write) under
  // the names of the last directory sync. Open handles are forgotten.
  void crash();
  // The current content of a name, if it exists.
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
  // Locks behave as open-file-description locks: one holder handle per file.
  FsResult<FileHandle> open_for_update(const std::string& path) override;
  FsResult<bool> try_lock_first_byte(FileHandle f) override;
  FsResult<std::optional<PathStat>> stat_path(const std::string& path) override;
  FsResult<void> create_directories(const std::string& dir) override;
  // Held per handle; while on, a write that is not whole aligned blocks
  // fails with EINVAL, as the kernel's does.
  FsResult<bool> set_direct_io(FileHandle f, bool on) override;

 private:
  struct Inode {
    std::string bytes;
    std::string synced;
    // Where `bytes` may differ from `synced` (start -> end, disjoint): a
    // sync copies only these, since a store's file syncs after every commit
    // and copying all of it each time made the fault sweeps quadratic.
    std::map<std::uint64_t, std::uint64_t> changed;
    std::optional<std::pair<std::uint64_t, std::string>> last_unsynced_write;
    void mark_changed(std::uint64_t from, std::uint64_t to);
  };
  using Entries = std::map<std::string, std::shared_ptr<Inode>>;  // full path -> file

  std::optional<error::OsError> powered_off();
  Inode* handle(FileHandle f);

  Entries live_;
  Entries durable_;
  std::map<FileHandle, std::shared_ptr<Inode>> open_;
  std::set<FileHandle> direct_;
  std::map<const Inode*, FileHandle> locks_;
  FileHandle next_handle_ = 3;
  std::optional<std::uint64_t> budget_;
  std::uint64_t calls_ = 0;
};

}  // namespace knotwarden::persist
