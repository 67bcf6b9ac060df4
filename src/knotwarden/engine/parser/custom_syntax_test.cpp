// Custom syntax: the parse a syntax's segment callback leads (the node it
// builds, what the callback is shown, the errors and their positions), and
// the golden scripts of tests/scripts/vesk/custom_syntax/, which run forms
// registered here at both optimization levels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/packages/testing/golden_cases.hpp"
#include "knotwarden/engine/parser/ast_dump.hpp"

namespace knotwarden::engine::custom_syntax_testing {

using SegmentResult = EngineResult<std::optional<ImmutableString>, ParseFailure>;

// The values of every input, in order.
EvalResult inputs_array(const EvalCallbackContext& ctx, std::span<const Expr> inputs, const Dynamic&) {
  Array out;
  for (const Expr& e : inputs) {
    auto v = eval_expression_tree(ctx, e);
    // The first input that fails ends the evaluation with its error; the inputs after it are not
    // evaluated.
    if (!v) return v;
    out.push_back(std::move(*v));
  }
  return Dynamic::from_array(std::move(out));
}

void add(Engine& engine, std::initializer_list<std::string_view> segments, bool scope_may_be_changed = false,
         decltype(CustomSyntaxDef::evaluate) evaluate = inputs_array) {
  const std::vector<std::string_view> list(segments);
  // A failed ASSERT returns from this helper only, so the calling test would go on without the
  // syntax.
  ASSERT_TRUE(engine.register_custom_syntax(list, scope_may_be_changed, std::move(evaluate)).has_value());
}

// A syntax led by its callback alone; the segments lists it was shown are
// kept in `seen`.
struct Recorded {
  std::vector<std::vector<std::string>> seen;
  // Runs parallel to `seen`: entry i of both comes from the same call of the callback.
  std::vector<std::string> look_aheads;
};

// Builds a syntax that answers the given segments in order and then ends. The record is shared
// because the callback, kept by the engine, fills it during the parse and the test reads it
// afterwards.
CustomSyntaxDef scripted(std::vector<std::string> answers, std::shared_ptr<Recorded> rec, bool look_ahead = false) {
  CustomSyntaxDef def;
  def.wants_look_ahead = look_ahead;
  def.next_segment = [answers = std::move(answers), rec](std::span<const ImmutableString> segs, std::string_view ahead,
                                                         Dynamic&) -> SegmentResult {
    // Copies the texts, since the span belongs to the caller and the test compares them after the
    // parse.
    std::vector<std::string> copy;
    for (const auto& s : segs) copy.push_back(s.str());
    rec->seen.push_back(copy);
    rec->look_aheads.emplace_back(ahead);
    // The step follows from how much has matched, not from a counter in the closure, so one
    // registration can serve several parses. The keyword is the first segment: with {"exec", "x"}
    // matched, step is 1 and the answer is answers[1].
    const std::size_t step = segs.size() - 1;
    // An empty optional tells the parser that the syntax is complete, so a parse that goes to the
    // end makes one call more than there are answers.
    if (step >= answers.size()) return std::optional<ImmutableString>();
    return std::optional<ImmutableString>(ImmutableString(answers[step]));
  };
  def.evaluate = inputs_array;
  return def;
}

// Folds kind, message and position into one string, so that a single comparison checks all three;
// the position is part of message().
std::string parse_error_text(Engine& engine, std::string_view script) {
  auto r = parse_script(engine, script);
  if (r) return "ok";
  return std::string(parse_error_kind_name(r.error().kind())) + ": " + r.error().message();
}

// Answers a reference into `ast`, which must outlive its use. The first statement has to be an
// expression statement; EXPECT_EQ reports a wrong expression kind but does not stop the cast below
// it.
const CustomExpr& first_custom(const Ast& ast) {
  const Expr& e = *ast.body.front().as<ExprStmtNode>().expr;
  EXPECT_EQ(e.kind(), ExprKind::Custom);
  return e.as<CustomExpr>();
}

std::vector<std::string> texts(const base::SmallVector<ImmutableString, 5>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.str());
  return out;
}

using Texts = std::vector<std::string>;

TEST(CustomSyntaxTest, TheCallbackLeadsTheParseAndSeesWhatMatched) {
  Engine engine = Engine::for_scripts();
  auto rec = std::make_shared<Recorded>();
  ASSERT_TRUE(engine.register_custom_syntax("exec", scripted({"$ident$", "=", "$expr$"}, rec)).has_value());
  auto ast = parse_script(engine, "exec x = 1 + 2");
  ASSERT_TRUE(ast.has_value()) << ast.error().message();
  const CustomExpr& c = first_custom(*ast);
  // The node keeps the markers as they were answered, while the callback is shown the matched
  // text: "$ident$" here is "x" in `seen`. "$expr$" stands for itself in both.
  EXPECT_EQ(texts(c.tokens), (Texts{"exec", "$ident$", "=", "$expr$"}));
  // The keyword and the literal "=" give no input, so the two inputs are the name and the
  // expression.
  ASSERT_EQ(c.inputs.size(), 2u);
  EXPECT_EQ(c.inputs[0].kind(), ExprKind::Variable);
  EXPECT_EQ(c.inputs[0].as<VariableNode>().name, "x");
  EXPECT_EQ(c.inputs[0].as<VariableNode>().index, 0u);
  EXPECT_EQ(c.inputs[0].pos(), Position(1, 6));
  EXPECT_EQ(c.inputs[1].kind(), ExprKind::FnCall);
  EXPECT_FALSE(c.self_terminated);
  // Four calls for three segments: the last one finds no answer left and ends the syntax.
  EXPECT_EQ(rec->seen, (std::vector<Texts>{{"exec"}, {"exec", "x"}, {"exec", "x", "="}, {"exec", "x", "=", "$expr$"}}));
  // Without look-ahead the callback is shown nothing.
  EXPECT_EQ(rec->look_aheads, (Texts{"", "", "", ""}));

  // The literal "=" is compared with the token after x, the "+" at column 8.
  EXPECT_EQ(parse_error_text(engine, "exec x + 1"),
            "MissingToken: Expecting '=' for 'exec' expression (line 1, position 8)");
}

// Checks which segments leave a token, which leave an input, and when the node counts as
// self-terminated. The cases show that a literal leaves only a token, that a variant marker leaves
// only an input, and that a raw run leaves a token but no input.
TEST(CustomSyntaxTest, NodeShapes) {
  struct Case {
    std::vector<std::string> answers;
    const char* script;
    Texts tokens;
    std::size_t inputs;
    // True in the cases that end in "$block$", "$func$" or ";". The "$inner$" case is false
    // although its text ends in a brace, because its opening brace was matched as a literal of its
    // own.
    bool self_terminated;
  };
  const Case cases[] = {
      // Complete at once: the keyword alone.
      {{}, "kw", {"kw"}, 0, false},
      // A variant marker ends the syntax and is its one input.
      {{"$$first", "never"}, "kw", {"kw"}, 1, false},
      // Raw characters: one "$raw$" in the tokens for a run of them.
      {{"$raw$", "$raw$", "$raw$"}, "kw ab", {"kw", "$raw$"}, 0, false},
      {{"$block$"}, "kw { 1 }", {"kw", "$block$"}, 1, true},
      {{"{", "$inner$"}, "kw { 1; 2 }", {"kw", "{", "$inner$"}, 1, false},
      {{"$func$"}, "kw |a| a", {"kw", "$func$"}, 1, true},
      {{"$func$"}, "kw { 5 }", {"kw", "$func$"}, 1, true},
      {{"$expr$", ";"}, "kw 1;", {"kw", "$expr$", ";"}, 1, true},
      {{"$token$"}, "kw", {"kw", "$token$"}, 1, false},
      {{"$symbol$", "$bool$", "$int$", "$float$", "$string$"},
       "kw += false 7 2.50 \"s\"",
       {"kw", "$symbol$", "$bool$", "$int$", "$float$", "$string$"},
       5,
       false},
  };
  for (const Case& c : cases) {
    // A new engine for each case, since every case registers its syntax under the same keyword.
    Engine engine = Engine::for_scripts();
    auto rec = std::make_shared<Recorded>();
    ASSERT_TRUE(engine.register_custom_syntax("kw", scripted(c.answers, rec)).has_value());
    auto ast = parse_script(engine, c.script);
    ASSERT_TRUE(ast.has_value()) << c.script << ": " << ast.error().message();
    const CustomExpr& node = first_custom(*ast);
    EXPECT_EQ(texts(node.tokens), c.tokens) << c.script;
    EXPECT_EQ(node.inputs.size(), c.inputs) << c.script;
    EXPECT_EQ(node.self_terminated, c.self_terminated) << c.script;
  }
}

TEST(CustomSyntaxTest, SegmentsHoldWhatTheMarkersMatched) {
  Engine engine = Engine::for_scripts();
  auto rec = std::make_shared<Recorded>();
  // Nine answers but ten segments at the end, counting the keyword. The two "$raw$" take the space
  // after `while` and then the "a", which leaves "b" for the last "$token$".
  ASSERT_TRUE(engine
                  .register_custom_syntax("kw", scripted({"$symbol$", "$bool$", "$int$", "$float$", "$string$",
                                                          "$token$", "$raw$", "$raw$", "$token$"},
                                                         rec))
                  .has_value());
  auto ast = parse_script(engine, "kw >>= true 0x10 2.50 \"s\" while ab");
  ASSERT_TRUE(ast.has_value()) << ast.error().message();
  // The float as written; the integer in decimal; the end of the script is
  // a token too.
  EXPECT_EQ(rec->seen.back(), (Texts{"kw", ">>=", "true", "16", "2.50", "s", "while", " ", "a", "b"}));
  const CustomExpr& c = first_custom(*ast);
  // The two raw characters share one "$raw$" here, while `seen` holds them apart as " " and "a".
  EXPECT_EQ(texts(c.tokens), (Texts{"kw", "$symbol$", "$bool$", "$int$", "$float$", "$string$", "$token$", "$raw$",
                                    "$token$"}));
  // Five typed markers give inputs 0 to 4, so `while` is input 5, and the raw characters between
  // the two "$token$" add none. "ab" starts at column 33 and its "a" went to "$raw$", which puts
  // input 6 at column 34.
  EXPECT_EQ(dump_expr(c.inputs[0]), "\">>=\" @ 1:4\n");
  EXPECT_EQ(dump_expr(c.inputs[5]), "\"while\" @ 1:27\n");
  EXPECT_EQ(dump_expr(c.inputs[6]), "\"b\" @ 1:34\n");

  // At the end of the script "$token$" takes the end itself.
  auto rec2 = std::make_shared<Recorded>();
  ASSERT_TRUE(engine.register_custom_syntax("end", scripted({"$token$"}, rec2)).has_value());
  ASSERT_TRUE(parse_script(engine, "end").has_value());
  // The end has a text of its own, so the callback can tell it from a token that was matched.
  EXPECT_EQ(rec2->seen.back(), (Texts{"end", "{EOF}"}));
}

TEST(CustomSyntaxTest, LookAheadShowsTheNextTokenAndTurnsRawIntoToken) {
  Engine engine = Engine::for_scripts();
  auto rec = std::make_shared<Recorded>();
  // Look-ahead has to read the next token before the callback is asked, so by the time "$raw$" is
  // answered its characters are already part of a token.
  ASSERT_TRUE(engine.register_custom_syntax("kw", scripted({"$raw$", "$raw$"}, rec, true)).has_value());
  auto ast = parse_script(engine, "kw abc 5");
  ASSERT_TRUE(ast.has_value()) << ast.error().message();
  // Three calls for two segments; the last call is shown the end of the script.
  EXPECT_EQ(rec->look_aheads, (Texts{"abc", "5", "{EOF}"}));
  EXPECT_EQ(rec->seen.back(), (Texts{"kw", "abc", "5"}));
  // Unlike raw characters, the tokens are not merged into one entry, and each gives an input.
  EXPECT_EQ(texts(first_custom(*ast).tokens), (Texts{"kw", "$token$", "$token$"}));
  EXPECT_EQ(first_custom(*ast).inputs.size(), 2u);
}

TEST(CustomSyntaxTest, RawAfterAWaitingTokenTakesTheToken) {
  // "$expr$" leaves the token after it read: its raw characters are gone.
  Engine engine = Engine::for_scripts();
  auto rec = std::make_shared<Recorded>();
  // The expression parser has to read "]" to know that the expression ended at 1. The first
  // "$raw$" gets that token whole; nothing waits after it, so the second reads the single
  // character "x".
  ASSERT_TRUE(engine.register_custom_syntax("kw", scripted({"$expr$", "$raw$", "$raw$"}, rec)).has_value());
  auto ast = parse_script(engine, "kw 1 ]x");
  ASSERT_TRUE(ast.has_value()) << ast.error().message();
  EXPECT_EQ(rec->seen.back(), (Texts{"kw", "$expr$", "]", "x"}));
  EXPECT_EQ(texts(first_custom(*ast).tokens), (Texts{"kw", "$expr$", "$token$", "$raw$"}));
  // The end of the script ends the syntax, waiting or not.
  auto rec2 = std::make_shared<Recorded>();
  ASSERT_TRUE(engine.register_custom_syntax("kw2", scripted({"$expr$", "$raw$", "never"}, rec2)).has_value());
  ASSERT_TRUE(parse_script(engine, "kw2 1").has_value());
  // The calls are those with {"kw2"} and {"kw2", "$expr$"}. The "$raw$" answered to the second
  // meets the end, which closes the syntax without asking for "never".
  EXPECT_EQ(rec2->seen.size(), 2u);
  auto rec3 = std::make_shared<Recorded>();
  ASSERT_TRUE(engine.register_custom_syntax("kw3", scripted({"$raw$", "$raw$", "never"}, rec3)).has_value());
  ASSERT_TRUE(parse_script(engine, "kw3 ").has_value());
  // Here no token waits: the first "$raw$" takes the space after the keyword, and the second finds
  // the end and closes the syntax.
  EXPECT_EQ(rec3->seen.back(), (Texts{"kw3", " "}));
}

// Each case gives the callback's answers, a script, and the exact text expected from
// parse_error_text(), "ok" if it parses. A segment that finds the end of the script reports the
// place just past the text, so "kw" alone fails at position 3.
TEST(CustomSyntaxTest, Errors) {
  struct Case {
    std::vector<std::string> answers;
    const char* script;
    const char* error;
  };
  // In the "kw 1 kw 2" case the syntax itself succeeds; the error comes from the statement around
  // it, at the second keyword in column 6.
  const Case cases[] = {
      {{"$symbol$"}, "kw", "MissingSymbol: Expecting a symbol (line 1, position 3)"},
      {{"$symbol$"}, "kw x", "MissingSymbol: Expecting a symbol (line 1, position 4)"},
      {{"end"}, "kw", "MissingToken: Expecting 'end' for 'kw' expression (line 1, position 3)"},
      {{"$bool$"}, "kw 1", "MissingSymbol: Expecting 'true' or 'false' (line 1, position 4)"},
      {{"$int$"}, "kw 1.5", "MissingSymbol: Expecting an integer number (line 1, position 4)"},
      {{"$float$"}, "kw 1", "MissingSymbol: Expecting a floating-point number (line 1, position 4)"},
      {{"$string$"}, "kw x", "MissingSymbol: Expecting a string (line 1, position 4)"},
      {{"$func$"}, "kw 5", "MissingSymbol: Expecting '{' or '|' (line 1, position 4)"},
      {{"$ident$"}, "kw 5", "VariableExpected: Expecting name of a variable (line 1, position 4)"},
      {{"$token$"}, "kw \"open", "BadInput: Open string is not terminated (line 1, position 4)"},
      {{"$block$"}, "kw 5", "MissingToken: Expecting '{' to start a statement block (line 1, position 4)"},
      {{"$expr$"}, "kw 1 kw 2", "MissingToken: Expecting ';' to terminate this statement (line 1, position 6)"},
      {{"$expr$"}, "kw ((((1))))", "ok"},
      // Two dollar signs alone are a literal segment, which no token matches.
      {{"$$"}, "kw $$", "MissingToken: Expecting '$$' for 'kw' expression (line 1, position 4)"},
  };
  for (const Case& c : cases) {
    Engine engine = Engine::for_scripts();
    ASSERT_TRUE(engine.register_custom_syntax("kw", scripted(c.answers, std::make_shared<Recorded>())).has_value());
    EXPECT_EQ(parse_error_text(engine, c.script), c.error) << c.script;
  }
  // A syntax ending in a block needs no ";" before the next statement.
  Engine engine = Engine::for_scripts();
  ASSERT_TRUE(engine.register_custom_syntax("kw", scripted({"$block$"}, std::make_shared<Recorded>())).has_value());
  // The same layout as "kw 1 kw 2" above, but a node ending in "$block$" is self-terminated and so
  // closes its statement.
  EXPECT_EQ(parse_error_text(engine, "kw {} kw {} 1"), "ok");
}

TEST(CustomSyntaxTest, CallbackErrorsAreReportedAtTheLookAheadToken) {
  for (const bool look_ahead : {true, false}) {
    Engine engine = Engine::for_scripts();
    CustomSyntaxDef def;
    def.wants_look_ahead = look_ahead;
    def.next_segment = [](std::span<const ImmutableString>, std::string_view, Dynamic&) -> SegmentResult {
      // The position 9:9 does not appear in either expected text: the parser puts its own in its
      // place, so a callback need not know where it is.
      return std::unexpected(make_parse_error(parse_error_with(ParseError::Kind::ExprExpected, "a wish"), Position(9, 9)));
    };
    ASSERT_TRUE(engine.register_custom_syntax("kw", std::move(def)).has_value());
    // The keyword starts at column 4 and `wish` at column 9. With look-ahead the error is placed
    // at the token shown to the callback, without it at the keyword.
    EXPECT_EQ(parse_error_text(engine, "1; kw   wish"),
              look_ahead ? "ExprExpected: Expecting a wish expression (line 1, position 9)"
                         : "ExprExpected: Expecting a wish expression (line 1, position 4)");
  }
}

TEST(CustomSyntaxTest, DepthIsCheckedAtTheKeywordAtEveryStep) {
  Engine engine = Engine::for_scripts();
  // The limit is applied when a script is parsed, so changing it between parses, as below, needs
  // no new registration.
  engine.depth_limit = 10;
  add(engine, {"wrap", "$expr$"});
  add(engine, {"many", "$int$", "$int$", "$int$", "$int$", "$int$", "$int$"});
  // Each `wrap` parses the next one as its "$expr$", so the depth grows with the nesting. Two fit
  // within 10; with three, the innermost expression, the 1 at column 16, goes past it.
  EXPECT_EQ(parse_error_text(engine, "wrap wrap 1"), "ok");
  EXPECT_EQ(parse_error_text(engine, "wrap wrap wrap 1"),
            "ExprTooDeep: Expression exceeds maximum complexity (line 1, position 16)");
  // Segments that parse nothing nested go no deeper than the keyword,
  // however many there are.
  engine.depth_limit = 4;
  // Six segments pass at a limit that a single nested expression exceeds, which shows that steps
  // of one syntax do not add up.
  EXPECT_EQ(parse_error_text(engine, "many 1 2 3 4 5 6"), "ok");
  EXPECT_EQ(parse_error_text(engine, "wrap 1"), "ExprTooDeep: Expression exceeds maximum complexity (line 1, position 6)");
}

TEST(CustomSyntaxTest, ScopeChangingSyntaxHidesSlotsBelowIt) {
  Engine engine = Engine::for_scripts();
  // The two syntaxes differ only in scope_may_be_changed, so any difference between the dumps
  // comes from that flag.
  add(engine, {"plain"});
  add(engine, {"changes"}, true);
  auto kept = parse_script(engine, "let a = 1; plain; a");
  ASSERT_TRUE(kept.has_value());
  // The slot numbers after the name show that the parser resolved `a` to a place in the scope.
  EXPECT_NE(dump_ast(*kept).find("Variable(a #1 #1)"), std::string::npos) << dump_ast(*kept);
  auto hidden = parse_script(engine, "let a = 1; changes; a");
  ASSERT_TRUE(hidden.has_value());
  // No slot numbers: `a` is left to be found by name when the script runs. The syntax may have
  // pushed variables by then, and a slot counted at parse time could point at a different one.
  EXPECT_NE(dump_ast(*hidden).find("Variable(a)"), std::string::npos) << dump_ast(*hidden);
  EXPECT_TRUE(first_custom(*parse_script(engine, "changes")).scope_may_be_changed);
  // Past such a syntax, the parse cannot tell whether a declaration
  // shadows a name: its node says so, rather than guessing either way.
  auto after = parse_script(engine, "let a = 1; changes; let a = 2; let b = 3;");
  ASSERT_TRUE(after.has_value());
  std::vector<Shadowing> shadowing;
  for (const Stmt& st : after->body) {
    if (st.kind() == StmtKind::Var) shadowing.push_back(st.as<VarNode>().shadowing);
  }
  // The first `a` comes before the syntax, so the parser knows it shadows nothing. `b` is Unknown
  // although the script declares no other `b`, because the syntax may have pushed one.
  EXPECT_EQ(shadowing, (std::vector<Shadowing>{Shadowing::No, Shadowing::Unknown, Shadowing::Unknown}));
}

TEST(CustomSyntaxTest, KeywordsAndRegistration) {
  Engine engine = Engine::for_scripts();
  // A keyword of the language or a symbol becomes a custom keyword.
  add(engine, {"while", "$int$"});
  add(engine, {"#", "$ident$"});
  // inputs_array wraps the inputs of each use in an array: `while 3` gives [3], and `# y`
  // evaluates the variable y, giving [5].
  EXPECT_EQ(testing::run_text(engine, "let y = 5; [while 3, # y]"), "value: [[3], [5]]");
  // A property name is a name, a custom syntax's keyword or not.
  const std::vector<std::string_view> bad_markers[] = {
      {"kw", "$exp$"}, {"kw", "$$end", "more"}, {"$expr$"}, {""}, {"kw", ""},
  };
  // Registration is expected to fail for every list, so one engine can serve them all. The lists
  // hold an unknown marker, a variant marker in a fixed list, a marker in the keyword's place, an
  // empty keyword and an empty segment.
  for (const auto& segs : bad_markers) {
    auto r = engine.register_custom_syntax(segs, false, inputs_array);
    ASSERT_FALSE(r.has_value()) << segs.front();
    EXPECT_EQ(r.error().kind(), ParseError::Kind::BadInput);
  }
}

TEST(CustomSyntaxTest, RunTimeChecks) {
  // A tree of a syntax the running engine does not have.
  Engine with = Engine::for_scripts();
  add(with, {"kw", "$int$"});
  // The tree holds the tokens of the syntax, not its evaluate function, so running it depends on
  // what the running engine has registered.
  auto ast = compile(with, "kw 5");
  ASSERT_TRUE(ast.has_value());
  Engine without = Engine::for_scripts();
  auto r = run_ast(without, *ast);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->variant_name(), "ErrorCustomSyntax");
  // After the prefix the message lists the node's tokens, markers included, not the text of the
  // script.
  EXPECT_EQ(r.error()->message(), "Invalid custom syntax prefix: kw: kw $int$ (line 1, position 1)");

  // The result is held to the data limits at the start of the expression.
  Engine small = Engine::for_scripts(16);
  add(small, {"big", "$int$"}, false, [](const EvalCallbackContext&, std::span<const Expr> inputs, const Dynamic&) -> EvalResult {
    return Dynamic::from_string(std::string(static_cast<std::size_t>(inputs[0].int_value()), 'x'));
  });
  EXPECT_EQ(testing::run_text(small, "big 16"), "value: \"xxxxxxxxxxxxxxxx\"");
  EXPECT_EQ(testing::run_text(small, "let s = 1;\n  big 17"),
            "error: ErrorDataTooLarge: Length of string too large (line 2, position 3)");

  // Outside a syntax's evaluation nothing can be evaluated through a context.
  RunState state;
  VariableScope scope;
  // The null last member marks a context made outside any evaluation of a syntax, so even the
  // constant 1 below answers an error.
  const EvalCallbackContext bare{small, state, scope, nullptr};
  const Expr one = Expr::integer(1, Position(1, 1));
  EXPECT_FALSE(eval_expression_tree(bare, one).has_value());
}

// ---- golden scripts ----

// The forms the golden scripts use.
void register_golden_forms(Engine& engine) {
  // Declares a variable of the running scope: `let` in a form of its own.
  add(engine, {"set", "$ident$", "=", "$expr$"}, true,
      [](const EvalCallbackContext& ctx, std::span<const Expr> inputs, const Dynamic&) -> EvalResult {
        // The value is evaluated before the push, so an error leaves the scope as it was, and an
        // expression that uses the same name still reads the earlier variable. The "=" gives no
        // input, which makes the expression inputs[1].
        auto v = eval_expression_tree(ctx, inputs[1]);
        if (!v) return v;
        // inputs[0] is not evaluated: only its name is wanted. This push is why the form is
        // registered with scope_may_be_changed set.
        ctx.scope.push(inputs[0].as<VariableNode>().name, ValueAccess::Writable, std::move(*v));
        return Dynamic();
      });
  // Runs a block a fixed number of times.
  add(engine, {"repeat", "$int$", "$block$"}, false,
      [](const EvalCallbackContext& ctx, std::span<const Expr> inputs, const Dynamic&) -> EvalResult {
        Dynamic last;
        // The block is evaluated anew on each pass and the last value is the result. A count of 0
        // runs nothing and answers the default Dynamic; an error ends the loop at once.
        for (std::int64_t i = 0; i < inputs[0].int_value(); ++i) {
          auto v = eval_expression_tree(ctx, inputs[1]);
          if (!v) return v;
          last = std::move(*v);
        }
        return last;
      });
  add(engine, {"pick", "$bool$", "$expr$", "else", "$expr$"}, false,
      [](const EvalCallbackContext& ctx, std::span<const Expr> inputs, const Dynamic&) -> EvalResult {
        // The inputs are the flag, the first expression and the second; "else" gives none. Only
        // the chosen expression is evaluated, so the other one has no effects and cannot fail.
        return eval_expression_tree(ctx, inputs[inputs[0].bool_value() ? 1 : 2]);
      });
  // These four have no function of their own: inputs_array answers their inputs as an array, which
  // lets a golden script show what each marker produced.
  add(engine, {"make", "$func$"});
  add(engine, {"lit", "$bool$", "$int$", "$float$", "$string$"});
  add(engine, {"sym", "$symbol$", "$token$"});
  // The final ";" belongs to the form, so the node is self-terminated and needs no second one.
  add(engine, {"both", "$expr$", "and", "$expr$", ";"});
  add(engine, {"big", "$int$"}, false,
      [](const EvalCallbackContext&, std::span<const Expr> inputs, const Dynamic&) -> EvalResult {
        return Dynamic::from_string(std::string(static_cast<std::size_t>(inputs[0].int_value()), 'x'));
      });
  // Raw characters up to a ";", kept in the state.
  CustomSyntaxDef chars;
  chars.next_segment = [](std::span<const ImmutableString> segs, std::string_view, Dynamic& state) -> SegmentResult {
    // The first call shows the keyword alone, so there is nothing to append yet. Every later call
    // has one new character at the back.
    if (segs.size() > 1) {
      // Tested before appending, so the ";" is consumed but does not enter the text.
      if (segs.back() == ";") return std::optional<ImmutableString>();
      // The state is not yet a string when the first character arrives, so the text starts empty.
      // For `chars ab;` it grows to " ", " a" and " ab": the space after the keyword is a raw
      // character too.
      std::string text = state.tag() == DynamicTag::Str ? state.as_string().str() : "";
      state = Dynamic::from_string(ImmutableString(text + segs.back().str()));
    }
    return std::optional<ImmutableString>(ImmutableString("$raw$"));
  };
  // Evaluation works from the state the parse left behind, as raw characters give no inputs to
  // read.
  chars.evaluate = [](const EvalCallbackContext&, std::span<const Expr>, const Dynamic& state) -> EvalResult { return state; };
  ASSERT_TRUE(engine.register_custom_syntax("chars", std::move(chars)).has_value());
  // Variants by look-ahead: `turn left` or `turn right`, ended by a marker.
  CustomSyntaxDef turn;
  turn.wants_look_ahead = true;
  turn.next_segment = [](std::span<const ImmutableString> segs, std::string_view ahead, Dynamic&) -> SegmentResult {
    // Two segments mean that the keyword and one variant have matched. The answer is then "$$left"
    // or "$$right", a marker that ends the syntax and becomes its one input, so the evaluation can
    // tell the variants apart.
    if (segs.size() == 2) return std::optional<ImmutableString>(ImmutableString("$$" + segs.back().str()));
    // Answers the waiting token itself as a literal segment, which the parser then matches against
    // that same token.
    if (ahead == "left" || ahead == "right") return std::optional<ImmutableString>(ImmutableString(ahead));
    // No position is given, since the parser reports a callback's error at a place of its own
    // choosing.
    return std::unexpected(make_parse_error(parse_error_with(ParseError::Kind::MissingToken, "left", "or 'right'"),
                                            Position::none()));
  };
  turn.evaluate = inputs_array;
  ASSERT_TRUE(engine.register_custom_syntax("turn", std::move(turn)).has_value());
}

std::string run_golden(const testing::GoldenCase& c, OptLevel level) {
  // A new engine for each case and level, so that no run can leave anything for the next.
  Engine engine = Engine::for_scripts();
  // The level is set before the script is compiled, since it decides how the compile treats the
  // tree.
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  register_golden_forms(engine);
  return testing::run_text(engine, c.script);
}

// The parameter is the name of one golden file, resolved against golden_dir() in the test.
class CustomSyntaxGoldenTest : public ::testing::TestWithParam<std::string> {};

std::filesystem::path golden_dir() { return std::filesystem::path(KW_VESK_SCRIPT_DIR) / "custom_syntax"; }

TEST_P(CustomSyntaxGoldenTest, CasesGiveTheirOutcomes) {
  const std::filesystem::path path = golden_dir() / GetParam();
  std::vector<testing::GoldenCase> cases = testing::read_golden_cases(path);
  // A file that yields no cases fails here; otherwise the loop would not run and the test would
  // pass unchecked.
  ASSERT_FALSE(cases.empty()) << path;
  // Only the presence of the variable counts, so even an empty value or "0" turns updating on.
  const bool update = std::getenv("KW_UPDATE_GOLDEN") != nullptr;
  for (testing::GoldenCase& c : cases) {
    const std::string got = run_golden(c, OptLevel::Basic);
    // When updating, the outcome at the Basic level becomes the new expectation instead of being
    // compared with the old one.
    if (update) c.expected = got;
    else EXPECT_EQ(got, c.expected) << GetParam() << ": " << c.name << "\n" << c.script;
    // Compared with `got`, not with the stored text, and in update mode as well: a difference
    // between the two levels is reported even while the expectations are being rewritten.
    EXPECT_EQ(run_golden(c, OptLevel::Off), got) << GetParam() << ": " << c.name << " without optimizing\n" << c.script;
  }
  // Written once, after all cases have run. The EXPECT checks above do not stop the test, so the
  // file is written even if the levels differed.
  if (update) testing::write_golden_cases(path, cases);
}

// Makes one test for each name golden_files() finds, so another golden file needs no code here.
// The last argument derives each test's name from its file.
INSTANTIATE_TEST_SUITE_P(Files, CustomSyntaxGoldenTest, ::testing::ValuesIn(testing::golden_files(golden_dir())),
                         [](const auto& info) { return testing::golden_test_name(info.param); });

}  // namespace knotwarden::engine::custom_syntax_testing
