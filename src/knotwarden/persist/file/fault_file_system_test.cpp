#include "knotwarden/persist/file/fault_file_system.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

// A random run of creates, writes, truncations, syncs, renames, links,
// removals and directory syncs over a few names; every call is made
// whatever the earlier ones answered, as a store's code cut off by the
// power goes on calling.
void random_file_work(CrashFileSystem& disk, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::string names[] = {"/d/a", "/d/b", "/d/e/c", "/d/e/a"};
  std::vector<FileHandle> handles;
  for (int step = 0; step < 120; ++step) {
    const std::string& name = names[rng() % 4];
    const std::string& other = names[rng() % 4];
    const FileHandle f = handles.empty() ? FileHandle{} : handles[rng() % handles.size()];
    const std::uint64_t offset = rng() % 1400;
    const std::string data(static_cast<std::size_t>(1 + rng() % 1200), static_cast<char>('a' + step % 26));
    switch (rng() % 9) {
      case 0:
        if (auto made = disk.create_exclusive(name)) handles.push_back(*made);
        break;
      case 1:
      case 2: (void)disk.write_at(f, offset, data); break;
      case 3: (void)disk.truncate(f, offset); break;
      case 4: (void)disk.sync(f); break;
      case 5: (void)disk.rename(name, other); break;
      case 6: (void)(rng() % 2 == 0 ? disk.link(name, other) : disk.unlink(name)); break;
      default: (void)disk.sync_directory(rng() % 2 == 0 ? "/d" : "/d/e"); break;
    }
  }
}

std::string listing(CrashFileSystem& disk) {
  std::string out;
  for (const char* dir : {"/d", "/d/e"}) {
    out += std::string(dir) + ":";
    if (auto names = disk.list(dir)) {
      for (const std::string& n : *names) out += " " + n;
    }
    out += "\n";
  }
  for (const char* name : {"/d/a", "/d/b", "/d/e/c", "/d/e/a"}) {
    const auto bytes = disk.read_file(name);
    out += std::string(name) + (bytes ? " = " + *bytes : " absent") + "\n";
  }
  return out;
}

// A sweep of power losses may run its work once and reboot into what each
// point would have left: that must be what running the work again with the
// power off after n changes, then crashing, leaves, for every n (past the
// last change too), torn writes and hard links included.
TEST(CrashFileSystemTest, ARebootIntoAKeptPointFindsWhatAPowerLossThereLeaves) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    CrashFileSystem kept;
    kept.seed_directory("/d/e");
    kept.keep_crash_images();
    random_file_work(kept, seed);
    const std::uint64_t total = kept.changes();
    ASSERT_GT(total, 20u);
    for (std::uint64_t n = 0; n <= total + 1; ++n) {
      CrashFileSystem cut;
      cut.seed_directory("/d/e");
      cut.power_off_after(n);
      random_file_work(cut, seed);
      cut.crash();
      CrashFileSystem rebooted;
      rebooted.reboot_into(kept, n);
      ASSERT_EQ(listing(rebooted), listing(cut)) << "power off after " << n;
      // A rebooted disk goes on as any other.
      ASSERT_TRUE(rebooted.create_exclusive("/d/new").has_value());
    }
  }
}

}  // namespace
}  // namespace knotwarden::persist
