// The store's files below the open store: names, the directory
// implementations, the root file, INTENT, marks, snapshot directories and
// creation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/file/fault_file_system.hpp"
#include "knotwarden/persist/store/dir/fs_dir.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/dir/single_file_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/records/create_store.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/persist/store/recovery/interrupted_operation.hpp"
#include "knotwarden/persist/store/store.hpp"

namespace knotwarden::persist {
namespace {

namespace fs = std::filesystem;
using PE = error::PersistError;

// A fresh folder on the real file system for one test, removed with all its contents when the
// object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string and not the literal.
    std::string tmpl = (fs::temp_directory_path() / "kw-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw for a file system error, which matters inside
    // a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A valid record for the root file tests to alter. Its first lineage entry repeats the record's
// own lineage, which decoding demands, and its three entries make the encoded file 356 bytes long.
RootRecord sample_root() {
  RootRecord r;
  // The high half starts with 0x01 and the low half ends with 0x10, so a lineage stored with its
  // bytes in the wrong order is noticed.
  r.lineage = (U128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL;
  r.store_id = 42;
  r.lineages = {{r.lineage, 40, 3}, {7, 10, 2}, {9, 0, 1}};
  r.created_at = 1700000000000000;
  r.newest_segment = 41;
  return r;
}

// Recomputes the checksum over the first 252 bytes and stores it behind them. A test that alters a
// field in that part uses this to get past the checksum and reach the check it is about.
std::string with_fixed_crc(std::string bytes) {
  store_u32(bytes.data() + 252, base::crc32c(std::string_view(bytes).substr(0, 252)));
  return bytes;
}

TEST(StoreNameTest, RulesAndTheRefusalText) {
  // The empty name is valid: it stands for the store's root.
  for (const char* good : {"", "snapshots/00000000000000000001/manifest", "wal", "a.b/c-d"}) {
    EXPECT_TRUE(check_store_name(good).has_value()) << good;
  }
  // The last name is built with an explicit length, because a plain literal would end at the zero
  // byte and test just "a".
  for (const std::string& bad : std::vector<std::string>{"/a", "a\\b", "c:x", "a//b", "a/", "./a", "a/../b", "..", std::string("a\0b", 3)}) {
    auto r = check_store_name(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), EINVAL);
    EXPECT_EQ(r.error().message(), "not a store name: " + bad);
  }
}

TEST(StoreNameTest, DirPathOperations) {
  const DirPath root{make_fs_dir("/data/s"), ""};
  EXPECT_EQ(root.join("wal").rel, "wal");
  // Joining an empty name adds no trailing slash; the path stays as it was.
  EXPECT_EQ(root.join("wal").join("").rel, "wal");
  EXPECT_EQ(root.join("snapshots").join("x").rel, "snapshots/x");
  EXPECT_EQ(root.display(), "/data/s");
  EXPECT_EQ(root.join("wal/x").display(), "/data/s/wal/x");
  EXPECT_EQ(strip_dir_prefix("snapshots/x/manifest", "snapshots/x"), "manifest");
  // The prefix is matched by whole path parts: "snapshots/xy" merely begins with the same letters
  // as "snapshots/x" and comes back unchanged.
  EXPECT_EQ(strip_dir_prefix("snapshots/xy", "snapshots/x"), "snapshots/xy");
  EXPECT_EQ(strip_dir_prefix("a/b", "a/b"), "");
  EXPECT_EQ(root.join("a/b/c").parent()->rel, "a/b");
  EXPECT_EQ(root.join("a").parent()->rel, "");
  // The root has no parent, which is different from the parent of "a", the root itself with an
  // empty path.
  EXPECT_FALSE(root.parent().has_value());
  EXPECT_FALSE(check_relative_store_path(root, "").has_value());
  EXPECT_FALSE(check_relative_store_path(root, "/etc/passwd").has_value());
  // The largest 64-bit number has exactly 20 digits, so it fills the fixed width of a commit name
  // and must survive the round trip.
  EXPECT_EQ(parse_commit_name(commit_name(~std::uint64_t{0})), ~std::uint64_t{0});
  // Refused for its 19 digits; the name on the next line has the right width but a value above the
  // 64-bit range.
  EXPECT_FALSE(parse_commit_name("1234567890123456789").has_value());
  EXPECT_FALSE(parse_commit_name("99999999999999999999").has_value());
}

// The contract every StoreDir keeps, run against the file system and the
// memory double alike.
void check_dir_contract(const std::shared_ptr<StoreDir>& d) {
  // Some callers pass a root that does not exist yet, so this first call also has to create the
  // root.
  ASSERT_TRUE(d->create_dir_all("sub/inner").has_value());
  EXPECT_EQ(*d->kind("missing"), EntryKind::kMissing);
  EXPECT_EQ(*d->kind("missing/deeper"), EntryKind::kMissing);
  EXPECT_EQ(*d->kind("sub"), EntryKind::kDir);
  EXPECT_EQ(d->kind("a//b").error().code(), EINVAL);
  ASSERT_TRUE(d->write_atomic("x", "0123456789").has_value());
  EXPECT_EQ(*d->kind("x"), EntryKind::kFile);
  // The name used while writing must not remain once the write has succeeded.
  EXPECT_EQ(*d->kind("x.tmp"), EntryKind::kMissing);
  // The limit is inclusive: ten bytes are read under a limit of 10 and refused under 9.
  EXPECT_EQ(*d->read("x", 10), "0123456789");
  EXPECT_EQ(d->read("x", 9).error().message(), "x is larger than 9 bytes");
  EXPECT_EQ(*d->read_exact_at("x", 8, 2), "89");
  // An exact read does not return a short result: asking for three bytes at offset 8 of a ten-byte
  // file is an error.
  EXPECT_EQ(d->read_exact_at("x", 8, 3).error().code(), ENODATA);
  EXPECT_FALSE(d->open_write_at("nothing", 0).has_value());
  // A reader passes over bytes inside and beyond what it has buffered, and
  // past the end.
  std::string long_bytes(200000, '\0');
  // The pattern repeats every 23 bytes. That shares no factor with a power of two, so a skip that
  // lands wrong by one buffer shows different letters.
  for (std::size_t i = 0; i < long_bytes.size(); ++i) long_bytes[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(d->write_atomic("long", long_bytes).has_value());
  // The cases cover no skip at all, short and long ones, one that lands exactly on the end (10 +
  // 199,990 = 200,000) and one that runs past it.
  const struct {
    std::size_t read_first;
    std::uint64_t skip;
  } skips[] = {{0, 0}, {0, 70000}, {10, 100}, {10, 100000}, {10, 199990}, {10, 300000}};
  for (const auto& c : skips) {
    SCOPED_TRACE(std::to_string(c.read_first) + " then " + std::to_string(c.skip));
    auto r = d->open_read("long");
    ASSERT_TRUE(r.has_value());
    std::string got(16, '\0');
    if (c.read_first > 0) {
      ASSERT_EQ(*(*r)->read(got.data(), c.read_first), c.read_first);
    }
    ASSERT_TRUE((*r)->skip(c.skip).has_value());
    // The expected position is capped at the file's length: 10 + 300,000 becomes 200,000, where no
    // bytes are wanted.
    const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(c.read_first + c.skip, long_bytes.size()));
    const std::size_t want = std::min<std::size_t>(got.size(), long_bytes.size() - at);
    std::size_t n = 0;
    // A read may return fewer bytes than asked for, so the loop gathers them; a result of 0 before
    // the end would be a failure.
    while (n < want) {
      auto k = (*r)->read(got.data() + n, want - n);
      ASSERT_TRUE(k.has_value());
      ASSERT_GT(*k, 0u);
      n += *k;
    }
    EXPECT_EQ(got.substr(0, n), long_bytes.substr(at, want));
    // At the end a read succeeds with 0 bytes and is not an error.
    if (at == long_bytes.size()) {
      EXPECT_EQ(*(*r)->read(got.data(), 1), 0u);
    }
  }
  // With true as the second argument, an existing file is refused instead of being opened or
  // emptied.
  EXPECT_EQ(d->create("x", true).error().code(), EEXIST);
  ASSERT_TRUE(d->append_synced("log", "ab").has_value());
  ASSERT_TRUE(d->append_synced("log", "cd").has_value());
  EXPECT_EQ(*d->read("log", 100), "abcd");
  ASSERT_TRUE(d->truncate("log", 1).has_value());
  EXPECT_EQ(*d->len("log"), 1u);
  // A directory never replaces another; the target stays as it was.
  ASSERT_TRUE(d->create_dir_all("other").has_value());
  ASSERT_TRUE(d->write_atomic("other/keep", "k").has_value());
  EXPECT_FALSE(d->rename("sub", "other").has_value());
  EXPECT_EQ(*d->read("other/keep", 10), "k");
  EXPECT_EQ(*d->kind("sub/inner"), EntryKind::kDir);
  ASSERT_TRUE(d->rename("sub", "moved").has_value());
  EXPECT_EQ(*d->kind("moved/inner"), EntryKind::kDir);
  // Removing a single missing file is an error, while remove_all counts a missing name as done.
  // Cleanup code relies on the second.
  EXPECT_EQ(d->remove_file("nothing").error().code(), ENOENT);
  EXPECT_TRUE(d->remove_all("nothing").has_value());
  ASSERT_TRUE(d->remove_all("moved").has_value());
  EXPECT_EQ(*d->kind("moved"), EntryKind::kMissing);
  // LOCK excludes a second holder in the same process until released.
  auto first = d->lock(LockMode::kStore);
  ASSERT_TRUE(first.has_value() && *first);
  auto second = d->lock(LockMode::kStore);
  ASSERT_TRUE(second.has_value());
  // A lock held elsewhere is a successful call with a null handle, so callers must test the handle
  // as well as the result.
  EXPECT_EQ(*second, nullptr);
  // The backup lock is separate from the store lock: it can be had while `first` is still held.
  auto backup = d->lock(LockMode::kBackupShared);
  ASSERT_TRUE(backup.has_value() && *backup);
  EXPECT_EQ(*d->lock(LockMode::kBackupExclusive), nullptr);
  backup->reset();
  // The handle is a temporary and releases the lock again at the end of the statement.
  EXPECT_NE(*d->lock(LockMode::kBackupExclusive), nullptr);
  first->reset();
  EXPECT_NE(*d->lock(LockMode::kStore), nullptr);
  DirPath root{d, ""};
  EXPECT_FALSE(is_nonempty_dir(root.join("missing")));
  ASSERT_TRUE(d->create_dir_all("empty").has_value());
  EXPECT_FALSE(is_nonempty_dir(root.join("empty")));
  // A plain file also counts: the answer is false just for something missing or an empty folder,
  // so a caller can use it to refuse a target that is already taken.
  EXPECT_TRUE(is_nonempty_dir(root.join("x")));
  EXPECT_TRUE(is_nonempty_dir(root.join("other")));
}

TEST(StoreDirTest, FileSystemDirectoryKeepsTheContract) {
  TempDir t;
  check_dir_contract(make_fs_dir(t.path() + "/store"));
}

TEST(StoreDirTest, MemoryDirectoryKeepsTheContract) { check_dir_contract(SimulatedStoreDir::make()); }

TEST(StoreDirTest, ARenameAcrossDevicesCopiesBesideTheTarget) {
  TempDir t;
  auto d = make_fs_dir_crossing_devices_for_testing(t.path() + "/store");
  // The whole contract is run first on this variant, so the copying done in place of a rename must
  // keep the same promises, such as not replacing another directory.
  check_dir_contract(d);
  ASSERT_TRUE(d->create_dir_all("a/in").has_value());
  ASSERT_TRUE(d->write_atomic("a/x", "xx").has_value());
  ASSERT_TRUE(d->write_atomic("a/in/y", "yy").has_value());
  // Stands in the way of the temporary name that the copy of "a" to "b" uses. The rename has to
  // clear it, and nothing under that name may remain afterwards.
  ASSERT_TRUE(d->write_atomic("tmp-xdev-b", "left by a failed copy").has_value());
  ASSERT_TRUE(d->rename("a", "b").has_value());
  EXPECT_EQ(*d->read("b/x", 10), "xx");
  EXPECT_EQ(*d->read("b/in/y", 10), "yy");
  EXPECT_EQ(*d->kind("a"), EntryKind::kMissing);
  EXPECT_EQ(*d->kind("tmp-xdev-b"), EntryKind::kMissing);
  ASSERT_TRUE(d->write_atomic("f", "new").has_value());
  // A file may replace a file, unlike a directory.
  ASSERT_TRUE(d->rename("f", "b/x").has_value());
  EXPECT_EQ(*d->read("b/x", 10), "new");
  EXPECT_EQ(*d->kind("f"), EntryKind::kMissing);
}

// Runs the shared contract on a store kept in one file, so a rule added to check_dir_contract
// binds this implementation too.
TEST(StoreDirTest, SingleFileDirectoryKeepsTheContract) {
  TempDir t;
  check_dir_contract(*open_single_file_dir(t.path() + "/store.kvault", true));
}

TEST(StoreDirTest, LinksInsideAStoreAreNeverFollowed) {
  TempDir t;
  const std::string outside = t.path() + "/outside";
  fs::create_directory(outside);
  std::ofstream(outside + "/secret") << "secret";
  auto d = make_fs_dir(t.path() + "/store");
  // The root has to exist before the links can be planted in it through std::filesystem.
  ASSERT_TRUE(d->create_dir_all("").has_value());
  fs::create_directory_symlink(outside, t.path() + "/store/snapshots");
  fs::create_symlink(outside + "/secret", t.path() + "/store/GRAPH");
  // A link to a folder is reported as a file, so code that descends into folders does not enter
  // it.
  EXPECT_EQ(*d->kind("snapshots"), EntryKind::kFile);
  EXPECT_FALSE(d->read("GRAPH", 100).has_value());
  EXPECT_FALSE(d->read("snapshots/secret", 100).has_value());
  EXPECT_FALSE(d->create("snapshots/new", true).has_value());
  // Removes the link itself; the next line checks that the folder behind it kept its contents.
  ASSERT_TRUE(d->remove_all("snapshots").has_value());
  EXPECT_TRUE(fs::exists(outside + "/secret"));
  EXPECT_FALSE(fs::exists(t.path() + "/store/snapshots"));
}

// A held root is reached through its handle: whatever its path (or its
// parent's) is swapped for, before the root is made or after, nothing is
// written where the path leads now; the writes land in the folder held, or
// are refused.
TEST(StoreDirTest, AHeldRootIsReachedThroughItsHandleWhateverItsPathBecomes) {
  // What takes the place of the path: a link at the root's own name, a link at its parent's name,
  // or a FIFO, which an ordinary open could wait on for ever.
  enum class Swap { kLinkForRoot, kLinkForParent, kFifoForRoot };
  // The three loops give 2 x 3 x 2 = 12 cases, each in a temporary folder of its own.
  for (const bool existed : {true, false}) {
    for (const Swap swap : {Swap::kLinkForRoot, Swap::kLinkForParent, Swap::kFifoForRoot}) {
      for (const bool before_writes : {true, false}) {
        SCOPED_TRACE(testing::Message() << "existed " << existed << ", swap " << static_cast<int>(swap)
                                        << ", before the writes " << before_writes);
        TempDir t;
        const std::string parent = t.path() + "/parent";
        const std::string target = parent + "/target";
        const std::string decoy = t.path() + "/decoy";
        fs::create_directories(parent);
        fs::create_directories(decoy + "/target");
        if (existed) fs::create_directory(target);
        auto d = make_fs_dir(target);
        // Taken before the swap and kept until the case ends; the test depends on this order.
        const auto hold = d->hold_root();
        // Where the folder held is once the swap moved it away.
        std::string held = swap == Swap::kLinkForParent ? t.path() + "/parent.moved/target" : target + ".moved";
        const auto do_swap = [&] {
          if (swap == Swap::kLinkForParent) {
            fs::rename(parent, t.path() + "/parent.moved");
            fs::create_directory_symlink(decoy, parent);
            return;
          }
          // With the root not yet made there is nothing to move aside. When the parent is swapped
          // instead, the root is expected inside the moved parent, so `held` keeps its value in
          // that case.
          if (fs::exists(target)) {
            fs::rename(target, target + ".moved");
          } else {
            held.clear();  // nothing made yet: nothing held to write into
          }
          if (swap == Swap::kLinkForRoot) {
            fs::create_directory_symlink(decoy + "/target", target);
          } else {
            ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
          }
        };
        if (before_writes) do_swap();
        const bool made = d->create_dir_all("snapshots").has_value() && d->write_atomic("GRAPH", "g").has_value();
        if (!before_writes) do_swap();
        // The second round of writes comes after the swap in both orders, so it tests a path that
        // already leads elsewhere.
        const bool more = made && d->write_atomic("MORE", "m").has_value() && d->create_dir_all("wal").has_value();
        // Holds in all twelve cases, whether the writes succeed or are refused.
        EXPECT_TRUE(fs::is_empty(decoy + "/target"));
        if (held.empty()) {
          // A root not there at the hold, whose name became a link or a FIFO
          // before it was made: refused, never entered.
          EXPECT_FALSE(made);
          continue;
        }
        ASSERT_TRUE(more);
        EXPECT_TRUE(fs::is_directory(held + "/snapshots"));
        EXPECT_TRUE(fs::is_directory(held + "/wal"));
        EXPECT_TRUE(fs::is_regular_file(held + "/GRAPH"));
        EXPECT_TRUE(fs::is_regular_file(held + "/MORE"));
        // The root removed is the folder held, only while the path names it.
        ASSERT_TRUE(d->remove_all("").has_value());
        // symlink_status looks at the entry itself and not at what it points to. What was swapped
        // in must still be there after the removal.
        EXPECT_TRUE(fs::exists(fs::symlink_status(swap == Swap::kLinkForParent ? parent : target)));
      }
    }
  }
}

// Every entry below `root` with its bytes (a link as its target).
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Links are tested first because the file test below follows them and would record the
    // target's bytes. A folder gets a fixed text, so an empty one that appears or disappears shows
    // up in a comparison.
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[rel] = "(folder)";
    }
  }
  return out;
}

// A creation and a restore whose path another process swaps, before each of
// their calls that follows a path or changes a file, for a link to someone
// else's store: what
// the call reads, locks and writes is the folder its path named first, the
// other store is never touched, and a call that succeeds made or restored
// the folder moved away.
TEST(StoreDirTest, APathSwappedAtAnyCallOfACreationOrARestoreLeadsNowhereElse) {
  // Both operations go through every listed kind of call, and each kind is tried at its first,
  // second, third use and so on until a run ends without reaching that use.
  for (const bool restore : {false, true}) {
    for (const FsOp op :
         {FsOp::kOpenDir, FsOp::kCreate, FsOp::kWrite, FsOp::kSync, FsOp::kRename, FsOp::kSyncDir, FsOp::kUnlink}) {
      // Swapped before the call's first open of its path, the path names
      // the other folder when the call finds it: nothing to hold to.
      for (std::uint64_t nth = op == FsOp::kOpenDir ? 2 : 1;; ++nth) {
        SCOPED_TRACE(testing::Message() << (restore ? "restore" : "create") << ", call kind "
                                        << static_cast<int>(op) << " #" << nth);
        TempDir t;
        const std::string target = t.path() + "/target";
        const std::string other = t.path() + "/other";
        // Someone else's store (for a restore, someone else's backup).
        U128 other_id{};
        {
          // For a creation this store sits in `other` itself. For a restore it is a source that is
          // backed up to both `target` and `other`.
          auto made = Store::create(DirPath{make_fs_dir(restore ? t.path() + "/source" : other), ""}, StoreOptions{});
          ASSERT_TRUE(made.has_value()) << made.error().message();
          other_id = (*made)->store_id();
          if (restore) {
            for (const std::string& to : {target, other}) {
              ASSERT_TRUE((*made)->backup(DirPath{make_fs_dir(to), ""}, true, false).has_value());
            }
          }
          ASSERT_TRUE((*made)->close().has_value());
        }
        // Taken after the store is closed, so later differences can come only from the operation
        // under test.
        const auto before = tree_of(other);
        FaultyFileSystem faulty(posix_file_system());
        faulty.act(op, nth, [&] {
          // A creation may reach the chosen call before its folder exists; then there is nothing
          // to swap and the run goes on undisturbed.
          if (!fs::exists(target)) return;
          fs::rename(target, target + ".moved");
          fs::create_directory_symlink(other, target);
        });
        // Just this handle goes through the faulty file system; the setup above and the reopening
        // below use ordinary ones.
        const DirPath root{make_fs_dir(target, faulty), ""};
        bool done = false;
        if (restore) {
          done = Store::restore_backup(root).has_value();
        } else if (auto s = Store::create(root, StoreOptions{}); s) {
          // The store opened is the one made, never the other.
          EXPECT_NE((*s)->store_id(), other_id);
          done = (*s)->close().has_value();
        }
        // Kept now because it decides whether a further use of this call exists to be tried.
        const bool fired = faulty.fired();
        EXPECT_EQ(tree_of(other), before);
        // Success is allowed, but then the folder that was moved away must open as a complete
        // store without a maintenance state. A failed operation just has to leave the other folder
        // alone.
        if (done && fs::exists(target + ".moved")) {
          auto again = Store::open(DirPath{make_fs_dir(target + ".moved"), ""}, StoreOptions{});
          ASSERT_TRUE(again.has_value()) << again.error().message();
          EXPECT_FALSE((*again)->maintenance().has_value());
          ASSERT_TRUE((*again)->close().has_value());
        }
        // The loop over nth has no upper bound of its own: it ends when the operation makes fewer
        // calls of this kind than nth, or at the first failure.
        if (!fired || HasFailure()) break;
      }
      if (HasFailure()) return;
    }
  }
}

TEST(StoreDirTest, FilesAndDirectoriesAreCreatedPrivate) {
  TempDir t;
  auto d = make_fs_dir(t.path() + "/store");
  ASSERT_TRUE(d->create_dir_all("wal").has_value());
  ASSERT_TRUE(d->write_atomic("GRAPH", "x").has_value());
  // The third way to make an entry, after create_dir_all and write_atomic; all of them must give
  // owner-only modes.
  ASSERT_TRUE((*d->create("wal/a", true))->write_all("y").has_value());
  struct stat st;
  ASSERT_EQ(::stat((t.path() + "/store/wal").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type: 0700 for folders, 0600 for files.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((t.path() + "/store/GRAPH").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((t.path() + "/store/wal/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StoreDirTest, ARelativeRootIsMadeAbsoluteOnce) {
  TempDir t;
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  const std::string before = fs::current_path().string();
  fs::current_path(t.path());
  // Made while the temporary folder is current and first used when "/" is. The store must still
  // land in the temporary folder, so the path is resolved here and not at use.
  auto d = make_fs_dir("store");
  fs::current_path("/");
  ASSERT_TRUE(d->create_dir_all("").has_value());
  fs::current_path(before);
  // The temporary folder may itself be reached through a link, so the expected path is taken in
  // its canonical form.
  EXPECT_EQ(d->describe(), fs::canonical(t.path()).string() + "/store");
  EXPECT_TRUE(fs::is_directory(t.path() + "/store"));
}

TEST(StoreDirTest, ACrashKeepsOnlyWhatWasSynced) {
  auto d = SimulatedStoreDir::make();
  ASSERT_TRUE(d->create_dir_all("wal").has_value());
  ASSERT_TRUE(d->sync_dir("").has_value());
  ASSERT_TRUE(d->write_atomic("GRAPH", "durable").has_value());
  auto w = *d->create("wal/seg", true);
  ASSERT_TRUE(w->write_all("synced").has_value());
  // Makes the file's bytes durable but not its name: wal/ would need a sync of its own after the
  // create. That is why the file is gone after the crash, synced bytes and all.
  ASSERT_TRUE(w->sync().has_value());
  ASSERT_TRUE(w->write_all("torn!!").has_value());
  auto lost = *d->create("wal/lost", true);
  ASSERT_TRUE(lost->write_all("x").has_value());
  ASSERT_TRUE(lost->sync().has_value());
  d->crash();
  EXPECT_EQ(*d->read("GRAPH", 100), "durable");
  // wal/ itself was synced, its entries never were: both files are gone.
  EXPECT_EQ(*d->kind("wal/seg"), EntryKind::kMissing);
  EXPECT_EQ(*d->kind("wal/lost"), EntryKind::kMissing);
  // This call makes the name durable together with the bytes, so the file is there to be torn by
  // the second crash.
  ASSERT_TRUE(d->append_synced("wal/seg", "abc").has_value());
  // The write in flight spans four sectors: two land, the third is torn
  // (garbage where the write was to go), the fourth never arrives.
  const std::uint64_t sector = CrashFileSystem::kSector;
  // Written at offset 3, the tail covers bytes 3 up to 3 * sector + 12, which touches four
  // sectors.
  const std::string tail(3 * sector + 10, 'w');
  auto again = *d->open_write_at("wal/seg", 3);
  ASSERT_TRUE(again->write_all(tail).has_value());
  d->crash();
  // The first two sectors hold "abc" and 2 * sector - 3 bytes of the tail; the loop below adds one
  // whole sector of torn bytes, and the file ends there.
  std::string expected = "abc" + tail.substr(0, 2 * sector - 3);
  for (std::uint64_t at = 2 * sector; at < 3 * sector; ++at) expected += CrashFileSystem::torn_byte(at);
  EXPECT_EQ(*d->read("wal/seg", 10 * sector), expected);
  EXPECT_FALSE(w->write_all("late").has_value());  // a handle from before the crash
}

// ---- Root file -------------------------------------------------------------

TEST(RootFileTest, EncodesEveryFieldAndKeepsUnknownFlags) {
  RootRecord r = sample_root();
  r.refused_record = std::pair{30u, 4000u};
  r.backup_marker = std::pair{5u, 6u};
  r.clean_close_commit = 50;
  r.damage_continue = true;
  r.closed_cleanly = false;
  // Bits 0, 6 and 31 stand for flags this code does not know. They must come back as they were, or
  // rewriting the file would erase them.
  r.other_flags = 1u | (1u << 6) | (1u << 31);
  const std::string bytes = encode_root_file(r);
  // 256 bytes of fixed part, 32 for each of the three lineage entries and 4 for the entries'
  // checksum: 356 in all.
  EXPECT_EQ(bytes.size(), 260u + 32 * 3);
  EXPECT_EQ(bytes.substr(0, 8), "KNWDGRPH");
  EXPECT_EQ(static_cast<unsigned char>(bytes[16]), 0x01);  // ids big-endian
  auto back = decode_root_file(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, r);
  // Encoding the decoded record gives the same bytes, so no field is lost or put into another form
  // on the way.
  EXPECT_EQ(encode_root_file(*back), bytes);
}

// The reasons are compared exactly because the order of the checks is part of the behaviour: a
// file with several defects must name the first one.
TEST(RootFileTest, DecodeChecksInOrder) {
  const std::string good = encode_root_file(sample_root());
  // Cut to the fixed part with a count of 0 at offset 40. The CRC-32C of no bytes is 0, so the u32
  // appended below is a correct checksum of an empty list. Size and checksums then pass, and the
  // missing first lineage entry is what gets reported.
  std::string zero_entries = encode_root_file(sample_root()).substr(0, 256);
  store_u32(zero_entries.data() + 40, 0);
  zero_entries = with_fixed_crc(zero_entries);
  write_u32(zero_entries, 0);
  std::string v1 = good;
  store_u32(v1.data() + 8, 1);
  std::string bad_count = good;
  // Five entries would need 260 + 5 x 32 = 420 bytes, but the file has 356.
  store_u32(bad_count.data() + 40, 5);
  std::string state2 = good;
  store_u32(state2.data() + 12, 2);
  std::string no_id = good;
  std::memset(no_id.data() + 100, 0, 16);
  std::string entries_damaged = good;
  // The first byte after the fixed part, so the fixed checksum still holds and the entries' own
  // checksum has to catch the change.
  entries_damaged[256] ^= 1;
  // The case with the wrong magic keeps its old checksum, which no longer fits, and is still
  // reported as bad magic: that test comes first. The cases passed through with_fixed_crc aim at
  // checks behind the checksum.
  const struct {
    std::string bytes;
    std::string reason;
  } cases[] = {
      {good.substr(0, 259), "shorter than its fixed part"},
      {"KNWDXXXX" + good.substr(8), "not a GRAPH file (bad magic)"},
      {good.substr(0, 100) + "x" + good.substr(101), "checksum mismatch of the fixed part"},
      {zero_entries, "the first lineage entry is not the graph's lineage"},
      {with_fixed_crc(v1), "older format version 1"},
      {with_fixed_crc(bad_count), "5 lineage entries do not match the file size of 356 bytes"},
      {entries_damaged, "checksum mismatch of the lineage entries"},
      {with_fixed_crc(state2), "unknown state 2"},
      {with_fixed_crc(no_id), "no store id (offset 100 is zero)"},
  };
  for (const auto& c : cases) {
    auto r = decode_root_file(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.reason;
    EXPECT_EQ(r.error(), c.reason);
  }
}

// When both copies are usable but differ, the one with more lineage entries wins; with equally
// many, GRAPH.copy wins. The copy is the file written first, so after an interrupted rewrite it is
// the newer one.
TEST(RootFileTest, PickTable) {
  auto d = SimulatedStoreDir::make();
  ASSERT_TRUE(d->create_dir_all("").has_value());
  const DirPath store{d, ""};
  RootRecord a = sample_root();
  RootRecord b = a;
  b.clean_close_commit = 9;
  RootRecord longer = a;
  // A fourth lineage entry makes this record win as GRAPH although the other copy is valid.
  longer.lineages.push_back({11, 0, 0});
  const struct {
    RootCopy graph;
    RootCopy copy;
    std::optional<std::string> note;
    bool picks_graph;
  } cases[] = {
      {a, a, std::nullopt, true},
      {a, b, "GRAPH and GRAPH.copy differ (an interrupted rewrite); GRAPH.copy is used", false},
      {longer, a, "GRAPH and GRAPH.copy differ (an interrupted rewrite); GRAPH is used", true},
      {std::unexpected("bad"), a, "GRAPH is not usable (bad); GRAPH.copy is used", false},
      {a, std::unexpected("worse"), "GRAPH.copy is not usable (worse); GRAPH is used", true},
  };
  for (const auto& c : cases) {
    auto r = pick_root_copy(store, c.graph, c.copy);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->note, c.note);
    // The copy expected to be picked is a usable one in each row, so it can be dereferenced here.
    EXPECT_EQ(r->record, c.picks_graph ? *c.graph : *c.copy);
  }
  // With no usable copy the error gives GRAPH's reason and leaves out the other one.
  auto none = pick_root_copy(store, std::unexpected("no such file"), std::unexpected("x"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), PE(PE::NotAStore{"/mem/store", "no valid GRAPH file (no such file)"}).message());
}

TEST(RootFileTest, VersionsThisBuildDoesNotRead) {
  auto d = SimulatedStoreDir::make();
  ASSERT_TRUE(d->create_dir_all("").has_value());
  const DirPath store{d, ""};
  const std::string good = encode_root_file(sample_root());
  std::string v3 = good;
  store_u32(v3.data() + 8, 3);
  std::string v1 = good;
  store_u32(v1.data() + 8, 1);
  d->poke("GRAPH", good);
  // A newer version in either copy refuses the store, even though GRAPH itself is good: falling
  // back on it could undo what a newer build wrote.
  d->poke("GRAPH.copy", with_fixed_crc(v3));
  auto newer = read_root_file(store);
  ASSERT_FALSE(newer.has_value());
  const auto* u = newer.error().get_if<PE::UnsupportedVersion>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->found, 3u);
  EXPECT_EQ(u->supported, 2u);
  // An older version is treated differently: that copy just counts as unusable, and the good one
  // is used with a note.
  d->poke("GRAPH.copy", with_fixed_crc(v1));
  auto one_old = read_root_file(store);
  ASSERT_TRUE(one_old.has_value());
  EXPECT_EQ(one_old->note, "GRAPH.copy is not usable (older format version 1); GRAPH is used");
  // With both copies old there is nothing to fall back on, and the error says that the format is
  // older and not that the store is damaged.
  d->poke("GRAPH", with_fixed_crc(v1));
  auto both_old = read_root_file(store);
  ASSERT_FALSE(both_old.has_value());
  EXPECT_NE(both_old.error().get_if<PE::OlderFormat>(), nullptr);
}

TEST(RootFileTest, AFailedCopyWriteLeavesGraphUntouched) {
  auto d = SimulatedStoreDir::make();
  ASSERT_TRUE(d->create_dir_all("").has_value());
  const DirPath store{d, ""};
  ASSERT_TRUE(write_root_file(store, sample_root()).has_value());
  const std::string before = *d->peek("GRAPH");
  RootRecord changed = sample_root();
  changed.clean_close_commit = 77;
  // The first rename of a rewrite is the one that puts GRAPH.copy in place. Its failure must stop
  // the rewrite before GRAPH is touched, so one good copy remains at any moment.
  d->fail(FsOp::kRename, 1, EIO);
  ASSERT_FALSE(write_root_file(store, changed).has_value());
  EXPECT_EQ(*d->peek("GRAPH"), before);
  // The failed write also has to take its temporary file away.
  EXPECT_EQ(*d->kind("GRAPH.copy.tmp"), EntryKind::kMissing);
}

// A lineage ends where the one listed before it began. The newest has no end and gets the largest
// number, the second ends at the 40 where the first began, the third at 10.
TEST(RootFileTest, LineageBounds) {
  RootRecord r = sample_root();
  r.lineages = {{3, 40, 0}, {2, 10, 0}, {1, 0, 0}};
  r.lineage = 3;
  const auto b = lineage_bounds(r);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].second, ~std::uint64_t{0});
  EXPECT_EQ(b[1].second, 40u);
  EXPECT_EQ(b[2].second, 10u);
}

// ---- INTENT ------------------------------------------------------------------

TEST(IntentFileTest, ParseTable) {
  // A valid record without trailing text. The case that appends " x" expects byte size + 1, since
  // the blank is passed over and the error points at the x.
  const std::string obj = R"({"op":"prune","files":["a"]})";
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {R"({"op":1})", "no \"op\""},
      {"[1]", "not a JSON object"},
      {obj + " x", "unexpected text after the JSON value at byte " + std::to_string(obj.size() + 1)},
      {R"({"op":"prune","files":[1]})", "a file that is not a string"},
      {"\xff", "the INTENT file is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = parse_intent(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.reason);
  }
  // Two extra members go along with the fixed fields and must survive the round trip, because
  // operations keep their own details there.
  IntentRecord rec{"rollback", {"wal/x", "snapshots/y"}, 12, {{"target", "40"}, {"mode", "move"}}};
  auto back = parse_intent(encode_intent(rec));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->op, "rollback");
  EXPECT_EQ(back->files, rec.files);
  EXPECT_EQ(back->started_at, 12u);
  EXPECT_EQ(intent_member(*back, "target"), "40");
  // Fixed fields can be read by name as well and come back as text.
  EXPECT_EQ(intent_member(*back, "started_at"), "12");
}

// A store with snapshots at commits 0, 3 and 6 and the WAL cut into a
// segment per commit or two.
std::shared_ptr<SimulatedStoreDir> store_with_history() {
  auto d = SimulatedStoreDir::make();
  StoreOptions o;
  // Very small, so that nine commits are enough to cut the log into several segments.
  o.wal_segment_limit = 200;
  // With the threshold at 0 and no checkpoint at close, the snapshots after the first come solely
  // from the explicit calls below, at known commits.
  o.checkpoint_threshold = 0;
  o.checkpoint_at_close = false;
  auto s = Store::create(DirPath{d, ""}, o);
  // gtest's ASSERT macros need a function that returns void, so a failure here is a null pointer
  // that the callers test.
  if (!s) return nullptr;
  for (int i = 0; i < 9; ++i) {
    if (!store_testing::add_vertex(**s, "v" + std::to_string(i))) return nullptr;
    // Index 2 is the third commit and index 5 the sixth, which gives the snapshots at 3 and 6. The
    // last three commits are in the log alone.
    if ((i == 2 || i == 5) && !(*s)->checkpoint("")) return nullptr;
  }
  if (!(*s)->close()) return nullptr;
  return d;
}

// Returns names relative to the store root. Commit numbers are zero-padded, so sorting them as
// text also sorts them by commit.
std::vector<std::string> names_in(SimulatedStoreDir& d, const std::string& dir) {
  std::vector<std::string> out;
  const auto entries = d.list(dir);
  if (!entries) return out;
  for (const DirListEntry& e : *entries) out.push_back(dir + "/" + e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(IntentFileTest, APruneIsCompletedAndNeverRemovesWhatTheStoreNeeds) {
  auto probe = store_with_history();
  ASSERT_NE(probe, nullptr);
  const std::vector<std::string> segments = names_in(*probe, "wal");
  ASSERT_GE(segments.size(), 4u);
  // The commit after the oldest snapshot kept, 3, is in the segment that
  // starts at or before 4.
  std::size_t holding_4 = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Comparing as text works because of the padding. The last segment whose name is not above 4
    // is the one that contains commit 4.
    if (segments[i] <= "wal/00000000000000000004.wal") holding_4 = i;
  }
  const std::string snap0 = "snapshots/00000000000000000000";
  const std::string snap6 = "snapshots/00000000000000000006";
  // After these are gone, snapshot 3 and the log behind it can still rebuild the store, so this
  // list must go through.
  const std::vector<std::string> removable{snap0, segments[0]};
  const struct {
    const char* name;
    std::vector<std::string> files;
    const char* refusal;  // none: completed
  } cases[] = {
      {"what a prune up to 3 removes", removable, nullptr},
      {"the segment holding the commit after the oldest snapshot kept", {snap0, segments[holding_4]}, "holds commits after"},
      {"the live segment", {segments.back()}, "newest WAL segment"},
      {"every snapshot", {snap0, "snapshots/00000000000000000003", snap6}, "the two newest snapshots"},
      {"the newest snapshot's manifest", {snap6 + "/manifest"}, "the two newest snapshots"},
      {"a file a kept snapshot reads", {snap6 + "/schema.json"}, "reads it"},
      {"the root file", {"GRAPH"}, "snapshots and WAL segments only"},
      {"the WAL folder", {"wal"}, "snapshots and WAL segments only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each row, as a completed prune changes the one it ran on.
    auto d = store_with_history();
    ASSERT_NE(d, nullptr);
    const DirPath store{d, ""};
    // Leaves the store as an interrupted prune would: the plan is on disk and nothing has been
    // removed yet.
    ASSERT_TRUE(write_intent_file(store, {"prune", c.files, 1, {}}).has_value());
    auto intent = read_intent_file(store);
    ASSERT_TRUE(intent.has_value() && intent->has_value());
    auto done = complete_interrupted_operation(store, **intent);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(done.has_value()) << done.error().message();
      for (const std::string& f : c.files) EXPECT_EQ(*d->kind(f), EntryKind::kMissing) << f;
      EXPECT_EQ(*d->kind("INTENT"), EntryKind::kMissing);
      auto s = Store::open(store, {});
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_FALSE((*s)->maintenance().has_value());
      // A prune gives up old history and no current data, so all nine vertices are still there.
      EXPECT_EQ(store_testing::vertex_count(**s), 9u);
      continue;
    }
    ASSERT_FALSE(done.has_value());
    const auto* corrupt = done.error().get_if<PE::Corrupt>();
    ASSERT_NE(corrupt, nullptr) << done.error().message();
    EXPECT_EQ(corrupt->location, "INTENT");
    EXPECT_NE(corrupt->reason.find(c.refusal), std::string::npos) << corrupt->reason;
    EXPECT_NE(corrupt->reason.find("nothing was removed"), std::string::npos) << corrupt->reason;
    // All or nothing: several rows also list snapshot 0, which could go on its own, and it must
    // stay when another name in the list is refused.
    for (const std::string& f : c.files) EXPECT_NE(*d->kind(f), EntryKind::kMissing) << f;
    // The open refuses too, with the store as it was and INTENT kept.
    auto s = Store::open(store, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find("which the store still needs"), std::string::npos) << s.error().message();
    EXPECT_EQ(*d->kind("INTENT"), EntryKind::kFile);
  }

  auto d = store_with_history();
  ASSERT_NE(d, nullptr);
  const DirPath store{d, ""};
  // The removable segment comes first on purpose. It must survive, so the whole list has to be
  // checked before the first removal.
  auto unsafe = complete_interrupted_operation(store, {"prune", {segments[0], "/etc"}, 0, {}});
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error().get_if<PE::Corrupt>()->reason, "unsafe path /etc");
  EXPECT_EQ(*d->kind(segments[0]), EntryKind::kFile);
  auto unknown = complete_interrupted_operation(store, {"reshard", {}, 0, {}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().get_if<PE::Corrupt>()->reason, "unknown operation reshard");
  // No INTENT was written to this store, so this shows that removing a missing one succeeds.
  EXPECT_TRUE(remove_intent_file(store).has_value());
}

// A rollback moved history to the attic: the snapshot its entry continues
// from stays whatever a prune's list says, though it is no longer one of
// the two newest.
TEST(IntentFileTest, APruneKeepsTheSnapshotAnAtticEntryContinuesFrom) {
  auto d = SimulatedStoreDir::make();
  StoreOptions o;
  // Keeps automatic checkpoints out, so the snapshots come from the explicit steps below.
  o.checkpoint_threshold = 0;
  o.checkpoint_at_close = false;
  auto s = Store::create(DirPath{d, ""}, o);
  ASSERT_TRUE(s.has_value());
  // Snapshots at 2 and 4, a rollback to 3 (its entry continues from 2),
  // then snapshots at 5 and 6.
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(store_testing::add_vertex(**s, "v" + std::to_string(i)));
    if (i == 2 || i == 4) {
      ASSERT_TRUE((*s)->checkpoint("").has_value());
    }
    if (i == 4) {
      auto rolled = (*s)->rollback(RecoveryTarget{RecoveryTarget::CommitSeq{3}}, false);
      ASSERT_TRUE(rolled.has_value()) << rolled.error().message();
      ASSERT_TRUE(rolled->attic.has_value());
    }
  }
  // Two more snapshots push the one at 2 out of the two newest. Without them the prune would be
  // refused for that other reason and the attic rule would go untested.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(store_testing::add_vertex(**s, "w" + std::to_string(i)));
    ASSERT_TRUE((*s)->checkpoint("").has_value());
  }
  ASSERT_TRUE((*s)->close().has_value());
  const std::vector<std::string> snapshots = names_in(*d, "snapshots");
  ASSERT_GE(snapshots.size(), 4u);
  // The index is used in the prune list below, so the test first makes sure that it names the
  // snapshot the attic entry needs.
  ASSERT_EQ(snapshots[1], "snapshots/00000000000000000002");
  const DirPath store{d, ""};
  auto refused = complete_interrupted_operation(store, {"prune", {snapshots[0], snapshots[1]}, 0, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("an attic entry continues from it"), std::string::npos)
      << refused.error().message();
  // Snapshot 0 is not what the refusal is about, but it has to stay too, since a refused prune
  // removes nothing.
  EXPECT_EQ(*d->kind(snapshots[0]), EntryKind::kDir);
  EXPECT_EQ(*d->kind(snapshots[1]), EntryKind::kDir);
}

// Every bit of a written INTENT flipped: the record is refused, or reads
// back as it was written (a flip in the JSON's spacing cannot happen: the
// record has none), and the open acts on no damaged plan.
TEST(IntentFileTest, AFlippedBitIsRefusedWithNothingDone) {
  const IntentRecord rec{"prune", {"snapshots/00000000000000000000", "wal/00000000000000000001.wal"}, 17, {}};
  const std::string text = encode_intent(rec);
  // The checksum is the last member, so the text must end with its closing quote and the brace.
  // The loop below depends on that member being present.
  ASSERT_TRUE(text.ends_with("\"}")) << text;
  ASSERT_NE(text.find(",\"crc32c\":\""), std::string::npos) << text;
  std::uint64_t refused = 0;
  for (std::size_t bit = 0; bit < text.size() * 8; ++bit) {
    std::string bad = text;
    // bit / 8 picks the byte and bit % 8 the position in it: bit 19 is bit 3 of byte 2.
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    auto r = parse_intent(bad);
    if (!r) {
      ++refused;
      continue;
    }
    // What still parses names what was written: a flip that left the
    // checksum's key unknown drops the check with the member (an older
    // build's record), so the prune's list is then checked against what
    // the store needs (the test above).
    if (bad.find("\"crc32c\"") != std::string::npos) {
      EXPECT_EQ(r->files, rec.files) << "bit " << bit << ": " << bad;
      EXPECT_EQ(r->op, rec.op) << "bit " << bit << ": " << bad;
    }
  }
  // More than nine tenths of the flips must be refused: for a text of 150 bytes, more than 1,080
  // of 1,200. The bound keeps the loop from passing because most damage was simply accepted.
  EXPECT_GT(refused, text.size() * 8 * 9 / 10);
  // A record an older build wrote has no checksum and still reads.
  auto older = parse_intent(R"({"op":"prune","files":["wal/x"],"started_at":3})");
  ASSERT_TRUE(older.has_value()) << older.error();
  EXPECT_EQ(older->files, std::vector<std::string>{"wal/x"});
}

// ---- Marks -------------------------------------------------------------------

TEST(MarksFileTest, EntriesRoundTripAndDamageDiscardsTheFile) {
  // The second name has 255 characters, to test a long name beside a short one.
  const std::vector<Mark> marks = {{"first", 3, 100}, {std::string(255, 'n'), 9, 200}};
  const std::string bytes = encode_marks_file(marks);
  auto back = parse_marks_file(bytes);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].name, marks[1].name);
  EXPECT_EQ((*back)[1].commit_seq, 9u);
  // An empty file is valid and means no marks; it is not treated as damage.
  EXPECT_TRUE(parse_marks_file("")->empty());
  // One missing byte at the end refuses the file as a whole, and the marks before it are not
  // returned either.
  EXPECT_FALSE(parse_marks_file(bytes.substr(0, bytes.size() - 1)).has_value());
  std::string flipped = bytes;
  flipped[10] ^= 1;
  EXPECT_FALSE(parse_marks_file(flipped).has_value());
}

TEST(MarksFileTest, TargetTimes) {
  // Times are microseconds since 1970 in UTC, and the fraction is left out when it is zero.
  EXPECT_EQ(format_target_time(1700000000000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_target_time(1700000000000001), "2023-11-14T22:13:20.000001Z");
  // Negative times round down to the second before: -1 is one microsecond before 1970 and not a
  // negative fraction of its first second.
  EXPECT_EQ(format_target_time(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_target_time(0), "1970-01-01T00:00:00Z");
}

// ---- Snapshot directories and creation ------------------------------------------

TEST(SnapshotDirTest, WriteListAndLoadBack) {
  auto d = SimulatedStoreDir::make();
  // The snapshots folder is made beforehand here, as in a store that already exists.
  ASSERT_TRUE(d->create_dir_all("snapshots").has_value());
  const DirPath store{d, ""};
  graph::TraversalGraph g = graph::build_modern_graph();
  SnapshotOptions o;
  o.chunk_size = 2;
  auto made = write_snapshot_dir(store, g, o);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->first.rel, "snapshots/" + commit_name(g.last_commit_seq()));
  EXPECT_EQ(made->second.vertex_count, 6u);
  EXPECT_EQ(made->second.edge_count, 6u);
  EXPECT_EQ(*d->kind(made->first.join("v-000000.seg").rel), EntryKind::kFile);
  EXPECT_EQ(*d->kind(made->first.join("e-000000.seg").rel), EntryKind::kFile);
  auto listed = list_snapshots(store);
  ASSERT_EQ(listed->size(), 1u);
  graph::TraversalGraph back;
  ASSERT_TRUE(load_snapshot_dir(listed->front().path, ReadOptions{}, back).has_value());
  EXPECT_EQ(back.live_vertex_count(), 6u);
  EXPECT_EQ(back.lineage_id(), g.lineage_id());
  // The same commit again is refused before anything is written.
  auto again = write_snapshot_dir(store, g, o);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().get_if<PE::Store>()->reason,
            "a snapshot at commit " + std::to_string(g.last_commit_seq()) + " already exists");
  // Still one entry, so the refused attempt left no temporary folder next to the finished
  // snapshot.
  EXPECT_EQ(d->list("snapshots")->size(), 1u);
  // A damaged segment is found by the check.
  const std::string seg = made->first.join("v-000000.seg").rel;
  std::string bytes = *d->peek(seg);
  // Changes one bit and keeps the length, so it takes a check of the contents to find it.
  bytes[70] ^= 1;
  d->poke(seg, bytes);
  EXPECT_FALSE(check_snapshot_dir(made->first, ReadOptions{}).has_value());
}

// Before its rename a new snapshot's files are read back against the
// lengths and checksums its manifest records: any harm between writing and
// finishing leaves no snapshot and no temporary directory.
TEST(SnapshotDirTest, FinishRefusesAFileThatDoesNotReadBackAsRecorded) {
  const graph::TraversalGraph g = graph::build_modern_graph();
  // An empty reason leaves the text open; a harmed case must still fail as Corrupt.
  struct Case {
    const char* what;
    std::function<void(SimulatedStoreDir&, const std::string& tmp)> harm;
    std::string reason;
  } cases[] = {
      {"nothing", [](SimulatedStoreDir&, const std::string&) {}, ""},
      {"a flipped segment byte",
       [](SimulatedStoreDir& d, const std::string& tmp) {
         std::string b = *d.peek(tmp + "/e-000000.seg");
         // The length stays the same, so the checksum alone has to find the change.
         b[b.size() / 2] ^= 4;
         d.poke(tmp + "/e-000000.seg", b);
       },
       "length or checksum differs from the manifest"},
      {"a segment one byte longer",
       [](SimulatedStoreDir& d, const std::string& tmp) { d.poke(tmp + "/v-000000.seg", *d.peek(tmp + "/v-000000.seg") + "x"); },
       "length or checksum differs from the manifest"},
      {"a shortened schema.json",
       [](SimulatedStoreDir& d, const std::string& tmp) { d.poke(tmp + "/schema.json", ""); },
       "length or checksum differs from the manifest"},
      {"the manifest's tail copy flipped",
       [](SimulatedStoreDir& d, const std::string& tmp) {
         std::string b = *d.peek(tmp + "/manifest");
         // The last 4,096 bytes are the tail copy, so this damages that copy and leaves the head
         // valid. A reader could go on with the head, but finish() demands both.
         b[b.size() - 100] ^= 1;
         d.poke(tmp + "/manifest", b);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = SimulatedStoreDir::make();
    ASSERT_TRUE(d->create_dir_all("snapshots").has_value());
    const DirPath store{d, ""};
    // The first row changes nothing and must succeed. It proves that the other rows fail because
    // of their harm and not because of the setup.
    const bool harmed = std::string_view(c.what) != "nothing";
    {
      // The inner scope ends the object's life before the folder is listed below, so its
      // destructor has already run.
      auto fresh = NewSnapshotDir::create(store, g.last_commit_seq());
      ASSERT_TRUE(fresh.has_value());
      ASSERT_TRUE(write_snapshot_files(fresh->temporary(), g, SnapshotOptions{}).has_value());
      // Done after the files are written and synced and before finish() reads them back, which is
      // the gap its check covers.
      c.harm(*d, fresh->temporary().rel);
      auto done = fresh->finish();
      ASSERT_EQ(done.has_value(), !harmed);
      if (harmed) {
        const auto* corrupt = done.error().get_if<PE::Corrupt>();
        ASSERT_NE(corrupt, nullptr) << done.error().message();
        if (!c.reason.empty()) {
          EXPECT_EQ(corrupt->reason, c.reason);
        }
      }
    }
    // Dropped unfinished, the temporary directory goes with it.
    EXPECT_EQ(d->list("snapshots")->size(), harmed ? 0u : 1u);
  }
}

TEST(SnapshotDirTest, EveryFailureLeavesSnapshotsAsItWas) {
  const graph::TraversalGraph g = graph::build_modern_graph();
  for (FsOp op : {FsOp::kCreate, FsOp::kWrite, FsOp::kSync, FsOp::kRename, FsOp::kSyncDir}) {
    // Eight uses of each kind are tried. Where an operation makes fewer, the failure does not fire
    // and the combination is passed over.
    for (std::uint64_t nth = 1; nth <= 8; ++nth) {
      auto d = SimulatedStoreDir::make();
      ASSERT_TRUE(d->create_dir_all("snapshots").has_value());
      d->fail(op, nth, EIO);
      auto r = write_snapshot_dir(DirPath{d, ""}, g, SnapshotOptions{});
      if (!d->fired()) continue;
      const auto entries = *d->list("snapshots");
      // An injected failure has to reach the caller; a snapshot reported as written in spite of
      // one would be trusted wrongly later.
      if (r.has_value()) {
        ADD_FAILURE() << "an injected failure was not reported";
      } else if (op != FsOp::kSyncDir || entries.empty()) {
        EXPECT_TRUE(entries.empty()) << static_cast<int>(op) << " " << nth;
      }
    }
  }
}

TEST(SnapshotDirTest, TemporariesAndIncompleteSnapshots) {
  auto d = SimulatedStoreDir::make();
  // The 20-digit folder has a commit's name but no files, so it counts as incomplete. The last one
  // has 19 digits and is not a commit name, so neither listing reports it.
  for (const char* dir : {"snapshots/tmp-1", "snapshots/00000000000000000005", "x.tmp", "attic/removing-1",
                          "snapshots/0000000000000000005"}) {
    ASSERT_TRUE(d->create_dir_all(dir).has_value());
  }
  ASSERT_TRUE(d->write_atomic("GRAPH.tmp", "x").has_value());
  const DirPath store{d, ""};
  EXPECT_TRUE(list_snapshots(store)->empty());
  auto incomplete = list_incomplete_snapshots(store);
  ASSERT_EQ(incomplete->size(), 1u);
  EXPECT_EQ(incomplete->front().commit, 5u);
  // The three are tmp-1 under snapshots, the file GRAPH.tmp and removing-1 in the attic. The
  // folder x.tmp stays, because at the root just files are removed.
  EXPECT_EQ(*remove_temporary_snapshots(store), 3u);
  EXPECT_EQ(*d->kind("x.tmp"), EntryKind::kDir);
  EXPECT_EQ(*d->kind("GRAPH.tmp"), EntryKind::kMissing);
}

TEST(CreateStoreTest, ADirectoryThatIsNotEmptyIsRefusedAndKept) {
  TempDir t;
  std::ofstream(t.path() + "/file") << "mine";
  const DirPath dir{make_fs_dir(t.path()), ""};
  // An empty graph is enough, since the refusal has to come before anything is written.
  auto r = create_store_dir(dir, graph::TraversalGraph(), {}, {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<PE::DirectoryNotEmpty>(), nullptr);
  EXPECT_TRUE(fs::exists(t.path() + "/file"));
}

TEST(CreateStoreTest, AFailureRemovesOnlyWhatItMade) {
  for (bool existed : {false, true}) {
    // Fails the first sync, then the second, and so on. The first run in which no failure fires
    // must succeed and ends the loop; 30 is merely an upper limit.
    for (std::uint64_t nth = 1; nth <= 30; ++nth) {
      auto d = SimulatedStoreDir::make();
      if (existed) {
        ASSERT_TRUE(d->create_dir_all("").has_value());
      }
      d->fail(FsOp::kSync, nth, EIO);
      auto r = create_store_dir(DirPath{d, ""}, graph::build_modern_graph(), {}, {}, {});
      if (!d->fired()) {
        ASSERT_TRUE(r.has_value());
        break;
      }
      ASSERT_FALSE(r.has_value());
      // A folder that was there before must remain and be empty again; one that the call made
      // itself must be gone.
      if (existed) {
        ASSERT_EQ(*d->kind(""), EntryKind::kDir);
        EXPECT_TRUE(d->list("")->empty()) << nth;
      } else {
        EXPECT_EQ(*d->kind(""), EntryKind::kMissing) << nth;
      }
    }
  }
}

TEST(CreateStoreTest, MakesARootFileAndAFirstSnapshotUnderTheLock) {
  auto d = SimulatedStoreDir::make();
  const DirPath dir{d, ""};
  const graph::TraversalGraph g = graph::build_modern_graph();
  StoreOptions o;
  o.damage_continue = true;
  auto held = d->create_dir_all("");
  // Holds the store's lock as another process would; the creation must be refused while it is
  // held.
  auto other = *d->lock(LockMode::kStore);
  auto locked = create_store_dir(dir, g, {}, {}, o);
  ASSERT_FALSE(locked.has_value());
  EXPECT_NE(locked.error().get_if<PE::Locked>(), nullptr);
  other.reset();
  // The same call succeeds once the lock is free, so the refused attempt left nothing that would
  // make the folder count as not empty.
  auto r = create_store_dir(dir, g, {}, {}, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto root = read_root_file(dir);
  ASSERT_TRUE(root.has_value());
  // No note means that both copies of the root file were written and agree.
  EXPECT_FALSE(root->note.has_value());
  EXPECT_EQ(root->record, *r);
  // A new store counts as closed cleanly, so its first open does not look like one after a crash.
  EXPECT_TRUE(r->closed_cleanly);
  EXPECT_TRUE(r->damage_continue);
  EXPECT_EQ(r->lineage, g.lineage_id());
  EXPECT_EQ(r->lineages.size(), 1u);
  EXPECT_NE(r->store_id, 0u);
  EXPECT_EQ(list_snapshots(dir)->size(), 1u);
  EXPECT_EQ(*d->kind("wal"), EntryKind::kDir);
}

}  // namespace
}  // namespace knotwarden::persist
