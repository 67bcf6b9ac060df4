#include "knotwarden/engine/eval/internal/binder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/types/eval_error.hpp"

namespace knotwarden::engine::internal {
namespace {

using testing::expect_same_as_general;
using testing::run_text;
using testing::use_general_path;

// `declare name = value`: a syntax that declares its name in the scope it
// runs in, which the parser cannot see.
void add_declare(Engine& engine) {
  const std::array<std::string_view, 4> segments{"declare", "$ident$", "=", "$expr$"};
  auto added = engine.register_custom_syntax(
      segments, true, [](const EvalCallbackContext& ctx, std::span<const Expr> inputs, const Dynamic&) -> EvalResult {
        auto v = eval_expression_tree(ctx, inputs[1]);
        if (!v) return v;
        ctx.scope.push(inputs[0].as<VariableNode>().name, ValueAccess::Writable, std::move(*v));
        return Dynamic();
      });
  ASSERT_TRUE(added.has_value());
}

// (No data limits: their checks keep closures' calls off the machine,
// whose reads of captured names are the binder's.)
Engine scoping_engine(OptLevel level) {
  Engine engine = Engine::for_scripts(0, 0, 0);
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  add_declare(engine);
  return engine;
}

// A script made of one fragment of each scoping dimension, in the top level,
// in a function, or in a loop inside a function. Every fragment reads and
// changes `s` and reads `x`, which the fragments before it may have shadowed,
// captured in a closure's cell or hidden behind entries the parser does
// not see.
struct Shape {
  int where = 0;      // 0 top level, 1 a function's body, 2 a loop in a function
  int closure = 0;    // 0 none, 1 closures capturing the loop variable, 2 a closure changing a captured local
  int shadow = 0;     // 0 none, 1 in a nested block, 2 declared again in the same block
  int eval = 0;       // 0 none, 1 `eval` declares, 2 `eval` changes a local, 3 `eval` in a nested block
  int custom = 0;     // 0 none, 1 a custom syntax declares
  int recursion = 0;  // 0 none, 1 a recursive function with locals shadowed in its blocks
};

std::string shape_script(const Shape& s) {
  std::string body = "let s = 0; let x = 2; ";
  if (s.closure == 1) body += "let fs = []; for i in 0..3 { fs.push(|| i * 2 + x); } for f in fs { s += f.call(); } ";
  if (s.closure == 2) body += "let c = 0; let inc = || { c += x; c }; inc.call(); s += inc.call(); s += c; ";
  if (s.shadow == 1) body += "{ let x = x + 10; s += x; { let x = x * 2; s += x; } s += x; } s += x; ";
  if (s.shadow == 2) body += "let x = x * 3; s += x; let s = s + 1; ";
  if (s.eval == 1) body += "eval(\"let e = x + 5;\"); s += e; s += x; ";
  if (s.eval == 2) body += "eval(\"s += x; x += 1;\"); s += x; ";
  if (s.eval == 3) body += "{ eval(\"let x = 100;\"); s += x; } s += x; ";
  if (s.custom == 1) body += "declare d = x + 1; s += d; let y = d + s; s += y + x; ";
  if (s.recursion == 1) body += "s += depth(3, x); ";
  body += "s";
  const std::string fns =
      "fn depth(n, k) { let m = n; if m <= 0 { k } else { let m = m - 1; { let k = k + 1; depth(m, k) } } } ";
  switch (s.where) {
    case 0: return fns + body;
    case 1: return fns + "fn run(p) { " + body + " } run(1)";
    default: return fns + "fn run(p) { let t = 0; for r in 0..2 { let v = { " + body + " }; t += v + r; } t } run(1)";
  }
}

// Every generated shape gives on the register machine what the general road
// gives (value, error and operation count), at both optimization levels,
// and the binder places every name where the parser placed it. The shapes
// with at most two fragments are also held to the general road at every
// operation limit inside their run.
TEST(BinderTest, GeneratedScopingShapesMatchTheGeneralRoad) {
  std::size_t shapes = 0;
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (int where = 0; where < 3; ++where) {
      for (int closure = 0; closure < 3; ++closure) {
        for (int shadow = 0; shadow < 3; ++shadow) {
          for (int eval = 0; eval < 4; ++eval) {
            for (int custom = 0; custom < 2; ++custom) {
              for (int recursion = 0; recursion < 2; ++recursion) {
                const Shape shape{where, closure, shadow, eval, custom, recursion};
                const std::string script = shape_script(shape);
                Engine fast = scoping_engine(level);
                Engine general = scoping_engine(level);
                use_general_path(general);
                auto ast = compile(fast, script);
                ASSERT_TRUE(ast.has_value()) << script << ": " << ast.error()->debug();
                const Binding binding = Binding::of(*ast);
                EXPECT_EQ(binding.counts().disagreements, 0u) << script;
                EXPECT_EQ(binding.counts().shadowing_disagreements, 0u) << script;
                EXPECT_EQ(run_text(fast, script).rfind("value: ", 0), 0u) << script << ": " << run_text(fast, script);
                const int fragments = (closure != 0) + (shadow != 0) + (eval != 0) + (custom != 0) + (recursion != 0);
                if (fragments <= 2) {
                  expect_same_as_general(fast, general, script.c_str());
                } else {
                  RunStats full;
                  const std::string expected = run_text(general, script, &full);
                  RunStats quick;
                  EXPECT_EQ(run_text(fast, script, &quick), expected) << script;
                  EXPECT_EQ(quick.operations, full.operations) << script;
                }
                ++shapes;
              }
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(shapes, 2u * 3 * 3 * 3 * 4 * 2 * 2);
}

// What the binder decides for the names of small scripts, counted by kind.
TEST(BinderTest, NamesArePlacedCapturedOrLeftToTheirName) {
  struct Case {
    const char* script;
    Binding::Counts counts;
  };
  auto counts = [](std::size_t slots, std::size_t by_name, std::size_t dynamic, std::size_t captured) {
    Binding::Counts c;
    c.slots = slots;
    c.by_name = by_name;
    c.dynamic = dynamic;
    c.captured = captured;
    return c;
  };
  const Case cases[] = {
      // Two locals read once each.
      {"let a = 1; let b = a + 1; b", counts(2, 0, 0, 0)},
      // A name no declaration makes (the host's, or none) goes by name.
      {"let a = 1; a + h", counts(1, 1, 0, 0)},
      // Shadowing in a block: each read finds the newest entry; the outer
      // one again once the block is gone.
      {"let a = 1; { let a = a + 1; a += 1; } a", counts(3, 0, 0, 0)},
      // After `eval` the block's names hold only while nothing was added;
      // the block that held it ends that.
      {"let a = 1; { eval(\"let z = 2;\"); a + z; } a", counts(1, 0, 2, 0)},
      // A closure's capture: the curried read of the shared cell, the
      // pointer's read and the parameter inside the closure.
      {"let c = 1; let f = || c; f.call()", counts(3, 0, 0, 1)},
      // A function's parameters are its first entries; a loop's variable
      // and counter follow the loop's source.
      {"fn g(p, q) { let n = 0; for (v, i) in [p, q] { n += v * i; } n } g(1, 2)", counts(6, 0, 0, 0)},
      // A `catch` variable is an entry of its own block.
      {"let r = 0; try { throw 5; } catch (err) { r = err; } r", counts(3, 0, 0, 0)},
  };
  Engine engine = Engine::for_scripts();
  for (const Case& c : cases) {
    auto ast = compile(engine, c.script);
    ASSERT_TRUE(ast.has_value()) << c.script;
    const Binding::Counts got = Binding::of(*ast).counts();
    EXPECT_EQ(got.slots, c.counts.slots) << c.script;
    EXPECT_EQ(got.by_name, c.counts.by_name) << c.script;
    EXPECT_EQ(got.dynamic, c.counts.dynamic) << c.script;
    EXPECT_EQ(got.captured, c.counts.captured) << c.script;
    EXPECT_EQ(got.disagreements, 0u) << c.script;
  }
}

// The instructions of the script's first `for` loop's passes in the
// top-level program the compile made (the program every run of the script
// takes), from the one after its ForPrep to its ForLoop; empty where it has
// none.
std::vector<Insn> first_loop_code(Engine& engine, std::string_view script) {
  auto ast = compile(engine, script);
  if (!ast) return {};
  const auto programs = ScriptPrograms::of(*ast, engine);
  if (programs == nullptr || programs->top_level() == nullptr) return {};
  const std::vector<Insn>& code = programs->top_level()->code;
  const auto prep = std::ranges::find_if(code, [](const Insn& in) { return in.op == RegOp::ForPrep; });
  if (prep == code.end()) return {};
  return {prep + 1, std::find_if(prep, code.end(), [](const Insn& in) { return in.op == RegOp::ForLoop; })};
}

// Whether an instruction reads or changes a local, and whether it finds
// it by name (slot 0) rather than by the slot the binder gave it.
bool reads_local(const Insn& in) { return in.op == RegOp::Local || is_assign(in.op); }
bool by_name(const Insn& in) { return reads_local(in) && in.target == 0; }
// Whether an instruction reads an operand from a slot past `slot`.
bool reads_past(const Insn& in, std::size_t slot) {
  return (in.ka == OperandKind::Slot && in.a > slot) || (in.kb == OperandKind::Slot && in.b > slot) ||
         (reads_local(in) && in.target > slot);
}

// The instructions of the script's first `for` loop's passes in the
// top-level program the compile made (the program every run of the script
// takes), from the one after its ForPrep to its ForLoop, numbered from
// that first one, or "none".
std::string first_loop_listing(Engine& engine, std::string_view script) {
  auto ast = compile(engine, script);
  if (!ast) return "parse: " + ast.error()->debug();
  const auto programs = ScriptPrograms::of(*ast, engine);
  if (programs == nullptr || programs->top_level() == nullptr) return "no programs";
  const std::vector<Insn>& code = programs->top_level()->code;
  const auto prep = std::ranges::find_if(code, [](const Insn& in) { return in.op == RegOp::ForPrep; });
  if (prep == code.end()) return "none";
  const auto loop = std::find_if(prep, code.end(), [](const Insn& in) { return in.op == RegOp::ForLoop; });
  if (loop == code.end()) return "none";
  // (The listing has a line for each instruction, from the first.)
  const std::string listing = dump_program(*programs->top_level());
  std::string out;
  std::size_t line = 0;
  const auto first = static_cast<std::size_t>(prep - code.begin()) + 1;
  const auto end = static_cast<std::size_t>(loop - code.begin());
  for (std::size_t at = 0; at < listing.size() && line < end; ++line) {
    const std::size_t next = listing.find('\n', at) + 1;
    if (line >= first) {
      // (Its number, then the rest of its line.)
      const std::size_t rest = listing.find(' ', at);
      out += std::to_string(line - first) + listing.substr(rest, next - rest);
    }
    at = next;
  }
  return out;
}

// Locals declared before more than 255 others are read and changed through
// their slots; names the script does not declare are read and changed by
// name, both by the machine's own instructions.
TEST(BinderTest, FarAndUnknownNamesStayInTheMachine) {
  std::string far = "let a = 1; ";
  for (int k = 0; k < 300; ++k) far += "let v" + std::to_string(k) + " = " + std::to_string(k) + "; ";
  far += "for i in 0..10 { a += i * v7; a = a - v299; } a";
  Engine engine = Engine::for_scripts();
  engine.optimization_level = OptLevel::Off;
  // (The far locals' slots are past 255; no local is found by name.)
  const std::vector<Insn> far_code = first_loop_code(engine, far);
  ASSERT_FALSE(far_code.empty());
  EXPECT_TRUE(std::ranges::none_of(far_code, by_name));
  EXPECT_TRUE(std::ranges::any_of(far_code, [](const Insn& in) { return reads_past(in, 255); }));
  const char* const unknown = "let a = 0; for i in 0..10 { h += i; a = h * 2; } a";
  const std::vector<Insn> unknown_code = first_loop_code(engine, unknown);
  EXPECT_EQ(std::ranges::count_if(unknown_code, by_name), 2);
  EXPECT_TRUE(std::ranges::none_of(unknown_code, [](const Insn& in) { return in.op == RegOp::Untaken; }));
  Engine general = Engine::for_scripts();
  general.optimization_level = OptLevel::Off;
  use_general_path(general);
  expect_same_as_general(engine, general, far.c_str());
  expect_same_as_general(engine, general, unknown);
}

// The program the compile made for the script's closure, or null.
const Program* closure_program(Engine& engine, std::string_view script, std::shared_ptr<const ScriptPrograms>& held) {
  auto ast = compile(engine, script);
  if (!ast) return nullptr;
  held = ScriptPrograms::of(*ast, engine);
  if (held == nullptr) return nullptr;
  for (const auto& def : ast->lib->script_functions()) {
    if (def->name.view().starts_with("anon$")) return held->function(*def).program;
  }
  return nullptr;
}

// A closure's captured names are its first parameters: its body reads and
// changes them through their slots (each a cell the closure shares with
// the scope it was made in), and names it declares after them shadow them.
TEST(BinderTest, ClosuresReadTheirCapturesThroughSlots) {
  // (No data limits: their checks keep pointer calls off the machine.)
  Engine engine = Engine::for_scripts(0, 0, 0);
  engine.global_modules.push_back(thread_standard_module());
  engine.optimization_level = OptLevel::Off;
  // Every read of a capture is by its slot, and the body is made whole.
  std::shared_ptr<const ScriptPrograms> held;
  const Program* sum =
      closure_program(engine, "let a = 1; let b = 10; let c = 100; let f = |p| a + b * p + c; f.call(3)", held);
  ASSERT_NE(sum, nullptr);
  EXPECT_TRUE(made_whole(*sum)) << dump_program(*sum);
  EXPECT_TRUE(std::ranges::none_of(sum->code, by_name)) << dump_program(*sum);
  EXPECT_TRUE(std::ranges::any_of(sum->code, [](const Insn& in) {
    return in.ka == OperandKind::Slot && in.kb == OperandKind::Slot;
  })) << dump_program(*sum);
  // (An operand read before one that may run code leaves its cell.)
  EXPECT_TRUE(sum->code[0].op == RegOp::Local && sum->code[0].b != 0) << dump_program(*sum);
  // A body that is one capture reads it out of its cell.
  const Program* one = closure_program(engine, "let a = 1; let f = || a; f.call()", held);
  ASSERT_NE(one, nullptr);
  ASSERT_EQ(one->code.size(), 2u) << dump_program(*one);
  EXPECT_TRUE(one->code[0].op == RegOp::Local && one->code[0].target != 0 && one->code[0].b != 0) << dump_program(*one);
  Engine general = Engine::for_scripts(0, 0, 0);
  general.global_modules.push_back(thread_standard_module());
  general.optimization_level = OptLevel::Off;
  use_general_path(general);
  const char* const scripts[] = {
      "let a = 1; let b = 10; let c = 100; let f = |p| a + b * p + c; f.call(3) + f.call(4)",
      "let a = 1; let b = 10; let c = 100; let f = |p| { c += p; b -= a; a + b + c }; f.call(3); f.call(4) * 1000 + a + b + c",
      "let a = 1; let b = 10; let f = |p| { let a = p * 2; { let b = a + b; a + b } }; f.call(3) + a + b",
      "let s = 0; let fs = []; for i in 0..4 { let k = i * 10; fs.push(|j| i + k + j); } for f in fs { s += f.call(s); } s",
  };
  for (const char* script : scripts) {
    EXPECT_EQ(run_text(engine, script).rfind("value: ", 0), 0u) << script << ": " << run_text(engine, script);
    expect_same_as_general(engine, general, script);
    engine.max_operations = general.max_operations = 0;
  }
}

// The outcome of a script run against a host variable `h` (10), with
// `h`'s value after the run.
std::string with_host_variable(Engine& engine, std::string_view script) {
  auto ast = compile(engine, script);
  if (!ast) return "parse: " + ast.error()->debug();
  VariableScope scope;
  scope.push(ImmutableString("h"), ValueAccess::Writable, Dynamic::from_int(10));
  auto r = run_ast_with_scope(engine, *ast, scope);
  const std::string h = debug_dynamic(*scope.find("h"));
  if (!r) return "error: " + std::string(r.error()->variant_name()) + ": " + r.error()->message() + "; h " + h;
  return "value: " + debug_dynamic(*r) + "; h " + h;
}

// Reads and changes of the host's variables on the machine give what the
// general road gives, at every operation limit (the same count falls at
// the same place), and the host sees the changes.
TEST(BinderTest, HostVariablesAreReadAndChangedByName) {
  const char* const scripts[] = {
      "let s = 0; for i in 0..5 { h += i; s += h; } s",
      "let s = 0; for i in 0..4 { if h > 12 { h = h - i; } else { h *= 2; } s += h; } s",
      "let s = 0; let k = 0; while k < 4 { k += 1; s += h * k; h -= 1; } s",
      "fn f(x) { x * 2 } let s = 0; for i in 0..3 { h = f(h) + i; s += h; } s",
      "let s = 0; for i in 0..3 { s += nope; } s",
      "const c = 1; for i in 0..3 { c += h; } c",
      // A host variable a closure captured goes as a call's first argument
      // by the value its cell held where it stood.
      "fn first(a, b) { a } let c = || h; let r = []; for i in 0..2 { r.push(first(h, { h += 5; 1 })); } r",
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (const char* script : scripts) {
      Engine fast = Engine::for_scripts();
      Engine general = Engine::for_scripts();
      fast.optimization_level = general.optimization_level = level;
      use_general_path(general);
      const std::string expected = with_host_variable(general, script);
      EXPECT_EQ(with_host_variable(fast, script), expected) << script;
      for (std::uint64_t limit = 1;; ++limit) {
        fast.max_operations = general.max_operations = limit;
        const std::string want = with_host_variable(general, script);
        EXPECT_EQ(with_host_variable(fast, script), want) << script << " limit " << limit;
        if (want == expected || limit > 10000) break;
      }
    }
  }
}

// An engine whose host resolver answers `answer` (42) and `moving` (7,
// pushing an entry the script does not know first, so every slot after it
// shifts), refuses `broken`, and leaves every other name to the scope.
Engine resolving_engine(OptLevel level) {
  Engine engine = Engine::for_scripts(0, 0, 0);
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  engine.variable_resolver = [](std::string_view name, std::uint64_t,
                                const EvalCallbackContext& ctx) -> EngineResult<std::optional<Dynamic>> {
    if (name == "answer") return Dynamic::from_int(42);
    if (name == "moving") {
      ctx.scope.push(ImmutableString("hidden"), ValueAccess::Writable, Dynamic::from_int(0));
      return Dynamic::from_int(7);
    }
    if (name == "broken") return std::unexpected(runtime_error_from_string("no such thing"));
    return std::nullopt;
  };
  return engine;
}

// Under a host resolver the script's programs run too, every name read and
// assigned by name (the resolver asked first): the same values, errors and
// operation counts as the general road at every operation limit, in loops,
// functions and closures.
TEST(BinderTest, NamesAResolverAnswersAreLookedUpInTheMachine) {
  Engine probe = resolving_engine(OptLevel::Off);
  // (Every local the loop reads or changes is found by name.)
  const std::vector<Insn> code = first_loop_code(probe, "let s = 0; for i in 0..3 { s += answer + i; } s");
  EXPECT_EQ(std::ranges::count_if(code, reads_local), 3);
  EXPECT_TRUE(std::ranges::all_of(code, [](const Insn& in) { return !reads_local(in) || by_name(in); }));
  const char* const scripts[] = {
      "let s = 0; for i in 0..3 { s += answer + i; } s",
      "let s = 0; let k = 0; while k < 3 { k += 1; s += moving * k; let t = s; s = t + 1; } s",
      "fn f(x) { let y = x + 1; y * 2 } let s = 0; for i in 0..3 { s += f(i) + answer; } s",
      "let s = 0; for i in 0..3 { s += i; if i == 2 { s += broken; } } s",
      "let s = 0; for i in 0..3 { answer = i; } s",
      "let c = 1; let f = |p| c + p + answer; let s = 0; for i in 0..3 { s += f.call(i); } s",
      "let a = []; for i in 0..3 { a.push(i + answer); } let s = 0; for x in a { s += x; } s",
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (const char* script : scripts) {
      Engine fast = resolving_engine(level);
      Engine general = resolving_engine(level);
      use_general_path(general);
      expect_same_as_general(fast, general, script);
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal

namespace knotwarden::engine::internal {
namespace {

// A call's first variable goes by reference, but where it is a closure's
// shared cell the general road takes its value where it stands, before the
// later arguments run: one that assigns to it then does not show through,
// whatever the cell holds (unit too). The shapes cross what the variable
// holds, when it becomes a cell (never, before the call, in the later
// argument itself, after the call in a loop whose next pass then finds a
// cell, in a branch of an `if`), what the later argument does, where it stands
// among the arguments, and where the call stands.
std::string first_cell_script(int value, int capture, int later, int arity, int where) {
  static constexpr const char* kValues[] = {"()", "1", "\"t\"", "[1]"};
  static constexpr const char* kLater[] = {"{ v = 5; 1 }", "{ let g = || v; 2 }", "k + 1"};
  const std::string arg = kLater[later];
  const std::string call = arity == 2 ? "first(v, " + arg + ")" : "first3(v, k, " + arg + ")";
  std::string body = "let k = 3; let v = " + std::string(kValues[value]) + "; let r = []; ";
  if (capture == 1) body += "let before = || v; ";
  if (capture == 4) body += "if k > 0 { let e = || v; } ";
  const std::string after = capture == 3 ? "let late = || v; " : "";
  if (capture == 2 && later != 1) body += "let c = || v; ";
  body += where == 2 ? "for i in 0..2 { r.push(" + call + "); v = i; " + after + "} "
                     : "r.push(" + call + "); " + after;
  body += "r.push(v); r";
  const std::string fns = "fn first(a, b) { a } fn first3(a, b, c) { a } ";
  return where == 1 ? fns + "fn run() { " + body + " } run()" : fns + body;
}

TEST(BinderTest, GeneratedFirstArgumentCellsMatchTheGeneralRoad) {
  std::size_t shapes = 0;
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (int value = 0; value < 4; ++value) {
      for (int capture = 0; capture < 5; ++capture) {
        for (int later = 0; later < 3; ++later) {
          for (int arity = 2; arity <= 3; ++arity) {
            for (int where = 0; where < 3; ++where) {
              const std::string script = first_cell_script(value, capture, later, arity, where);
              Engine fast = scoping_engine(level);
              Engine general = scoping_engine(level);
              use_general_path(general);
              EXPECT_EQ(run_text(fast, script).rfind("value: ", 0), 0u) << script << ": " << run_text(fast, script);
              expect_same_as_general(fast, general, script.c_str());
              ++shapes;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(shapes, 2u * 4 * 5 * 3 * 2 * 3);
}

// The cell a later argument's assignment would change: the call takes the
// value the first variable held where it stood, unit as any other.
TEST(BinderTest, AFirstArgumentCellHoldingUnitKeepsItsValue) {
  struct Case {
    const char* script;
    const char* value;
  };
  const Case cases[] = {
      {"fn first(a, b) { a } let v = (); let c = || v; first(v, { v = 5; 1 })", "value: ()"},
      {"fn first(a, b) { a } let v = 0; let c = || v; first(v, { v = 5; 1 })", "value: 0"},
      // Not a cell where it stands: the call reads it after the others.
      {"fn first(a, b) { a } let v = (); first(v, { v = 5; 1 })", "value: 5"},
      {"fn first(a, b) { a } let v = (); first(v, { let c = || v; v = 5; 1 })", "value: 5"},
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (const Case& c : cases) {
      Engine fast = scoping_engine(level);
      Engine general = scoping_engine(level);
      use_general_path(general);
      EXPECT_EQ(run_text(fast, c.script), c.value) << c.script;
      EXPECT_EQ(run_text(general, c.script), c.value) << c.script;
    }
  }
}

// Which reads may find a cell: only a placed local the binder knows no
// closure shares (nor a scope change could) reads as a plain value.
TEST(BinderTest, ReadsThatMayFindACellAreKnownAtCompile) {
  struct Case {
    const char* script;
    std::size_t may_be_cells;
  };
  const Case cases[] = {
      {"let a = 1; let b = a + 1; b", 0},
      // Both reads of a captured local, the one before its closure too,
      // and the capture read inside the closure.
      {"let a = 1; let b = a; let f = || a; a", 4},
      // Captured at a later pass of the loop: the read before it too.
      {"let a = 1; for i in 0..2 { a += i; let f = || a; } a", 4},
      // `eval` may share any entry standing while it runs.
      {"let a = 1; let b = a; eval(\"1\"); b", 2},
      // A name no declaration makes.
      {"let a = 1; a + h", 1},
  };
  Engine engine = Engine::for_scripts();
  engine.optimization_level = OptLevel::Off;
  for (const Case& c : cases) {
    auto ast = compile(engine, c.script);
    ASSERT_TRUE(ast.has_value()) << c.script;
    EXPECT_EQ(Binding::of(*ast).counts().may_be_cells, c.may_be_cells) << c.script;
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal

namespace knotwarden::engine::internal {
namespace {

// The binder's programs read a never-captured first variable at the call
// alone, and a captured one through CellRead.
TEST(BinderTest, OnlyACapturedFirstVariableIsReadWhereItStands) {
  Engine engine = Engine::for_scripts(0, 0, 0);
  engine.global_modules.push_back(thread_standard_module());
  engine.optimization_level = OptLevel::Off;
  const auto first_by_reference = [](const Insn& in) { return in.op == RegOp::Call && in.ka == OperandKind::Slot; };
  const auto cell_read = [](const Insn& in) { return in.op == RegOp::CellRead; };
  const char* const plain = "fn f(x, y) { x } let a = []; for i in 0..3 { a.push(f(i, i + 1)); } a";
  const std::vector<Insn> plain_code = first_loop_code(engine, plain);
  EXPECT_TRUE(std::ranges::any_of(plain_code, first_by_reference));
  EXPECT_TRUE(std::ranges::none_of(plain_code, cell_read));
  // (Captured after the call: the next pass finds a cell.)
  const char* const captured = "fn f(x, y) { x } let a = []; for i in 0..3 { a.push(f(i, i + 1)); let g = || i; } a";
  const std::vector<Insn> captured_code = first_loop_code(engine, captured);
  EXPECT_TRUE(std::ranges::any_of(captured_code, first_by_reference));
  EXPECT_TRUE(!captured_code.empty() && cell_read(captured_code.front()));
  Engine general = Engine::for_scripts(0, 0, 0);
  general.global_modules.push_back(thread_standard_module());
  general.optimization_level = OptLevel::Off;
  use_general_path(general);
  expect_same_as_general(engine, general, plain);
  expect_same_as_general(engine, general, captured);
}

}  // namespace
}  // namespace knotwarden::engine::internal

namespace knotwarden::engine::internal {
namespace {

// Locals more than 255 entries back, which the parser's short slot cannot
// hold, as a push's array or item, an array part's index and a call's
// first argument: the machine's own instructions take the binder's slots,
// and give what the general road gives at every operation limit (element
// updates of such locals too, walked from their roots).
TEST(BinderTest, FarLocalsArePushedUpdatedAndPassedThroughTheirSlots) {
  std::string far = "fn first(a, b) { a } let a = []; let l = [[]]; let m = #{x: 0}; let n = [0]; let k = 0; ";
  for (int v = 0; v < 300; ++v) far += "let v" + std::to_string(v) + " = " + std::to_string(v) + "; ";
  const std::string loop = "for i in 0..4 { a.push(v7); l[k].push(i); n[k] += i; m.x += v9; a.push(first(a, i + 1)); } ";
  const std::string script = far + loop + "[a, l, m, n]";
  Engine engine = Engine::for_scripts(0, 0, 0);
  engine.global_modules.push_back(thread_standard_module());
  engine.optimization_level = OptLevel::Off;
  const std::string listing = first_loop_listing(engine, script);
  EXPECT_NE(listing.find("Push r0 slot 294 onto slot 306"), std::string::npos) << listing;
  EXPECT_NE(listing.find("PushItem r0 slot 1 onto slot 305"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Call r0 r0 2 first by reference"), std::string::npos) << listing;
  // (An element's change on such a local is made in place from the
  // binder's slot, neither a chain walked from its root nor the tree's
  // statement.)
  EXPECT_NE(listing.find("PathAssign r0 1 from slot 303, 1 links"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("ChainAssign"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Untaken statement"), std::string::npos) << listing;
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    Engine fast = Engine::for_scripts(0, 0, 0);
    fast.global_modules.push_back(thread_standard_module());
    fast.optimization_level = level;
    Engine general = Engine::for_scripts(0, 0, 0);
    general.global_modules.push_back(thread_standard_module());
    general.optimization_level = level;
    use_general_path(general);
    expect_same_as_general(fast, general, script.c_str());
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal

namespace knotwarden::engine::internal {
namespace {

// Receivers read where the binder placed them: a method's local (a native
// method, a map's script method), a pointer call's pointer (a closure, a
// named pointer, a curried one) and an element assignment's root (an
// index, a property, a property's index, an operator's change), each with
// the receiver near, more than 255 entries back, shadowed in a block
// between, or behind a declaration the parser does not see (the run then
// searches by name), in a loop, a function body and the top-level list:
// at every operation limit, the general road's values, errors and counts.
TEST(BinderTest, GeneratedReceiversAtTheBindersSlotsMatchTheGeneralRoad) {
  struct Receiver {
    const char* decl;  // declares `o`
    const char* use;   // reads or changes `o`, adds to `s`
  };
  // (Each after a decoy of its kind, so that a receiver read from a slot
  // one off finds a value its method takes, and a different answer.)
  const Receiver receivers[] = {
      {"let p = [7]; let o = [1, 2];", "s += o.len() + o.index_of(i + 1);"},
      {"let p = #{v: 100}; let o = #{v: 1};", "s += o.f(i + 1);"},
      {"let p = |x| x * 100; let o = |x| x + 1;", "s += o.call(i);"},
      {"let p = |x, y| x - y; let o = |x, y| x * y;", "s += o.call(i, 2);"},
      {"let p = Fn(\"g\").curry(50); let o = Fn(\"g\").curry(3);", "s += o.call(i);"},
      {"let p = [5, 5]; let o = [0, 0];", "o[1] = i; o[0] += i; s += o[0];"},
      {"let p = #{x: 9, y: [9, 9]}; let o = #{x: 0, y: [0, 1]};", "o.x += i; o.y[1] = o.x; o[\"x\"] *= 2; s += o.x;"},
      {"let p = \"cd\"; let o = \"ab\";", "o[0] += 1;"},  // no such operator on a character: the road's error
  };

  const char* const distances[] = {
      "",
      "FAR",
      "{ let o = 40; s += o; }",
      "declare zz = 1;",
  };
  std::string far;
  for (int v = 0; v < 300; ++v) far += "let v" + std::to_string(v) + " = " + std::to_string(v) + "; ";
  const std::string fns = "fn f(x) { this.v += x; this.v } fn g(a, b) { a + b } ";
  std::vector<std::string> scripts;
  for (const Receiver& r : receivers) {
    for (const char* d : distances) {
      const std::string between = std::string(d) == "FAR" ? far : d;
      const std::string body = std::string(r.decl) + " " + between + " ";
      scripts.push_back(fns + "let s = 0; " + body + "for i in 0..3 { " + r.use + " } [s, o, p]");
      scripts.push_back(fns + "fn run(i) { let s = 0; " + body + r.use + " [s, o, p] } [run(1), run(2)]");
      scripts.push_back(fns + "let s = 0; let i = 2; " + body + r.use + " [s, o, p]");
    }
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return scoping_engine(level); });
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal
