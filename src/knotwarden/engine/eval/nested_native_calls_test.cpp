// Functions that native functions call back by name (the text of an
// operand appended to a string, the equality of elements): each call is
// evaluated one call level below the calling run, from the run's state as
// it is at that call, and hands back only the operations it counted.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine {
namespace {

using testing::content;
using testing::run_text;

// The standard packages beneath a module whose `to_string(int)` (asked
// for the text of every integer appended to a string) writes down the tag
// and call level it sees, then changes the tag it was handed; `set_tag(x)`
// changes the calling run's tag; `to_string(int)` of 13 throws.
struct TextProbe {
  Engine engine = Engine::for_scripts();
  std::vector<std::string> seen;

  TextProbe() {
    Module m;
    EXPECT_TRUE(register_native_fn(
                    m, "to_string", {kIntType},
                    [this](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                      const std::int64_t n = content(a[0]).as_int();
                      if (n == 13) throw std::runtime_error("unlucky");
                      seen.push_back(debug_dynamic(ctx->run_state->user_tag) + "@" +
                                     std::to_string(ctx->run_state->call_depth));
                      ctx->run_state->user_tag = Dynamic::from_string("changed below");
                      return Dynamic::from_string("<" + std::to_string(n) + ">");
                    },
                    NativeFlags{.wants_context = true})
                    .has_value());
    EXPECT_TRUE(register_native_fn(
                    m, "set_tag", {kIntType},
                    [](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                      ctx->run_state->user_tag = content(a[0]);
                      return Dynamic::unit();
                    },
                    NativeFlags{.wants_context = true})
                    .has_value());
    engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
    auto packages = std::make_shared<Module>();
    EXPECT_TRUE(register_standard_packages(*packages).empty());
    packages->build_index();
    engine.global_modules.push_back(std::move(packages));
    engine.default_tag = Dynamic::from_string("outer");
  }
};

// Every call sees the tag the run holds at that moment and none of what an
// earlier call did to its own, at the call level a call set up anew for it
// has (a method's conversion one deeper than an operator's), also from
// inside a script function.
TEST(NestedNativeCallTest, EachCallStartsFromTheRunAsItIsThen) {
  TextProbe p;
  EXPECT_EQ(run_text(p.engine, "let s = \"\"; for i in 0..3 { s += i; set_tag(i); s.append(i); } s"),
            "value: \"<0><0><1><1><2><2>\"");
  EXPECT_EQ(p.seen, (std::vector<std::string>{"\"outer\"@1", "0@2", "0@1", "1@2", "1@1", "2@2"}));
  p.seen.clear();
  EXPECT_EQ(run_text(p.engine, "fn f(s, i) { s += i; s } let s = f(\"a\", 5); s += 6; s"), "value: \"a<5><6>\"");
  EXPECT_EQ(p.seen, (std::vector<std::string>{"\"outer\"@2", "\"outer\"@1"}));
}

// The constants and libraries a call sees are the run's at that moment:
// a constant declared between two appends is there for the second (the
// kept run takes up the caller's new map), inside a function as at the
// top level, and the libraries after the function's call are those before.
TEST(NestedNativeCallTest, EachCallSeesTheConstantsAndLibrariesOfTheRunThen) {
  Engine engine = Engine::for_scripts();
  std::vector<std::string> seen;
  Module m;
  EXPECT_TRUE(register_native_fn(
                  m, "to_string", {kIntType},
                  [&seen](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                    const RunState& st = *ctx->run_state;
                    std::string keys;
                    if (st.global_constants) {
                      for (const auto& entry : *st.global_constants) keys += std::string(entry.first.view());
                    }
                    seen.push_back(keys + "/" + std::to_string(st.fn_libraries.size()));
                    return Dynamic::from_string(std::to_string(content(a[0]).as_int()));
                  },
                  NativeFlags{.wants_context = true})
                  .has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  auto packages = std::make_shared<Module>();
  EXPECT_TRUE(register_standard_packages(*packages).empty());
  packages->build_index();
  engine.global_modules.push_back(std::move(packages));
  const char* const script =
      "fn f(s, i) { s += i; s } let s = \"\"; s += 1; const A = 1; s += 2; const B = 2; s = f(s, 3); s += 4; s";
  EXPECT_EQ(run_text(engine, script), "value: \"1234\"");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].substr(0, seen[1].find('/')), seen[0].substr(0, seen[0].find('/')) + "A");
  EXPECT_EQ(seen[3].substr(0, seen[3].find('/')), seen[1].substr(0, seen[1].find('/')) + "B");
  EXPECT_EQ(seen[0].substr(seen[0].find('/')), seen[3].substr(seen[3].find('/')));
}

// A conversion that fails by an exception gives way to the value's plain
// text; the calls after it, in the same run, go on as if it never happened.
TEST(NestedNativeCallTest, ACallThatThrowsLeavesTheLaterCallsAsTheyWere) {
  TextProbe p;
  const std::string got =
      run_text(p.engine, "let s = \"\"; for i in 12..15 { try { s += i; } catch (e) { s += \"!\"; } } s");
  EXPECT_EQ(got, "value: \"<12>13<14>\"");
  EXPECT_EQ(p.seen, (std::vector<std::string>{"\"outer\"@1", "\"outer\"@1"}));
}

// The callback is asked once per interval of operations, with the count,
// while appends count their conversions one level below; the operation
// limit falls at the same count on every road.
TEST(NestedNativeCallTest, ProgressAndLimitsCountTheCallsBelow) {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  std::vector<std::uint64_t> asked;
  engine.progress_interval = 3;
  engine.progress_callback = [&asked](std::uint64_t n) -> std::optional<Dynamic> {
    asked.push_back(n);
    return std::nullopt;
  };
  RunStats stats;
  EXPECT_EQ(run_text(engine, "let s = \"\"; for i in 0..50 { s += i; s.append(i * 2.5); s += [i]; } s.len()", &stats),
            "value: 486");
  // A turn is asked when the count reaches it or, after a call below, has
  // passed it; none is skipped and none asked twice.
  ASSERT_EQ(asked.size(), 502u);
  EXPECT_EQ(std::vector<std::uint64_t>(asked.begin(), asked.begin() + 12),
            (std::vector<std::uint64_t>{3, 6, 9, 10, 12, 15, 18, 19, 21, 24, 26, 27}));
  EXPECT_EQ(asked.back(), 1056u);
  for (std::size_t i = 1; i < asked.size(); ++i) {
    EXPECT_GT(asked[i], asked[i - 1]);
    EXPECT_LE(asked[i], (asked[i - 1] / 3 + 1) * 3) << i;
  }
  engine.progress_callback = nullptr;
  const char* scripts[] = {
      "let s = \"\"; for i in 0..20 { s += i; s.append(true); s += [i, 'c']; } s",
      "let m = #{a: \"\"}; let a = [\"\"]; let t = \"x\"; let f = || { t += 1; t }; "
      "for i in 0..5 { m.a += i; a[0].append(i / 2.0); f.call(); } [m, a, t]",
  };
  for (std::uint64_t limit = 1; limit < 400; limit += 7) {
    engine.max_operations = limit;
    Engine general = Engine::for_scripts();
    general.global_modules.push_back(thread_standard_module());
    general.max_operations = limit;
    testing::use_general_path(general);
    for (const char* script : scripts) EXPECT_EQ(run_text(engine, script), run_text(general, script)) << limit;
  }
}

}  // namespace
}  // namespace knotwarden::engine
