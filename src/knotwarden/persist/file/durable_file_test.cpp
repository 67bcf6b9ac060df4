/*
 * Checks that replacing a file leaves either the old content or the complete new one, and that the
 * real file system's calls behave as the replacement needs. The fault and crash tests run on a
 * simulated disk seeded with an old file and look at what is left there afterwards. The other
 * tests work in fresh folders under /tmp through posix_file_system(). save() feeds large content
 * in pieces, so that the writer flushes several times, while write_text() passes a short text in
 * one write.
 */
#include "knotwarden/persist/file/durable_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/file/fault_file_system.hpp"

namespace knotwarden::persist {
namespace {

const std::string kTarget = "/d/graph.kpack";
const std::string kOld = "the old file";

// Big enough for several buffered writes.
std::string new_content() {
  std::string s;
  // Counting upwards makes every stretch of the text different, so a lost, repeated or misplaced
  // block shows in a comparison. The loop stops at the first size of at least 2,500,000 bytes,
  // which is 2,500,002.
  for (int i = 0; s.size() < 2'500'000; ++i) s += std::to_string(i) + ",";
  return s;
}

PersistResult<void> save(FileSystem& fs, const std::string& content) {
  return replace_file_durably(fs, kTarget, "writing the snapshot", [&](FileWriter& w) -> PersistResult<void> {
    // Pieces of 700,000 bytes fit the writer's 1,048,576-byte buffer singly but not in pairs. The
    // four pieces of new_content() (the last has 400,002 bytes) therefore cause three flushes from
    // write() and one at the end, four writes in all.
    for (std::size_t at = 0; at < content.size(); at += 700'000) {
      if (auto r = w.write(std::string_view(content).substr(at, 700'000)); !r) return r;
    }
    return {};
  });
}

TEST(DurableFileTest, EveryInjectedFaultLeavesTheOldFileAndNoTemporary) {
  const std::string fresh = new_content();
  struct Fault {
    FsOp op;
    int code;
    bool short_write;
  };
  // Each row is one kind of failure with its errno; the flag asks for a short write, as when a
  // disk fills up midway. The directory sync is left to the end of the test, because by then the
  // new file is already in place.
  const Fault faults[] = {
      {FsOp::kCreate, EACCES, false}, {FsOp::kWrite, EIO, false},   {FsOp::kWrite, ENOSPC, false},
      {FsOp::kWrite, ENOSPC, true},   {FsOp::kSync, EIO, false},    {FsOp::kClose, EIO, false},
      {FsOp::kRename, EXDEV, false},
  };
  for (const Fault& fault : faults) {
    // Four rounds reach each of the four writes that save() makes. Steps that happen once per
    // save, such as the create or the rename, are hit only in round 1; in the later rounds the
    // fault does not fire and the save must succeed.
    for (int nth = 1; nth <= 4; ++nth) {
      CrashFileSystem disk;
      disk.seed_directory("/d");
      disk.seed(kTarget, kOld);
      FaultyFileSystem fs(disk);
      // The fault layer wraps a disk that was seeded directly, so preparing the old file does not
      // count towards nth.
      fs.fail(fault.op, nth, fault.code, fault.short_write);
      auto r = save(fs, fresh);
      // The temporary is closed once it has the target's name: its bytes
      // are synced by then, so a failed close loses nothing.
      const bool harmless = fault.op == FsOp::kClose;
      // Success is expected exactly when no fault fired or when it hit the close. This also
      // catches a save that swallows an error.
      ASSERT_EQ(r.has_value(), !fs.fired() || harmless) << static_cast<int>(fault.op) << " " << nth;
      // Read from the disk below the fault layer, so that the check cannot run into the injected
      // fault.
      EXPECT_EQ(*disk.read_file(kTarget), r ? fresh : kOld);
      if (!r) {
        const auto* io = r.error().get_if<error::PersistError::Io>();
        ASSERT_NE(io, nullptr);
        // The injected errno must come through unchanged, not replaced by one from the clean-up.
        EXPECT_EQ(io->source.code(), fault.code);
      }
      EXPECT_EQ(*disk.list("/d"), std::vector<std::string>{"graph.kpack"});
    }
  }
  // A failed directory sync reports the error; the new file is in place.
  CrashFileSystem disk;
  disk.seed_directory("/d");
  disk.seed(kTarget, kOld);
  FaultyFileSystem fs(disk);
  fs.fail(FsOp::kSyncDir, 1, EIO);
  // The error is reported although the rename has happened, and the listing below shows that no
  // temporary remains.
  EXPECT_FALSE(save(fs, fresh).has_value());
  EXPECT_EQ(*disk.list("/d"), std::vector<std::string>{"graph.kpack"});
}

TEST(DurableFileTest, ACrashAtEveryStepLeavesTheOldOrTheNewCompleteFile) {
  const std::string fresh = new_content();
  CrashFileSystem probe;
  probe.seed_directory("/d");
  probe.seed(kTarget, kOld);
  ASSERT_TRUE(save(probe, fresh).has_value());
  // A full save on a separate disk counts the changes, which gives the crash loop its range
  // without a fixed number.
  const std::uint64_t steps = probe.changes();
  bool saw_new = false;
  // The range includes both ends: 0 allows no change at all, and `steps` allows the whole save, so
  // the new content must turn up at least once.
  for (std::uint64_t n = 0; n <= steps; ++n) {
    CrashFileSystem disk;
    disk.seed_directory("/d");
    disk.seed(kTarget, kOld);
    disk.power_off_after(n);
    (void)save(disk, fresh);
    // The save's result is ignored because only what is on the disk after the crash matters.
    disk.crash();
    const std::string after = *disk.read_file(kTarget);
    ASSERT_TRUE(after == kOld || after == fresh) << n;
    saw_new = saw_new || after == fresh;
    EXPECT_EQ(*disk.list("/d"), std::vector<std::string>{"graph.kpack"}) << n;
  }
  // Without this the loop would also pass if every run ended with the old file.
  EXPECT_TRUE(saw_new);
}

TEST(DurableFileTest, TheRealFileSystemReplacesAndRefusesAMissingDirectory) {
  char dir_template[] = "/tmp/kw_durable_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string target = dir + "/g.bin";
  FileSystem& fs = posix_file_system();
  // The first round creates the target and the second replaces an existing file with longer
  // content.
  for (const std::string content : {"first", "second, longer"}) {
    ASSERT_TRUE(replace_file_durably(fs, target, "writing", [&](FileWriter& w) { return w.write(content); }));
    std::ifstream in(target);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), content);
  }
  // Two replacements leave one name, so neither left its temporary behind.
  EXPECT_EQ(fs.list(dir)->size(), 1u);
  // The callback does nothing because it is not reached: the replacement fails before there is a
  // file to fill.
  auto missing = replace_file_durably(fs, dir + "/none/g.bin", "writing", [](FileWriter&) -> PersistResult<void> {
    return {};
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().get_if<error::PersistError::Io>()->source.code(), ENOENT);
  ASSERT_TRUE(fs.unlink(target).has_value());
  ::rmdir(dir.c_str());
}

TEST(DurableFileTest, TheRealFileSystemWritesAndSyncsInOneCall) {
  char dir_template[] = "/tmp/kw_durable_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/j.bin";
  FileSystem& fs = posix_file_system();
  auto f = fs.create_exclusive(path);
  ASSERT_TRUE(f.has_value());
  // Sixteen zero bytes give the file a known size, so the records below fall inside it (4 to 8),
  // start exactly at its end (16 to 20) and extend it further (from 20).
  ASSERT_TRUE(fs.write_at(*f, 0, std::string(16, '\0')).has_value());
  // Over space the file has, past its end, and a large record.
  const std::string large(300000, 'L');
  const struct {
    std::uint64_t offset;
    std::string bytes;
  } writes[] = {{4, "abcd"}, {16, "tail"}, {20, large}};
  for (const auto& w : writes) {
    // Starts false, so that a true afterwards can only come from the call; the refused write below
    // starts it at true for the same reason.
    bool written = false;
    ASSERT_TRUE(fs.write_and_sync_at(*f, w.offset, w.bytes, written).has_value()) << w.offset;
    EXPECT_TRUE(written);
  }
  ASSERT_TRUE(fs.close(*f).has_value());
  auto ro = fs.open_for_reading(path);
  ASSERT_TRUE(ro.has_value());
  // Filled with a byte that none of the writes use, so a gap in the read would show.
  std::string back(20 + large.size(), '?');
  auto got = fs.read_at(*ro, 0, back.data(), back.size());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(*got, back.size());
  // The zeros at 0 to 4 and 8 to 16 are the first write's, which proves that the record at 4
  // changed only its own four bytes.
  EXPECT_EQ(back, std::string(4, '\0') + "abcd" + std::string(8, '\0') + "tail" + large);
  // A handle that cannot write: the error is the write's, not the sync's.
  bool written = true;
  auto refused = fs.write_and_sync_at(*ro, 0, "x", written);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(written);
  EXPECT_EQ(refused.error().code(), EBADF);
  ASSERT_TRUE(fs.close(*ro).has_value());
  ASSERT_TRUE(fs.unlink(path).has_value());
  ::rmdir(dir.c_str());
}

// Path calls reach the entry's directory the way the path says, links in
// its parents included, but never follow a link at the entry itself; their
// failures keep the errno and the "<op> '<path>': <text>" form.
TEST(DurableFileTest, TheRealFileSystemsPathCallsFollowParentLinksButNotTheEntry) {
  char dir_template[] = "/tmp/kw_paths_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  namespace stdfs = std::filesystem;
  stdfs::create_directory(dir + "/real");
  // The link's text is relative and is resolved from the folder that holds it, so via/new and
  // real/new are the same entry.
  stdfs::create_directory_symlink("real", dir + "/via");
  std::ofstream(dir + "/real/f") << "f";
  stdfs::create_symlink("real/f", dir + "/link_f");
  FileSystem& fs = posix_file_system();

  auto made = fs.create_exclusive(dir + "/via/new");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_TRUE(fs.close(*made).has_value());
  // The two paths reach one folder by different ways, so the file made through the link is found
  // under its real name.
  ASSERT_TRUE(fs.rename(dir + "/via/new", dir + "/real/moved").has_value());
  ASSERT_TRUE(fs.link(dir + "/via/moved", dir + "/via/hard").has_value());
  ASSERT_TRUE(fs.unlink(dir + "/via/hard").has_value());
  ASSERT_TRUE(fs.sync_directory(dir + "/via").has_value());
  // The trailing slash is accepted, and both missing levels are made behind the link.
  ASSERT_TRUE(fs.create_directories(dir + "/via/a/b/").has_value());
  EXPECT_TRUE(stdfs::is_directory(dir + "/real/a/b"));
  auto names = fs.list(dir + "/via/");
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  // The hard link is gone again and the directory tree, the first file and the renamed one remain.
  // The names are sorted first because a listing has no fixed order.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "f", "moved"}));

  // A link at the entry is the entry: refused for update, kept by an
  // exclusive create, and removed itself.
  EXPECT_EQ(fs.open_for_update(dir + "/link_f").error().code(), ELOOP);
  EXPECT_EQ(fs.create_exclusive(dir + "/link_f").error().code(), EEXIST);
  ASSERT_TRUE(fs.unlink(dir + "/link_f").has_value());
  // The link's target is still there, so the removal took the link and not the file.
  EXPECT_TRUE(stdfs::exists(dir + "/real/f"));

  // A directory that may be searched but not read still takes new entries.
  ::chmod((dir + "/real/a").c_str(), 0300);
  // Mode 0300 leaves write and search permission but no read, so an implementation that opened the
  // folder for reading would fail here with EACCES. Run as root, permissions are not enforced and
  // the case proves nothing.
  auto in_closed = fs.create_exclusive(dir + "/real/a/x");
  ASSERT_TRUE(in_closed.has_value()) << in_closed.error().message();
  ASSERT_TRUE(fs.close(*in_closed).has_value());
  // Removed while the mode is still 0300, since removal needs the same permissions as creation.
  // The mode is then put back so that the final clean-up can list the folder.
  ASSERT_TRUE(fs.unlink(dir + "/real/a/x").has_value());
  ::chmod((dir + "/real/a").c_str(), 0700);

  const std::string f = dir + "/real/f";
  // The calls run in order while the array is built, before the loop looks at any result. All of
  // them must fail, so the later rows still find the file and the folders as they were. A rename
  // error names the source even when the destination is at fault, whereas a link error names the
  // destination.
  const struct {
    FsResult<void> got;
    int code;
    std::string text;
  } failures[] = {
      {fs.unlink(dir + "/none/x"), ENOENT, "cannot remove '" + dir + "/none/x': No such file or directory"},
      {fs.unlink(f + "/x"), ENOTDIR, "cannot remove '" + f + "/x': Not a directory"},
      {fs.unlink(f + "/"), ENOTDIR, "cannot remove '" + f + "/': Not a directory"},
      {fs.unlink(dir + "/real/"), EISDIR, "cannot remove '" + dir + "/real/': Is a directory"},
      {fs.unlink(""), ENOENT, "cannot remove '': No such file or directory"},
      {fs.rename(dir + "/none", f), ENOENT, "cannot rename '" + dir + "/none': No such file or directory"},
      {fs.rename(f, dir + "/none/g"), ENOENT, "cannot rename '" + f + "': No such file or directory"},
      {fs.link(f, dir + "/real/moved"), EEXIST, "cannot link '" + dir + "/real/moved': File exists"},
      {fs.sync_directory(dir + "/none"), ENOENT,
       "cannot open the directory '" + dir + "/none': No such file or directory"},
      {fs.create_directories(f), ENOTDIR, "cannot create the directory '" + f + "': Not a directory"},
      {fs.create_directories(f + "/sub"), ENOTDIR, "cannot stat '" + f + "/sub': Not a directory"},
  };
  for (const auto& c : failures) {
    ASSERT_FALSE(c.got.has_value()) << c.text;
    EXPECT_EQ(c.got.error().code(), c.code) << c.text;
    EXPECT_EQ(c.got.error().message(), c.text);
  }
  auto listed = fs.list(f);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "cannot list '" + f + "': Not a directory");
  EXPECT_EQ(fs.create_exclusive(dir + "/none/x").error().message(),
            "cannot create '" + dir + "/none/x': No such file or directory");
  EXPECT_EQ(fs.open_for_update(dir + "/none").error().message(),
            "cannot open '" + dir + "/none': No such file or directory");
  stdfs::remove_all(dir);
}

// A folder on the real file system for one test, removed with what is left.
struct ScratchDir {
  // mkdtemp fills in the name in place. If it fails the path stays empty, which a test must check
  // before building paths from it.
  ScratchDir() {
    char t[] = "/tmp/kw_durable_XXXXXX";
    path = ::mkdtemp(t) != nullptr ? std::string(t) : std::string();
  }
  // A failed ASSERT returns from the test, so the folder is removed in that case too.
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  return got.str();
}

PersistResult<void> write_text(FileSystem& fs, const std::string& target, const std::string& text) {
  return replace_file_durably(fs, target, "writing", [&](FileWriter& w) { return w.write(text); });
}

// What killed replacements of a target left under its own pattern is
// removed by the next one; a temporary a live replacement holds, another
// target's temporary, a near miss of the pattern and a folder stay.
TEST(DurableFileTest, AReplacementRemovesOnlyItsTargetsStaleTemporaries) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  FileSystem& fs = posix_file_system();
  const std::string target = dir.path + "/g.kpack";
  const auto touch = [](const std::string& path) { std::ofstream(path) << "partial"; };
  // A match has 28 characters here: 7 for the target name, 5 for ".tmp-" and 16 lower-case hex
  // digits. These first two match and must go. The others fail by upper case, by a length of 27,
  // by another target's name and by a length of 33; the folder matches by name but is not a
  // regular file.
  touch(dir.path + "/g.kpack.tmp-0123456789abcdef");
  touch(dir.path + "/g.kpack.tmp-fedcba9876543210");
  touch(dir.path + "/g.kpack.tmp-0123456789ABCDEF");
  touch(dir.path + "/g.kpack.tmp-0123456789abcde");
  touch(dir.path + "/h.kpack.tmp-0123456789abcdef");
  touch(dir.path + "/g.kpack.tmp-0123456789abcdef.keep");
  std::filesystem::create_directory(dir.path + "/g.kpack.tmp-aaaaaaaaaaaaaaaa");
  // A replacement under way in another process holds its temporary locked.
  const std::string live = dir.path + "/g.kpack.tmp-1111111111111111";
  touch(live);
  // The lock is held in the same process as the replacement, so the case depends on a second
  // handle seeing it as taken. Locks that belong to a whole process would not conflict here.
  auto held = fs.open_to_lock(live);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(*fs.try_lock_first_byte(*held));
  ASSERT_TRUE(write_text(fs, target, "new").has_value());
  EXPECT_EQ(read_all(target), "new");
  std::vector<std::string> names = *fs.list(dir.path);
  // Sorted by byte value, which puts the upper-case name before the lower-case ones.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"g.kpack", "g.kpack.tmp-0123456789ABCDEF", "g.kpack.tmp-0123456789abcde",
                                             "g.kpack.tmp-0123456789abcdef.keep", "g.kpack.tmp-1111111111111111",
                                             "g.kpack.tmp-aaaaaaaaaaaaaaaa", "h.kpack.tmp-0123456789abcdef"}));
  (void)fs.close(*held);
}

// A target that is not a regular file is refused before anything is
// written, and so is one swapped for a FIFO while the new file is written;
// a stop asked between writes leaves the old file and no temporary.
TEST(DurableFileTest, HostileTargetsAndStopsLeaveEverythingAsItWas) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  FileSystem& fs = posix_file_system();
  const std::string fifo = dir.path + "/fifo";
  // Opening a FIFO can block until the other end is opened, so a replacement that opened its
  // target could hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path + "/folder");
  for (const auto& [target, text] : std::vector<std::pair<std::string, std::string>>{
           {fifo, "cannot replace '" + fifo + "': it is a FIFO, not a regular file"},
           {dir.path + "/folder", "cannot replace '" + dir.path + "/folder': it is a directory, not a regular file"},
       }) {
    auto r = write_text(fs, target, "x");
    ASSERT_FALSE(r.has_value()) << target;
    const auto* io = r.error().get_if<error::PersistError::Io>();
    ASSERT_NE(io, nullptr);
    // This context tells the caller that the target was refused, as opposed to the "writing"
    // context passed in, which would mean a failure while writing.
    EXPECT_EQ(io->context, kCreatingFile);
    EXPECT_EQ(io->source.message(), text);
    // Nothing opened the FIFO for reading or writing: this returned at once.
    auto opened = fs.open_for_reading(target);
    ASSERT_FALSE(opened.has_value());
  }
  const std::string swapped = dir.path + "/swapped";
  ASSERT_TRUE(write_text(fs, swapped, "old").has_value());
  // The target is still a regular file at the first check and becomes a FIFO while the content is
  // written, so only the second check, just before the rename, can refuse it.
  auto r = replace_file_durably(fs, swapped, "writing", [&](FileWriter& w) -> PersistResult<void> {
    std::filesystem::remove(swapped);
    EXPECT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
    return w.write("new");
  });
  ASSERT_FALSE(r.has_value());
  // A rename would have put the new file over the FIFO, so finding it still there shows that the
  // replacement stopped earlier.
  EXPECT_TRUE(std::filesystem::is_fifo(swapped));
  std::filesystem::remove(swapped);
  ASSERT_TRUE(write_text(fs, swapped, "old").has_value());
  // The last ask comes once the content is written, before the rename.
  for (const int stop_at : {1, 3, 4}) {
    int asked = 0;
    const InterruptCheck check([&](bool) { return ++asked >= stop_at; });
    const std::string big(3 << 20, 'x');
    auto stopped = replace_file_durably(fs, swapped, "writing", [&](FileWriter& w) -> PersistResult<void> {
      // KW_TRY passes the stop on as the callback's own error, which ends the loop and the
      // replacement.
      for (int i = 0; i < 4; ++i) KW_TRY(w.write(std::string_view(big).substr(0, 700'000)));
      return {};
    });
    ASSERT_FALSE(stopped.has_value()) << stop_at;
    EXPECT_EQ(stopped.error().get_if<error::PersistError::Io>()->source.code(), EINTR);
    EXPECT_EQ(read_all(swapped), "old");
    // The FIFO, the folder and the target remain, so no stop left a temporary.
    EXPECT_EQ(fs.list(dir.path)->size(), 3u);
  }
}

}  // namespace
}  // namespace knotwarden::persist
