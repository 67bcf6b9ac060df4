// The one file interface of the persistence code: positional reads and
// writes that loop on short counts, fdatasync, directory fsync, truncate,
// link, rename, unlink and exclusive creation (O_EXCL|O_NOFOLLOW|O_CLOEXEC,
// mode 0600). Errors are OsErrors that keep errno and name the operation and
// path. Directories can be held open and everything below them reached
// from the handle (a store works that way). Three implementations: the real
// one (posix_file_system()), a fault-injecting wrapper (FaultyFileSystem)
// and an in-memory crash simulator (CrashFileSystem) that keeps only what
// was synced; every crash and fault test of snapshots, journals and stores
// runs on these two.
//
// A FileSystem may be shared between threads when its implementation says
// so: the real one is stateless; the two test ones lock inside.
#pragma once

#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/error/error_cause.hpp"
#include "knotwarden/error/persist_error.hpp"

namespace knotwarden::persist {

// The results of persistence, one name per type: FsResult for what the
// file layer (and a store directory over it) answers, with the OsError that
// keeps errno; PersistResult for everything above it (snapshots, journals,
// stores), with the PersistError a user is shown. [[nodiscard]] both, and
// never read as a condition when they hold a bool (base/expected.hpp).
template <typename T>
using FsResult = base::Expected<T, error::OsError>;
template <typename T>
using PersistResult = base::Expected<T, error::PersistError>;

using FileHandle = int;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A new file for writing; fails when the name exists (a link included).
  virtual FsResult<FileHandle> create_exclusive(const std::string& path) = 0;
  // An existing regular file for reading. Opened without waiting (a FIFO
  // never blocks the open) and refused unless it is a regular file, so a
  // device node, FIFO or directory is never read as a file.
  virtual FsResult<FileHandle> open_for_reading(const std::string& path) = 0;
  // Every byte, or the error.
  virtual FsResult<void> write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) = 0;
  // Up to n bytes; fewer only at the end of the file.
  virtual FsResult<std::size_t> read_at(FileHandle f, std::uint64_t offset, char* out, std::size_t n) = 0;
  virtual FsResult<std::uint64_t> size(FileHandle f) = 0;
  virtual FsResult<void> sync(FileHandle f) = 0;
  // write_at then sync, as one call where the system has one. `written`
  // tells whose error it is: false, the write's (bytes may be missing);
  // true, the sync's (the bytes are in place but may not be durable).
  virtual FsResult<void> write_and_sync_at(FileHandle f, std::uint64_t offset, std::string_view bytes,
                                           bool& written);
  virtual FsResult<void> truncate(FileHandle f, std::uint64_t length) = 0;
  virtual FsResult<void> close(FileHandle f) = 0;
  // Replaces `to` when it exists.
  virtual FsResult<void> rename(const std::string& from, const std::string& to) = 0;
  // Fails when `to` exists.
  virtual FsResult<void> link(const std::string& from, const std::string& to) = 0;
  virtual FsResult<void> unlink(const std::string& path) = 0;
  virtual FsResult<void> sync_directory(const std::string& dir) = 0;
  // Names in the directory ("." and ".." left out), in no fixed order.
  virtual FsResult<std::vector<std::string>> list(const std::string& dir) = 0;

  // What a single-file store needs beyond the rest; a file system that has
  // no use for them keeps these refusals.
  //
  // An existing regular file for reading and writing, a link at the last
  // component refused (ELOOP); ENOENT when missing. As open_for_reading, it
  // never waits and refuses anything but a regular file.
  virtual FsResult<FileHandle> open_for_update(const std::string& path);
  // As open_for_update, for a handle try_lock_first_byte will lock: no
  // child made by fork() ever keeps a copy of it.
  virtual FsResult<FileHandle> open_to_lock(const std::string& path);
  // An exclusive lock of the file's first byte through this handle, never
  // waiting: true when granted, false when another handle (of this process
  // or another) holds it. It lasts until the handle is closed; a child made
  // by fork() does not keep it.
  virtual FsResult<bool> try_lock_first_byte(FileHandle f);
  struct PathStat {
    bool regular = false;
    bool directory = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool link = false;
    // The type bits of st_mode, where the file system has them (0: unknown).
    std::uint32_t type = 0;
    // Names the file has, and when its inode last changed (a rename or an
    // unlink of any of them changes one of the two), in nanoseconds since
    // the Unix epoch; 0 where the file system does not say.
    std::uint64_t links = 0;
    std::int64_t changed_ns = 0;
    // Neither a regular file, a directory nor a link: a device node, a FIFO
    // or a socket, which no replacement may take the place of.
    bool special() const { return !regular && !directory && !link; }
  };
  // What the name itself is (a link is not followed); none when nothing
  // has the name.
  virtual FsResult<std::optional<PathStat>> stat_path(const std::string& path);
  // The directory and every missing ancestor (0700), each new entry synced.
  virtual FsResult<void> create_directories(const std::string& dir);
  // The bytes an unprivileged writer may still put on the volume holding
  // `dir`; none when this file system cannot tell.
  virtual FsResult<std::optional<std::uint64_t>> free_space(const std::string& dir);
  // Writes through `f` bypass the page cache (O_DIRECT) while on: each must
  // then start and end at a multiple of kDirectIoBlock, from memory aligned
  // likewise, or it fails with EINVAL. False when this file system cannot
  // (the handle is left as it was).
  virtual FsResult<bool> set_direct_io(FileHandle f, bool on);
  // Asks for what was written through `f` to go to the disk now, without
  // waiting, so that a later sync mostly waits for writes already under
  // way. Only a hint: durable after sync, and a failure shows there.
  virtual void start_sync(FileHandle) {}
  // What the open file `f` is (its device and inode tell two handles of one
  // file apart from two files).
  virtual FsResult<PathStat> stat(FileHandle f);

  // Directories held open, for a store that must keep working through what
  // it opened, never by resolving its path again. A directory handle is a
  // FileHandle, closed with close(). Every `name` given with one is a single
  // component (no '/'), a link there never followed; "" names the directory
  // itself where a call says so. A file system that has no use for them
  // keeps these refusals.
  //
  // The directory `path` names, links on the way followed (the caller
  // trusts its path).
  virtual FsResult<FileHandle> open_directory(const std::string& path);
  // The subdirectory `name` ("." reopens `dir` itself).
  virtual FsResult<FileHandle> open_directory_at(FileHandle dir, std::string_view name);
  enum class OpenAt : std::uint8_t {
    kRead,             // an existing regular file
    kWrite,            // an existing regular file, for writing
    kCreateExclusive,  // a new file (mode 0600); EEXIST when the name exists
    kCreateOrEmpty,    // a new file, or the existing regular one emptied
  };
  // As open_for_reading for an existing file: never waits, and refuses
  // anything but a regular file.
  virtual FsResult<FileHandle> open_at(FileHandle dir, std::string_view name, OpenAt how);
  // What `name` is ("" : `dir` itself); none when nothing has the name.
  virtual FsResult<std::optional<PathStat>> stat_at(FileHandle dir, std::string_view name);
  virtual FsResult<std::vector<std::string>> list_at(FileHandle dir);
  // A new directory (0700); EEXIST when the name exists.
  virtual FsResult<void> make_directory_at(FileHandle dir, std::string_view name);
  // `replace`: an existing target file is replaced; else any existing
  // target fails with EEXIST (a directory must never take an empty one's
  // place silently).
  virtual FsResult<void> rename_at(FileHandle from_dir, std::string_view from, FileHandle to_dir,
                                   std::string_view to, bool replace);
  virtual FsResult<void> unlink_at(FileHandle dir, std::string_view name);
  // The empty subdirectory `name`.
  virtual FsResult<void> remove_directory_at(FileHandle dir, std::string_view name);
  // Makes the creates, renames and removals in `dir` durable.
  virtual FsResult<void> sync_directory_at(FileHandle dir);
  // As open_to_lock for the file `name` in `dir`, created (0600) when
  // missing; `created` says whether it was.
  virtual FsResult<FileHandle> open_to_lock_at(FileHandle dir, std::string_view name, bool& created);
  // `dir` itself opened again, for a handle try_lock_directory will lock:
  // no child made by fork() ever keeps a copy of it.
  virtual FsResult<FileHandle> open_directory_to_lock(FileHandle dir);
  // An exclusive lock of the directory through this handle, never waiting:
  // true when granted, false when another handle holds it. It lasts until
  // unlock_directory or the close of the handle.
  virtual FsResult<bool> try_lock_directory(FileHandle dir);
  virtual void unlock_directory(FileHandle) {}
  // A shared lock of the file's first byte through this handle, waiting
  // while an exclusive one is held; as try_lock_first_byte otherwise.
  virtual FsResult<void> lock_first_byte_shared(FileHandle f);
};

inline constexpr std::size_t kDirectIoBlock = 4096;

inline FsResult<void> FileSystem::write_and_sync_at(FileHandle f, std::uint64_t offset, std::string_view bytes,
                                                    bool& written) {
  written = false;
  if (auto wrote = write_at(f, offset, bytes); !wrote) return wrote;
  written = true;
  return sync(f);
}
inline FsResult<bool> FileSystem::set_direct_io(FileHandle, bool) { return false; }
inline FsResult<FileHandle> FileSystem::open_for_update(const std::string&) {
  return std::unexpected(error::OsError(ENOSYS, "this file system cannot open a file for update"));
}
inline FsResult<FileHandle> FileSystem::open_to_lock(const std::string& path) { return open_for_update(path); }
inline FsResult<bool> FileSystem::try_lock_first_byte(FileHandle) {
  return std::unexpected(error::OsError(ENOSYS, "this file system has no file locks"));
}
inline FsResult<std::optional<FileSystem::PathStat>> FileSystem::stat_path(const std::string&) {
  return std::unexpected(error::OsError(ENOSYS, "this file system cannot examine a path"));
}
inline FsResult<void> FileSystem::create_directories(const std::string&) {
  return std::unexpected(error::OsError(ENOSYS, "this file system cannot create directories"));
}
inline FsResult<std::optional<std::uint64_t>> FileSystem::free_space(const std::string&) {
  return std::optional<std::uint64_t>();
}
namespace file_system_internal {
inline std::unexpected<error::OsError> no_directory_handles() {
  return std::unexpected(error::OsError(ENOSYS, "this file system cannot hold directories open"));
}
}  // namespace file_system_internal
inline FsResult<FileSystem::PathStat> FileSystem::stat(FileHandle) {
  return std::unexpected(error::OsError(ENOSYS, "this file system cannot examine an open file"));
}
inline FsResult<FileHandle> FileSystem::open_directory(const std::string&) {
  return file_system_internal::no_directory_handles();
}
inline FsResult<FileHandle> FileSystem::open_directory_at(FileHandle, std::string_view) {
  return file_system_internal::no_directory_handles();
}
inline FsResult<FileHandle> FileSystem::open_at(FileHandle, std::string_view, OpenAt) {
  return file_system_internal::no_directory_handles();
}
inline FsResult<std::optional<FileSystem::PathStat>> FileSystem::stat_at(FileHandle, std::string_view) {
  return file_system_internal::no_directory_handles();
}
inline FsResult<std::vector<std::string>> FileSystem::list_at(FileHandle) {
  return file_system_internal::no_directory_handles();
}
inline FsResult<void> FileSystem::make_directory_at(FileHandle, std::string_view) {
  return file_system_internal::no_directory_handles();
}
inline FsResult<void> FileSystem::rename_at(FileHandle, std::string_view, FileHandle, std::string_view, bool) {
  return file_system_internal::no_directory_handles();
}
inline FsResult<void> FileSystem::unlink_at(FileHandle, std::string_view) {
  return file_system_internal::no_directory_handles();
}
inline FsResult<void> FileSystem::remove_directory_at(FileHandle, std::string_view) {
  return file_system_internal::no_directory_handles();
}
inline FsResult<void> FileSystem::sync_directory_at(FileHandle) {
  return file_system_internal::no_directory_handles();
}
inline FsResult<FileHandle> FileSystem::open_to_lock_at(FileHandle, std::string_view, bool&) {
  return file_system_internal::no_directory_handles();
}
inline FsResult<FileHandle> FileSystem::open_directory_to_lock(FileHandle) {
  return file_system_internal::no_directory_handles();
}
inline FsResult<bool> FileSystem::try_lock_directory(FileHandle) {
  return std::unexpected(error::OsError(ENOSYS, "this file system has no directory locks"));
}
inline FsResult<void> FileSystem::lock_first_byte_shared(FileHandle) {
  return std::unexpected(error::OsError(ENOSYS, "this file system has no file locks"));
}

// The operating system's files. Stateless; any thread.
FileSystem& posix_file_system();

// The refusal to replace, open or read `path` because it is not a regular
// file (a device node, FIFO, socket or directory: `type`, its S_IFMT bits):
// such a target is never written over, and never read as if it held a
// file. "<op> '<path>': it is a FIFO, not a regular file".
std::unexpected<error::OsError> not_regular_error(std::string_view op, std::string_view path, std::uint32_t type);

// Keeps the descriptor `fd` of `path`, opened with O_NONBLOCK, when it is a
// regular file; else closes it and answers the refusal. For file systems
// over real descriptors.
FsResult<FileHandle> keep_if_regular(int fd, const std::string& path);

// Why a replacement may not take the place of what has the name `path`:
// the errno and the reason ("it is a FIFO, not a regular file"), by the one
// rule of base::os::not_regular (a link is replaced as a name); none when
// the name is free, a regular file or a link. A file system that cannot
// examine paths has nothing to refuse.
FsResult<std::optional<error::OsError>> replacement_refusal(FileSystem& fs, const std::string& path);
// That refusal as "cannot replace '<path>': <reason>"; nothing written yet.
FsResult<void> check_replaceable(FileSystem& fs, const std::string& path);

// The directory part of a path ("." for a bare name).
std::string parent_directory(std::string_view path);

// The failure of `op` on `path` with errno `code`: "<op> '<path>': <text>".
std::unexpected<error::OsError> path_error(int code, std::string_view op, std::string_view path);

}  // namespace knotwarden::persist
