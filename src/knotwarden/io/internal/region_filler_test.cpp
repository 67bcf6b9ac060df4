#include "knotwarden/io/internal/region_filler.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace knotwarden::io::internal {
namespace {

constexpr std::uint64_t kRegionBytes = 10;

struct CountedRegion {
  std::uint64_t base = 0;
  std::uint64_t index = 0;
  bool scanned = false;
  std::uint64_t end() const { return base + kRegionBytes; }
  void reuse() {
    base = ~std::uint64_t{0};
    index = ~std::uint64_t{0};
    scanned = false;
  }
};

struct Outcome {
  std::optional<std::uint64_t> failed_at;  // the region the reader met the failure at
  std::uint64_t regions_seen = 0;
};

// Reads `regions` regions of kRegionBytes through a filler whose fill
// throws at the fill call `fault` (none where past the end), checking
// every region the reader is given, and freeing all but the newest as it
// goes so that spares are reused.
Outcome read_through(bool on_thread, std::size_t ahead, std::uint64_t regions, std::uint64_t fault) {
  std::uint64_t next = 0;
  std::uint64_t handed = 0;
  Outcome out;
  RegionFiller<CountedRegion> filler;
  try {
    filler.start(
        ahead, on_thread, 0,
        [&](CountedRegion& r) {
          if (next == fault) throw std::runtime_error("no room");
          r.base = next * kRegionBytes;
          r.index = next;
          ++next;
          return next == regions;
        },
        [&](CountedRegion* r) {
          r->scanned = true;
          ++handed;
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
      EXPECT_TRUE(r->scanned);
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
  for (const bool on_thread : {false, true}) {
    for (const std::size_t ahead : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      for (const std::uint64_t regions : {1, 2, 3, 9}) {
        SCOPED_TRACE(std::to_string(on_thread) + " ahead " + std::to_string(ahead) + " of " + std::to_string(regions));
        const Outcome out = read_through(on_thread, ahead, regions, ~std::uint64_t{0});
        EXPECT_FALSE(out.failed_at.has_value());
        EXPECT_EQ(out.regions_seen, regions);
      }
    }
  }
}

// A region that cannot be made: on the filling thread the reader meets the
// failure where that region was to start, every region before it intact;
// read on the reader's own thread, it meets it while reading ahead, no
// later than there.
TEST(RegionFillerTest, AFailedRegionIsTheReadersFailureWhereItWasToStart) {
  constexpr std::uint64_t kRegions = 7;
  for (const bool on_thread : {false, true}) {
    for (const std::size_t ahead : {std::size_t{1}, std::size_t{3}}) {
      for (std::uint64_t fault = 0; fault < kRegions; ++fault) {
        SCOPED_TRACE(std::to_string(on_thread) + " ahead " + std::to_string(ahead) + " fault " + std::to_string(fault));
        const Outcome out = read_through(on_thread, ahead, kRegions, fault);
        ASSERT_TRUE(out.failed_at.has_value());
        if (on_thread) {
          EXPECT_EQ(*out.failed_at, fault);
        } else {
          EXPECT_LE(*out.failed_at, fault);
          EXPECT_GE(*out.failed_at + ahead, fault);
        }
      }
    }
  }
}

// The reader stopping early, while the filling thread waits or reads, ends
// it without a region being lost or handed twice.
TEST(RegionFillerTest, StoppingAtAnyRegionEndsTheFiller) {
  for (const bool on_thread : {false, true}) {
    for (std::uint64_t stop_after = 0; stop_after < 5; ++stop_after) {
      std::uint64_t made = 0;
      std::uint64_t handed = 0;
      {
        RegionFiller<CountedRegion> filler;
        filler.start(
            2, on_thread, 0,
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
