// SimulatedStoreDir: a directory store on a simulated disk, for the crash
// and fault tests of store code. It is the store's own FsDir over the one
// crash simulator (CrashFileSystem) under the one fault injector
// (FaultyFileSystem) of persist/file, so that the tests run the very code a
// store on a real disk runs; this class only keeps the three together and
// speaks in the store's names ("wal", "snapshots/...") instead of paths.
//
// crash() is a power loss (see CrashFileSystem) after which the store is
// opened afresh: handles from before it answer EBADF. fail(op, nth, code)
// fails the nth call of one kind; power_off_after(n) makes every call after
// the n-th change fail with EIO, as if the machine had stopped there.
//
// Any thread; shared like every StoreDir.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "knotwarden/persist/file/fault_file_system.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

class SimulatedStoreDir final : public StoreDir {
 public:
  explicit SimulatedStoreDir(std::string root = "/mem/store");
  static std::shared_ptr<SimulatedStoreDir> make(std::string root = "/mem/store") {
    return std::make_shared<SimulatedStoreDir>(std::move(root));
  }

  CrashFileSystem& disk() { return disk_; }
  FaultyFileSystem& faults() { return faults_; }

  void fail(FsOp op, std::uint64_t nth, int code) { faults_.fail(op, nth, code); }
  bool fired() const { return faults_.fired(); }
  // The store name the injected failure hit.
  std::string fired_on() const;
  void power_off_after(std::optional<std::uint64_t> n) { disk_.power_off_after(n); }
  // Every read of exactly the store name `name` fails with `code` until
  // cleared with code 0.
  void fail_reads(const std::string& name, int code) { faults_.fail_reads(path_of(name), code); }
  // Changes made so far (the positions of power_off_after).
  std::uint64_t changes() const { return disk_.changes(); }
  void crash();
  // A file's current bytes (tests poke at them); poke makes them durable.
  std::optional<std::string> peek(const std::string& name) const { return disk_.read_file(path_of(name)); }
  void poke(const std::string& name, std::string bytes) { disk_.seed(path_of(name), std::move(bytes)); }

  std::string describe() const override { return root_; }
  FsResult<EntryKind> kind(const std::string& name) const override { return dir()->kind(name); }
  FsResult<std::vector<DirListEntry>> list(const std::string& name) const override { return dir()->list(name); }
  FsResult<std::uint64_t> len(const std::string& name) const override { return dir()->len(name); }
  FsResult<std::string> read(const std::string& name, std::uint64_t limit) const override {
    return dir()->read(name, limit);
  }
  FsResult<std::string> read_exact_at(const std::string& name, std::uint64_t offset,
                                       std::uint64_t n) const override {
    return dir()->read_exact_at(name, offset, n);
  }
  FsResult<std::unique_ptr<StoreFileReader>> open_read(const std::string& name) const override {
    return dir()->open_read(name);
  }
  FsResult<void> create_dir_all(const std::string& name) override { return dir()->create_dir_all(name); }
  FsResult<std::unique_ptr<StoreFileWriter>> create(const std::string& name, bool exclusive) override {
    return dir()->create(name, exclusive);
  }
  FsResult<std::unique_ptr<StoreFileWriter>> open_write_at(const std::string& name,
                                                            std::uint64_t offset) override {
    return dir()->open_write_at(name, offset);
  }
  FsResult<void> append_synced(const std::string& name, std::string_view bytes) override {
    return dir()->append_synced(name, bytes);
  }
  FsResult<void> write_atomic(const std::string& name, std::string_view bytes) override {
    return dir()->write_atomic(name, bytes);
  }
  FsResult<void> rename(const std::string& from, const std::string& to) override { return dir()->rename(from, to); }
  FsResult<void> truncate(const std::string& name, std::uint64_t length) override {
    return dir()->truncate(name, length);
  }
  FsResult<void> remove_file(const std::string& name) override { return dir()->remove_file(name); }
  FsResult<void> remove_all(const std::string& name) override { return dir()->remove_all(name); }
  FsResult<void> sync_dir(const std::string& name) override { return dir()->sync_dir(name); }
  FsResult<std::unique_ptr<DirLockGuard>> lock(LockMode mode) override { return dir()->lock(mode); }

 private:
  std::string path_of(const std::string& name) const { return name.empty() ? root_ : root_ + "/" + name; }
  std::shared_ptr<StoreDir> dir() const;

  std::string root_;
  CrashFileSystem disk_;
  FaultyFileSystem faults_{disk_};
  mutable std::mutex mu_;
  // The store's directory as this boot of the disk sees it.
  std::shared_ptr<StoreDir> dir_;  // guarded by mu_
};

}  // namespace knotwarden::persist
