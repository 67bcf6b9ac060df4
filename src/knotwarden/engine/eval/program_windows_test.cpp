// Pieces that start where a program's register window has no room left for
// them (within a few registers of its end), or nest deeper than a frame
// keeps blocks and conditions open, and pieces wider than any window (a
// pointer's call, a curry, a closure's captures): each is made on the
// machine (on a Window's frame of its own, or its values spilled), held to
// the general road at both optimization levels, with a host resolver and
// under the memory bound, at the operation limits through the piece and a
// spread before it, with nothing of the script on the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/internal/emitter.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal {
namespace program_windows {

using testing::filled;
using testing::outcome_text;
using testing::use_general_path;
using testing::with_answer_resolver;

Engine plain_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}
Engine resolving_engine(OptLevel level) { return with_answer_resolver(plain_engine(level)); }
Engine shallow_engine(OptLevel level) {
  Engine engine = plain_engine(level);
  engine.max_call_levels = 30;
  return engine;
}
Engine bounded_engine(OptLevel level) {
  Engine engine = plain_engine(level);
  engine.max_run_memory = std::size_t{1} << 24;
  return engine;
}

// `n` integer literals, each followed by a comma.
std::string literals(std::size_t n) {
  std::string out;
  out.reserve(3 * n);
  for (std::size_t k = 0; k < n; ++k) out += std::to_string(k % 10) + ", ";
  return out;
}

// The end of a long script, for a failure's message.
std::string tail_of(const std::string& script) { return script.substr(script.size() > 200 ? script.size() - 200 : 0); }

// The registers the code a Window's frame runs uses: every instruction
// reached from its piece's first, on through jumps, a switch's table of
// them, a loop's raised controls and the roads of pushes and `this`
// reads, to the piece's End (not into the code of a window inside it,
// whose frame is its own).
std::size_t reached_registers(const Program& p, std::uint32_t from) {
  std::vector<bool> seen(p.code.size());
  std::vector<std::uint32_t> next{from};
  std::size_t top = 0;
  while (!next.empty()) {
    const std::uint32_t at = next.back();
    next.pop_back();
    if (at >= p.code.size() || seen[at]) continue;
    seen[at] = true;
    const Insn& in = p.code[at];
    top = std::max(top, registers_of(in));
    if (in.op != RegOp::End && in.op != RegOp::Ret && in.op != RegOp::Jump && in.op != RegOp::Raise) next.push_back(at + 1);
    const bool road = in.op == RegOp::Push || in.op == RegOp::PushEntry || in.op == RegOp::PushItem ||
                      in.op == RegOp::ThisProp;
    if (emitting::is_jump(in.op) || road) next.push_back(in.target);
    if (in.op == RegOp::Switch || in.op == RegOp::SwitchNext) {
      for (std::uint32_t k = at + 1; k < p.code.size() && p.code[k].op == RegOp::Jump; ++k) next.push_back(k);
    }
    if ((in.op == RegOp::LoopOpen || in.op == RegOp::ForPrep) && in.local != 0) {
      const auto both = static_cast<std::uint64_t>(in.imm);
      next.push_back(static_cast<std::uint32_t>(both));
      next.push_back(static_cast<std::uint32_t>(both >> 32));
    }
  }
  return top;
}

// The Window instructions of the script's top level and the code after
// it, by kind (an expression's, a statement's, a statement's with its
// value: see Window), and those whose frame holds fewer registers than
// the program's. Each frame holds every register its code uses.
struct Windows {
  std::size_t of_kind[3] = {};
  std::size_t narrower = 0;
};
void count_windows(const Engine& engine, const Ast& ast, Windows& windows) {
  const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(ast, engine);
  if (programs == nullptr || programs->top_level() == nullptr) return;
  const Program& p = *programs->top_level();
  for (const Insn& in : p.code) {
    if (in.op != RegOp::Window) continue;
    ++windows.of_kind[in.b];
    // (As the program's own count, at most a window's width.)
    const std::size_t used = std::min(reached_registers(p, in.target), kMaxRegisters);
    EXPECT_GE(std::size_t{in.a}, std::max<std::size_t>(1, used)) << dump_program(p);
    if (in.a < p.registers) ++windows.narrower;
  }
}

// The script on `make`'s engine at `level` gives the general road's value
// or error and operation count, none of it on the tree; then, at each of
// `limits` (from the run's end back, those past its count left out), the
// general road's outcome. Returns the fast run's count of operations.
std::uint64_t expect_as_general(const std::string& script, Engine (*make)(OptLevel), OptLevel level,
                                std::span<const std::uint64_t> from_end = {}, Windows* windows = nullptr) {
  Engine fast = make(level);
  Engine general = make(level);
  use_general_path(general);
  const EngineResult<Ast> fast_ast = compile(fast, script);
  const EngineResult<Ast> general_ast = compile(general, script);
  EXPECT_TRUE(fast_ast.has_value()) << outcome_text(fast, fast_ast) << tail_of(script);
  if (!fast_ast) return 0;
  RunStats expected;
  const std::string outcome = outcome_text(general, general_ast, &expected);
  RunStats stats;
  EXPECT_EQ(outcome_text(fast, fast_ast, &stats), outcome) << tail_of(script);
  EXPECT_EQ(stats.operations, expected.operations) << tail_of(script);
  EXPECT_EQ(stats.tree_statements + stats.tree_expressions, 0u) << tail_of(script);
  if (windows != nullptr) count_windows(fast, *fast_ast, *windows);
  for (const std::uint64_t back : from_end) {
    if (back >= expected.operations) continue;
    fast.max_operations = general.max_operations = expected.operations - back;
    EXPECT_EQ(outcome_text(fast, fast_ast), outcome_text(general, general_ast)) << tail_of(script) << " limit "
                                                                                 << fast.max_operations;
  }
  return stats.operations;
}

// The limits through a script's last `n` operations, and `spread` more
// spaced evenly over the `total` before them.
std::vector<std::uint64_t> last_limits(std::uint64_t n, std::uint64_t total, std::uint64_t spread) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t back = 0; back <= n; ++back) out.push_back(back);
  for (std::uint64_t k = 1; k <= spread; ++k) out.push_back(n + k * (total - n) / (spread + 1));
  return out;
}

// The pieces, each a template of PIECE's place: an operator, `&&`, a
// block's value, an `if`, `switch` and `try` as values, an array and a map
// literal, chains read from a local, pushes onto a local, its map's entry
// and its array's item, a text, a call that fails, a pointer's call with a
// variable by reference, a closure, a curry, blocks that assign an
// element and chains (as a statement, and as the block's last, whose value
// it is), and `this` read in a method.
const char* const kPieces[] = {
    "a + b",
    "a > 0 && b > 1",
    "{ let t = a; t * 2 }",
    "if a > b { a } else { b }",
    "{ switch a { 1 => 10, 2 => 20, _ => 0 } }",
    "{ try { throw a } catch (e) { e + 1 } }",
    "[a, b, m.x]",
    "#{p: a, q: [b]}",
    "m.x + v[1]",
    "m.y[0]",
    "v.push(a)",
    "m.y.push(b)",
    "w[0].push(a)",
    "`${a}-${b}`",
    "nothing(1, 2, 3)",
    "call(fp, v, 5)",
    "|z| z + a + b",
    "fp.curry(a, b)",
    "{ m.y[0] = a + 10; v[0] = 3; m.x.k = 1; 0 }",
    "{ w[0][0] = a + 1; w[0][0] }",
    "{ let q = 2; w[0][0] = q * a }",
    "{ let r = #{n: 4}; r.peek() }",
};
// (f pushes onto an array it is given, else adds; peek reads `this.n`.)
const char* const kPrelude =
    "fn f(x, y) { if x.type_of() == \"array\" { x.push(y); x.len() } else { x + y } } fn peek() { this.n + 1 } "
    "let a = 1; let b = 2; let v = [1, 2]; let w = [[0]]; let m = #{x: 7, y: [3]}; let fp = Fn(\"f\"); let e = 0; ";
// What the script left, after the piece.
const char* const kLeft = " [e, a, b, v, w, m]";

// Pieces at the registers from a few short of the window's end to its
// end, as the last arguments of a call of literals before them, of a
// function nobody has, which fails once it has made them all (naming
// their types): the pieces from `first` on, one a register, in turn. With
// `nested`, the call at the last register is another such call, whose
// pieces go on from the next piece in a second window past the first's
// own end; else, one register past the end, a call that spills its
// values (spilled_values.hpp), its piece in a chunk.
std::string pieces_at_the_end(std::size_t first, bool nested) {
  constexpr std::size_t kEdge = 5;
  const std::size_t n = std::size(kPieces);
  const auto call = [&](std::size_t from, std::size_t count, std::string_view last) {
    std::string out = "nothing(" + literals(kMaxRegisters - kEdge);
    for (std::size_t k = 0; k < count; ++k) out += std::string(kPieces[(from + k) % n]) + ", ";
    return out + std::string(last) + ")";
  };
  // (kEdge - 1 pieces and the last make the call as wide as the window.)
  const std::string made =
      nested ? call(first, kEdge - 1, call(first + kEdge - 1, kEdge - 1, kPieces[(first + 2 * kEdge - 2) % n]))
             : call(first, kEdge - 1, kPieces[(first + kEdge - 1) % n]) + "; } catch (x) { e += `${x}`.len(); } try { " +
                   call(first + kEdge, kEdge, kPieces[(first + 2 * kEdge) % n]);
  return std::string(kPrelude) + "try { " + made + "; } catch (x) { e += `${x}`.len(); }" + kLeft;
}

// Each piece at each register from a few short of the window's end to its
// end and one past it, in the first window and in a second one: the
// general road's values, errors and counts, at both levels, and at the
// limits through the pieces and the script's end, with a host resolver
// and under the memory bound (a sample that turns with the pieces). Most
// pieces at the last register have no room there.
TEST(ProgramWindowsTest, GeneratedPiecesAtTheWindowsEndMatchTheGeneralRoadOffTheTree) {
  Windows windows;
  const std::size_t n = std::size(kPieces);
  for (std::size_t first = 0; first < n; ++first) {
    for (const bool nested : {false, true}) {
      const std::string script = pieces_at_the_end(first, nested);
      const std::uint64_t total = expect_as_general(script, plain_engine, OptLevel::Basic, {}, &windows);
      if (first % 2 == 0) (void)expect_as_general(script, plain_engine, OptLevel::Off);
      if (first % 5 == (nested ? 1 : 3)) {
        // (The last pieces and what follows them: the script's last few dozen.)
        (void)expect_as_general(script, first % 2 == 0 ? resolving_engine : bounded_engine, OptLevel::Basic,
                                last_limits(60, total, 6));
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  // (Every kind is made: most expressions at the last register, and the
  // statements of the blocks that assign chains there; each piece on a
  // frame as wide as its own code, most of them far narrower than the
  // program's.)
  EXPECT_GE(windows.of_kind[0], 2 * n);
  EXPECT_GT(windows.of_kind[1], 0u);
  EXPECT_GT(windows.of_kind[2], 0u);
  EXPECT_GE(windows.narrower, 2 * n);
}

// `break`, `continue` and `break` with a value raised by a piece made in a
// window, out of each kind of loop around it (`for`, `while`, `loop` with
// its value, a `for` in a function), and `return` out of a function: each
// leaves as on the general road, whatever the loop's own jumps; a window
// at each level of a recursion, into the bound on call levels and short
// of it; and blocks and `&&` nested past what a frame keeps open.
TEST(ProgramWindowsTest, ControlsRaisedInAWindowLeaveTheirLoopsAsOnTheGeneralRoad) {
  const std::string wide = "nothing(" + literals(kMaxRegisters - 1) + "PIECE)";
  std::vector<std::string> scripts;
  for (const char* piece : {"{ if i == 1 { continue; } s.push(i); i }", "{ if i == 1 { break; } s.push(i); i }",
                            "{ if i == 1 { break 7; } s.push(i); i }"}) {
    for (const char* loop :
         {"for i in 0..3 { try { WIDE; } catch (e) { s.push(-1); } }",
          "let i = 0; while i < 3 { i += 1; if i == 3 { continue; } try { WIDE; } catch (e) { s.push(-1); } }",
          "let i = 0; let r = loop { i += 1; if i > 3 { break 9; } try { WIDE; } catch (e) { s.push(-1); } }; s.push(r);",
          "fn run() { let s = []; for i in 0..3 { try { WIDE; } catch (e) { s.push(-1); } } s } s.push(run());"}) {
      scripts.push_back("let s = []; " + filled(filled(loop, "WIDE", wide), "PIECE", piece) + " s");
    }
  }
  scripts.push_back("fn g() { let s = []; for i in 0..3 { try { " +
                    filled(wide, "PIECE", "{ if i == 1 { return s; } s.push(i); i }") +
                    "; } catch (e) { s.push(-1); } } 3 } g()");
  // A window at every level of a recursion that runs into the bound on
  // call levels (lowered below where the general road's native stack,
  // which a wide call's every level takes much of, would end it first),
  // and one that ends short of it.
  for (const char* depth : {"100", "20"}) {
    scripts.push_back("fn f(n) { " + filled(wide, "PIECE", "if n > 0 { f(n - 1) } else { throw n }") + " } f(" + depth +
                      ")");
  }
  std::string blocks = "a";
  std::string ands = "a > 0";
  for (int k = 0; k < 12; ++k) {
    blocks = "{ let t" + std::to_string(k) + " = " + blocks + "; t" + std::to_string(k) + " + 1 }";
    ands = "(" + ands + ") && b > " + std::to_string(k % 3);
  }
  scripts.push_back("let a = 1; let b = 2; let x = " + blocks + "; let y = [" + ands + ", !(" + ands + ")]; [x, y]");
  for (std::size_t k = 0; k < scripts.size(); ++k) {
    Engine (*const make)(OptLevel) = scripts[k].starts_with("fn f(n)") ? shallow_engine : plain_engine;
    const std::uint64_t total = expect_as_general(scripts[k], make, OptLevel::Basic);
    // (Every limit through the first pass's piece and the loops' ends on
    // a few; the others whole at the other level.)
    if (k % 4 == 1 && make == plain_engine) {
      (void)expect_as_general(scripts[k], make, OptLevel::Basic, last_limits(60, total, 8));
    }
    if (k % 4 == 2) (void)expect_as_general(scripts[k], resolving_engine, OptLevel::Off);
    if (::testing::Test::HasFailure()) return;
  }
}

// `n` variables c0 to c(n-1), and a closure that captures each, whose
// value shows the first changed after the closure was made.
std::string closure_of(std::size_t n) {
  std::string out;
  std::string items;
  for (std::size_t k = 0; k < n; ++k) {
    out += "let c" + std::to_string(k) + " = " + std::to_string(k % 10) + "; ";
    items += (k == 0 ? "c" : ", c") + std::to_string(k);
  }
  return out + "let g = || [" + items + "]; c0 = 5; let r = g.call(); [r.len(), r[0], r[" + std::to_string(n - 1) + "]]";
}

// Pieces wider than the widest window: a pointer's call of each road (a
// function the pointer names, with a variable and `this` after it, one
// with values curried, a closure's), its value failing in its middle, a
// curry, and a closure that captures as many variables: the general
// road's values, errors and counts at both levels, with a host resolver
// and under the memory bound, at the limits through their ends.
TEST(ProgramWindowsTest, PointerCallsCurriesAndClosuresWiderThanTheWindowMatchTheGeneralRoad) {
  const std::size_t n = kMaxRegisters + 1;
  const std::string lits = literals(n);
  const std::string pre = "fn f(x, y) { x + y } let a = 1; let v = [1]; let fp = Fn(\"f\"); ";
  const std::vector<std::string> scripts = {
      pre + "call(fp, v, " + lits + "5)",
      pre + "call(fp, answer, " + lits + "5)",
      pre + "fn me() { call(Fn(\"f\"), this, " + lits + "5) } let q = [1]; q.me()",
      pre + "let h = |x, y| x; call(h, a, " + lits + "5)",
      pre + "let g = fp.curry(a); call(g, " + lits + "5)",
      pre + "call(fp, " + literals(n / 2) + "v[9], " + lits + "5)",
      pre + "let g = curry(fp, " + lits + "a); [type_of(g), g.curry(1).type_of()]",
  };
  Engine (*const makes[])(OptLevel) = {plain_engine, resolving_engine, bounded_engine};
  for (std::size_t k = 0; k < scripts.size(); ++k) {
    const std::uint64_t total = expect_as_general(scripts[k], makes[k % 3], OptLevel::Basic);
    (void)expect_as_general(scripts[k], makes[(k + 1) % 3], OptLevel::Off, last_limits(8, total, 4));
    if (::testing::Test::HasFailure()) return;
  }
  // (The general road finds each of its captures by name among as many
  // variables: once, whole.)
  (void)expect_as_general(closure_of(n), plain_engine, OptLevel::Basic);
}

}  // namespace program_windows
}  // namespace knotwarden::engine::internal
