#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/file/file_system.hpp"
#include "knotwarden/persist/file/fork_closed_fds.hpp"

namespace knotwarden::persist {

namespace {

std::unexpected<error::OsError> os_fail(std::string_view op, std::string_view path) {
  const int code = errno;
  return std::unexpected(error::OsError(code, std::string(op) + " '" + std::string(path) + "': " +
                                                  std::strerror(code)));
}

std::unexpected<error::OsError> os_fail_fd(std::string_view op) {
  const int code = errno;
  return std::unexpected(error::OsError(code, std::string(op) + ": " + std::strerror(code)));
}

class PosixFileSystem final : public FileSystem {
 public:
  FsResult<FileHandle> create_exclusive(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail("cannot create", path);
    return fd;
  }
  FsResult<FileHandle> open_for_reading(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail("cannot open", path);
    return fd;
  }
  FsResult<void> write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(f, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail_fd("cannot write");
      }
      if (n == 0) {
        errno = ENOSPC;
        return os_fail_fd("cannot write");
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }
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
    written = false;
    bool first = true;
    while (!bytes.empty()) {
      iovec v{const_cast<char*>(bytes.data()), bytes.size()};
      const ssize_t n = ::pwritev2(f, &v, 1, static_cast<off_t>(offset), RWF_DSYNC);
      if (n < 0) {
        if (errno == EINTR) continue;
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
  FsResult<void> truncate(FileHandle f, std::uint64_t length) override {
    while (::ftruncate(f, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return os_fail_fd("cannot truncate");
    }
    return {};
  }
  FsResult<void> close(FileHandle f) override {
    stop_closing_in_forked_children(f);
    // No retry on EINTR: the descriptor is gone either way on Linux.
    if (::close(f) != 0 && errno != EINTR) return os_fail_fd("cannot close");
    return {};
  }
  FsResult<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_fail("cannot rename", from);
    return {};
  }
  FsResult<void> link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return os_fail("cannot link", to);
    return {};
  }
  FsResult<void> unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return os_fail("cannot remove", path);
    return {};
  }
  FsResult<void> sync_directory(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_fail("cannot open the directory", dir);
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    const int code = errno;
    ::close(fd);
    if (rc != 0) {
      errno = code;
      return os_fail("cannot sync the directory", dir);
    }
    return {};
  }
  FsResult<std::vector<std::string>> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return os_fail("cannot list", dir);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int code = errno;
    ::closedir(d);
    if (code != 0) {
      errno = code;
      return os_fail("cannot list", dir);
    }
    return names;
  }
  FsResult<FileHandle> open_for_update(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail("cannot open", path);
    return fd;
  }
  FsResult<bool> try_lock_first_byte(FileHandle f) override {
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
    if (!close_in_forked_children(f)) {
      errno = EMFILE;
      return os_fail_fd("too many store locks held to lock");
    }
    return true;
  }
  FsResult<std::optional<PathStat>> stat_path(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<PathStat>();
      return os_fail("cannot stat", path);
    }
    return PathStat{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino)};
  }
  FsResult<std::optional<std::uint64_t>> free_space(const std::string& dir) override {
    struct statvfs v;
    if (::statvfs(dir.c_str(), &v) != 0) return os_fail("cannot measure the free space of", dir);
    const auto blocks = static_cast<std::uint64_t>(v.f_bavail);
    const auto size = static_cast<std::uint64_t>(v.f_frsize);
    return std::optional<std::uint64_t>(size != 0 && blocks > ~std::uint64_t{0} / size ? ~std::uint64_t{0}
                                                                                        : blocks * size);
  }
  FsResult<void> create_directories(const std::string& dir) override {
    if (dir.empty() || dir == "." || dir == "/") return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      errno = ENOTDIR;
      return os_fail("cannot create the directory", dir);
    }
    if (errno != ENOENT) return os_fail("cannot stat", dir);
    const std::string parent = parent_directory(dir);
    if (parent != dir) KW_TRY(create_directories(parent));
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) return {};
      return os_fail("cannot create the directory", dir);
    }
    // The new entry lasts only once its parent is synced.
    return sync_directory(parent);
  }
};

}  // namespace

FileSystem& posix_file_system() {
  static PosixFileSystem fs;
  return fs;
}

std::string parent_directory(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace knotwarden::persist
