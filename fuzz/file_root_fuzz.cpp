// Paths confined to a file root: a small tree of folders, files and links
// (inward, outward, up, absolute, dangling, looping) is built from the first
// choices, then paths from the rest are located and opened below the root.
// Whatever the walk answers must lie inside the root, every file it opens
// must be one of the root's, and nothing may be created outside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_input.hpp"
#include "knotwarden/base/os/confined_dir.hpp"

namespace {

namespace fs = std::filesystem;
using knotwarden::base::os::ConfinedRoot;

constexpr const char* kNames[] = {"a", "b", "c", "..", ".", "x"};
constexpr const char* kLinks[] = {"a", "b/c", "..", "../out", "../out/f", "/", "missing", "a/../..", "l0", "l1", ".", "b"};

std::string pick_path(knotwarden::fuzz::FuzzInput& in, std::size_t parts) {
  std::string path;
  if (in.pick(8) == 0) path = "/";
  for (std::size_t i = 0; i < parts; ++i) {
    if (i != 0) path.push_back('/');
    const std::size_t k = in.pick(8);
    path += k < 6 ? kNames[k] : k == 6 ? std::string("l") + static_cast<char>('0' + in.pick(3)) : std::string("f");
  }
  return path;
}

bool inside(const std::string& real, const std::string& root) {
  return real == root || (real.starts_with(root) && real[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  knotwarden::fuzz::FuzzInput in(data, size);
  std::error_code ec;
  const fs::path top = fs::temp_directory_path() / ("kw_file_root_fuzz_" + std::to_string(::getpid()));
  fs::remove_all(top, ec);
  fs::create_directories(top / "root" / "a" / "b", ec);
  fs::create_directories(top / "out", ec);
  if (::close(::open((top / "out" / "f").c_str(), O_WRONLY | O_CREAT, 0600)) != 0) std::abort();
  if (::close(::open((top / "root" / "f").c_str(), O_WRONLY | O_CREAT, 0600)) != 0) std::abort();
  // Links l0..l2 in folders of the root, each to a chosen target.
  for (int i = 0; i < 3; ++i) {
    const char* at = in.pick(2) == 0 ? "" : "a/";
    fs::create_symlink(kLinks[in.pick(std::size(kLinks))], top / "root" / (std::string(at) + "l" + std::to_string(i)), ec);
  }
  const std::string real_root = fs::canonical(top / "root").string();
  auto root = ConfinedRoot::open((top / "root").string());
  if (!root || root->real_path() != real_root) std::abort();
  while (!in.empty()) {
    const std::string path = pick_path(in, 1 + in.pick(5));
    auto at = root->locate(path);
    if (at && !inside(at->real_path, real_root)) std::abort();
    auto fd = root->open_file(path, O_RDONLY);
    if (fd && !at) std::abort();
    if (fd) {
      struct stat st;
      struct stat outside;
      if (::fstat(fd->get(), &st) != 0 || ::stat((top / "out" / "f").c_str(), &outside) != 0) std::abort();
      if (st.st_ino == outside.st_ino && st.st_dev == outside.st_dev) std::abort();
    }
    if (at && !at->missing_parent && !at->name.empty() && at->name != "." && at->name != "..") {
      auto created = at->dir.open_file(at->name, O_WRONLY | O_CREAT, 0600);
      (void)created;
    }
  }
  // Nothing was made outside the root.
  std::size_t outside_entries = 0;
  for (const auto& entry : fs::directory_iterator(top / "out", ec)) {
    (void)entry;
    ++outside_entries;
  }
  if (outside_entries != 1) std::abort();
  fs::remove_all(top, ec);
  return 0;
}
