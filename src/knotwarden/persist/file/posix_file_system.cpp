/*
 * Implements the FileSystem interface on Linux system calls and adds helpers that word errors and
 * judge whether a path may be replaced. Calls that take a path mostly split it into a held parent
 * directory and an entry name, then act on the entry through that directory; calls that take a
 * directory handle lend it to a Dir for one operation. Opened files pass through a check on the
 * descriptor itself before the caller gets the raw number, which it then owns. Descriptors meant
 * for locking are opened and registered for closing in forked children while fork() is held off,
 * and close() undoes that registration.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/base/os/confined_dir.hpp"
#include "knotwarden/persist/file/file_system.hpp"
#include "knotwarden/persist/file/fork_closed_fds.hpp"

namespace knotwarden::persist {

namespace {

using base::os::Dir;

// For calls that have only a handle, so the message carries no path. It reads errno, so nothing
// that could change errno may run between the failed call and this one.
std::unexpected<error::OsError> os_fail_fd(std::string_view op) {
  // Copied first: building the strings below may allocate, and that may overwrite errno.
  const int code = errno;
  return std::unexpected(error::OsError(code, std::string(op) + ": " + base::os::errno_text(code)));
}

// The path without the slashes it ends with ("/" stays itself).
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// The directory holding `path`, held to name its entries, and the entry's
// name there. Its parent is reached as the path says, links included, the
// way the system's own path calls reach it; the entry itself is never
// followed. A trailing '/' asks the entry to be a directory, as it does of
// those calls.
struct Entry {
  Dir dir;
  std::string name;
};

// The error is a bare errno value, so each caller can add its own operation and path. For "a/b/"
// the trimmed path is "a/b", the directory opened is "a", the name is "b", and "b" must open as a
// directory. For plain "b" the parent is "." and rfind finds no slash: npos + 1 wraps to 0, so the
// whole path becomes the name.
std::expected<Entry, int> entry_of(const std::string& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  const std::string_view trimmed = without_trailing_slashes(path);
  // Trimming shortened the path only if it ended in a spare slash. "/" itself is not shortened, so
  // it skips the extra check.
  const bool must_be_directory = trimmed.size() != path.size();
  auto dir = Dir::open_for_names(trimmed == "/" ? std::string("/") : parent_directory(trimmed));
  if (!dir) return std::unexpected(dir.error());
  // The root names itself, so the system answers for it as for the path "/".
  std::string name(trimmed == "/" ? std::string_view(".") : trimmed.substr(trimmed.rfind('/') + 1));
  if (must_be_directory) {
    // The directory opened here only proves the point and is dropped at once. ELOOP becomes
    // ENOTDIR, so a link in that place reads as something that is not a directory.
    if (auto d = dir->open_dir(name); !d) return std::unexpected(d.error() == ELOOP ? ENOTDIR : d.error());
  }
  return Entry{std::move(*dir), std::move(name)};
}

// Takes the reason as text, so refusals with their own wording ("it is a regular file") and plain
// errno texts come out in one form: operation, quoted path, colon, reason.
std::unexpected<error::OsError> path_error_text(int code, std::string_view op, std::string_view path,
                                                std::string_view text) {
  return std::unexpected(error::OsError(code, std::string(op) + " '" + std::string(path) + "': " + std::string(text)));
}

// An existing file opened with O_NONBLOCK, so that a FIFO there answers at
// once instead of waiting for a writer; what the descriptor turns out to be
// decides, so a swap after any check cannot hand back a device.
FsResult<FileHandle> only_regular(base::os::UniqueFd fd, const std::string& path) {
  // On a refusal the descriptor stays with `fd`, which goes out of scope here; only the success
  // path below releases the number to the caller.
  if (auto refused = base::os::not_regular_descriptor(fd.get())) {
    return path_error_text(refused->code, "cannot open", path, refused->reason);
  }
  return fd.release();
}

// Opens the entry `path` names with `flags` (never through a link there);
// an existing entry must be a regular file.
FsResult<FileHandle> open_entry(const std::string& path, int flags, mode_t mode) {
  auto at = entry_of(path);
  if (!at) return path_error(at.error(), flags & O_CREAT ? "cannot create" : "cannot open", path);
  // Not set when creating: the one creating caller passes O_EXCL, so no existing FIFO can be what
  // gets opened.
  if ((flags & O_CREAT) == 0) flags |= O_NONBLOCK;
  auto fd = at->dir.open_file(at->name, flags, mode);
  if (!fd) return path_error(fd.error(), flags & O_CREAT ? "cannot create" : "cannot open", path);
  // A file that O_CREAT with O_EXCL has just made is a regular one, so it needs no check.
  if ((flags & O_CREAT) != 0) return fd->release();
  return only_regular(std::move(*fd), path);
}

// A directory handle lent to a Dir for one call and taken back after it.
class Borrowed {
 public:
  // Adopts the number itself, not a duplicate, so for this object's life both the caller and dir_
  // refer to the same descriptor.
  explicit Borrowed(FileHandle h) : dir_(Dir::adopt(base::os::UniqueFd(h))) {}
  // The first release() takes the UniqueFd out of the Dir, the second takes the number out of the
  // UniqueFd. Without both, the end of the borrow would close the caller's handle. It also lets
  // one handle be borrowed twice at a time, as rename_at does for a rename within one directory.
  ~Borrowed() { (void)std::move(dir_).release().release(); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  const Dir& operator*() const { return dir_; }
  const Dir* operator->() const { return &dir_; }

 private:
  Dir dir_;
};

// The directory is known only by its handle here, so the message names just the entry, or "." for
// the directory itself.
std::unexpected<error::OsError> at_error(int code, std::string_view op, std::string_view name) {
  return path_error(code, op, name);
}

// Fields are filled by position, so their order must match PathStat. The last one joins seconds
// and nanoseconds into one count: 2 s and 5 ns give 2000000005.
FileSystem::PathStat path_stat_of(const struct stat& st) {
  return FileSystem::PathStat{S_ISREG(st.st_mode),
                              S_ISDIR(st.st_mode),
                              static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino),
                              S_ISLNK(st.st_mode),
                              static_cast<std::uint32_t>(st.st_mode & S_IFMT),
                              static_cast<std::uint64_t>(st.st_nlink),
                              static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Adds no fields of its own: what state there is lives in the kernel and in the table of
// registered descriptors. Methods that loop on a system call start again on EINTR, so a signal
// alone does not fail them.
class PosixFileSystem final : public FileSystem {
 public:
  FsResult<FileHandle> create_exclusive(const std::string& path) override {
    return open_entry(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  }
  // Goes straight to open() with the whole path, so a link at its end is followed, unlike in
  // open_for_update, which goes through open_entry.
  FsResult<FileHandle> open_for_reading(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return path_error(errno, "cannot open", path);
    return keep_if_regular(fd, path);
  }
  // pwrite may take fewer bytes than asked, so the loop goes on with the rest: of 10 bytes at
  // offset 100, if 4 are taken, the next call writes 6 at 104. Empty input succeeds without a
  // system call. After an error, a front part of the bytes may already be in the file.
  FsResult<void> write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(f, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail_fd("cannot write");
      }
      if (n == 0) {
        // A write of 0 bytes sets no errno and makes no progress; trying again could loop forever,
        // so it is reported as a full disk.
        errno = ENOSPC;
        return os_fail_fd("cannot write");
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  // Short reads are continued, so a result below `n` means the file ended there; it is not an
  // error, and callers must compare the count.
  FsResult<std::size_t> read_at(FileHandle f, std::uint64_t offset, char* out, std::size_t n) override {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(f, out + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return os_fail_fd("cannot read");
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }
  FsResult<std::uint64_t> size(FileHandle f) override {
    struct stat st;
    if (::fstat(f, &st) != 0) return os_fail_fd("cannot stat");
    return static_cast<std::uint64_t>(st.st_size);
  }
  // One pwritev2 with RWF_DSYNC: a durable record costs one system call,
  // not two. The kernel does not tell a failed write from a failed sync:
  // an error that either may give (EIO, ENOSPC, EDQUOT) counts as the
  // sync's, since the bytes may be in place and nothing says they are
  // durable; any other is the write's.
  FsResult<void> write_and_sync_at(FileHandle f, std::uint64_t offset, std::string_view bytes,
                                   bool& written) override {
    // After a failure this tells the caller which half to blame: false for the write, true for the
    // sync.
    written = false;
    bool first = true;
    while (!bytes.empty()) {
      // iovec has no const form; pwritev2 only reads from the buffer.
      iovec v{const_cast<char*>(bytes.data()), bytes.size()};
      const ssize_t n = ::pwritev2(f, &v, 1, static_cast<off_t>(offset), RWF_DSYNC);
      if (n < 0) {
        if (errno == EINTR) continue;
        // These codes mean the kernel or file system does not take this call or flag. Falling back
        // to the base class is allowed only before the first bytes went in; later, the same codes
        // are reported as a failed write.
        if (first && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
          return FileSystem::write_and_sync_at(f, offset, bytes, written);
        }
        written = errno == EIO || errno == ENOSPC || errno == EDQUOT;
        return os_fail_fd(written ? "cannot sync" : "cannot write");
      }
      if (n == 0) {
        errno = ENOSPC;
        return os_fail_fd("cannot write");
      }
      // Set only after progress, so an EINTR on the first call still leaves the fallback open.
      first = false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    written = true;
    return {};
  }
  FsResult<void> sync(FileHandle f) override {
    while (::fdatasync(f) != 0) {
      if (errno != EINTR) return os_fail_fd("cannot sync");
    }
    return {};
  }
  // Returns whether the handle now is in the wanted mode: false means the file system refuses
  // direct I/O, which is an answer and not an error. The flag belongs to the open file
  // description, so duplicates of the descriptor change with it.
  FsResult<bool> set_direct_io(FileHandle f, bool on) override {
    const int flags = ::fcntl(f, F_GETFL);
    if (flags < 0) return os_fail_fd("cannot read the flags of");
    const int wanted = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
    // Already as wanted, so the second system call is spared.
    if (wanted == flags) return true;
    if (::fcntl(f, F_SETFL, wanted) != 0) {
      // A file system without direct I/O (tmpfs, some FUSE ones) says EINVAL.
      if (errno == EINVAL) return false;
      return os_fail_fd("cannot set the flags of");
    }
    return true;
  }
  // A length beyond the present end grows the file, and the added part reads as zeros.
  FsResult<void> truncate(FileHandle f, std::uint64_t length) override {
    while (::ftruncate(f, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return os_fail_fd("cannot truncate");
    }
    return {};
  }
  // Serves every handle, registered or not. Going through close_registered matters for lock
  // descriptors: it empties their slot, so the number can be reused without a child closing an
  // unrelated file.
  FsResult<void> close(FileHandle f) override {
    // No retry on EINTR: the descriptor is gone either way on Linux.
    if (close_registered(f) != 0 && errno != EINTR) return os_fail_fd("cannot close");
    return {};
  }
  // Both parents are opened before anything changes, so a bad path on either side leaves the files
  // as they were.
  FsResult<void> rename(const std::string& from, const std::string& to) override {
    auto a = entry_of(from);
    if (!a) return path_error(a.error(), "cannot rename", from);
    auto b = entry_of(to);
    if (!b) return path_error(b.error(), "cannot rename", from);
    if (auto r = a->dir.rename(a->name, b->dir, b->name); !r) return path_error(r.error(), "cannot rename", from);
    return {};
  }
  FsResult<void> link(const std::string& from, const std::string& to) override {
    auto a = entry_of(from);
    if (!a) return path_error(a.error(), "cannot link", to);
    auto b = entry_of(to);
    if (!b) return path_error(b.error(), "cannot link", to);
    if (auto r = a->dir.link(a->name, b->dir, b->name); !r) return path_error(r.error(), "cannot link", to);
    return {};
  }
  FsResult<void> unlink(const std::string& path) override {
    auto at = entry_of(path);
    if (!at) return path_error(at.error(), "cannot remove", path);
    if (auto r = at->dir.unlink(at->name); !r) return path_error(r.error(), "cannot remove", path);
    return {};
  }
  // Makes changes to the directory's entries last, such as a file created, renamed or removed in
  // it; syncing the file alone does not promise that.
  FsResult<void> sync_directory(const std::string& dir) override {
    auto d = Dir::open(dir);
    if (!d) return path_error(d.error(), "cannot open the directory", dir);
    if (auto r = d->sync(); !r) return path_error(r.error(), "cannot sync the directory", dir);
    return {};
  }
  FsResult<std::vector<std::string>> list(const std::string& dir) override {
    auto d = Dir::open(dir);
    if (!d) return path_error(d.error(), "cannot list", dir);
    auto names = d->list();
    if (!names) return path_error(names.error(), "cannot list", dir);
    return std::move(*names);
  }
  FsResult<FileHandle> open_for_update(const std::string& path) override {
    return open_entry(path, O_RDWR, 0);
  }
  FsResult<FileHandle> open_to_lock(const std::string& path) override {
    // Declared before the open and held to the return, so no fork() falls between the open and the
    // registration. Nothing slow belongs in this method, since fork() waits for it.
    const ForkClosedOpening no_fork_in_between;
    auto f = open_entry(path, O_RDWR, 0);
    // With no free slot the descriptor is given up at once. It is closed with plain ::close
    // because close_registered would take the mutex that `no_fork_in_between` already holds, and
    // std::mutex cannot be taken twice by one thread.
    if (f && !close_in_forked_children(*f)) {
      ::close(*f);
      errno = EMFILE;
      return path_error(EMFILE, "too many store locks held to lock", path);
    }
    return f;
  }
  // Does not wait: false means that another open file description holds a conflicting lock on byte
  // 0. The lock belongs to the description and not to the process, so a second open of the file in
  // this same process conflicts too.
  FsResult<bool> try_lock_first_byte(FileHandle f) override {
    // Zeroed because the F_OFD_ commands require l_pid to be 0 and fail with EINVAL otherwise.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    while (::fcntl(f, F_OFD_SETLK, &fl) != 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EACCES) return false;
      return os_fail_fd("cannot lock");
    }
    // Registered already when it came from open_to_lock.
    if (!close_in_forked_children(f)) {
      errno = EMFILE;
      return os_fail_fd("too many store locks held to lock");
    }
    return true;
  }
  // lstat describes a link itself and not its target. A path that does not exist is a success with
  // an empty optional; other failures are errors.
  FsResult<std::optional<PathStat>> stat_path(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<PathStat>();
      return path_error(errno, "cannot stat", path);
    }
    return path_stat_of(st);
  }
  FsResult<std::optional<std::uint64_t>> free_space(const std::string& dir) override {
    struct statvfs v;
    if (::statvfs(dir.c_str(), &v) != 0) return path_error(errno, "cannot measure the free space of", dir);
    const auto blocks = static_cast<std::uint64_t>(v.f_bavail);
    const auto size = static_cast<std::uint64_t>(v.f_frsize);
    // Caps at the largest 64-bit value instead of wrapping. 1000 free blocks of 4096 bytes give
    // 4096000; if `blocks` exceeds the maximum divided by `size`, the product would not fit.
    // Testing `size` first avoids a division by zero.
    return std::optional<std::uint64_t>(size != 0 && blocks > ~std::uint64_t{0} / size ? ~std::uint64_t{0}
                                                                                        : blocks * size);
  }
  void start_sync(FileHandle f) override {
    // Only a hint: a failure here shows again in sync(), which decides.
    (void)::sync_file_range(f, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  FsResult<PathStat> stat(FileHandle f) override {
    struct stat st;
    if (::fstat(f, &st) != 0) return os_fail_fd("cannot stat");
    return path_stat_of(st);
  }
  FsResult<FileHandle> open_directory(const std::string& path) override {
    auto d = Dir::open(path);
    if (!d) return path_error(d.error(), "cannot open", path);
    // Takes the number out of both owners, Dir and UniqueFd, so the directory stays open and the
    // caller must close it.
    return std::move(*d).release().release();
  }
  FsResult<FileHandle> open_directory_at(FileHandle dir, std::string_view name) override {
    // The temporary Borrowed lives to the end of this statement, so `dir` is handed back before
    // the result is looked at.
    auto d = Borrowed(dir)->open_dir(name);
    if (!d) return at_error(d.error(), "cannot open", name);
    return std::move(*d).release().release();
  }
  FsResult<FileHandle> open_at(FileHandle dir, std::string_view name, OpenAt how) override {
    // O_NONBLOCK stays in each mode that may meet an existing entry: opening a FIFO for writing
    // with no reader then fails instead of hanging.
    int flags = O_NONBLOCK;
    switch (how) {
      case OpenAt::kRead: flags |= O_RDONLY; break;
      case OpenAt::kWrite: flags |= O_WRONLY; break;
      // Assigns where the other cases add, which drops O_NONBLOCK: this mode succeeds only on a
      // file it has just made.
      case OpenAt::kCreateExclusive: flags = O_WRONLY | O_CREAT | O_EXCL; break;
      case OpenAt::kCreateOrEmpty: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    }
    const bool creates = (flags & O_CREAT) != 0;
    auto fd = Borrowed(dir)->open_file(name, flags, 0600);
    if (!fd) return at_error(fd.error(), creates ? "cannot create" : "cannot open", name);
    if (how == OpenAt::kCreateExclusive) return fd->release();
    // kCreateOrEmpty is checked too, since O_CREAT without O_EXCL also opens what is already
    // there.
    return only_regular(std::move(*fd), std::string(name));
  }
  FsResult<std::optional<PathStat>> stat_at(FileHandle dir, std::string_view name) override {
    struct stat st;
    // fstatat needs a terminated string, which a string_view does not promise.
    const std::string leaf(name);
    // An empty name asks about the directory behind the handle itself.
    const int r = leaf.empty() ? ::fstat(dir, &st) : ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
      if (errno == ENOENT) return std::optional<PathStat>();
      return at_error(errno, "cannot stat", name);
    }
    return std::optional<PathStat>(path_stat_of(st));
  }
  FsResult<std::vector<std::string>> list_at(FileHandle dir) override {
    auto names = Borrowed(dir)->list();
    if (!names) return at_error(names.error(), "cannot list", ".");
    return std::move(*names);
  }
  FsResult<void> make_directory_at(FileHandle dir, std::string_view name) override {
    if (auto r = Borrowed(dir)->make_dir(name, 0700); !r) return at_error(r.error(), "cannot create", name);
    return {};
  }
  FsResult<void> rename_at(FileHandle from_dir, std::string_view from, FileHandle to_dir, std::string_view to,
                           bool replace) override {
    const Borrowed a(from_dir);
    const Borrowed b(to_dir);
    // Without `replace`, the variant that must not overwrite is used, so the rename itself settles
    // whether `to` was free and no separate check is needed.
    auto r = replace ? a->rename(from, *b, to) : a->rename_no_replace(from, *b, to);
    if (!r) return at_error(r.error(), "cannot rename", from);
    return {};
  }
  FsResult<void> unlink_at(FileHandle dir, std::string_view name) override {
    if (auto r = Borrowed(dir)->unlink(name); !r) return at_error(r.error(), "cannot remove", name);
    return {};
  }
  FsResult<void> remove_directory_at(FileHandle dir, std::string_view name) override {
    if (auto r = Borrowed(dir)->remove_dir(name); !r) return at_error(r.error(), "cannot remove", name);
    return {};
  }
  FsResult<void> sync_directory_at(FileHandle dir) override {
    if (auto r = Borrowed(dir)->sync(); !r) return at_error(r.error(), "cannot sync", ".");
    return {};
  }
  FsResult<FileHandle> open_to_lock_at(FileHandle dir, std::string_view name, bool& created) override {
    // Set before anything can fail, so the caller finds a defined value on every return.
    created = false;
    const ForkClosedOpening no_fork_in_between;
    const Borrowed at(dir);
    // Tried without O_CREAT first, which is how an existing file is told from one to be made; only
    // ENOENT leads to the second open.
    auto fd = at->open_file(name, O_RDWR | O_NONBLOCK);
    if (!fd && fd.error() == ENOENT) {
      fd = at->open_file(name, O_RDWR | O_CREAT, 0600);
      created = fd.has_value();
    }
    if (!fd) return at_error(fd.error(), "cannot open", name);
    KW_ASSIGN_OR_RETURN(const FileHandle f, only_regular(std::move(*fd), std::string(name)));
    // As in open_to_lock, a refused descriptor goes through plain ::close, since the mutex is held
    // here.
    if (!close_in_forked_children(f)) {
      ::close(f);
      return at_error(EMFILE, "too many store locks held to lock", name);
    }
    return f;
  }
  FsResult<FileHandle> open_directory_to_lock(FileHandle dir) override {
    const ForkClosedOpening no_fork_in_between;
    // Opening "." gives a new open file description. flock() locks belong to the description, so a
    // mere duplicate of `dir` would share its lock with `dir` and with every other copy.
    base::os::UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return os_fail_fd("cannot open");
    if (!close_in_forked_children(own.get())) return at_error(EMFILE, "too many store locks held to lock", ".");
    return own.release();
  }
  // Does not wait: false means another open file description holds the lock. The handle should
  // come from open_directory_to_lock, which gives it a description of its own.
  FsResult<bool> try_lock_directory(FileHandle dir) override {
    // An exclusive record lock needs a descriptor open for writing, which a
    // directory never is: flock() locks the open file description the same
    // way.
    while (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return os_fail_fd("cannot lock");
    }
    return true;
  }
  void unlock_directory(FileHandle dir) override {
    // Let go explicitly before the close: a child whose at-fork handler has
    // not run yet still has a copy of the descriptor, through which the
    // lock would outlive the close.
    (void)::flock(dir, LOCK_UN);
  }
  // Waits until no one holds the exclusive lock that try_lock_first_byte takes on the same byte;
  // several shared holders can coexist. The handle must be open for reading. As the wait has no
  // limit, it must not run inside a ForkClosedOpening, where it would hold up every fork().
  FsResult<void> lock_first_byte_shared(FileHandle f) override {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    while (::fcntl(f, F_OFD_SETLKW, &fl) != 0) {
      if (errno == EINTR) continue;
      return os_fail_fd("cannot lock");
    }
    return {};
  }
  // Works from the deepest existing directory down. For "a/b/c" with only "a" present, the calls
  // recurse to "a", which exists; then "b" is made in "a" and "a" is synced, then "c" is made in
  // "a/b" and "a/b" is synced.
  FsResult<void> create_directories(const std::string& path) override {
    const std::string dir(without_trailing_slashes(path));
    if (dir.empty() || dir == "." || dir == "/") return {};
    struct stat st;
    // stat, not lstat: a link that leads to a directory counts as one.
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return path_error(ENOTDIR, "cannot create the directory", dir);
    }
    if (errno != ENOENT) return path_error(errno, "cannot stat", dir);
    const std::string parent = parent_directory(dir);
    // The comparison ends the recursion should a path be its own parent.
    if (parent != dir) KW_TRY(create_directories(parent));
    // Made through the descriptor it is synced with: the new entry lasts
    // only once its parent is synced.
    auto at = Dir::open(parent);
    if (!at) return path_error(at.error(), "cannot open the directory", parent);
    if (auto made = at->make_dir(std::string_view(dir).substr(dir.rfind('/') + 1), 0700); !made) {
      if (made.error() == EEXIST) return {};
      return path_error(made.error(), "cannot create the directory", dir);
    }
    if (auto synced = at->sync(); !synced) return path_error(synced.error(), "cannot sync the directory", parent);
    return {};
  }
};

}  // namespace

// One instance serves the whole process; the language makes its first construction safe when
// several threads arrive at once.
FileSystem& posix_file_system() {
  static PosixFileSystem fs;
  return fs;
}

// Takes the code as an argument and does not read errno, so it also suits errors that came back as
// values. ENOENT with "cannot open" and "a/b" gives "cannot open 'a/b': " followed by the system's
// text.
std::unexpected<error::OsError> path_error(int code, std::string_view op, std::string_view path) {
  return path_error_text(code, op, path, base::os::errno_text(code));
}

// Takes over `fd` on entry: the caller gets it back only as the returned handle and must not close
// it after a refusal.
FsResult<FileHandle> keep_if_regular(int fd, const std::string& path) {
  return only_regular(base::os::UniqueFd(fd), path);
}

// Works from the type bits alone and touches no file. It must always return an error, so when the
// type turns out to be regular, EINVAL with its own wording fills in.
std::unexpected<error::OsError> not_regular_error(std::string_view op, std::string_view path, std::uint32_t type) {
  auto refused = base::os::not_regular(static_cast<mode_t>(type), false);
  if (!refused) refused = base::os::NotRegular{EINVAL, "it is a regular file"};
  return std::unexpected(error::OsError(refused->code, std::string(op) + " '" + std::string(path) + "': " + refused->reason));
}

// Has three outcomes: an error when the path could not be examined, an empty optional when nothing
// stands in the way, and a filled one holding the reason for refusing.
FsResult<std::optional<error::OsError>> replacement_refusal(FileSystem& fs, const std::string& path) {
  auto st = fs.stat_path(path);
  if (!st) {
    // A file system that cannot stat paths answers ENOSYS; that counts as no objection, so
    // replacing still works there.
    if (st.error().code() == ENOSYS) return std::optional<error::OsError>();
    return std::unexpected(std::move(st.error()));
  }
  // Nothing exists at the path, so there is nothing to refuse.
  if (!*st) return std::optional<error::OsError>();
  mode_t type = static_cast<mode_t>((*st)->type);
  // A FileSystem may fill in only the yes/no fields and leave `type` at 0; the type bits are then
  // rebuilt from them, so a set `directory` becomes S_IFDIR.
  if (type == 0) type = (*st)->regular ? S_IFREG : (*st)->directory ? S_IFDIR : (*st)->link ? S_IFLNK : 0;
  auto refused = base::os::not_regular(type, true);
  if (!refused) return std::optional<error::OsError>();
  return std::optional<error::OsError>(error::OsError(refused->code, std::move(refused->reason)));
}

// Folds both kinds of failure from replacement_refusal into one error; a refusal gains the
// operation and path that its bare reason lacks.
FsResult<void> check_replaceable(FileSystem& fs, const std::string& path) {
  KW_ASSIGN_OR_RETURN(std::optional<error::OsError> refused, replacement_refusal(fs, path));
  if (refused) return path_error_text(refused->code(), "cannot replace", path, refused->message());
  return {};
}

// Works on the text only: "a/b" gives "a", "/b" gives "/", and "b" gives ".". A slash at the end
// counts as a separator, so "a/b/" gives "a/b"; entry_of and create_directories trim such slashes
// first.
std::string parent_directory(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace knotwarden::persist
