// Assignments to chains (`r.p[k]["p"] = v`, `this[1].p -= v`), to `this`
// itself, and a closure's shared captures, which the register machine runs
// itself (ChainAssign, ThisBound and AssignValue, ShareCells). The scripts are built from their dimensions
// (the chain's links, the assignment's operator, the receiver, where the
// statement sits and where the walk fails) and held to the general road at
// every operation limit; the programs made of them leave no such statement
// to the tree.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/programs_made.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal {
namespace {

using testing::expect_same_as_general;
using testing::run_text;
using testing::use_general_path;

Engine chain_target_engine(OptLevel level, bool data_limits) {
  Engine engine = data_limits ? Engine::for_scripts(4096, 64, 64) : Engine::for_scripts(0, 0, 0);
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

// One link of a chain: a property, an array's element, a map's entry by a
// string index.
enum class ChainLink { Property, Element, Entry };
// How an element's index is made: a literal, a local, an operator, and a
// closure's call that logs it (so that the order of the walk's values
// shows in the outcome).
enum class ChainIndexBy { Literal, Local, Operator, LoggedCall };
// Where the walk fails, if it does: the container at a link made an
// integer, a link's key absent (an element out of range, an entry or a
// property missing), the right side raising, or the operator refusing the
// element (a string changed by `-=`).
enum class ChainFault { None, NotAContainer, Absent, RightSide, Operator };
// What the chain starts from.
enum class ChainReceiver { Local, Captured, Constant, This };
// Where the statement sits.
enum class ChainPlace { TopLevel, Loop, Function };

struct ChainShape {
  std::vector<ChainLink> links;
  ChainIndexBy index = ChainIndexBy::Literal;
  const char* op = "=";
  ChainReceiver receiver = ChainReceiver::Local;
  ChainPlace place = ChainPlace::TopLevel;
  ChainFault fault = ChainFault::None;
  std::size_t fault_at = 0;  // the link it falls on
};

std::string chain_index_text(ChainIndexBy by, std::string_view key) {
  switch (by) {
    case ChainIndexBy::Literal: return std::string(key);
    case ChainIndexBy::Local: return key == "1" ? "one" : std::string(key);
    case ChainIndexBy::Operator:
      return key == "1" ? "(one * 2 - 1 + 0)" : "(" + std::string(key) + " + \"\")";
    case ChainIndexBy::LoggedCall: return "at.call(" + std::string(key) + ")";
  }
  return "";
}

// The chain's target text after its root, and the value it walks: each
// link's container holds the next one under the key the link names, beside
// a key it does not name.
void build_chain(const ChainShape& s, std::string& target, std::string& value) {
  const bool absent_at = s.fault == ChainFault::Absent;
  const bool flat_at = s.fault == ChainFault::NotAContainer;
  value = s.fault == ChainFault::Operator ? "\"text\"" : "10";
  for (std::size_t k = s.links.size(); k-- > 0;) {
    const bool here = k == s.fault_at;
    if (flat_at && here) {
      value = "7";
      continue;
    }
    switch (s.links[k]) {
      case ChainLink::Property:
        value = (absent_at && here) ? "#{q: " + value + "}" : "#{p: " + value + ", q: 0}";
        break;
      case ChainLink::Element: value = (absent_at && here) ? "[0]" : "[0, " + value + "]"; break;
      case ChainLink::Entry: value = (absent_at && here) ? "#{q: " + value + "}" : "#{p: " + value + ", q: 0}"; break;
    }
  }
  target.clear();
  for (const ChainLink l : s.links) {
    switch (l) {
      case ChainLink::Property: target += ".p"; break;
      case ChainLink::Element: target += "[" + chain_index_text(s.index, "1") + "]"; break;
      case ChainLink::Entry: target += "[" + chain_index_text(s.index, "\"p\"") + "]"; break;
    }
  }
}

std::string chain_script_of(const ChainShape& s) {
  std::string target;
  std::string value;
  build_chain(s, target, value);
  const std::string rhs = s.fault == ChainFault::RightSide ? "bad.call(n)" : "n + 2";
  // (The logging closure and the one that raises capture `log`: their
  // making shares it.)
  std::string head = "let log = []; let one = 1; let at = |k| { log.push(k); k }; "
                     "let bad = |k| { if k > 0 { throw \"bad \" + k; } k }; ";
  const std::string decl = std::string(s.receiver == ChainReceiver::Constant ? "const" : "let") + " r = " + value + "; ";
  if (s.receiver == ChainReceiver::Captured) head += "let r = " + value + "; let keep = || r; ";
  if (s.receiver != ChainReceiver::Captured && s.receiver != ChainReceiver::This) head += decl;
  if (s.receiver == ChainReceiver::This) head += "let r = " + value + "; ";
  const std::string root = s.receiver == ChainReceiver::This ? "this" : "r";
  const std::string statement = root + target + " " + s.op + " " + rhs + ";";
  switch (s.place) {
    case ChainPlace::TopLevel:
      if (s.receiver == ChainReceiver::This) {
        return "fn set(n, one, at, bad) { " + statement + " } " + head +
               "let n = 1; r.set(n, one, at, bad); [r, log]";
      }
      return head + "let n = 1; " + statement + " [r, log]";
    case ChainPlace::Loop:
      if (s.receiver == ChainReceiver::This) {
        return "fn set(n, one, at, bad) { for i in 0..2 { " + statement + " n += 1; } } " + head +
               "r.set(1, one, at, bad); [r, log]";
      }
      return head + "for n in 0..3 { " + statement + " } [r, log]";
    case ChainPlace::Function:
      if (s.receiver == ChainReceiver::This) {
        return "fn set(n, one, at, bad) { let t = 0; " + statement + " t } " + head +
               "let x = r.set(1, one, at, bad); [r, x, log]";
      }
      // (The function's own receiver: a parameter, or a constant of its
      // own.)
      return "fn f(r, n, one, at, bad) { " +
             std::string(s.receiver == ChainReceiver::Constant ? "const c = r; let g = || c; " : "") +
             (s.receiver == ChainReceiver::Captured ? "let keep = || r; " : "") +
             (s.receiver == ChainReceiver::Constant ? "c" + target + " " + s.op + " " + rhs + "; c" : statement + " r") +
             " } " + head + "[f(r, 1, one, at, bad), log]";
  }
  return "";
}

std::vector<std::vector<ChainLink>> chain_paths_up_to(std::size_t depth) {
  std::vector<std::vector<ChainLink>> out{{}};
  std::vector<std::vector<ChainLink>> all;
  for (std::size_t d = 0; d < depth; ++d) {
    std::vector<std::vector<ChainLink>> next;
    for (const auto& p : out) {
      for (const ChainLink l : {ChainLink::Property, ChainLink::Element, ChainLink::Entry}) {
        next.push_back(p);
        next.back().push_back(l);
      }
    }
    all.insert(all.end(), next.begin(), next.end());
    out = std::move(next);
  }
  return all;
}

// Every path of one to three links. Those of one or two are crossed with
// every operator and receiver in every place; every path meets every fault
// at each link it can fall on, the other dimensions turning with it.
std::vector<ChainShape> chain_shapes() {
  const char* const ops[] = {"=", "+=", "-=", "*="};
  const ChainReceiver receivers[] = {ChainReceiver::Local, ChainReceiver::Captured, ChainReceiver::Constant, ChainReceiver::This};
  const ChainPlace places[] = {ChainPlace::TopLevel, ChainPlace::Loop, ChainPlace::Function};
  const ChainIndexBy indexes[] = {ChainIndexBy::Literal, ChainIndexBy::Local, ChainIndexBy::Operator, ChainIndexBy::LoggedCall};
  std::vector<ChainShape> out;
  std::size_t turn = 0;
  for (const std::vector<ChainLink>& path : chain_paths_up_to(3)) {
    if (path.size() <= 2) {
      for (const char* op : ops) {
        for (const ChainReceiver r : receivers) {
          for (const ChainPlace p : places) {
            out.push_back({path, indexes[turn++ % 4], op, r, p, ChainFault::None, 0});
          }
        }
      }
    } else {
      out.push_back({path, indexes[turn % 4], ops[turn % 4], receivers[turn % 4], places[turn % 3], ChainFault::None, 0});
      ++turn;
    }
    for (const ChainFault f : {ChainFault::NotAContainer, ChainFault::Absent, ChainFault::RightSide, ChainFault::Operator}) {
      const std::size_t positions = f == ChainFault::RightSide || f == ChainFault::Operator ? 1 : path.size();
      for (std::size_t at = 0; at < positions; ++at) {
        const char* op = f == ChainFault::Operator ? "-=" : ops[turn % 4];
        out.push_back({path, indexes[turn % 4], op, receivers[turn % 4], places[turn % 3], f, at});
        ++turn;
      }
    }
  }
  return out;
}

// The statements the programs the compile makes hand to the tree.
std::string chain_statements_handed(Engine& engine, std::string_view script) {
  auto ast = compile(engine, script);
  if (!ast) return "parse: " + ast.error()->debug();
  const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(*ast, engine);
  if (programs == nullptr) return "no programs";
  std::string left;
  for (const Program* p : testing::programs_made(*ast, *programs)) {
    for (const Insn& in : p->code) {
      if (in.op == RegOp::Untaken && in.b != 0) left += std::string(" ") + reg_op_name(in.op);
    }
  }
  return left;
}

TEST(ChainTargetsTest, GeneratedChainAssignmentsMatchTheGeneralRoadAtEveryLimit) {
  const std::vector<ChainShape> all = chain_shapes();
  std::size_t k = 0;
  for (const ChainShape& shape : all) {
    const std::string script = chain_script_of(shape);
    // (Both levels and both kinds of engine, turning with the scripts.)
    const OptLevel level = k % 2 == 0 ? OptLevel::Basic : OptLevel::Off;
    const bool limits = (k / 2) % 2 == 0;
    ++k;
    Engine fast = chain_target_engine(level, limits);
    Engine general = chain_target_engine(level, limits);
    use_general_path(general);
    expect_same_as_general(fast, general, script.c_str());
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ChainTargetsTest, GeneratedChainAssignmentsAreTheProgramsOwn) {
  for (const ChainShape& shape : chain_shapes()) {
    const std::string script = chain_script_of(shape);
    Engine engine = chain_target_engine(OptLevel::Basic, true);
    EXPECT_EQ(chain_statements_handed(engine, script), "") << script;
  }
}

// `this` itself assigned or changed: the receiver's type crossed with the
// operator, the way the function is reached (a method on a local, an
// array's callbacks, a plain call, where `this` is unbound) and a right
// side that raises.
std::vector<std::string> this_assignment_scripts() {
  const char* const receivers[] = {"5", "1.5", "\"ab\"", "[1, 2]", "#{a: 1}"};
  const char* const ops[] = {"=", "+=", "-=", "*="};
  const char* const values[] = {"2", "bad.call(2)"};
  std::vector<std::string> out;
  for (const char* receiver : receivers) {
    for (const char* op : ops) {
      for (const char* value : values) {
        const std::string head = std::string("let bad = |k| { if k > 1 { throw \"bad \" + k; } k }; fn change(bad) { this ") +
                                 op + " " + value + "; this } ";
        out.push_back(head + "let x = " + receiver + "; let y = x.change(bad); [x, y]");
        out.push_back(head + "let x = " + receiver + "; change(bad)");
        out.push_back(std::string("let bad = |k| { if k > 1 { throw \"bad \" + k; } k }; let xs = [") + receiver + ", " +
                      receiver + "]; let ys = xs.map(|| { this " + op + " " + value + "; this }); " +
                      "xs.for_each(|| this " + op + " " + value + "); [xs, ys]");
      }
    }
  }
  return out;
}

TEST(ChainTargetsTest, GeneratedAssignmentsToThisMatchTheGeneralRoadAtEveryLimit) {
  std::size_t k = 0;
  for (const std::string& script : this_assignment_scripts()) {
    const OptLevel level = k % 2 == 0 ? OptLevel::Basic : OptLevel::Off;
    const bool limits = (k / 2) % 2 == 0;
    ++k;
    Engine fast = chain_target_engine(level, limits);
    Engine general = chain_target_engine(level, limits);
    use_general_path(general);
    ASSERT_TRUE(compile(fast, script).has_value()) << script;
    expect_same_as_general(fast, general, script.c_str());
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ChainTargetsTest, GeneratedAssignmentsToThisAreTheProgramsOwn) {
  for (const std::string& script : this_assignment_scripts()) {
    Engine engine = chain_target_engine(OptLevel::Basic, true);
    EXPECT_EQ(chain_statements_handed(engine, script), "") << script;
  }
}

// What the walk makes of a few of them, read as a user reads it: the
// values, the order of the index's and the right side's evaluation, and
// the errors with their positions.
TEST(ChainTargetsTest, ChainAssignmentsGiveTheWalksOutcomes) {
  Engine engine = chain_target_engine(OptLevel::Basic, true);
  testing::check_table(
      engine,
      {
          {"let r = #{a: [1, #{b: [5, 6]}]}; r.a[1].b[0] += 10; r.a[1].b[1] = \"x\"; r",
           "value: #{\"a\": [1, #{\"b\": [15, \"x\"]}]}"},
          {"let r = [[1, 2], [3, 4]]; for i in 0..2 { for j in 0..2 { r[i][j] *= 10; } } r",
           "value: [[10, 20], [30, 40]]"},
          // The right side first, then the indexes in the chain's order.
          {"let log = []; let at = |k| { log.push(k); k }; let r = [[0, [0, 0]]]; "
           "r[at.call(0)][at.call(1)][at.call(1)] = at.call(9); [r, log]",
           "value: [[[0, [0, 9]]], [9, 0, 1, 1]]"},
          // A missing entry in the middle and a value of the wrong type.
          {"let r = #{a: #{}}; r.a.b.c = 1; r", "error: ErrorDotExpr: No writable property 'c' - a setter is not registered for type '()' to handle 'i64' (line 1, position 26)"},
          {"let r = [[1]]; r[0][3] = 1; r", "error: ErrorArrayBounds: Array index 3 out of bounds: only 1 element in array (line 1, position 21)"},
          {"const r = #{a: #{b: 1}}; r.a.b = 2; r", "error: ErrorAssignmentToConstant: Cannot modify constant r (line 1, position 26)"},
          {"let r = #{a: [\"s\"]}; r.a[0] -= 1; r", "error: ErrorFunctionNotFound: Function not found: - (&str | ImmutableString | String, i64) (line 1, position 29)"},
          // Through `this`, and onto a closure's captured variable.
          {"fn put(v) { this.a[0].b = v; } let r = #{a: [#{b: 0}]}; r.put(4); r", "value: #{\"a\": [#{\"b\": 4}]}"},
          {"let r = #{a: [0]}; let f = || r.a[0]; r.a[0] = 3; [f.call(), r]", "value: [3, #{\"a\": [3]}]"},
          // `this` changed in a callback and in a method; unbound in a plain call.
          {"let xs = [1, 2]; xs.for_each(|| this *= 10); xs", "value: [10, 20]"},
          {"fn grow(n) { this += n; this } let s = \"ab\"; let t = s.grow(\"c\"); [s, t]", "value: [\"abc\", \"abc\"]"},
          {"fn reset() { this = 0; } reset()", "error: ErrorInFunctionCall: 'this' not bound (line 1, position 14)\nin call to function 'reset' (line 1, position 26)"},
      });
}

}  // namespace
}  // namespace knotwarden::engine::internal
