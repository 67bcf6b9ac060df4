// The records that need more than a kind and a payload (defaults, clamps,
// choices by direction), as the text of the recorded calls; and the shared
// record list of traversal values: appending is O(1), branching leaves the
// prefix alone, and a very long list is released without deep recursion.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "knotwarden/traversal/compiler/step_call_text.hpp"
#include "knotwarden/traversal/compiler/step_records.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using testing::__;
using testing::g;
using testing::v;
using testing::val;

TEST(StepRecordsTest, RecordedCallsAsText) {
  const std::pair<testing::Traversal, const char*> cases[] = {
      {v(), "v()"},
      {v().tail(), "v() tail(global, 1)"},
      {v().tail(3), "v() tail(global, 3)"},
      {v().tail(Scope::kLocal), "v() tail(local, 1)"},
      {v().sample(0).sample(-5).sample(Scope::kLocal, 2), "v() sample(global, 0) sample(global, 0) sample(local, 2)"},
      {v().append(records::substring(std::nullopt, 3000000000, std::nullopt)), "v() substring(global, 2147483647)"},
      {v().append(records::substring(std::nullopt, -3000000000, std::nullopt)), "v() substring(global, -2147483648)"},
      {v().append(records::substring(Scope::kLocal, 1, 5000000000)), "v() substring(local, 1, 2147483647)"},
      {v().to(Direction::kIn, {"a"}).to_e(Direction::kBoth, {}).to_v(Direction::kOut),
       R"(v() in("a") both_e() out_v())"},
      {g().with_sack(val(1)).with_path().v(), "with_sack(1) with_path() v()"},
      {g().with_side_effect_reduced("x", val(0), Operator::kSum).v(), R"(with_side_effect("x", 0, op 0) v())"},
      {v().and_().or_(), "v() and() or()"},
      {v().local(__().out().count()), "v() local([out() count()])"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(step_calls_text(t.calls()), text);
  // The two substring forms without a scope are two kinds.
  EXPECT_EQ(records::substring(std::nullopt, 1, std::nullopt).kind(), StepCallKind::kSubstringScope);
  EXPECT_EQ(records::substring(std::nullopt, 1, 2).kind(), StepCallKind::kSubstring);
}

TEST(StepRecordsTest, BranchingSharesThePrefixAndChangesNoReceiver) {
  const testing::Traversal t = v();
  const testing::Traversal a = t.out();
  const testing::Traversal b = t.in();
  EXPECT_EQ(step_calls_text(t.calls()), "v()");
  EXPECT_EQ(step_calls_text(a.calls()), "v() out()");
  EXPECT_EQ(step_calls_text(b.calls()), "v() in()");
  // The shared record is the same object, not a copy.
  EXPECT_EQ(&a.calls()[0], &t.calls()[0]);
  EXPECT_EQ(&b.calls()[0], &t.calls()[0]);
}

// Short lists are read by walking back from their last node, longer ones
// through a spine: both read front to back, across the length where one
// gives way to the other.
TEST(StepRecordsTest, ListsReadInCallOrderAtEveryLength) {
  ScriptGraphTraversalSource t;
  std::string expected;
  for (int n = 0; n <= 12; ++n) {
    std::string read;
    std::size_t count = 0;
    for (const StepCall& c : t.calls) {
      read += step_call_text(c) + " ";
      EXPECT_EQ(&c, &t.calls[count]);
      ++count;
    }
    EXPECT_EQ(read, expected) << n;
    EXPECT_EQ(count, t.calls.size());
    const std::string label = "e" + std::to_string(n);
    t = append_step_record(t, records::names(StepCallKind::kOut, {value::ShortString(label)}));
    expected += R"(out(")" + label + R"(") )";
  }
}

TEST(StepRecordsTest, LongListsBuildLinearlyAndDieWithoutRecursion) {
  ScriptGraphTraversalSource t;
  ScriptGraphTraversalSource branch;
  for (int i = 0; i < 1000000; ++i) {
    t = append_step_record(t, records::names(StepCallKind::kOut, {}));
    if (i == 500000) branch = t;
  }
  EXPECT_EQ(t.calls.size(), 1000000u);
  EXPECT_EQ(branch.calls.size(), 500001u);
  t = ScriptGraphTraversalSource();  // the half the branch does not hold dies here
  EXPECT_EQ(branch.calls.size(), 500001u);
  EXPECT_EQ(branch.calls.back().kind(), StepCallKind::kOut);
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
