/*
 * Runs resolve_in_root against a real directory tree with symbolic links, built afresh for each
 * test and removed afterwards. The tests compare whole answers and whole refusal texts, so a
 * change of wording breaks them too. Most cases run twice, with the root named directly and
 * through a link, and must give the same result.
 */
#include "knotwarden/base/os/file_root.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace knotwarden::base::os {
namespace {

namespace fs = std::filesystem;

// top/root (with sub/), top/outside, top/root_link -> root, and links inside
// the root that point in, out, up, nowhere and at themselves.
class FileRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = fs::temp_directory_path() / ("kw_file_root_" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left; creating a link over an
    // existing name would throw.
    fs::remove_all(top_);
    fs::create_directories(top_ / "root" / "sub");
    fs::create_directories(top_ / "outside");
    std::ofstream(top_ / "outside" / "secret") << "x";
    // A relative target is read from the directory holding the link, so this one means top_/root.
    fs::create_directory_symlink("root", top_ / "root_link");
    fs::create_symlink("../outside/new.txt", top_ / "root" / "dangling_out");
    fs::create_symlink("sub/later.txt", top_ / "root" / "dangling_in");
    fs::create_directory_symlink("..", top_ / "root" / "up");
    fs::create_directory_symlink("sub", top_ / "root" / "in");
    fs::create_directory_symlink(top_ / "outside", top_ / "root" / "abs_out");
    fs::create_symlink("loop", top_ / "root" / "loop");
    // Canonical, since the temporary directory may itself lie behind a link and the answers name
    // real paths.
    real_ = fs::canonical(top_ / "root").string();
  }
  void TearDown() override { fs::remove_all(top_); }

  fs::path top_;
  std::string real_;
};

TEST_F(FileRootTest, AnswersTheRealLocationInsideTheRoot) {
  // Only the final location counts: "up/root/sub" leaves the root and comes back, so it is
  // accepted.
  const struct {
    std::string path;
    std::string answer;  // relative to the real root
  } cases[] = {
      {"sub/a.json", "/sub/a.json"},
      {"sub/../sub/./new/b.json", "/sub/new/b.json"},
      {"sub//a", "/sub/a"},
      {".", ""},
      {"dangling_in", "/sub/later.txt"},
      {"in/x", "/sub/x"},
      // ".." leaves the link's target, as the operating system reads it.
      {"in/../sub/x", "/sub/x"},
      {"missing/../sub", "/sub"},
      {"up/root/sub", "/sub"},
  };
  for (const std::string& root : {(top_ / "root").string(), (top_ / "root_link").string()}) {
    for (const auto& c : cases) {
      EXPECT_EQ(resolve_in_root(root, c.path), real_ + c.answer) << root << " " << c.path;
    }
    // An absolute path through the linked root is inside too.
    EXPECT_EQ(resolve_in_root(root, (top_ / "root_link" / "sub").string()), real_ + "/sub");
  }
}

TEST_F(FileRootTest, RefusesEveryWayOut) {
  const std::string refusal_tail = " is outside the file root '" + real_ + "'";
  for (const std::string path : {"../escape.txt", "sub/../../outside/secret", "/etc/passwd",
                                 "dangling_out", "up", "up/outside/secret", "abs_out/x",
                                 "in/../../outside"}) {
    for (const std::string& root : {(top_ / "root").string(), (top_ / "root_link").string()}) {
      // The refusal quotes the path as it was given but names the real root, even when the root
      // was passed as a link.
      EXPECT_EQ(resolve_in_root(root, path), std::unexpected("'" + path + "'" + refusal_tail))
          << root << " " << path;
    }
  }
  // Creating the file a dangling link names would have landed outside.
  EXPECT_FALSE(fs::exists(top_ / "outside" / "new.txt"));
}

TEST_F(FileRootTest, LoopsAndMissingRootsAreRefused) {
  // The link names itself, so resolving can never get as far as "x".
  const auto loop = resolve_in_root((top_ / "root").string(), "loop/x");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error(), "'loop/x' cannot be resolved: Too many levels of symbolic links");
  const auto missing = resolve_in_root("/no/such/dir/kw", "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "the file root '/no/such/dir/kw' cannot be resolved: No such file or directory");
  // The root "/" already ends in a separator, so the answer must not become "//x"; the missing
  // component is cancelled by the ".." after it.
  EXPECT_EQ(resolve_in_root("/", "no_such_kw_dir/../x"), "/x");
}

}  // namespace
}  // namespace knotwarden::base::os
