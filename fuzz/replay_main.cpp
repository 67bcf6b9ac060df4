// Replays fuzz inputs without libFuzzer: `kw_fuzz_replay <target> <paths>...`
// feeds every file named after the target (folders are walked) to that
// target's entry once. Built with the ordinary compiler and sanitizers, so
// `make test` checks each target's corpus without clang; a crash or sanitizer
// report fails the run. Every target is linked into this one executable (its
// entry renamed for the replay build, see CMakeLists.txt): one link of the
// libraries instead of one per target.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "replay_targets.hpp"

namespace {

bool replay_file(ReplayEntry entry, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so that reads past its end are
  // caught by the address sanitizer as they would be under libFuzzer.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  entry(data.empty() ? nullptr : data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<const ReplayTarget> targets = replay_targets();
  const auto target = argc < 2 ? targets.end()
                               : std::find_if(targets.begin(), targets.end(), [&](const ReplayTarget& t) {
                                   return t.name == std::string_view(argv[1]);
                                 });
  if (target == targets.end()) {
    std::fprintf(stderr, "usage: kw_fuzz_replay <target> <file or folder>...; targets:");
    for (const ReplayTarget& t : targets) std::fprintf(stderr, " %.*s", static_cast<int>(t.name.size()), t.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::size_t replayed = 0;
  bool ok = true;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        ok = replay_file(target->entry, f) && ok;
        ++replayed;
      }
    } else {
      ok = replay_file(target->entry, arg) && ok;
      ++replayed;
    }
  }
  std::printf("replay: %zu input(s)\n", replayed);
  if (replayed == 0) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  return ok ? 0 : 1;
}
