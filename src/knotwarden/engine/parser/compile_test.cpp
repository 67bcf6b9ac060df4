#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/parser/ast_dump.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {
namespace {

std::string compile_error(std::string_view text) {
  Engine engine = Engine::for_scripts();
  auto r = parse_script(engine, text);
  if (r) return "ok";
  return std::string(parse_error_kind_name(r.error().kind())) + ": " + r.error().message();
}

TEST(CompileTest, ErrorsWithExactMessagesAndPositions) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"x := 1",
       "BadInput: ':=' is not a valid assignment operator. This is not Go or Pascal! Should it be "
       "simply '='? (line 1, position 3)"},
      {"1 === 1",
       "BadInput: '===' is not a valid operator. This is not JavaScript! Should it be '=='? (line 1, "
       "position 3)"},
      {"let a = 1 let b = 2", "MissingToken: Expecting ';' to terminate this statement (line 1, position 11)"},
      {"{", "MissingToken: Expecting '}' to terminate this block (line 1, position 2)"},
      {"null", "Reserved: 'null' is a reserved keyword (line 1, position 1)"},
      {R"("\q")", "BadInput: Invalid escape sequence: '\\q' (line 1, position 3)"},
      {"let s = \"abc", "BadInput: Open string is not terminated (line 1, position 9)"},
      {"0x", "BadInput: Invalid number: '' (line 1, position 1)"},
      {"if x = 1 { }", "BadInput: Possibly a typo of '=='? (line 1, position 6)"},
      {"if 1 { }", "MismatchedType: Expecting a boolean expression, not a number (line 1, position 4)"},
      {"if { }", "ExprExpected: Expecting a boolean expression (line 1, position 4)"},
      {"do { } x", "MissingToken: Expecting 'while' for the do statement (line 1, position 8)"},
      {"for (x) in a {}", "MissingToken: Expecting ',' after the iteration variable name (line 1, position 7)"},
      {"for (x, x) in a {}", "DuplicatedVariable: Duplicated variable name: x (line 1, position 9)"},
      {"for x in 42 {}", "MismatchedType: Expecting an iterable value, not a number (line 1, position 10)"},
      {"continue", "LoopBreak: Break statement should only be used inside a loop (line 1, position 1)"},
      {"fn f(a, a) {}", "FnDuplicatedParam: Duplicated parameter a for function f (line 1, position 9)"},
      {"fn f(x) {} fn f(y) {}", "FnDuplicatedDefinition: Function f with 1 parameter already exists (line 1, position 12)"},
      {"{ fn f() {} }",
       "WrongFnDefinition: Function definitions must be at global level and cannot be inside a block "
       "or another function (line 1, position 3)"},
      {"private let x = 1;", "MissingToken: Expecting 'fn' following 'private' (line 1, position 9)"},
      {"fn f(let) {}", "VariableExpected: Expecting name of a variable (line 1, position 6)"},
      {"fn f() { break; }", "LoopBreak: Break statement should only be used inside a loop (line 1, position 10)"},
      {"switch x { 0..10 => a, 5 => b }",
       "WrongSwitchIntegerCase: Numeric switch case cannot follow a range case (line 1, position 24)"},
      {"switch x { _ => a, 1 => b }",
       "WrongSwitchDefaultCase: Default switch case must be the last (line 1, position 12)"},
      {"switch x { _ if y => a }",
       "WrongSwitchCaseCondition: This switch case cannot have a condition (line 1, position 14)"},
      {"switch x { 1 => a 2 => b }",
       "MissingToken: Expecting ',' to separate the items in this switch block (line 1, position 19)"},
      {"switch x { y => a }", "ExprExpected: Expecting a literal expression (line 1, position 12)"},
      {"switch x { 1 + => a }", "ExprExpected: Expecting literal expression (line 1, position 16)"},
      {"|x, x| x", "FnDuplicatedParam: Duplicated parameter x for function  (line 1, position 5)"},
      {"|if| 1", "VariableExpected: Expecting name of a variable (line 1, position 2)"},
      {"|switch| 1",
       "MissingToken: Expecting '|' to close the parameters list of anonymous function or closure "
       "(line 1, position 2)"},
      {"[1, 2][true]",
       "MalformedIndexExpr: Array, string or bit-field expects integer index, not a boolean (line 1, "
       "position 8)"},
      {"#{a: 1}[0]", "MalformedIndexExpr: Object map expects string index, not a number (line 1, position 9)"},
      {"#{a: 1, \"a\": 2}", "DuplicatedProperty: Duplicated property for object map literal: a (line 1, position 9)"},
      {"#{a 1}",
       "MissingToken: Expecting ':' to follow the property 'a' in this object map literal (line 1, "
       "position 5)"},
      {"#{this: 1}", "Reserved: 'this' is a reserved keyword (line 1, position 3)"},
      {"(x;", "MissingToken: Expecting ')' for a matching ( in this expression (line 1, position 3)"},
      {"f(1 2)", "MissingToken: Expecting ',' to separate the arguments to function call 'f' (line 1, position 5)"},
      {"f!x", "MissingToken: Expecting '(' to start arguments list of function call (line 1, position 3)"},
      {"a.Fn()", "Reserved: 'Fn' is a reserved keyword (line 1, position 3)"},
      {"a.f!()",
       "MalformedCapture: method-call style does not support running within the caller's scope "
       "(line 1, position 3)"},
      {"a.5", "PropertyExpected: Expecting name of a property (line 1, position 3)"},
      {"a.b::c", "BadInput: Invalid symbol encountered: '::' (line 1, position 4)"},
      {"this", "BadInput: 'this' can only be used in functions (line 1, position 1)"},
      {"type_of", "Reserved: 'type_of' is a reserved keyword (line 1, position 1)"},
      {"1 && x", "MismatchedType: Expecting a boolean expression, not a number (line 1, position 1)"},
      {"a ?? b @ c", "UnknownOperator: Unknown operator: '@' (line 1, position 8)"},
      {"const c = 1; c = 2;", "AssignmentToConstant: Cannot assign to constant c (line 1, position 14)"},
      {"1 = x", "AssignmentToConstant: Cannot assign to a constant value (line 1, position 1)"},
      {"a.f().b = 1", "AssignmentToInvalidLHS: Expression cannot be assigned to (line 1, position 3)"},
      {"a && b = c", "BadInput: Possibly a typo of '=='? (line 1, position 8)"},
      {"a && b += c", "AssignmentToInvalidLHS: Expression cannot be assigned to (line 1, position 3)"},
      {"1 +", "UnexpectedEOF: Script is incomplete (line 1, position 4)"},
      {"export x", "ok"},
      {"{ export x; }", "WrongExport: Export statement can only appear at global level (line 1, position 3)"},
      {"/// doc\nlet x = 1;",
       "WrongDocComment: Doc-comment must be followed immediately by a function definition (line 1, position 1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.script), c.error) << c.script;
}

// A repeated parameter is found wherever it stands in a list of any
// length: in the first few names, which are compared one by one, and past
// them, where they are looked up in a table built as the list grows. The
// error names the first repeat, at its own position; a list with none
// compiles.
TEST(CompileTest, RepeatedParametersAreFoundInListsOfEveryLength) {
  for (const std::size_t length : {2, 3, 16, 17, 18, 40, 3000}) {
    for (const bool closure : {false, true}) {
      for (const std::size_t repeat : {std::size_t{0}, length / 2, length - 1, length}) {
        // The list's names p0..p(length-1), then (unless repeat == length,
        // which adds none) p<repeat> once more and one more new name.
        std::string list;
        for (std::size_t i = 0; i < length; ++i) list += (i ? ", p" : "p") + std::to_string(i);
        std::size_t at = 0;
        if (repeat < length) {
          list += ", ";
          at = list.size();
          list += "p" + std::to_string(repeat) + ", q";
        }
        const std::string script = closure ? "|" + list + "| 1" : "fn f(" + list + ") {}";
        const std::size_t column = at + (closure ? 1 : 5) + 1;
        const std::string expected =
            repeat == length ? "ok"
                             : "FnDuplicatedParam: Duplicated parameter p" + std::to_string(repeat) + " for function " +
                                   (closure ? "" : "f") + " (line 1, position " +
                                   std::to_string(std::min<std::size_t>(column, 65535)) + ")";
        EXPECT_EQ(compile_error(script), expected) << length << (closure ? " closure " : " fn ") << repeat;
      }
    }
  }
}

// A long script's statement list is sized from the text read so far: a
// start denser than the rest (a long literal at the end) must not size it
// by the whole text, only by a bounded multiple of what it holds.
TEST(CompileTest, DenseStartSizesTheStatementsBoundedly) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "let v" + std::to_string(i) + " = 1;\n";
  text += "let tail = \"" + std::string(4 << 20, 'x') + "\"; v0";
  Engine engine = Engine::for_scripts();
  auto ast = parse_script(engine, text);
  ASSERT_TRUE(ast.has_value());
  EXPECT_EQ(ast->body.size(), 5002U);
  EXPECT_LE(ast->body.capacity(), 32U * 4096U);
}

TEST(CompileTest, AcceptedForms) {
  for (const char* script : {
           "", ";;;", "1;;;2", "{}", "{ ; }", "{ let x = 1 }", "{ if c { } x }", "if c {} x",
           "fn f() {} f()", "fn f( ) {}", "fn f(a, b,) {}", "fn f(a) {} fn f(a, b) {}",
           "fn int.double() {} fn double() {}", "switch x { }", "switch x { 1 => a, 1 => b }",
           "switch x { 5 => b, 0..10 => a }", "switch x { 0..10 => a, \"s\" => b }",
           "switch x { 1 => if y { a } 2 => b, }", "[1, 2, 3,]", "#{a: 1,}", "#{\"a b\": 1}",
           "x ?? return 1", "f(a..)", "[a..]", "this_is_fine", "a.type_of()", "[[1]][0][true]",
           "x[true]", "for x in \"abc\" {}", "try { } catch { }", "try { } catch (e) { e }",
           "loop { break; }", "do { } until x", "throw", "return;", "import \"a\" as m; m::f(1)",
           "`a${x}b${y}c`", "let x = -9223372036854775808;", "\"abc\"[-9223372036854775808]",
       }) {
    EXPECT_EQ(compile_error(script), "ok") << script;
  }
}

TEST(CompileTest, LiteralLimits) {
  Engine engine = Engine::for_scripts(16, 3, 2);
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"[1, 2, 3]", "ok"},
      {"[1, 2, 3, 4]", "Size of array literal exceeds the maximum limit (3) (line 1, position 11)"},
      {"#{a: 1, b: 2}", "ok"},
      {"#{a: 1, b: 2, c: 3}",
       "Number of properties in object map literal exceeds the maximum limit (2) (line 1, position 18)"},
      {"\"0123456789abcdefg\"", "Length of string exceeds the maximum limit (16) (line 1, position 1)"},
  };
  for (const Case& c : cases) {
    auto r = parse_script(engine, c.script);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.error) << c.script;
  }
}

// Every depth setting stays finite: a limit of 0 ("no limit") is held to the
// hard cap, so deeply nested input fails cleanly instead of recursing without
// bound.
TEST(CompileTest, DepthIsAlwaysBounded) {
  Engine engine = Engine::for_scripts();
  engine.depth_limit = 0;
  engine.function_depth_limit = 0;
  const std::string deep_parens = std::string(100000, '(') + "1" + std::string(100000, ')');
  const std::string deep_unary = std::string(100000, '!') + "x";
  const std::string deep_blocks = std::string(50000, '{') + std::string(50000, '}');
  const std::string fn_body = "fn f() " + std::string(5000, '{') + std::string(5000, '}');
  std::string long_chain = "1";
  for (int i = 0; i < 5000; ++i) long_chain += " + 1";
  for (const std::string& script : {deep_parens, deep_unary, deep_blocks, fn_body, long_chain}) {
    auto r = parse_script(engine, script);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ParseError::Kind::ExprTooDeep);
  }
  Engine small = Engine::for_scripts();
  small.depth_limit = 1;
  auto r = parse_script(small, "{ }");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Expression exceeds maximum complexity (line 1, position 1)");
}

TEST(CompileTest, FunctionsCommentsAndDoc) {
  Engine engine = Engine::for_scripts();
  auto r = parse_script(engine,
                   "//! module doc\n"
                   "/// one\n/// two\n/// three\nfn a() {}\n"
                   "/// x\n    /** block\n      more */\n/// y\nprivate fn b(p) {}\n"
                   "fn \"Thing\".m() {}\nfn float.half() {}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->lib->functions.size(), 4u);
  EXPECT_EQ(r->doc, "//! module doc");
  const ScriptFnDef* a = r->lib->get_script_fn("a", 0);
  const ScriptFnDef* b = r->lib->get_script_fn("b", 1);
  const ScriptFnDef* m = r->lib->get_script_fn("m", 0);
  const ScriptFnDef* half = r->lib->get_script_fn("half", 0);
  ASSERT_TRUE(a && b && m && half);
  EXPECT_EQ(a->comments, ((std::vector<std::string>{"/// one\n/// two\n/// three"})));
  EXPECT_EQ(b->comments, ((std::vector<std::string>{"/// x", "/** block\n  more */", "/// y"})));
  EXPECT_EQ(b->access, FnVisibility::Private);
  EXPECT_EQ(m->this_type->str(), "Thing");
  EXPECT_EQ(half->this_type->str(), "f64");
  // The module keys each function as calls find it: bound methods by their
  // type as well, and in the global namespace.
  const FnEntry* bound = r->lib->get_fn(mix_type_into_fn_hash(call_hash({}, "m", 0), "Thing"));
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->meta.exposure, FnExposure::Global);
  ASSERT_NE(r->lib->get_fn(call_hash({}, "b", 1)), nullptr);
  EXPECT_EQ(r->lib->get_fn(call_hash({}, "b", 1))->meta.access, AccessKind::Private);
  EXPECT_EQ(r->lib->get_fn(call_hash({}, "m", 0)), nullptr);

  Engine limited = Engine::for_scripts();
  limited.function_limit = 1;
  auto over = parse_script(limited, "fn a() {} fn b() {}");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Number of functions defined exceeds maximum limit (line 1, position 11)");
  limited.function_limit = 0;
  EXPECT_FALSE(parse_script(limited, "|| 1").has_value());
}

// Every text the number scanner hands over that a decimal reads also reads
// as a float, so decimal literals reach the parser through a token mapper
// (as a host's number syntax would). They become decimal constants, keep
// their scale, are not folded by a minus sign, and hash as numbers in
// switch cases.
TEST(CompileTest, DecimalLiterals) {
  Engine engine = Engine::for_scripts();
  engine.tokens.token_mapper = [](Token t, Position, const TokenizerState&) {
    if (t.kind != TokenKind::FloatConstant) return t;
    auto d = base::Decimal::parse(t.text);
    return d ? Token::decimal_constant(*d, t.text) : t;
  };
  struct Case {
    const char* script;
    const char* dump;  // the start of the dump, or the parse error kind
  };
  const Case cases[] = {
      {"1.50", "Expr @ 1:1\n  DynamicConstant 1.50 @ 1:1\n"},
      {"x = -2.5", "Assignment"},
      {"- 2.5", "Expr @ 1:1\n  FnCall FnCallExpr \"-\" @ 1:1\n    op_token: UnaryMinus\n    DynamicConstant 2.5 @ 1:3\n"},
      {"switch x { 1..3 => 1, 2.5 => 2 }", "WrongSwitchIntegerCase"},
  };
  for (const Case& c : cases) {
    auto r = parse_script(engine, c.script);
    if (!r) {
      EXPECT_EQ(std::string(parse_error_kind_name(r.error().kind())), c.dump) << c.script;
      continue;
    }
    ASSERT_EQ(r->body.size(), 1U) << c.script;
    const std::string dump = dump_stmt(r->body[0]);
    EXPECT_EQ(dump.substr(0, std::string_view(c.dump).size()), c.dump) << c.script << "\n" << dump;
  }
  auto negative = parse_script(engine, "x = -2.5");
  ASSERT_TRUE(negative.has_value());
  EXPECT_NE(dump_stmt(negative->body[0]).find("DynamicConstant -2.5 @ 1:5"), std::string::npos);
  // Equal numbers of different scales are one case value.
  auto sw = parse_script(engine, "switch x { 1.50 => 1, 1.5 => 2 }");
  ASSERT_TRUE(sw.has_value());
  ASSERT_EQ(sw->body[0].kind(), StmtKind::Switch);
  const auto& by_hash = sw->body[0].as<SwitchNode>().cases.cases;
  ASSERT_EQ(by_hash.size(), 1U);
  EXPECT_EQ(by_hash.begin()->second.size(), 2U);
  Token a = Token::decimal_constant(*base::Decimal::parse("1.50"), "1.50");
  EXPECT_EQ(token_text(a), "1.50");
  EXPECT_EQ(token_debug(a), "DecimalConstant((1.50, \"1.50\"))");
  EXPECT_FALSE(a.same_as(Token::decimal_constant(*base::Decimal::parse("1.5"), "1.5")));
}

TEST(CompileTest, StrictVariablesAndModules) {
  Engine engine = Engine::for_scripts();
  engine.options |= lang_options::kStrictVariables;
  engine.static_modules.insert("T");
  const CallerConstants constants = {"g"};
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"g.v()", "ok"},
      {"zz", "Undefined variable: zz (line 1, position 1)"},
      {"|| z", "Undefined variable: z (line 1, position 4)"},
      {"zz::f()", "Undefined module: zz (line 1, position 1)"},
      {"T::id", "ok"},
      {"global::x", "ok"},
      {"import \"m\" as m; m::f()", "ok"},
      {"fn foo() {} foo", "ok"},
  };
  for (const Case& c : cases) {
    auto r = parse_script(engine, c.script, &constants);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.error) << c.script;
  }
}

// The function names the parser has met, at sizes either side of its name
// index's growth: every name defined before the read is known, wherever it
// was added, and no other is (a closure's generated name included).
TEST(CompileTest, GeneratedFunctionNamesAreKnownToStrictReadsAtEverySize) {
  Engine engine = Engine::for_scripts();
  engine.options |= lang_options::kStrictVariables;
  for (const int n : {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 130, 1000}) {
    std::string defs;
    for (int i = 0; i < n; ++i) {
      defs += "fn f" + std::to_string(i) + "(a) { a }\n";
      // A closure between the definitions adds its own generated name.
      if (i % 5 == 0) defs += "let c" + std::to_string(i) + " = |x| x + " + std::to_string(i) + ";\n";
    }
    for (int probe = 0; probe <= n + 1; probe += probe < 20 ? 1 : 37) {
      const std::string name = "f" + std::to_string(probe);
      auto read = parse_script(engine, defs + name);
      EXPECT_EQ(read.has_value(), probe < n) << n << " " << name;
      // In a closure, a function's name is no capture to make.
      auto in_closure = parse_script(engine, defs + "|| " + name);
      EXPECT_EQ(in_closure.has_value(), probe < n) << n << " " << name;
    }
    EXPECT_FALSE(parse_script(engine, defs + "anon").has_value()) << n;
  }
}

// A reset table is a new one: stored texts go and every sighting is
// forgotten, whether the run marked a few slots or more than are listed.
TEST(InternerTest, ResetForgetsEntriesAndSightings) {
  for (const int names : {3, 64, 65, 600}) {
    StringInterner interner(1024);
    for (int i = 0; i < names; ++i) interner.intern("r" + std::to_string(i));
    interner.intern("kept");
    interner.intern("kept");
    ASSERT_EQ(interner.size(), 1u) << names;
    interner.reset();
    EXPECT_EQ(interner.size(), 0u) << names;
    for (int i = 0; i < names; ++i) interner.intern("r" + std::to_string(i));
    interner.intern("kept");
    EXPECT_EQ(interner.size(), 0u) << names;
    interner.intern("kept");
    EXPECT_EQ(interner.size(), 1u) << names;
  }
}

TEST(InternerTest, StoresFromTheSecondSightingAndTrimsSafely) {
  StringInterner interner(256);
  const ImmutableString first = interner.intern("abc");
  const ImmutableString second = interner.intern("abc");
  const ImmutableString third = interner.intern("abc");
  EXPECT_FALSE(first.same_cell(second));
  EXPECT_TRUE(second.same_cell(third));
  const std::string long_text(33, 'x');
  interner.intern(long_text);
  interner.intern(long_text);
  EXPECT_EQ(interner.size(), 1u);

  // Past its capacity the table keeps half of it: the entry just stored,
  // then those with the most holders, then the shortest, then the newest.
  // The size tells what is kept: a name stored again grows it.
  StringInterner small(8);
  std::vector<ImmutableString> held;
  for (const char* name : {"h1", "uuuuuu", "h2", "mmm", "s", "t", "nnn", "q"}) {
    small.intern(name);
    ImmutableString stored = small.intern(name);
    if (name[0] == 'h') held.push_back(std::move(stored));
  }
  ASSERT_EQ(small.size(), 8u);
  small.intern("z");
  small.intern("z");
  EXPECT_EQ(small.size(), 4u);
  for (const char* kept : {"h1", "h2", "q", "z"}) {
    small.intern(kept);
    EXPECT_EQ(small.size(), 4u) << kept;
  }
  // A dropped name is stored again by its next sightings. Its sighting
  // before the trim may have been forgotten (another name can take its
  // place among the remembered hashes, which are keyed per process), so
  // it is named twice.
  small.intern("t");
  small.intern("t");
  EXPECT_EQ(small.size(), 5u);
  // Trim after trim, a name just stored is shared by its next sighting
  // and the table stays within its capacity.
  for (int i = 0; i < 60; ++i) {
    const std::string name = "r" + std::to_string(i);
    small.intern(name);
    const ImmutableString stored = small.intern(name);
    EXPECT_TRUE(small.intern(name).same_cell(stored)) << name;
    EXPECT_LE(small.size(), 8u);
  }

  // Tiny capacities keep just the newest entry, and the call ends.
  for (std::size_t capacity : {1u, 2u, 3u}) {
    StringInterner tiny(capacity);
    for (int i = 0; i < 40; ++i) {
      const std::string name = "n" + std::to_string(i);
      tiny.intern(name);
      const ImmutableString stored = tiny.intern(name);
      EXPECT_EQ(stored.view(), name);
      EXPECT_LE(tiny.size(), capacity);
      EXPECT_TRUE(tiny.intern(name).same_cell(stored)) << capacity;
    }
  }
}

// A script whose names come and go stores a new name at nearly every
// statement: the table trims once for every half of its capacity stored,
// not every few names, at any capacity and however many names come.
TEST(InternerTest, TrimsOnceForEveryHalfOfItsCapacityStored) {
  for (const std::size_t capacity : {4u, 7u, 8u, 256u}) {
    for (const int names : {1, 3, 10, 50}) {
      StringInterner interner(capacity);
      std::size_t stored = 0;
      for (std::size_t i = 0; i < capacity * static_cast<std::size_t>(names); ++i) {
        const std::string name = "n" + std::to_string(i);
        const std::size_t before = interner.size();
        interner.intern(name);
        interner.intern(name);
        if (interner.size() != before) ++stored;
        ASSERT_LE(interner.size(), capacity);
      }
      const std::size_t room = capacity - capacity / 2 + 1;
      EXPECT_LE(interner.trims_for_testing(), stored / room + 1) << capacity << " " << names;
      EXPECT_GE(stored, capacity * static_cast<std::size_t>(names) / 2) << capacity << " " << names;
    }
  }
}

// The source name goes to the script's module too, unless the module is
// already shared (then it is read-only for its other holders).
TEST(CompileTest, SourceNamesTheLibrary) {
  Engine engine = Engine::for_scripts();
  auto ast = parse_script(engine, "fn f() { 1 }");
  ASSERT_TRUE(ast.has_value());
  set_source(*ast, "main.vesk");
  EXPECT_EQ(ast->source->str(), "main.vesk");
  EXPECT_EQ(ast->lib->module_id->str(), "main.vesk");
  set_source(*ast, "");
  EXPECT_FALSE(ast->source.has_value());
  EXPECT_FALSE(ast->lib->module_id.has_value());
  const std::shared_ptr<Module> held = ast->lib;
  set_source(*ast, "other.vesk");
  EXPECT_EQ(ast->source->str(), "other.vesk");
  EXPECT_FALSE(held->module_id.has_value());
  auto empty = parse_script(engine, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->body.empty());
  EXPECT_TRUE(empty->lib->is_empty());
  EXPECT_FALSE(has_functions(*empty));
}

TEST(CompileTest, ScriptFiles) {
  const std::string dir = ::testing::TempDir();
  const auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  Engine engine = Engine::for_scripts();
  const std::string shebang = write("shebang.vesk", "#!/usr/bin/env vesk\nfn f() {}\nlet x = ;");
  auto bad = compile_file(engine, shebang);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error()->message(), "Syntax error: Unexpected ';' (line 3, position 9)");

  const std::string good = write("good.vesk", "#!x\nfn f() { 1 }\nf()");
  auto ok = compile_file(engine, good);
  ASSERT_TRUE(ok.has_value()) << ok.error()->message();
  EXPECT_EQ(ok->source->str(), good);
  EXPECT_EQ(ok->lib->module_id->str(), good);
  EXPECT_EQ(stmt_position(ok->body[0]), Position(3, 1));
  auto only_shebang = compile_file(engine, write("only.vesk", "#!no line feed"));
  ASSERT_TRUE(only_shebang.has_value());
  EXPECT_TRUE(only_shebang->body.empty());

  struct Refused {
    std::string path;
    std::string message;
  };
  const Refused refused[] = {
      {dir + "/missing.vesk", "Cannot open script file '" + dir + "/missing.vesk': No such file or directory"},
      {dir, "Cannot read script file '" + dir + "': Is a directory"},
      {write("latin1.vesk", "let s = \"\xe9\";"),
       "Cannot read script file '" + dir + "/latin1.vesk': stream did not contain valid UTF-8"},
  };
  for (const Refused& r : refused) {
    auto e = compile_file(engine, r.path);
    ASSERT_FALSE(e.has_value()) << r.path;
    EXPECT_EQ(e.error()->kind, EvalErrorKind::ErrorSystem);
    EXPECT_EQ(e.error()->message(), r.message);
  }
}

}  // namespace
}  // namespace knotwarden::engine
