// The file source of every import, with the file changed under it while it
// is read: replaced by a rename (the opened file is read to its end) and cut
// short in place (an error, never a smaller input). And the exports' file
// writes through the stores' file layer, swept by its fault and crash
// simulators: a failure at any call leaves the old file and nothing else, a
// power loss at any change leaves the old file or the whole new one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graphml/graphml_writer.hpp"
#include "knotwarden/io/graphson/graphson_writer.hpp"
#include "knotwarden/persist/file/fault_file_system.hpp"

namespace knotwarden::io {
namespace {

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kw-file-source-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(FileSourceTest, AFileSwappedOrCutWhileItIsRead) {
  // Larger than the source's buffer, so that the change lands after it.
  const std::string first(3 * kFileBufferBytes, 'a');
  struct Case {
    const char* change;
    bool fails;
  };
  for (const Case c : {Case{"renamed over", false}, Case{"cut short", true}}) {
    SCOPED_TRACE(c.change);
    const std::string path = write("g.graphml", first);
    Result<FileSource> source = FileSource::open(path);
    ASSERT_TRUE(source.has_value());
    char buf[1000];
    Result<std::size_t> got = source->read(buf, sizeof buf);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, sizeof buf);
    if (c.fails) {
      std::filesystem::resize_file(path, 2 * kFileBufferBytes);
    } else {
      std::filesystem::rename(write("other", std::string(10, 'b')), path);
    }
    std::string rest;
    Result<std::size_t> n;
    while ((n = source->read(buf, sizeof buf)).has_value() && *n != 0) rest.append(buf, *n);
    if (c.fails) {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error()->message(), "Failed to read file '" + path +
                                          "': the file was cut short while it was read: it ended at byte " +
                                          std::to_string(2 * kFileBufferBytes) + " of " +
                                          std::to_string(3 * kFileBufferBytes));
      // The read that meets the cut fails (not the one after it, which a
      // caller reading up to a short read never makes); each before was whole.
      EXPECT_EQ(rest, std::string((2 * kFileBufferBytes - sizeof buf) / sizeof buf * sizeof buf, 'a'));
    } else {
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(rest, std::string(3 * kFileBufferBytes - sizeof buf, 'a'));
    }
  }
}

// The exports' writers, each filling the file with the modern graph.
struct Export {
  const char* name;
  Status (*write)(const graph::TraversalGraph&, ByteSink&);
};
const Export kExports[] = {
    {"GraphML", [](const graph::TraversalGraph& g, ByteSink& out) { return write_graphml(g, out, false); }},
    {"GraphSON", [](const graph::TraversalGraph& g, ByteSink& out) { return write_graphson(g, out); }},
};

std::string written_by(const Export& e, const graph::TraversalGraph& g) {
  std::string text;
  StringSink sink(text);
  EXPECT_TRUE(e.write(g, sink).has_value());
  return text;
}

TEST(ExportFileFaults, AFailureAtEveryCallLeavesTheOldFileAndNothingElse) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const persist::FsOp ops[] = {persist::FsOp::kCreate, persist::FsOp::kWrite, persist::FsOp::kSync,
                               persist::FsOp::kRename, persist::FsOp::kUnlink, persist::FsOp::kSyncDir};
  for (const Export& e : kExports) {
    const std::string want = written_by(e, modern);
    for (const persist::FsOp op : ops) {
      for (std::uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(e.name) + " op " + std::to_string(static_cast<int>(op)) + " call " +
                     std::to_string(nth));
        persist::CrashFileSystem disk;
        disk.seed("/d/g.out", "the old file");
        persist::FaultyFileSystem faulty(disk);
        faulty.fail(op, nth, nth % 2 == 0 ? ENOSPC : EIO);
        Status s = write_file_replacing("/d/g.out", std::nullopt, [&](ByteSink& out) { return e.write(modern, out); },
                                        &faulty);
        if (!faulty.fired()) {
          ASSERT_TRUE(s.has_value()) << s.error()->message();
          EXPECT_EQ(disk.read_file("/d/g.out"), want);
          break;
        }
        auto names = disk.list("/d");
        ASSERT_TRUE(names.has_value());
        if (op == persist::FsOp::kSyncDir) {
          // The new file is in place; only its durability is in doubt.
          ASSERT_FALSE(s.has_value());
          EXPECT_EQ(disk.read_file("/d/g.out"), want);
        } else if (s.has_value()) {
          // A failure the replacement may pass over (a stale temporary's
          // removal): the new file stands.
          EXPECT_EQ(disk.read_file("/d/g.out"), want);
        } else {
          EXPECT_TRUE(s.error()->message().starts_with("Failed to write file '/d/g.out': "))
              << s.error()->message();
          EXPECT_EQ(disk.read_file("/d/g.out"), "the old file");
        }
        EXPECT_EQ(*names, std::vector<std::string>{"g.out"});
      }
    }
  }
}

TEST(ExportFileFaults, APowerLossAtEveryChangeLeavesTheOldFileOrTheWholeNewOne) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  for (const Export& e : kExports) {
    const std::string want = written_by(e, modern);
    for (std::uint64_t n = 0;; ++n) {
      SCOPED_TRACE(std::string(e.name) + " power off after change " + std::to_string(n));
      persist::CrashFileSystem disk;
      disk.seed("/d/g.out", "the old file");
      disk.power_off_after(n);
      const Status s =
          write_file_replacing("/d/g.out", std::nullopt, [&](ByteSink& out) { return e.write(modern, out); }, &disk);
      const bool finished = s.has_value();
      disk.crash();
      const std::optional<std::string> after = disk.read_file("/d/g.out");
      ASSERT_TRUE(after.has_value());
      EXPECT_TRUE(*after == "the old file" || *after == want);
      if (finished) {
        EXPECT_EQ(*after, want);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::io
