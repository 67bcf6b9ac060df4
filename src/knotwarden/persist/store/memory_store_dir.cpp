/*
 * Keeps a store's directory tree in memory in two states, the one callers see now and the one a
 * power loss would leave, so that tests can stop a run at a chosen change. File system calls that
 * alter the tree pass State::change first, which counts the step and may refuse it before anything
 * has moved. Syncing copies the live side to the durable side, and crash copies it back. Writers
 * and lock guards share the State and carry the epoch they were made in, which crash raises to cut
 * them off. Keeping a new file with its contents takes both a sync of its writer and a sync_dir of
 * its directory.
 */
#include "knotwarden/persist/store/memory_store_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "knotwarden/persist/store/internal/dir_check.hpp"

namespace knotwarden::persist {

namespace {

// One file or directory: live and durable serve directories, while bytes, synced and
// unsynced_write serve files. The maps share ownership, so a node erased from live stays alive
// while a durable map still names it, which is how a crash brings back a removed file.
struct Node {
  bool dir = false;
  std::map<std::string, std::shared_ptr<Node>> live;
  std::map<std::string, std::shared_ptr<Node>> durable;
  std::string bytes;
  std::string synced;
  // Offset and data of the latest write since the last sync. A further write replaces it, so
  // earlier unsynced writes are lost whole in a crash rather than torn.
  std::optional<std::pair<std::uint64_t, std::string>> unsynced_write;
};

// Splits at each slash and keeps empty parts: "a/b" gives "a" and "b", "a/" gives "a" and "". The
// empty name gives no parts, which makes find answer the root and parent refuse with EINVAL.
std::vector<std::string> split_store_name(const std::string& name) {
  std::vector<std::string> parts;
  if (name.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) {
      parts.push_back(name.substr(start));
      return parts;
    }
    parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
}

// The name goes into the message as it stands, so callers pass the full path.
std::unexpected<error::OsError> mem_fail(int code, std::string_view what, const std::string& name) {
  return std::unexpected(error::OsError(code, std::string(what) + " '" + name + "': " + std::strerror(code)));
}

}  // namespace

// The methods here take no lock: the caller must already hold mu. The mutex is not recursive, so a
// store method that holds it must not call another one that locks.
struct MemoryStoreDir::State {
  mutable std::mutex mu;
  std::condition_variable lock_released;
  std::string shown;
  std::shared_ptr<Node> root = std::make_shared<Node>();
  // The root node exists from the start, but lookups treat it as missing until create_dir_all sets
  // this. crash leaves the flag alone, so the root itself needs no sync to survive.
  bool root_exists = false;

  std::optional<DirOp> fail_op;
  std::uint64_t fail_nth = 0;
  int fail_code = 0;
  std::uint64_t fail_seen = 0;
  bool fired = false;
  // Not cleared when a new failure is armed, so it describes the current one only while fired is
  // true.
  std::string fired_on;
  // Compared with the running total in changes, which starts at construction and is not reset by a
  // crash. With changes at 10, a budget of 12 allows two more and a budget of 3 stops the store at
  // once.
  std::optional<std::uint64_t> budget;
  bool sector_tears = false;
  std::uint64_t changes = 0;
  // Raised by each crash. A writer or lock guard holding an older value must no longer touch the
  // tree or the lock flags.
  std::uint64_t epoch = 0;
  std::string read_fault_name;
  int read_fault_code = 0;

  bool store_lock = false;
  bool backup_exclusive = false;
  std::uint64_t backup_shared = 0;

  std::string full(const std::string& name) const { return name.empty() ? shown : shown + "/" + name; }

  // Counts one change of kind `op` and answers the injected failure, if any.
  std::optional<error::OsError> change(DirOp op, const std::string& name) {
    // Tested before counting, so a refused change is not counted. With a budget of 3, the first
    // three changes pass and the fourth fails, as do the reads after the third.
    if (budget && changes >= *budget) return error::OsError(EIO, "the power is off: " + full(name));
    ++changes;
    // The && stops early, so fail_seen rises only for changes of the armed kind. It keeps rising
    // past fail_nth, so the failure fires once: with nth 2 the second such change fails and the
    // third passes. An nth of 0 is never met.
    if (fail_op && *fail_op == op && ++fail_seen == fail_nth) {
      fired = true; fired_on = name;
      return error::OsError(fail_code, "injected failure on '" + full(name) + "': " + std::strerror(fail_code));
    }
    return std::nullopt;
  }
  // The check for calls that change nothing themselves: it obeys the same budget but leaves the
  // count alone. The read fault matches the whole name, so a fault on "a" does not affect "a/b".
  // open_write_at and lock use this check too.
  std::optional<error::OsError> powered_off(const std::string& name) const {
    if (budget && changes >= *budget) return error::OsError(EIO, "the power is off: " + full(name));
    if (read_fault_code != 0 && name == read_fault_name) {
      return error::OsError(read_fault_code, "injected read failure on '" + full(name) + "'");
    }
    return std::nullopt;
  }

  // The node `name` leads to through live entries, or null.
  std::shared_ptr<Node> find(const std::string& name) const {
    if (!root_exists) return nullptr;
    std::shared_ptr<Node> at = root;
    for (const std::string& part : split_store_name(name)) {
      // A file in the middle of a path counts as not found here, whereas parent tells that case
      // apart as ENOTDIR.
      if (!at->dir) return nullptr;
      auto it = at->live.find(part);
      if (it == at->live.end()) return nullptr;
      at = it->second;
    }
    return at;
  }
  // The directory holding `name` and its leaf, or ENOENT/ENOTDIR.
  std::expected<std::pair<std::shared_ptr<Node>, std::string>, error::OsError> parent(const std::string& name) const {
    auto parts = split_store_name(name);
    if (parts.empty()) return std::unexpected(error::OsError(EINVAL, "the root has no parent"));
    std::string leaf = parts.back();
    parts.pop_back();
    if (!root_exists) return std::unexpected(error::OsError(ENOENT, "no such directory: " + full(name)));
    std::shared_ptr<Node> at = root;
    for (const std::string& part : parts) {
      auto it = at->live.find(part);
      if (it == at->live.end()) return std::unexpected(error::OsError(ENOENT, "no such directory: " + full(name)));
      at = it->second;
      if (!at->dir) return std::unexpected(error::OsError(ENOTDIR, "not a directory: " + full(name)));
    }
    // The leaf itself is not looked up and may be missing, which create and poke rely on.
    return std::pair{at, leaf};
  }

  static constexpr std::uint64_t kSector = 512;

  // Rebuilds a node from its durable side. Restoring a node twice does no harm, which matters
  // because after a rename with only one directory synced, two durable maps can lead to the same
  // node.
  void restore(Node& n) const {
    if (n.dir) {
      n.live = n.durable;
      // Runs after live has been replaced, so the walk covers just the entries that survive.
      for (auto& [_, child] : n.live) restore(*child);
      return;
    }
    std::string bytes = n.synced;
    if (n.unsynced_write) {
      const auto& [offset, data] = *n.unsynced_write;
      // A write that starts beyond the synced end leaves no trace, since the bytes before it were
      // lost. After unsynced writes at 0 and 100 to a file with nothing synced, the second has
      // offset 100 against size 0 and is dropped.
      if (offset <= bytes.size()) {
        std::string landed = data.substr(0, data.size() / 2);
        if (sector_tears && !data.empty()) {
          // Sector k of the write covers file bytes [s_k, s_k+1) cut to it.
          const std::uint64_t end = offset + data.size();
          const std::uint64_t first = offset / kSector;
          // Sectors touched, counting partial ones. For offset 100 and 1500 bytes, end is 1600,
          // first is 0 and this is 4, so kept is 2.
          const std::uint64_t sectors = (end + kSector - 1) / kSector - first;
          const std::uint64_t kept = sectors / 2;
          // The max keeps the subtraction below from wrapping when no sector is kept and the write
          // starts inside one. In the example kept_end is 1024 and garbage_end 1536: 924 bytes
          // land, 512 are garbage and the last 64 are missing. A write within a single sector
          // keeps nothing and turns wholly to garbage.
          const std::uint64_t kept_end = std::min(end, std::max(offset, (first + kept) * kSector));
          const std::uint64_t garbage_end = std::min(end, (first + kept + 1) * kSector);
          landed = data.substr(0, kept_end - offset);
          // The garbage is a xorshift sequence seeded from the offset and length alone, so the
          // same write tears the same way on every run.
          std::uint64_t x = 0x9e3779b97f4a7c15ull ^ (offset * 31 + data.size());
          for (std::uint64_t i = kept_end; i < garbage_end; ++i) {
            x ^= x << 13; x ^= x >> 7; x ^= x << 17;
            landed.push_back(static_cast<char>(x));
          }
        }
        // Grows the file but never shrinks it, so synced bytes beyond the torn part stay.
        if (bytes.size() < offset + landed.size()) bytes.resize(offset + landed.size());
        std::memcpy(bytes.data() + offset, landed.data(), landed.size());
      }
    }
    // The torn result becomes the synced state as well, so a second crash with no writes between
    // changes nothing.
    n.bytes = bytes;
    n.synced = bytes;
    n.unsynced_write.reset();
  }
};

namespace {

// Writes at its own position into a shared node rather than through the name, so it keeps working
// on the same file after a rename or removal. Holding the State keeps it usable after the store
// object is gone.
class MemWriter final : public StoreFileWriter {
 public:
  MemWriter(std::shared_ptr<MemoryStoreDir::State> s, std::shared_ptr<Node> n, std::string name, std::uint64_t pos,
            std::uint64_t epoch)
      : s_(std::move(s)), n_(std::move(n)), name_(std::move(name)), pos_(pos), epoch_(epoch) {}
  DirResult<void> write_all(std::string_view bytes) override {
    const std::lock_guard lock(s_->mu);
    if (auto e = stale()) return std::unexpected(*e);
    // Asked before the bytes move, so a failed write leaves both the file and the position as they
    // were.
    if (auto e = s_->change(DirOp::kWrite, name_)) return std::unexpected(*e);
    // If the position was moved past the end, the gap is filled with zero bytes.
    if (n_->bytes.size() < pos_ + bytes.size()) n_->bytes.resize(pos_ + bytes.size());
    std::memcpy(n_->bytes.data() + pos_, bytes.data(), bytes.size());
    n_->unsynced_write = std::pair{pos_, std::string(bytes)};
    pos_ += bytes.size();
    return {};
  }
  DirResult<void> sync() override {
    const std::lock_guard lock(s_->mu);
    if (auto e = stale()) return std::unexpected(*e);
    if (auto e = s_->change(DirOp::kSync, name_)) return std::unexpected(*e);
    // Takes the whole file, including what other writers on this node wrote. It does not make the
    // file's name durable; that is the task of sync_dir.
    n_->synced = n_->bytes;
    n_->unsynced_write.reset();
    return {};
  }
  DirResult<void> truncate(std::uint64_t length) override {
    const std::lock_guard lock(s_->mu);
    if (auto e = stale()) return std::unexpected(*e);
    if (auto e = s_->change(DirOp::kTruncate, name_)) return std::unexpected(*e);
    n_->bytes.resize(length);
    // A truncation is durable at once, and since all of bytes is copied, earlier unsynced writes
    // within the new length become durable with it. A longer length pads with zero bytes.
    n_->synced = n_->bytes;
    n_->unsynced_write.reset();
    pos_ = length;
    return {};
  }
  std::uint64_t position() const override { return pos_; }
  void seek(std::uint64_t offset) override { pos_ = offset; }

 private:
  // A handle from before a crash reaches nothing any more.
  std::optional<error::OsError> stale() const {
    if (epoch_ != s_->epoch) return error::OsError(EBADF, "a handle from before the crash: " + s_->full(name_));
    return std::nullopt;
  }
  std::shared_ptr<MemoryStoreDir::State> s_;
  std::shared_ptr<Node> n_;
  std::string name_;
  std::uint64_t pos_;
  std::uint64_t epoch_;
};

// Reads from its own copy of the bytes, so later writes, removals or a crash do not alter what it
// returns.
class MemReader final : public StoreFileReader {
 public:
  explicit MemReader(std::string bytes) : bytes_(std::move(bytes)) {}
  DirResult<std::size_t> read(char* out, std::size_t n) override {
    // at_ never passes the size, so the subtraction cannot wrap. At the end take is 0, which is
    // how the caller sees the end of the file.
    const std::size_t take = std::min(n, bytes_.size() - at_);
    std::memcpy(out, bytes_.data() + at_, take);
    at_ += take;
    return take;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

class MemLock final : public DirLockGuard {
 public:
  MemLock(std::shared_ptr<MemoryStoreDir::State> s, LockMode mode, std::uint64_t epoch)
      : s_(std::move(s)), mode_(mode), epoch_(epoch) {}
  // Takes the mutex, so a guard must not be destroyed by a thread that already holds it.
  ~MemLock() override {
    const std::lock_guard lock(s_->mu);
    // crash has already cleared the flags. Without this test an old guard would free a lock taken
    // after the crash, or push backup_shared below zero.
    if (epoch_ != s_->epoch) return;
    switch (mode_) {
      case LockMode::kStore: s_->store_lock = false; break;
      case LockMode::kBackupShared: --s_->backup_shared; break;
      case LockMode::kBackupExclusive: s_->backup_exclusive = false; break;
    }
    // Wakes shared backup lockers, which wait in lock for the exclusive holder to leave.
    s_->lock_released.notify_all();
  }

 private:
  std::shared_ptr<MemoryStoreDir::State> s_;
  LockMode mode_;
  std::uint64_t epoch_;
};

}  // namespace

MemoryStoreDir::MemoryStoreDir(std::string shown) : state_(std::make_shared<State>()) {
  state_->shown = std::move(shown);
}
MemoryStoreDir::~MemoryStoreDir() = default;

// Arms one failure, replacing any earlier one. Counting starts afresh here, so nth 1 hits the next
// change of this kind, unlike power_off_after, which uses the total since construction.
void MemoryStoreDir::fail(DirOp op, std::uint64_t nth, int code) {
  const std::lock_guard lock(state_->mu);
  state_->fail_op = op;
  state_->fail_nth = nth;
  state_->fail_code = code;
  state_->fail_seen = 0;
  state_->fired = false;
}
std::string MemoryStoreDir::fired_on() const {
  const std::lock_guard lock(state_->mu);
  return state_->fired_on;
}
bool MemoryStoreDir::fired() const {
  const std::lock_guard lock(state_->mu);
  return state_->fired;
}
void MemoryStoreDir::power_off_after(std::optional<std::uint64_t> n) {
  const std::lock_guard lock(state_->mu);
  state_->budget = n;
}
void MemoryStoreDir::fail_reads(std::string name, int code) {
  const std::lock_guard lock(state_->mu);
  state_->read_fault_name = std::move(name);
  state_->read_fault_code = code;
}
std::uint64_t MemoryStoreDir::changes() const {
  const std::lock_guard lock(state_->mu);
  return state_->changes;
}
// Brings the power back as well, by dropping the budget and the armed failure. The read fault, the
// sector mode and the change count carry over into the reopened store.
void MemoryStoreDir::crash() {
  const std::lock_guard lock(state_->mu);
  state_->restore(*state_->root);
  state_->budget.reset();
  state_->fail_op.reset();
  ++state_->epoch;
  state_->store_lock = false;
  state_->backup_exclusive = false;
  state_->backup_shared = 0;
}
void MemoryStoreDir::tear_in_sectors() {
  const std::lock_guard lock(state_->mu);
  state_->sector_tears = true;
}
// Skips the power and read fault checks, so a test can look at a file while the store is stopped.
std::optional<std::string> MemoryStoreDir::peek(const std::string& name) const {
  const std::lock_guard lock(state_->mu);
  auto n = state_->find(name);
  if (!n || n->dir) return std::nullopt;
  return n->bytes;
}
// Sets live and durable contents together, without counting a change or meeting a fault. It does
// nothing if the parent directory is missing, and it makes durable only the entry in that parent,
// not those of the directories above.
void MemoryStoreDir::poke(const std::string& name, std::string bytes) {
  const std::lock_guard lock(state_->mu);
  auto p = state_->parent(name);
  if (!p) return;
  auto& slot = p->first->live[p->second];
  if (!slot) slot = std::make_shared<Node>();
  slot->bytes = bytes;
  slot->synced = std::move(bytes);
  p->first->durable[p->second] = slot;
}

// Needs no lock, because shown is not written after the constructor.
std::string MemoryStoreDir::describe() const { return state_->shown; }

DirResult<EntryKind> MemoryStoreDir::kind(const std::string& name) const {
  KW_DIR_CHECK(name);
  const std::lock_guard lock(state_->mu);
  if (auto e = state_->powered_off(name)) return std::unexpected(*e);
  auto n = state_->find(name);
  if (!n) return EntryKind::kMissing;
  return n->dir ? EntryKind::kDir : EntryKind::kFile;
}

DirResult<std::vector<DirListEntry>> MemoryStoreDir::list(const std::string& name) const {
  KW_DIR_CHECK(name);
  const std::lock_guard lock(state_->mu);
  if (auto e = state_->powered_off(name)) return std::unexpected(*e);
  auto n = state_->find(name);
  if (!n) return mem_fail(ENOENT, "cannot list", state_->full(name));
  if (!n->dir) return mem_fail(ENOTDIR, "cannot list", state_->full(name));
  std::vector<DirListEntry> out;
  for (const auto& [k, v] : n->live) out.push_back({k, v->dir});
  return out;
}

DirResult<std::uint64_t> MemoryStoreDir::len(const std::string& name) const {
  KW_DIR_CHECK(name);
  const std::lock_guard lock(state_->mu);
  if (auto e = state_->powered_off(name)) return std::unexpected(*e);
  auto n = state_->find(name);
  if (!n) return mem_fail(ENOENT, "cannot stat", state_->full(name));
  return n->bytes.size();
}

DirResult<std::string> MemoryStoreDir::read(const std::string& name, std::uint64_t limit) const {
  KW_DIR_CHECK(name);
  const std::lock_guard lock(state_->mu);
  if (auto e = state_->powered_off(name)) return std::unexpected(*e);
  auto n = state_->find(name);
  if (!n) return mem_fail(ENOENT, "cannot open", state_->full(name));
  if (n->dir) return mem_fail(EISDIR, "cannot open", state_->full(name));
  // A file of exactly limit bytes is still returned.
  if (n->bytes.size() > limit) {
    return std::unexpected(error::OsError(EBADMSG, name + " is larger than " + std::to_string(limit) + " bytes"));
  }
  return n->bytes;
}

DirResult<std::string> MemoryStoreDir::read_exact_at(const std::string& name, std::uint64_t offset,
                                                     std::uint64_t count) const {
  KW_DIR_CHECK(name);
  const std::lock_guard lock(state_->mu);
  if (auto e = state_->powered_off(name)) return std::unexpected(*e);
  auto n = state_->find(name);
  if (!n || n->dir) return mem_fail(n ? EISDIR : ENOENT, "cannot open", state_->full(name));
  // Written as a subtraction so that a huge count cannot overflow offset + count. An offset equal
  // to the size passes with a count of 0 and gives an empty string.
  if (offset > n->bytes.size() || count > n->bytes.size() - offset) {
    return std::unexpected(error::OsError(ENODATA, "failed to fill whole buffer"));
  }
  return n->bytes.substr(offset, count);
}

DirResult<std::unique_ptr<StoreFileReader>> MemoryStoreDir::open_read(const std::string& name) const {
  // read takes the mutex itself, so it must not be held here.
  auto bytes = read(name, kNoLimit);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return std::make_unique<MemReader>(std::move(*bytes));
}

// Counts one change for each directory it makes: "a/b" on a fresh store takes three, for the root,
// "a" and "b". A failure part way leaves the upper ones in place. New entries below the root are
// live only until their parent is synced.
DirResult<void> MemoryStoreDir::create_dir_all(const std::string& name) {
  KW_DIR_CHECK(name);
  const std::lock_guard lock(state_->mu);
  if (!state_->root_exists) {
    if (auto e = state_->change(DirOp::kCreate, name)) return std::unexpected(*e);
    state_->root_exists = true;
    state_->root->dir = true;
  }
  std::shared_ptr<Node> at = state_->root;
  for (const std::string& part : split_store_name(name)) {
    auto it = at->live.find(part);
    if (it == at->live.end()) {
      if (auto e = state_->change(DirOp::kCreate, name)) return std::unexpected(*e);
      auto made = std::make_shared<Node>();
      made->dir = true;
      it = at->live.emplace(part, made).first;
    } else if (!it->second->dir) {
      return mem_fail(EEXIST, "cannot create", state_->full(name));
    }
    at = it->second;
  }
  return {};
}

DirResult<std::unique_ptr<StoreFileWriter>> MemoryStoreDir::create(const std::string& name, bool exclusive) {
  KW_DIR_CHECK(name);
  const std::lock_guard lock(state_->mu);
  auto p = state_->parent(name);
  if (!p) return std::unexpected(std::move(p).error());
  auto& entries = p->first->live;
  auto it = entries.find(p->second);
  // Tested before change, so a refused create uses up none of the budget and does not advance the
  // armed failure.
  if (it != entries.end() && (exclusive || it->second->dir)) return mem_fail(EEXIST, "cannot create", state_->full(name));
  if (auto e = state_->change(DirOp::kCreate, name)) return std::unexpected(*e);
  std::shared_ptr<Node> n;
  if (it != entries.end()) {
    n = it->second;
    // Only the live bytes are emptied. synced keeps the old contents, so a crash before the next
    // sync starts from them again.
    n->bytes.clear();
    n->unsynced_write.reset();
  } else {
    n = std::make_shared<Node>();
    // Enters live only. If a removed file of the same name is still in durable, a crash brings
    // back that older node instead.
    entries.emplace(p->second, n);
  }
  return std::unique_ptr<StoreFileWriter>(std::make_unique<MemWriter>(state_, n, name, 0, state_->epoch));
}

DirResult<std::unique_ptr<StoreFileWriter>> MemoryStoreDir::open_write_at(const std::string& name,
                                                                          std::uint64_t offset) {
  KW_DIR_CHECK(name);
  const std::lock_guard lock(state_->mu);
  // Opening changes nothing, so it is not counted; the writes through the handle are.
  if (auto e = state_->powered_off(name)) return std::unexpected(*e);
  auto n = state_->find(name);
  if (!n || n->dir) return mem_fail(n ? EISDIR : ENOENT, "cannot open", state_->full(name));
  return std::unique_ptr<StoreFileWriter>(std::make_unique<MemWriter>(state_, n, name, offset, state_->epoch));
}

// A new file costs four changes (create, write, sync, directory sync), an existing one two. The
// mutex is released between steps because each of them locks for itself, so the whole is not
// atomic towards other threads.
DirResult<void> MemoryStoreDir::append_synced(const std::string& name, std::string_view bytes) {
  KW_DIR_CHECK(name);
  bool made = false;
  {
    const std::lock_guard lock(state_->mu);
    made = state_->find(name) == nullptr;
  }
  std::unique_ptr<StoreFileWriter> w;
  if (made) {
    // Exclusive, so if another thread made the file since the lookup this fails with EEXIST
    // instead of emptying it.
    auto c = create(name, true);
    if (!c) return std::unexpected(std::move(c).error());
    w = std::move(*c);
  } else {
    auto l = len(name);
    if (!l) return std::unexpected(std::move(l).error());
    auto o = open_write_at(name, *l);
    if (!o) return std::unexpected(std::move(o).error());
    w = std::move(*o);
  }
  if (auto r = w->write_all(bytes); !r) return r;
  if (auto r = w->sync(); !r) return r;
  // Only a new file needs its entry made durable. For "a/b.log" the directory is "a"; a name
  // without a slash belongs to the root, the empty name.
  if (made) {
    const std::size_t slash = name.rfind('/');
    return sync_dir(slash == std::string::npos ? std::string() : name.substr(0, slash));
  }
  return {};
}

// Writes a side file and renames it over the target. With no leftover side file this takes five
// changes, and a crash after any of them shows the target's old synced contents or the new ones,
// not a mix.
DirResult<void> MemoryStoreDir::write_atomic(const std::string& name, std::string_view bytes) {
  KW_DIR_CHECK(name);
  const std::string tmp = name + ".tmp";
  (void)remove_all(tmp);
  auto w = create(tmp, true);
  if (!w) return std::unexpected(std::move(w).error());
  DirResult<void> r = (*w)->write_all(bytes);
  // Must come before the rename: otherwise a directory sync could make the name durable while its
  // bytes could still be torn.
  if (r) r = (*w)->sync();
  if (r) r = rename(tmp, name);
  if (!r) {
    (void)remove_all(tmp);
    return r;
  }
  const std::size_t slash = name.rfind('/');
  // The rename has already happened, so an error here means the new contents are visible but may
  // not survive a crash.
  return sync_dir(slash == std::string::npos ? std::string() : name.substr(0, slash));
}

// Moves the live entry only. When the two directories differ, both need a sync_dir: after a crash
// with just the target's synced the file has both names, and with just the source's synced it has
// neither.
DirResult<void> MemoryStoreDir::rename(const std::string& from, const std::string& to) {
  KW_DIR_CHECK(from);
  KW_DIR_CHECK(to);
  const std::lock_guard lock(state_->mu);
  auto a = state_->parent(from);
  if (!a) return std::unexpected(std::move(a).error());
  auto b = state_->parent(to);
  if (!b) return std::unexpected(std::move(b).error());
  auto it = a->first->live.find(a->second);
  if (it == a->first->live.end()) return mem_fail(ENOENT, "cannot rename", state_->full(from));
  auto target = b->first->live.find(b->second);
  // A file may replace a file, but an existing target is refused as soon as either side is a
  // directory.
  if (target != b->first->live.end() && (it->second->dir || target->second->dir)) {
    return mem_fail(EEXIST, "cannot rename", state_->full(from));
  }
  if (auto e = state_->change(DirOp::kRename, from)) return std::unexpected(*e);
  // Taken out before the erase, which invalidates the iterator.
  auto node = it->second;
  a->first->live.erase(it);
  b->first->live[b->second] = node;
  return {};
}

DirResult<void> MemoryStoreDir::truncate(const std::string& name, std::uint64_t length) {
  // The position does not matter, since the writer's truncate works on the whole file and locks
  // for itself.
  auto w = open_write_at(name, 0);
  if (!w) return std::unexpected(std::move(w).error());
  return (*w)->truncate(length);
}

DirResult<void> MemoryStoreDir::remove_file(const std::string& name) {
  KW_DIR_CHECK(name);
  const std::lock_guard lock(state_->mu);
  auto p = state_->parent(name);
  if (!p) return std::unexpected(std::move(p).error());
  auto it = p->first->live.find(p->second);
  if (it == p->first->live.end()) return mem_fail(ENOENT, "cannot remove", state_->full(name));
  if (it->second->dir) return mem_fail(EISDIR, "cannot remove", state_->full(name));
  if (auto e = state_->change(DirOp::kRemove, name)) return std::unexpected(*e);
  // The durable entry stays until sync_dir, so a crash before that brings the file back.
  p->first->live.erase(it);
  return {};
}

DirResult<void> MemoryStoreDir::remove_all(const std::string& name) {
  KW_DIR_CHECK(name);
  const std::lock_guard lock(state_->mu);
  // Removing the root clears its durable entries as well, so unlike other removals it cannot be
  // undone by a crash.
  if (name.empty()) {
    if (!state_->root_exists) return {};
    if (auto e = state_->change(DirOp::kRemove, name)) return std::unexpected(*e);
    state_->root->live.clear();
    state_->root->durable.clear();
    state_->root_exists = false;
    return {};
  }
  auto p = state_->parent(name);
  // With a missing or non-directory parent there is nothing to remove, which counts as success.
  if (!p) return p.error().code() == ENOENT || p.error().code() == ENOTDIR ? DirResult<void>() : std::unexpected(p.error());
  auto it = p->first->live.find(p->second);
  if (it == p->first->live.end()) return {};
  if (auto e = state_->change(DirOp::kRemove, name)) return std::unexpected(*e);
  // Dropping one entry hides the whole subtree and counts as a single change, however much lies
  // below it.
  p->first->live.erase(it);
  return {};
}

DirResult<void> MemoryStoreDir::sync_dir(const std::string& name) {
  KW_DIR_CHECK(name);
  const std::lock_guard lock(state_->mu);
  auto n = state_->find(name);
  if (!n || !n->dir) return mem_fail(n ? ENOTDIR : ENOENT, "cannot sync", state_->full(name));
  if (auto e = state_->change(DirOp::kSyncDir, name)) return std::unexpected(*e);
  // Covers this directory's own entries, removals and renames included, but neither the contents
  // of its files nor the entries of its subdirectories.
  n->durable = n->live;
  return {};
}

// A null guard without an error means the lock is held by someone else; the store and exclusive
// backup modes answer so at once instead of waiting. The store lock and the backup locks do not
// exclude each other. No LOCK file is made: the name serves the fault check and messages.
DirResult<std::unique_ptr<DirLockGuard>> MemoryStoreDir::lock(LockMode mode) {
  std::unique_lock lock(state_->mu);
  if (auto e = state_->powered_off("LOCK")) return std::unexpected(*e);
  if (!state_->root_exists) return mem_fail(ENOENT, "cannot open", state_->full("LOCK"));
  switch (mode) {
    case LockMode::kStore:
      if (state_->store_lock) return nullptr;
      state_->store_lock = true;
      break;
    case LockMode::kBackupExclusive:
      if (state_->backup_exclusive || state_->backup_shared > 0) return nullptr;
      state_->backup_exclusive = true;
      break;
    case LockMode::kBackupShared:
      // The wait gives up the mutex while it sleeps, so the exclusive holder's guard can clear its
      // flag. Several shared holders may then hold the lock together.
      state_->lock_released.wait(lock, [&] { return !state_->backup_exclusive; });
      ++state_->backup_shared;
      break;
  }
  return std::unique_ptr<DirLockGuard>(std::make_unique<MemLock>(state_, mode, state_->epoch));
}

}  // namespace knotwarden::persist
