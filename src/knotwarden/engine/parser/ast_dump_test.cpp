#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/parser/ast_dump.hpp"
#include "knotwarden/engine/parser/parser.hpp"

namespace knotwarden::engine {
namespace {

// The dump of a script's tree, with generated closure names (which carry a
// process-keyed hash) replaced by "anon$#".
std::string dump(std::string_view script) {
  Engine engine = Engine::for_scripts();
  auto r = parse_script(engine, script);
  if (!r) return "error: " + r.error().message();
  std::string text = dump_ast(*r);
  for (std::size_t at = text.find("anon$"); at != std::string::npos; at = text.find("anon$", at + 1)) {
    text.replace(at + 5, 16, "#");
  }
  return text;
}

TEST(AstDumpTest, TraversalChain) {
  EXPECT_EQ(dump("g.v().has_label(\"software\").out(\"created\").count()"),
            "Expr @ 1:1\n"
            "  Dot @ 1:2\n"
            "    Variable(g) @ 1:1\n"
            "    Dot @ 1:6\n"
            "      MethodCall FnCallExpr \"v\" @ 1:3\n"
            "      Dot @ 1:28\n"
            "        MethodCall FnCallExpr \"has_label\" @ 1:7\n"
            "          \"software\" @ 1:17\n"
            "        Dot @ 1:43\n"
            "          MethodCall FnCallExpr \"out\" @ 1:29\n"
            "            \"created\" @ 1:33\n"
            "          MethodCall FnCallExpr \"count\" @ 1:44\n");
}

TEST(AstDumpTest, ClosureWithCaptures) {
  EXPECT_EQ(dump("let y = 2;\nlet f = |x| x + y;"),
            "fn anon$#(y, x)\n"
            "  Block @ 2:15\n"
            "    Expr @ 2:15\n"
            "      FnCall FnCallExpr \"+\" @ 2:15\n"
            "        op_token: Plus\n"
            "        Variable(x #1 #1) @ 2:13\n"
            "        Variable(y) @ 2:17\n"
            "Var \"y\" @ 1:5 @ 1:1\n"
            "  2 @ 1:9\n"
            "Var \"f\" @ 2:5 @ 2:1\n"
            "  ExprStmtBlock @ 2:9\n"
            "    Share \"y\" @ 2:17 #1\n"
            "    Expr @ 2:9\n"
            "      FnCall FnCallExpr \"curry\" @ 2:9\n"
            "        DynamicConstant Fn*(\"anon$#\") @ 2:9\n"
            "        Variable(y #1 #1) @ 2:17\n");
}

TEST(AstDumpTest, Switch) {
  EXPECT_EQ(dump("switch x { 1 | 2 => \"a\", 3..=5 if y => { \"b\" } _ => () }"),
            "Switch @ 1:1\n"
            "  Variable(x) @ 1:8\n"
            "  case 0 (2 values)\n"
            "    ExprStmtBlock @ 1:21\n"
            "      Expr @ 1:21\n"
            "        \"a\" @ 1:21\n"
            "  case 1 (1 values) 3..=5 => 1\n"
            "    if\n"
            "      Variable(y) @ 1:35\n"
            "    ExprStmtBlock @ 1:40-46\n"
            "      Expr @ 1:42\n"
            "        \"b\" @ 1:42\n"
            "  case 2 default\n"
            "    ExprStmtBlock @ 1:53\n"
            "      Expr @ 1:53\n"
            "        () @ 1:53\n");
}

// A switch of many arms, of literals and of ranges, dumps each arm's values
// and ranges from one pass over the cases (once a pass for every arm).
TEST(AstDumpTest, ASwitchOfManyArmsDumpsEachArmWithItsOwn) {
  constexpr int kArms = 100000;
  std::string script = "switch x { ";
  for (int i = 0; i < kArms; ++i) {
    const std::string n = std::to_string(i);
    // (Ranges after every literal, as the parser takes them.)
    script += (i < kArms / 2 ? n : std::to_string(i * 1000) + "..=" + std::to_string(i * 1000 + 500)) + " => " + n +
              ", ";
  }
  script += "_ => 0 }";
  const std::string text = dump(script);
  std::size_t arms = 0;
  for (std::size_t at = text.find("\n  case "); at != std::string::npos; at = text.find("\n  case ", at + 1)) ++arms;
  EXPECT_EQ(arms, std::size_t{kArms} + 1);
  EXPECT_NE(text.find("\n  case 49999 (1 values)\n"), std::string::npos);
  EXPECT_NE(text.find("\n  case 99999 (1 values) 99999000..=99999500 => 99999\n"), std::string::npos);
  EXPECT_NE(text.find("\n  case 100000 default\n"), std::string::npos);
}

TEST(AstDumpTest, OpAssignmentLoopsAndChains) {
  EXPECT_EQ(dump("let a = [1]; a[0] += 2; a.b.c = 3; loop { break; } do { } until a; x in xs; a?.b?[1]"),
            "Var \"a\" @ 1:5 @ 1:1\n"
            "  Array @ 1:9\n"
            "    1 @ 1:10\n"
            "Assignment OpAssignment += (PlusAssign, + Plus) @ 1:19\n"
            "  Index [BREAK] @ 1:15\n"
            "    Variable(a #1 #1) @ 1:14\n"
            "    0 @ 1:16\n"
            "  2 @ 1:22\n"
            "Assignment = @ 1:31\n"
            "  Dot @ 1:26\n"
            "    Variable(a #1 #1) @ 1:25\n"
            "    Dot @ 1:28\n"
            "      Property(b) @ 1:27\n"
            "      Property(c) @ 1:29\n"
            "  3 @ 1:33\n"
            "While @ 1:36\n"
            "  () @ none\n"
            "  Block @ 1:41-50\n"
            "    BreakLoop [BREAK] @ 1:43\n"
            "Do [NEGATED] @ 1:52\n"
            "  Variable(a #1 #1) @ 1:65\n"
            "  Block @ 1:55-57\n"
            "Expr @ 1:70\n"
            "  FnCall FnCallExpr \"contains\" @ 1:70\n"
            "    Variable(xs) @ 1:73\n"
            "    Variable(x) @ 1:68\n"
            "Expr @ 1:77\n"
            "  Dot [NEGATED] @ 1:78\n"
            "    Variable(a #1 #1) @ 1:77\n"
            "    Index [NEGATED | BREAK] @ 1:81\n"
            "      Property(b) @ 1:80\n"
            "      1 @ 1:83\n");
}

// Every operator and op-assignment of a script gets a site number of its
// own, 1 to n over the whole script (functions and closures included), in
// whichever place and order the parser meets them: the run keeps each
// site's answer in the slot of its number.
TEST(AstDumpTest, EveryOperatorAndOpAssignmentHasASiteOfItsOwn) {
  // A statement and the sites it holds.
  const std::pair<const char*, int> statements[] = {
      {"x + y;", 1},       {"x - y * z;", 2},         {"!(x < y);", 1},          {"-(x % y);", 1},
      {"x in y;", 0},      {"x == y || y != z;", 2},  {"`${x + y}`;", 1},        {"f(x ** y, x | y);", 2},
      {"x += y;", 1},      {"a[x] -= y + z;", 2},     {"m.k *= y;", 1},          {"x = y;", 0},
      {"m.k.j <<= y;", 1}, {"let w = [x & y];", 1},   {"return #{k: x ^ y};", 1},
  };
  // A place around the statement: the text before and after it (a
  // function's name made its own at the '#').
  const std::pair<const char*, const char*> places[] = {
      {"", ""},         {"fn g#(x, y, z) { ", " }"},  {"let c = |x| { ", " };"},
      {"for i in x { ", " }"}, {"if x { 1 } else { ", " }"}, {"switch x { 1 => { ", " }, _ => 0 };"},
      {"while x { { ", " } }"}};
  std::string script;
  int expected = 0;
  for (const auto& [before, after] : places) {
    for (const auto& [statement, n] : statements) {
      std::string head = before;
      if (const auto at = head.find('#'); at != std::string::npos) head.replace(at, 1, std::to_string(script.size()));
      script += head + statement + after + "\n";
      expected += n;
    }
  }
  std::vector<int> numbers(static_cast<std::size_t>(expected));
  std::iota(numbers.begin(), numbers.end(), 1);
  // As parsed, and as compiled (the optimizer's tree, which the run reads:
  // it drops some, and must number none twice).
  Engine engine = Engine::for_scripts();
  auto parsed = parse_script(engine, script);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message() << "\n" << script;
  auto compiled = compile(engine, script);
  ASSERT_TRUE(compiled.has_value()) << compiled.error()->message();
  for (const Ast* ast : {&*parsed, &*compiled}) {
    const std::string text = dump_ast(*ast, DumpOptions{.sites = true});
    std::vector<int> sites;
    for (std::size_t at = text.find("site: "); at != std::string::npos; at = text.find("site: ", at + 1)) {
      sites.push_back(std::stoi(text.substr(at + 6)));
    }
    std::sort(sites.begin(), sites.end());
    if (ast == &*parsed) {
      EXPECT_EQ(sites, numbers) << text;
    } else {
      EXPECT_EQ(std::adjacent_find(sites.begin(), sites.end()), sites.end()) << text;
      EXPECT_TRUE(std::includes(numbers.begin(), numbers.end(), sites.begin(), sites.end())) << text;
    }
  }
}

TEST(AstDumpTest, OperatorPrecedence) {
  struct Case {
    const char* script;
    const char* tree;
  };
  // Operator calls only, one line per node: the shape is what matters here.
  const Case cases[] = {
      {"1 + 2 * 3", "+(1, *(2, 3))"},
      {"a - b - c", "-(-(a, b), c)"},
      {"2 ** 3 ** 2", "**(2, **(3, 2))"},
      {"1 << 2 * 3", "*(<<(1, 2), 3)"},
      {"a < b == c < d", "==(<(a, b), <(c, d))"},
      {"a && b && c", "And(a, b, c)"},
      {"a || b && c", "Or(a, And(b, c))"},
      {"a ?? b ?? c", "Coalesce(a, b, c)"},
      {"x !in xs", "!(contains(xs, x))"},
      {"- 5", "-5"},
      {"- 1.5", "-1.5"},
      {"+x", "+(x)"},
      {"!true", "!(true)"},
      {"- -9223372036854775808", "9.223372036854776e18"},
  };
  for (const Case& c : cases) {
    Engine engine = Engine::for_scripts();
    auto r = parse_script(engine, c.script);
    ASSERT_TRUE(r.has_value()) << c.script;
    const auto shape = [](auto&& self, const Expr& e) -> std::string {
      switch (e.kind()) {
        case ExprKind::FnCall: {
          const FnCallExpr& call = e.as<FnCallExpr>();
          std::string out = call.name.str() + "(";
          for (std::size_t i = 0; i < call.args.size(); ++i) {
            out += (i > 0 ? ", " : "") + self(self, call.args[i]);
          }
          return out + ")";
        }
        case ExprKind::And:
        case ExprKind::Or:
        case ExprKind::Coalesce: {
          std::string out = e.kind() == ExprKind::And ? "And(" : e.kind() == ExprKind::Or ? "Or(" : "Coalesce(";
          const auto& items = e.as<ExprListNode>().items;
          for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + self(self, items[i]);
          return out + ")";
        }
        case ExprKind::Variable: return e.as<VariableNode>().name.str();
        case ExprKind::IntegerConstant: return std::to_string(e.int_value());
        case ExprKind::FloatConstant: return debug_float(e.float_value());
        case ExprKind::BoolConstant: return e.bool_value() ? "true" : "false";
        default: return "?";
      }
    };
    ASSERT_FALSE(r->body.empty()) << c.script;
    EXPECT_EQ(shape(shape, *r->body[0].as<ExprStmtNode>().expr), c.tree) << c.script;
  }
}

// A qualified name binds to the newest import of its alias, the module the
// run-time lookup finds too: a re-import shadows the older one.
TEST(AstDumpTest, QualifiedNamesBindToTheNewestImport) {
  EXPECT_EQ(dump("import \"a\" as m; import \"b\" as n; import \"c\" as m; m::f(); n::x"),
            "Import as \"m\" @ 1:15 @ 1:1\n"
            "  \"a\" @ 1:8\n"
            "Import as \"n\" @ 1:32 @ 1:18\n"
            "  \"b\" @ 1:25\n"
            "Import as \"m\" @ 1:49 @ 1:35\n"
            "  \"c\" @ 1:42\n"
            "Expr @ 1:55\n"
            "  FnCall FnCallExpr \"f\" in m #1 @ 1:55\n"
            "Expr @ 1:60\n"
            "  Variable(2 -> n::x) @ 1:60\n");
}

// A plain declaration (`let NAME = INTEGER;`) is read straight from the
// text when nothing could make its tokens mean otherwise; wrapping the
// system's mapper in one of the caller's own sends every script the general
// way, which must give the same tree, positions and errors, also where the
// plain reading gives up part-way (a comment, a non-ASCII character, a long
// digit run, an operator, the end of the text, the limits) and in the
// tokens read after it.
TEST(AstDumpTest, PlainDeclarationsReadAsTheGeneralWayReadsThem) {
  using Setup = void (*)(Engine&);
  struct Case {
    const char* script;
    Setup setup = nullptr;
  };
  const Setup no_shadowing = [](Engine& e) { e.options &= ~lang_options::kShadowingAllowed; };
  const Setup shallow = [](Engine& e) { e.depth_limit = 3; };
  const Setup keyword_x = [](Engine& e) { e.tokens.custom_keywords.emplace("x", 0); };
  const Setup blocked_eq = [](Engine& e) { e.tokens.blocked_symbols.insert("="); };
  const Case cases[] = {
      {"let x = 1;"},
      {"const y=2;let z =\t3 ;\f"},
      {"let a = 1;\nlet b = 2;\r\n  let c = 3;\n\n a + b + c"},
      {"let x = 1; let x = 2; x"},
      {"let x = 1; { let x = 2; let y = 3; x } x"},
      {"let x = 1; -1"},
      {"let x = 1;+ 2"},
      {"let x = 1; x.in"},
      {"let x = 007; x"},
      {"let x = 999999999999999999; x"},
      {"let x = 1234567890123456789; x"},
      {"let x = 92233720368547758070;"},
      {"fn f() { let a = 1; a } let b = 2; f()"},
      {"let f = || { let a = 1; a };"},
      {"let x = 1 /* c */; x"},
      {"let x = 1 // c\n; x"},
      {"let x = 1;// c\nx"},
      {"let x = /* c */ 1;"},
      {"let \xc3\xa9 = 1;"},
      {"let x = 1 \xc3\xa9;"},
      {"let x\xc3\xa9 = 1;"},
      {"let x = 1; \xc3\xa9"},
      {"let x = 1 + 2;"},
      {"let x = 1 2;"},
      {"let x = 1.5;"},
      {"let x = 1_000;"},
      {"let x = 0x10;"},
      {"let x = 1e3;"},
      {"let x = 1.foo();"},
      {"let x = -1;"},
      {"let x == 1;"},
      {"let x => 1;"},
      {"let x = 1"},
      {"let x = 1 "},
      {"let x = "},
      {"let x"},
      {"let x;"},
      {"let x = ;"},
      {"let 1 = 2;"},
      {"let if = 1;"},
      {"let is = 1;"},
      {"let _1 = 1;"},
      {"let __ = 1;"},
      {"let _a = 1;"},
      {"let x = x1;"},
      {"export let x = 1;"},
      {"let x = 1; let x = 2;", no_shadowing},
      {"let x = 1; { let x = 2; }", no_shadowing},
      {"let x = 1;", shallow},
      {"{ let x = 1; }", shallow},
      {"{ { let x = 1; } }", shallow},
      {"let x = 1;", keyword_x},
      {"let y = 1;", keyword_x},
      {"let x = 1;", blocked_eq},
      // Runs of them, read one after another, and every way a run ends.
      {"let a = 1; let b = 2; let c = 3; const d = 4; a + d"},
      {"let a = 1;\n\tlet b = 2;\r\n\nconst c = 3;\nc"},
      {"let a = 1; let b = 2;; let c = 3;"},
      {"let a = 1; let b = 2; letc = 3; lettuce"},
      {"let a = 1; let b = 2 let c = 3;"},
      {"let a = 1; let b = 2; let b = 3; let a = 4; a"},
      {"let a = 1; let b = 2; let a = 3;", no_shadowing},
      {"let a = 1; let b = 2; let c"},
      {"let a = 1; let b = 2; const"},
      {"let a = 1; let b = 2; let c = 1.5; let d = 4; d"},
      {"let a = 1; /* c */ let b = 2; let c = 3;"},
      {"let a = 1; let b = 2; }"},
      {"let a = 1; let b = 2; let if = 3;"},
      {"let a = 1; let b = 2; export let c = 3; let d = 4;"},
      {"let a = 1; let b = 2; fn f() { let c = 1; let d = 2; c } let e = 5; f()"},
      {"let a = 1; let b = 2; { let c = 3; let d = 4; } let e = 5;"},
      {"let a = 1; let b = 2;", shallow},
      {"let a = 1; let b = 2; let x = 3;", keyword_x},
  };
  for (const Case& c : cases) {
    Engine plain = Engine::for_scripts();
    Engine general = Engine::for_scripts();
    if (c.setup != nullptr) {
      c.setup(plain);
      c.setup(general);
    }
    general.tokens.token_mapper = [inner = general.tokens.token_mapper](Token t, Position p,
                                                                         const TokenizerState& s) {
      return inner(std::move(t), p, s);
    };
    const auto read = [](Engine& engine, std::string_view script) {
      auto r = parse_script(engine, script);
      return r ? dump_ast(*r) : "error: " + r.error().message();
    };
    EXPECT_EQ(read(plain, c.script), read(general, c.script)) << c.script;
  }
  EXPECT_EQ(dump("let x = 1;\n  const y=22 ;x"),
            "Var \"x\" @ 1:5 @ 1:1\n"
            "  1 @ 1:9\n"
            "Var \"y\" @ 2:9 [CONSTANT] @ 2:3\n"
            "  22 @ 2:11\n"
            "Expr @ 2:15\n"
            "  Variable(x #2 #2) @ 2:15\n");
}


// Whether each declaration shadows a name in scope, in the order they
// stand (blocks included), as the parser marks the nodes.
void collect_shadowing(const StmtBlock& block, std::string& out);
void collect_shadowing(const Stmt& s, std::string& out) {
  if (s.kind() == StmtKind::Var) {
    switch (s.as<VarNode>().shadowing) {
      case Shadowing::Yes: out += 'Y'; break;
      case Shadowing::No: out += 'N'; break;
      case Shadowing::Unknown: out += '?'; break;
    }
  } else if (s.kind() == StmtKind::Block) {
    collect_shadowing(s.as<BlockNode>().block, out);
  }
}
void collect_shadowing(const StmtBlock& block, std::string& out) {
  for (const Stmt& s : block.statements) collect_shadowing(s, out);
}

// A declaration's node says whether it shadows a name in scope: decided
// once by the parser, the same way on both readings of a declaration (the
// general one is forced by wrapping the system's mapper), in a run of
// declarations, in blocks, after a name's block has closed, and for a name
// exported or declared without a value.
TEST(AstDumpTest, DeclarationsCarryWhetherTheyShadow) {
  struct Case {
    const char* script;
    const char* shadowing;  // Y, N or ? per declaration, in order
  };
  const Case cases[] = {
      {"let x = 1;", "N"},
      {"let x = 1; let x = 2;", "NY"},
      {"let a = 1; let b = 2; let a = 3; let c = 4; let b = 5;", "NNYNY"},
      {"let x = 1; { let x = 2; let y = 3; }", "NYN"},
      {"{ let x = 1; } let x = 2; { let x = 3; }", "NNY"},
      {"let x; let x = 1.5; const x = 2;", "NYY"},
      {"let x = 1; export let x = 2; let x = 3;", "NYY"},
      {"let x = 1;\n{\n  let y = x;\n  { let x = 2; }\n}", "NNY"},
  };
  for (const Case& c : cases) {
    for (const bool general : {false, true}) {
      Engine engine = Engine::for_scripts();
      if (general) {
        engine.tokens.token_mapper = [inner = engine.tokens.token_mapper](Token t, Position p,
                                                                          const TokenizerState& s) {
          return inner(std::move(t), p, s);
        };
      }
      auto r = parse_script(engine, c.script);
      ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error().message();
      std::string got;
      for (const Stmt& s : r->body) collect_shadowing(s, got);
      EXPECT_EQ(got, c.shadowing) << c.script << (general ? " (general reading)" : "");
    }
  }
}

// A call keeps only its operator's kind; a custom operator written with a
// symbol still shows its text, which the call's name carries, and stays apart
// from the built-in operator of the same symbol.
TEST(AstDumpTest, CustomSymbolOperatorKeepsItsText) {
  Engine custom = Engine::for_scripts();
  custom.tokens.custom_keywords.emplace("^", 140);
  const auto r = parse_script(custom, "1 ^ 2");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string text = dump_ast(*r);
  EXPECT_NE(text.find("op_token: Custom(\"^\")"), std::string::npos) << text;
  EXPECT_NE(dump("1 ^ 2"), text);
  EXPECT_NE(dump("1 ^ 2").find("op_token: XOr"), std::string::npos) << dump("1 ^ 2");
}

}  // namespace
}  // namespace knotwarden::engine
