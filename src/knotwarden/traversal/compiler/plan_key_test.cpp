// Keys of recordings: equal only for recordings that compile alike, and
// none for records that hold what the key cannot spell exactly.
#include "knotwarden/traversal/compiler/plan_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/traversal/compiler/testing/record_builder.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script

TEST(PlanKeyTest, EqualRecordingsShareAKeyAndAnyDifferenceSplitsIt) {
  // Built twice, from fresh records: one key.
  EXPECT_EQ(plan_key_of(v({"1"}).values({"name"}).source()), plan_key_of(v({"1"}).values({"name"}).source()));
  // Each pair differs in one thing a compile reads.
  const std::vector<std::pair<Traversal, Traversal>> pairs = {
      {inject({val(1)}), inject({val(1.0)})},            // the kind of a number
      {inject({val(1)}), inject({val("1")})},            // a number and its text
      {inject({val(true)}), inject({val(1)})},           // a boolean and a number
      {inject({val(-0.0)}), inject({val(0.0)})},         // the bits of a float
      {v({"1"}), v({"2"})},                              // an id
      {v({"a", "b"}), v({"ab"})},                        // names are spelled with their lengths
      {v().values({"name"}), v().values_list({"name"})}, // one list of keys
      {v().out(), v().out({"knows"})},
      {v().limit(1), v().limit(2)},
      {v().out().values({"name"}), v().values({"name"}).out()},  // the order of the steps
      {v().property("n", val(1)), v().property("n", val(2))},
  };
  for (const auto& [a, b] : pairs) {
    const std::optional<std::string> ka = plan_key_of(a.source());
    const std::optional<std::string> kb = plan_key_of(b.source());
    ASSERT_TRUE(ka && kb);
    EXPECT_NE(*ka, *kb);
  }
}

TEST(PlanKeyTest, RecordsTheKeyCannotSpellGiveNone) {
  const std::vector<Traversal> none = {
      v().where(__().out()),                             // a child traversal
      v().has("age", PredicateArg::gt(val(30))),        // a predicate
      inject({value::Value::list({val(1)})}),            // a container value
      g().with_sack(val(1)).v(),                         // a source option
      inject({val(std::string(kMaxPlanKeyBytes, 'x'))}), // too long
  };
  for (const Traversal& t : none) EXPECT_FALSE(plan_key_of(t.source()));
}

// A thread writes every key into one buffer: whatever the key written
// before (longer or shorter, refused or not), each is the key a fresh
// string gets, its texts in it, and the bound holds to the byte. A refused
// key never grows the buffer past the bound, however long the text that
// refused it (a script's string of megabytes, at every run).
TEST(PlanKeyTest, AReusedBufferWritesEveryKeyAsAFreshOne) {
  const auto recording = [](std::size_t n) { return v({std::string(n, 'x')}).values({"name"}); };
  const std::optional<std::string> empty_id = plan_key_of(recording(0).source());
  ASSERT_TRUE(empty_id);
  const std::size_t widest = kMaxPlanKeyBytes - empty_id->size();
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n < 300; n += 7) sizes.push_back(n);
  for (const std::size_t n : {widest - 1, widest, widest + 1, 3 * widest, std::size_t{1} << 23}) sizes.push_back(n);
  // Each size after each other, growing and shrinking.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    order.push_back(sizes[i]);
    order.push_back(sizes[sizes.size() - 1 - i]);
  }
  std::string reused;
  for (const std::size_t n : order) {
    SCOPED_TRACE(n);
    const Traversal t = recording(n);
    const bool written = write_plan_key(t.source(), reused);
    EXPECT_EQ(written, n <= widest);
    EXPECT_LE(reused.capacity(), 2 * kMaxPlanKeyBytes);
    if (!written) continue;
    EXPECT_EQ(reused.size(), empty_id->size() + n);
    EXPECT_EQ(std::optional<std::string>(reused), plan_key_of(t.source()));
    const std::uint32_t width = static_cast<std::uint32_t>(n);
    EXPECT_NE(reused.find(std::string(reinterpret_cast<const char*>(&width), 4) + std::string(n, 'x')),
              std::string::npos);
    EXPECT_NE(reused.find(std::string("\x04\0\0\0name", 8)), std::string::npos);
  }
}

TEST(PlanKeyTest, SightingsAnswerAgainFromTheSecondOn) {
  PlanKeySightings seen;
  EXPECT_FALSE(seen.seen_again("a"));
  EXPECT_TRUE(seen.seen_again("a"));
  EXPECT_TRUE(seen.seen_again("a"));
  EXPECT_FALSE(seen.seen_again("b"));
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
