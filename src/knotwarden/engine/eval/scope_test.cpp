#include "knotwarden/engine/eval/scope.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/immutable_string.hpp"

namespace knotwarden::engine::scope_cases {
namespace {

// The host's names answer an unplaced read from the oldest entry, but only
// while they are there: entries pushed where the host's were, once the
// scope is rewound below them, are the script's, found from the newest.
TEST(VariableScopeTest, AHostPrefixEndsWhereTheScopeIsRewoundBelowIt) {
  enum class Rewind { Plain, SeeingContainers, DroppingAContainer };
  for (const Rewind how : {Rewind::Plain, Rewind::SeeingContainers, Rewind::DroppingAContainer}) {
    for (std::size_t to = 0; to <= 4; ++to) {
      SCOPED_TRACE(::testing::Message() << "rewind form " << static_cast<int>(how) << " to " << to);
      VariableScope scope;
      const ImmutableString a("a"), b("b"), c("c"), x("x"), list("list");
      scope.push(a, ValueAccess::Writable, Dynamic::from_int(1));
      scope.push(b, ValueAccess::Writable, Dynamic::from_int(2));
      scope.push(c, ValueAccess::Writable, Dynamic::from_int(3));
      scope.set_host_prefix(3);
      scope.push(list, ValueAccess::Writable,
                 how == Rewind::DroppingAContainer ? Dynamic::from_array({}) : Dynamic::from_int(0));
      if (how == Rewind::Plain) {
        scope.rewind(to);
      } else {
        scope.rewind_seeing_containers(to);
      }
      // Two of one name, then a name the host had, each newer than the last.
      scope.push(x, ValueAccess::Writable, Dynamic::from_int(10));
      scope.push(x, ValueAccess::Writable, Dynamic::from_int(20));
      scope.push(a, ValueAccess::Writable, Dynamic::from_int(30));
      Dynamic* found_x = scope.find_unplaced("x");
      ASSERT_NE(found_x, nullptr);
      EXPECT_EQ(found_x->as_int(), 20);
      Dynamic* found_a = scope.find_unplaced("a");
      ASSERT_NE(found_a, nullptr);
      // Where the host's `a` is still held, it answers before the script's.
      EXPECT_EQ(found_a->as_int(), to >= 1 ? 1 : 30);
    }
  }
}

// A call's arguments move into its frame at once: from every count the
// frame already holds, across its first room and its growths, each value
// lands in order after those, and its register is left empty.
TEST(VariableScopeTest, ValuesMovedInAtOnceLandInOrderAcrossGrowths) {
  for (std::size_t held = 0; held <= 9; ++held) {
    for (std::size_t n = 0; n <= 20; ++n) {
      SCOPED_TRACE(::testing::Message() << held << " held, " << n << " moved");
      VariableScope frame;
      for (std::size_t k = 0; k < held; ++k) frame.push_unnamed(Dynamic::from_int(static_cast<std::int64_t>(k)));
      std::vector<Dynamic> regs;
      for (std::size_t k = 0; k < n; ++k) {
        // (Texts and arrays own what they hold: a lost or doubled one
        // shows under the address checks.)
        const std::string text = "value " + std::to_string(k);
        regs.push_back(k % 3 == 0   ? Dynamic::from_int(static_cast<std::int64_t>(100 + k))
                       : k % 3 == 1 ? Dynamic::from_string(std::string_view(text))
                                    : Dynamic::from_array({Dynamic::from_string(std::string_view(text))}));
      }
      frame.push_moved(regs.data(), n);
      ASSERT_EQ(frame.len(), held + n);
      for (std::size_t k = 0; k < held; ++k) EXPECT_EQ(frame.value_at(k).as_int(), static_cast<std::int64_t>(k));
      for (std::size_t k = 0; k < n; ++k) {
        const Dynamic& v = frame.value_at(held + k);
        const std::string text = "value " + std::to_string(k);
        if (k % 3 == 0) {
          EXPECT_EQ(v.as_int(), static_cast<std::int64_t>(100 + k));
        } else if (k % 3 == 1) {
          EXPECT_EQ(v.as_string().view(), text);
        } else {
          ASSERT_EQ(v.tag(), DynamicTag::Array);
          EXPECT_EQ(v.as_array()[0].as_string().view(), text);
        }
        EXPECT_EQ(regs[k].tag(), DynamicTag::Unit);
      }
      frame.clear_seeing_containers();
      EXPECT_EQ(frame.len(), 0u);
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine::scope_cases
