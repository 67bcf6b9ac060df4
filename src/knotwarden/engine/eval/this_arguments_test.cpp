// `this` as the first argument of a call by a plain name (a script
// function, `exit`, an appending `push`) or of one the run answers itself
// (`type_of`, `is_def_fn` and the names of the call syntax at arities it
// leaves), which the machine makes as the tree makes it: by reference where
// `this` is bound and no shared cell, read once the other arguments are
// made; by its value, or the failure of none bound, before them otherwise.
// Generated from the call, what `this` is, the arguments after it and
// where the call stands, and held to the general road at every operation
// limit at both optimization levels; the programs hand none of them to the
// tree. The callees change their copy of `this`, return early and fail.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal {
namespace this_arguments_test {
namespace {

using testing::expect_scripts_same_as_general_at_both_levels;
using testing::filled;
using testing::with_answer_resolver;

Engine this_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  engine.max_operations = 2000;
  return engine;
}

// The calls, `%` what comes after `this` (nothing, or arguments that
// count and change a local the call's value then shows).
const char* const kThisCalls[] = {
    "type_of(this%)",
    "exit(this%)",
    "is_def_fn(this%)",
    "is_def_fn(this, 1%)",
    "type_of(this, 1%)",
    "f(this%)",
    "g(this%)",
    "h(this%)",
    "push(this, 3)",
    "len(this%)",
};
const char* const kThisRests[] = {"", ", { s += 1; s }", ", { this = 7; 0 }"};
// What `this` is: bound to a local's integer, string or map through a
// method call, to a captured local (a shared cell), and none bound.
const char* const kThisReceivers[] = {
    "let x = 4; x.run()",
    "let x = \"is_def_fn\"; x.run()",
    "let x = #{a: 1}; x.run()",
    "let x = [1, 2]; x.run()",
    "let x = 5; let keep = || x; x.run()",
    "run()",
};
// Where the call stands in the method's body: its value, a statement in a
// loop, an operand with values live below it (an array's items, an
// interpolated text's parts), inside a `try` that catches its failure.
const char* const kThisPlaces[] = {
    "fn run() { let s = 0; @ }",
    "fn run() { let s = 0; let r = (); for i in 0..2 { r = @; s += 1; } [r, s, this] }",
    "fn run() { let s = 0; [1, @, s] }",
    "fn run() { let s = 3; let t = [s, 4]; `${t[1] * s}:${@}:${s}` }",
    "fn run() { let s = 0; try { s = @; } catch (e) { s = [e]; } [s, this] }",
};

// The script functions called with `this` first: one reads it, one changes
// its copy (the caller's `this` must stay as it was), one returns early or
// fails by what it was given.
const char* const kThisCallees =
    "fn f(v) { type_of(v) } fn f(v, w) { `${v}/${w}` } "
    "fn g(v) { v = [v, 0]; v } fn g(v, w) { v = w; v } "
    "fn h(v) { if type_of(v) == \"i64\" { return v * 2; } if type_of(v) == \"()\" { throw \"none\"; } [v] } "
    "fn h(v, w) { if w > 2 { return w; } throw v; }";

// Places where a block or a loop body evaluates text, whose declarations
// the programs around it cannot place: a call with `this` first runs there
// as it does anywhere else.
const char* const kTreePlaces[] = {
    "fn run() { let s = 0; let v = { eval(\"s += 1\"); @ }; [v, s, this] }",
    "fn run() { let s = 0; let r = (); for i in 0..2 { eval(\"s += 1\"); r = @; } [r, s, this] }",
};

std::vector<std::string> this_scripts(std::span<const char* const> places = kThisPlaces) {
  std::vector<std::string> out;
  for (const char* place : places) {
    for (const char* call : kThisCalls) {
      for (const char* rest : kThisRests) {
        for (const char* receiver : kThisReceivers) {
          out.push_back(std::string(kThisCallees) + " " + filled(place, "@", filled(call, "%", rest)) + " " +
                        receiver);
        }
      }
    }
  }
  return out;
}

TEST(ThisArgumentsTest, GeneratedCallsMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(this_scripts(), this_engine);
}

TEST(ThisArgumentsTest, GeneratedCallsTheTreeRunsMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(this_scripts(kTreePlaces), this_engine);
}

// Under a host resolver every name is read by name, the resolver asked
// first, and a plain name's call is framed without the placed slots.
Engine resolving_this_engine(OptLevel level) { return with_answer_resolver(this_engine(level)); }

TEST(ThisArgumentsTest, GeneratedCallsUnderAHostResolverMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(this_scripts(), resolving_this_engine);
}

TEST(ThisArgumentsTest, TheCallsAreTheProgramsOwn) {
  for (const std::string& script : this_scripts()) {
    Engine engine = this_engine(OptLevel::Basic);
    auto ast = compile(engine, script);
    ASSERT_TRUE(ast.has_value()) << script;
    const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(*ast, engine);
    ASSERT_NE(programs, nullptr) << script;
    for (const auto& def : ast->lib->script_functions()) {
      const Program* p = programs->function(*def).program;
      ASSERT_NE(p, nullptr) << script;
      for (const Insn& in : p->code) {
        EXPECT_TRUE(in.op != RegOp::Untaken)
            << script << "\n" << dump_program(*p);
      }
    }
  }
}

}  // namespace
}  // namespace this_arguments_test
}  // namespace knotwarden::engine::internal
