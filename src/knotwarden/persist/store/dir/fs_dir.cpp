#include "knotwarden/persist/store/dir/fs_dir.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "knotwarden/base/os/confined_dir.hpp"
#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/persist/store/dir/internal/dir_check.hpp"

namespace knotwarden::persist {

namespace {

using OpenAt = FileSystem::OpenAt;

std::unexpected<error::OsError> fs_fail(int code, std::string_view what, std::string_view name) {
  return std::unexpected(error::OsError(code, std::string(what) + " '" + std::string(name) + "': " +
                                                  base::os::errno_text(code)));
}
// The file system's failure, told in this directory's words: what was
// done, to which name of the store.
std::unexpected<error::OsError> fs_fail(const error::OsError& e, std::string_view what, std::string_view name) {
  return fs_fail(e.code(), what, name);
}

// A handle of the file system, closed when destroyed.
class Held {
 public:
  Held(FileSystem& fs, FileHandle h) : fs_(&fs), h_(h) {}
  Held(Held&& other) noexcept : fs_(other.fs_), h_(std::exchange(other.h_, -1)) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      if (h_ >= 0) (void)fs_->close(h_);
      fs_ = other.fs_;
      h_ = std::exchange(other.h_, -1);
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (h_ >= 0) (void)fs_->close(h_);
  }
  FileHandle get() const { return h_; }
  FileHandle release() { return std::exchange(h_, -1); }

 private:
  FileSystem* fs_;
  FileHandle h_;
};

// A directory held open, shared by the calls that reach names through it.
using DirRef = std::shared_ptr<const Held>;

// The root held open while the store's lock is, or while an operation
// holds the root (StoreDir::hold_root): shared by the directory, the lock
// guard and the holds, and let go when the last of them is.
struct RootPin {
  std::mutex mu;
  DirRef held;         // guarded by mu
  bool locked = false;  // guarded by mu: the store's lock is held
  int holds = 0;        // guarded by mu
  // While held with no root there yet: the nearest folder of the root's
  // path that was there, and the components below it still to make.
  DirRef anchor;                 // guarded by mu
  std::vector<std::string> rest;  // guarded by mu

  // Called with mu held, when the lock or a hold goes.
  void let_go_if_unused() {
    if (locked || holds > 0) return;
    held.reset();
    anchor.reset();
    rest.clear();
  }
};

class FsRootHold final : public RootHold {
 public:
  explicit FsRootHold(std::shared_ptr<RootPin> pin) : pin_(std::move(pin)) {}
  ~FsRootHold() override {
    const std::lock_guard lock(pin_->mu);
    --pin_->holds;
    pin_->let_go_if_unused();
  }
  FsRootHold(const FsRootHold&) = delete;
  FsRootHold& operator=(const FsRootHold&) = delete;

 private:
  std::shared_ptr<RootPin> pin_;
};

class FsLockGuard final : public DirLockGuard {
 public:
  // `file`: the LOCK or BACKUP file's handle; for LOCK also (set_dir) the
  // store directory's own handle, locked too.
  FsLockGuard(FileSystem& fs, FileHandle file) : fs_(fs), file_(file) {}
  ~FsLockGuard() override {
    // In a forked child the descriptors were closed at the fork and their
    // numbers may name other files by now.
    if (generation_ != base::os::fork_generation()) return;
    if (auto slot = pin_slot_.lock()) {
      const std::lock_guard lock(slot->mu);
      slot->locked = false;
      slot->let_go_if_unused();
    }
    pin_.reset();
    (void)fs_.close(file_);
    if (dir_ >= 0) {
      fs_.unlock_directory(dir_);
      (void)fs_.close(dir_);
    }
  }
  FileHandle file() const { return file_; }
  void set_dir(FileHandle dir) { dir_ = dir; }
  void set_pin(std::weak_ptr<RootPin> slot, DirRef pin) {
    pin_slot_ = std::move(slot);
    pin_ = std::move(pin);
  }

  // Called before every commit, so it asks the system once where it can.
  // The LOCK file this guard locked must still be the one the directory
  // names: removed or put back by someone else, another opener that trusts
  // the file alone could write beside this one. Nothing takes the name
  // from the held file without changing the file's own link count or its
  // change time (an unlink, a rename over it or away from it), so while
  // both are as the last look by name found them, an fstat of the held
  // descriptor answers. That is trusted only once the change time is well
  // older than that look (file times move by clock ticks: a rename in the
  // tick of the last change could leave it as it was), and the name is
  // looked up again at least once a second whatever the file says.
  // Several threads may ask at once (a commit under the graph's lock, the
  // writers waiting behind it): the system calls are made outside the
  // mutex, which guards the last look only. Each answer rests on its own
  // calls, the held file's state read before the name's.
  FsResult<bool> still_ours() const override {
    if (dir_ < 0) return true;
    auto held = fs_.stat(file_);
    if (!held) return fs_fail(held.error(), "cannot stat", "LOCK");
    const std::int64_t now = now_ns();
    {
      const std::lock_guard lock(seen_mu_);
      if (seen_ && held->links == seen_->links && held->changed_ns == seen_->changed_ns &&
          now - seen_->looked_ns < kLookAgainNs && now >= seen_->looked_ns) {
        return true;
      }
      seen_.reset();
    }
    auto named = fs_.stat_at(dir_, "LOCK");
    if (!named) return fs_fail(named.error(), "cannot stat", "LOCK");
    if (!*named) return false;
    if (held->device != (*named)->device || held->inode != (*named)->inode) return false;
    if (held->links > 0 && held->changed_ns > 0 && held->changed_ns < now - kSettledNs) {
      const std::lock_guard lock(seen_mu_);
      seen_ = Seen{held->links, held->changed_ns, now};
    }
    return true;
  }

 private:
  static constexpr std::int64_t kSettledNs = 100'000'000;
  static constexpr std::int64_t kLookAgainNs = 1'000'000'000;
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // The held file as the last look by name found it still named LOCK.
  struct Seen {
    std::uint64_t links;
    std::int64_t changed_ns;
    std::int64_t looked_ns;
  };
  mutable std::mutex seen_mu_;
  mutable std::optional<Seen> seen_;  // guarded by seen_mu_

  FileSystem& fs_;
  FileHandle file_;
  FileHandle dir_ = -1;
  std::weak_ptr<RootPin> pin_slot_;
  DirRef pin_;
  std::uint64_t generation_ = base::os::fork_generation();
};

class FsWriter final : public StoreFileWriter {
 public:
  FsWriter(FileSystem& fs, Held file, std::uint64_t pos, std::string name)
      : fs_(fs), file_(std::move(file)), pos_(pos), name_(std::move(name)) {}
  FsResult<void> write_all(std::string_view bytes) override {
    if (auto r = fs_.write_at(file_.get(), pos_, bytes); !r) return fs_fail(r.error(), "cannot write", name_);
    pos_ += bytes.size();
    return {};
  }
  FsResult<void> sync() override {
    if (auto r = fs_.sync(file_.get()); !r) return fs_fail(r.error(), "cannot sync", name_);
    return {};
  }
  FsResult<void> write_and_sync(std::string_view bytes, bool& written) override {
    if (auto r = fs_.write_and_sync_at(file_.get(), pos_, bytes, written); !r) {
      return fs_fail(r.error(), written ? "cannot sync" : "cannot write", name_);
    }
    pos_ += bytes.size();
    return {};
  }
  void start_sync() override { fs_.start_sync(file_.get()); }
  FsResult<void> truncate(std::uint64_t length) override {
    if (auto r = fs_.truncate(file_.get(), length); !r) return fs_fail(r.error(), "cannot truncate", name_);
    pos_ = length;
    return sync();
  }
  std::uint64_t position() const override { return pos_; }
  void seek(std::uint64_t offset) override { pos_ = offset; }

 private:
  FileSystem& fs_;
  Held file_;
  std::uint64_t pos_;
  std::string name_;
};

class FsReader final : public StoreFileReader {
  static constexpr std::size_t kReadBuffer = 65536;

 public:
  FsReader(FileSystem& fs, Held file, std::string name) : fs_(fs), file_(std::move(file)), name_(std::move(name)) {}
  FsResult<std::size_t> read(char* out, std::size_t n) override {
    if (at_ == buffer_.size()) {
      // A read at least as large as the buffer goes straight to the caller:
      // copying it through the buffer would only cost a second copy.
      if (n >= kReadBuffer) {
        auto got = fs_.read_at(file_.get(), pos_, out, n);
        if (!got) return fs_fail(got.error(), "cannot read", name_);
        pos_ += *got;
        return *got;
      }
      buffer_.resize(kReadBuffer);
      auto got = fs_.read_at(file_.get(), pos_, buffer_.data(), buffer_.size());
      if (!got) {
        buffer_.clear();
        at_ = 0;
        return fs_fail(got.error(), "cannot read", name_);
      }
      buffer_.resize(*got);
      pos_ += *got;
      at_ = 0;
      if (*got == 0) return 0;
    }
    const std::size_t take = std::min(n, buffer_.size() - at_);
    std::memcpy(out, buffer_.data() + at_, take);
    at_ += take;
    return take;
  }
  FsResult<void> skip(std::uint64_t n) override {
    const std::size_t buffered = std::min<std::uint64_t>(n, buffer_.size() - at_);
    at_ += buffered;
    pos_ += n - buffered;
    return {};
  }

 private:
  FileSystem& fs_;
  Held file_;
  std::string name_;
  std::string buffer_;
  std::size_t at_ = 0;
  // Where the next read from the file starts (past what is buffered).
  std::uint64_t pos_ = 0;
};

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

class FsDir final : public StoreDir {
 public:
  FsDir(FileSystem& fs, std::string root, bool renames_cross_devices = false)
      : fs_(fs), root_(std::move(root)), renames_cross_devices_(renames_cross_devices) {}

  std::string describe() const override { return root_; }

  FsResult<EntryKind> kind(const std::string& name) const override {
    KW_DIR_CHECK(name);
    auto parent = open_parent(name);
    if (!parent) {
      if (parent.error().code() == ENOENT || parent.error().code() == ENOTDIR) return EntryKind::kMissing;
      return std::unexpected(std::move(parent).error());
    }
    auto st = fs_.stat_at(parent->first->get(), parent->second);
    if (!st) {
      if (st.error().code() == ENOENT || st.error().code() == ENOTDIR) return EntryKind::kMissing;
      return fs_fail(st.error(), "cannot stat", shown(name));
    }
    if (!*st) return EntryKind::kMissing;
    return (*st)->directory ? EntryKind::kDir : EntryKind::kFile;
  }

  FsResult<std::vector<DirListEntry>> list(const std::string& name) const override {
    KW_DIR_CHECK(name);
    auto dir = open_dir(name);
    if (!dir) return std::unexpected(std::move(dir).error());
    auto names = fs_.list_at((*dir)->get());
    if (!names) return fs_fail(names.error(), "cannot list", shown(name));
    std::vector<DirListEntry> out;
    for (std::string& n : *names) {
      auto st = fs_.stat_at((*dir)->get(), n);
      if (!st) return fs_fail(st.error(), "cannot stat", shown(name) + "/" + n);
      if (!*st) continue;  // gone since the listing read it
      const bool is_dir = (*st)->directory;
      out.push_back({std::move(n), is_dir});
    }
    return out;
  }

  FsResult<std::uint64_t> len(const std::string& name) const override {
    KW_DIR_CHECK(name);
    auto f = open_file(name, OpenAt::kRead);
    if (!f) return std::unexpected(std::move(f).error());
    auto size = fs_.size(f->get());
    if (!size) return fs_fail(size.error(), "cannot stat", shown(name));
    return *size;
  }

  FsResult<std::string> read(const std::string& name, std::uint64_t limit) const override {
    KW_DIR_CHECK(name);
    auto f = open_file(name, OpenAt::kRead);
    if (!f) return std::unexpected(std::move(f).error());
    const std::uint64_t cap = limit == kNoLimit ? limit : limit + 1;
    std::string out;
    char buf[65536];
    while (out.size() < cap) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
      auto n = fs_.read_at(f->get(), out.size(), buf, want);
      if (!n) return fs_fail(n.error(), "cannot read", shown(name));
      if (*n == 0) break;
      out.append(buf, *n);
    }
    if (out.size() > limit) {
      return std::unexpected(
          error::OsError(EBADMSG, name + " is larger than " + std::to_string(limit) + " bytes"));
    }
    return out;
  }

  FsResult<std::string> read_exact_at(const std::string& name, std::uint64_t offset,
                                       std::uint64_t n) const override {
    KW_DIR_CHECK(name);
    auto f = open_file(name, OpenAt::kRead);
    if (!f) return std::unexpected(std::move(f).error());
    auto size = fs_.size(f->get());
    if (!size) return fs_fail(size.error(), "cannot stat", shown(name));
    // Checked against the size first, so that a hostile length costs nothing.
    if (offset > *size || n > *size - offset) {
      return std::unexpected(error::OsError(ENODATA, "failed to fill whole buffer"));
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    auto got = fs_.read_at(f->get(), offset, out.data(), out.size());
    if (!got) return fs_fail(got.error(), "cannot read", shown(name));
    if (*got != out.size()) return std::unexpected(error::OsError(ENODATA, "failed to fill whole buffer"));
    return out;
  }

  FsResult<std::unique_ptr<StoreFileReader>> open_read(const std::string& name) const override {
    KW_DIR_CHECK(name);
    auto f = open_file(name, OpenAt::kRead);
    if (!f) return std::unexpected(std::move(f).error());
    return std::make_unique<FsReader>(fs_, std::move(*f), shown(name));
  }

  FsResult<void> create_dir_all(const std::string& name) override {
    KW_DIR_CHECK(name);
    // The root and its parents come from the caller's path and are trusted.
    if (auto r = make_root(); !r) return r;
    if (name.empty()) return {};
    auto root = open_root();
    if (!root) return std::unexpected(std::move(root).error());
    DirRef at = std::move(*root);
    for (const std::string_view part : components(name)) {
      if (auto made = fs_.make_directory_at(at->get(), part); made) {
        if (auto synced = fs_.sync_directory_at(at->get()); !synced) {
          return fs_fail(synced.error(), "cannot sync", shown(name));
        }
      } else if (made.error().code() != EEXIST) {
        return fs_fail(made.error(), "cannot create", shown(name));
      }
      auto next = fs_.open_directory_at(at->get(), part);
      if (!next) return fs_fail(next.error(), "cannot open", shown(name));
      at = std::make_shared<const Held>(fs_, *next);
    }
    return {};
  }

  FsResult<std::unique_ptr<StoreFileWriter>> create(const std::string& name, bool exclusive) override {
    KW_DIR_CHECK(name);
    auto f = open_file(name, exclusive ? OpenAt::kCreateExclusive : OpenAt::kCreateOrEmpty);
    if (!f) return std::unexpected(std::move(f).error());
    return std::unique_ptr<StoreFileWriter>(std::make_unique<FsWriter>(fs_, std::move(*f), 0, shown(name)));
  }

  FsResult<std::unique_ptr<StoreFileWriter>> open_write_at(const std::string& name, std::uint64_t offset) override {
    KW_DIR_CHECK(name);
    auto f = open_file(name, OpenAt::kWrite);
    if (!f) return std::unexpected(std::move(f).error());
    return std::unique_ptr<StoreFileWriter>(std::make_unique<FsWriter>(fs_, std::move(*f), offset, shown(name)));
  }

  FsResult<void> append_synced(const std::string& name, std::string_view bytes) override {
    KW_DIR_CHECK(name);
    bool created = false;
    auto f = open_file(name, OpenAt::kWrite);
    if (!f && f.error().code() == ENOENT) {
      f = open_file(name, OpenAt::kCreateExclusive);
      created = true;
    }
    if (!f) return std::unexpected(std::move(f).error());
    auto size = fs_.size(f->get());
    if (!size) return fs_fail(size.error(), "cannot stat", shown(name));
    FsWriter w(fs_, std::move(*f), *size, shown(name));
    if (auto r = w.write_all(bytes); !r) return r;
    if (auto r = w.sync(); !r) return r;
    if (created) return sync_parent(name);
    return {};
  }

  FsResult<void> write_atomic(const std::string& name, std::string_view bytes) override {
    KW_DIR_CHECK(name);
    if (name.empty()) return fs_fail(EINVAL, "cannot replace", shown(name));
    const std::string tmp = name + ".tmp";
    auto parent = open_parent(name);
    if (!parent) return std::unexpected(std::move(parent).error());
    const FileHandle at = parent->first->get();
    const std::string leaf = parent->second;
    const std::string tmp_leaf = leaf + ".tmp";
    if (auto gone = fs_.unlink_at(at, tmp_leaf); !gone && gone.error().code() != ENOENT) {
      return fs_fail(gone.error(), "cannot remove", shown(tmp));
    }
    auto f = fs_.open_at(at, tmp_leaf, OpenAt::kCreateExclusive);
    if (!f) return fs_fail(f.error(), "cannot create", shown(tmp));
    FsResult<void> r;
    {
      FsWriter w(fs_, Held(fs_, *f), 0, shown(tmp));
      r = w.write_all(bytes);
      if (r) r = w.sync();
    }
    if (r) {
      if (auto moved = fs_.rename_at(at, tmp_leaf, at, leaf, true); !moved) {
        r = fs_fail(moved.error(), "cannot rename", shown(tmp));
      }
    }
    if (!r) {
      (void)fs_.unlink_at(at, tmp_leaf);
      return r;
    }
    if (auto synced = fs_.sync_directory_at(at); !synced) {
      return fs_fail(synced.error(), "cannot sync", shown(std::string(parent_name(name))));
    }
    return {};
  }

  FsResult<void> rename(const std::string& from, const std::string& to) override {
    KW_DIR_CHECK(from);
    KW_DIR_CHECK(to);
    if (from.empty() || to.empty()) return fs_fail(EINVAL, "cannot rename", shown(from));
    auto a = open_parent(from);
    if (!a) return std::unexpected(std::move(a).error());
    auto b = open_parent(to);
    if (!b) return std::unexpected(std::move(b).error());
    auto st = fs_.stat_at(a->first->get(), a->second);
    if (!st) return fs_fail(st.error(), "cannot rename", shown(from));
    if (!*st) return fs_fail(ENOENT, "cannot rename", shown(from));
    const bool is_dir = (*st)->directory;
    if (!is_dir) {
      // Both names already lead to the file (a power loss kept a moved
      // name in both directories): rename(2) would leave both in place,
      // where the caller relies on `from` being gone.
      auto there = fs_.stat_at(b->first->get(), b->second);
      if (!there) return fs_fail(there.error(), "cannot rename", shown(from));
      if (*there && (*there)->device == (*st)->device && (*there)->inode == (*st)->inode) {
        if (auto r = fs_.unlink_at(a->first->get(), a->second); !r) return fs_fail(r.error(), "cannot rename", shown(from));
        return {};
      }
    }
    int failed = EXDEV;
    if (!renames_cross_devices_) {
      // A directory never replaces another: a plain rename would take an
      // empty one silently, so the no-replace form decides.
      auto moved = fs_.rename_at(a->first->get(), a->second, b->first->get(), b->second, !is_dir);
      if (moved) return {};
      failed = moved.error().code();
    }
    // A part of the store on another file system (a mount inside it): the
    // entry is copied beside the target and renamed there.
    if (failed == EXDEV) return rename_by_copy(from, to, is_dir);
    return fs_fail(failed, "cannot rename", shown(from));
  }

  FsResult<void> truncate(const std::string& name, std::uint64_t length) override {
    KW_DIR_CHECK(name);
    auto f = open_file(name, OpenAt::kWrite);
    if (!f) return std::unexpected(std::move(f).error());
    FsWriter w(fs_, std::move(*f), 0, shown(name));
    return w.truncate(length);
  }

  FsResult<void> remove_file(const std::string& name) override {
    KW_DIR_CHECK(name);
    auto parent = open_parent(name);
    if (!parent) return std::unexpected(std::move(parent).error());
    if (auto r = fs_.unlink_at(parent->first->get(), parent->second); !r) {
      return fs_fail(r.error(), "cannot remove", shown(name));
    }
    return {};
  }

  FsResult<void> remove_all(const std::string& name) override {
    KW_DIR_CHECK(name);
    if (name.empty()) {
      // The root itself: its entries, then the directory by its path.
      auto entries = list(name);
      if (!entries) return entries.error().code() == ENOENT ? FsResult<void>() : std::unexpected(entries.error());
      for (const DirListEntry& e : *entries) {
        if (auto r = remove_all(e.name); !r) return r;
      }
      auto above = fs_.open_directory(parent_directory(root_));
      if (!above) {
        if (above.error().code() == ENOENT) return {};
        return fs_fail(above.error(), "cannot remove", root_);
      }
      const Held held(fs_, *above);
      // The path leads elsewhere than the root held (it was swapped while
      // held): what it names now is someone else's, and stays.
      if (DirRef pin = pinned()) {
        auto mine = fs_.stat(pin->get());
        auto named = fs_.stat_at(held.get(), last_component(root_));
        if (!mine || !named || !*named || (*named)->device != mine->device || (*named)->inode != mine->inode) return {};
      }
      if (auto r = fs_.remove_directory_at(held.get(), last_component(root_)); !r && r.error().code() != ENOENT) {
        return fs_fail(r.error(), "cannot remove", root_);
      }
      return {};
    }
    auto parent = open_parent(name);
    if (!parent) {
      if (parent.error().code() == ENOENT || parent.error().code() == ENOTDIR) return {};
      return std::unexpected(std::move(parent).error());
    }
    auto r = remove_tree_at(parent->first->get(), parent->second, shown(name), 0);
    if (!r && r.error().code() == ENOENT) return {};
    return r;
  }

  FsResult<void> sync_dir(const std::string& name) override {
    KW_DIR_CHECK(name);
    auto dir = open_dir(name);
    if (!dir) return std::unexpected(std::move(dir).error());
    if (auto r = fs_.sync_directory_at((*dir)->get()); !r) return fs_fail(r.error(), "cannot sync", shown(name));
    return {};
  }

  FsResult<std::unique_ptr<DirLockGuard>> lock(LockMode mode) override {
    auto root = open_root();
    if (!root) return std::unexpected(std::move(root).error());
    const FileHandle at = (*root)->get();
    const char* file = mode == LockMode::kStore ? "LOCK" : "BACKUP";
    const auto refused = [&](const error::OsError& e, std::string_view what, std::string_view where) {
      if (e.code() == EMFILE) return fs_fail(EMFILE, "too many store locks held to lock", where);
      return fs_fail(e, what, where);
    };
    bool created = false;
    auto opened = fs_.open_to_lock_at(at, file, created);
    if (!opened) return refused(opened.error(), "cannot open", shown(file));
    auto guard = std::make_unique<FsLockGuard>(fs_, *opened);
    if (mode == LockMode::kStore) {
      // The store's lock proper is on the directory itself, which nobody
      // removes while the store is in it (LOCK can be deleted under a
      // live writer).
      auto own = fs_.open_directory_to_lock(at);
      if (!own) return refused(own.error(), "cannot open", root_);
      guard->set_dir(*own);
      auto granted = fs_.try_lock_directory(*own);
      if (!granted.has_value()) return fs_fail(granted.error(), "cannot lock", root_);
      if (!*granted) return nullptr;
    }
    if (mode == LockMode::kBackupShared) {
      if (auto r = fs_.lock_first_byte_shared(guard->file()); !r) return fs_fail(r.error(), "cannot lock", shown(file));
    } else {
      auto granted = fs_.try_lock_first_byte(guard->file());
      if (!granted.has_value()) return fs_fail(granted.error(), "cannot lock", shown(file));
      if (!*granted) return nullptr;
    }
    if (created) (void)fs_.sync_directory_at(at);
    if (mode == LockMode::kStore) {
      // From here on the store is reached through this handle, never
      // through its path again: a path swapped for a link to elsewhere
      // changes nothing for the open store.
      auto pin = fs_.open_directory_at(at, ".");
      if (!pin) return fs_fail(pin.error(), "cannot open", root_);
      auto held = std::make_shared<const Held>(fs_, *pin);
      const std::lock_guard lock(pin_->mu);
      if (!pin_->held) pin_->held = held;
      pin_->locked = true;
      guard->set_pin(pin_, std::move(held));
    }
    return std::unique_ptr<DirLockGuard>(std::move(guard));
  }

  std::unique_ptr<RootHold> hold_root() override {
    auto hold = std::make_unique<FsRootHold>(pin_);
    {
      const std::lock_guard lock(pin_->mu);
      if (pin_->holds++ > 0 || pin_->held) return hold;
    }
    // The path is followed this once: a root that is a link to a folder
    // is that folder for the whole operation.
    if (auto dir = fs_.open_directory(root_); dir) {
      auto held = std::make_shared<const Held>(fs_, *dir);
      const std::lock_guard lock(pin_->mu);
      if (!pin_->held) pin_->held = std::move(held);
      return hold;
    } else if (dir.error().code() != ENOENT) {
      // Not a folder (a file, a FIFO, a device) or not readable: the
      // operation's own checks refuse it, and nothing is held.
      return hold;
    }
    std::vector<std::string> rest{std::string(last_component(root_))};
    for (std::string at = parent_directory(root_);;) {
      auto dir = fs_.open_directory(at);
      if (dir) {
        auto anchor = std::make_shared<const Held>(fs_, *dir);
        const std::lock_guard lock(pin_->mu);
        if (!pin_->held && !pin_->anchor) {
          pin_->anchor = std::move(anchor);
          pin_->rest.assign(rest.rbegin(), rest.rend());
        }
        break;
      }
      const std::string up = parent_directory(at);
      if (dir.error().code() != ENOENT || up == at) break;
      rest.push_back(std::string(last_component(at)));
      at = up;
    }
    return hold;
  }

 private:
  FsResult<void> remove_tree_at(FileHandle parent, const std::string& leaf, const std::string& shown_name,
                                 int depth) {
    auto st = fs_.stat_at(parent, leaf);
    if (!st) return fs_fail(st.error(), "cannot stat", shown_name);
    if (!*st) return fs_fail(ENOENT, "cannot stat", shown_name);
    if (!(*st)->directory) {
      if (auto r = fs_.unlink_at(parent, leaf); !r) return fs_fail(r.error(), "cannot remove", shown_name);
      return {};
    }
    if (depth >= kMaxRemoveDepth) return fs_fail(ELOOP, "too deep to remove", shown_name);
    auto opened = fs_.open_directory_at(parent, leaf);
    if (!opened) return fs_fail(opened.error(), "cannot open", shown_name);
    const Held dir(fs_, *opened);
    auto names = fs_.list_at(dir.get());
    if (!names) return fs_fail(names.error(), "cannot list", shown_name);
    for (const std::string& n : *names) {
      if (auto r = remove_tree_at(dir.get(), n, shown_name + "/" + n, depth + 1); !r) return r;
    }
    if (auto r = fs_.remove_directory_at(parent, leaf); !r) return fs_fail(r.error(), "cannot remove", shown_name);
    return {};
  }

  FsResult<void> rename_by_copy(const std::string& from, const std::string& to, bool from_is_dir) {
    auto target = kind(to);
    if (!target) return std::unexpected(std::move(target).error());
    if (from_is_dir && *target == EntryKind::kDir) return fs_fail(EEXIST, "cannot rename", shown(from));
    const std::string parent(parent_name(to));
    const std::string tmp = (parent.empty() ? "" : parent + "/") + "tmp-xdev-" + std::string(last_component(to));
    // What a failed copy left is removed first.
    if (auto r = remove_all(tmp); !r) return r;
    if (auto r = copy_tree(from, tmp, 0); !r) return r;
    if (auto r = sync_dir(parent); !r) return r;
    auto a = open_parent(tmp);
    if (!a) return std::unexpected(std::move(a).error());
    if (auto moved = fs_.rename_at(a->first->get(), a->second, a->first->get(), last_component(to), true); !moved) {
      return fs_fail(moved.error(), "cannot rename", shown(tmp));
    }
    if (auto r = sync_dir(parent); !r) return r;
    if (auto r = remove_all(from); !r) return r;
    return sync_dir(std::string(parent_name(from)));
  }

  FsResult<void> copy_tree(const std::string& from, const std::string& to, int depth) {
    auto k = kind(from);
    if (!k) return std::unexpected(std::move(k).error());
    if (*k == EntryKind::kMissing) return fs_fail(ENOENT, "cannot copy", shown(from));
    if (*k == EntryKind::kFile) {
      auto in = open_read(from);
      if (!in) return std::unexpected(std::move(in).error());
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
    return sync_dir(to);
  }

  std::string shown(std::string_view name) const {
    return name.empty() ? root_ : root_ + "/" + std::string(name);
  }
  static std::string_view parent_name(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  }

  DirRef pinned() const {
    const std::lock_guard lock(pin_->mu);
    return pin_->held;
  }

  FsResult<void> make_root() const {
    if (root_.empty()) return fs_fail(EINVAL, "cannot create", root_);
    if (pinned()) return {};
    if (auto r = make_held_root(); !r || pinned()) return r;
    for (std::size_t at = 1; at <= root_.size(); ++at) {
      if (at != root_.size() && root_[at] != '/') continue;
      const std::string prefix = root_.substr(0, at);
      if (auto st = fs_.stat_path(prefix); st && *st) continue;
      // A directory made here lasts only once its parent's entry does.
      const std::string parent = prefix.substr(0, std::max<std::size_t>(prefix.rfind('/'), 1));
      auto opened = fs_.open_directory(parent);
      if (!opened) return fs_fail(opened.error(), "cannot open", parent);
      const Held dir(fs_, *opened);
      if (auto made = fs_.make_directory_at(dir.get(), last_component(prefix)); !made) {
        if (made.error().code() == EEXIST) continue;
        return fs_fail(made.error(), "cannot create", prefix);
      }
      if (auto synced = fs_.sync_directory_at(dir.get()); !synced) return fs_fail(synced.error(), "cannot sync", parent);
    }
    return {};
  }

  // Under a hold whose root was not there: the components below the anchor
  // made (or found) from its handle, never following a link, and the last
  // one pinned as the root. Nothing without such a hold.
  FsResult<void> make_held_root() const {
    DirRef at;
    std::vector<std::string> rest;
    {
      const std::lock_guard lock(pin_->mu);
      if (pin_->holds == 0 || !pin_->anchor) return {};
      at = pin_->anchor;
      rest = pin_->rest;
    }
    for (const std::string& part : rest) {
      auto made = fs_.make_directory_at(at->get(), part);
      if (!made && made.error().code() != EEXIST) return fs_fail(made.error(), "cannot create", root_);
      // Opened before the sync, so that the folder made is the one held: a
      // link put in its place meanwhile is refused, never entered.
      auto next = fs_.open_directory_at(at->get(), part);
      if (!next) return fs_fail(next.error(), "cannot open", root_);
      auto opened = std::make_shared<const Held>(fs_, *next);
      if (made) {
        if (auto synced = fs_.sync_directory_at(at->get()); !synced) return fs_fail(synced.error(), "cannot sync", root_);
      }
      at = std::move(opened);
    }
    const std::lock_guard lock(pin_->mu);
    if (!pin_->held) pin_->held = std::move(at);
    pin_->anchor.reset();
    pin_->rest.clear();
    return {};
  }

  FsResult<DirRef> open_root() const {
    if (DirRef pin = pinned()) return pin;
    auto dir = fs_.open_directory(root_);
    if (!dir) return fs_fail(dir.error(), "cannot open", root_);
    return std::make_shared<const Held>(fs_, *dir);
  }

  // The directory holding `name` and its last component (empty for the root).
  FsResult<std::pair<DirRef, std::string>> open_parent(std::string_view name) const {
    auto root = open_root();
    if (!root) return std::unexpected(std::move(root).error());
    if (name.empty()) return std::pair{std::move(*root), std::string()};
    DirRef at = std::move(*root);
    const auto parts = components(name);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto next = fs_.open_directory_at(at->get(), parts[i]);
      if (!next) return fs_fail(next.error(), "cannot open", shown(name));
      at = std::make_shared<const Held>(fs_, *next);
    }
    return std::pair{std::move(at), std::string(parts.back())};
  }

  FsResult<DirRef> open_dir(std::string_view name) const {
    auto parent = open_parent(name);
    if (!parent) return std::unexpected(std::move(parent).error());
    if (parent->second.empty()) return std::move(parent->first);
    auto dir = fs_.open_directory_at(parent->first->get(), parent->second);
    if (!dir) return fs_fail(dir.error(), "cannot open", shown(name));
    return std::make_shared<const Held>(fs_, *dir);
  }

  FsResult<Held> open_file(std::string_view name, OpenAt how) const {
    auto parent = open_parent(name);
    if (!parent) return std::unexpected(std::move(parent).error());
    if (parent->second.empty()) return fs_fail(EISDIR, "cannot open", shown(name));
    auto f = fs_.open_at(parent->first->get(), parent->second, how);
    if (!f) return fs_fail(f.error(), "cannot open", shown(name));
    return Held(fs_, *f);
  }

  FsResult<void> sync_parent(std::string_view name) const {
    auto parent = open_parent(name);
    if (!parent) return std::unexpected(std::move(parent).error());
    if (auto r = fs_.sync_directory_at(parent->first->get()); !r) {
      return fs_fail(r.error(), "cannot sync", shown(parent_name(name)));
    }
    return {};
  }

  FileSystem& fs_;
  std::string root_;
  bool renames_cross_devices_;
  // The root as the store's lock found it, while that lock is held.
  std::shared_ptr<RootPin> pin_ = std::make_shared<RootPin>();
};

}  // namespace

std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  std::string rest = path;
  while (rest.starts_with("./")) rest.erase(0, 2);
  if (rest == ".") return cwd;
  return cwd == "/" ? "/" + rest : cwd + "/" + rest;
}

namespace {

std::string normal_root(const std::string& root) {
  std::string r = absolute_path(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace

std::shared_ptr<StoreDir> make_fs_dir(const std::string& root, FileSystem& fs) {
  return std::make_shared<FsDir>(fs, normal_root(root));
}

std::shared_ptr<StoreDir> make_fs_dir_crossing_devices_for_testing(const std::string& root, FileSystem& fs) {
  return std::make_shared<FsDir>(fs, normal_root(root), true);
}

}  // namespace knotwarden::persist
