// The roads a call takes that the general road takes otherwise, held to it
// at every operation limit: a native function's call by name made for
// another native function (the text of a value appended to a string) on
// the paused kept run, and a function pointer's `call` entered on a frame
// of the machine under the data limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/testing/roads.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine {
namespace {

// A host's tag of its own, comparable, as the graph's access record is.
struct TagProbe {
  std::int64_t n = 0;
  bool operator==(const TagProbe&) const = default;
};

// The same with a count of the copies made of it, kept by the test.
struct CountedTag {
  std::int64_t n = 0;
  int* copies = nullptr;
  CountedTag(std::int64_t value, int* counter) : n(value), copies(counter) {}
  CountedTag(CountedTag&&) noexcept = default;
  CountedTag& operator=(CountedTag&&) noexcept = default;
  CountedTag(const CountedTag& o) : n(o.n), copies(o.copies) { ++*copies; }
  CountedTag& operator=(const CountedTag& o) {
    n = o.n;
    copies = o.copies;
    ++*copies;
    return *this;
  }
  bool operator==(const CountedTag& o) const { return n == o.n; }
};

}  // namespace

template <>
struct CustomTypeName<TagProbe> {
  static constexpr std::string_view value = "test::TagProbe";
};
template <>
struct CustomTypeName<CountedTag> {
  static constexpr std::string_view value = "test::CountedTag";
};

namespace {

using testing::content;

Engine limited_engine(std::uint64_t max_string, std::uint64_t max_array, std::uint64_t max_map) {
  Engine engine = Engine::for_scripts(max_string, max_array, max_map);
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

// The data limits the sweeps cross: none, each alone small enough for the
// scripts to meet it part-way, and all three.
struct Limits {
  std::uint64_t string = 0;
  std::uint64_t array = 0;
  std::uint64_t map = 0;
};
constexpr Limits kLimits[] = {{0, 0, 0}, {24, 0, 0}, {0, 5, 0}, {0, 0, 3}, {40, 6, 4}};

// The values of every kind a script makes, as a script writes them.
const char* const kValues[] = {
    "i",        "i * 1.5",   "i % 2 == 0", "'x'",        "\"ab\"",   "()",         "[i, \"a\", [1]]",
    "#{a: i}",  "0..i",      "Fn(\"f\")",  "|x| x + i",  "-i",       "1e300 * i",  "[]",
};

// Each value converted to text in the ways a script asks for one: the
// operators that append or join it to a string, the methods that append
// it, the conversion functions, interpolation, and inside a function
// body; in loops whose passes meet the limits.
TEST(NativeCallRoadsTest, GeneratedTextConversionsMatchTheGeneralRoad) {
  const char* const forms[] = {
      "let t = \"\"; for i in 0..4 { t += V; } t",
      "let t = \"s\"; for i in 0..4 { t = t + V; } t",
      "let t = \"s\"; for i in 0..4 { t = V + t; } t",
      "let t = \"\"; for i in 0..4 { t.append(V); } t",
      "let n = 0; for i in 0..4 { n += to_string(V).len() + to_debug(V).len(); } n",
      "let t = \"\"; for i in 0..3 { t += `<${V}>`; } t",
      "fn f(x) { x } fn g(t, i) { t += V; t } let t = \"\"; for i in 0..3 { t = g(t, i); } t",
      "let t = []; for i in 0..3 { t.push(\"\" + V); } t",
  };
  std::vector<std::string> scripts;
  for (const char* form : forms) {
    for (const char* value : kValues) {
      std::string s = std::string("fn f(x) { x } ") + form;
      for (std::size_t at = s.find('V'); at != std::string::npos; at = s.find('V', at + 1)) s.replace(at, 1, value);
      scripts.push_back(std::move(s));
    }
  }
  for (const Limits& l : kLimits) {
    testing::expect_scripts_same_as_general(scripts, [&] { return limited_engine(l.string, l.array, l.map); });
  }
}

// A host's own conversions: one that takes no context (taken on the
// paused kept run), one that fails, and one whose context reads the run's
// tag (which the kept run is restarted for, so it sees the tag of the
// run then), the same on both roads and at every limit.
TEST(NativeCallRoadsTest, HostConversionsMatchTheGeneralRoad) {
  const auto make = [] {
    Engine engine = Engine::for_scripts(0, 0, 0);
    Module m;
    EXPECT_TRUE(register_native_fn(m, "to_string", {kBoolType},
                                   [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                                     return Dynamic::from_string(content(a[0]).as_bool() ? "yes" : "no");
                                   })
                    .has_value());
    EXPECT_TRUE(register_native_fn(m, "to_string", {kCharType},
                                   [](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                                     return std::unexpected(make_eval_error(EvalErrorKind::ErrorRuntime, Position::none()));
                                   })
                    .has_value());
    EXPECT_TRUE(register_native_fn(
                    m, "to_string", {kUnitType},
                    [](const CallContext* ctx, std::span<Dynamic*>) -> EvalResult {
                      return Dynamic::from_string("tag " + debug_dynamic(ctx->run_state->user_tag));
                    },
                    NativeFlags{.wants_context = true})
                    .has_value());
    engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
    engine.global_modules.push_back(thread_standard_module());
    engine.default_tag = Dynamic::from_int(7);
    return engine;
  };
  const char* const scripts[] = {
      "let t = \"\"; for i in 0..4 { t += i % 2 == 0; t += (); t.append(i > 1); } t",
      "let t = \"\"; for i in 0..3 { t += 'c'; t += i; } t",
      "let t = \"\"; for i in 0..3 { t = t + (i == 1) + () + 'c'; } t",
      "fn g(x) { `${x}${()}` } let t = \"\"; for i in 0..3 { t += g(i == 2); } t",
  };
  testing::expect_scripts_same_as_general(std::span<const char* const>(scripts), make);
}

// Every run starts with a tag equal to the engine's default tag, and a
// run of the same engine after one that left its tag as it found it takes
// that run's copy over instead of copying the default again. Swept over
// what the run before did to its tag (nothing, a change, a change back,
// an error) and over the host replacing the default between runs.
TEST(NativeCallRoadsTest, EveryRunStartsFromTheEngineTagCopiedOnlyWhenItChanged) {
  int copies = 0;
  Engine engine = Engine::for_scripts(0, 0, 0);
  Module m;
  EXPECT_TRUE(register_native_fn(
                  m, "tag_n", {},
                  [](const CallContext* ctx, std::span<Dynamic*>) -> EvalResult {
                    const CountedTag* t = custom_data<CountedTag>(ctx->run_state->user_tag);
                    return Dynamic::from_int(t != nullptr ? t->n : -1);
                  },
                  NativeFlags{.wants_context = true})
                  .has_value());
  EXPECT_TRUE(register_native_fn(
                  m, "set_tag_n", {kIntType},
                  [&copies](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                    ctx->run_state->user_tag = make_custom(CountedTag{content(a[0]).as_int(), &copies});
                    return Dynamic::unit();
                  },
                  NativeFlags{.wants_context = true})
                  .has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  engine.global_modules.push_back(thread_standard_module());
  engine.default_tag = make_custom(CountedTag{7, &copies});
  struct Step {
    const char* script;
    const char* outcome;
    int copies;  // made by the run (set_tag_n moves its new tag in)
  };
  const Step steps[] = {
      {"tag_n()", "value: 7", 1},                          // the first run copies the default
      {"tag_n()", "value: 7", 0},                          // then takes the last run's copy
      {"tag_n()", "value: 7", 0},
      {"set_tag_n(3); tag_n()", "value: 3", 0},            // changed: its tag is dropped
      {"tag_n()", "value: 7", 1},                          // so this run copies again
      {"set_tag_n(3); set_tag_n(7); tag_n()", "value: 7", 0},  // changed back: equal, kept
      {"tag_n()", "value: 7", 0},
      {"let x = tag_n(); x / 0", "", 0},                   // an error ("" above): the tag is kept
      {"tag_n()", "value: 7", 0},
  };
  for (const Step& step : steps) {
    const int before = copies;
    const std::string outcome = testing::run_text(engine, step.script);
    if (step.outcome[0] != '\0') {
      EXPECT_EQ(outcome, step.outcome) << step.script;
    } else {
      EXPECT_TRUE(outcome.starts_with("error: ")) << step.script << ": " << outcome;
    }
    EXPECT_EQ(copies - before, step.copies) << step.script;
  }
  // The host replaces the default between runs: the kept copy is not it.
  engine.default_tag = make_custom(CountedTag{8, &copies});
  EXPECT_EQ(testing::run_text(engine, "tag_n()"), "value: 8");
  EXPECT_EQ(testing::run_text(engine, "tag_n()"), "value: 8");
  engine.default_tag = Dynamic::from_int(5);
  EXPECT_EQ(testing::run_text(engine, "tag_n()"), "value: -1");
}

// The kept run keeps its copy of a custom tag between calls and copies
// the caller's again only where the two differ: each conversion sees the
// tag the run holds then, after the caller changed it to an equal or
// another value, and after a conversion changed the kept run's own.
TEST(NativeCallRoadsTest, EachConversionSeesTheTagOfTheRunThen) {
  for (const bool fast : {true, false}) {
    std::vector<std::string> seen;
    Engine engine = Engine::for_scripts(0, 0, 0);
    testing::set_fast_roads_for_testing(engine, fast);
    Module m;
    const auto seen_tag = [&seen](const char* what, const CallContext* ctx) {
      const TagProbe* p = custom_data<TagProbe>(ctx->run_state->user_tag);
      seen.push_back(std::string(what) + (p != nullptr ? std::to_string(p->n) : "?"));
    };
    EXPECT_TRUE(register_native_fn(
                    m, "to_string", {kIntType},
                    [seen_tag](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                      seen_tag("int ", ctx);
                      ctx->run_state->user_tag = make_custom(TagProbe{100 + content(a[0]).as_int()});
                      return Dynamic::from_string("i");
                    },
                    NativeFlags{.wants_context = true})
                    .has_value());
    EXPECT_TRUE(register_native_fn(
                    m, "to_string", {kBoolType},
                    [seen_tag](const CallContext* ctx, std::span<Dynamic*>) -> EvalResult {
                      seen_tag("bool ", ctx);
                      return Dynamic::from_string("b");
                    },
                    NativeFlags{.wants_context = true})
                    .has_value());
    EXPECT_TRUE(register_native_fn(
                    m, "set_tag", {kIntType},
                    [](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                      ctx->run_state->user_tag = make_custom(TagProbe{content(a[0]).as_int()});
                      return Dynamic::unit();
                    },
                    NativeFlags{.wants_context = true})
                    .has_value());
    engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
    engine.global_modules.push_back(thread_standard_module());
    engine.default_tag = make_custom(TagProbe{7});
    EXPECT_EQ(testing::run_text(engine, "let s = \"\"; for i in 0..4 { s += true; s += i; s += false; set_tag(i / 2); } s"),
              "value: \"bibbibbibbib\"");
    EXPECT_EQ(seen, (std::vector<std::string>{"bool 7", "int 7", "bool 7", "bool 0", "int 0", "bool 0", "bool 0",
                                              "int 0", "bool 0", "bool 1", "int 1", "bool 1"}))
        << (fast ? "fast" : "general");
  }
}

// Through a function pointer: closures and Fn of a name, with 0 to 3
// arguments, whose bodies build strings, arrays and maps from their
// arguments and from a captured variable, called in a loop, from a
// function body and on the top-level list, until the data limits stop
// them.
TEST(NativeCallRoadsTest, GeneratedPointerCallsUnderDataLimitsMatchTheGeneralRoad) {
  const char* const bodies[] = {
      "\"ab\" + P",                 // a string that grows with its argument
      "[P, P]",                     // an array
      "#{a: P, b: [P]}",            // a map holding an array
      "{ c += \"x\"; c.len() + P }",  // a captured string changed
      "{ let r = []; for k in 0..P { r.push(k); } r.len() }",
  };
  const char* const makers[] = {"|%| B", "Fn(\"g\")"};
  std::vector<std::string> scripts;
  for (const char* body : bodies) {
    for (const char* maker : makers) {
      for (std::size_t n = 0; n <= 3; ++n) {
        std::string params;
        std::string arg0 = n == 0 ? "3" : "p0";
        for (std::size_t k = 0; k < n; ++k) params += (k == 0 ? "p" : ", p") + std::to_string(k);
        std::string b = body;
        for (std::size_t at = b.find('P'); at != std::string::npos; at = b.find('P', at + 1)) b.replace(at, 1, arg0);
        std::string make = maker;
        for (std::size_t at = make.find('%'); at != std::string::npos; at = make.find('%')) make.replace(at, 1, params);
        for (std::size_t at = make.find('B'); at != std::string::npos; at = make.find('B')) make.replace(at, 1, b);
        std::string args;
        for (std::size_t k = 0; k < n; ++k) args += k == 0 ? "i" : ", " + std::to_string(k);
        const std::string defs = "let c = \"\"; fn g(" + params + ") { " + b + " } let f = " + make + "; ";
        scripts.push_back(defs + "let s = []; for i in 0..6 { s.push(f.call(" + args + ")); } s.len()");
        scripts.push_back(defs + "let s = \"\"; for i in 0..6 { s += f.call(" + args + "); } s");
        scripts.push_back("fn h(f, i) { f.call(" + args + ") } " + defs +
                          "let s = []; for i in 0..5 { s += h(f, i); } s");
        scripts.push_back(defs + "let i = 4; [f.call(" + args + "), f.call(" + args + ")]");
      }
    }
  }
  for (const Limits& l : kLimits) {
    testing::expect_scripts_same_as_general(scripts, [&] { return limited_engine(l.string, l.array, l.map); });
  }
}

}  // namespace
}  // namespace knotwarden::engine
