#include "knotwarden/persist/file/fault_file_system.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace knotwarden::persist {
namespace {

// What a reboot should find, kept the plain way: the whole file copied at
// each sync. The crash file system copies only what changed since; both
// must agree after any mix of writes (past the end too), truncations that
// shrink and grow, syncs and crashes.
struct PlainCrashModel {
  std::string bytes;
  std::string synced;
  std::optional<std::pair<std::uint64_t, std::string>> last_unsynced_write;

  void write(std::uint64_t offset, const std::string& data) {
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
    bytes.replace(offset, data.size(), data);
    last_unsynced_write.emplace(offset, data);
  }
  void sync() {
    synced = bytes;
    last_unsynced_write.reset();
  }
  void crash() {
    std::string kept = synced;
    if (last_unsynced_write && last_unsynced_write->first <= kept.size()) {
      // The write in flight: half of its sectors land, the next one holds
      // garbage where the write was to go, and the rest never arrives.
      const auto& [offset, data] = *last_unsynced_write;
      const std::uint64_t sector = CrashFileSystem::kSector;
      const std::uint64_t end = offset + data.size();
      const std::uint64_t sectors = (end - 1) / sector - offset / sector + 1;
      const std::uint64_t cut = offset / sector + sectors / 2;
      for (std::uint64_t at = offset; at < end; ++at) {
        if (at / sector > cut) break;
        if (kept.size() <= at) kept.resize(at + 1, '\0');
        kept[at] = at / sector < cut ? data[at - offset] : CrashFileSystem::torn_byte(at);
      }
    }
    bytes = kept;
    synced = std::move(kept);
    last_unsynced_write.reset();
  }
};

TEST(CrashFileSystemTest, ARebootFindsTheBytesOfTheLastSyncOverRandomRuns) {
  const std::string path = "/d/f";
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    CrashFileSystem disk;
    PlainCrashModel model;
    const std::string start(static_cast<std::size_t>(rng() % 300), 's');
    disk.seed(path, start);
    model.bytes = model.synced = start;
    auto opened = disk.open_for_update(path);
    ASSERT_TRUE(opened.has_value());
    FileHandle f = *opened;
    for (int step = 0; step < 400; ++step) {
      const std::uint64_t size = model.bytes.size();
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
          // Mostly within the file, at times past its end.
          const std::uint64_t offset = rng() % (size + 64);
          const std::string data(static_cast<std::size_t>(1 + rng() % 1500), static_cast<char>('a' + step % 26));
          ASSERT_TRUE(disk.write_at(f, offset, data).has_value());
          model.write(offset, data);
          break;
        }
        case 4: {
          const std::uint64_t length = rng() % (size + 100);
          ASSERT_TRUE(disk.truncate(f, length).has_value());
          model.bytes.resize(length);
          break;
        }
        case 5:
        case 6:
        case 7: {
          ASSERT_TRUE(disk.sync(f).has_value());
          model.sync();
          break;
        }
        default: {
          disk.crash();
          model.crash();
          opened = disk.open_for_update(path);
          ASSERT_TRUE(opened.has_value());
          f = *opened;
          ASSERT_EQ(disk.read_file(path), model.bytes) << "step " << step;
          break;
        }
      }
      ASSERT_EQ(disk.read_file(path), model.bytes) << "step " << step;
    }
    disk.crash();
    model.crash();
    ASSERT_EQ(disk.read_file(path), model.bytes);
  }
}

}  // namespace
}  // namespace knotwarden::persist
