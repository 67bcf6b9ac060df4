/*
 * Implements a store directory on a POSIX file system: entries are read, written, listed, renamed,
 * removed and locked by names relative to a root path. An operation goes from a name to its parent
 * directory by opening one component after another, then acts on the last component through that
 * directory's descriptor. Taking the store lock pins an open handle of the root, and later lookups
 * start from that handle instead of the path. Durability comes in two steps: a file's data is
 * synced through its writer, and its name only by syncing the directory that holds it. Lock guards
 * remember the fork generation they were made in, so a forked child does not touch descriptors
 * that are no longer its own.
 */
#include "knotwarden/persist/store/fs_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "knotwarden/base/os/confined_dir.hpp"
#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/persist/file/fork_closed_fds.hpp"
#include "knotwarden/persist/store/internal/dir_check.hpp"

namespace knotwarden::persist {

namespace {

using base::os::Dir;
using base::os::UniqueFd;

// Keeps the code as a number for callers that branch on it and builds the text around it: what
// "cannot stat" and name "a/b" become "cannot stat 'a/b': " followed by the system's text for the
// code.
std::unexpected<error::OsError> fs_fail(int code, std::string_view what, std::string_view name) {
  return std::unexpected(error::OsError(code, std::string(what) + " '" + std::string(name) + "': " +
                                                  base::os::errno_text(code)));
}
// Takes errno as it stands on entry, so it belongs directly after the failing system call.
std::unexpected<error::OsError> fs_fail_errno(std::string_view what, std::string_view name) {
  return fs_fail(errno, what, name);
}

// Holds a lock for as long as it lives; destroying it is the only way to let go. A backup guard
// has no directory descriptor, and that absence is how the methods tell it from a store guard.
class FsLockGuard final : public DirLockGuard {
 public:
  // `fd`: the LOCK or BACKUP file's; for LOCK also (set_dir) the store
  // directory's own descriptor, locked too.
  explicit FsLockGuard(UniqueFd fd) : fd_(std::move(fd)) {}
  ~FsLockGuard() override {
    // In a forked child the descriptors were closed at the fork and their
    // numbers may name other files by now.
    if (generation_ != base::os::fork_generation()) {
      (void)fd_.release();
      (void)dir_.release();
      return;
    }
    (void)close_registered(fd_.release());
    if (dir_) {
      // Let go explicitly first: a child whose at-fork handler has not run
      // yet still has a copy of the descriptor, through which the lock
      // would outlive this close.
      (void)::flock(dir_.get(), LOCK_UN);
      (void)close_registered(dir_.release());
    }
  }
  int fd() const { return fd_.get(); }
  // Called before the directory is locked, so that an early return from lock() already closes this
  // descriptor through the destructor.
  void set_dir(UniqueFd dir) { dir_ = std::move(dir); }

  // True means the lock still protects the store; false means LOCK was removed or replaced. A
  // backup guard has nothing to compare and answers true.
  DirResult<bool> still_ours() const override {
    if (!dir_) return true;
    // The LOCK file this guard locked must still be the one the directory
    // names: removed or put back by someone else, another opener that
    // trusts the file alone could write beside this one.
    struct stat held;
    struct stat named;
    if (::fstat(fd_.get(), &held) != 0) return fs_fail_errno("cannot stat", "LOCK");
    // A link put in place of LOCK is not followed, so it is compared as itself and counts as a
    // different file.
    if (::fstatat(dir_.get(), "LOCK", &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return fs_fail_errno("cannot stat", "LOCK");
    }
    // Device and inode together identify a file. The held descriptor keeps the old inode in use,
    // so a newly created LOCK cannot get the same number and pass for it.
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  }

 private:
  UniqueFd fd_;
  UniqueFd dir_;
  // Recorded at construction; the destructor compares it with the current value to tell the
  // creating process from a forked child.
  std::uint64_t generation_ = base::os::fork_generation();
};

// Tracks its own offset and passes it to pwrite, so the kernel's file position plays no part.
// Written bytes are sure to survive a crash only after sync() succeeds.
class FsWriter final : public StoreFileWriter {
 public:
  FsWriter(UniqueFd fd, std::uint64_t pos, std::string name)
      : fd_(std::move(fd)), pos_(pos), name_(std::move(name)) {}
  // Repeats until nothing is left, because one pwrite may take only part of the bytes. After an
  // error pos_ stands behind what did go out, so the file may hold a prefix of the data.
  DirResult<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(pos_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fs_fail_errno("cannot write", name_);
      }
      // Zero progress on a non-empty write is reported as a full disk; simply retrying could loop
      // forever.
      if (n == 0) return fs_fail(ENOSPC, "cannot write", name_);
      bytes.remove_prefix(static_cast<std::size_t>(n));
      pos_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  DirResult<void> sync() override {
    // fdatasync also writes the metadata needed to read the data back, such as a changed size, but
    // not the file's directory entry.
    while (::fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) return fs_fail_errno("cannot sync", name_);
    }
    return {};
  }
  void start_sync() override {
    // Only a hint: a failure here shows again in sync(), which decides.
    (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  // Works both ways: a length beyond the end extends the file with zero bytes. The next write
  // continues at the new end, and the new length is synced before returning.
  DirResult<void> truncate(std::uint64_t length) override {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) return fs_fail_errno("cannot truncate", name_);
    pos_ = length;
    return sync();
  }
  std::uint64_t position() const override { return pos_; }
  // No system call is needed, since the next pwrite uses pos_ directly. An offset beyond the end
  // is accepted here and leaves a gap once something is written there.
  void seek(std::uint64_t offset) override { pos_ = offset; }

 private:
  UniqueFd fd_;
  std::uint64_t pos_;
  std::string name_;
};

// Sequential reader with one buffer. The unread bytes are those of buffer_ from at_ on, and the
// kernel's file position is just behind the buffer's last byte; read() and skip() both rely on
// this.
class FsReader final : public StoreFileReader {
  static constexpr std::size_t kReadBuffer = 65536;

 public:
  FsReader(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  // May return fewer bytes than asked for, so callers loop; for a non-zero n, a result of 0 means
  // the end of the file.
  DirResult<std::size_t> read(char* out, std::size_t n) override {
    // The file is touched only when the buffer is used up. With 100 bytes left and 70000 asked
    // for, this call returns the 100 and the next one reads directly from the file.
    if (at_ == buffer_.size()) {
      // A read at least as large as the buffer goes straight to the caller:
      // copying it through the buffer would only cost a second copy.
      if (n >= kReadBuffer) {
        ssize_t got;
        do {
          got = ::read(fd_.get(), out, n);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return fs_fail_errno("cannot read", name_);
        return static_cast<std::size_t>(got);
      }
      // An earlier short read may have shrunk the buffer, so it is brought back to full size
      // before it is filled.
      buffer_.resize(kReadBuffer);
      ssize_t got;
      do {
        got = ::read(fd_.get(), buffer_.data(), buffer_.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        // The buffer was just grown to full size without valid contents. Emptying it keeps a later
        // call from handing those bytes out and makes it read the file again.
        buffer_.clear();
        at_ = 0;
        return fs_fail_errno("cannot read", name_);
      }
      // Cut to what arrived, so that at_ reaching the size means "used up" after a short read too.
      buffer_.resize(static_cast<std::size_t>(got));
      at_ = 0;
      if (got == 0) return 0;
    }
    const std::size_t take = std::min(n, buffer_.size() - at_);
    std::memcpy(out, buffer_.data() + at_, take);
    at_ += take;
    return take;
  }
  DirResult<void> skip(std::uint64_t n) override {
    // Buffered bytes are dropped first, and only the rest moves the file position, which is
    // already behind the buffer. With 1000 bytes unread, skip(1500) uses up the buffer and seeks
    // 500 further. Seeking past the end is no error; the next read then returns 0.
    const std::size_t buffered = std::min<std::uint64_t>(n, buffer_.size() - at_);
    at_ += buffered;
    n -= buffered;
    if (n == 0) return {};
    if (n > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(fd_.get(), static_cast<off_t>(n), SEEK_CUR) < 0) {
      return fs_fail_errno("cannot seek", name_);
    }
    return {};
  }

 private:
  UniqueFd fd_;
  std::string name_;
  std::string buffer_;
  std::size_t at_ = 0;
};

// Splits at each slash without dropping empty parts: "a/b" gives "a" and "b", "a/" gives "a" and
// "", and an empty name gives one empty part. The result therefore has at least one element, which
// open_parent() needs for back(). The parts are views into `name` and must not outlive it.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(name.substr(start));
      break;
    }
    parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Deep enough for every tree a store makes; a deeper one is refused rather
// than walked without bound.
constexpr int kMaxRemoveDepth = 32;

// Removes one entry of `parent`, contents before the directory itself, as only an empty directory
// can be removed. `shown` serves the error text only. It stops at the first failure, and what was
// removed by then stays removed.
DirResult<void> remove_tree_at(const Dir& parent, const std::string& leaf, const std::string& shown, int depth) {
  struct stat st;
  // Not following links means that a symbolic link is unlinked itself and its target left alone.
  if (::fstatat(parent.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fs_fail_errno("cannot stat", shown);
  if (!S_ISDIR(st.st_mode)) {
    if (auto r = parent.unlink(leaf); !r) return fs_fail(r.error(), "cannot remove", shown);
    return {};
  }
  // The first call passes 0, so directories at depths 0 to 31 are entered and one at depth 32 is
  // refused, while a plain file at depth 32 is still removed.
  if (depth >= kMaxRemoveDepth) return fs_fail(ELOOP, "too deep to remove", shown);
  auto dir = parent.open_dir(leaf);
  if (!dir) return fs_fail(dir.error(), "cannot open", shown);
  // The names are collected before the first removal, so the listing is not read while its
  // directory changes.
  auto names = dir->list();
  if (!names) return fs_fail(names.error(), "cannot list", shown);
  for (const std::string& n : *names) {
    if (auto r = remove_tree_at(*dir, n, shown + "/" + n, depth + 1); !r) return r;
  }
  if (auto r = parent.remove_dir(leaf); !r) return fs_fail(r.error(), "cannot remove", shown);
  return {};
}

// Maps names with "/" between components onto the tree below root_; the empty name stands for the
// root itself. Descriptors are opened anew per call, and the state kept between calls is the root
// path, the rename mode and the pinned root.
class FsDir final : public StoreDir {
 public:
  explicit FsDir(std::string root, bool renames_cross_devices = false)
      : root_(std::move(root)), renames_cross_devices_(renames_cross_devices) {}

  std::string describe() const override { return root_; }

  // A missing or non-directory parent makes the entry missing rather than an error. Anything that
  // is not a directory, a symbolic link included, is reported as kFile.
  DirResult<EntryKind> kind(const std::string& name) const override {
    KW_DIR_CHECK(name);
    auto parent = open_parent(name);
    if (!parent) {
      if (parent.error().code() == ENOENT || parent.error().code() == ENOTDIR) return EntryKind::kMissing;
      return std::unexpected(std::move(parent).error());
    }
    struct stat st;
    // The root has no last component to look up, so its own descriptor is examined.
    const int r = parent->second.empty() ? ::fstat(parent->first.fd(), &st)
                                         : ::fstatat(parent->first.fd(), parent->second.c_str(), &st,
                                                     AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return EntryKind::kMissing;
      return fs_fail_errno("cannot stat", shown(name));
    }
    return S_ISDIR(st.st_mode) ? EntryKind::kDir : EntryKind::kFile;
  }

  DirResult<std::vector<DirListEntry>> list(const std::string& name) const override {
    KW_DIR_CHECK(name);
    auto dir = open_dir(name);
    if (!dir) return std::unexpected(std::move(dir).error());
    auto names = dir->list();
    if (!names) return fs_fail(names.error(), "cannot list", shown(name));
    std::vector<DirListEntry> out;
    for (std::string& n : *names) {
      struct stat st;
      // A link to a directory is listed as a non-directory, in line with kind() and
      // remove_tree_at(), which do not descend through links either.
      if (::fstatat(dir->fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing read it
        return fs_fail_errno("cannot stat", shown(name) + "/" + n);
      }
      const bool is_dir = S_ISDIR(st.st_mode);
      out.push_back({std::move(n), is_dir});
    }
    return out;
  }

  DirResult<std::uint64_t> len(const std::string& name) const override {
    KW_DIR_CHECK(name);
    auto fd = open_file(name, O_RDONLY);
    if (!fd) return std::unexpected(std::move(fd).error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return fs_fail_errno("cannot stat", shown(name));
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Reads a whole file, refusing one larger than `limit` with EBADMSG instead of returning a
  // shortened one.
  DirResult<std::string> read(const std::string& name, std::uint64_t limit) const override {
    KW_DIR_CHECK(name);
    auto fd = open_file(name, O_RDONLY);
    if (!fd) return std::unexpected(std::move(fd).error());
    // One byte more than allowed is requested, to tell a file of exactly `limit` bytes from a
    // larger one. With limit 10 the cap is 11: a 10-byte file ends at size 10 and is returned, a
    // longer one stops at 11 and is refused. kNoLimit is used as it is, without the addition.
    const std::uint64_t cap = limit == kNoLimit ? limit : limit + 1;
    std::string out;
    char buf[65536];
    while (out.size() < cap) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
      const ssize_t n = ::read(fd->get(), buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fs_fail_errno("cannot read", shown(name));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (out.size() > limit) {
      return std::unexpected(
          error::OsError(EBADMSG, name + " is larger than " + std::to_string(limit) + " bytes"));
    }
    return out;
  }

  // Returns exactly `n` bytes or fails with ENODATA; it never returns a shorter string.
  DirResult<std::string> read_exact_at(const std::string& name, std::uint64_t offset,
                                       std::uint64_t n) const override {
    KW_DIR_CHECK(name);
    auto fd = open_file(name, O_RDONLY);
    if (!fd) return std::unexpected(std::move(fd).error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return fs_fail_errno("cannot stat", shown(name));
    // Checked against the size first, so that a hostile length costs nothing.
    if (offset > static_cast<std::uint64_t>(st.st_size) || n > static_cast<std::uint64_t>(st.st_size) - offset) {
      return std::unexpected(error::OsError(ENODATA, "failed to fill whole buffer"));
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t r = ::pread(fd->get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fs_fail_errno("cannot read", shown(name));
      }
      // The end is reached here only if the file shrank after its size was taken.
      if (r == 0) return std::unexpected(error::OsError(ENODATA, "failed to fill whole buffer"));
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  DirResult<std::unique_ptr<StoreFileReader>> open_read(const std::string& name) const override {
    KW_DIR_CHECK(name);
    auto fd = open_file(name, O_RDONLY);
    if (!fd) return std::unexpected(std::move(fd).error());
    return std::make_unique<FsReader>(std::move(*fd), shown(name));
  }

  // Directories that already exist are accepted, so the call can be repeated. A failure halfway
  // leaves the levels made so far.
  DirResult<void> create_dir_all(const std::string& name) override {
    KW_DIR_CHECK(name);
    // The root and its parents come from the caller's path and are trusted.
    if (auto r = make_root(); !r) return r;
    if (name.empty()) return {};
    auto root = open_root();
    if (!root) return std::unexpected(std::move(root).error());
    Dir at = std::move(*root);
    for (const std::string_view part : components(name)) {
      // A new directory's entry is synced in its parent before going one level deeper, so a crash
      // does not lose an upper level that later work builds on. An existing one is just opened.
      if (auto made = at.make_dir(part, 0700); made) {
        if (auto synced = at.sync(); !synced) return fs_fail(synced.error(), "cannot sync", shown(name));
      } else if (made.error() != EEXIST) {
        return fs_fail(made.error(), "cannot create", shown(name));
      }
      auto next = at.open_dir(part);
      if (!next) return fs_fail(next.error(), "cannot open", shown(name));
      at = std::move(*next);
    }
    return {};
  }

  // With `exclusive` an existing file is an error; without it, its contents are cut to nothing.
  // The new name is not synced here: a caller that needs it to survive a crash calls sync_dir() on
  // the parent.
  DirResult<std::unique_ptr<StoreFileWriter>> create(const std::string& name, bool exclusive) override {
    KW_DIR_CHECK(name);
    auto fd = open_file(name, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), 0600);
    if (!fd) return std::unexpected(std::move(fd).error());
    return std::unique_ptr<StoreFileWriter>(std::make_unique<FsWriter>(std::move(*fd), 0, shown(name)));
  }

  // The file must exist, as nothing here creates it, and its contents are kept. The offset is not
  // compared with the file's size.
  DirResult<std::unique_ptr<StoreFileWriter>> open_write_at(const std::string& name, std::uint64_t offset) override {
    KW_DIR_CHECK(name);
    auto fd = open_file(name, O_WRONLY);
    if (!fd) return std::unexpected(std::move(fd).error());
    return std::unique_ptr<StoreFileWriter>(std::make_unique<FsWriter>(std::move(*fd), offset, shown(name)));
  }

  // When this returns success, the bytes are on disk, and so is the file's name if this call
  // created it.
  DirResult<void> append_synced(const std::string& name, std::string_view bytes) override {
    KW_DIR_CHECK(name);
    bool created = false;
    auto fd = open_file(name, O_WRONLY | O_APPEND);
    // Opening without O_CREAT first shows whether the file is new, and only then does its parent
    // need a sync. O_EXCL makes the call fail if someone else creates the file between the two
    // opens.
    if (!fd && fd.error().code() == ENOENT) {
      fd = open_file(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0600);
      created = true;
    }
    if (!fd) return std::unexpected(std::move(fd).error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return fs_fail_errno("cannot stat", shown(name));
    // O_APPEND makes Linux put the bytes at the current end, even through pwrite with an explicit
    // offset; the size passed here only keeps the writer's position in step.
    FsWriter w(std::move(*fd), static_cast<std::uint64_t>(st.st_size), shown(name));
    if (auto r = w.write_all(bytes); !r) return r;
    if (auto r = w.sync(); !r) return r;
    if (created) return sync_parent(name);
    return {};
  }

  // Writes a temporary file beside the target and renames it over the target, so a reader finds
  // either the old contents or the complete new ones. Two calls for the same name must not
  // overlap, because they would share one temporary name.
  DirResult<void> write_atomic(const std::string& name, std::string_view bytes) override {
    KW_DIR_CHECK(name);
    if (name.empty()) return fs_fail(EINVAL, "cannot replace", shown(name));
    const std::string tmp = name + ".tmp";
    auto parent = open_parent(name);
    if (!parent) return std::unexpected(std::move(parent).error());
    const Dir& at = parent->first;
    const std::string leaf = parent->second;
    // For "a/b" the file is "b.tmp" inside "a". Staying in the same directory lets one open handle
    // serve the removal, the creation, the rename and the sync.
    const std::string tmp_leaf = leaf + ".tmp";
    // A temporary file left by an interrupted call would make the exclusive create below fail, so
    // it goes first; its absence is the normal case.
    if (auto gone = at.unlink(tmp_leaf); !gone && gone.error() != ENOENT) return fs_fail(gone.error(), "cannot remove", shown(tmp));
    auto fd = at.open_file(tmp_leaf, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return fs_fail(fd.error(), "cannot create", shown(tmp));
    DirResult<void> r;
    {
      FsWriter w(std::move(*fd), 0, shown(tmp));
      r = w.write_all(bytes);
      // The contents must be on disk before the rename. In the other order, a crash could leave
      // the final name on an incomplete file.
      if (r) r = w.sync();
    }
    if (r) {
      if (auto moved = at.rename(tmp_leaf, leaf); !moved) r = fs_fail(moved.error(), "cannot rename", shown(tmp));
    }
    if (!r) {
      (void)at.unlink(tmp_leaf);
      return r;
    }
    // Makes the rename itself last. If this fails, an error is returned although the name already
    // refers to the new contents.
    if (auto synced = at.sync(); !synced) return fs_fail(synced.error(), "cannot sync", shown(std::string(parent_name(name))));
    return {};
  }

  // A file takes the place of an existing file, while a directory never replaces another
  // directory. A plain rename syncs neither parent, so callers that need it to last through a
  // crash call sync_dir().
  DirResult<void> rename(const std::string& from, const std::string& to) override {
    KW_DIR_CHECK(from);
    KW_DIR_CHECK(to);
    if (from.empty() || to.empty()) return fs_fail(EINVAL, "cannot rename", shown(from));
    auto a = open_parent(from);
    if (!a) return std::unexpected(std::move(a).error());
    auto b = open_parent(to);
    if (!b) return std::unexpected(std::move(b).error());
    struct stat st;
    if (::fstatat(a->first.fd(), a->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fs_fail_errno("cannot rename", shown(from));
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    // Starting from EXDEV sends the call to the copying path when the plain rename is left out by
    // the flag.
    int failed = EXDEV;
    if (!renames_cross_devices_) {
      // A directory never replaces another: a plain rename would take an
      // empty one silently, so the no-replace form decides.
      auto moved = is_dir ? a->first.rename_no_replace(a->second, b->first, b->second)
                          : a->first.rename(a->second, b->first, b->second);
      if (moved) return {};
      failed = moved.error();
    }
    // A part of the store on another file system (a mount inside it): the
    // entry is copied beside the target and renamed there.
    if (failed == EXDEV) return rename_by_copy(from, to, is_dir);
    return fs_fail(failed, "cannot rename", shown(from));
  }

  // The writer's starting position of 0 does not matter here, since truncate() sets it; the new
  // length is synced before returning.
  DirResult<void> truncate(const std::string& name, std::uint64_t length) override {
    KW_DIR_CHECK(name);
    auto fd = open_file(name, O_WRONLY);
    if (!fd) return std::unexpected(std::move(fd).error());
    FsWriter w(std::move(*fd), 0, shown(name));
    return w.truncate(length);
  }

  // A missing file is an error here, unlike in remove_all().
  DirResult<void> remove_file(const std::string& name) override {
    KW_DIR_CHECK(name);
    auto parent = open_parent(name);
    if (!parent) return std::unexpected(std::move(parent).error());
    if (auto r = parent->first.unlink(parent->second); !r) return fs_fail(r.error(), "cannot remove", shown(name));
    return {};
  }

  // Something already gone counts as removed, so the call can be repeated after an interruption.
  DirResult<void> remove_all(const std::string& name) override {
    KW_DIR_CHECK(name);
    if (name.empty()) {
      // The root itself: its entries, then the directory by its path.
      auto entries = list(name);
      if (!entries) return entries.error().code() == ENOENT ? DirResult<void>() : std::unexpected(entries.error());
      for (const DirListEntry& e : *entries) {
        if (auto r = remove_all(e.name); !r) return r;
      }
      if (::rmdir(root_.c_str()) != 0 && errno != ENOENT) return fs_fail_errno("cannot remove", root_);
      return {};
    }
    auto parent = open_parent(name);
    if (!parent) {
      if (parent.error().code() == ENOENT || parent.error().code() == ENOTDIR) return {};
      return std::unexpected(std::move(parent).error());
    }
    auto r = remove_tree_at(parent->first, parent->second, shown(name), 0);
    // Also covers an entry that disappears while the tree is being walked.
    if (!r && r.error().code() == ENOENT) return {};
    return r;
  }

  DirResult<void> sync_dir(const std::string& name) override {
    KW_DIR_CHECK(name);
    auto dir = open_dir(name);
    if (!dir) return std::unexpected(std::move(dir).error());
    if (auto r = dir->sync(); !r) return fs_fail(r.error(), "cannot sync", shown(name));
    return {};
  }

  // Returns a guard, an error, or a null pointer when another holder has the lock. kBackupShared
  // instead waits until the lock is free. A return after the guard is made drops whatever was
  // locked so far through its destructor.
  DirResult<std::unique_ptr<DirLockGuard>> lock(LockMode mode) override {
    auto root = open_root();
    if (!root) return std::unexpected(std::move(root).error());
    const char* file = mode == LockMode::kStore ? "LOCK" : "BACKUP";
    bool created = false;
    std::unique_ptr<FsLockGuard> guard;
    {
      // Registered before a fork can copy them: the locks taken below live
      // on the open file descriptions, which a child's copies would share.
      const ForkClosedOpening no_fork_in_between;
      auto opened = root->open_file(file, O_RDWR);
      // The first open goes without O_CREAT so that `created` is set only if the file was absent,
      // which decides whether the root is synced below.
      if (!opened && opened.error() == ENOENT) {
        opened = root->open_file(file, O_RDWR | O_CREAT, 0600);
        created = true;
      }
      if (!opened) return fs_fail(opened.error(), "cannot open", shown(file));
      if (!close_in_forked_children(opened->get())) {
        return fs_fail(EMFILE, "too many store locks held to lock", shown(file));
      }
      guard = std::make_unique<FsLockGuard>(std::move(*opened));
      if (mode == LockMode::kStore) {
        // The store's lock proper is on the directory itself, which nobody
        // removes while the store is in it (LOCK can be deleted under a
        // live writer). An exclusive record lock needs a descriptor open
        // for writing, which a directory never is: flock() locks the open
        // file description the same way.
        UniqueFd own(::openat(root->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Opening "." gives an open file description of its own, so the flock belongs to the guard
        // and not to the `root` handle, which closes when this function returns.
        if (!own) return fs_fail_errno("cannot open", root_);
        const int dir_fd = own.get();
        if (!close_in_forked_children(dir_fd)) {
          return fs_fail(EMFILE, "too many store locks held to lock", root_);
        }
        guard->set_dir(std::move(own));
        while (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) {
          if (errno == EINTR) continue;
          // LOCK_NB makes a held lock fail at once instead of waiting, and the null result reports
          // it as held elsewhere.
          if (errno == EWOULDBLOCK) return nullptr;
          return fs_fail_errno("cannot lock", root_);
        }
      }
    }
    const int fd = guard->fd();
    // Zeroing the whole struct matters: the F_OFD_ commands require l_pid to be 0.
    struct flock fl {};
    fl.l_type = mode == LockMode::kBackupShared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // One byte at offset 0 stands for the whole lock. Record locks may cover bytes beyond the end,
    // so the file can stay empty.
    fl.l_len = 1;
    // Backup readers share a read lock and wait for a writer to finish; the other modes ask for a
    // write lock and give up at once.
    const int cmd = mode == LockMode::kBackupShared ? F_OFD_SETLKW : F_OFD_SETLK;
    while (::fcntl(fd, cmd, &fl) != 0) {
      if (errno == EINTR) continue;
      if (mode != LockMode::kBackupShared && (errno == EAGAIN || errno == EACCES)) return nullptr;
      return fs_fail_errno("cannot lock", shown(file));
    }
    if (created) (void)root->sync();
    if (mode == LockMode::kStore) {
      // From here on the store is reached through this descriptor, never
      // through its path again: a path swapped for a link to elsewhere
      // changes nothing for the open store.
      auto pin = root->open_dir(".");
      if (!pin) return fs_fail(pin.error(), "cannot open", root_);
      const std::lock_guard lock(pin_mu_);
      // Set only after both store locks are held. A later kStore lock on the same object keeps the
      // first pin, so the directory in use does not change.
      if (!pinned_) pinned_ = std::make_shared<const Dir>(std::move(*pin));
    }
    return std::unique_ptr<DirLockGuard>(std::move(guard));
  }

 private:
  // Order carries the guarantee: the copy is complete and synced, then renamed into place, then
  // that rename is synced, and only then is the source removed. A crash on the way can leave both
  // copies, but not neither.
  DirResult<void> rename_by_copy(const std::string& from, const std::string& to, bool from_is_dir) {
    auto target = kind(to);
    if (!target) return std::unexpected(std::move(target).error());
    // Refused before anything is copied, matching the no-replace rule of the plain rename.
    if (from_is_dir && *target == EntryKind::kDir) return fs_fail(EEXIST, "cannot rename", shown(from));
    const std::string parent(parent_name(to));
    // For "a/b" this is "a/tmp-xdev-b", and for "b" in the root it is "tmp-xdev-b". Being beside
    // the target lets the final step be an ordinary rename within one directory.
    const std::string tmp = (parent.empty() ? "" : parent + "/") + "tmp-xdev-" + std::string(last_component(to));
    // What a failed copy left is removed first.
    if (auto r = remove_all(tmp); !r) return r;
    if (auto r = copy_tree(from, tmp, 0); !r) return r;
    if (auto r = sync_dir(parent); !r) return r;
    auto a = open_parent(tmp);
    if (!a) return std::unexpected(std::move(a).error());
    if (auto moved = a->first.rename(a->second, last_component(to)); !moved) {
      return fs_fail(moved.error(), "cannot rename", shown(tmp));
    }
    // The new name must be on disk before the source goes; otherwise a crash could keep the
    // removal and lose the rename.
    if (auto r = sync_dir(parent); !r) return r;
    if (auto r = remove_all(from); !r) return r;
    return sync_dir(std::string(parent_name(from)));
  }

  // Copies a file or a whole tree and syncs as it goes, so the result is on disk except for the
  // entry of `to` in its parent, which is left to the caller. Copies get the fixed modes of
  // create() and create_dir_all(), not those of the source.
  DirResult<void> copy_tree(const std::string& from, const std::string& to, int depth) {
    auto k = kind(from);
    if (!k) return std::unexpected(std::move(k).error());
    if (*k == EntryKind::kMissing) return fs_fail(ENOENT, "cannot copy", shown(from));
    if (*k == EntryKind::kFile) {
      auto in = open_read(from);
      if (!in) return std::unexpected(std::move(in).error());
      // Exclusive, because the caller cleared the target first: anything found here was put there
      // by someone else.
      auto out = create(to, true);
      if (!out) return std::unexpected(std::move(out).error());
      std::string buf(65536, '\0');
      while (true) {
        auto n = (*in)->read(buf.data(), buf.size());
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) break;
        if (auto w = (*out)->write_all(std::string_view(buf.data(), *n)); !w) return w;
      }
      return (*out)->sync();
    }
    if (depth >= kMaxRemoveDepth) return fs_fail(ELOOP, "too deep to copy", shown(from));
    auto entries = list(from);
    if (!entries) return std::unexpected(std::move(entries).error());
    if (auto r = create_dir_all(to); !r) return r;
    for (const DirListEntry& e : *entries) {
      if (auto r = copy_tree(from + "/" + e.name, to + "/" + e.name, depth + 1); !r) return r;
    }
    // Runs after the children are copied, so that one sync covers their entries in this directory.
    return sync_dir(to);
  }

  std::string shown(std::string_view name) const {
    return name.empty() ? root_ : root_ + "/" + std::string(name);
  }
  // "a/b/c" gives "a/b", and "c" gives the empty name, which is the root. The view points into
  // `name`, so callers that keep it make a string of it.
  static std::string_view parent_name(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  }

  // Creates the root path level by level. Once the root is pinned there is nothing to create, and
  // going by the path again could make a different directory than the one in use.
  DirResult<void> make_root() const {
    if (root_.empty()) return fs_fail(EINVAL, "cannot create", root_);
    {
      const std::lock_guard lock(pin_mu_);
      if (pinned_) return {};
    }
    // Starting at 1 passes over the leading slash. For "/a/b" the loop stops at 2 with "/a" and at
    // 4, the full length, with "/a/b".
    for (std::size_t at = 1; at <= root_.size(); ++at) {
      if (at != root_.size() && root_[at] != '/') continue;
      const std::string prefix = root_.substr(0, at);
      if (::mkdir(prefix.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return fs_fail_errno("cannot create", prefix);
      }
      // A directory made here lasts only once its parent's entry does.
      const std::string parent = prefix.substr(0, std::max<std::size_t>(prefix.rfind('/'), 1));
      // For "/a" the parent is "/", as the minimum length of 1 keeps the slash; for "/a/b" it is
      // "/a".
      auto dir = Dir::open(parent);
      if (!dir) return fs_fail(dir.error(), "cannot open", parent);
      if (auto synced = dir->sync(); !synced) return fs_fail(synced.error(), "cannot sync", parent);
    }
    return {};
  }

  // The mutex is held only while the shared pointer is copied; the opening happens outside it.
  DirResult<Dir> open_root() const {
    std::shared_ptr<const Dir> pinned;
    {
      const std::lock_guard lock(pin_mu_);
      pinned = pinned_;
    }
    if (pinned) {
      // Opens the pinned directory anew through ".", so the caller gets a handle it may move and
      // close while the pinned one stays open.
      auto dir = pinned->open_dir(".");
      if (!dir) return fs_fail(dir.error(), "cannot open", root_);
      return std::move(*dir);
    }
    auto dir = Dir::open(root_);
    if (!dir) return fs_fail(dir.error(), "cannot open", root_);
    return std::move(*dir);
  }

  // The directory holding `name` and its last component (empty for the root).
  DirResult<std::pair<Dir, std::string>> open_parent(std::string_view name) const {
    auto root = open_root();
    if (!root) return std::unexpected(std::move(root).error());
    if (name.empty()) return std::pair{std::move(*root), std::string()};
    Dir at = std::move(*root);
    const auto parts = components(name);
    // Opens every component but the last. For "a/b/c" it opens "a", then "b" inside it, and
    // returns that handle with "c"; the last component need not exist.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto next = at.open_dir(parts[i]);
      if (!next) return fs_fail(next.error(), "cannot open", shown(name));
      at = std::move(*next);
    }
    return std::pair{std::move(at), std::string(parts.back())};
  }

  DirResult<Dir> open_dir(std::string_view name) const {
    auto parent = open_parent(name);
    if (!parent) return std::unexpected(std::move(parent).error());
    if (parent->second.empty()) return std::move(parent->first);
    auto dir = parent->first.open_dir(parent->second);
    if (!dir) return fs_fail(dir.error(), "cannot open", shown(name));
    return std::move(*dir);
  }

  // `mode` matters only together with O_CREAT. The root has no last component and is refused with
  // EISDIR.
  DirResult<UniqueFd> open_file(std::string_view name, int flags, mode_t mode = 0) const {
    auto parent = open_parent(name);
    if (!parent) return std::unexpected(std::move(parent).error());
    if (parent->second.empty()) return fs_fail(EISDIR, "cannot open", shown(name));
    auto fd = parent->first.open_file(parent->second, flags, mode);
    if (!fd) return fs_fail(fd.error(), "cannot open", shown(name));
    // The system lets a directory be opened for reading and would complain only at the first read,
    // so it is turned away here. Opening one for writing already fails by itself.
    if ((flags & O_ACCMODE) == O_RDONLY) {
      struct stat st;
      if (::fstat(fd->get(), &st) == 0 && S_ISDIR(st.st_mode)) return fs_fail(EISDIR, "cannot open", shown(name));
    }
    return std::move(*fd);
  }

  DirResult<void> sync_parent(std::string_view name) const {
    auto parent = open_parent(name);
    if (!parent) return std::unexpected(std::move(parent).error());
    if (auto r = parent->first.sync(); !r) return fs_fail(r.error(), "cannot sync", shown(parent_name(name)));
    return {};
  }

  std::string root_;
  // True makes rename() skip the plain rename and always copy, which exercises that path without a
  // second file system.
  bool renames_cross_devices_;
  // The root as the store's lock found it; set once, by lock(kStore).
  mutable std::mutex pin_mu_;
  std::shared_ptr<const Dir> pinned_;  // guarded by pin_mu_
};

}  // namespace

// Joins a relative path to the working directory as text: links and ".." are not resolved, and the
// path need not exist. An empty path stays empty.
std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string cwd(4096, '\0');
  // ERANGE means the buffer is too small, so it doubles and tries again. After another failure the
  // path is returned unchanged, still relative.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  std::string rest = path;
  while (rest.starts_with("./")) rest.erase(0, 2);
  if (rest == ".") return cwd;
  // In "/srv", "./x" becomes "/srv/x"; in "/", the separate case avoids a double slash.
  return cwd == "/" ? "/" + rest : cwd + "/" + rest;
}

namespace {

// Drops trailing slashes, as shown() adds its own: "/a//" becomes "/a", while "/" keeps its only
// one.
std::string normal_root(const std::string& root) {
  std::string r = absolute_path(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace

// The path is made absolute here, once, so a later change of the working directory does not move
// the store.
std::shared_ptr<StoreDir> make_fs_dir(const std::string& root) { return std::make_shared<FsDir>(normal_root(root)); }

std::shared_ptr<StoreDir> make_fs_dir_crossing_devices_for_testing(const std::string& root) {
  return std::make_shared<FsDir>(normal_root(root), true);
}

}  // namespace knotwarden::persist
