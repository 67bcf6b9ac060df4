// Expressions the register machine makes itself that the tree walker used
// to make for it: each form leaves no Tree instruction in its program, and
// scripts generated from the form's dimensions give what the general road
// gives (value, error, operation count) at every operation limit, in a
// loop, in a function body and on the top-level list.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal {
namespace expression_road {
namespace {

Engine road_engine(std::uint64_t max_string = 0, std::uint64_t max_array = 0, std::uint64_t max_map = 0) {
  Engine engine = Engine::for_scripts(max_string, max_array, max_map);
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

// The listing of the script's top-level program, "none" where it has none.
std::string top_level_listing(std::string_view script) {
  Engine engine = road_engine();
  const EngineResult<Ast> ast = compile(engine, script);
  if (!ast) return "compile failed";
  const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(*ast, engine);
  if (programs == nullptr || programs->top_level() == nullptr) return "none";
  return dump_program(*programs->top_level());
}

// Whether a listing is of a program that makes its whole piece: no piece
// of it left to the tree (Untaken).
bool leaves_nothing_untaken(const std::string& listing) {
  return listing != "none" && listing != "compile failed" && listing.find("Untaken") == std::string::npos;
}

// The expression `e` (which reads `i`) in a loop, a function body and on
// the top-level list, with the definitions it needs before it.
void add_placements(std::vector<std::string>& scripts, const std::string& defs, const std::string& e) {
  scripts.push_back(defs + "let s = []; for i in 0..3 { s.push(" + e + "); } s");
  scripts.push_back(defs + "fn at(i) { " + e + " } [at(0), at(2)]");
  scripts.push_back(defs + "let i = 1; " + e);
}

// The definitions the chain roots below read.
constexpr const char* kChainDefs =
    "fn f(x) { [x, x * 2, #{a: x}] } fn g(x) { #{a: x, b: [x, x + 1]} } "
    "let n = 0; let bump = || { n += 1; n }; ";

TEST(ExpressionRoadTest, ChainsOfAnExpressionRootLeaveNoTreeInstruction) {
  const char* const scripts[] = {
      "fn f(x) { [x, x] } let i = 1; f(i)[0]",
      "let i = 1; [i, i + 1][i]",
      "let i = 2; (i + 1).to_string()",
      "let i = 1; \"abc\".len() + i",
      "let i = 0; #{a: [i, 2]}.a[1]",
      "let i = 0; `x${i}`.len()",
  };
  for (const char* script : scripts) {
    const std::string listing = top_level_listing(script);
    EXPECT_TRUE(leaves_nothing_untaken(listing)) << script << "\n" << listing;
    EXPECT_NE(listing.find("RootChainRead"), std::string::npos) << script << "\n" << listing;
  }
}

// Every root a chain can have but a local or `this` (a call, literals of
// every kind, a constant the optimizer folded, an operator's value, a
// block's value, a namespaced name), crossed with the links it can be read
// by (an index, one out of range, a property, a missing one, a method with
// and without arguments, several links, `?.`), and with links whose values
// run code that changes what the root reads: the links' values are made
// before the root is.
TEST(ExpressionRoadTest, GeneratedChainsOfAnExpressionRootMatchTheGeneralRoad) {
  const char* const roots[] = {
      "f(i)",           "g(i)",     "[i, i + 1, 3]", "[1, 2, 3]", "#{a: i, b: [i]}", "\"abcd\"",
      "(i + 1)",        "`v${i}`",  "{ let t = i; [t, t] }",      "bump.call()", "[n, i]",
      "global::K",      "nope(i)",  "(i * 1.5)",
  };
  const char* const links[] = {
      "[i % 2]", "[9]",  ".a",       ".zz",        ".len()", ".to_string()", "[0][1]",
      ".b[1]",   "?.a", "[bump.call() % 2]", ".contains(i)",
  };
  std::vector<std::string> scripts;
  for (const char* root : roots) {
    for (const char* link : links) {
      const std::string defs = std::string(kChainDefs) + "const K = [7, 8]; ";
      add_placements(scripts, defs, std::string(root) + link);
    }
  }
  // Where the root is read twice in one expression, and a chain whose root
  // is itself a chain of an expression root.
  add_placements(scripts, kChainDefs, "f(i)[1] + f(i + 1)[1]");
  add_placements(scripts, kChainDefs, "f(i)[2].a.to_string().len()");
  add_placements(scripts, kChainDefs, "[[n, i]][0][bump.call() % 2]");
  testing::expect_scripts_same_as_general(scripts, [] { return road_engine(); });
  // Under data limits the temporary root is measured as the walk measures it.
  std::vector<std::string> limited;
  add_placements(limited, kChainDefs, "[i, i, i, i, i][i]");
  add_placements(limited, kChainDefs, "(\"abc\" + i).len()");
  testing::expect_scripts_same_as_general(limited, [] { return road_engine(4, 4, 4); });
}

TEST(ExpressionRoadTest, ThisCoalesceAndNamespacedNamesLeaveNoTreeInstruction) {
  const char* const scripts[] = {
      "let i = 1; let m = #{}; m.zz ?? i ?? 3",
      "const K = 5; let i = 1; global::K + i",
  };
  for (const char* script : scripts) {
    const std::string listing = top_level_listing(script);
    EXPECT_TRUE(leaves_nothing_untaken(listing)) << script << "\n" << listing;
  }
  // (`this` is a function's: the top level cannot read it.)
  Engine engine = road_engine();
  const EngineResult<Ast> ast = compile(engine, "fn get() { [this, this ?? 0] } let x = 5; x.get()");
  ASSERT_TRUE(ast.has_value());
  const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(*ast, engine);
  ASSERT_NE(programs, nullptr);
  const Program* body = programs->function(*ast->lib->script_functions().front()).program;
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(made_whole(*body) && holds_ops(*body, {RegOp::This, RegOp::JumpIfValue})) << dump_program(*body);
}

// `??` of one to three operands drawn from every kind an operand can be:
// unit, a value, a captured variable (a shared cell, holding unit or not),
// a call that changes it, a missing property, a failure, a block's value.
TEST(ExpressionRoadTest, GeneratedCoalescesMatchTheGeneralRoad) {
  const char* const operands[] = {
      "()", "i", "u", "n", "bump.call()", "m.zz", "nope(i)", "if i > 0 { () } else { 1 }", "[i]",
  };
  const std::string defs = "let m = #{}; let u = (); let n = (); let bump = || { n = 1 + u ?? 0; u = n; n }; ";
  std::vector<std::string> scripts;
  const std::size_t count = std::size(operands);
  for (std::size_t a = 0; a < count; ++a) {
    add_placements(scripts, defs, operands[a]);
    for (std::size_t b = 0; b < count; ++b) {
      add_placements(scripts, defs, std::string(operands[a]) + " ?? " + operands[b]);
      // A third operand after every pair whose first is unit.
      if (a == 0 || a == 2 || a == 5) {
        for (std::size_t c = 0; c < count; c += 2) {
          add_placements(scripts, defs, std::string(operands[a]) + " ?? " + operands[b] + " ?? " + operands[c]);
        }
      }
    }
  }
  testing::expect_scripts_same_as_general(scripts, [] { return road_engine(); });
}

// `this` read where it is bound (a method's receiver of each kind, changed
// before it is read, read in a loop and in a closure called on it) and
// where it is not.
TEST(ExpressionRoadTest, GeneratedReadsOfThisMatchTheGeneralRoad) {
  const char* const receivers[] = {"5", "2.5", "[1, 2]", "#{a: 1}", "\"s\"", "()"};
  const char* const bodies[] = {
      "this",
      "let s = []; for i in 0..3 { s.push(this); } s",
      "this += this; this",
      "[this, this ?? 0]",
      "let f = || this; f.call()",
  };
  std::vector<std::string> scripts;
  for (const char* body : bodies) {
    const std::string defs = std::string("fn get() { ") + body + " } ";
    for (const char* receiver : receivers) {
      scripts.push_back(defs + "let x = " + receiver + "; let y = x.get(); [x, y]");
      scripts.push_back(defs + "let s = []; for i in 0..2 { let x = " + receiver + "; s.push(x.get()); } s");
    }
    scripts.push_back(defs + "get()");
  }
  scripts.push_back("let i = 0; this");
  scripts.push_back("let s = 0; for i in 0..3 { s += this; } s");
  testing::expect_scripts_same_as_general(scripts, [] { return road_engine(); });
}

// Namespaced names read as values: a constant of the top level, one missing,
// and the roots of chains.
TEST(ExpressionRoadTest, GeneratedNamespacedNamesMatchTheGeneralRoad) {
  const char* const reads[] = {"global::K", "global::L", "global::K[i % 2]", "global::M.a", "global::nope",
                               "global::K.len() + i"};
  std::vector<std::string> scripts;
  for (const char* read : reads) add_placements(scripts, "const K = [1, 2]; const L = 3; const M = #{a: 4}; ", read);
  testing::expect_scripts_same_as_general(scripts, [] { return road_engine(); });
}

TEST(ExpressionRoadTest, CallSyntaxOfMadeValuesLeavesNoTreeInstruction) {
  const char* const scripts[] = {
      "fn g(x) { x + 1 } let i = 1; let n = \"g\"; Fn(n).call(i)",
      "let i = 1; eval(\"i + 1\") + eval(\"2\")",
      "fn g(a, b) { a + b } let i = 1; let p = Fn(\"g\"); curry(p, i).call(2)",
  };
  for (const char* script : scripts) {
    const std::string listing = top_level_listing(script);
    EXPECT_TRUE(leaves_nothing_untaken(listing)) << script << "\n" << listing;
  }
}

// `Fn` of a text the script makes (a function's name, one of another
// arity, one missing, a reserved word, a symbol, no identifier, no string
// at all, a captured variable) and `eval` of one (a value, a declaration
// read after it, a failure, a `break` and a `continue` of the loop around
// it, a nested `eval`, an empty text, a return), as values and statements.
TEST(ExpressionRoadTest, GeneratedFnAndEvalOfAMadeTextMatchTheGeneralRoad) {
  const char* const names[] = {"\"g\"", "\"h\"", "\"nope\"", "\"let\"", "\"+\"", "\"1x\"", "i", "t",
                               "`${t}`", "t + \"\""};
  const char* const texts[] = {
      "\"i + 1\"", "\"let e = i; e * 2\"", "\"nope(\" + i + \")\"", "\"break\"", "\"continue\"",
      "`eval(\"${i}\")`", "\"\"", "\"return 5\"", "i", "t", "\"(\"",
  };
  const std::string defs = "fn g(x) { x + 1 } fn h() { 0 } let t = \"g\"; let keep = || t; ";
  std::vector<std::string> scripts;
  for (const char* name : names) {
    add_placements(scripts, defs, std::string("Fn(") + name + ")");
    add_placements(scripts, defs, std::string("Fn(") + name + ").call(i)");
  }
  for (const char* text : texts) {
    const std::string e = std::string("eval(") + text + ")";
    add_placements(scripts, defs, e);
    scripts.push_back(defs + "let s = []; for i in 0..4 { s.push(i); " + e + "; s.push(-i); } s");
    scripts.push_back(defs + "let s = 0; let i = 0; while i < 3 { i += 1; s += " + e + " ?? 0; } s");
    scripts.push_back(defs + "let i = 2; " + e + "; let z = i; z");
  }
  // A declaration `eval` makes, read by the instructions after it.
  scripts.push_back("let s = 0; for i in 0..3 { eval(\"let q\" + i + \" = i;\"); s += i; } s");
  scripts.push_back("let a = 1; eval(\"let a = 10;\"); let b = a + 1; b");
  testing::expect_scripts_same_as_general(scripts, [] { return road_engine(); });
}

// `curry` of a pointer the script makes (a local, a captured one, `Fn` of a
// text, a curried one, a choice between a pointer and something else) and
// of values that are none (failing before the values to curry are made,
// which a `try` shows), with one to three values, one of which runs code.
TEST(ExpressionRoadTest, GeneratedCurriesOfAMadePointerMatchTheGeneralRoad) {
  const char* const pointers[] = {"p", "q", "Fn(t)", "p.curry(1)", "if i > 0 { p } else { 5 }", "5", "nope()",
                                  "[p][0]"};
  const char* const values[] = {"i", "i, 2", "bump.call(), i, 3"};
  const std::string defs =
      "fn g(a, b, c, d) { a + b * 10 + c * 100 + d * 1000 } let t = \"g\"; let p = Fn(t); let q = p; "
      "let keep = || q; let n = 0; let bump = || { n += 1; n }; ";
  std::vector<std::string> scripts;
  for (const char* pointer : pointers) {
    for (const char* value : values) {
      const std::string made = std::string("curry(") + pointer + ", " + value + ")";
      add_placements(scripts, defs, made);
      add_placements(scripts, defs, made + ".call(1, 2, 3)");
      scripts.push_back(defs + "let s = []; for i in 0..3 { try { s.push(" + made + "); } catch { s.push(n); } } s");
    }
  }
  testing::expect_scripts_same_as_general(scripts, [] { return road_engine(); });
  // The curried values' sizes under a data limit.
  std::vector<std::string> limited;
  add_placements(limited, defs, "curry(q, [i, i, i], [1, 2])");
  testing::expect_scripts_same_as_general(limited, [] { return road_engine(4, 4, 4); });
}

// An engine with the static module `m` (and `m::sub`): a function of two
// integers, overloads by type, a method-style function that changes its
// first argument and one that may not, a variadic one.
Engine module_engine(std::uint64_t max_array = 0) {
  Engine engine = road_engine(0, max_array, 0);
  Module m;
  const auto add = [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
    return Dynamic::from_int(a[0]->as_int() + a[1]->as_int());
  };
  const auto tag = [](std::string_view name) {
    return [name](const CallContext*, std::span<Dynamic*>) -> EvalResult { return Dynamic::from_string(name); };
  };
  // (The array's length after one more item, read back by the script.)
  const auto grow = [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
    a[0]->as_array_mut().push_back(Dynamic::from_int(0));
    return Dynamic::from_int(static_cast<std::int64_t>(a[0]->as_array().size()));
  };
  const auto count = [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
    return Dynamic::from_int(static_cast<std::int64_t>(a.size()));
  };
  EXPECT_TRUE(register_native_fn(m, "add", {kIntType, kIntType}, add).has_value());
  EXPECT_TRUE(register_native_fn(m, "tag", {kIntType}, tag("int")).has_value());
  EXPECT_TRUE(register_native_fn(m, "tag", {kStringType}, tag("string")).has_value());
  EXPECT_TRUE(register_native_fn(m, "tag", {kArrayType}, tag("array")).has_value());
  EXPECT_TRUE(register_native_fn(m, "grow", {kArrayType}, grow, NativeFlags{.method = true, .pure = false}).has_value());
  EXPECT_TRUE(register_native_fn(m, "grow_pure", {kArrayType}, grow, NativeFlags{.method = true}).has_value());
  EXPECT_TRUE(register_native_fn(m, "grow_copy", {kArrayType}, grow).has_value());
  EXPECT_TRUE(register_native_fn(m, "all", {}, count, NativeFlags{.variadic = true}).has_value());
  m.build_index();
  Module sub;
  EXPECT_TRUE(register_native_fn(sub, "add", {kIntType, kIntType}, add).has_value());
  sub.build_index();
  register_static_module_path(engine.static_module_table.edit(), "m", std::make_shared<const Module>(std::move(m)));
  register_static_module_path(engine.static_module_table.edit(), "m::sub",
                              std::make_shared<const Module>(std::move(sub)));
  engine.static_modules.insert("m");
  return engine;
}

std::string module_listing(std::string_view script) {
  Engine engine = module_engine();
  const EngineResult<Ast> ast = compile(engine, script);
  if (!ast) return "compile failed";
  const std::shared_ptr<const ScriptPrograms> programs = ScriptPrograms::of(*ast, engine);
  if (programs == nullptr || programs->top_level() == nullptr) return "none";
  return dump_program(*programs->top_level());
}

TEST(ExpressionRoadTest, NamespacedCallsLeaveNoTreeInstruction) {
  const char* const scripts[] = {
      "let i = 1; m::add(i, 2)",
      "let x = [1]; m::grow(x) + x.len()",
      "let i = 1; m::sub::add(m::tag(i).len(), i)",
      "let i = 1; m::all()",
  };
  for (const char* script : scripts) {
    const std::string listing = module_listing(script);
    EXPECT_TRUE(leaves_nothing_untaken(listing)) << script << "\n" << listing;
    EXPECT_NE(listing.find("QualifiedCall"), std::string::npos) << script << "\n" << listing;
  }
  EXPECT_NE(module_listing("let x = [1]; m::grow(x)").find("QualifiedCall r0 r0 1 first by reference"),
            std::string::npos);
}

// Namespaced calls crossed with what their first argument can be (a local,
// an array local the call may change, a constant, a captured variable, a
// literal, a call's value, a missing name, `this`) and with the functions
// they reach (by overload, changing the argument or refused that, variadic,
// missing, in a missing module, in a sub-module), with later arguments
// that run code which changes the first: each as a value, beside a read of
// the first argument after it.
TEST(ExpressionRoadTest, GeneratedNamespacedCallsMatchTheGeneralRoad) {
  const char* const firsts[] = {"i", "x", "K", "n", "[i, 2]", "\"ab\"", "bump.call()", "nope", "this", "c"};
  const char* const calls[] = {
      "m::add(@, i)",  "m::tag(@)",       "m::grow(@)",         "m::grow_pure(@)", "m::grow_copy(@)",
      "m::all(@, i)",  "m::all(@, bump.call(), [n])", "m::nope(@)", "q::add(@, 1)", "m::sub::add(@, 1)",
      "m::add(@, bump.call())",
  };
  const std::string defs =
      "const K = [7]; let x = [1]; let n = 3; let c = [0]; let bump = || { n += 1; c.push(n); n }; ";
  std::vector<std::string> scripts;
  for (const char* call : calls) {
    for (const char* first : firsts) {
      std::string e = call;
      e.replace(e.find('@'), 1, first);
      add_placements(scripts, defs, "[" + e + ", " + first + "]");
    }
  }
  // With no arguments; as an operand, an index and a call's argument.
  add_placements(scripts, defs, "m::all()");
  add_placements(scripts, defs, "m::add(i, 1) * m::sub::add(i, 2)");
  add_placements(scripts, defs, "[10, 20, 30][m::add(i, 0)]");
  add_placements(scripts, defs, "m::tag(m::tag(m::add(i, 1)))");
  // A method on its value, and a statement of its own in a loop.
  add_placements(scripts, defs, "m::tag(x).len()");
  scripts.push_back(defs + "for i in 0..3 { m::grow(x); } x");
  testing::expect_scripts_same_as_general(scripts, [] { return module_engine(); });
  // A changed argument past the array limit fails alike.
  std::vector<std::string> limited;
  add_placements(limited, "let x = [1, 2, 3]; ", "m::grow(x)");
  add_placements(limited, "let x = [1, 2, 3]; let keep = || x; ", "m::grow(x)");
  testing::expect_scripts_same_as_general(limited, [] { return module_engine(4); });
}

TEST(ExpressionRoadTest, CallsOfNamesTheRunAnswersLeaveNoTreeInstruction) {
  const char* const scripts[] = {
      "let i = 1; type_of(i)",
      "let i = 1; is_def_fn(\"f\", i)",
      "let i = 1; let t = type_of([i]); t",
      "let i = 1; Fn(i, 2)",
  };
  for (const char* script : scripts) {
    const std::string listing = top_level_listing(script);
    EXPECT_TRUE(leaves_nothing_untaken(listing)) << script << "\n" << listing;
    EXPECT_NE(listing.find("KeywordCall"), std::string::npos) << script << "\n" << listing;
  }
}

// The names the run answers itself once a call's arguments are made
// (type_of, is_def_fn), and the call syntax's names at the arities it
// does not take (missing functions then), crossed with their arguments: a
// local, a constant, a captured variable (a shared cell), a literal, a
// call that changes the captured variable, a missing name, `this`, a
// failure; as values, statements and a block's last statement.
TEST(ExpressionRoadTest, GeneratedCallsOfNamesTheRunAnswersMatchTheGeneralRoad) {
  const char* const calls[] = {
      "type_of(@)",     "type_of(@, i)",      "type_of()",        "is_def_fn(\"f\", @)", "is_def_fn(@, 1)",
      "is_def_fn(\"f\", 1)", "is_def_fn(\"i64\", \"f\", @)", "is_def_fn(@)", "Fn(@, 1)",   "eval(@, 1)",
      "is_shared(@, 1)", "is_def_var()",      "curry(@)",         "call()",              "type_of(type_of(@))",
  };
  const char* const args[] = {"i", "K", "n", "[i, 2.5]", "\"f\"", "bump.call()", "nope", "this", "[1][5]", "x"};
  const std::string defs = "fn f(a) { a } const K = #{a: 1}; let x = 2; let n = 3; let bump = || { n += 1; n }; ";
  std::vector<std::string> scripts;
  for (const char* call : calls) {
    for (const char* arg : args) {
      std::string e = call;
      if (const std::size_t at = e.find('@'); at != std::string::npos) e.replace(at, 1, arg);
      add_placements(scripts, defs, "[" + e + ", n]");
      if (std::string(call).find('@') == std::string::npos) break;
    }
  }
  scripts.push_back(defs + "let s = []; for i in 0..3 { type_of(n); s.push({ type_of(i) }); } s");
  scripts.push_back(defs + "fn g(v) { type_of(v) } let s = []; for i in 0..2 { s.push(g(i)); s.push(g(K)); } s");
  testing::expect_scripts_same_as_general(scripts, [] { return road_engine(); });
}

// A local's method called by `?.`: on unit (no call, no argument made),
// on values of each kind, with arguments that run code, a method that
// changes the local, one missing, and further links after it.
TEST(ExpressionRoadTest, GeneratedElvisMethodsOfALocalMatchTheGeneralRoad) {
  const char* const locals[] = {"u", "a", "m", "t", "n", "k"};
  const char* const methods[] = {"len()", "push(bump.call())", "contains(i)", "to_string()", "nope(i)",
                                 "get(\"b\")?.len()", "to_string().len()"};
  const std::string defs = "let u = (); let a = [1, 2]; let m = #{b: [3]}; let t = \"ab\"; let n = 0; "
                           "const k = [5]; let bump = || { n += 1; n }; ";
  std::vector<std::string> scripts;
  for (const char* local : locals) {
    for (const char* method : methods) {
      add_placements(scripts, defs, std::string("[") + local + "?." + method + ", " + local + ", n]");
    }
  }
  EXPECT_TRUE(leaves_nothing_untaken(top_level_listing("let i = 1; let u = (); u?.len()")));
  testing::expect_scripts_same_as_general(scripts, [] { return road_engine(); });
}

}  // namespace
}  // namespace expression_road
}  // namespace knotwarden::engine::internal
