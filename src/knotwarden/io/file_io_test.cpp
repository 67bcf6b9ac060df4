// The file source of every import, with the file changed under it while it
// is read: replaced by a rename (the opened file is read to its end) and cut
// short in place (an error, never a smaller input).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/io/file_io.hpp"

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
      EXPECT_EQ(rest, std::string(2 * kFileBufferBytes - sizeof buf, 'a'));
    } else {
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(rest, std::string(3 * kFileBufferBytes - sizeof buf, 'a'));
    }
  }
}

}  // namespace
}  // namespace knotwarden::io
