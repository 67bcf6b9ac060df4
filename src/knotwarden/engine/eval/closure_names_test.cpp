// Whether a function pointer is a closure's, wherever a script can ask or
// see it: `is_anonymous` in both call forms, the function metadata, and the
// failure of a call. The answer travels with the pointer through copies,
// containers, captures and curries, and never depends on how the pointer's
// generated name reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/parser/parser.hpp"

namespace knotwarden::engine {
namespace {

using testing::expect_same_as_general;
using testing::run_text;
using testing::use_general_path;

Engine closure_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

constexpr const char* kFunctions =
    "fn named(x) { x + 1 }\n"
    "fn bad(x) { x / 0 }\n"
    "fn bad2(a, x) { x / a }\n"
    "fn make(k) { |x| x + k }\n"
    "fn make_bad() { |x| x / 0 }\n"
    "fn id(v) { v }\n";

struct Maker {
  const char* expr;
  bool closure;
};

// `M` stands for the pointer's making; each carrier leaves it in `f`.
constexpr const char* kCarriers[] = {
    "let f = M;",
    "let f = [M][0];",
    "let f = #{g: M}.g;",
    "let f = id(M);",
    "let f = [0].map(|z| M)[0];",
    // f captured, so a shared cell, then given a pointer a closure made
    "let f = M; let h = || f; f = h.call();",
};

std::string replace_m(std::string text, const std::string& with) {
  for (std::size_t at = text.find('M'); at != std::string::npos; at = text.find('M', at + with.size())) {
    text.replace(at, 1, with);
  }
  return text;
}

// The body at the top level, or in a function's body (which sees none of
// the top level's variables, so it declares its own).
std::string placed(const std::string& body, bool in_function) {
  if (!in_function) return std::string(kFunctions) + "let k = 2;\n" + body;
  return std::string(kFunctions) + "fn probe() {\nlet k = 2;\n" + body + "\n}\nprobe()";
}

TEST(ClosureNamesTest, GeneratedPointersKnowWhetherTheyAreClosures) {
  const Maker makers[] = {
      {"|x| x + 1", true},
      {"|x| x + k", true},
      {"make(3)", true},
      {"(|x, y| x + y).curry(1)", true},
      {"(|| |x| x * 2).call()", true},
      {"Fn(\"named\")", false},
      {"Fn(\"named\").curry(1)", false},
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (const Maker& m : makers) {
      for (const char* carrier : kCarriers) {
        for (const bool in_function : {false, true}) {
          // A pointer in `h` is a closure's whatever `f` holds; asked
          // after `f`, so that a shared `f` is read as well.
          const std::string body = replace_m(carrier, m.expr) +
                                   "\nlet c = || 0;\n"
                                   "[f.is_anonymous, is_anonymous(f), f.name.starts_with(\"anon$\"), c.is_anonymous]";
          const std::string script = placed(body, in_function);
          const std::string a = m.closure ? "true" : "false";
          Engine fast = closure_engine(level);
          Engine general = closure_engine(level);
          use_general_path(general);
          EXPECT_EQ(run_text(fast, script), "value: [" + a + ", " + a + ", " + a + ", true]") << script;
          expect_same_as_general(fast, general, script.c_str());
        }
      }
    }
  }
}

TEST(ClosureNamesTest, TheMetadataMarksTheParsersClosuresOnly) {
  const std::string script = std::string(kFunctions) +
                             "let a = |x| x;\n"
                             "let b = |y| y + a.call(1);\n"
                             "let list = get_fn_metadata_list();\n"
                             "let names = list.filter(|m| !m.is_anonymous).map(|m| m.name);\n"
                             "names.sort();\n"
                             "[list.all(|m| m.is_anonymous == m.name.starts_with(\"anon$\")),\n"
                             " list.filter(|m| m.is_anonymous).len(), names]";
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    Engine engine = closure_engine(level);
    // The closures: the two in `make` and `make_bad`, `a`, `b` and the four
    // that ask the list.
    EXPECT_EQ(run_text(engine, script),
              "value: [true, 8, [\"bad\", \"bad2\", \"id\", \"make\", \"make_bad\", \"named\"]]");
  }
}

// A failure inside a called function names the function, or says that it was
// a closure's, on every road a pointer is called by.
TEST(ClosureNamesTest, GeneratedFailuresNameTheFunctionOrTheClosure) {
  const Maker makers[] = {
      {"|x| x / 0", true},
      {"make_bad()", true},
      {"(|x, y| y / 0).curry(1)", true},
      {"Fn(\"bad\")", false},
      {"Fn(\"bad2\").curry(0)", false},
  };
  // Each maker's pointer takes one argument more.
  const char* calls[] = {
      "f.call(1)",
      "call(f, 1)",
      "[1].map(f)",
      "f.curry(1).call()",
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (const Maker& m : makers) {
      for (const char* call : calls) {
        for (const bool in_function : {false, true}) {
          const std::string body = replace_m("let f = M;", m.expr) + "\n" + call;
          const std::string script = placed(body, in_function);
          Engine fast = closure_engine(level);
          Engine general = closure_engine(level);
          use_general_path(general);
          const std::string got = run_text(fast, script);
          const char* named = m.closure ? "in closure call" : "in call to function 'bad";
          const char* other = m.closure ? "in call to function 'bad" : "in closure call";
          EXPECT_NE(got.find(named), std::string::npos) << script << "\n" << got;
          EXPECT_EQ(got.find(other), std::string::npos) << script << "\n" << got;
          expect_same_as_general(fast, general, script.c_str());
        }
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine
