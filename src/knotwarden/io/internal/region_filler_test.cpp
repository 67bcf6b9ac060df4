#include "knotwarden/io/internal/region_filler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "knotwarden/base/testing/helpers_held.hpp"

namespace knotwarden::io::internal {
namespace {

constexpr std::uint64_t kRegionBytes = 10;

struct CountedRegion {
  std::uint64_t base = 0;
  std::uint64_t index = 0;
  // Set by the filling thread as it hands the region on, which it does
  // after the reader can reach it: a reader waits for it, as the region
  // workers' reader does.
  std::atomic<bool> scanned{false};
  std::uint64_t end() const { return base + kRegionBytes; }
  void reuse() {
    base = ~std::uint64_t{0};
    index = ~std::uint64_t{0};
    scanned.store(false, std::memory_order_relaxed);
  }
};

struct Outcome {
  std::optional<std::uint64_t> failed_at;  // the region the reader met the failure at
  std::uint64_t regions_seen = 0;
  std::uint64_t filled_elsewhere = 0;  // regions read on another thread than the reader's
};

// Where the regions are read: on the reader's thread, on a helper, or on
// the reader's after all because a helper was offered and none is free
// (the load then finishes on its own thread, never waiting for one).
enum class Filling { kReader, kHelper, kNoHelperFree };
constexpr Filling kFillings[] = {Filling::kReader, Filling::kHelper, Filling::kNoHelperFree};
const char* name_of(Filling f) {
  return f == Filling::kReader ? "reader" : f == Filling::kHelper ? "helper" : "no helper free";
}

// Reads `regions` regions of kRegionBytes through a filler whose fill
// throws at the fill call `fault` (none where past the end), checking
// every region the reader is given, and freeing all but the newest as it
// goes so that spares are reused.
Outcome read_through(Filling filling, std::size_t ahead, std::uint64_t regions, std::uint64_t fault) {
  std::optional<base::testing::AllHelpersHeld> held;
  if (filling == Filling::kNoHelperFree) held.emplace();
  const std::thread::id reader = std::this_thread::get_id();
  std::uint64_t next = 0;
  std::uint64_t handed = 0;
  Outcome out;
  RegionFiller<CountedRegion> filler;
  try {
    filler.start(
        ahead, filling != Filling::kReader, 0,
        [&](CountedRegion& r) {
          if (std::this_thread::get_id() != reader) ++out.filled_elsewhere;
          if (next == fault) throw std::runtime_error("no room");
          r.base = next * kRegionBytes;
          r.index = next;
          ++next;
          return next == regions;
        },
        [&](CountedRegion* r) {
          ++handed;
          r->scanned.store(true, std::memory_order_release);
          r->scanned.notify_all();
        });
    for (std::uint64_t k = 0;; ++k) {
      CountedRegion* r = filler.reach(k * kRegionBytes + k % kRegionBytes, [&] {
        while (filler.regions().size() > 1 && filler.regions().front()->end() <= k * kRegionBytes) filler.free_front();
      });
      if (r == nullptr) {
        EXPECT_EQ(k, regions);
        break;
      }
      EXPECT_EQ(r->index, k);
      EXPECT_EQ(r->base, k * kRegionBytes);
      r->scanned.wait(false, std::memory_order_acquire);
      ++out.regions_seen;
    }
  } catch (const std::runtime_error&) {
    out.failed_at = out.regions_seen;
  }
  filler.stop();
  EXPECT_EQ(handed, next);
  return out;
}

TEST(RegionFillerTest, EveryRegionReachesTheReaderInOrderAndTheEndIsSeen) {
  for (const Filling filling : kFillings) {
    for (const std::size_t ahead : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      for (const std::uint64_t regions : {1, 2, 3, 9}) {
        SCOPED_TRACE(std::string(name_of(filling)) + " ahead " + std::to_string(ahead) + " of " +
                     std::to_string(regions));
        const Outcome out = read_through(filling, ahead, regions, ~std::uint64_t{0});
        EXPECT_FALSE(out.failed_at.has_value());
        EXPECT_EQ(out.regions_seen, regions);
        if (filling != Filling::kHelper) {
          EXPECT_EQ(out.filled_elsewhere, 0u);
        }
      }
    }
  }
}

// A region that cannot be made: with a helper offered the reader meets the
// failure where that region was to start, every region before it intact,
// whichever thread read it; with none, it meets it while reading ahead, no
// later than there.
TEST(RegionFillerTest, AFailedRegionIsTheReadersFailureWhereItWasToStart) {
  constexpr std::uint64_t kRegions = 7;
  for (const Filling filling : kFillings) {
    for (const std::size_t ahead : {std::size_t{1}, std::size_t{3}}) {
      for (std::uint64_t fault = 0; fault < kRegions; ++fault) {
        SCOPED_TRACE(std::string(name_of(filling)) + " ahead " + std::to_string(ahead) + " fault " +
                     std::to_string(fault));
        const Outcome out = read_through(filling, ahead, kRegions, fault);
        ASSERT_TRUE(out.failed_at.has_value());
        if (filling != Filling::kReader) {
          EXPECT_EQ(*out.failed_at, fault);
        } else {
          EXPECT_LE(*out.failed_at, fault);
          EXPECT_GE(*out.failed_at + ahead, fault);
        }
      }
    }
  }
}

// The reader stopping early, while the helper waits or reads (or has not
// joined), ends it without a region being lost or handed twice.
TEST(RegionFillerTest, StoppingAtAnyRegionEndsTheFiller) {
  for (const Filling filling : kFillings) {
    for (std::uint64_t stop_after = 0; stop_after < 5; ++stop_after) {
      std::uint64_t made = 0;
      std::uint64_t handed = 0;
      {
        std::optional<base::testing::AllHelpersHeld> held;
        if (filling == Filling::kNoHelperFree) held.emplace();
        RegionFiller<CountedRegion> filler;
        filler.start(
            2, filling != Filling::kReader, 0,
            [&](CountedRegion& r) {
              r.base = made * kRegionBytes;
              r.index = made;
              ++made;
              return made == 1000;
            },
            [&](CountedRegion*) { ++handed; });
        for (std::uint64_t k = 0; k < stop_after; ++k) {
          const CountedRegion* r = filler.reach(k * kRegionBytes);
          ASSERT_NE(r, nullptr);
          EXPECT_EQ(r->index, k);
        }
      }
      EXPECT_EQ(made, handed);
      EXPECT_LE(made, stop_after + 3);
    }
  }
}

}  // namespace
}  // namespace knotwarden::io::internal
