// Strings built in loops: the op-assignment's call site, the texts the run
// makes for native functions itself, and the character count a string
// keeps, all held to the general road.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/parser/parser.hpp"
#include "knotwarden/engine/types/immutable_string.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine {
namespace {

Engine string_engine(std::uint64_t max_string = 0) {
  Engine engine = Engine::for_scripts(max_string, 0, 0);
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

// A host's own texts of integers: one that takes no context (the run may
// call it itself), and one that wants the run's (it goes the general way).
Engine string_engine_with_host_texts(bool wants_context) {
  Engine engine = string_engine();
  Module m;
  const auto text = [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
    return Dynamic::from_string(ImmutableString("#" + std::to_string(testing::content(a[0]).as_int())));
  };
  EXPECT_TRUE(register_native_fn(m, "to_string", {kIntType}, text, NativeFlags{.wants_context = wants_context})
                  .has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  return engine;
}

// A host's own join of a string with an integer, by `+=` and by `+`.
Engine string_engine_with_host_joins() {
  Engine engine = string_engine();
  Module m;
  const auto join = [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
    return Dynamic::from_string(ImmutableString(std::string(testing::content(a[0]).as_string().view()) + "<" +
                                                std::to_string(testing::content(a[1]).as_int()) + ">"));
  };
  const auto append = [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
    Dynamic& target = *a[0];
    target = Dynamic::from_string(ImmutableString(std::string(target.as_string().view()) + "[" +
                                                  std::to_string(testing::content(a[1]).as_int()) + "]"));
    return Dynamic::unit();
  };
  EXPECT_TRUE(register_native_fn(m, "+", {kStringType, kIntType}, join, NativeFlags{}).has_value());
  EXPECT_TRUE(register_native_fn(m, "+=", {kStringType, kIntType}, append, NativeFlags{.method = true, .pure = false})
                  .has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  return engine;
}

// The ways a string grows by a value (an op-assignment, the operator both
// ways round, `append`), crossed with the value's kind (each number kind,
// a bool, a char, a string, unit, containers, a pointer) and with a value
// or a target that changes kind part-way (the site's answer no longer
// holds: a string target made an integer fails as the general road fails),
// in a loop, a function body and on the top-level list: the same values,
// errors, positions and operation counts as the general road at every
// operation limit, with and without a host's own text of integers and a
// progress callback.
TEST(StringBuildingTest, GeneratedAppendsMatchTheGeneralRoad) {
  const char* const growths[] = {"t += v;", "t = t + v;", "t = v + t;", "t.append(v);", "t += v; t += t;"};
  const char* const values[] = {"i",        "i + 0.5",    "i > 1",        "'x'",       "\"é\"",
                                "()",       "[i]",        "#{a: i}",      "Fn(\"f\")", "-i * 4611686018427387903",
                                "i / 3.0",  "1e308 * i",  "-0.0 * i",     "-9223372036854775807 - i"};
  const char* const starts[] = {"\"\"", "\"ab\"", "\"ü\""};
  std::vector<std::string> scripts;
  for (const char* grow : growths) {
    for (const char* value : values) {
      for (const char* start : starts) {
        const std::string body = std::string("let v = ") + value + "; " + grow;
        scripts.push_back(std::string("fn f(x) { x } let t = ") + start + "; for i in 0..4 { " + body +
                          " } [t, t.len()]");
        scripts.push_back(std::string("fn f(x) { x } fn g(n) { let t = ") + start + "; let i = n; " + body + " " +
                          body + " t } [g(1), g(2).len()]");
        scripts.push_back(std::string("let t = ") + start + "; let i = 2; " + body + " " + body + " t");
      }
      // The value's kind, then the target's, changed part-way, after the
      // site has kept its answer (from the second resolution on).
      scripts.push_back(std::string("let t = \"\"; for i in 0..6 { let v = if i < 3 { ") + value +
                        " } else { 1.5 }; " + grow + " } t");
      for (const char* other : {"5", "'c'", "[]"}) {
        scripts.push_back(std::string("let t = \"\"; for i in 0..5 { let v = ") + value + "; " + grow +
                          " if i == 2 { t = " + other + "; } } t");
      }
    }
  }
  // A script's own to_string is no native text: both roads leave it alone.
  scripts.push_back("fn to_string(x) { \"S\" } let t = \"\"; for i in 0..3 { t += i; } t");
  // A shared target (a closure captured it) and a constant one.
  scripts.push_back("let t = \"\"; let f = || t; for i in 0..3 { t += i; } [t, f.call()]");
  scripts.push_back("const t = \"a\"; for i in 0..3 { t += i; } t");
  // A target whose text another value holds, grown by a literal and by
  // an empty text: the other value keeps its text.
  scripts.push_back("let t = \"ab\"; let u = t; for i in 0..3 { t += \"x\"; t += \"\"; } [t, u]");
  scripts.push_back("let t = \"\"; let u = [t]; for i in 0..3 { t += \"é\"; u[0] += t; } [t, u]");
  testing::expect_scripts_same_as_general(scripts, [] { return string_engine(); });

  const char* const hosted[] = {
      "let t = \"\"; for i in 0..4 { t += i; t += 0.5; } t",
      "let t = \"a\"; for i in 0..3 { t = t + i; t = i + t; } t",
      "let t = \"\"; for i in 0..3 { t.append(i); } [t, `${t}${1}`]",
  };
  testing::expect_scripts_same_as_general(hosted, [] { return string_engine_with_host_texts(false); });
  testing::expect_scripts_same_as_general(hosted, [] { return string_engine_with_host_joins(); });
  // No call back allowed: the text is the value's own, made uncounted.
  testing::expect_scripts_same_as_general(hosted, [] {
    Engine engine = string_engine();
    engine.max_call_levels = 0;
    return engine;
  });
  testing::expect_scripts_same_as_general(hosted, [] { return string_engine_with_host_texts(true); });
  testing::expect_scripts_same_as_general(hosted, [] {
    Engine engine = string_engine();
    engine.progress_callback = [](std::uint64_t n) -> std::optional<Dynamic> {
      if (n == 17) return Dynamic::from_int(17);
      return std::nullopt;
    };
    return engine;
  });
  // Under a string limit the appends cross.
  const char* const limited[] = {
      "let t = \"\"; for i in 0..40 { t += i; } t",
      "let t = \"\"; for i in 0..40 { t = t + i; } t",
  };
  testing::expect_scripts_same_as_general(limited, [] { return string_engine(30); });
}

// A host's text of integers is what a string joined with one shows, on the
// run's own road whether the function takes a context or not; a host's own
// join of a string with an integer is the join made.
TEST(StringBuildingTest, AHostsTextOfIntegersIsTheTextAppended) {
  for (const bool wants_context : {false, true}) {
    Engine engine = string_engine_with_host_texts(wants_context);
    testing::check_table(engine, {
                                     {"let t = \"\"; for i in 0..3 { t += i; } t", "value: \"#0#1#2\""},
                                     {"let t = \"a\"; t = t + 4; t = 5 + t; t", "value: \"#5a#4\""},
                                     {"let t = \"\"; for i in 0..2 { t += 0.5; } t", "value: \"0.50.5\""},
                                 });
  }
  Engine engine = string_engine_with_host_joins();
  testing::check_table(engine, {
                                   {"let t = \"\"; for i in 0..3 { t += i; } t", "value: \"[0][1][2]\""},
                                   {"let t = \"a\"; let u = []; for i in 0..2 { u.push(t + i); } u",
                                    "value: [\"a<0>\", \"a<1>\"]"},
                                   {"let t = \"\"; for i in 0..2 { t += 0.5; } t", "value: \"0.50.5\""},
                               });
}

// `len()` of a string that grows in a loop walks the text once, not at
// every pass: the bytes the character counts walk stay in proportion to
// the string's final length (a count at every call walks about n^2 / 2 of
// them: 2.5 * 10^7 bytes here, against a bound of 4 * 10^4).
TEST(StringBuildingTest, TheLengthOfAGrowingStringIsKeptNotCounted) {
  const char* const loops[] = {
      "let h = \"\"; while h.len() < 10000 { h += \"ab\"; } h.len()",
      "let h = \"é\"; while h.len() < 10000 { h += 'x'; h += \"üa\"; } h.len()",
      "let h = \"\"; let i = 0; while h.len() < 10000 { h += i % 10; i += 1; } h.len()",
      "let h = \"\"; while h.len() < 10000 { h.append(\"ab\"); } h.len()",
      "let h = \"abc\"; for i in 0..10000 { h += h[i % 3]; } h.len()",
      "let h = \"\"; for i in 0..5000 { h += \"ab\"; let c = h[h.len() - 1]; let s = h.sub_string(h.len() - 2, 2); } "
      "h.len()",
      "let h = \"\"; for i in 0..5000 { h += \"abc\"; h.pop(); } h.len()",
  };
  for (const char* script : loops) {
    Engine engine = string_engine();
    const std::uint64_t before = chars_counted_bytes_for_testing();
    const std::string out = testing::run_text(engine, script);
    const std::uint64_t walked = chars_counted_bytes_for_testing() - before;
    EXPECT_TRUE(out.starts_with("value: ")) << script << " " << out;
    EXPECT_LE(walked, 40000U) << script;
  }
}

// Character reads of strings built by appends, ASCII and not, on both sides
// of the kept count: every index, every negative index, runs and
// sub-strings, the count after pops and truncations.
TEST(StringBuildingTest, CharacterReadsOfBuiltStringsAreExact) {
  Engine engine = string_engine();
  testing::check_table(engine, {
      {"let s = \"\"; s += \"ab\"; s += 'c'; s.len(); s += \"é\"; [s.len(), s[3], s[-1], s[-4], s.get(3)]",
       "value: [4, 'é', 'é', 'a', 'é']"},
      {"let s = \"ab\"; s.len(); s += \"c\"; [s.len(), s[2], s[-3], s[0..2], s[1..=2], s.sub_string(1, 5)]",
       "value: [3, 'c', 'a', \"ab\", \"bc\", \"bc\"]"},
      {"let s = \"aé\"; s.len(); s += \"ü\"; [s.len(), s[1..3], s.sub_string(-2, 2), s.get(-1)]",
       "value: [3, \"éü\", \"éü\", 'ü']"},
      {"let s = \"abc\"; s.len(); s.pop(); s += \"é\"; s.len(); s.pop(); [s.len(), s]", "value: [2, \"ab\"]"},
      {"let s = \"aéb\"; s.len(); s.truncate(2); [s.len(), s]; s += \"x\"; [s.len(), s, s[2]]",
       "value: [3, \"aéx\", 'x']"},
      {"let s = \"abcd\"; s.len(); s.crop(1, 2); s += \"é\"; [s.len(), s, s[2]]", "value: [3, \"bcé\", 'é']"},
      {"let s = \"ab\"; let t = s; s.len(); t += \"é\"; [s.len(), t.len(), s, t]",
       "value: [2, 3, \"ab\", \"abé\"]"},
      {"let s = \"ab\"; s.len(); s += s; s += s; [s.len(), s[7]]", "value: [8, 'b']"},
      {"let s = \"abc\"; [s.len(), s[3]]", "error: ErrorStringBounds: String index 3 out of bounds: only 3 characters in string (line 1, position 28)"},
  });
}

}  // namespace
}  // namespace knotwarden::engine
