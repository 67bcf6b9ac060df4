/*
 * Exercises directory handles, confined paths and file stamps against a real directory tree, built
 * anew for each test and removed after it. The tree has a root holding a file and a link to it,
 * and a folder beside the root whose file has the same name but other contents, so the text read
 * back shows which one was reached. Refusals are checked by their errno values, and changes made
 * through descriptors are checked again by path with std::filesystem.
 */
#include "knotwarden/base/os/confined_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace knotwarden::base::os {
namespace {

namespace fs = std::filesystem;

// Reads from the descriptor's current offset and leaves it open for its owner. A read error ends
// the loop like the end of the file, so it shows up as text that is too short.
std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

class ConfinedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's tree. Tests
    // in one process share the path, so SetUp clears it before building.
    top_ = fs::temp_directory_path() / ("kw_confined_dir_" + std::to_string(::getpid()));
    fs::remove_all(top_);
    fs::create_directories(top_ / "root" / "d");
    fs::create_directories(top_ / "outside");
    std::ofstream(top_ / "root" / "d" / "in") << "inside";
    std::ofstream(top_ / "outside" / "in") << "outside";
    fs::create_symlink("d/in", top_ / "root" / "to_in");
  }
  void TearDown() override { fs::remove_all(top_); }

  fs::path top_;
};

TEST_F(ConfinedDirTest, NamesAreOneComponentAndLinksAreNeverFollowed) {
  auto dir = Dir::open((top_ / "root").string());
  ASSERT_TRUE(dir.has_value());
  // The last name is given with its length because a plain literal would end at the NUL and become
  // the valid name "a".
  for (const std::string_view bad : {std::string_view(), std::string_view("d/in"), std::string_view("/etc"),
                                     std::string_view("a\0b", 3)}) {
    EXPECT_EQ(dir->open_file(bad, O_RDONLY).error(), EINVAL) << bad;
    EXPECT_EQ(dir->unlink(bad).error(), EINVAL) << bad;
    EXPECT_EQ(dir->rename("to_in", bad).error(), EINVAL) << bad;
  }
  EXPECT_EQ(dir->open_file("to_in", O_RDONLY).error(), ELOOP);
  EXPECT_EQ(dir->read_link("to_in").value(), "d/in");
  // This code comes from the system, not from the name check, as "d" is a valid name.
  // ConfinedRoot::locate depends on it to tell an ordinary entry from a link.
  EXPECT_EQ(dir->read_link("d").error(), EINVAL);
  // Six characters with the NUL second: passed on as a C string, this would open "/" and succeed.
  EXPECT_EQ(Dir::open(std::string("/\0/tmp", 6)).error(), EINVAL);

  // Create, rename over, sync and remove, all relative to the descriptor.
  auto sub = dir->open_dir("d");
  ASSERT_TRUE(sub.has_value());
  auto fd = sub->open_file("new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::write(fd->get(), "n", 1), 1);
  EXPECT_EQ(sub->open_file("new", O_WRONLY | O_CREAT | O_EXCL, 0600).error(), EEXIST);
  ASSERT_TRUE(sub->rename("new", "in").has_value());
  ASSERT_TRUE(sub->sync().has_value());
  // The temporary result lives to the end of the whole expression, so the descriptor is still open
  // while read_all uses it.
  EXPECT_EQ(read_all(sub->open_file("in", O_RDONLY)->get()), "n");
  ASSERT_TRUE(sub->make_dir("m").has_value());
  ASSERT_TRUE(sub->unlink("in").has_value());
  EXPECT_FALSE(fs::exists(top_ / "root" / "d" / "in"));
  EXPECT_TRUE(fs::is_directory(top_ / "root" / "d" / "m"));
}

TEST_F(ConfinedDirTest, FilesOpenThroughLinksThatStayInside) {
  auto root = ConfinedRoot::open((top_ / "root").string());
  ASSERT_TRUE(root.has_value());
  // "to_in" is a link, which the single kernel call refuses to pass, so it is opened by the
  // component walk. The others contain no link and may be answered by either route.
  for (const std::string_view path : {"to_in", "d/in", "./d/../d/in"}) {
    auto fd = root->open_file(path, O_RDONLY);
    ASSERT_TRUE(fd.has_value()) << path << ": " << fd.error().text;
    EXPECT_EQ(read_all(fd->get()), "inside") << path;
  }
  // An absolute path is walked down from "/", and the root is recognised by its identity on the
  // way.
  const std::string absolute = (fs::canonical(top_ / "root") / "d" / "in").string();
  EXPECT_EQ(read_all(root->open_file(absolute, O_RDONLY)->get()), "inside");
  EXPECT_EQ(root->open_file("d/missing", O_RDONLY).error().code, ENOENT);
  // Cut at the NUL, this would name the existing file "d/in" and open it.
  EXPECT_EQ(root->open_file(std::string_view("d/in\0x", 6), O_RDONLY).error().code, EINVAL);
  EXPECT_EQ(ConfinedRoot::open(std::string_view("/\0/srv", 6)).error().code, EINVAL);
}

TEST_F(ConfinedDirTest, AFolderSwappedForALinkIsNotFollowedOut) {
  auto root = ConfinedRoot::open((top_ / "root").string());
  ASSERT_TRUE(root.has_value());
  // "d" is opened and "out" is not found, which makes it the one missing name: the location holds
  // the descriptor of "d" and the name to create there.
  auto at = root->locate("d/out");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->name, "out");

  // The folder is swapped after the walk: what the walk opened is kept.
  fs::rename(top_ / "root" / "d", top_ / "root" / "d_was");
  fs::create_directory_symlink(top_ / "outside", top_ / "root" / "d");
  // The descriptor still refers to the directory now called "d_was", so the file is created there
  // although the name "d" leads outside by now.
  auto fd = at->dir.open_file(at->name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(fs::exists(top_ / "root" / "d_was" / "out"));
  EXPECT_FALSE(fs::exists(top_ / "outside" / "out"));

  // A walk after the swap meets the link, and where it leads.
  EXPECT_EQ(root->open_file("d/in", O_RDONLY).error().code, EACCES);
  // The link's target is absolute, so the walk starts again at "/" and reaches the outside folder
  // without ever entering the root.
  EXPECT_EQ(root->locate("d/x").error().code, EACCES);
  std::ifstream outside(top_ / "outside" / "in");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "outside");
}

TEST_F(ConfinedDirTest, EntriesMoveAndLinkBetweenDirectoriesAndAreListed) {
  auto root = Dir::open((top_ / "root").string());
  auto sub = Dir::open_for_names((top_ / "root" / "d").string());
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(sub->rename("in", *root, "moved").has_value());
  ASSERT_TRUE(root->link("moved", *sub, "back").has_value());
  EXPECT_EQ(root->link("moved", *sub, "back").error(), EEXIST);
  // The link is linked itself, not what it names.
  ASSERT_TRUE(root->link("to_in", *sub, "link").has_value());
  EXPECT_TRUE(fs::is_symlink(top_ / "root" / "d" / "link"));
  EXPECT_EQ(root->rename("moved", *sub, "a/b").error(), EINVAL);
  EXPECT_EQ(root->link("", *sub, "x").error(), EINVAL);

  auto names = root->list();
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"d", "moved", "to_in"}));
  // Listing twice reads from the start again: each list has its own stream.
  EXPECT_EQ(root->list()->size(), 3u);
  // Works although `sub` was opened for names only, because list opens "." as a new readable
  // descriptor.
  auto in_sub = sub->list();
  ASSERT_TRUE(in_sub.has_value());
  std::sort(in_sub->begin(), in_sub->end());
  EXPECT_EQ(*in_sub, (std::vector<std::string>{"back", "link"}));

  // A directory moved without replacing: refused onto an existing entry,
  // even an empty directory; removed only once it is empty.
  ASSERT_TRUE(root->make_dir("e1").has_value());
  ASSERT_TRUE(root->make_dir("e2").has_value());
  EXPECT_EQ(root->rename_no_replace("e1", *root, "e2").error(), EEXIST);
  ASSERT_TRUE(root->rename_no_replace("e1", *root, "e3").has_value());
  // "d" still holds "back" and "link" at this point.
  EXPECT_EQ(root->remove_dir("d").error(), ENOTEMPTY);
  EXPECT_EQ(root->remove_dir("moved").error(), ENOTDIR);
  ASSERT_TRUE(root->remove_dir("e3").has_value());
  ASSERT_TRUE(root->remove_dir("e2").has_value());
  EXPECT_EQ(root->remove_dir("e2").error(), ENOENT);

  // Held only to name entries: no sync through it.
  EXPECT_EQ(sub->sync().error(), EBADF);
  EXPECT_TRUE(root->sync().has_value());
  // The entry exists but is a regular file, which O_DIRECTORY turns into ENOTDIR; the missing name
  // below gives ENOENT.
  EXPECT_EQ(Dir::open_for_names((top_ / "root" / "moved").string()).error(), ENOTDIR);
  EXPECT_EQ(Dir::open_for_names((top_ / "none").string()).error(), ENOENT);
}

TEST_F(ConfinedDirTest, AFileStampChangesWithTheFileAndIsNoneForWhatIsNotAFile) {
  const std::string root = (top_ / "root").string();
  const std::optional<FileStamp> first = file_stamp("d/in", root);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(file_stamp("d/in", root), first);
  // The stamp is taken from the opened file, so it does not depend on how the path was written or
  // whether a root was given.
  EXPECT_EQ(file_stamp((top_ / "root" / "d" / "in").string(), std::nullopt), first);
  EXPECT_EQ(file_stamp("to_in", root), first);  // a link inside the root leads to the same file
  // Replaced by a rename, as every writer of ours replaces a file: a new inode.
  std::ofstream(top_ / "root" / "d" / "next") << "inside";
  // "next" was created while the old "in" still existed, so the two cannot share an inode number.
  // Their contents, and so their sizes, are equal; the size alone would not show the change.
  fs::rename(top_ / "root" / "d" / "next", top_ / "root" / "d" / "in");
  const std::optional<FileStamp> renamed = file_stamp("d/in", root);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_NE(renamed, first);
  // Grown in place: another size.
  std::ofstream(top_ / "root" / "d" / "in", std::ios::app) << "+";
  EXPECT_NE(file_stamp("d/in", root), renamed);
  ASSERT_EQ(::mkfifo((top_ / "root" / "fifo").c_str(), 0600), 0);
  // Each path fails at its own step: the FIFO and the directory open but are not regular files,
  // "missing" does not open, and the last one exists but lies outside the root.
  for (const char* path : {"fifo", "d", "missing", "../outside/in"}) {
    EXPECT_FALSE(file_stamp(path, root).has_value()) << path;
  }
  EXPECT_FALSE(file_stamp(std::string_view("d/in\0x", 6), root).has_value());
}

}  // namespace
}  // namespace knotwarden::base::os
