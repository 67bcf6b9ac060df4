// The file interface of the persistence code confined below an access
// policy's file root: every path is walked from the root's descriptor
// (base::os::ConfinedRoot), so a path that leads outside it, or a link
// swapped in after a check, makes the call fail instead of reaching another
// file. Opened files are plain descriptors; reads, writes, syncs and
// truncation are the real file system's.
//
// Refusals are OsErrors with the confinement's errno (EACCES for a way out of
// the root) and its text. Stateless after construction; any thread. The
// root's descriptor stays open for the object's life.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "knotwarden/persist/file/file_system.hpp"

namespace knotwarden::base::os {
class ConfinedRoot;
}  // namespace knotwarden::base::os

namespace knotwarden::persist {

class ConfinedFileSystem final : public FileSystem {
 public:
  // The root opened; its refusal ("the file root '<root>' cannot be
  // resolved: ...") as the error.
  static FsResult<std::unique_ptr<ConfinedFileSystem>> open(std::string_view root);
  ~ConfinedFileSystem() override;

  FsResult<FileHandle> create_exclusive(const std::string& path) override;
  FsResult<FileHandle> open_for_reading(const std::string& path) override;
  FsResult<void> write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) override;
  FsResult<void> write_and_sync_at(FileHandle f, std::uint64_t offset, std::string_view bytes,
                                   bool& written) override;
  FsResult<std::size_t> read_at(FileHandle f, std::uint64_t offset, char* out, std::size_t n) override;
  FsResult<std::uint64_t> size(FileHandle f) override;
  FsResult<void> sync(FileHandle f) override;
  FsResult<void> truncate(FileHandle f, std::uint64_t length) override;
  FsResult<void> close(FileHandle f) override;
  FsResult<bool> set_direct_io(FileHandle f, bool on) override;
  // For a replacement's own temporary file only; no fork() child keeps it.
  FsResult<FileHandle> open_to_lock(const std::string& path) override;
  FsResult<bool> try_lock_first_byte(FileHandle f) override;
  // What the name is (device and inode left 0).
  FsResult<std::optional<PathStat>> stat_path(const std::string& path) override;
  FsResult<void> rename(const std::string& from, const std::string& to) override;
  FsResult<void> link(const std::string& from, const std::string& to) override;
  FsResult<void> unlink(const std::string& path) override;
  FsResult<void> sync_directory(const std::string& dir) override;
  FsResult<std::vector<std::string>> list(const std::string& dir) override;

 private:
  explicit ConfinedFileSystem(std::unique_ptr<base::os::ConfinedRoot> root);
  std::unique_ptr<base::os::ConfinedRoot> root_;
};

}  // namespace knotwarden::persist
