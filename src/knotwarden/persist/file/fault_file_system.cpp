/*
 * Stands in for a disk in two ways, so that code written against FileSystem can be driven through
 * failures. FaultyFileSystem passes its calls on to inner_ and, at a chosen operation or path,
 * returns an error, cuts a write short or runs a callback first. CrashFileSystem keeps a whole
 * tree in memory, with each node in two states, as it is now and as of its last sync. Calls alter
 * the present state, syncs copy it to the durable one, and crash() falls back to the durable one,
 * perhaps with part of a torn write added. Changes are counted against an optional budget, past
 * which the calls fail as if the power were off; a typical run seeds, sets the budget, works until
 * the calls fail, crashes and then reopens. Each class guards its bookkeeping with one mutex.
 */
#include "knotwarden/persist/file/fault_file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "knotwarden/base/os/confined_dir.hpp"
#include "knotwarden/base/os/native_thread.hpp"

namespace knotwarden::persist {

namespace {

// Puts the errno text behind a fixed prefix, so a failure made up here can be told from a real one
// in a log.
std::unexpected<error::OsError> injected(int code) {
  return std::unexpected(error::OsError(code, std::string("injected: ") + base::os::errno_text(code)));
}

// An empty name or "." means the directory itself. "a" and "b" give "a/b", "/" and "b" give "/b",
// and an empty dir gives the bare name, which is what a handle with no known path comes to.
std::string joined(const std::string& dir, std::string_view name) {
  if (name.empty() || name == ".") return dir;
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The open modes that may alter the tree. Both classes treat these as changes and the other modes
// as reads.
bool creates(FileSystem::OpenAt how) {
  return how == FileSystem::OpenAt::kCreateExclusive || how == FileSystem::OpenAt::kCreateOrEmpty;
}

}  // namespace

// ---- FaultyFileSystem ---------------------------------------------------------

void FaultyFileSystem::fail(FsOp op, std::uint64_t nth, int code, bool short_write) {
  const std::lock_guard lock(mu_);
  op_ = op;
  nth_ = nth;
  code_ = code;
  short_ = short_write;
  action_ = nullptr;
  seen_ = 0;
  fired_ = false;
}
void FaultyFileSystem::act(FsOp op, std::uint64_t nth, std::function<void()> action) {
  // fail() takes mu_ itself, so it has to run before the lock below. It also clears action_, which
  // is why the callback is stored after it.
  fail(op, nth, 0);
  const std::lock_guard lock(mu_);
  action_ = std::move(action);
}
bool FaultyFileSystem::fired() const {
  const std::lock_guard lock(mu_);
  return fired_;
}
std::string FaultyFileSystem::fired_on() const {
  const std::lock_guard lock(mu_);
  return fired_on_;
}
// Unlike the fault armed by fail(), this one does not wear out: reads that match the path keep
// failing until it is set again. A code of 0 turns it off.
void FaultyFileSystem::fail_reads(std::string path, int code) {
  const std::lock_guard lock(mu_);
  read_fault_path_ = std::move(path);
  read_fault_code_ = code;
}
std::uint64_t FaultyFileSystem::last_write_offset() const {
  const std::lock_guard lock(mu_);
  return last_write_offset_;
}
std::string FaultyFileSystem::last_write_start() const {
  const std::lock_guard lock(mu_);
  return last_write_start_;
}

// Decides whether this operation is the armed one. An error returned here means the caller must
// fail; nullopt means it goes on, which is also the answer after a callback has run.
std::optional<error::OsError> FaultyFileSystem::trip(FsOp op, const std::string& path) {
  std::function<void()> action;
  {
    const std::lock_guard lock(mu_);
    // The test of fired_ makes the fault strike once. Operations of another kind return before the
    // count, so nth_ counts matching ones only.
    if (!op_ || *op_ != op || fired_) return std::nullopt;
    if (++seen_ != nth_) return std::nullopt;
    fired_ = true;
    fired_on_ = path;
    if (!action_) return error::OsError(code_, std::string("injected: ") + base::os::errno_text(code_));
    // Moved out so that it can be called after the lock is gone. The callback may then use this
    // file system itself without deadlock, and since fired_ is already set, its own calls do not
    // set it off again.
    action = std::move(action_);
  }
  action();
  return std::nullopt;
}

// Compares the path as text, so the fault must be spelled just as the file was opened: "a/b" does
// not match "./a/b". Handle calls get here with the path that track() noted.
std::optional<error::OsError> FaultyFileSystem::read_fault(const std::string& path) const {
  const std::lock_guard lock(mu_);
  if (read_fault_code_ == 0 || path != read_fault_path_) return std::nullopt;
  return error::OsError(read_fault_code_, "injected read failure on '" + path + "'");
}

// Handles that were not opened through track(), or are closed by now, give an empty path, not an
// error.
std::string FaultyFileSystem::path_of(FileHandle f) const {
  const std::lock_guard lock(mu_);
  const auto it = paths_.find(f);
  return it == paths_.end() ? std::string() : it->second;
}
std::string FaultyFileSystem::path_at(FileHandle dir, std::string_view name) const {
  return joined(path_of(dir), name);
}

// Notes the path of a handle that was opened, so that later calls on it can be matched and
// reported by path. A failed open passes through with nothing noted. An old entry under the same
// handle number is overwritten.
template <typename R>
R FaultyFileSystem::track(R opened, std::string path) {
  if (opened) {
    const std::lock_guard lock(mu_);
    paths_[*opened] = std::move(path);
  }
  return opened;
}

FsResult<FileHandle> FaultyFileSystem::create_exclusive(const std::string& path) {
  if (auto e = trip(FsOp::kCreate, path)) return std::unexpected(std::move(*e));
  return track(inner_.create_exclusive(path), path);
}
FsResult<FileHandle> FaultyFileSystem::open_for_reading(const std::string& path) {
  if (auto e = read_fault(path)) return std::unexpected(std::move(*e));
  return track(inner_.open_for_reading(path), path);
}
FsResult<FileHandle> FaultyFileSystem::open_for_update(const std::string& path) {
  if (auto e = read_fault(path)) return std::unexpected(std::move(*e));
  return track(inner_.open_for_update(path), path);
}
// Neither trip() nor read_fault() is asked here, so opening a lock file goes straight to inner_.
FsResult<FileHandle> FaultyFileSystem::open_to_lock(const std::string& path) {
  return track(inner_.open_to_lock(path), path);
}
// When the armed fault strikes, the write fails, with nothing written or, if short_ is set, with
// its first half passed on. Otherwise the write is noted and passed on whole.
FsResult<void> FaultyFileSystem::write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) {
  if (auto e = trip(FsOp::kWrite, path_of(f))) {
    bool half = false;
    {
      const std::lock_guard lock(mu_);
      half = short_;
    }
    if (half) {
      // Half is rounded down: of 5 bytes 2 land, of 1 byte none. Should this half fail for real,
      // the caller gets that error in place of the injected one.
      auto landed = inner_.write_at(f, offset, bytes.substr(0, bytes.size() / 2));
      if (!landed) return landed;
    }
    return std::unexpected(std::move(*e));
  }
  {
    const std::lock_guard lock(mu_);
    // Noting stops once the fault has fired, whatever kind of operation it struck, so the two
    // fields keep showing the last write that went by before it. They are set ahead of the inner
    // call and thus also cover a write that inner_ refuses. At most 64 bytes of the data are kept.
    if (!fired_) {
      last_write_offset_ = offset;
      last_write_start_.assign(bytes.substr(0, std::min<std::size_t>(bytes.size(), 64)));
    }
  }
  return inner_.write_at(f, offset, bytes);
}
FsResult<std::size_t> FaultyFileSystem::read_at(FileHandle f, std::uint64_t offset, char* out, std::size_t n) {
  if (auto e = read_fault(path_of(f))) return std::unexpected(std::move(*e));
  return inner_.read_at(f, offset, out, n);
}
FsResult<std::uint64_t> FaultyFileSystem::size(FileHandle f) {
  if (auto e = read_fault(path_of(f))) return std::unexpected(std::move(*e));
  return inner_.size(f);
}
FsResult<void> FaultyFileSystem::sync(FileHandle f) {
  if (auto e = trip(FsOp::kSync, path_of(f))) return std::unexpected(std::move(*e));
  // Makes syncs slow on purpose, after the fault check, so an injected failure returns without the
  // wait. With fast_cpu_ below 0 every sync sleeps; otherwise a thread running on that CPU skips
  // the sleep. Both values are atomics and are read without mu_.
  if (const std::int64_t us = sync_delay_us_.load(std::memory_order_relaxed); us > 0) {
    const int fast = fast_cpu_.load(std::memory_order_relaxed);
    if (fast < 0 || base::os::current_cpu() != fast) std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
  return inner_.sync(f);
}
FsResult<void> FaultyFileSystem::truncate(FileHandle f, std::uint64_t length) {
  if (auto e = trip(FsOp::kTruncate, path_of(f))) return std::unexpected(std::move(*e));
  return inner_.truncate(f, length);
}
FsResult<void> FaultyFileSystem::close(FileHandle f) {
  // The path is looked up here because the entry is erased just below. Erasing comes before the
  // inner close: once that returns, the same handle number may be given out again, and a late
  // erase would drop the new file's path.
  auto e = trip(FsOp::kClose, path_of(f));
  {
    const std::lock_guard lock(mu_);
    paths_.erase(f);
  }
  // The handle is released all the same, as close(2) does.
  auto closed = inner_.close(f);
  if (e) return std::unexpected(std::move(*e));
  return closed;
}
// Matched and reported under the old name, while link() reports the new one.
FsResult<void> FaultyFileSystem::rename(const std::string& from, const std::string& to) {
  if (auto e = trip(FsOp::kRename, from)) return std::unexpected(std::move(*e));
  return inner_.rename(from, to);
}
FsResult<void> FaultyFileSystem::link(const std::string& from, const std::string& to) {
  if (auto e = trip(FsOp::kLink, to)) return std::unexpected(std::move(*e));
  return inner_.link(from, to);
}
FsResult<void> FaultyFileSystem::unlink(const std::string& path) {
  if (auto e = trip(FsOp::kUnlink, path)) return std::unexpected(std::move(*e));
  return inner_.unlink(path);
}
FsResult<void> FaultyFileSystem::sync_directory(const std::string& dir) {
  if (auto e = trip(FsOp::kSyncDir, dir)) return std::unexpected(std::move(*e));
  return inner_.sync_directory(dir);
}
FsResult<std::vector<std::string>> FaultyFileSystem::list(const std::string& dir) {
  if (auto e = read_fault(dir)) return std::unexpected(std::move(*e));
  return inner_.list(dir);
}
FsResult<std::optional<FileSystem::PathStat>> FaultyFileSystem::stat_path(const std::string& path) {
  if (auto e = read_fault(path)) return std::unexpected(std::move(*e));
  return inner_.stat_path(path);
}
// Answers to kOpenDir and not to the read fault. The variant below, which opens relative to a
// handle, answers to neither.
FsResult<FileHandle> FaultyFileSystem::open_directory(const std::string& path) {
  if (auto e = trip(FsOp::kOpenDir, path)) return std::unexpected(std::move(*e));
  return track(inner_.open_directory(path), path);
}
FsResult<FileHandle> FaultyFileSystem::open_directory_at(FileHandle dir, std::string_view name) {
  return track(inner_.open_directory_at(dir, name), path_at(dir, name));
}
// A mode that may create counts as kCreate, any other is checked as a read. The two do not mix: a
// read fault on this path leaves a creating open alone.
FsResult<FileHandle> FaultyFileSystem::open_at(FileHandle dir, std::string_view name, OpenAt how) {
  const std::string path = path_at(dir, name);
  if (creates(how)) {
    if (auto e = trip(FsOp::kCreate, path)) return std::unexpected(std::move(*e));
  } else if (auto e = read_fault(path)) {
    return std::unexpected(std::move(*e));
  }
  return track(inner_.open_at(dir, name, how), path);
}
// With an empty name path_at() yields the directory's own path, so a read fault set on the
// directory applies.
FsResult<std::optional<FileSystem::PathStat>> FaultyFileSystem::stat_at(FileHandle dir, std::string_view name) {
  if (auto e = read_fault(path_at(dir, name))) return std::unexpected(std::move(*e));
  return inner_.stat_at(dir, name);
}
FsResult<std::vector<std::string>> FaultyFileSystem::list_at(FileHandle dir) {
  if (auto e = read_fault(path_of(dir))) return std::unexpected(std::move(*e));
  return inner_.list_at(dir);
}
// Counted together with file creation under kCreate, so nth must allow for both. In the same way
// remove_directory_at() shares kUnlink with unlink_at().
FsResult<void> FaultyFileSystem::make_directory_at(FileHandle dir, std::string_view name) {
  if (auto e = trip(FsOp::kCreate, path_at(dir, name))) return std::unexpected(std::move(*e));
  return inner_.make_directory_at(dir, name);
}
FsResult<void> FaultyFileSystem::rename_at(FileHandle from_dir, std::string_view from, FileHandle to_dir,
                                           std::string_view to, bool replace) {
  if (auto e = trip(FsOp::kRename, path_at(from_dir, from))) return std::unexpected(std::move(*e));
  return inner_.rename_at(from_dir, from, to_dir, to, replace);
}
FsResult<void> FaultyFileSystem::unlink_at(FileHandle dir, std::string_view name) {
  if (auto e = trip(FsOp::kUnlink, path_at(dir, name))) return std::unexpected(std::move(*e));
  return inner_.unlink_at(dir, name);
}
FsResult<void> FaultyFileSystem::remove_directory_at(FileHandle dir, std::string_view name) {
  if (auto e = trip(FsOp::kUnlink, path_at(dir, name))) return std::unexpected(std::move(*e));
  return inner_.remove_directory_at(dir, name);
}
FsResult<void> FaultyFileSystem::sync_directory_at(FileHandle dir) {
  if (auto e = trip(FsOp::kSyncDir, path_of(dir))) return std::unexpected(std::move(*e));
  return inner_.sync_directory_at(dir);
}
FsResult<FileHandle> FaultyFileSystem::open_to_lock_at(FileHandle dir, std::string_view name, bool& created) {
  return track(inner_.open_to_lock_at(dir, name, created), path_at(dir, name));
}
// The new handle stands for the same directory, so it is tracked under the same path as dir.
FsResult<FileHandle> FaultyFileSystem::open_directory_to_lock(FileHandle dir) {
  return track(inner_.open_directory_to_lock(dir), path_of(dir));
}

// ---- CrashFileSystem ----------------------------------------------------------

namespace {

// The same values as S_IFREG and S_IFDIR, in octal.
constexpr std::uint32_t kRegularType = 0100000;
constexpr std::uint32_t kDirectoryType = 0040000;

// One file or directory. Nodes are shared: a hard link is a second entry to the same node, and a
// renamed file may sit under its new name in live and its old one in durable until the directories
// are synced. Which of the members are used depends on dir.
struct Node {
  bool dir = false;
  std::uint64_t id = 0;
  // A directory's entries now and as of its last sync.
  std::map<std::string, std::shared_ptr<Node>> live;
  std::map<std::string, std::shared_ptr<Node>> durable;
  // A file's bytes now and as of its last sync.
  std::string bytes;
  std::string synced;
  // Where `bytes` may differ from `synced` (start -> end, disjoint): a
  // sync copies only these, since a store's file syncs after every commit
  // and copying all of it each time made the fault sweeps quadratic.
  std::map<std::uint64_t, std::uint64_t> changed;
  // The latest write since the last sync, as offset and data. It is the one write of which a crash
  // may leave a part; earlier unsynced ones are lost whole.
  std::optional<std::pair<std::uint64_t, std::string>> in_flight;

  // Adds [from, to) and keeps the ranges sorted, disjoint and not even touching. With 0-10 and
  // 20-30 present, adding 10-20 meets both ends and leaves the single range 0-30. An empty range
  // is dropped.
  void mark_changed(std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    // Merged with every range that touches [from, to).
    auto it = changed.upper_bound(from);
    // upper_bound() finds the first range starting after from, but the one before it may reach up
    // to from or beyond and then has to be merged too.
    if (it != changed.begin() && std::prev(it)->second >= from) --it;
    while (it != changed.end() && it->first <= to) {
      from = std::min(from, it->first);
      to = std::max(to, it->second);
      it = changed.erase(it);
    }
    changed.emplace(from, to);
  }
};

// What one handle refers to. Two opens of a file share the node, but each has its own direct flag.
// The pointer keeps an unlinked file alive while it is open.
struct OpenNode {
  std::shared_ptr<Node> node;
  bool direct = false;
};

// Splits at slashes and drops empty parts and ".", so "/a//./b" gives a and b, while "", "/" and
// "." give nothing, which means the root. Absolute and relative paths thus come to the same. ".."
// stays as an ordinary name and does not lead upwards.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// Tells whether name is a single entry of a directory, as the calls relative to a handle want it:
// no slash, not empty, and neither "." nor "..".
bool is_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}


}  // namespace

// All of the in-memory disk. The methods here take no lock: the callers in CrashFileSystem hold mu
// for the whole call, so a check and the change that follows it are one step for other threads.
struct CrashFileSystem::State {
  mutable std::mutex mu;
  std::condition_variable lock_released;
  std::shared_ptr<Node> root = std::make_shared<Node>();
  std::uint64_t next_id = 2;
  std::map<FileHandle, OpenNode> open;
  // Only ever goes up, even across a crash, so an old handle is answered with EBADF and never
  // names a newer file.
  FileHandle next_handle = 3;
  // The value of `changes` at which the power goes off; empty means it stays on.
  std::optional<std::uint64_t> budget;
  std::uint64_t changes = 0;
  std::optional<std::uint64_t> tear_keep;
  // Locks: the holder handle of each exclusive one, the holders of shared
  // ones, and of directory locks.
  std::map<const Node*, FileHandle> exclusive;
  std::map<const Node*, std::set<FileHandle>> shared;
  std::map<const Node*, FileHandle> dir_locks;

  State() { root->dir = true; }

  std::shared_ptr<Node> make(bool dir) {
    auto n = std::make_shared<Node>();
    n->dir = dir;
    n->id = next_id++;
    return n;
  }

  // Reads ask only this, so they fail when the power is off but are not counted.
  std::optional<error::OsError> off() const {
    if (budget && changes >= *budget) return error::OsError(EIO, "the power is off");
    return std::nullopt;
  }
  // Counts one change, a refused one too (so that a run the power cut
  // short shows more changes than it was allowed); fails once the power is
  // off.
  std::optional<error::OsError> change() {
    // The state is taken before counting: with a budget of 3 the changes at counts 0, 1 and 2
    // pass, and the fourth fails and brings the count to 4.
    auto e = off();
    ++changes;
    return e;
  }

  // For a change refused before it could start: counted all the same.
  std::optional<error::OsError> refused_change() {
    auto e = off();
    // Counts only when the power is off. With it on, the operation goes on to its own change(),
    // and counting here as well would charge it twice; if it then fails for a reason such as
    // ENOENT, it costs nothing.
    if (e) ++changes;
    return e;
  }

  // Walks the present tree from the root. A file in the middle of the path gives ENOTDIR, a
  // missing entry ENOENT, and a path with no components the root itself.
  std::expected<std::shared_ptr<Node>, int> resolve(std::string_view path) const {
    std::shared_ptr<Node> at = root;
    for (const std::string& part : components_of(path)) {
      if (!at->dir) return std::unexpected(ENOTDIR);
      const auto it = at->live.find(part);
      if (it == at->live.end()) return std::unexpected(ENOENT);
      at = it->second;
    }
    return at;
  }
  // The directory holding `path` and the name there.
  std::expected<std::pair<std::shared_ptr<Node>, std::string>, int> parent(std::string_view path) const {
    auto parts = components_of(path);
    // The root has no name in any directory, so it cannot be created, renamed or removed.
    if (parts.empty()) return std::unexpected(EBUSY);
    std::string leaf = std::move(parts.back());
    parts.pop_back();
    std::shared_ptr<Node> at = root;
    for (const std::string& part : parts) {
      const auto it = at->live.find(part);
      if (it == at->live.end()) return std::unexpected(ENOENT);
      at = it->second;
      if (!at->dir) return std::unexpected(ENOTDIR);
    }
    // The leaf is not looked up: whether it has to exist is for the caller to decide.
    return std::pair{at, std::move(leaf)};
  }
  std::expected<std::shared_ptr<Node>, int> handle(FileHandle f) const {
    const auto it = open.find(f);
    if (it == open.end()) return std::unexpected(EBADF);
    return it->second.node;
  }
  std::expected<std::shared_ptr<Node>, int> dir_handle(FileHandle f) const {
    auto n = handle(f);
    if (n && !(*n)->dir) return std::unexpected(ENOTDIR);
    return n;
  }
  // Each call gives a new handle with direct I/O off, also for a node that is open already.
  FileHandle hand_out(std::shared_ptr<Node> n) {
    open[next_handle] = OpenNode{std::move(n), false};
    return next_handle++;
  }

  // The file `name` in `dir` opened as `how` asks.
  std::expected<FileHandle, int> open_in(const std::shared_ptr<Node>& dir, const std::string& name, OpenAt how,
                                         std::optional<error::OsError>& failed) {
    const auto it = dir->live.find(name);
    if (it != dir->live.end()) {
      // The checks come before change(), so an open refused here does not use up any of the
      // budget.
      if (how == OpenAt::kCreateExclusive) return std::unexpected(EEXIST);
      if (it->second->dir) return std::unexpected(EISDIR);
      if (how == OpenAt::kCreateOrEmpty) {
        // `failed` carries the full power error out to the caller, which looks at it before the
        // plain code returned beside it.
        if ((failed = change())) return std::unexpected(EIO);
        // Only the present bytes go. The synced ones stay until the next sync, so after a crash
        // the old contents are back.
        it->second->mark_changed(0, it->second->bytes.size());
        it->second->bytes.clear();
      }
      return hand_out(it->second);
    }
    if (how == OpenAt::kRead || how == OpenAt::kWrite) return std::unexpected(ENOENT);
    if ((failed = change())) return std::unexpected(EIO);
    auto n = make(false);
    // The entry is in live alone. Until the directory is synced a crash loses the file, even if
    // its own bytes were synced.
    dir->live.emplace(name, n);
    return hand_out(std::move(n));
  }

  static bool empty_dir(const Node& n) { return n.dir && n.live.empty(); }

  // A rename of `from` in `a` to `to` in `b`, as rename(2) has it.
  int move(const std::shared_ptr<Node>& a, const std::string& from, const std::shared_ptr<Node>& b,
           const std::string& to, bool replace) {
    // Works on live in both directories, so each needs its own sync to make the rename last. If
    // only the new directory was synced, a crash shows the file under both names; if only the old
    // one was, under neither.
    const auto it = a->live.find(from);
    if (it == a->live.end()) return ENOENT;
    const auto target = b->live.find(to);
    if (target != b->live.end()) {
      // Both names lead to the same node, as with hard links. As rename(2) has it, this succeeds
      // and leaves both names; no change is counted.
      if (target->second == it->second) return 0;
      if (!replace) return EEXIST;
      if (it->second->dir && !target->second->dir) return ENOTDIR;
      if (!it->second->dir && target->second->dir) return EISDIR;
      if (target->second->dir && !empty_dir(*target->second)) return ENOTEMPTY;
    }
    if (auto e = change()) return EIO;
    // Copied before the erase, which ends the iterator and the old entry's hold on the node.
    auto node = it->second;
    a->live.erase(it);
    b->live[to] = std::move(node);
    return 0;
  }

  // Gives a file the contents it has after a crash: the synced bytes, with part of the last
  // unsynced write laid over them. By default a write of sectors 2 to 5 has keep = 4 / 2 = 2, so 2
  // and 3 land, 4 holds garbage and 5 stays as synced.
  void tear(Node& n) const {
    std::string kept = n.synced;
    // A write that starts past the synced end never lands: the file's
    // length would have to have grown over a gap no sync ever wrote.
    if (n.in_flight && n.in_flight->first <= kept.size()) {
      const auto& [offset, data] = *n.in_flight;
      const std::uint64_t end = offset + data.size();
      const std::uint64_t first = offset / kSector;
      // Taking end - 1 keeps a write that stops exactly on a sector boundary from counting the
      // sector after it. An empty write has no sectors, and the lines below then alter nothing.
      const std::uint64_t sectors = data.empty() ? 0 : (end - 1) / kSector - first + 1;
      // A tear_keep larger than the write is capped, and the write then lands whole with no
      // garbage. A write within one sector gets 1 / 2 = 0 by default, so all of it turns to
      // garbage.
      const std::uint64_t keep = tear_keep ? std::min(*tear_keep, sectors) : sectors / 2;
      // The sectors before the torn one land whole; the torn one holds
      // garbage where the write was to go; nothing after it arrives.
      const std::uint64_t landed = std::min(end, std::max(offset, (first + keep) * kSector));
      const std::uint64_t torn =
          keep == sectors ? landed : std::min(end, (first + keep + 1) * kSector);
      // The file grows only up to the end of the torn part, not to the full length the write would
      // have given it.
      if (kept.size() < torn) kept.resize(torn, '\0');
      // `landed` is never below offset, even when the write starts inside a sector and that
      // sector's start lies before it, so the length cannot wrap around.
      std::memcpy(kept.data() + offset, data.data(), landed - offset);
      // torn_byte() depends on the offset alone, so a repeated run leaves the same garbage: at
      // offset 0 it is 0xA5 ^ 7 = 0xA2.
      for (std::uint64_t at = landed; at < torn; ++at) kept[at] = torn_byte(at);
    }
    // Both states are now equal and nothing is pending, so a second crash straight after this one
    // changes nothing.
    n.bytes = kept;
    n.synced = std::move(kept);
    n.changed.clear();
    n.in_flight.reset();
  }
  // Takes a directory back to its synced entries and then goes down through those. Entries made
  // since the last sync vanish with their nodes, and removed ones return. `seen` keeps a node with
  // several names from being handled more than once.
  void restore(Node& n, std::set<const Node*>& seen) const {
    if (!seen.insert(&n).second) return;
    if (!n.dir) {
      tear(n);
      return;
    }
    n.live = n.durable;
    for (auto& [name, child] : n.live) restore(*child, seen);
  }

  // Locks belong to a handle, not to the file, so closing one leaves those held through another
  // handle in place. The wake-up lets waiters in lock_first_byte_shared() look again.
  void release_locks_of(FileHandle f) {
    for (auto it = exclusive.begin(); it != exclusive.end();) it = it->second == f ? exclusive.erase(it) : std::next(it);
    for (auto it = dir_locks.begin(); it != dir_locks.end();) it = it->second == f ? dir_locks.erase(it) : std::next(it);
    for (auto it = shared.begin(); it != shared.end();) {
      it->second.erase(f);
      it = it->second.empty() ? shared.erase(it) : std::next(it);
    }
    lock_released.notify_all();
  }

  // The directory `path`, made (durable) with every missing one above it.
  std::shared_ptr<Node> seed_dir(std::string_view path) {
    std::shared_ptr<Node> at = root;
    for (const std::string& part : components_of(path)) {
      auto it = at->live.find(part);
      if (it == at->live.end()) {
        auto made = make(true);
        at->live[part] = made;
        at->durable[part] = made;
        at = std::move(made);
      } else {
        at = it->second;
      }
    }
    return at;
  }
};

namespace {

std::unexpected<error::OsError> fs_refusal(int code, std::string_view op, std::string_view path) {
  return path_error(code, op, path);
}

}  // namespace

CrashFileSystem::CrashFileSystem() : s_(std::make_unique<State>()) {}
// Neither zeros (which a reader may take for space laid ahead) nor the
// bytes that were being written.
char CrashFileSystem::torn_byte(std::uint64_t at) { return static_cast<char>(0xA5 ^ ((at * 131 + 7) & 0xFF)); }
CrashFileSystem::~CrashFileSystem() = default;

// Puts a file in place as if it had been written and synced long ago: it survives a crash, counts
// as no change and works with the power off. A file already under that name is replaced by a new
// node, while its open handles keep the old one.
void CrashFileSystem::seed(const std::string& path, std::string bytes) {
  const std::lock_guard lock(s_->mu);
  const std::string dir = parent_directory(path);
  auto at = s_->seed_dir(dir == "." ? std::string_view() : std::string_view(dir));
  const auto parts = components_of(path);
  if (parts.empty()) return;
  auto n = s_->make(false);
  n->bytes = bytes;
  n->synced = std::move(bytes);
  at->live[parts.back()] = n;
  at->durable[parts.back()] = n;
}
void CrashFileSystem::seed_directory(const std::string& path) {
  const std::lock_guard lock(s_->mu);
  (void)s_->seed_dir(path);
}
// n is measured against the total since construction, not from this call. With changes() at 10, a
// value of 12 lets two more through.
void CrashFileSystem::power_off_after(std::optional<std::uint64_t> n) {
  const std::lock_guard lock(s_->mu);
  s_->budget = n;
}
std::uint64_t CrashFileSystem::changes() const {
  const std::lock_guard lock(s_->mu);
  return s_->changes;
}
// Sets how many sectors of a torn write land whole; empty means half of them. The setting outlives
// a crash.
void CrashFileSystem::tear_keeping(std::optional<std::uint64_t> sectors) {
  const std::lock_guard lock(s_->mu);
  s_->tear_keep = sectors;
}
// Falls back to the durable state and turns the power on again. All handles and locks are gone,
// and threads waiting for a lock wake to find their handle closed. The count of changes is not
// reset, so a later budget must allow for it.
void CrashFileSystem::crash() {
  const std::lock_guard lock(s_->mu);
  std::set<const Node*> seen;
  s_->restore(*s_->root, seen);
  s_->open.clear();
  s_->exclusive.clear();
  s_->shared.clear();
  s_->dir_locks.clear();
  s_->budget.reset();
  s_->lock_released.notify_all();
}
// Looks at the present contents without a handle and without asking for power, so it also works
// between the power cut and crash(). A missing path and a directory both give nullopt.
std::optional<std::string> CrashFileSystem::read_file(const std::string& path) const {
  const std::lock_guard lock(s_->mu);
  auto n = s_->resolve(path);
  if (!n || (*n)->dir) return std::nullopt;
  return (*n)->bytes;
}

FsResult<FileHandle> CrashFileSystem::create_exclusive(const std::string& path) {
  const std::lock_guard lock(s_->mu);
  // Asked first, so that with the power off the caller gets that error and not, say, ENOENT.
  if (auto e = s_->refused_change()) return std::unexpected(std::move(*e));
  auto p = s_->parent(path);
  if (!p) return fs_refusal(p.error(), "cannot create", path);
  std::optional<error::OsError> failed;
  auto f = s_->open_in(p->first, p->second, OpenAt::kCreateExclusive, failed);
  if (failed) return std::unexpected(std::move(*failed));
  if (!f) return fs_refusal(f.error(), "cannot create", path);
  return *f;
}
FsResult<FileHandle> CrashFileSystem::open_for_reading(const std::string& path) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto n = s_->resolve(path);
  if (!n) return fs_refusal(n.error(), "cannot open", path);
  if ((*n)->dir) return not_regular_error("cannot open", path, kDirectoryType);
  return s_->hand_out(*n);
}
// Handles carry no access mode here, so both ways of opening come to the same.
FsResult<FileHandle> CrashFileSystem::open_for_update(const std::string& path) { return open_for_reading(path); }

FsResult<void> CrashFileSystem::write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->refused_change()) return std::unexpected(std::move(*e));
  const auto it = s_->open.find(f);
  if (it == s_->open.end() || it->second.node->dir) return injected(EBADF);
  // In direct mode the offset, the length and the address of the buffer must all be multiples of
  // kDirectIoBlock, as O_DIRECT may require on a real system. A refusal here comes before change()
  // and is not counted.
  if (it->second.direct && (offset % kDirectIoBlock != 0 || bytes.size() % kDirectIoBlock != 0 ||
                            reinterpret_cast<std::uintptr_t>(bytes.data()) % kDirectIoBlock != 0)) {
    return injected(EINVAL);
  }
  if (auto e = s_->change()) return std::unexpected(std::move(*e));
  Node& n = *it->second.node;
  // A write past the end also fills the gap before it.
  n.mark_changed(std::min<std::uint64_t>(offset, n.bytes.size()), offset + bytes.size());
  if (n.bytes.size() < offset + bytes.size()) n.bytes.resize(offset + bytes.size());
  n.bytes.replace(offset, bytes.size(), bytes);
  // Takes the place of an earlier unsynced write, which from now on can no longer land in part.
  n.in_flight.emplace(offset, std::string(bytes));
  return {};
}
FsResult<std::size_t> CrashFileSystem::read_at(FileHandle f, std::uint64_t offset, char* out, std::size_t n) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto node = s_->handle(f);
  if (!node || (*node)->dir) return injected(EBADF);
  const std::string& bytes = (*node)->bytes;
  // Reading at or past the end is no error and gives 0 bytes. A read that runs over the end is
  // shortened: 50 bytes wanted at offset 90 of 100 give 10.
  if (offset >= bytes.size()) return std::size_t{0};
  const std::size_t got = std::min<std::size_t>(n, bytes.size() - offset);
  std::memcpy(out, bytes.data() + offset, got);
  return got;
}
FsResult<std::uint64_t> CrashFileSystem::size(FileHandle f) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto node = s_->handle(f);
  if (!node) return injected(EBADF);
  return (*node)->bytes.size();
}
FsResult<void> CrashFileSystem::sync(FileHandle f) {
  const std::lock_guard lock(s_->mu);
  auto node = s_->handle(f);
  if (!node) return injected(EBADF);
  if (auto e = s_->change()) return std::unexpected(std::move(*e));
  Node& n = **node;
  // A directory handle may be synced too; this makes its entries last but not the contents of the
  // files they name.
  if (n.dir) {
    n.durable = n.live;
    return {};
  }
  // Takes over the new length first, so that the copies below fit. The file's name is not made
  // durable here; that takes a sync of its directory.
  n.synced.resize(n.bytes.size());
  for (const auto& [from, to] : n.changed) {
    // A range may reach past the end after a truncate. Writing 300 bytes and cutting to 100 leaves
    // 0-300 marked, of which 0-100 is copied. The ranges are sorted, so the first one wholly past
    // the end finishes the loop.
    if (from >= n.bytes.size()) break;
    const std::uint64_t end = std::min<std::uint64_t>(to, n.bytes.size());
    std::memcpy(n.synced.data() + from, n.bytes.data() + from, end - from);
  }
  n.changed.clear();
  n.in_flight.reset();
  return {};
}
FsResult<void> CrashFileSystem::truncate(FileHandle f, std::uint64_t length) {
  const std::lock_guard lock(s_->mu);
  auto node = s_->handle(f);
  if (!node || (*node)->dir) return injected(EBADF);
  if (auto e = s_->change()) return std::unexpected(std::move(*e));
  Node& n = **node;
  // The part cut off is marked as well. If a file is cut from 300 to 100 and grown to 300 again,
  // its tail is now zeros, and without the mark a sync would leave the old bytes there in
  // `synced`.
  n.mark_changed(std::min<std::uint64_t>(length, n.bytes.size()), std::max<std::uint64_t>(length, n.bytes.size()));
  n.bytes.resize(length);
  return {};
}
FsResult<void> CrashFileSystem::close(FileHandle f) {
  const std::lock_guard lock(s_->mu);
  // The handle and its locks go even when the power is off and an error is returned. Nothing is
  // synced by closing.
  const bool known = s_->open.erase(f) != 0;
  s_->release_locks_of(f);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  if (!known) return injected(EBADF);
  return {};
}
FsResult<bool> CrashFileSystem::set_direct_io(FileHandle f, bool on) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  const auto it = s_->open.find(f);
  if (it == s_->open.end()) return injected(EBADF);
  it->second.direct = on;
  return true;
}
FsResult<void> CrashFileSystem::rename(const std::string& from, const std::string& to) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->refused_change()) return std::unexpected(std::move(*e));
  auto a = s_->parent(from);
  if (!a) return fs_refusal(a.error(), "cannot rename", from);
  auto b = s_->parent(to);
  if (!b) return fs_refusal(b.error(), "cannot rename", from);
  // When move() fails because the power went off, its bare EIO is replaced by the full power
  // error; other codes are reported with the path.
  if (const int code = s_->move(a->first, a->second, b->first, b->second, true); code != 0) {
    if (auto e = s_->off()) return std::unexpected(std::move(*e));
    return fs_refusal(code, "cannot rename", from);
  }
  return {};
}
FsResult<void> CrashFileSystem::link(const std::string& from, const std::string& to) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->refused_change()) return std::unexpected(std::move(*e));
  auto n = s_->resolve(from);
  if (!n) return fs_refusal(n.error(), "cannot link", to);
  if ((*n)->dir) return fs_refusal(EPERM, "cannot link", to);
  auto b = s_->parent(to);
  if (!b) return fs_refusal(b.error(), "cannot link", to);
  if (b->first->live.contains(b->second)) return fs_refusal(EEXIST, "cannot link", to);
  if (auto e = s_->change()) return std::unexpected(std::move(*e));
  // Both names now share one node, so a write through either shows in both. Only live is touched:
  // the new name needs a sync of its directory to last.
  b->first->live[b->second] = *n;
  return {};
}
FsResult<void> CrashFileSystem::unlink(const std::string& path) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->refused_change()) return std::unexpected(std::move(*e));
  auto p = s_->parent(path);
  if (!p) return fs_refusal(p.error(), "cannot remove", path);
  const auto it = p->first->live.find(p->second);
  if (it == p->first->live.end()) return fs_refusal(ENOENT, "cannot remove", path);
  if (it->second->dir) return fs_refusal(EISDIR, "cannot remove", path);
  if (auto e = s_->change()) return std::unexpected(std::move(*e));
  // Only the name goes. Open handles keep the node usable, and a crash brings the name back unless
  // the directory is synced first.
  p->first->live.erase(it);
  return {};
}
FsResult<void> CrashFileSystem::sync_directory(const std::string& dir) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->refused_change()) return std::unexpected(std::move(*e));
  auto n = s_->resolve(dir);
  if (!n) return fs_refusal(n.error(), "cannot open the directory", dir);
  if (!(*n)->dir) return fs_refusal(ENOTDIR, "cannot open the directory", dir);
  // Covers this one level: entries of directories below it and bytes of files in it need syncs of
  // their own.
  if (auto e = s_->change()) return std::unexpected(std::move(*e));
  (*n)->durable = (*n)->live;
  return {};
}
FsResult<std::vector<std::string>> CrashFileSystem::list(const std::string& dir) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto n = s_->resolve(dir);
  if (!n) return fs_refusal(n.error(), "cannot list", dir);
  if (!(*n)->dir) return fs_refusal(ENOTDIR, "cannot list", dir);
  std::vector<std::string> names;
  // The map keeps the names sorted, so the listing has the same order each time.
  for (const auto& [name, child] : (*n)->live) names.push_back(name);
  return names;
}
FsResult<bool> CrashFileSystem::try_lock_first_byte(FileHandle f) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto n = s_->handle(f);
  if (!n) return injected(EBADF);
  const Node* key = n->get();
  // Asking again through the handle that holds the lock succeeds; through any other handle of the
  // same file it fails.
  if (const auto held = s_->exclusive.find(key); held != s_->exclusive.end()) return held->second == f;
  if (const auto readers = s_->shared.find(key); readers != s_->shared.end()) {
    // A sole reader may move up to the exclusive lock. With other readers, or when the one reader
    // is another handle, the answer is no and the shared lock stays as it was.
    if (readers->second.size() > 1 || !readers->second.contains(f)) return false;
    s_->shared.erase(readers);
  }
  s_->exclusive[key] = f;
  return true;
}
// Waits while another handle holds the exclusive lock. The wait gives up mu, so handles may be
// closed or a crash may happen meanwhile; `n` keeps the node alive, so that its address stays good
// as a key.
FsResult<void> CrashFileSystem::lock_first_byte_shared(FileHandle f) {
  std::unique_lock lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto n = s_->handle(f);
  if (!n) return injected(EBADF);
  const Node* key = n->get();
  s_->lock_released.wait(lock, [&] {
    const auto held = s_->exclusive.find(key);
    return held == s_->exclusive.end() || held->second == f || !s_->open.contains(f);
  });
  // The wait also ends when f itself was closed or lost in a crash, and no lock may be given to it
  // then.
  if (!s_->open.contains(f)) return injected(EBADF);
  // The exclusive lock can only be f's own at this point, so this turns it into a shared one.
  s_->exclusive.erase(key);
  s_->shared[key].insert(f);
  return {};
}
FsResult<bool> CrashFileSystem::try_lock_directory(FileHandle dir) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto n = s_->dir_handle(dir);
  if (!n) return injected(n.error());
  // emplace() leaves an existing entry alone and returns it, so the holder may ask again and
  // anyone else is refused without a wait.
  const auto [it, granted] = s_->dir_locks.emplace(n->get(), dir);
  return granted || it->second == dir;
}
void CrashFileSystem::unlock_directory(FileHandle dir) {
  const std::lock_guard lock(s_->mu);
  for (auto it = s_->dir_locks.begin(); it != s_->dir_locks.end();) {
    it = it->second == dir ? s_->dir_locks.erase(it) : std::next(it);
  }
}
FsResult<std::optional<FileSystem::PathStat>> CrashFileSystem::stat_path(const std::string& path) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto n = s_->resolve(path);
  if (!n) {
    // A missing file is an answer here, an empty optional. Other failures, such as a file in the
    // middle of the path, are errors.
    if (n.error() == ENOENT) return std::optional<PathStat>();
    return fs_refusal(n.error(), "cannot stat", path);
  }
  const bool dir = (*n)->dir;
  return std::optional<PathStat>(PathStat{!dir, dir, 1, (*n)->id, false, dir ? kDirectoryType : kRegularType});
}
FsResult<FileSystem::PathStat> CrashFileSystem::stat(FileHandle f) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto n = s_->handle(f);
  if (!n) return injected(EBADF);
  const bool dir = (*n)->dir;
  return PathStat{!dir, dir, 1, (*n)->id, false, dir ? kDirectoryType : kRegularType};
}
FsResult<void> CrashFileSystem::create_directories(const std::string& path) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->refused_change()) return std::unexpected(std::move(*e));
  std::shared_ptr<Node> at = s_->root;
  for (const std::string& part : components_of(path)) {
    if (!at->dir) return fs_refusal(ENOTDIR, "cannot create the directory", path);
    auto it = at->live.find(part);
    if (it == at->live.end()) {
      // Each new entry synced, as the real one does.
      if (auto e = s_->change()) return std::unexpected(std::move(*e));
      auto made = s_->make(true);
      at->live[part] = made;
      if (auto e = s_->change()) return std::unexpected(std::move(*e));
      // Other unsynced entries of this directory become durable along with the new one.
      at->durable = at->live;
      at = std::move(made);
    } else {
      at = it->second;
    }
  }
  // The loop checks a node only when it goes below it, so a file under the last name is caught
  // here.
  if (!at->dir) return fs_refusal(ENOTDIR, "cannot create the directory", path);
  return {};
}

FsResult<FileHandle> CrashFileSystem::open_directory(const std::string& path) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto n = s_->resolve(path);
  if (!n) return fs_refusal(n.error(), "cannot open", path);
  if (!(*n)->dir) return fs_refusal(ENOTDIR, "cannot open", path);
  return s_->hand_out(*n);
}
FsResult<FileHandle> CrashFileSystem::open_directory_at(FileHandle dir, std::string_view name) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto d = s_->dir_handle(dir);
  if (!d) return fs_refusal(d.error(), "cannot open", name);
  // Gives a second handle to the same directory, which open_directory_to_lock() relies on.
  if (name == ".") return s_->hand_out(*d);
  if (!is_component(name)) return fs_refusal(EINVAL, "cannot open", name);
  const auto it = (*d)->live.find(std::string(name));
  if (it == (*d)->live.end()) return fs_refusal(ENOENT, "cannot open", name);
  if (!it->second->dir) return fs_refusal(ENOTDIR, "cannot open", name);
  return s_->hand_out(it->second);
}
FsResult<FileHandle> CrashFileSystem::open_at(FileHandle dir, std::string_view name, OpenAt how) {
  const std::lock_guard lock(s_->mu);
  // Only the creating modes are counted when the power is off; a plain open is refused as a read
  // is.
  if (auto e = creates(how) ? s_->refused_change() : s_->off()) return std::unexpected(std::move(*e));
  const char* op = creates(how) ? "cannot create" : "cannot open";
  auto d = s_->dir_handle(dir);
  if (!d) return fs_refusal(d.error(), op, name);
  if (!is_component(name)) return fs_refusal(EINVAL, op, name);
  std::optional<error::OsError> failed;
  auto f = s_->open_in(*d, std::string(name), how, failed);
  if (failed) return std::unexpected(std::move(*failed));
  if (!f) {
    if (f.error() == EISDIR) return not_regular_error(op, name, kDirectoryType);
    return fs_refusal(f.error(), op, name);
  }
  return *f;
}
FsResult<std::optional<FileSystem::PathStat>> CrashFileSystem::stat_at(FileHandle dir, std::string_view name) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto d = s_->handle(dir);
  if (!d) return fs_refusal(d.error(), "cannot stat", name);
  std::shared_ptr<Node> n = *d;
  // An empty name asks about the handle itself, which may then be a file as well as a directory.
  if (!name.empty()) {
    if (!n->dir) return fs_refusal(ENOTDIR, "cannot stat", name);
    if (!is_component(name)) return fs_refusal(EINVAL, "cannot stat", name);
    const auto it = n->live.find(std::string(name));
    if (it == n->live.end()) return std::optional<PathStat>();
    n = it->second;
  }
  return std::optional<PathStat>(PathStat{!n->dir, n->dir, 1, n->id, false, n->dir ? kDirectoryType : kRegularType});
}
FsResult<std::vector<std::string>> CrashFileSystem::list_at(FileHandle dir) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->off()) return std::unexpected(std::move(*e));
  auto d = s_->dir_handle(dir);
  if (!d) return fs_refusal(d.error(), "cannot list", ".");
  std::vector<std::string> names;
  for (const auto& [name, child] : (*d)->live) names.push_back(name);
  return names;
}
FsResult<void> CrashFileSystem::make_directory_at(FileHandle dir, std::string_view name) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->refused_change()) return std::unexpected(std::move(*e));
  auto d = s_->dir_handle(dir);
  if (!d) return fs_refusal(d.error(), "cannot create", name);
  if (!is_component(name)) return fs_refusal(EINVAL, "cannot create", name);
  // Anything under that name refuses the call, be it a file or a directory. The new entry is in
  // live alone and needs sync_directory_at() to outlast a crash.
  if ((*d)->live.contains(std::string(name))) return fs_refusal(EEXIST, "cannot create", name);
  if (auto e = s_->change()) return std::unexpected(std::move(*e));
  (*d)->live.emplace(std::string(name), s_->make(true));
  return {};
}
FsResult<void> CrashFileSystem::rename_at(FileHandle from_dir, std::string_view from, FileHandle to_dir,
                                          std::string_view to, bool replace) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->refused_change()) return std::unexpected(std::move(*e));
  auto a = s_->dir_handle(from_dir);
  if (!a) return fs_refusal(a.error(), "cannot rename", from);
  auto b = s_->dir_handle(to_dir);
  if (!b) return fs_refusal(b.error(), "cannot rename", from);
  if (!is_component(from) || !is_component(to)) return fs_refusal(EINVAL, "cannot rename", from);
  // With replace false an existing target gives EEXIST, unless both names already lead to the same
  // node.
  if (const int code = s_->move(*a, std::string(from), *b, std::string(to), replace); code != 0) {
    if (auto e = s_->off()) return std::unexpected(std::move(*e));
    return fs_refusal(code, "cannot rename", from);
  }
  return {};
}
FsResult<void> CrashFileSystem::unlink_at(FileHandle dir, std::string_view name) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->refused_change()) return std::unexpected(std::move(*e));
  auto d = s_->dir_handle(dir);
  if (!d) return fs_refusal(d.error(), "cannot remove", name);
  const auto it = (*d)->live.find(std::string(name));
  if (it == (*d)->live.end()) return fs_refusal(ENOENT, "cannot remove", name);
  if (it->second->dir) return fs_refusal(EISDIR, "cannot remove", name);
  if (auto e = s_->change()) return std::unexpected(std::move(*e));
  (*d)->live.erase(it);
  return {};
}
FsResult<void> CrashFileSystem::remove_directory_at(FileHandle dir, std::string_view name) {
  const std::lock_guard lock(s_->mu);
  if (auto e = s_->refused_change()) return std::unexpected(std::move(*e));
  auto d = s_->dir_handle(dir);
  if (!d) return fs_refusal(d.error(), "cannot remove", name);
  const auto it = (*d)->live.find(std::string(name));
  if (it == (*d)->live.end()) return fs_refusal(ENOENT, "cannot remove", name);
  if (!it->second->dir) return fs_refusal(ENOTDIR, "cannot remove", name);
  // Judged by the present entries: a directory whose files were just unlinked may go, even if
  // those removals were not synced yet.
  if (!it->second->live.empty()) return fs_refusal(ENOTEMPTY, "cannot remove", name);
  if (auto e = s_->change()) return std::unexpected(std::move(*e));
  (*d)->live.erase(it);
  return {};
}
FsResult<void> CrashFileSystem::sync_directory_at(FileHandle dir) {
  const std::lock_guard lock(s_->mu);
  auto d = s_->dir_handle(dir);
  if (!d) return fs_refusal(d.error(), "cannot sync", ".");
  // A bad handle is reported before this and costs no change.
  if (auto e = s_->change()) return std::unexpected(std::move(*e));
  (*d)->durable = (*d)->live;
  return {};
}
FsResult<FileHandle> CrashFileSystem::open_to_lock_at(FileHandle dir, std::string_view name, bool& created) {
  // Set first, so that it is false on each early return, also when an existing file is opened.
  created = false;
  {
    // The block ends before open_at() is called, because that takes mu itself and a std::mutex
    // must not be locked twice by one thread. A file made by another thread in between shows up as
    // EEXIST, with created false.
    const std::lock_guard lock(s_->mu);
    if (auto e = s_->off()) return std::unexpected(std::move(*e));
    auto d = s_->dir_handle(dir);
    if (!d) return fs_refusal(d.error(), "cannot open", name);
    if (!is_component(name)) return fs_refusal(EINVAL, "cannot open", name);
    const auto it = (*d)->live.find(std::string(name));
    if (it != (*d)->live.end()) {
      if (it->second->dir) return not_regular_error("cannot open", name, kDirectoryType);
      return s_->hand_out(it->second);
    }
  }
  // A lock file is made as any file is (and counted as a change).
  auto f = open_at(dir, name, OpenAt::kCreateExclusive);
  created = f.has_value();
  return f;
}
// The lock is then held by a handle of its own, so closing that handle ends the lock and leaves
// dir open.
FsResult<FileHandle> CrashFileSystem::open_directory_to_lock(FileHandle dir) { return open_directory_at(dir, "."); }

}  // namespace knotwarden::persist
