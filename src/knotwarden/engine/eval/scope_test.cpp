#include "knotwarden/engine/eval/scope.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace
}  // namespace knotwarden::engine::scope_cases
