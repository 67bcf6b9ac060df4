// Calls of script functions and closures entered on the machine's own
// frames: generated from the call's form (a named call, a closure's
// `.call` and `call(c, ...)`, `Fn("name").call`, a kept pointer by name
// through `call(p, ...)`, a capturing closure through both), its arity
// (0 to 6) and its arguments (locals and expressions of every kind, the
// same local passed more than once), in a loop whose variable and locals
// the caller reads again after each call, with a callee that changes
// each of its parameters; and from what a callee does (recursion, deeper
// than the run lets it go, a failure caught and one not, a function an
// import outranks between calls, more parameters than the run's bound on
// variables). Each held to the general road at every operation limit.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal::call_frame_cases {
namespace {

using testing::expect_scripts_same_as_general_at_both_levels;
using testing::filled;

Engine frames_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.max_operations = 20000;
  engine.global_modules.push_back(thread_standard_module());
  engine.module_resolver = std::make_shared<testing::FactorModulesResolver>();
  return engine;
}

// A form: what it defines ($P the parameters, $B the body) and how it
// calls ($A the arguments; $S the form's own call of a callee named `f`,
// for a recursion). A closure's body calls a named function to recurse.
struct Form {
  const char* define;
  const char* call;
  const char* self;
};
constexpr Form kForms[] = {
    {"fn f($P) { $B }", "f($A)", "f"},
    {"fn f($P) { $B } let c = |$P| f($A);", "c.call($A)", "f"},
    {"fn f($P) { $B } let c = |$P| f($A);", "call(c, $A)", "f"},
    {"fn f($P) { $B }", "Fn(\"f\").call($A)", "f"},
    {"fn f($P) { $B } let p = Fn(\"f\");", "call(p, $A)", "f"},
    {"let c = |$P| { $B };", "c.call($A)", ""},
    {"let c = |$P| { $B };", "call(c, $A)", ""},
};

// An argument of each kind at position n (its first use) and what its
// parameter is changed by: locals, expressions, and `k`, which the
// capturing closures capture.
struct Kind {
  const char* arg;
  const char* grow;
};
constexpr Kind kKinds[] = {
    {"i", "1"}, {"i * 2 + $N", "1"}, {"s", "\"x\""}, {"a", "[9]"}, {"0.5 * i", "0.25"}, {"k", "1"},
};

std::string params(std::size_t arity) {
  std::string out;
  for (std::size_t n = 0; n < arity; ++n) out += (n == 0 ? "p" : ", p") + std::to_string(n);
  return out;
}

// The callee: each parameter read, changed and read again, in order (a
// closure's capture `k` read first).
std::string body(std::size_t arity, bool same, bool captures) {
  const std::string first = captures ? "`${k}`" : "\"z\"";
  if (arity == 0) return first;
  std::string out = "let r = " + first + ";";
  for (std::size_t n = 0; n < arity; ++n) {
    const std::string p = "p" + std::to_string(n);
    const Kind& kind = same ? kKinds[3] : kKinds[n % std::size(kKinds)];
    out += " r += `${" + p + "}`; " + p + " += " + kind.grow + "; r += `/${" + p + "}`;";
  }
  return out + " r";
}

std::string args(std::size_t arity, bool same) {
  std::string out;
  for (std::size_t n = 0; n < arity; ++n) {
    const std::string arg =
        same ? std::string("a") : filled(kKinds[n % std::size(kKinds)].arg, "$N", std::to_string(n));
    out += (n == 0 ? "" : ", ") + arg;
  }
  return out;
}

std::string defined(const Form& form, std::size_t arity, const std::string& b) {
  // (A closure of `f`'s own parameters passes them on as it takes them.)
  return filled(filled(filled(form.define, "$P", params(arity)), "$B", b), "$A", params(arity));
}

// The form at every arity, with arguments of mixed kinds and with one
// local passed at every position, its value declared and inside an
// expression that holds values across the call; the caller's locals read
// after each call.
std::vector<std::string> argument_scripts(const Form& form) {
  std::vector<std::string> out;
  for (std::size_t arity = 0; arity <= 6; ++arity) {
    for (const bool same : {false, true}) {
      if (same && arity < 2) continue;
      const std::string call = filled(form.call, "$A", args(arity, same));
      out.push_back("let k = 1; let s = \"t\"; let a = [1, 2]; let t = 7; let out = []; " +
                    defined(form, arity, body(arity, same, form.self[0] == '\0')) + " for i in 0..3 { let v = " + call + "; out.push(v); out.push(`${i}:` + " + call +
                    " + `:${k}:` + " + call + "); k += 1; } out.push(s); out.push(a); out.push(t); out");
    }
  }
  return out;
}

// What the callee does, as a form's two-parameter callee ($S its own call).
constexpr const char* kCallees[] = {
    // A recursion, and one deeper than the run's bound on call levels.
    "if p0 <= 0 { p1 } else { $S(p0 - 1, p1 + p0) }",
    // A failure the caller catches, then one it does not.
    "if p0 == 2 { throw `no ${p1}`; } p0 + p1",
    "if p0 == 3 { p1 / (p0 - 3) } else { p0 * p1 }",
    // A function no module has until an import brings one, then another
    // import's in a block, then the first's again.
    "g(p0) + p1",
};

std::vector<std::string> callee_scripts(const Form& form) {
  std::vector<std::string> out;
  for (const char* callee : kCallees) {
    std::string define = defined(form, 2, filled(callee, "$S", "f"));
    // (The closures' recursion goes through a named function.)
    if (form.self[0] == '\0') define = "fn f(p0, p1) { " + filled(callee, "$S", "f") + " } " + define;
    const auto push = [&form](const char* a) { return "out.push(" + filled(form.call, "$A", a) + ");"; };
    out.push_back("let k = 1; let out = []; " + define + " for i in 0..5 { try { " + push("i, 10 * i") +
                  " } catch (e) { out.push(e); } } import \"g\"; for i in 0..2 { " + push("i, 10 * i") +
                  " } { import \"h\"; " + push("2, 1") + " } " + push("2, 1") + " " + push("40, 1") + " " +
                  push("3, 1") + " out");
  }
  return out;
}

class CallFramesTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  const Form& form() const { return kForms[GetParam()]; }
};

TEST_P(CallFramesTest, GeneratedArgumentsMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(argument_scripts(form()), frames_engine);
}

TEST_P(CallFramesTest, GeneratedCalleesMatchTheGeneralRoadAtEveryLimit) {
  // (Call levels bounded below the deepest recursion the scripts make.)
  expect_scripts_same_as_general_at_both_levels(callee_scripts(form()), [](OptLevel level) {
    Engine engine = frames_engine(level);
    engine.max_call_levels = 24;
    return engine;
  });
}

// Six parameters against a bound on variables from below to above what
// the call's frame takes.
TEST_P(CallFramesTest, ParametersMeetTheBoundOnVariablesWhereTheGeneralRoadDoes) {
  const std::vector<std::string> scripts = {"let k = 1; let s = \"t\"; let a = [1, 2]; let t = 7; " +
                                            defined(form(), 6, body(6, false, form().self[0] == '\0')) + " let out = []; for i in 0..2 { out.push(" +
                                            filled(form().call, "$A", args(6, false)) + "); } out"};
  for (std::size_t bound = 5; bound <= 12; ++bound) {
    expect_scripts_same_as_general_at_both_levels(scripts, [bound](OptLevel level) {
      Engine engine = frames_engine(level);
      engine.max_variables = bound;
      return engine;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, CallFramesTest, ::testing::Range<std::size_t>(0, std::size(kForms)));

}  // namespace
}  // namespace knotwarden::engine::internal::call_frame_cases
