#include "knotwarden/io/internal/region_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "knotwarden/base/testing/helpers_held.hpp"

namespace knotwarden::io::internal {
namespace {

struct ScannedRegion {
  bool scanned = false;
  std::thread::id scanned_on;
};

// The filling thread publishes a region before it hands it on, so the
// reader can reach a region, and wait for its scan, before the region is
// queued. With no helper free to join, the reader is the only thread that
// can scan it then: both the wait for the scan and the wait before freeing
// must end once the region is handed, not hang for a helper that never
// comes.
TEST(RegionWorkers, AReaderWaitingForARegionNotYetHandedScansOrFreesItWithNoHelper) {
  for (const bool freeing : {false, true}) {
    SCOPED_TRACE(freeing ? "freeing" : "waiting for the scan");
    const base::testing::AllHelpersHeld held;
    RegionWorkers<ScannedRegion> workers;
    std::atomic<int> scans{0};
    workers.start(2, [&](ScannedRegion& r) {
      r.scanned_on = std::this_thread::get_id();
      ++scans;
    });
    ASSERT_FALSE(workers.empty());
    ScannedRegion region;
    std::thread reader([&] {
      if (freeing) {
        workers.release(region);
      } else {
        workers.wait_scanned(region);
      }
    });
    const std::thread::id reader_id = reader.get_id();
    // Only makes the reader's wait begin first more likely; the outcome
    // checked is the same either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    workers.hand(&region);
    reader.join();
    if (freeing) {
      // Taken back unscanned: the reader is past it.
      EXPECT_EQ(scans.load(), 0);
      EXPECT_FALSE(region.scanned);
    } else {
      EXPECT_EQ(scans.load(), 1);
      EXPECT_TRUE(region.scanned);
      EXPECT_EQ(region.scanned_on, reader_id);
    }
    workers.stop();
  }
}


// What the filler reads ahead for follows the scanners that joined, not
// those offered: with every helper busy elsewhere none joins, and the load
// must not read regions ahead for scanners that never come. Once helpers
// are free they join, each announced as it does.
TEST(RegionWorkers, JoinsAreAnnouncedAsHelpersJoinNotAsOffered) {
  std::mutex mu;
  std::condition_variable announced;
  std::size_t joins = 0;
  RegionWorkers<ScannedRegion> workers;
  {
    const base::testing::AllHelpersHeld held;
    workers.start(
        3, [](ScannedRegion&) {},
        [&] {
          const std::lock_guard lock(mu);
          ++joins;
          announced.notify_all();
        });
    EXPECT_FALSE(workers.empty());
    const std::lock_guard lock(mu);
    EXPECT_EQ(joins, 0u);
  }
  std::unique_lock lock(mu);
  announced.wait(lock, [&] { return joins == 3; });
  lock.unlock();
  workers.stop();
}

// With no helper offered a region counts as scanned once handed, and a
// thread already waiting for it must hear so, whichever thread hands it.
TEST(RegionWorkers, AWaitForARegionHandedWithNoHelperOfferedEnds) {
  RegionWorkers<ScannedRegion> workers;
  std::atomic<int> scans{0};
  workers.start(0, [&](ScannedRegion&) { ++scans; });
  ASSERT_TRUE(workers.empty());
  ScannedRegion region;
  std::thread waiter([&] { workers.wait_scanned(region); });
  // Only makes the wait begin first more likely; the outcome checked is
  // the same either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  workers.hand(&region);
  waiter.join();
  EXPECT_TRUE(region.scanned);
  EXPECT_EQ(scans.load(), 0);
}

}  // namespace
}  // namespace knotwarden::io::internal
