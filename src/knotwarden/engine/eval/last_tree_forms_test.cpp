// The forms that once reached the tree walker with the register machine
// on: top-level lists the machine takes nothing of itself (a single
// call, a single expression, an interpolated text), the bodies of script
// functions a host calls, a function that imports called from a list of
// one expression, `this.name` read where `this` is no map,
// declarations a variable filter or a scope without shadowing judges, and
// assignments to namespaced names, `this.name` reads and custom syntax
// where the operation limit falls on them, the top levels of `eval`'d
// texts the script keeps none of, closures whose cells are found by name
// or whose curry the limit falls in, methods of locals under a host
// resolver, the call syntax (`call`, `is_def_var`) and import paths,
// operators with `this` first where the run does not compute operators
// itself, calls and expressions wider than most programs' register
// windows, calls, methods and texts wider than the widest (which spill
// their values), and inputs of custom syntax and import paths where the
// machine's frames are all in use.
// Each is generated from its dimensions, held to the general road at every
// operation limit at both optimization levels, and runs without one
// statement or expression on the tree.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/internal/spilled_values.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine::internal {
namespace last_tree_forms {

using testing::expect_each_same_as_general;
using testing::expect_same_as_general;
using testing::filled;
using testing::use_general_path;
using testing::with_answer_resolver;

Engine forms_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

// Every script at both levels, on the engine of each of `makes`, against
// the general road at every limit (the first engine's, which the others
// share: see expect_each_same_as_general); then the fast road's run of it
// made no statement or expression of the tree's (unless `and_off_the_tree`
// is false: a form the machine leaves to the tree on purpose).
// (`periods`: the limits to take of a long run, see sweep_limits; `levels`:
// the optimization levels, where not both.)
constexpr OptLevel kBothLevels[] = {OptLevel::Basic, OptLevel::Off};
void expect_forms_off_the_tree(const std::vector<std::string>& scripts, std::span<Engine (*const)(OptLevel)> makes,
                               bool and_off_the_tree = true, std::span<const std::uint64_t> periods = {},
                               std::span<const OptLevel> levels = kBothLevels) {
  for (const std::string& script : scripts) {
    for (const OptLevel level : levels) {
      std::vector<Engine> fasts;
      fasts.reserve(makes.size());
      for (Engine (*make)(OptLevel) : makes) fasts.push_back(make(level));
      std::vector<Engine*> each;
      std::vector<EngineResult<Ast>> asts;
      for (Engine& fast : fasts) {
        each.push_back(&fast);
        asts.push_back(compile(fast, script));
        ASSERT_TRUE(asts.back().has_value()) << script;
      }
      Engine general = makes.front()(level);
      use_general_path(general);
      expect_each_same_as_general(each, general, script.c_str(), periods);
      if (and_off_the_tree) {
        for (std::size_t k = 0; k < fasts.size(); ++k) {
          RunStats stats;
          (void)run_ast(fasts[k], *asts[k], stats);
          EXPECT_EQ(stats.tree_statements, 0u) << script << (level == OptLevel::Off ? " (not optimized)" : "");
          EXPECT_EQ(stats.tree_expressions, 0u) << script << (level == OptLevel::Off ? " (not optimized)" : "");
        }
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}
void expect_forms_off_the_tree(const std::vector<std::string>& scripts, Engine (*make)(OptLevel),
                               bool and_off_the_tree = true, std::span<const std::uint64_t> periods = {},
                               std::span<const OptLevel> levels = kBothLevels) {
  Engine (*const makes[])(OptLevel) = {make};
  expect_forms_off_the_tree(scripts, makes, and_off_the_tree, periods, levels);
}

// A top level of one statement of each kind the machine hands on or
// takes (ONE), alone, as the value of a list of declarations before it,
// and after a function it calls: calls of every form, a value that fails,
// texts with blocks inside, literals, `if`/`switch`/`try` as the value,
// `throw`, `exit` and `return` at the top.
const char* const kOnes[] = {
    "to_string(-0.0)",
    "abs(-3) + max(2, 7)",
    "[1, 2].map(|v| v * 2)",
    "\"abc\".len()",
    "#{a: 1, b: [2]}.b[0]",
    "`x ${1 + 2} y ${`${\"in\"}`}`",
    "`${ { let t = 4; t * 2 } }`",
    "1 / 0",
    "undefined_fn(1)",
    "parse_int(\"12\") * 3",
    "if 1 < 2 { \"yes\" } else { \"no\" }",
    "switch 3 { 1 => 10, 3 => 30, _ => 0 }",
    "try { throw 5 } catch (e) { e + 1 }",
    "throw \"out\"",
    "exit(9)",
    "return 4",
    "f(2) + f(3)",
    "[f(1), f(f(1))]",
    "{ let q = f(1); q * q }",
    "()",
};
const char* const kPlaces[] = {"ONE", "fn f(x) { x * 10 + 1 } ONE", "let a = 1; let b = [a]; ONE"};

std::vector<std::string> one_statement_scripts() {
  std::vector<std::string> out;
  for (const char* place : kPlaces) {
    for (const char* one : kOnes) {
      const std::string script = filled(place, "ONE", one);
      // (A call of f needs f.)
      if (std::string_view(one).find("f(") != std::string_view::npos && std::string_view(place) == "ONE") continue;
      out.push_back(script);
    }
  }
  return out;
}

TEST(LastTreeFormsTest, GeneratedTopLevelsOfOneStatementMatchTheGeneralRoadOffTheTree) {
  expect_forms_off_the_tree(one_statement_scripts(), forms_engine);
}

// Every top level is a program, whatever it holds.
TEST(LastTreeFormsTest, EveryTopLevelIsAProgram) {
  for (const std::string& script : one_statement_scripts()) {
    Engine engine = forms_engine(OptLevel::Basic);
    const EngineResult<Ast> ast = compile(engine, script);
    ASSERT_TRUE(ast.has_value()) << script;
    const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(*ast, engine);
    ASSERT_NE(programs, nullptr);
    EXPECT_NE(programs->top_level(), nullptr) << script;
  }
}

// `this.name` in a method called on each kind of receiver (a map with the
// name and without, a text, an array, an integer, unit, a blob: the
// receivers that are no map read the property as the chain reads it,
// through the type's getter or into its error) and in a function called
// with no `this` at all; in a loop, in a value, changed after the read,
// and from a function that calls another method on `this`.
const char* const kReceivers[] = {
    "#{n: 4}", "#{m: 1}", "\"text\"", "[1, 2, 3]", "17", "()", "blob(3)", "#{n: \"s\"}",
};
const char* const kReads[] = {
    "fn get() { this.n } fn size() { this.len } RECV.get()",
    "fn size() { this.len } let r = RECV; r.size()",
    "fn get() { this.n } let s = []; for i in 0..3 { let r = RECV; s.push(r.get()); } s",
    "fn both() { [this.len, this.n] } let r = RECV; r.both()",
    "fn get() { this.n } get()",
    "fn size() { this.len } fn twice() { this.size() + this.size() } let r = RECV; r.twice()",
    "fn get() { let v = this.n; this.n = 9; [v, this.n] } let r = RECV; r.get()",
    // (A constant receiver: an entry it has and one it lacks, each
    // assigned and changed.)
    "fn set() { this.n = 9; this } const r = RECV; r.set()",
    "fn set() { this.m += 2; this } const r = RECV; r.set()",
};

std::vector<std::string> this_property_scripts() {
  std::vector<std::string> out;
  for (const char* read : kReads) {
    for (const char* recv : kReceivers) {
      out.push_back(filled(read, "RECV", recv));
      if (std::string_view(read).find("RECV") == std::string_view::npos) break;
    }
  }
  return out;
}

TEST(LastTreeFormsTest, GeneratedThisPropertyReadsOfEveryReceiverMatchTheGeneralRoad) {
  // (A method call on `this` is a call with `this` first, which another
  // form still hands to the tree: only its statements are held here.)
  for (const std::string& script : this_property_scripts()) {
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
      Engine fast = forms_engine(level);
      // Under a bound on the run's memory every charge is counted one by
      // one, so no read's cost fits: the general road's values and counts
      // all the same (the unbounded one's: the bound is far above what the
      // scripts take).
      Engine bounded = forms_engine(level);
      bounded.max_run_memory = std::size_t{1} << 20;
      Engine general = forms_engine(level);
      use_general_path(general);
      const EngineResult<Ast> ast = compile(fast, script);
      ASSERT_TRUE(ast.has_value()) << script;
      Engine* const fasts[] = {&fast, &bounded};
      expect_each_same_as_general(fasts, general, script.c_str());
      RunStats stats;
      (void)run_ast(fast, *ast, stats);
      EXPECT_EQ(stats.tree_statements, 0u) << script;
      if (script.find("this.size()") == std::string::npos) {
        EXPECT_EQ(stats.tree_expressions, 0u) << script;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// An import of "m" answers the module `m` (any other path is not found).
class OneModuleResolver final : public ImportResolver {
 public:
  explicit OneModuleResolver(std::shared_ptr<const Module> m) : m_(std::move(m)) {}
  EngineResult<std::shared_ptr<const Module>> resolve(Engine&, std::optional<std::string_view>, std::string_view path,
                                                      Position pos) override {
    if (path != "m") return std::unexpected(eval_error_with(EvalErrorKind::ErrorModuleNotFound, std::string(path), {}, pos));
    return m_;
  }

 private:
  std::shared_ptr<const Module> m_;
};

// A function that imports a module, called twice from a list of one
// expression, and a top level of one import's call: the module's
// functions and the calls that reach them are the machine's. The module
// `m` is both static (m::x) and what `import "m"` finds.
Engine importing_engine(OptLevel level) {
  Engine engine = forms_engine(level);
  auto m = std::make_shared<Module>();
  EXPECT_TRUE(register_native_fn(*m, "x", {}, [](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                return Dynamic::from_int(21);
              }).has_value());
  m->build_index();
  engine.static_modules.insert("m");
  register_static_module_path(engine.static_module_table.edit(), "m", m);
  engine.module_resolver = std::make_shared<OneModuleResolver>(m);
  return engine;
}

TEST(LastTreeFormsTest, GeneratedCallsOfImportingFunctionsFromOneExpressionMatchTheGeneralRoad) {
  std::vector<std::string> scripts;
  for (const char* body : {"import \"m\" as m; m::x()", "import \"m\" as m; let v = m::x(); v + 1",
                           "import \"nowhere\" as m; m::x()"}) {
    for (const char* top : {"g() + g()", "g()", "[g(), g()].len()", "`${g()}`"}) {
      scripts.push_back(std::string("fn g() { ") + body + " } " + top);
    }
  }
  // (g() + g() of the module's 21.)
  Engine engine = importing_engine(OptLevel::Basic);
  EXPECT_EQ(testing::outcome_text(engine, compile(engine, scripts.front())), "value: 42") << scripts.front();
  expect_forms_off_the_tree(scripts, importing_engine);
}

// A native `host(n)` that calls the function q of another compiled script
// with the variable `base` beneath its parameters, as a host calls it.
struct HostCalls {
  Engine engine;
  std::optional<Ast> library;
  std::unique_ptr<HostCallMemory> memory;
};

std::shared_ptr<HostCalls> host_calls(OptLevel level, const char* library_text, bool kept) {
  auto calls = std::make_shared<HostCalls>(HostCalls{forms_engine(level), std::nullopt, nullptr});
  if (kept) calls->memory = make_host_call_memory();
  Module m;
  HostCalls* const at = calls.get();
  EXPECT_TRUE(register_native_fn(
                  m, "host", {kIntType},
                  [at](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                    const ScriptFnDef* def = at->library->lib->get_script_fn("q", 1);
                    VariableScope scope;
                    scope.push(ImmutableString("base"), ValueAccess::Writable, Dynamic::from_int(100));
                    std::array<Dynamic, 1> args{*a[0]};
                    Dynamic tag = Dynamic::from_string("t");
                    return at->memory ? call_script_fn_as_host(*ctx, at->library->lib, *def, scope, args, tag,
                                                               *at->memory)
                                      : call_script_fn_as_host(*ctx, at->library->lib, *def, scope, args, tag);
                  },
                  NativeFlags{.wants_context = true})
                  .has_value());
  calls->engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  EngineResult<Ast> compiled = compile(calls->engine, library_text);
  EXPECT_TRUE(compiled.has_value()) << library_text;
  if (compiled) calls->library.emplace(std::move(*compiled));
  return calls;
}

// The bodies a host calls: values, loops, a closure, a `try`, the host's
// variable changed, a failure (wrapped as the call's), `exit` (the call's
// value), `return`, a recursion back through the host, an empty body.
const char* const kHostBodies[] = {
    "fn q(n) { base + n }",
    "fn q(n) { let s = 0; for i in 0..n { s += i * base; } s }",
    "fn q(n) { let f = |x| x + n; [f.call(1), f.call(base)] }",
    "fn q(n) { try { if n > 2 { throw n } n } catch (e) { e * 1000 } }",
    "fn q(n) { base += n; base }",
    "fn q(n) { n / (n - 3) }",
    "fn q(n) { if n > 1 { exit(n + base) } n }",
    "fn q(n) { if n > 1 { return -n; } n * 2 }",
    "fn q(n) { if n <= 0 { 0 } else { n + host(n - 1) } }",
    "fn q(n) { }",
    "fn q(n) { `${n}:${base}` }",
};
const char* const kHostCallers[] = {
    "host(3)",
    "let s = 0; for i in 0..4 { s += host(i); } s",
    "[host(1), host(2)]",
};

TEST(LastTreeFormsTest, GeneratedHostCallsRunTheFunctionsProgramAndMatchTheGeneralRoad) {
  for (const char* body : kHostBodies) {
    for (const char* caller : kHostCallers) {
      for (const bool kept : {false, true}) {
        for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
          const std::shared_ptr<HostCalls> fast = host_calls(level, body, kept);
          const std::shared_ptr<HostCalls> general = host_calls(level, body, kept);
          use_general_path(general->engine);
          expect_same_as_general(fast->engine, general->engine, caller);
          const EngineResult<Ast> ast = compile(fast->engine, caller);
          ASSERT_TRUE(ast.has_value());
          RunStats stats;
          (void)run_ast(fast->engine, *ast, stats);
          EXPECT_EQ(stats.tree_statements, 0u) << body << " / " << caller << (kept ? " (kept)" : "");
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// Declarations where a variable filter judges each name, or where the
// scope allows no shadowing: the name is judged before the value is made,
// so a refusal comes before the initializer's counts and failures. Each
// shape at the top, in a block, in a loop's body, in a function and in a
// closure's body; the filter told the same of each declaration on both
// roads.
const char* const kDeclarations[] = {
    "let a = 1; let b = a + 1; a * b",
    "let a = 1; let a = a + 5; a",
    "let a = 1; let r = { let a = 2; a }; r + a",
    "const c = 3; let d = [c, c]; d",
    "let refused_by_the_filter = 1 / 0; 2",
    "let once_x = 1; { let once_x = 2; } once_x",
    "let z = 1 / 0; z",
    "let s = 0; for i in 0..3 { let t = i * 2; s += t; } s",
    "let k = { let inner = 4; inner }; let k = k * 2; k",
    // (A name the parser cannot see: only the run finds it in scope.)
    "eval(\"let hidden = 1\"); let hidden = 2; hidden",
    "eval(\"let once_y = 1\"); let once_y = [once_y]; once_y",
};
const char* const kDeclarationPlaces[] = {
    "BODY",
    "{ BODY }",
    "let out = (); for n in 0..2 { out = { BODY }; } out",
    "fn f() { BODY } f()",
    "let g = || { BODY }; g.call()",
};

enum class Judge { Filter, NoShadowing, Both };

Engine judged_engine(OptLevel level, Judge judge, const std::shared_ptr<std::string>& seen) {
  Engine engine = forms_engine(level);
  if (judge != Judge::NoShadowing) {
    engine.var_def_filter = [seen](bool run_time, std::string_view name, std::uint64_t depth, bool constant,
                                   bool shadows, const EvalCallbackContext&) -> EngineResult<bool> {
      *seen += std::string(name) + (run_time ? " run" : " parse") + " depth " + std::to_string(depth) +
               (constant ? " const" : "") + (shadows ? " shadows" : "") + ";";
      return name != "refused_by_the_filter" && !(shadows && name.starts_with("once_"));
    };
  }
  if (judge != Judge::Filter) engine.options &= static_cast<std::uint16_t>(~lang_options::kShadowingAllowed);
  return engine;
}

TEST(LastTreeFormsTest, GeneratedJudgedDeclarationsMatchTheGeneralRoadOffTheTree) {
  for (const char* place : kDeclarationPlaces) {
    for (const char* body : kDeclarations) {
      const std::string script = filled(place, "BODY", body);
      for (const Judge judge : {Judge::Filter, Judge::NoShadowing, Judge::Both}) {
        for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
          const auto fast_seen = std::make_shared<std::string>();
          const auto general_seen = std::make_shared<std::string>();
          Engine fast = judged_engine(level, judge, fast_seen);
          Engine general = judged_engine(level, judge, general_seen);
          use_general_path(general);
          expect_same_as_general(fast, general, script.c_str());
          fast_seen->clear();
          general_seen->clear();
          // (Without shadowing the parser refuses what it can see.)
          const EngineResult<Ast> ast = compile(fast, script);
          if (!ast) continue;
          RunStats stats;
          (void)run_ast(fast, *ast, stats);
          (void)testing::run_text(general, script);
          EXPECT_EQ(*fast_seen, *general_seen) << script;
          // (A loop's body that evaluates text is another road's.)
          if (std::string_view(place).find("for ") != std::string_view::npos &&
              std::string_view(body).find("eval(") != std::string_view::npos) {
            continue;
          }
          EXPECT_EQ(stats.tree_statements, 0u) << script;
          EXPECT_EQ(stats.tree_expressions, 0u) << script;
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// Assignments to a namespaced name or to a chain from one (a module's
// variable, a global constant, a module or a name that is not there),
// with `=` and an operator, of a value that is made, that fails and that
// calls back into the script; at the top, in a loop's body, in a function
// and caught by a `try`. A name takes no assignment; a chain from one is
// refused by the walk once its links' values are made.
Engine module_variable_engine(OptLevel level) {
  Engine engine = importing_engine(level);
  auto g = std::make_shared<Module>();
  g->set_var("v", Dynamic::from_int(5));
  g->build_index();
  engine.static_modules.insert("g");
  register_static_module_path(engine.static_module_table.edit(), "g", g);
  return engine;
}

TEST(LastTreeFormsTest, GeneratedNamespacedAssignmentsMatchTheGeneralRoadOffTheTree) {
  const char* const targets[] = {"g::v", "global::c", "g::nothing", "nowhere::v", "global::c.a",
                                 "global::c.a[h(0)]", "g::v[h(1)].p", "nowhere::v.a"};
  const char* const values[] = {"h(2)", "1 / 0", "[h(3), 4]"};
  const char* const places[] = {
      "STMT",
      "let s = 0; for i in 0..3 { s += i; STMT } s",
      "fn f() { STMT } f()",
      "let r = 0; try { STMT } catch (e) { r = 1; } r",
  };
  std::vector<std::string> scripts;
  for (const char* target : targets) {
    for (const char* op : {" = ", " += "}) {
      for (const char* value : values) {
        for (const char* place : places) {
          const std::string stmt = std::string(target) + op + value + ";";
          scripts.push_back("const c = #{a: [1, 2]}; fn h(x) { x + 1 } " + filled(place, "STMT", stmt));
        }
      }
    }
  }
  expect_forms_off_the_tree(scripts, module_variable_engine);
}

// `this.name` reads (of a map with the name and without, of a text) and
// custom syntax (its input evaluated twice, or not at all) where the
// operation limit falls on their own counts: at every limit the read is the
// chain's read from `this`, and the syntax counts itself as the tree does
// before its function runs, with no expression left to the tree; under a
// bound on the run's memory, which counts every charge one by one, too.
// `twice $expr$`: its input's values, made one after the other.
void register_twice(Engine& engine) {
  const std::vector<std::string_view> twice = {"twice", "$expr$"};
  EXPECT_TRUE(engine
                  .register_custom_syntax(twice, false,
                                          [](const EvalCallbackContext& ctx, std::span<const Expr> inputs,
                                             const Dynamic&) -> EvalResult {
                                            auto a = eval_expression_tree(ctx, inputs[0]);
                                            if (!a) return a;
                                            auto b = eval_expression_tree(ctx, inputs[0]);
                                            if (!b) return b;
                                            return Dynamic::from_array(Array{std::move(*a), std::move(*b)});
                                          })
                  .has_value());
}
Engine custom_forms_engine(OptLevel level) {
  Engine engine = forms_engine(level);
  register_twice(engine);
  const std::vector<std::string_view> never = {"never", "$expr$"};
  EXPECT_TRUE(engine
                  .register_custom_syntax(never, false,
                                          [](const EvalCallbackContext&, std::span<const Expr>,
                                             const Dynamic&) -> EvalResult { return Dynamic::from_int(7); })
                  .has_value());
  return engine;
}

TEST(LastTreeFormsTest, GeneratedThisReadsAndCustomSyntaxStayOffTheTreeAtEveryLimit) {
  const char* const reads[] = {"this.n", "this.len", "twice this.n", "twice (1 + 2)", "never (1 / 0)",
                               "twice { let t = 3; t * 2 }", "twice (1 / 0)"};
  const char* const places[] = {
      "fn get() { READ } let r = RECV; r.get()",
      "fn get() { let s = []; for i in 0..3 { s.push(READ); } s } let r = RECV; r.get()",
      "fn get() { [READ, READ] } let r = RECV; r.get()",
  };
  for (const char* place : places) {
    for (const char* read : reads) {
      for (const char* recv : {"#{n: 4}", "#{m: 1}", "\"text\""}) {
        const std::string script = filled(filled(place, "READ", read), "RECV", recv);
        for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
          Engine fast = custom_forms_engine(level);
          // (The bound is far above what the scripts take: the unbounded
          // general road serves both.)
          Engine bounded = custom_forms_engine(level);
          bounded.max_run_memory = std::size_t{1} << 20;
          Engine general = custom_forms_engine(level);
          use_general_path(general);
          Engine* const fasts[] = {&fast, &bounded};
          expect_each_same_as_general(fasts, general, script.c_str());
          const EngineResult<Ast> ast = compile(fast, script);
          ASSERT_TRUE(ast.has_value()) << script;
          RunStats full;
          (void)run_ast(fast, *ast, full);
          for (std::uint64_t limit = 1; limit <= full.operations; ++limit) {
            fast.max_operations = limit;
            RunStats stats;
            (void)run_ast(fast, *ast, stats);
            EXPECT_EQ(stats.tree_expressions, 0u) << script << " limit " << limit;
            EXPECT_EQ(stats.tree_statements, 0u) << script << " limit " << limit;
          }
          RunStats stats;
          (void)run_ast(bounded, *ast, stats);
          EXPECT_EQ(stats.tree_expressions, 0u) << script << " (memory bound)";
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// The top level of a text `eval` runs that the script keeps none of: under
// a bound on the run's memory every text's tree goes once it has run, and
// its top-level program with it. Texts of declarations (a constant among
// them), loops, a failure part-way, a `return` that leaves the text, and a
// loop left by `break` before a `throw`, evaluated at the top, in a loop,
// in a function and inside a `try`.
TEST(LastTreeFormsTest, GeneratedTopLevelsOfTextsNoScriptKeepsMatchTheGeneralRoadOffTheTree) {
  const char* const texts[] = {
      "\"let t = 2; const c = t * 3; c + K\"",
      "\"let t = 0; for i in 0..3 { t += i; } while t < 9 { t += K + 1; } t\"",
      "\"let t = K; t / (t - t)\"",
      "\"let t = [K]; if t[0] >= 0 { return t.len() + 5; } 0\"",
      "\"let q = K; q\"",
      "\"let t = 0; loop { t += 1; if t > K { break; } } throw t\"",
  };
  const char* const places[] = {
      "let K = 4; eval(TEXT)",
      "let s = 0; for k in 0..3 { let K = k; s += eval(TEXT); } s",
      "fn f(K) { eval(TEXT) } f(1) + f(2)",
      "let r = 0; try { let K = 7; r = eval(TEXT); } catch (e) { r = -1; } r",
  };
  std::vector<std::string> scripts;
  for (const char* place : places) {
    for (const char* text : texts) scripts.push_back(filled(place, "TEXT", text));
  }
  expect_forms_off_the_tree(scripts, [](OptLevel level) {
    Engine engine = forms_engine(level);
    engine.max_run_memory = std::size_t{1} << 24;
    return engine;
  });
}

// An engine whose host resolver answers `answer`, and one under a bound on
// the run's memory, which counts every charge one by one.
Engine resolving_engine(OptLevel level) { return with_answer_resolver(forms_engine(level)); }
Engine bounded_engine(OptLevel level) {
  Engine engine = forms_engine(level);
  engine.max_run_memory = std::size_t{1} << 24;
  return engine;
}
Engine (*const kFormEngines[])(OptLevel) = {forms_engine, resolving_engine, bounded_engine};
// The memory bound is far above what the scripts take: its general road is
// the unbounded one's, which serves the sweeps of both.
Engine (*const kUnboundedAndBounded[])(OptLevel) = {forms_engine, bounded_engine};

// Closures of one to three captures, one that changes what it captures,
// made at the top, after an `eval` moved the scope's slots (every name is
// then found by name), in a loop, in a function and in an array, with a
// host resolver and under the memory bound: their cells shared and their
// pointers curried on the machine where the limit falls among the
// curry's counts and where the cells are not where the parser put them.
TEST(LastTreeFormsTest, GeneratedClosuresMadeWhereTheirCellsAreFoundByNameMatchTheGeneralRoadOffTheTree) {
  const char* const closures[] = {
      "|x| x + a", "|x| x + a * b", "|x| [a, b, c, x]", "|x| { a += x; a }", "|x| x + answer + a",
  };
  const char* const places[] = {
      "let a = 1; let b = 2; let c = 3; let f = CLOSURE; f.call(10)",
      "let a = 1; let b = 2; let c = 3; eval(\"let z = 0;\"); let f = CLOSURE; [f.call(10), a]",
      "let s = []; for i in 0..3 { let a = i; let b = 2; let c = 3; let f = CLOSURE; s.push(f.call(i)); } s",
      "fn mk(a, b, c) { CLOSURE } let f = mk(1, 2, 3); f.call(4)",
      "let a = 1; let b = 2; let c = 3; let fs = [CLOSURE, CLOSURE]; fs[0].call(1) + fs[1].call(2) + a",
  };
  std::vector<std::string> scripts;
  for (const char* place : places) {
    for (const char* closure : closures) scripts.push_back(filled(place, "CLOSURE", closure));
  }
  expect_forms_off_the_tree(scripts, kUnboundedAndBounded);
  expect_forms_off_the_tree(scripts, resolving_engine);
}

// Methods called on locals where a host resolver answers names first (the
// receiver found by name or answered by the host, a method that changes
// its receiver, one of the script's on `this`, one that fails, a receiver
// nobody has), at the top and in a loop.
TEST(LastTreeFormsTest, GeneratedMethodsOfLocalsUnderAHostResolverMatchTheGeneralRoadOffTheTree) {
  const char* const scripts[] = {
      "let v = [3, 1, 2]; v.push(answer); v.sort(); v",
      "let t = \"abc\"; t.len() + answer",
      "let m = #{n: 1}; m.keys().len() + m.n",
      "let answer = [1]; answer.push(2); answer",
      "fn twice() { this * 2 } let k = 4; k.twice() + answer.twice()",
      "fn add(n) { this.push(n); this.len() } let v = []; v.add(answer) + v.add(1)",
      "let v = [[1], [2]]; for x in v { x.push(answer); } v",
      "let v = [1]; v.nothing(1)",
      "missing.len()",
  };
  expect_forms_off_the_tree(std::vector<std::string>(std::begin(scripts), std::end(scripts)), resolving_engine);
}

// Calls whose first argument is a name the host answers before the scope
// (a local of that name too) or one it leaves to the scope, of a native
// function that changes its first argument, a pure one, a script function
// and a name nobody has: the host's answer goes first as the general road
// passes it, never the local's slot by reference.
TEST(LastTreeFormsTest, GeneratedCallsWithANameTheHostAnswersFirstMatchTheGeneralRoadOffTheTree) {
  const char* const calls[] = {"push(NAME, 2)", "max(NAME, 2)", "f(NAME, 2)", "nothing(NAME, 2)", "f(NAME, answer)"};
  const char* const names[] = {"answer", "x"};
  const char* const places[] = {
      "fn f(a, b) { a * 10 + b } let answer = 1; let x = [1]; [CALL, answer, x]",
      "fn f(a, b) { a * 10 + b } let answer = 1; let x = [1]; let s = []; for i in 0..2 { s.push(CALL); } [s, x]",
      "fn f(a, b) { a * 10 + b } fn h(answer, x) { [CALL, answer, x] } h(1, [1])",
  };
  std::vector<std::string> scripts;
  for (const char* place : places) {
    for (const char* call : calls) {
      for (const char* name : names) scripts.push_back(filled(filled(place, "CALL", call), "NAME", name));
    }
  }
  expect_forms_off_the_tree(scripts, resolving_engine);
}

// `is_def_var` of every kind of argument, and `call` of every kind of
// pointer (a script function's, a closure's, a capturing closure's, a
// curried one's, native functions' by name, a name nothing answers, no
// pointer at all) with no argument to three, a variable after the pointer
// (by reference where the pointer names its function: `push` changes
// it), `this`, a failing argument, in a loop and in a method.
TEST(LastTreeFormsTest, GeneratedCallSyntaxMatchesTheGeneralRoadOffTheTree) {
  const char* const pointers[] = {
      "Fn(\"g\")", "|a, b| a * 10 + b", "|a, b| a * 10 + b + k", "Fn(\"g\").curry(7)", "Fn(\"max\")", "Fn(\"push\")",
      "Fn(\"nothing\")", "5",
  };
  const char* const arguments[] = {"", ", 1", ", 1, 2", ", 1, 2, 3", ", x, 2", ", x", ", 1 / 0, 2", ", k + 1, 2"};
  const char* const places[] = {
      "fn g(a, b) { a * 10 + b } let k = 5; let x = [1]; let p = POINTER; [call(p ARGS), x]",
      "fn g(a, b) { a * 10 + b } let k = 5; let x = [1]; let s = []; for i in 0..2 { s.push(call(POINTER ARGS)); } [s, x]",
  };
  std::vector<std::string> scripts;
  for (const char* place : places) {
    for (const char* pointer : pointers) {
      for (const char* args : arguments) scripts.push_back(filled(filled(place, "POINTER", pointer), "ARGS", args));
    }
  }
  for (const char* more : {
           "fn h() { call(Fn(\"len\"), this) } \"abc\".h()",
           "fn h(n) { call(Fn(\"push\"), this, n); this } [1].h(2)",
           "let x = 1; [is_def_var(\"x\"), is_def_var(\"y\"), is_def_var(`x`)]",
           "is_def_var(5)",
           "fn f(a) { [is_def_var(\"a\"), is_def_var(\"q\")] } f(1)",
           "let n = \"x\"; let x = 2; is_def_var(n)",
           "let s = 0; for i in 0..3 { if is_def_var(\"i\") { s += i; } } s",
       }) {
    scripts.emplace_back(more);
  }
  expect_forms_off_the_tree(scripts, kUnboundedAndBounded);
}

// `call` with a name after the pointer that no placed local holds (one
// nobody has, a function's name, one an `eval` declared) and values after
// it: the call by name counts those values before it reads the name, the
// pointer's own function reads it in its turn, so a name nobody has fails
// (and the limit falls) where the general road's do, whichever the pointer
// turns out to call.
TEST(LastTreeFormsTest, GeneratedCallSyntaxWithANameNoSlotHoldsMatchesTheGeneralRoadOffTheTree) {
  const char* const pointers[] = {"Fn(\"push\")", "Fn(\"g\")", "|a, b| a * 10 + b", "Fn(\"g\").curry(7)"};
  const char* const names[] = {"nosuch", "g", "y"};
  const char* const after[] = {", 5", ", k", ", 5, k"};
  std::vector<std::string> scripts;
  for (const char* pointer : pointers) {
    for (const char* name : names) {
      for (const char* rest : after) {
        scripts.push_back(filled(filled(filled("fn g(a, b) { a } let k = 2; eval(\"let y = [1];\"); "
                                               "[call(POINTER, NAME REST), y]",
                                               "POINTER", pointer),
                                        "NAME", name),
                                 "REST", rest));
      }
    }
  }
  expect_forms_off_the_tree(scripts, kUnboundedAndBounded);
}

// `call` of a pointer of every kind (a script function's, a closure's, a
// capturing closure's, curried ones, native functions' by name, a name
// nothing answers) with every kind of value right after it (a local that
// is a shared cell, names no slot holds, `this` bound, unbound and in a
// cell, namespaced variables, a literal) and every kind of values after
// that (none, code that changes the variable through its cell or assigns
// it, a call, a failure, values read in place), at the top, in a loop and
// in a method; with a host resolver (which answers `answer`) and under
// the memory bound. The pointer decides which way the values go only once
// it is made; none of these reaches the tree.
const char* const kRoadPointers[] = {
    "Fn(\"g\")", "|a, b| a.len() * 10 + b", "|a, b| a.len() + b + k", "Fn(\"g\").curry(7)", "Fn(\"max\")",
    "Fn(\"push\")", "Fn(\"push\").curry([0])", "Fn(\"nothing\")",
};
const char* const kRoadLaters[] = {
    "", ", h(2)", ", f.call()", ", (|| { x.push(8); 3 }).call()", ", { x = [5]; 2 }", ", 1 / 0", ", k, f.call()",
    ", f.call(), k", ", k",
};
std::vector<std::string> pointer_road_scripts(std::span<const char* const> seconds, std::span<const char* const> places) {
  std::vector<std::string> out;
  for (const char* place : places) {
    for (const char* pointer : kRoadPointers) {
      for (const char* second : seconds) {
        for (const char* later : kRoadLaters) {
          const std::string args = std::string(second) + later;
          out.push_back(filled(filled(place, "POINTER", pointer), "ARGS", args));
        }
      }
    }
  }
  return out;
}
const char* const kRoadPlaces[] = {
    "fn g(a, b) { a.len() * 10 + b } fn h(n) { n + 1 } let k = 5; let x = [1]; eval(\"let y = [2];\"); "
    "let f = || { x.push(7); 1 }; let p = POINTER; [call(p, ARGS), x]",
    "fn g(a, b) { a.len() * 10 + b } fn h(n) { n + 1 } let k = 5; let x = [1]; "
    "let f = || { k += 1; 1 }; let s = []; for i in 0..2 { s.push(call(POINTER, ARGS)); } [s, x, k]",
};

TEST(LastTreeFormsTest, GeneratedPointerCallsOfEveryValueAfterThePointerMatchTheGeneralRoadOffTheTree) {
  const char* const seconds[] = {"x", "nosuch", "y", "7"};
  const std::vector<std::string> scripts = pointer_road_scripts(seconds, kRoadPlaces);
  expect_forms_off_the_tree(scripts, kUnboundedAndBounded);
  const char* const resolved[] = {"x", "answer"};
  expect_forms_off_the_tree(pointer_road_scripts(resolved, kRoadPlaces), resolving_engine);
}

TEST(LastTreeFormsTest, GeneratedPointerCallsOfThisMatchTheGeneralRoadOffTheTree) {
  const char* const places[] = {
      // `this` bound to a local's value, to a cell's (a closure captured
      // the receiver), and bound to nothing (a plain call of the function).
      "fn g(a, b) { a.len() * 10 + b } fn h(n) { n + 1 } let k = 5; let x = [1]; let f = || { x.push(7); 1 }; "
      "fn m() { [call(POINTER, ARGS), this] } let v = [3]; [v.m(), v, x]",
      "fn g(a, b) { a.len() * 10 + b } fn h(n) { n + 1 } let k = 5; let x = [1]; let f = || { x.push(7); 1 }; "
      "fn m() { [call(POINTER, ARGS), this] } let c = || x; [x.m(), x, c.call()]",
      "fn g(a, b) { a.len() * 10 + b } fn h(n) { n + 1 } let k = 5; let x = [1]; let f = || { x.push(7); 1 }; "
      "fn m() { [call(POINTER, ARGS), 0] } [m(), x]",
  };
  const char* const seconds[] = {"this"};
  const std::vector<std::string> scripts = pointer_road_scripts(seconds, places);
  expect_forms_off_the_tree(scripts, kUnboundedAndBounded);
  expect_forms_off_the_tree(scripts, resolving_engine);
}

TEST(LastTreeFormsTest, GeneratedPointerCallsOfANamespacedVariableMatchTheGeneralRoadOffTheTree) {
  const char* const places[] = {
      "const c = [4]; fn g(a, b) { a * 10 + b } fn h(n) { n + 1 } let k = 5; let x = [1]; "
      "let f = || { x.push(7); 1 }; [call(POINTER, ARGS), x]",
      "const c = [4]; fn g(a, b) { a * 10 + b } fn h(n) { n + 1 } let k = 5; let x = [1]; "
      "let f = || { k += 1; 1 }; let s = []; for i in 0..2 { s.push(call(POINTER, ARGS)); } [s, k]",
  };
  const char* const seconds[] = {"g::v", "global::c", "g::nothing"};
  expect_forms_off_the_tree(pointer_road_scripts(seconds, places), module_variable_engine);
}

// An import's path of every kind (a literal, a local, a made text, no
// text, a module nobody has), at the top, in a loop and in a function.
TEST(LastTreeFormsTest, GeneratedImportPathsMatchTheGeneralRoadOffTheTree) {
  const char* const paths[] = {"\"m\"", "p", "`${p}`", "5", "\"nowhere\"", "p + \"\""};
  const char* const places[] = {
      "let p = \"m\"; import PATH as q; q::x()",
      "let p = \"m\"; let s = 0; for i in 0..2 { import PATH as q; s += q::x(); } s",
      "fn f(p) { import PATH as q; q::x() } f(\"m\") + f(\"m\")",
  };
  std::vector<std::string> scripts;
  for (const char* place : places) {
    for (const char* path : paths) scripts.push_back(filled(place, "PATH", path));
  }
  // (The module is found where its path is "m", and only there.)
  for (const auto& [script, outcome] : {std::pair{scripts[0], "value: 21"}, std::pair{scripts[4], "error: ErrorModuleNotFound"}}) {
    Engine engine = importing_engine(OptLevel::Basic);
    EXPECT_EQ(testing::outcome_text(engine, compile(engine, script)).substr(0, std::string_view(outcome).size()), outcome)
        << script;
  }
  expect_forms_off_the_tree(scripts, importing_engine);
}

// Operators where the run does not compute them itself: the functions
// registered under their names, then the built-in ones, for operands of
// every kind (a local, which goes by reference, a literal, a captured
// variable, a value no function takes), and op-assignments.
Engine operators_by_name_engine(OptLevel level) {
  Engine engine = forms_engine(level);
  auto m = std::make_shared<Module>();
  EXPECT_TRUE(register_native_fn(*m, "+", {kIntType, kIntType}, [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                return Dynamic::from_int(a[0]->as_int() * 100 + a[1]->as_int());
              }).has_value());
  m->build_index();
  engine.global_modules.push_back(m);
  engine.fast_operators = false;
  return engine;
}

TEST(LastTreeFormsTest, GeneratedOperatorsByNameMatchTheGeneralRoadOffTheTree) {
  const char* const operands[] = {"one", "3", "(one + 1)", "[1]", "\"t\""};
  const char* const forms[] = {
      "let one = 1; X + Y",
      "let one = 1; X * Y - X",
      "let one = 1; let f = || X + Y + one; f.call()",
      "let one = 1; let s = 0; for i in 0..3 { s = s + X; } s",
      "let one = 1; -X",
      "let one = 1; let x = X; x += Y; x",
  };
  std::vector<std::string> scripts;
  for (const char* form : forms) {
    for (const char* x : operands) {
      for (const char* y : operands) scripts.push_back(filled(filled(form, "X", x), "Y", y));
    }
  }
  expect_forms_off_the_tree(scripts, operators_by_name_engine);
}


// Operators with `this` first where the run does not compute operators
// itself: the call of the functions registered under the operator's name
// with `this` by reference (by its value where it is a shared cell, a
// failure where none is bound), for receivers of every kind, unary and
// binary, in a loop and in a value, with a host resolver and under the
// memory bound.
TEST(LastTreeFormsTest, GeneratedOperatorsByNameWithThisFirstMatchTheGeneralRoadOffTheTree) {
  const char* const forms[] = {
      "fn op(y) { this + y } RECV.op(Y)",
      "fn op(y) { this * y - this } let v = RECV; v.op(Y)",
      "fn op() { -this } let v = RECV; v.op()",
      "fn op(y) { let s = (); for i in 0..3 { s = this + y; } s } let v = RECV; v.op(Y)",
      "fn op(y) { [this == y, this != y] } let v = RECV; v.op(Y)",
      "fn op(y) { this + y } let v = RECV; let f = || v; v.op(Y)",
      "fn op(y) { this += y; this } let v = RECV; v.op(Y)",
      "fn op(y) { this + y } op(Y)",
  };
  const char* const receivers[] = {"1", "[1]", "\"t\"", "#{a: 1}"};
  const char* const values[] = {"2", "[3]", "answer"};
  std::vector<std::string> scripts;
  for (const char* form : forms) {
    for (const char* recv : receivers) {
      for (const char* y : values) scripts.push_back(filled(filled(form, "RECV", recv), "Y", y));
    }
  }
  Engine (*const engines[])(OptLevel) = {
      operators_by_name_engine,
      [](OptLevel level) { return with_answer_resolver(operators_by_name_engine(level)); },
      [](OptLevel level) {
        Engine engine = operators_by_name_engine(level);
        engine.max_run_memory = std::size_t{1} << 24;
        return engine;
      },
  };
  for (Engine (*make)(OptLevel) : engines) expect_forms_off_the_tree(scripts, make);
}

// `stem0 SEP stem1 SEP ...`, n of them.
std::string numbered(std::string_view stem, std::size_t n, std::string_view sep) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    if (k != 0) out += sep;
    out += std::string(stem) + std::to_string(k);
  }
  return out;
}

// `n` integer literals from `first` on, as a call's arguments.
std::string literals_of(std::size_t n, std::size_t first) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += (k == 0 ? "" : ", ") + std::to_string(first + k);
  return out;
}

// The registers of the compiled script's top-level program.
std::size_t top_level_registers(const Engine& engine, const Ast& ast) {
  const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(ast, engine);
  return programs != nullptr && programs->top_level() != nullptr ? programs->top_level()->registers : 0;
}

// The register window's width most programs keep within, which a piece
// wider than it once left to the tree.
constexpr std::size_t kOldWindow = 1024;

// Pieces that need about `n` registers of their program: a call of n
// arguments of a script function (of literals, of a function's n locals,
// one whose last fails, one that fails in its middle), of a function
// nobody has, with `this` first, an interpolated text of n parts in a
// loop, and a call nested as the last argument of calls 32 wide, down to
// about n registers.
std::vector<std::string> wide_piece_scripts(std::size_t n) {
  const std::string f = "fn f(" + numbered("p", n, ", ") + ") { [p0, p" + std::to_string(n - 1) + "] } ";
  const std::string literals = literals_of(n, 0);
  std::string locals;
  for (std::size_t k = 0; k < n; ++k) locals += "let v" + std::to_string(k) + " = " + std::to_string(k) + "; ";
  std::string text = "`";
  for (std::size_t k = 0; k + 1 < n; ++k) text += "${" + std::to_string(k % 10) + "}";
  text += "`";
  // (Each level takes 31 registers past its call's.)
  std::string deep = "h(" + literals_of(32, 0) + ")";
  for (std::size_t level = 0; (level + 1) * 31 + 32 <= n; ++level) deep = "h(" + literals_of(31, 1) + ", " + deep + ")";
  const std::string middle = literals_of(n / 2, 0) + ", [1][5], " + literals_of(n - n / 2 - 1, n / 2 + 1);
  return {
      f + "f(" + literals + ")",
      f + "fn g() { " + locals + "f(" + numbered("v", n, ", ") + ") } g()",
      f + "f(" + literals.substr(0, literals.rfind(',')) + ", 1 / 0)",
      f + "f(" + middle + ")",
      "nothing(" + literals + ")",
      f + "fn m() { f(this" + literals.substr(literals.find(',')) + ") } 7.m()",
      "let s = 0; for i in 0..2 { s += " + text + ".len(); } s",
      "fn h(" + numbered("a", 32, ", ") + ") { a0 + a31 } " + deep,
  };
}

// Pieces around the old window's width: their frames take a window of
// their own width, held to the general road (with a host resolver and
// under the memory bound one past the old window) at the limits near each
// end of the run and of the piece's every multiple from either end (the
// piece's registers end at the old window's edge there), and at a spread
// between, without a piece on the tree.
TEST(LastTreeFormsTest, GeneratedPiecesAroundTheOldRegisterWindowMatchTheGeneralRoadOffTheTree) {
  struct WidePieces {
    std::size_t n;
    std::span<Engine (*const)(OptLevel)> makes;
  };
  Engine (*const unbounded[])(OptLevel) = {forms_engine};
  Engine (*const resolving[])(OptLevel) = {resolving_engine};
  const WidePieces cases[] = {
      {kOldWindow - 1, unbounded},
      {kOldWindow, unbounded},
      {kOldWindow + 1, kUnboundedAndBounded},  // the bound's sweeps share the unbounded general road
      {kOldWindow + 1, resolving},
  };
  for (const WidePieces& c : cases) {
    const std::vector<std::string> all = wide_piece_scripts(c.n);
    // (With a host resolver and under the memory bound, the pieces that
    // read names, `this` and texts, and fail: each sweep compiles a
    // function of n parameters again. The others on the unbounded engine
    // alone.)
    const std::vector<std::string> named = {all[0], all[1], all[2], all[5], all[6]};
    const std::vector<std::string> rest = {all[3], all[4], all[7]};
    // (The first is the top level's own call: a window of just n.)
    for (Engine (*make)(OptLevel) : c.makes) {
      Engine engine = make(OptLevel::Basic);
      const EngineResult<Ast> ast = compile(engine, all.front());
      ASSERT_TRUE(ast.has_value());
      EXPECT_EQ(top_level_registers(engine, *ast), c.n);
    }
    // (Both levels one past the old window; one each either side of it.)
    const std::uint64_t periods[] = {c.n};
    const std::span<const OptLevel> levels =
        c.n > kOldWindow ? std::span<const OptLevel>(kBothLevels) : std::span<const OptLevel>(&kBothLevels[c.n % 2], 1);
    expect_forms_off_the_tree(named, c.makes, true, periods, levels);
    if (c.makes.front() == forms_engine) expect_forms_off_the_tree(rest, forms_engine, true, periods, levels);
    if (::testing::Test::HasFailure()) return;
  }
}

// At the widest a program's window goes, and a call one argument wider,
// which spills its arguments (spilled_values.hpp): both give the general
// road's outcome and count, also where the limit falls at the call's last
// arguments, and neither reaches the tree. (A call of a function nobody
// has, which fails once its arguments are made: a script function of as
// many parameters takes time to compile that grows with their square.)
TEST(LastTreeFormsTest, CallsAtTheWidestWindowMatchTheGeneralRoad) {
  for (const std::size_t n : {kMaxRegisters, kMaxRegisters + 1}) {
    const std::string script = "let s = [0]; try { nothing(" + literals_of(n, 0) + ") } catch (e) { s.push(1); } s";
    Engine fast = forms_engine(OptLevel::Basic);
    Engine general = forms_engine(OptLevel::Basic);
    use_general_path(general);
    const EngineResult<Ast> fast_ast = compile(fast, script);
    const EngineResult<Ast> general_ast = compile(general, script);
    ASSERT_TRUE(fast_ast.has_value());
    RunStats expected;
    const std::string outcome = testing::outcome_text(general, general_ast, &expected);
    EXPECT_EQ(outcome, "value: [0, 1]");
    if (n <= kMaxRegisters) {
      EXPECT_GE(top_level_registers(fast, *fast_ast), n);
    }
    RunStats stats;
    EXPECT_EQ(testing::outcome_text(fast, fast_ast, &stats), outcome) << n;
    EXPECT_EQ(stats.operations, expected.operations) << n;
    EXPECT_EQ(stats.tree_expressions + stats.tree_statements, 0u) << n;
    for (const std::uint64_t before_end : {1u, 2u, 3u, 4u, 5u}) {
      fast.max_operations = general.max_operations = expected.operations - before_end;
      EXPECT_EQ(testing::outcome_text(fast, fast_ast), testing::outcome_text(general, general_ast)) << n;
    }
  }
}

// `n` parts of an interpolated text, the last `last` where it is given.
std::string text_of(std::size_t n, std::string_view last = {}) {
  std::string out = "`";
  for (std::size_t k = 0; k + (last.empty() ? 0 : 1) < n; ++k) out += "${" + std::to_string(k % 10) + "}";
  if (!last.empty()) out += "${" + std::string(last) + "}";
  return out + "`";
}

// Pieces wider than the widest window, n values each: a call of a
// function nobody has (its arguments all made, then the failure), a
// variable first that a later argument's closure reads (by reference, a
// shared cell's value), one whose argument fails in its middle, `this`
// first, a name the run answers and a namespaced function; a call that
// spills from high in the window, of a script function of a few
// parameters (what it throws shows what it was given); a local's method,
// `curry` and `call` of a local's pointer; a text, a wide text as a
// wide call's last argument, and a call whose last argument fails at the
// first pass of a loop (its vector left behind), made whole at the next
// (whose failure names every argument's type).
std::vector<std::string> spilled_piece_scripts(std::size_t n) {
  const std::string literals = literals_of(n, 0);
  return {
      "let s = [0]; try { nothing(" + literals + ") } catch (e) { s.push(1); } s",
      "let v = [1]; let g = || v.len(); nothing(v, " + literals_of(n - 2, 0) + ", g())",
      "nothing(" + literals_of(n / 2, 0) + ", [1][5], " + literals_of(n - n / 2 - 1, 0) + ")",
      "fn m() { nothing(this, " + literals_of(n - 1, 1) + ") } 7.m()",
      "type_of(" + literals + ")",
      "let v = 2; m::x(v, " + literals_of(n - 1, 0) + ")",
      "fn f(" + numbered("p", 100, ", ") + ") { throw p0 * 1000 + p99 } try { nothing(" + literals_of(n - 100, 0) +
          ", f(" + literals_of(100, 1) + ")) } catch (e) { e }",
      "let a = [1]; a.nothing(" + literals + ")",
      "let f = |x, y| x + y; let g = f.curry(" + literals + "); type_of(g)",
      "let f = || 0; f.call(" + literals + ")",
      text_of(n) + ".len()",
      "nothing(" + literals_of(n - 1, 0) + ", " + text_of(n) + ")",
      "let out = []; for d in [0, 1] { try { out.push(type_of(" + literals_of(n - 1, 0) +
          ", 10 / d)); } catch (e) { out.push(`${e}`.len()); } } out",
  };
}

// Spilled pieces one past the window's width and a few times it, at both
// levels, with a host resolver and under the memory bound, and the
// window's own width and one short of it: the general road's values,
// errors and counts, at the limits near each end of the run and of each
// multiple of the window's width from either end, and at a spread
// between, none of it on the tree. A program that spills keeps a narrow
// window. (Each piece of thousands of values is swept at a few dozen
// limits on both roads: the costly ones are taken where they spill first.)
TEST(LastTreeFormsTest, GeneratedPiecesWiderThanTheWindowSpillAndMatchTheGeneralRoadOffTheTree) {
  struct Wide {
    std::size_t n;
    Engine (*make)(OptLevel);
    std::size_t first, end;  // the scripts of spilled_piece_scripts taken
    std::span<const OptLevel> levels;
  };
  const std::span<const OptLevel> both(kBothLevels);
  const std::span<const OptLevel> basic(&kBothLevels[0], 1);
  const std::span<const OptLevel> off(&kBothLevels[1], 1);
  Engine (*const resolving)(OptLevel) = [](OptLevel level) { return with_answer_resolver(importing_engine(level)); };
  Engine (*const bounded)(OptLevel) = [](OptLevel level) {
    Engine engine = importing_engine(level);
    engine.max_run_memory = std::size_t{1} << 24;
    return engine;
  };
  const Wide cases[] = {
      {kMaxRegisters - 1, importing_engine, 0, 2, off},   {kMaxRegisters, importing_engine, 0, 2, basic},
      {kMaxRegisters + 1, importing_engine, 0, 10, both}, {kMaxRegisters + 1, importing_engine, 10, 11, basic},
      {kMaxRegisters + 1, importing_engine, 11, 13, off}, {3 * kMaxRegisters + 5, importing_engine, 0, 1, basic},
      {kMaxRegisters + 1, resolving, 0, 2, both},         {kMaxRegisters + 1, bounded, 0, 2, both},
  };
  for (const Wide& c : cases) {
    const std::vector<std::string> all = spilled_piece_scripts(c.n);
    const std::vector<std::string> scripts(all.begin() + static_cast<std::ptrdiff_t>(c.first),
                                           all.begin() + static_cast<std::ptrdiff_t>(c.end));
    Engine engine = c.make(OptLevel::Basic);
    const EngineResult<Ast> ast = compile(engine, scripts.front());
    ASSERT_TRUE(ast.has_value());
    const std::size_t window = top_level_registers(engine, *ast);
    if (c.n > kMaxRegisters) {
      // (A spilled piece inside another's chunk takes a chunk more.)
      EXPECT_LE(window, 2 * (kSpillAt + 1 + kSpillChunk)) << c.n << " " << c.first;
    } else {
      EXPECT_GE(window, c.n) << c.n;
    }
    // Each script reaches its piece: it makes half its values at least
    // (the earliest failure is the one in the middle) before it answers.
    for (const std::string& script : scripts) {
      Engine run = c.make(OptLevel::Basic);
      const EngineResult<Ast> compiled = compile(run, script);
      ASSERT_TRUE(compiled.has_value()) << script.substr(0, 40);
      RunStats stats;
      const std::string outcome = testing::outcome_text(run, compiled, &stats);
      EXPECT_GE(stats.operations, c.n / 2) << script.substr(0, 40) << ": " << outcome.substr(0, 80);
    }
    const std::uint64_t periods[] = {kMaxRegisters};
    expect_forms_off_the_tree(scripts, c.make, true, periods, c.levels);
    if (::testing::Test::HasFailure()) return;
  }
}

// Chains whose links take more values than the window holds, on every
// root a chain has (a literal, a text, a local's element, a local by `?.`,
// `this`, a pointer the optimizer made, a made one), with a link after the
// call, a shared cell that a later value changes, a value that fails at the
// first pass of a loop (its vector left behind), and one that starts past
// the window's end: spilled, with the general road's values, errors and
// counts at the limits near each end and each chunk's edge, none of it on
// the tree, in a narrow window.
TEST(LastTreeFormsTest, GeneratedChainsWiderThanTheWindowSpillAndMatchTheGeneralRoad) {
  const std::size_t n = kMaxRegisters + 1;
  const std::string literals = literals_of(n, 0);
  const std::vector<std::string> scripts = {
      "[1].push(" + literals + ")",
      "\"abc\".len(" + literals + ")",
      "let x = [[1]]; x[0].push(" + literals + ").len()",
      "let x = [1]; x?.push(" + literals + ")",
      "fn q() { this.push(" + literals + ") } let x = [1]; x.q()",
      "fn h(x) { x } let v = 1; let g = || { v = \"s\"; 2 }; Fn(\"h\").call(v, " + literals_of(n - 2, 0) + ", g.call())",
      "let v = [1]; let out = []; for d in [0, 1] { try { out.push([v][0].nothing(" + literals_of(n - 1, 0) +
          ", 10 / d)); } catch (e) { out.push(`${e}`.len()); } } out",
      "nothing(" + literals_of(kMaxRegisters - 2, 0) + ", [1].push(" + literals + "))",
  };
  for (const std::string& script : scripts) {
    Engine engine = importing_engine(OptLevel::Basic);
    const EngineResult<Ast> ast = compile(engine, script);
    ASSERT_TRUE(ast.has_value());
    if (script.starts_with("nothing")) continue;
    EXPECT_LE(top_level_registers(engine, *ast), 2 * (kSpillAt + 1 + kSpillChunk)) << script.substr(0, 40);
  }
  const std::uint64_t periods[] = {kSpillChunk};
  expect_forms_off_the_tree(scripts, importing_engine, true, periods);
}

// The limits at every chunk's edge of a spilled call, from either end: a
// chunk's values are counted as they are made, and moved on after them.
TEST(LastTreeFormsTest, SpilledArgumentsMatchTheGeneralRoadAtEveryChunksEdge) {
  const std::string script = "nothing(" + literals_of(kMaxRegisters + 1, 0) + ")";
  const std::uint64_t periods[] = {kSpillChunk};
  expect_forms_off_the_tree({script}, importing_engine, true, periods, std::span<const OptLevel>(kBothLevels, 1));
}

// Arguments of every kind (a local, a call of a closure that changes one,
// a block with its own declaration, a method's value, a text, a script
// function's call, a literal that holds a local, an assignment to the
// variable a call reads by reference, a failure, an element, an `if`'s
// value) at each edge of the first chunks and at the end of a spilled
// call, whose form (a function nobody has, a script function, a name the
// run answers, a namespaced function, a local's method, a pointer's call)
// and place (caught in a loop's body, where a failure leaves the vector
// behind for the next pass, or at the top) change from kind to kind: the
// general road's values, errors and counts.
TEST(LastTreeFormsTest, GeneratedArgumentsOfEveryKindAtTheChunksEdgesMatchTheGeneralRoad) {
  const std::size_t n = kMaxRegisters + kSpillChunk + 6;
  const char* const kinds[] = {"w",         "g.call()",   "{ let t = 3; t + 1 }", "v.len()",       "`${v.len()}x`", "h(1, 2)",
                               "[v, 3]",    "(1 / 0)", "{ w = [5]; 1 }",     "v[0]",          "if v.len() > 2 { 1 } else { 0 }"};
  const char* const forms[] = {"nothing(w, ARGS)", "f(w, ARGS)", "type_of(w, ARGS)", "m::x(w, ARGS)", "v.nothing(ARGS)",
                               "fp.call(ARGS)"};
  const std::size_t edges[] = {1, kSpillChunk - 1, kSpillChunk, kSpillChunk + 1, 2 * kSpillChunk, n - 2};
  const std::string prelude = "fn h(a, b) { a + b } fn f(" + numbered("p", n, ", ") + ") { [p0, p1, p" +
                              std::to_string(kSpillChunk) + ", p" + std::to_string(n - 1) +
                              "] } let v = [1, 2]; let w = [7]; let g = || { v.push(9); v.len() }; let fp = Fn(\"f\"); ";
  std::vector<std::string> scripts;
  for (std::size_t k = 0; k < std::size(kinds); ++k) {
    std::vector<std::string> items(n - 1);
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::to_string(i % 7);
    for (const std::size_t at : edges) items[at - 1] = kinds[k];
    std::string args;
    for (const std::string& item : items) args += (args.empty() ? "" : ", ") + item;
    const std::string call = filled(forms[k % std::size(forms)], "ARGS", args);
    scripts.push_back(prelude + (k % 2 == 0 ? "let out = []; for i in 0..2 { try { out.push(" + call +
                                                  "); } catch (e) { out.push(`${e}`.len()); } } [out, v, w]"
                                            : "let r = 0; try { r = " + call + "; } catch (e) { r = `${e}`.len(); } [r, v, w]"));
  }
  const std::uint64_t periods[] = {kMaxRegisters};
  expect_forms_off_the_tree(scripts, importing_engine, true, periods);
  Engine (*const resolving)(OptLevel) = [](OptLevel level) { return with_answer_resolver(importing_engine(level)); };
  expect_forms_off_the_tree(scripts, resolving, true, periods, std::span<const OptLevel>(kBothLevels, 1));
}

// A spilled call of more arguments than an instruction counts (the rest
// read from the vector by the call itself): a name the run answers, a
// namespaced function with a variable first, a function nobody has, with
// the general road's outcome and count, whole and where the limit falls
// at either end.
TEST(LastTreeFormsTest, SpilledCallsOfMoreArgumentsThanAnInstructionCountsMatchTheGeneralRoad) {
  const std::string literals = literals_of(kMaxSpilledCount + 2, 0);
  for (const std::string& script : {"type_of(" + literals + ")", "let v = 2; m::x(v, " + literals + ")",
                                    "let s = [0]; try { nothing(" + literals + ") } catch (e) { s.push(1); } s"}) {
    Engine fast = importing_engine(OptLevel::Basic);
    Engine general = importing_engine(OptLevel::Basic);
    use_general_path(general);
    const EngineResult<Ast> fast_ast = compile(fast, script);
    const EngineResult<Ast> general_ast = compile(general, script);
    RunStats expected;
    const std::string outcome = testing::outcome_text(general, general_ast, &expected);
    // (Each makes all its arguments before the call fails or answers.)
    EXPECT_GT(expected.operations, kMaxSpilledCount + 2) << script.substr(0, 20) << ": " << outcome.substr(0, 80);
    RunStats stats;
    EXPECT_EQ(testing::outcome_text(fast, fast_ast, &stats), outcome) << script.substr(0, 20);
    EXPECT_EQ(stats.operations, expected.operations) << script.substr(0, 20);
    EXPECT_EQ(stats.tree_expressions + stats.tree_statements, 0u) << script.substr(0, 20);
    for (const std::uint64_t limit : {std::uint64_t{3}, expected.operations - 2}) {
      fast.max_operations = general.max_operations = limit;
      EXPECT_EQ(testing::outcome_text(fast, fast_ast), testing::outcome_text(general, general_ast)) << limit;
    }
  }
}

// A custom syntax's input and an import's path made where every frame the
// machine's calls may take stands (a recursion that fills them, its last
// call one short of them, at them, and one past them): the input's own
// frame goes past them, so it is made as where the frames are few, with
// the same value or error and the same count beyond the recursion's; a
// call inside it finds no frame, one short of them as at them. Held at a
// depth of a few calls to the general road, and the limits through the
// input at the deep recursion to the shallow one's, with a host resolver
// and under the memory bound too.
Engine deep_forms_engine(Engine (*make)(OptLevel), OptLevel level) {
  Engine engine = importing_engine(level);
  Engine made = make(level);
  engine.variable_resolver = made.variable_resolver;
  engine.max_run_memory = made.max_run_memory;
  engine.max_call_levels = 1u << 20;
  register_twice(engine);
  return engine;
}

TEST(LastTreeFormsTest, GeneratedInputsWhereTheFramesAreFullMatchTheInputsWhereTheyAreFew) {
  struct Input {
    const char* text;
    bool calls;  // a call of the machine's inside: past the frames, a stack overflow
  };
  const Input inputs[] = {
      {"twice (n + 2)", false},
      {"twice { let t = 3; let s = 0; for i in 0..t { s += i * k; } s }", false},
      {"twice (1 / 0)", false},
      {"twice [n, `${n}`, #{a: n}]", false},
      {"twice (answer)", false},
      {"{ import \"m\" as q; q::x() + n }", false},
      {"{ import `${\"no\"}where` as q; 1 }", false},
      {"twice ((|x| x + 1).call(n))", true},
      {"twice (one() + n)", true},
  };
  // (A failure is caught where it is raised: one that went back through
  // thousands of calls would be a cause chain of thousands.)
  const std::string place =
      "let k = 2; fn one() { 1 } fn r(n) { if n == 0 { try { INPUT } catch (e) { `caught ${e}` } } else { r(n - 1) } } "
      "r(DEPTH)";
  const auto script = [&](const char* input, std::size_t depth) {
    return filled(filled(place, "INPUT", input), "DEPTH", std::to_string(depth));
  };
  // The deepest recursion whose last call finds a frame: its frames are
  // then all in use. Searched for once, and checked on every engine.
  std::size_t full = 0;
  for (Engine (*const make)(OptLevel) : kFormEngines) {
    // (With a host resolver and under the memory bound, optimized only.)
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
      if (make != forms_engine && level == OptLevel::Off) continue;
      Engine engine = deep_forms_engine(make, level);
      const auto fits = [&](std::size_t depth) {
        return testing::run_text(engine, script("0", depth)).rfind("value: ", 0) == 0;
      };
      if (full == 0) {
        full = 64;
        while (fits(full * 2)) full *= 2;
        for (std::size_t step = full / 2; step != 0; step /= 2) {
          if (fits(full + step)) full += step;
        }
        ASSERT_GT(full, std::size_t{1000});
      }
      ASSERT_TRUE(fits(full));
      ASSERT_FALSE(fits(full + 1));
      for (const Input& input : inputs) {
        const std::string shallow = script(input.text, 2);
        Engine general = deep_forms_engine(make, level);
        use_general_path(general);
        expect_same_as_general(engine, general, shallow.c_str());
        RunStats at2;
        RunStats at3;
        RunStats plain;
        const std::string expected = testing::run_text(engine, shallow, &at2);
        (void)testing::run_text(engine, script(input.text, 3), &at3);
        const std::uint64_t per_call = at3.operations - at2.operations;
        // (The recursion's counts to the input's statement, whatever it
        // holds: the limits after them fall in the input.)
        (void)testing::run_text(engine, script("0", 2), &plain);
        const EngineResult<Ast> shallow_ast = compile(engine, shallow);
        std::string one_short;
        std::uint64_t one_short_operations = 0;
        // (Each run at these depths is a deep recursion: one short of the
        // frames' end, one past it for the first input, and limits through
        // the input spread over all of it, on the plain engine optimized;
        // elsewhere the input's first and last limits at the frames' end.)
        const bool every = make == forms_engine && level == OptLevel::Basic;
        for (const std::size_t depth : {full - 1, full, full + 1}) {
          if (depth + 1 == full && !every && !input.calls) continue;
          if (depth == full + 1 && &input != &inputs[0]) continue;
          const std::string deep = script(input.text, depth);
          const EngineResult<Ast> ast = compile(engine, deep);
          ASSERT_TRUE(ast.has_value());
          RunStats stats;
          const std::string outcome = testing::outcome_text(engine, ast, &stats);
          if (depth > full) {
            EXPECT_NE(outcome.find("ErrorStackOverflow"), std::string::npos) << input.text << " at " << depth;
            continue;
          }
          if (input.calls) {
            // Its call finds no frame at either depth: the same failure,
            // one recursion's call apart.
            EXPECT_NE(outcome.find("ErrorStackOverflow"), std::string::npos) << input.text << " at " << depth;
            if (depth == full) {
              EXPECT_EQ(outcome, one_short) << input.text;
              EXPECT_EQ(stats.operations, one_short_operations + per_call) << input.text;
            }
            one_short = outcome;
            one_short_operations = stats.operations;
            continue;
          }
          EXPECT_EQ(outcome, expected) << input.text << " at " << depth;
          const std::uint64_t shift = (depth - 2) * per_call;
          EXPECT_EQ(stats.operations, at2.operations + shift) << input.text << " at " << depth;
          EXPECT_EQ(stats.tree_expressions + stats.tree_statements, 0u) << input.text << " at " << depth;
          if (depth + 1 == full) continue;
          const std::uint64_t first = shift + plain.operations - 1;
          std::vector<std::uint64_t> limits;
          for (std::uint64_t limit = first; limit <= stats.operations; ++limit) {
            const bool at_ends = limit <= first + (every ? 2 : 0) || limit + (every ? 2 : 0) >= stats.operations;
            if (at_ends || (every && (limit - first) % 4 == 0)) {
              limits.push_back(limit);
            }
          }
          for (const std::uint64_t limit : limits) {
            engine.max_operations = limit - shift;
            const std::string want = testing::outcome_text(engine, shallow_ast);
            engine.max_operations = limit;
            EXPECT_EQ(testing::outcome_text(engine, ast), want) << input.text << " at " << depth << " limit " << limit;
          }
          engine.max_operations = 0;
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace last_tree_forms
}  // namespace knotwarden::engine::internal
