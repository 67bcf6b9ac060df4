// Which waiter a group's sync is handed to: only a looker of the records
// still waiting, on a processor whose syncs are clearly faster than those
// of the waiter about to run it, and never on noise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "knotwarden/persist/journal/internal/sync_places.hpp"

namespace knotwarden::persist::internal {
namespace {

using std::chrono::microseconds;

// Tickets 1-3 queued, none answered: the waiter of ticket 3, on processor
// 0, is about to run the sync.
constexpr SyncPlaces::Waiting kThreeQueued{0, 3};

TEST(SyncPlacesTest, ASyncIsHandedOnlyToALookerOfTheWaitingRecordsOnAClearlyFasterProcessor) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, int>> syncs_us;  // processor, sync time
    std::vector<std::pair<std::uint64_t, int>> lookers;  // ticket, processor
    SyncPlaces::Waiting waiting;
    std::uint64_t handed_to;
  };
  const std::vector<Case> cases = {
      {"faster by far", {{0, 120}, {5, 80}}, {{1, 5}}, kThreeQueued, 1},
      {"the fastest of several", {{0, 120}, {4, 95}, {5, 80}, {6, 90}}, {{1, 4}, {2, 5}, {3, 6}}, {0, 4}, 2},
      {"no figure here yet: run here to get one", {{5, 80}}, {{1, 5}}, kThreeQueued, 0},
      {"no figure there yet", {{0, 120}}, {{1, 5}}, kThreeQueued, 0},
      {"faster by less than a fifth", {{0, 120}, {5, 100}}, {{1, 5}}, kThreeQueued, 0},
      {"a fifth faster but by under 10 us", {{0, 40}, {5, 31}}, {{1, 5}}, kThreeQueued, 0},
      {"slower there", {{0, 80}, {5, 120}}, {{1, 5}}, kThreeQueued, 0},
      {"the looker's record is durable already", {{0, 120}, {5, 80}}, {{1, 5}}, {1, 3}, 0},
      {"the looker's record is not queued yet", {{0, 120}, {5, 80}}, {{4, 5}}, kThreeQueued, 0},
      {"the looker is the waiter itself", {{0, 120}, {5, 80}}, {{3, 5}}, kThreeQueued, 0},
      {"the looker is on the same processor", {{0, 120}, {5, 80}}, {{1, 0}}, kThreeQueued, 0},
      {"the looker says no processor", {{0, 120}, {5, 80}}, {{1, -1}}, kThreeQueued, 0},
      {"the looker is past the timed processors",
       {{0, 120}, {static_cast<int>(SyncPlaces::kTimedCpus), 80}},
       {{1, static_cast<int>(SyncPlaces::kTimedCpus)}},
       kThreeQueued,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPlaces p;
    for (const auto& [cpu, us] : c.syncs_us) p.note_sync(cpu, microseconds(us));
    for (const auto& [ticket, cpu] : c.lookers) p.add_looker(ticket, cpu, c.waiting);
    EXPECT_EQ(p.faster_looker(3, 0, c.waiting), c.handed_to);
  }
}

TEST(SyncPlacesTest, LookersMoveLeaveAndGiveTheirSlotsToLaterOnes) {
  SyncPlaces p;
  p.note_sync(0, microseconds(120));
  p.note_sync(5, microseconds(80));
  p.note_sync(6, microseconds(80));
  // A looker that moved is asked where it looks now.
  p.add_looker(1, 5, kThreeQueued);
  p.add_looker(1, 0, kThreeQueued);
  EXPECT_EQ(p.faster_looker(3, 0, kThreeQueued), 0u);
  p.add_looker(1, 6, kThreeQueued);
  EXPECT_EQ(p.faster_looker(3, 0, kThreeQueued), 1u);
  // One that went to sleep is not.
  p.drop_looker(1);
  EXPECT_EQ(p.faster_looker(3, 0, kThreeQueued), 0u);
  // Every slot taken by a waiting record: one more is not kept, until the
  // records of the slots are durable and later records take them over.
  const SyncPlaces::Waiting many{0, 2 * SyncPlaces::kLookers};
  for (std::uint64_t t = 1; t <= SyncPlaces::kLookers; ++t) p.add_looker(t, 0, many);
  p.add_looker(SyncPlaces::kLookers + 1, 5, many);
  EXPECT_EQ(p.faster_looker(2 * SyncPlaces::kLookers, 0, many), 0u);
  const SyncPlaces::Waiting later{SyncPlaces::kLookers, 2 * SyncPlaces::kLookers};
  p.add_looker(SyncPlaces::kLookers + 1, 5, later);
  EXPECT_EQ(p.faster_looker(2 * SyncPlaces::kLookers, 0, later), SyncPlaces::kLookers + 1);
}

TEST(SyncPlacesTest, AProcessorsFigureFollowsItsRecentSyncs) {
  SyncPlaces p;
  EXPECT_EQ(p.sync_ns(3), 0u);
  p.note_sync(3, microseconds(100));
  EXPECT_EQ(p.sync_ns(3), 100'000u);
  p.note_sync(3, microseconds(20));
  EXPECT_EQ(p.sync_ns(3), 80'000u);
  // A processor whose syncs became slow loses its lead within a few syncs.
  p.note_sync(4, microseconds(90));
  for (int i = 0; i < 4; ++i) p.note_sync(3, microseconds(200));
  EXPECT_GT(p.sync_ns(3), p.sync_ns(4));
  // Neither a stall of seconds nor a zero time goes past the figure's ends.
  p.note_sync(7, std::chrono::seconds(30));
  EXPECT_EQ(p.sync_ns(7), 4'294'967'295u);
  p.note_sync(8, microseconds(0));
  EXPECT_EQ(p.sync_ns(8), 1u);
  p.note_sync(-1, microseconds(10));
  EXPECT_EQ(p.sync_ns(-1), 0u);
}

}  // namespace
}  // namespace knotwarden::persist::internal
