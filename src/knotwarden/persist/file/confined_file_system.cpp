/*
 * Carries out path calls by resolving a path below the held root to an open directory and a last
 * name, then acting on that name through the directory's descriptor. entry() does this for names
 * to be created, moved or removed, directory() for folders that are opened themselves, and the two
 * opens of existing files hand the whole path to the root. Calls on an open handle carry no path
 * and go straight to posix_file_system(). A refusal from the walk keeps its own text, while a
 * failure found afterwards is worded by path_error with the operation and the path.
 */
#include "knotwarden/persist/file/confined_file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/base/os/confined_dir.hpp"
#include "knotwarden/persist/file/fork_closed_fds.hpp"

namespace knotwarden::persist {

namespace {

using base::os::ConfinedLocation;
using base::os::ConfinedRefusal;
using base::os::Dir;

std::unexpected<error::OsError> refused(ConfinedRefusal r) {
  return std::unexpected(error::OsError(r.code, std::move(r.text)));
}

// The directory holding `path` and its name there; a path that names a
// directory, or whose directory does not exist, is refused for `op`.
FsResult<ConfinedLocation> entry(const base::os::ConfinedRoot& root, const std::string& path, std::string_view op) {
  auto at = root.locate(path);
  if (!at) return refused(std::move(at.error()));
  if (at->missing_parent) return path_error(ENOENT, op, path);
  // An empty name means the walk ended at the directory itself, so there is no entry to act on.
  // Callers can therefore rely on a non-empty name.
  if (at->name.empty()) return path_error(EISDIR, op, path);
  return std::move(*at);
}

// The directory `path` names.
FsResult<Dir> directory(const base::os::ConfinedRoot& root, const std::string& path, std::string_view op) {
  // Walked into, not named from its parent: the root itself is a directory
  // inside the root, though its parent is not.
  auto at = root.locate(path + "/.");
  if (!at) return refused(std::move(at.error()));
  if (at->missing_parent) return path_error(ENOENT, op, path);
  // With no name left, the walk already stands in the wanted directory; otherwise the last step is
  // taken from its parent.
  if (at->name.empty()) return std::move(at->dir);
  auto d = at->dir.open_dir(at->name);
  if (!d) return path_error(d.error(), op, path);
  return std::move(*d);
}

}  // namespace

ConfinedFileSystem::ConfinedFileSystem(std::unique_ptr<base::os::ConfinedRoot> root) : root_(std::move(root)) {}
// Defined here because the header only declares ConfinedRoot, and unique_ptr needs the complete
// type to delete it.
ConfinedFileSystem::~ConfinedFileSystem() = default;

FsResult<std::unique_ptr<ConfinedFileSystem>> ConfinedFileSystem::open(std::string_view root) {
  auto r = base::os::ConfinedRoot::open(root);
  if (!r) return refused(std::move(r.error()));
  // The constructor is private, so std::make_unique cannot reach it. The root is open before the
  // object exists, so root_ is never null in a call.
  return std::unique_ptr<ConfinedFileSystem>(
      new ConfinedFileSystem(std::make_unique<base::os::ConfinedRoot>(std::move(*r))));
}

FsResult<FileHandle> ConfinedFileSystem::create_exclusive(const std::string& path) {
  KW_ASSIGN_OR_RETURN(ConfinedLocation at, entry(*root_, path, "cannot create"));
  // O_EXCL makes a name that already exists, a link included, fail with EEXIST instead of opening
  // it.
  auto fd = at.dir.open_file(at.name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return path_error(fd.error(), "cannot create", path);
  return fd->release();
}

FsResult<FileHandle> ConfinedFileSystem::open_for_reading(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before keep_if_regular
  // could look at the type.
  auto fd = root_->open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return refused(std::move(fd.error()));
  return keep_if_regular(fd->release(), path);
}

FsResult<void> ConfinedFileSystem::write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) {
  return posix_file_system().write_at(f, offset, bytes);
}
FsResult<void> ConfinedFileSystem::write_and_sync_at(FileHandle f, std::uint64_t offset, std::string_view bytes,
                                                     bool& written) {
  return posix_file_system().write_and_sync_at(f, offset, bytes, written);
}
FsResult<std::size_t> ConfinedFileSystem::read_at(FileHandle f, std::uint64_t offset, char* out, std::size_t n) {
  return posix_file_system().read_at(f, offset, out, n);
}
FsResult<std::uint64_t> ConfinedFileSystem::size(FileHandle f) { return posix_file_system().size(f); }
FsResult<void> ConfinedFileSystem::sync(FileHandle f) { return posix_file_system().sync(f); }
FsResult<void> ConfinedFileSystem::truncate(FileHandle f, std::uint64_t length) {
  return posix_file_system().truncate(f, length);
}
FsResult<void> ConfinedFileSystem::close(FileHandle f) { return posix_file_system().close(f); }
FsResult<bool> ConfinedFileSystem::set_direct_io(FileHandle f, bool on) {
  return posix_file_system().set_direct_io(f, on);
}

FsResult<FileHandle> ConfinedFileSystem::open_to_lock(const std::string& path) {
  // Declared before the open and alive until return, so that the guard spans both the opening and
  // the registration below.
  const ForkClosedOpening no_fork_in_between;
  auto fd = root_->open_file(path, O_RDWR | O_NONBLOCK);
  if (!fd) return refused(std::move(fd.error()));
  auto f = keep_if_regular(fd->release(), path);
  // A handle that cannot be registered is closed and the call fails, since a forked child could
  // otherwise keep it. A failure of keep_if_regular skips this and is returned as it is.
  if (f && !close_in_forked_children(*f)) {
    (void)close_registered(*f);
    return path_error(EMFILE, "too many locks held to lock", path);
  }
  return f;
}
FsResult<bool> ConfinedFileSystem::try_lock_first_byte(FileHandle f) { return posix_file_system().try_lock_first_byte(f); }

FsResult<std::optional<FileSystem::PathStat>> ConfinedFileSystem::stat_path(const std::string& path) {
  auto at = root_->locate(path);
  if (!at) return refused(std::move(at.error()));
  // Unlike in entry(), a missing parent is an answer here, not an error: the result is an empty
  // optional, the same as for a missing last name (ENOENT below).
  if (at->missing_parent) return std::optional<PathStat>();
  // An empty name stands for the directory reached, which is examined as ".".
  auto type = at->dir.entry_type(at->name.empty() ? std::string_view(".") : std::string_view(at->name));
  if (!type) {
    if (type.error() == ENOENT) return std::optional<PathStat>();
    return path_error(type.error(), "cannot stat", path);
  }
  PathStat st;
  st.regular = S_ISREG(*type);
  st.directory = S_ISDIR(*type);
  st.link = S_ISLNK(*type);
  st.type = static_cast<std::uint32_t>(*type);
  return st;
}

FsResult<void> ConfinedFileSystem::rename(const std::string& from, const std::string& to) {
  KW_ASSIGN_OR_RETURN(ConfinedLocation a, entry(*root_, from, "cannot rename"));
  // Both ends are resolved before anything changes, so a refused destination leaves the source
  // alone.
  KW_ASSIGN_OR_RETURN(ConfinedLocation b, entry(*root_, to, "cannot rename"));
  if (auto r = a.dir.rename(a.name, b.dir, b.name); !r) return path_error(r.error(), "cannot rename", from);
  return {};
}

FsResult<void> ConfinedFileSystem::link(const std::string& from, const std::string& to) {
  KW_ASSIGN_OR_RETURN(ConfinedLocation a, entry(*root_, from, "cannot link"));
  KW_ASSIGN_OR_RETURN(ConfinedLocation b, entry(*root_, to, "cannot link"));
  // The error names the destination, unlike rename, which names the source.
  if (auto r = a.dir.link(a.name, b.dir, b.name); !r) return path_error(r.error(), "cannot link", to);
  return {};
}

FsResult<void> ConfinedFileSystem::unlink(const std::string& path) {
  KW_ASSIGN_OR_RETURN(ConfinedLocation at, entry(*root_, path, "cannot remove"));
  if (auto r = at.dir.unlink(at.name); !r) return path_error(r.error(), "cannot remove", path);
  return {};
}

FsResult<void> ConfinedFileSystem::sync_directory(const std::string& dir) {
  KW_ASSIGN_OR_RETURN(Dir d, directory(*root_, dir, "cannot sync the directory"));
  if (auto r = d.sync(); !r) return path_error(r.error(), "cannot sync the directory", dir);
  return {};
}

FsResult<std::vector<std::string>> ConfinedFileSystem::list(const std::string& dir) {
  KW_ASSIGN_OR_RETURN(Dir d, directory(*root_, dir, "cannot list"));
  auto names = d.list();
  if (!names) return path_error(names.error(), "cannot list", dir);
  return std::move(*names);
}

}  // namespace knotwarden::persist
