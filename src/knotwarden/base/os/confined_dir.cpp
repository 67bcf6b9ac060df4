/*
 * Works on files and directories through open directory descriptors, and resolves a path so that
 * the place it ends at lies below a chosen root. The single-name operations check the name first,
 * then hand it with the held descriptor to an *at system call. ConfinedRoot::open records the
 * root's real path and its device and inode; locate walks a path component by component against
 * that record. ConfinedRoot::open_file first tries the whole path in one kernel call and turns to
 * locate when that call cannot answer. Failures travel as errno values, so errno has to be read
 * before another call can overwrite it.
 */
#include "knotwarden/base/os/confined_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace knotwarden::base::os {
namespace {

// The kernel's own bound on links followed while resolving one path.
constexpr int kMaxLinks = 40;

// Lets "." and ".." through: locate opens both by way of open_dir, and ConfinedRoot::open_file
// opens "." to get the directory itself. NUL is refused because the names go to the system as C
// strings, which would end there and name another entry.
bool is_component(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Empty pieces are dropped, so leading, doubled and trailing slashes vanish: "a//b/" gives "a" (0
// to 1), nothing at 2, "b" (3 to 4) and nothing at the end. A caller that needs to know whether
// the path was absolute must test for the leading '/' itself.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    if (slash > i) parts.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return parts;
}

// The root directory already ends in '/', so "/" with "srv" gives "/srv" and not "//srv"; "/srv"
// with "a" gives "/srv/a".
std::string child_path(const std::string& parent, std::string_view name) {
  std::string out = parent;
  if (!out.ends_with('/')) out.push_back('/');
  out += name;
  return out;
}

// Purely textual, so it suits only paths already free of links: "/srv/a" gives "/srv", while
// "/srv" and "/" both give "/", as ".." of the top directory is itself.
std::string parent_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  out += text;
  out.push_back('\'');
  return out;
}

// Must receive the result of the system call directly: errno is read here, and a call in between
// could have changed it.
std::expected<void, int> status_of(int rc) {
  if (rc != 0) return std::unexpected(errno);
  return {};
}

// Calls `call` again while a signal interrupts it.
template <typename Call>
auto retrying(Call call) {
  while (true) {
    const auto rc = call();
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// O_DIRECTORY makes the open fail with ENOTDIR on anything but a directory, so a Dir built from
// the result does hold one. Links in `path` are followed, the last component included.
std::expected<UniqueFd, int> open_directory(const std::string& path, int flags) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  const int fd = retrying([&] { return ::open(path.c_str(), flags | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// One openat2 call that may neither leave `dir` nor meet a link; nullopt
// where that call cannot answer (no such system call, a link, a "..").
std::optional<std::expected<UniqueFd, int>> open_beneath(const Dir& dir, const std::string& path, int flags) {
#ifdef SYS_openat2
  // Zeroed first because the kernel rejects a call whose unused fields are set; `mode` must stay 0
  // when no file is created.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir.fd(), path.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  const int err = errno;
  // These codes hand the path to the component walk, which can follow links and judges by itself
  // where they end. Anything else, such as ENOENT or EACCES, is the final answer and is not tried
  // again.
  switch (err) {
    case ENOSYS: case EPERM: case ELOOP: case EXDEV: case EINVAL: case E2BIG: case EAGAIN:
      return std::nullopt;
    default:
      return std::unexpected(err);
  }
#else
  (void)dir;
  (void)path;
  (void)flags;
  return std::nullopt;
#endif
}

}  // namespace

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number, which the
  // system may by then have given to another file.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Dir, int> Dir::open(const std::string& path) {
  auto fd = open_directory(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return Dir(std::move(*fd));
}

std::expected<Dir, int> Dir::open_for_names(const std::string& path) {
  auto fd = open_directory(path, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  return Dir(std::move(*fd));
}

std::expected<UniqueFd, int> Dir::open_file(std::string_view name, int flags, mode_t mode) const {
  if (!is_component(name)) return std::unexpected(EINVAL);
  const std::string n(name);
  // O_NOFOLLOW covers the last component only, which is enough here because the name has just been
  // checked to be a single one.
  const int fd = retrying([&] { return ::openat(fd_.get(), n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<Dir, int> Dir::open_dir(std::string_view name) const {
  auto fd = open_file(name, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return Dir(std::move(*fd));
}

std::expected<std::string, int> Dir::read_link(std::string_view name) const {
  if (!is_component(name)) return std::unexpected(EINVAL);
  const std::string n(name);
  // The size fstatat gives is only a hint (0 on some file systems, stale
  // when the link changed): grow until the target fits.
  std::string target(256, '\0');
  while (true) {
    const ssize_t got = ::readlinkat(fd_.get(), n.c_str(), target.data(), target.size());
    if (got < 0) return std::unexpected(errno);
    // readlinkat cuts a long target without an error and adds no NUL, so a completely filled
    // buffer may hold only part of it. A result counts as whole when at least one byte is left
    // over: 255 bytes fit the first buffer, while 256 bytes cause a second read with 512.
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    if (target.size() >= (std::size_t{1} << 20)) return std::unexpected(ENAMETOOLONG);
    target.resize(target.size() * 2);
  }
}

std::optional<NotRegular> not_regular(mode_t type, bool link_is_a_name) {
  // A link passes only when the caller means to replace the name. not_regular_descriptor passes
  // false, since a descriptor stands for the file itself and not for a name.
  if (S_ISREG(type) || (link_is_a_name && S_ISLNK(type))) return std::nullopt;
  return NotRegular{S_ISDIR(type) ? EISDIR : EINVAL, "it is " + std::string(file_type_text(type)) + ", not a regular file"};
}

std::optional<NotRegular> not_regular_descriptor(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    return NotRegular{code, errno_text(code)};
  }
  return not_regular(st.st_mode & S_IFMT, false);
}

std::string cut_short_text(std::uint64_t read, std::uint64_t size) {
  return "the file was cut short while it was read: it ended at byte " + std::to_string(read) + " of " +
         std::to_string(size);
}

std::optional<FileStamp> file_stamp(std::string_view path, const std::optional<std::string>& root) {
  // Both branches end in C strings, where a NUL would cut the path and stamp some other file.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  UniqueFd fd;
  if (root) {
    auto confined = ConfinedRoot::open(*root);
    if (!confined) return std::nullopt;
    auto opened = confined->open_file(path, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::nullopt;
    fd = std::move(*opened);
  } else {
    const std::string name(path);
    do {
      // While the loop runs `fd` is empty, so the assignment closes nothing and errno is still the
      // one open left.
      fd = UniqueFd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    } while (!fd && errno == EINTR);
    if (!fd) return std::nullopt;
  }
  struct stat st;
  // The type is asked of the opened descriptor, not of the path, so type and stamp describe one
  // and the same file even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become 2'000'000'005.
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::string_view file_type_text(mode_t type) {
  switch (type & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "a special file";
  }
}

std::expected<mode_t, int> Dir::entry_type(std::string_view name) const {
  if (!is_component(name) && name != "." && name != "..") return std::unexpected(EINVAL);
  const std::string n(name);
  struct stat st;
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st.st_mode & S_IFMT;
}

std::expected<void, int> Dir::make_dir(std::string_view name, mode_t mode) const {
  if (!is_component(name)) return std::unexpected(EINVAL);
  const std::string n(name);
  return status_of(::mkdirat(fd_.get(), n.c_str(), mode));
}

std::expected<void, int> Dir::rename(std::string_view from, std::string_view to) const {
  if (!is_component(from) || !is_component(to)) return std::unexpected(EINVAL);
  const std::string f(from);
  const std::string t(to);
  return status_of(::renameat(fd_.get(), f.c_str(), fd_.get(), t.c_str()));
}

std::expected<void, int> Dir::rename(std::string_view from, const Dir& to_dir, std::string_view to) const {
  if (!is_component(from) || !is_component(to)) return std::unexpected(EINVAL);
  const std::string f(from);
  const std::string t(to);
  return status_of(::renameat(fd_.get(), f.c_str(), to_dir.fd(), t.c_str()));
}

std::expected<void, int> Dir::link(std::string_view from, const Dir& to_dir, std::string_view to) const {
  if (!is_component(from) || !is_component(to)) return std::unexpected(EINVAL);
  const std::string f(from);
  const std::string t(to);
  return status_of(::linkat(fd_.get(), f.c_str(), to_dir.fd(), t.c_str(), 0));
}

std::expected<void, int> Dir::unlink(std::string_view name) const {
  if (!is_component(name)) return std::unexpected(EINVAL);
  const std::string n(name);
  return status_of(::unlinkat(fd_.get(), n.c_str(), 0));
}

std::expected<void, int> Dir::remove_dir(std::string_view name) const {
  if (!is_component(name)) return std::unexpected(EINVAL);
  const std::string n(name);
  // AT_REMOVEDIR makes unlinkat act as rmdir; with flags 0, as in unlink above, a directory is
  // refused instead.
  return status_of(::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR));
}

std::expected<void, int> Dir::rename_no_replace(std::string_view from, const Dir& to_dir, std::string_view to) const {
  if (!is_component(from) || !is_component(to)) return std::unexpected(EINVAL);
  const std::string f(from);
  const std::string t(to);
  return status_of(::renameat2(fd_.get(), f.c_str(), to_dir.fd(), t.c_str(), RENAME_NOREPLACE));
}

std::expected<void, int> Dir::sync() const {
  return status_of(retrying([&] { return ::fsync(fd_.get()); }));
}

std::expected<std::vector<std::string>, int> Dir::list() const {
  // A descriptor of its own: the stream moves its offset and closes it.
  const int fd = retrying([&] { return ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(errno);
  // On success the stream owns `fd` and closedir closes it; on failure the descriptor is still
  // ours to close, after errno has been saved.
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(code);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and leaves errno alone at the end, so a
  // zero set beforehand tells the two apart. The code is then saved before closedir can change it.
  errno = 0;
  while (const dirent* e = ::readdir(stream)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int code = errno;
  ::closedir(stream);
  if (code != 0) return std::unexpected(code);
  return names;
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, int> Dir::identity() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(errno);
  return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

std::expected<ConfinedRoot, ConfinedRefusal> ConfinedRoot::open(std::string_view root) {
  const auto refused = [&](int code) {
    return std::unexpected(ConfinedRefusal{code, "the file root " + quoted(root) + " cannot be resolved: " +
                                                     errno_text(code)});
  };
  if (root.empty() || root.find('\0') != std::string_view::npos) return refused(EINVAL);
  const std::string given(root);
  // Given a null buffer, realpath allocates the result with malloc, hence the free as deleter.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(given.c_str(), nullptr), &std::free);
  if (!real) return refused(errno);
  auto dir = Dir::open(real.get());
  if (!dir) return refused(dir.error());
  // Taken from the opened descriptor, so the identity that locate compares with belongs to the
  // directory held in `dir_`.
  auto id = dir->identity();
  if (!id) return refused(id.error());
  return ConfinedRoot(std::move(*dir), real.get(), *id);
}

// Runs the components through a queue, putting the parts of each link found at its front. Leaving
// the root on the way is allowed; what counts is where the walk ends. With the root at /srv/root,
// "../root/d" climbs to /srv and loses the root, finds it again by identity on entering "root",
// and ends inside with the name "d".
std::expected<ConfinedLocation, ConfinedRefusal> ConfinedRoot::locate(std::string_view path) const {
  const auto unresolved = [&](int code) {
    return std::unexpected(ConfinedRefusal{code, quoted(path) + " cannot be resolved: " + errno_text(code)});
  };
  if (path.find('\0') != std::string_view::npos) return unresolved(EINVAL);

  // The directories walked so far, each with its real location; the root's
  // place among them once the walk is inside it.
  struct Level {
    Dir dir;
    std::string path;
  };
  std::vector<Level> stack;
  // An index into `stack`, empty while the walk is outside. While it is set, the last level is the
  // root or was entered from below it, which is what the final check relies on.
  std::optional<std::size_t> root_at;
  // A directory whose identity cannot be read counts as not the root, so the doubt ends in a
  // refusal.
  const auto is_root = [&](const Dir& d) {
    const auto id = d.identity();
    return id && *id == id_;
  };
  const auto restart_at_top = [&]() -> std::expected<void, int> {
    auto top = Dir::open("/");
    if (!top) return std::unexpected(top.error());
    stack.clear();
    root_at.reset();
    if (is_root(*top)) root_at = 0;
    stack.push_back(Level{std::move(*top), "/"});
    return {};
  };
  if (path.starts_with('/')) {
    if (auto started = restart_at_top(); !started) return unresolved(started.error());
  } else {
    // Opens the root anew because the levels own their descriptors and the last one is moved into
    // the result, while `dir_` has to stay open for later calls.
    auto here = dir_.open_dir(".");
    if (!here) return unresolved(here.error());
    stack.push_back(Level{std::move(*here), real_});
    root_at = 0;
  }

  std::deque<std::string> todo;
  for (std::string& p : split(path)) todo.push_back(std::move(p));
  // Components below one that does not exist: kept as written.
  std::vector<std::string> missing;
  std::string leaf;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    // Nothing on disk can be asked below a missing name, so ".." just cancels the last one as
    // text: "x/y/../z" with no "x" leaves "x/z". Once the list is empty again, the next component
    // is looked up in the last real directory.
    if (!missing.empty()) {
      if (name == "..") {
        missing.pop_back();
      } else {
        missing.push_back(std::move(name));
      }
      continue;
    }
    if (name == "..") {
      // Going back to a level already held needs no system call. If the root was the level popped,
      // its index now equals the stack size and is cleared: for /srv/root/.. the index is 2 and
      // the size drops from 3 to 2.
      if (stack.size() > 1) {
        stack.pop_back();
        if (root_at && *root_at >= stack.size()) root_at.reset();
        continue;
      }
      // At the lowest level the parent has to be opened, and it replaces that level instead of
      // being pushed. This is how a relative path climbs above the root it started from.
      auto up = stack.back().dir.open_dir("..");
      if (!up) return unresolved(up.error());
      std::string up_path = parent_path(stack.back().path);
      stack.back() = Level{std::move(*up), std::move(up_path)};
      root_at.reset();
      if (is_root(stack.back().dir)) root_at = 0;
      continue;
    }
    const Level& top = stack.back();
    // Reading the entry as a link doubles as the test of what it is: a target means a link, EINVAL
    // an entry of another kind, ENOENT no entry.
    auto target = top.dir.read_link(name);
    if (target) {
      if (++links > kMaxLinks) return unresolved(ELOOP);
      if (target->starts_with('/')) {
        if (auto started = restart_at_top(); !started) return unresolved(started.error());
      }
      const std::vector<std::string> parts = split(*target);
      // The target's parts go before what is left, so with "a" leading to "x/y" the path "a/z"
      // continues as x, y, z. A relative target goes on from the directory that holds the link,
      // which is still the last level.
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (target.error() == ENOENT || target.error() == ENOTDIR) {
      missing.push_back(std::move(name));
      continue;
    }
    if (target.error() != EINVAL) return unresolved(target.error());
    if (todo.empty()) {
      // The last component, not a link: what it is matters to the caller.
      leaf = std::move(name);
      break;
    }
    auto sub = top.dir.open_dir(name);
    if (!sub) {
      if (sub.error() == ELOOP) {
        // A link swapped in since it was read: read it again.
        if (++links > kMaxLinks) return unresolved(ELOOP);
        todo.push_front(std::move(name));
        continue;
      }
      if (sub.error() == ENOENT || sub.error() == ENOTDIR) {
        missing.push_back(std::move(name));
        continue;
      }
      return unresolved(sub.error());
    }
    // Built before the push_back below, which may move the levels in memory and leave `top`
    // dangling.
    std::string sub_path = child_path(top.path, name);
    stack.push_back(Level{std::move(*sub), std::move(sub_path)});
    if (!root_at && is_root(stack.back().dir)) root_at = stack.size() - 1;
  }

  if (!root_at) {
    return std::unexpected(ConfinedRefusal{EACCES, quoted(path) + " is outside the file root " + quoted(real_)});
  }
  ConfinedLocation out{std::move(stack.back().dir), std::move(leaf), std::move(stack.back().path), false};
  // `leaf` is still empty here, as it is set only while nothing is missing. One missing name can
  // be created in `dir`: "d/x" gives "x". Two or more mean that the parent is absent too: "d/x/y"
  // gives "x/y" with missing_parent set.
  if (!missing.empty()) {
    out.missing_parent = missing.size() > 1;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i != 0) out.name.push_back('/');
      out.name += missing[i];
    }
  }
  if (!out.name.empty()) out.real_path = child_path(out.real_path, out.name);
  return out;
}

std::expected<UniqueFd, ConfinedRefusal> ConfinedRoot::open_file(std::string_view path, int flags) const {
  // A path with a NUL skips the quick call, where c_str() would cut it, and is refused by locate.
  // An absolute path needs the walk, since the quick call accepts nothing that starts outside
  // `dir_`.
  if (path.find('\0') == std::string_view::npos && !path.starts_with('/')) {
    if (auto quick = open_beneath(dir_, std::string(path), flags)) {
      if (*quick) return std::move(**quick);
      return std::unexpected(ConfinedRefusal{quick->error(), {}});
    }
  }
  for (int tries = 0; tries <= kMaxLinks; ++tries) {
    auto at = locate(path);
    if (!at) return std::unexpected(std::move(at.error()));
    // Has to come before the open: the name then contains a '/', which Dir::open_file would answer
    // with EINVAL instead of ENOENT.
    if (at->missing_parent) return std::unexpected(ConfinedRefusal{ENOENT, {}});
    auto fd = at->name.empty() ? at->dir.open_file(".", flags) : at->dir.open_file(at->name, flags);
    if (fd) return std::move(*fd);
    // A link put where the walk found none: walk again.
    if (fd.error() == ELOOP) continue;
    return std::unexpected(ConfinedRefusal{fd.error(), {}});
  }
  return std::unexpected(ConfinedRefusal{ELOOP, quoted(path) + " cannot be resolved: " + errno_text(ELOOP)});
}

}  // namespace knotwarden::base::os
