/*
 * Runs small scripts on freshly built engines and compares the rendered value or error text, so
 * that limits, interruption, reserved words and output are tested as a script's user meets them.
 * Most script tests go through engine_run_text, which compiles, runs and translates errors in one
 * step; the others read engine fields, the signature catalog or installed modules directly. The
 * cancel flag and the module set belong to a thread, so the tests that touch them take care of
 * which thread they run on and what they leave behind.
 */
#include "knotwarden/script/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <thread>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/error/spelling.hpp"
#include "knotwarden/script/engine_errors.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"

namespace knotwarden::script {
namespace {

std::shared_ptr<const access::Authorizer> allow_all_for_engine_test() {
  return std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all());
}

// The outcome of a script under `limits`, translated as a run translates
// it: "value: <debug>" or "error: <message>".
std::string engine_run_text(std::string_view script, const ScriptLimits& limits = {}) {
  engine::Engine e = engine_with_limits(limits, allow_all_for_engine_test());
  auto ast = engine::compile(e, script);
  // A compile error is put in the same result type as a run error, so both pass the one
  // translation below.
  engine::EngineResult<engine::Dynamic> r =
      ast ? engine::run_ast(e, *ast) : std::unexpected(std::move(ast.error()));
  if (r) return "value: " + engine::debug_dynamic(*r);
  return "error: " + engine_error_to_traverser_error(std::move(r.error()), limits)->message();
}

TEST(ScriptEngineTest, LimitsOfTheEngine) {
  {
    // With all six fields 0, the first four reach the engine as 0, while call levels and value
    // depth read back as their substitutes 32 and 128.
    const engine::Engine e = engine_with_limits(ScriptLimits{0, 0, 0, 0, 0, 0}, allow_all_for_engine_test());
    EXPECT_EQ(e.max_operations, 0u);
    EXPECT_EQ(e.tokens.max_string_size, 0u);
    EXPECT_EQ(e.max_array_size, 0u);
    EXPECT_EQ(e.max_map_size, 0u);
    EXPECT_EQ(e.max_call_levels, 32u);
    EXPECT_EQ(engine_access_of(e)->max_value_depth, 128u);
  }
  const engine::Engine e = engine_with_limits(ScriptLimits{}, allow_all_for_engine_test());
  EXPECT_EQ(e.max_operations, 10'000'000u);
  EXPECT_EQ(e.max_call_levels, 32u);
  EXPECT_EQ(e.depth_limit, 128u);
  EXPECT_EQ(e.function_depth_limit, 64u);
  EXPECT_EQ(ScriptLimits::unlimited(), (ScriptLimits{0, 0, 0, 0, 32, 128}));
}

TEST(ScriptEngineTest, LimitErrorsNameTheirOption) {
  const std::string ops =
      "error: Runtime error: Error: Resource limit 'script.max_operations' exceeded (limit 10000000)";
  // Only the start is compared, since the rendered error may go on with help and a position.
  EXPECT_EQ(engine_run_text("loop {}").substr(0, ops.size()), ops);
  // Inside a function the wrapper goes; the position is the call's.
  const std::string in_fn = engine_run_text("fn spin() { loop {} }\nspin()");
  EXPECT_NE(in_fn.find("'script.max_operations'"), std::string::npos) << in_fn;
  EXPECT_EQ(in_fn.find("spin"), std::string::npos) << in_fn;
  EXPECT_NE(in_fn.find("(line 2, position 1)"), std::string::npos) << in_fn;

  // The 1000 operations leave room for each script to meet its own limit first: the string at its
  // 11th character, the array and blob at the 4th push, the map at its 4th key. Call levels are
  // stored as 0, so 32 apply and the expected text for that case has no number.
  const ScriptLimits small{1000, 10, 3, 3, 0, 0};
  const struct {
    const char* script;
    const char* option;
  } cases[] = {
      {"let s = \"\"; loop { s += \"x\"; }", "'script.max_string_size' exceeded (limit 10)"},
      {"let a = []; loop { a.push(1); }", "'script.max_array_size' exceeded (limit 3)"},
      {"let b = blob(); loop { b.push(1); }", "'script.max_array_size' exceeded (limit 3)"},
      {"let m = #{}; m.a = 1; m.b = 2; m.c = 3; m.d = 4;", "'script.max_map_size' exceeded (limit 3)"},
      {"fn f(n) { f(n + 1) } f(0)", "'script.max_call_levels'"},
  };
  for (const auto& c : cases) {
    const std::string out = engine_run_text(c.script, small);
    EXPECT_NE(out.find(c.option), std::string::npos) << c.script << "\n" << out;
  }
  // A field of 0 names the option without a number; no operation limit.
  EXPECT_EQ(engine_run_text("let n = 0; while n < 20000000 { n += 1 } n", ScriptLimits{0, 0, 0, 0, 0, 0}),
            "value: 20000000");
  // Parse errors pass unchanged.
  EXPECT_EQ(engine_run_text("let = 1").substr(0, 23), "error: Syntax error: Ex");
}

TEST(ScriptEngineTest, InterruptionReachesTheRun) {
  // No operation limit applies here, so only the interruption can end the loop. The error's value
  // is read untranslated, and since the loop is at global level no function-call wrapper hides
  // that value.
  const auto run_unlimited_loop = [](const RunInterrupt& interrupt) {
    engine::Engine e = engine_with_limits(ScriptLimits::unlimited(), allow_all_for_engine_test(), {}, interrupt);
    auto r = engine::eval_script(e, "loop {}");
    return r ? std::string("value") : engine::debug_dynamic(r.error()->value);
  };
  const std::string timed_out = run_unlimited_loop(RunInterrupt{20});
  EXPECT_NE(timed_out.find("20"), std::string::npos) << timed_out;
  EXPECT_NE(timed_out.find("Error: "), std::string::npos) << timed_out;

  // The flag is already true and is set before the engine is built, because a run with neither
  // flag nor time-out gets no progress callback. The loop then ends at the first check.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  traversal::set_thread_cancel_flag(flag);
  const std::string cancelled = run_unlimited_loop({});
  // The flag belongs to the thread, not to the engine; left in place it would cancel later runs on
  // this thread.
  traversal::set_thread_cancel_flag(nullptr);
  EXPECT_NE(cancelled.find("Error: "), std::string::npos) << cancelled;
  EXPECT_NE(cancelled, timed_out);
}

// The catalog names what a script calls by name, in order and once each:
// the program's methods and global functions in both spellings, not the
// standard packages, the static modules (their names hold "::"), operators
// or property accessors. Respelling a snake_case name that has a
// registered twin gives that twin.
TEST(ScriptEngineTest, SignatureCatalog) {
  const std::vector<std::string> names = build_signature_catalog();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Comparing neighbours finds every duplicate only because the names are sorted, and the binary
  // search below needs that order too.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  const auto has = [&](std::string_view n) { return std::binary_search(names.begin(), names.end(), n); };
  for (const std::string_view in : {"has_label", "hasLabel", "out", "to_list", "toList", "within", "starting_with"}) {
    EXPECT_TRUE(has(in)) << in;
  }
  for (const std::string_view out : {"is_odd", "parse_int", "P::gt", "gt(", "==", "+"}) EXPECT_FALSE(has(out)) << out;
  for (const std::string& n : names) {
    EXPECT_TRUE(std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
        << n;
  }
  for (const std::string& n : names) {
    // Names without an underscore, or whose first character is not a lower-case letter, have no
    // camelCase form to look for.
    if (n.find('_') == std::string::npos || !std::islower(static_cast<unsigned char>(n.front()))) continue;
    const std::string camel = error::convert_identifier(n);
    std::string folded;
    for (const char c : n) {
      if (c != '_') folded.push_back(c);
    }
    // A twin has the same letters apart from case, but at least one capital: has_label folds to
    // haslabel, which hasLabel matches, while a plain haslabel is ruled out by the comparison with
    // the folded name.
    const bool has_twin = std::any_of(names.begin(), names.end(), [&](const std::string& other) {
      if (other.find('_') != std::string::npos || other == folded || other.size() != folded.size()) return false;
      return std::equal(other.begin(), other.end(), folded.begin(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    });
    // Names without a registered twin are left alone; the respelling must hit the catalog only
    // where a twin exists.
    if (has_twin) {
      EXPECT_TRUE(has(camel)) << n << " -> " << camel;
    }
  }
}

TEST(ScriptEngineTest, ReservedWordsAfterAPeriod) {
  EXPECT_EQ(engine_run_text("let __ = 1; __"), "value: 1");
  EXPECT_EQ(engine_run_text("let where = 2; let is = 3; where + is"), "value: 5");
  // Here the same word must still act as a keyword, while after a period, as in m.in below, it is
  // a property name.
  EXPECT_EQ(engine_run_text("let n = 0; for x in [1, 2] { n += x } n"), "value: 3");
  EXPECT_EQ(engine_run_text("let m = #{}; m.until = 1; m.as = 2; m.in = 3; [m.until, m.as, m.in]"), "value: [1, 2, 3]");
  // The word after the period must not affect the token that follows it: + is still an operator,
  // giving 1 + 1.
  EXPECT_EQ(engine_run_text("let m = #{}; m.as = 1; m.as + 1"), "value: 2");
}

TEST(ScriptEngineTest, DebugLines) {
  // The four cases pair a source or none with a position or none; " @ " appears only when both are
  // there, and " | " when at least one is.
  EXPECT_EQ(debug_line("x", "lib", engine::Position(2, 5)), "lib @ line 2, position 5 | x\n");
  EXPECT_EQ(debug_line("x", std::nullopt, engine::Position(2, 5)), "line 2, position 5 | x\n");
  EXPECT_EQ(debug_line("x", "lib", engine::Position::none()), "lib | x\n");
  EXPECT_EQ(debug_line("x", std::nullopt, engine::Position::none()), "x\n");
}

TEST(ScriptEngineTest, PrintWritesThroughStandardOutput) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(engine_run_text("print(\"x\"); debug(\"y\"); 1"), "value: 1");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, 2), "x\n");
  // debug writes the string quoted and after a prefix, so the search starts at the separator and
  // leaves the position open.
  EXPECT_NE(out.find("| \"y\"\n"), std::string::npos) << out;
}

TEST(ScriptEngineTest, ModulesAreBuiltOncePerThread) {
  std::uint64_t builds_in_thread = 0;
  // A new thread starts with a count of 0, whatever engines earlier tests built on the main
  // thread. The count is read inside it because it is kept per thread.
  std::thread t([&] {
    (void)engine_with_limits(ScriptLimits{}, allow_all_for_engine_test());
    (void)engine_with_limits(ScriptLimits{}, allow_all_for_engine_test());
    builds_in_thread = thread_module_builds_for_testing();
  });
  t.join();
  EXPECT_EQ(builds_in_thread, 1u);
}

std::shared_ptr<const engine::Module> module_with_var(const char* name, std::int64_t value) {
  auto m = std::make_shared<engine::Module>();
  m->set_var(name, engine::Dynamic::from_int(value));
  // The index is built while the module can still be changed; callers receive it as const.
  m->build_index();
  return m;
}

TEST(ScriptEngineTest, ModuleInstallation) {
  engine::Engine e;
  const auto a = module_with_var("x", 1);
  const auto b = module_with_var("x", 2);
  install_global_module(e, a);
  install_global_module(e, b);
  // A bare engine already holds one global module, which stays in slot 0. Each installation goes
  // in at slot 1, so the later b stands before a.
  ASSERT_EQ(e.global_modules.size(), 3u);
  EXPECT_EQ(e.global_modules[1], b);
  EXPECT_EQ(e.global_modules[2], a);

  install_static_module(e, "P", module_with_var("x", 3));
  // A module without an id takes the name it is installed under, while one that has an id keeps
  // it, as "own" does under the key "Q".
  EXPECT_EQ(e.static_module_table.at("P")->module_id->view(), "P");
  auto named = std::make_shared<engine::Module>();
  named->module_id = engine::ImmutableString("own");
  install_static_module(e, "Q", named);
  EXPECT_EQ(e.static_module_table.at("Q")->module_id->view(), "own");
  install_static_module(e, "outer::inner", module_with_var("y", 4));
  // The path "outer::inner" is installed as nested modules, so y resolves through both names: 4 +
  // 3 = 7.
  EXPECT_EQ(engine::debug_dynamic(*engine::eval_script(e, "outer::inner::y + P::x")), "7");

  engine::Module target;
  target.doc_text = "first";
  target.set_var("v", engine::Dynamic::from_int(1));
  engine::Module source;
  source.doc_text = "second";
  source.set_var("v", engine::Dynamic::from_int(2));
  // On a name both modules define, the source's value wins, so v goes from 1 to 2, while the doc
  // texts are joined by a line feed. The target ends without an index.
  combine_module(target, std::move(source));
  EXPECT_EQ(target.doc_text, "first\nsecond");
  EXPECT_EQ(target.get_var("v")->as_int(), 2);
  EXPECT_FALSE(target.is_indexed());
}

}  // namespace
}  // namespace knotwarden::script
