// Directories held by descriptor, and paths confined below one of them.
//
// A path that is checked by name and then opened by name can be redirected
// between the two (a folder swapped for a symbolic link). Here a directory is
// opened once, and everything below it is reached from descriptors: every
// component is opened with O_NOFOLLOW relative to the directory found so far
// (or, where the kernel has it, in one openat2 call that may not leave the
// directory nor meet a link), and files are created, renamed and removed
// relative to the descriptor of the directory that holds them. What a
// component turns out to be once opened is what is used, so a swap can only
// make a call fail, never lead it elsewhere.
//
// Part of base's OS layer (POSIX *at calls); relies on nothing else. A Dir
// or ConfinedRoot may be used from several threads at once (it only reads
// its descriptor); each owns its descriptor and closes it when destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace knotwarden::base::os {

// An open file descriptor, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A directory held open. Every name given to its methods is one component
// (no '/', no NUL, not empty): anything else is refused with EINVAL before
// the system is asked. Errors are errno values.
class Dir {
 public:
  // Opens the directory `path` names (links in it are followed: the caller
  // trusts this path).
  static std::expected<Dir, int> open(const std::string& path);
  // The directory `path` names, held only to reach its entries (O_PATH): it
  // asks no read right on the directory itself, only the search rights on
  // the way that creating, renaming or removing by path asks, and costs the
  // kernel less. Such a Dir cannot be synced (EBADF).
  static std::expected<Dir, int> open_for_names(const std::string& path);

  // A directory already open: `fd` is taken over (a file interface keeps
  // its directories as bare descriptors and lends them out this way).
  static Dir adopt(UniqueFd fd) { return Dir(std::move(fd)); }
  // Gives the descriptor back to the caller; the Dir is left empty.
  UniqueFd release() && { return std::move(fd_); }

  int fd() const { return fd_.get(); }

  // Opens the entry `name` with `flags` (O_NOFOLLOW and O_CLOEXEC are always
  // added: a link there fails with ELOOP); `mode` applies with O_CREAT.
  std::expected<UniqueFd, int> open_file(std::string_view name, int flags, mode_t mode = 0) const;
  // The subdirectory `name`, never through a link ("." and ".." are allowed).
  std::expected<Dir, int> open_dir(std::string_view name) const;
  // The target text of the link `name`; EINVAL when `name` is not a link.
  std::expected<std::string, int> read_link(std::string_view name) const;
  // The file type bits (S_IFMT of st_mode) of the entry `name` itself, a
  // link not followed; ENOENT when nothing has the name.
  std::expected<mode_t, int> entry_type(std::string_view name) const;
  std::expected<void, int> make_dir(std::string_view name, mode_t mode = 0700) const;
  // Renames `from` to `to` in this directory, replacing `to`.
  std::expected<void, int> rename(std::string_view from, std::string_view to) const;
  // Renames `from` here to `to` in `to_dir`, replacing `to`.
  std::expected<void, int> rename(std::string_view from, const Dir& to_dir, std::string_view to) const;
  // A hard link `to` in `to_dir` to the entry `from` here (a link there is
  // linked itself, not followed); EEXIST when `to` exists.
  std::expected<void, int> link(std::string_view from, const Dir& to_dir, std::string_view to) const;
  std::expected<void, int> unlink(std::string_view name) const;
  // Removes the empty subdirectory `name`.
  std::expected<void, int> remove_dir(std::string_view name) const;
  // As rename(from, to_dir, to), but EEXIST when `to` exists (a directory
  // would otherwise replace an empty one silently).
  std::expected<void, int> rename_no_replace(std::string_view from, const Dir& to_dir, std::string_view to) const;
  // fsync of the directory itself: makes creates, renames and unlinks in it
  // durable.
  std::expected<void, int> sync() const;
  // The names of the entries ("." and ".." left out), in no fixed order.
  std::expected<std::vector<std::string>, int> list() const;
  // (st_dev, st_ino), to tell whether two descriptors are one directory.
  std::expected<std::pair<std::uint64_t, std::uint64_t>, int> identity() const;

 private:
  explicit Dir(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Why a path was not found inside its root: an errno value and the text for
// the user (EACCES for a way out of the root).
struct ConfinedRefusal {
  int code = 0;
  std::string text;
};

// Where a path leads below a root: the directory that holds it, opened, and
// its name there. `name` is empty when the path names that directory itself.
struct ConfinedLocation {
  Dir dir;
  std::string name;
  // The real location as text (messages, and the answer of checks).
  std::string real_path;
  // A directory on the way does not exist (yet): nothing can be opened or
  // created there.
  bool missing_parent = false;
};

// A root directory that paths are confined to.
//
// Paths are taken as the system takes them, links included, with one rule on
// top: where they lead must be inside the root. Relative paths start at the
// root; an absolute path must lead into it. A link is read from the directory
// that holds it and followed from there (a dangling one too, so that creating
// the file it names lands where the check looked); ".." leaves the real
// directory reached so far; a component that does not exist ends the walk
// and the rest is kept as written. Whether a directory reached is the root is
// asked by identity, not by name.
class ConfinedRoot {
 public:
  // Refusal text: "the file root '<root>' cannot be resolved: <reason>".
  static std::expected<ConfinedRoot, ConfinedRefusal> open(std::string_view root);

  const std::string& real_path() const { return real_; }
  const Dir& dir() const { return dir_; }

  // The location of `path`. Refusals: "'<path>' is outside the file root
  // '<real root>'" (EACCES), "'<path>' cannot be resolved: <reason>" (a loop
  // of links, an unreadable directory, a NUL in the path).
  std::expected<ConfinedLocation, ConfinedRefusal> locate(std::string_view path) const;

  // Opens the file `path` leads to with `flags` (no O_CREAT): a link swapped
  // in after the walk is walked again, never followed by the system.
  std::expected<UniqueFd, ConfinedRefusal> open_file(std::string_view path, int flags) const;

 private:
  ConfinedRoot(Dir dir, std::string real, std::pair<std::uint64_t, std::uint64_t> id)
      : dir_(std::move(dir)), real_(std::move(real)), id_(id) {}
  Dir dir_;
  std::string real_;
  std::pair<std::uint64_t, std::uint64_t> id_;
};

// The text of an errno value.
std::string errno_text(int code);

// What a file type (S_IFMT bits) is, for refusals: "a FIFO", "a directory",
// "a character device", ... ("a regular file" for one).
std::string_view file_type_text(mode_t type);

// The one rule for where a regular file must be (to be opened, read, or
// replaced by a new one): why a file of type `type` (S_IFMT bits) may not
// stand there, as the errno (EISDIR for a directory, EINVAL otherwise) and
// the reason ("it is a FIFO, not a regular file"). None for a regular file,
// and for a link when `link_is_a_name` (a replacement takes the name's
// place, never that of what it leads to). Every replacement of a user's
// file asks this before anything is written and again before its rename.
struct NotRegular {
  int code = 0;
  std::string reason;
};
std::optional<NotRegular> not_regular(mode_t type, bool link_is_a_name);

// What tells one state of a file from another: its device and inode, size,
// modification time and change time. A file replaced by a rename, grown or
// cut has a new stamp, and so has one rewritten in place: its change time
// moves at every write and every setting of its times, which no user can
// set back (a copy that keeps the modification time, as cp -p, tar and
// rsync -t leave it, still changes it).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file `path` names (inside `root` when there is
// one, confined as ConfinedRoot::open_file confines it); none when it cannot
// be opened or is not a regular file. Opens without waiting, so a FIFO never
// blocks.
std::optional<FileStamp> file_stamp(std::string_view path, const std::optional<std::string>& root);
// The same rule asked of an open descriptor. Every reader of an existing
// file opens it with O_NONBLOCK (a FIFO then answers at once instead of
// waiting for a writer) and keeps it only when this answers none: what the
// descriptor turns out to be decides, so a swap after any check by name
// cannot hand back a device. A failing fstat answers its errno and text.
std::optional<NotRegular> not_regular_descriptor(int fd);

// Why a regular file that ended at byte `read` of the `size` it had when
// opened is refused: it was cut short in place while it was read (one
// replaced by a rename is read to its end, since the descriptor keeps the
// file that was opened). Every reader of a user's file says so in these
// words, so that a graph file and a module are refused alike.
std::string cut_short_text(std::uint64_t read, std::uint64_t size);

}  // namespace knotwarden::base::os
