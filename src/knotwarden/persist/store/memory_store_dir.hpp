// MemoryStoreDir: a StoreDir held in memory for crash and fault tests of the
// store. It keeps apart what was made durable: a file's bytes as of its last
// sync, a directory's entries as of its last directory sync. crash() is a
// power loss: every directory goes back to its synced entries (so a file or
// directory whose entry was never synced is gone, with everything below
// it), every file to its synced bytes, and the last unsynced write of a file
// survives half-way (a torn write). Locks and open handles are forgotten.
//
// Faults: fail(op, nth, code) fails the nth call of one kind of change;
// power_off_after(n) makes every call after the n-th change fail with EIO,
// as if the machine had stopped there (then crash() and reopen).
// tear_in_sectors() makes the torn write a disk's: of the 512-byte sectors
// it spans (counted from the file's start) the first half survive, the
// next holds garbage, and the rest never reached the disk.
//
// Thread-safe (one mutex); shared like every StoreDir.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "knotwarden/persist/store/store_dir.hpp"

namespace knotwarden::persist {

enum class DirOp : std::uint8_t { kCreate, kWrite, kSync, kRename, kTruncate, kRemove, kSyncDir };

class MemoryStoreDir final : public StoreDir {
 public:
  explicit MemoryStoreDir(std::string shown = "/mem/store");
  ~MemoryStoreDir() override;
  static std::shared_ptr<MemoryStoreDir> make(std::string shown = "/mem/store") {
    return std::make_shared<MemoryStoreDir>(std::move(shown));
  }

  void fail(DirOp op, std::uint64_t nth, int code);
  bool fired() const;
  // The name the injected failure hit.
  std::string fired_on() const;
  void power_off_after(std::optional<std::uint64_t> n);
  // Every read of exactly `name` (its kind, length, bytes, listing) fails
  // with `code` until cleared with code 0: a read error that may pass.
  void fail_reads(std::string name, int code);
  // Changes made so far (the operation index of power_off_after).
  std::uint64_t changes() const;
  void crash();
  void tear_in_sectors();
  // A file's current bytes (tests poke at them).
  std::optional<std::string> peek(const std::string& name) const;
  void poke(const std::string& name, std::string bytes);

  std::string describe() const override;
  DirResult<EntryKind> kind(const std::string& name) const override;
  DirResult<std::vector<DirListEntry>> list(const std::string& name) const override;
  DirResult<std::uint64_t> len(const std::string& name) const override;
  DirResult<std::string> read(const std::string& name, std::uint64_t limit) const override;
  DirResult<std::string> read_exact_at(const std::string& name, std::uint64_t offset,
                                       std::uint64_t n) const override;
  DirResult<std::unique_ptr<StoreFileReader>> open_read(const std::string& name) const override;
  DirResult<void> create_dir_all(const std::string& name) override;
  DirResult<std::unique_ptr<StoreFileWriter>> create(const std::string& name, bool exclusive) override;
  DirResult<std::unique_ptr<StoreFileWriter>> open_write_at(const std::string& name,
                                                            std::uint64_t offset) override;
  DirResult<void> append_synced(const std::string& name, std::string_view bytes) override;
  DirResult<void> write_atomic(const std::string& name, std::string_view bytes) override;
  DirResult<void> rename(const std::string& from, const std::string& to) override;
  DirResult<void> truncate(const std::string& name, std::uint64_t length) override;
  DirResult<void> remove_file(const std::string& name) override;
  DirResult<void> remove_all(const std::string& name) override;
  DirResult<void> sync_dir(const std::string& name) override;
  DirResult<std::unique_ptr<DirLockGuard>> lock(LockMode mode) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace knotwarden::persist
