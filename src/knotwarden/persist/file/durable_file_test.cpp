#include "knotwarden/persist/file/durable_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "knotwarden/persist/file/fault_file_system.hpp"

namespace knotwarden::persist {
namespace {

const std::string kTarget = "/d/graph.kpack";
const std::string kOld = "the old file";

// Big enough for several buffered writes.
std::string new_content() {
  std::string s;
  for (int i = 0; s.size() < 2'500'000; ++i) s += std::to_string(i) + ",";
  return s;
}

PersistResult<void> save(FileSystem& fs, const std::string& content) {
  return replace_file_durably(fs, kTarget, "writing the snapshot", [&](FileWriter& w) -> PersistResult<void> {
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
  const Fault faults[] = {
      {FsOp::kCreate, EACCES, false}, {FsOp::kWrite, EIO, false},   {FsOp::kWrite, ENOSPC, false},
      {FsOp::kWrite, ENOSPC, true},   {FsOp::kSync, EIO, false},    {FsOp::kClose, EIO, false},
      {FsOp::kRename, EXDEV, false},
  };
  for (const Fault& fault : faults) {
    for (int nth = 1; nth <= 4; ++nth) {
      CrashFileSystem disk;
      disk.seed(kTarget, kOld);
      FaultyFileSystem fs(disk);
      fs.fail(fault.op, nth, fault.code, fault.short_write);
      auto r = save(fs, fresh);
      ASSERT_EQ(r.has_value(), !fs.fired()) << static_cast<int>(fault.op) << " " << nth;
      EXPECT_EQ(*disk.read_file(kTarget), r ? fresh : kOld);
      if (!r) {
        const auto* io = r.error().get_if<error::PersistError::Io>();
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(io->source.code(), fault.code);
      }
      EXPECT_EQ(*disk.list("/d"), std::vector<std::string>{"graph.kpack"});
    }
  }
  // A failed directory sync reports the error; the new file is in place.
  CrashFileSystem disk;
  disk.seed(kTarget, kOld);
  FaultyFileSystem fs(disk);
  fs.fail(FsOp::kSyncDir, 1, EIO);
  EXPECT_FALSE(save(fs, fresh).has_value());
  EXPECT_EQ(*disk.list("/d"), std::vector<std::string>{"graph.kpack"});
}

TEST(DurableFileTest, ACrashAtEveryStepLeavesTheOldOrTheNewCompleteFile) {
  const std::string fresh = new_content();
  CrashFileSystem probe;
  probe.seed(kTarget, kOld);
  ASSERT_TRUE(save(probe, fresh).has_value());
  const std::uint64_t steps = probe.calls();
  bool saw_new = false;
  for (std::uint64_t n = 0; n <= steps; ++n) {
    CrashFileSystem disk;
    disk.seed(kTarget, kOld);
    disk.power_off_after(n);
    (void)save(disk, fresh);
    disk.crash();
    const std::string after = *disk.read_file(kTarget);
    ASSERT_TRUE(after == kOld || after == fresh) << n;
    saw_new = saw_new || after == fresh;
    EXPECT_EQ(*disk.list("/d"), std::vector<std::string>{"graph.kpack"}) << n;
  }
  EXPECT_TRUE(saw_new);
}

TEST(DurableFileTest, TheRealFileSystemReplacesAndRefusesAMissingDirectory) {
  char dir_template[] = "/tmp/kw_durable_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string target = dir + "/g.bin";
  FileSystem& fs = posix_file_system();
  for (const std::string content : {"first", "second, longer"}) {
    ASSERT_TRUE(replace_file_durably(fs, target, "writing", [&](FileWriter& w) { return w.write(content); }));
    std::ifstream in(target);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), content);
  }
  EXPECT_EQ(fs.list(dir)->size(), 1u);
  auto missing = replace_file_durably(fs, dir + "/none/g.bin", "writing", [](FileWriter&) -> PersistResult<void> {
    return {};
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().get_if<error::PersistError::Io>()->source.code(), ENOENT);
  ASSERT_TRUE(fs.unlink(target).has_value());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace knotwarden::persist
