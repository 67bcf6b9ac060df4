/*
 * Checks how type names are shown, from the plain lookup tables up to scripts and error messages.
 * The first two tests are tables of texts and need no engine. The others each build their own
 * engine and add modules to it step by step, so their later expectations depend on the modules
 * added earlier and the order of the lines matters.
 */
#include "knotwarden/engine/func/type_name.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

// The rows cover trimming, full paths found in the table, and names found only once "vesk::" is
// dropped. The StepRange row without a closing '>' misses the range rule, so it loses just the
// prefix and the rest comes back as it is.
TEST(TypeNameTest, ShortNames) {
  struct Case {
    const char* internal;
    const char* shown;
  };
  const Case cases[] = {
      {" INT ", "i64"},
      {"FLOAT", "f64"},
      {"vesk::Array", "array"},
      {"vesk::types::immutable_string::ImmutableString", "string"},
      {"&str", "string"},
      {"vesk::types::fn_ptr::FnPtr", "Fn"},
      {"Instant", "timestamp"},
      {"InclusiveRange", "range="},
      {"core::ops::range::Range<i64>", "range"},
      {"core::ops::range::RangeInclusive<i64>", "range="},
      {"vesk::packages::iter_basic::StepRange<i64>", "range"},
      {"vesk::packages::iter_basic::StepRange<i64", "packages::iter_basic::StepRange<i64"},
      {"vesk::packages::iter_basic::CharsStream", "range"},
      {"MyType", "MyType"},
      {"vesk::MyType", "MyType"},
      {"i64", "i64"},
      {"", ""},
  };
  // Prints the input with a failure, since the line number is the same for every row.
  for (const Case& c : cases) EXPECT_EQ(short_type_name(c.internal), c.shown) << c.internal;
}

// Global modules answer first, in order; then static modules by name; the
// built-in names last.
TEST(TypeNameTest, SignatureTypes) {
  // The is_return flag decides the "()" rows: empty as a return type, kept as a parameter. "&mut
  // Foo" with two blanks loses one because the formatted rest "Foo" differs from " Foo", and "
  // vesk:: vesk::FLOAT " needs a trim after each dropped prefix.
  struct Row {
    const char* text;
    bool is_return;
    const char* expected;
  };
  const Row rows[] = {
      {"()", true, ""},
      {"()", false, "()"},
      {"  ", false, ""},
      {"INT", false, "i64"},
      {" vesk:: vesk::FLOAT ", false, "f64"},
      {"&mut INT", false, "&mut i64"},
      {"&mut Foo", false, "&mut Foo"},
      {"&mut  Foo", false, "&mut Foo"},
      {"Range<INT>", false, "Range<i64>"},
      {"RangeInclusive<INT>", true, "RangeInclusive<i64>"},
      {"ExclusiveRange", false, "Range<i64>"},
      {"InclusiveRange", false, "RangeInclusive<i64>"},
      {"VeskResult", true, "Result<Dynamic, Box<EvalAltResult>>"},
      {"VeskResultOf<bool >", true, "Result<bool, Box<EvalAltResult>>"},
      {"Result<INT, Box<EvalAltResult>>", true, "Result<i64, Box<EvalAltResult>>"},
      {"VeskResultOf<Range<INT>>", true, "Result<Range<i64>, Box<EvalAltResult>>"},
      {"Array", false, "Array"},
      {"Range<>", false, "Range<>"},
      {"MyType", true, "MyType"},
  };
  for (const Row& r : rows) EXPECT_EQ(format_type_name(r.text, r.is_return), r.expected) << r.text;
}

TEST(TypeNameTest, RegisteredNamesComeFromModules) {
  Engine engine = Engine::for_scripts();
  EXPECT_EQ(registered_type_name(engine, "INT"), "i64");

  // Builds a module that registers a single type, so the shown name tells which module answered.
  auto named = [](std::string internal, std::string shown) {
    auto m = std::make_shared<Module>();
    m->set_custom_type(std::move(internal), std::move(shown));
    return m;
  };
  // "b" goes in before "a", so the answer "from a" shows that static modules are asked by name and
  // not by insertion.
  engine.static_module_table.edit()["b"] = named("Vertex", "from b");
  engine.static_module_table.edit()["a"] = named("Vertex", "from a");
  EXPECT_EQ(registered_type_name(engine, "Vertex"), "from a");
  // The empty module makes the lookup go past a global module that does not know the type. The
  // next one then wins over both the static modules and the later global one.
  engine.global_modules.push_back(std::make_shared<Module>());
  engine.global_modules.push_back(named("Vertex", "global"));
  engine.global_modules.push_back(named("Vertex", "later global"));
  EXPECT_EQ(registered_type_name(engine, "Vertex"), "global");
  // The same lookup gave "i64" at the start of the test, so this shows a registration overriding
  // the built-in table.
  engine.global_modules.push_back(named("INT", "integer"));
  EXPECT_EQ(registered_type_name(engine, "INT"), "integer");
  EXPECT_EQ(registered_type_name(engine, "vertex"), "vertex");  // exact bytes only
}

// type_of answers the registered name, and a method bound to a type is
// found under the name the type is shown by.
TEST(TypeNameTest, ScriptsSeeRegisteredNames) {
  Engine engine = Engine::for_scripts();
  // Runs before any type is registered, to fix the built-in answers that the next table changes.
  testing::check_table(engine, {
                                   {"type_of(1..3)", "value: \"range\""},
                                   {"type_of(1..=3)", "value: \"range=\""},
                                   {"type_of(\"s\")", "value: \"string\""},
                               });
  auto m = std::make_shared<Module>();
  m->set_custom_type("core::ops::range::Range<i64>", "span");
  // The engine shares this module with the test, so the name set on m after this line is seen by
  // the engine too.
  engine.global_modules.push_back(m);
  // The method is bound to "span" and called on a range value, so the call succeeds only if the
  // value's type is looked up by its registered name.
  testing::check_table(engine, {
                                   {"type_of(1..3)", "value: \"span\""},
                                   {"fn \"span\".twice() { 2 } let r = 1..3; r.twice()", "value: 2"},
                               });
  // A generic text that is exactly an internal name shows the registered
  // name, an integer's digits too, in every way a value becomes text.
  m->set_custom_type("42", "answer");
  // Pushed after m, so m is still asked first in the module order.
  engine.global_modules.push_back(thread_standard_module());
  // 42 is written in four ways and each must give the registered name, while numbers without a
  // registration keep their digits. The smallest integer is written as a subtraction because
  // 9223372036854775808 does not fit a signed 64-bit integer.
  testing::check_table(engine, {
                                   {"[to_string(42), to_debug(42), 42.to_string(), `${42}`]",
                                    "value: [\"answer\", \"answer\", \"answer\", \"answer\"]"},
                                   {"[to_string(43), to_debug(-7), to_string(-9223372036854775807 - 1)]",
                                    "value: [\"43\", \"-7\", \"-9223372036854775808\"]"},
                               });
}

TEST(TypeNameTest, MismatchErrorsNameTheExpectedTypeAsRegistered) {
  Engine engine = Engine::for_scripts();
  // A real position adds the line and column to the message; the default Position() used in other
  // rows leaves them out.
  const Position at(2, 4);
  struct Case {
    EvalError error;
    const char* message;
  };
  // Most rows pass the actual type as text to be shown unchanged. The shared float must be named
  // "f64" in spite of the sharing, and the internal range name must come out as "range".
  Case plain[] = {
      {make_type_mismatch_for_string(engine, "i64", at), "Data type incorrect: i64 (expecting string) (line 2, position 4)"},
      {make_type_mismatch_for_fn_ptr(engine, "map", at), "Data type incorrect: map (expecting Fn) (line 2, position 4)"},
      {make_type_mismatch_for_bool(engine, "()", at), "Data type incorrect: () (expecting bool) (line 2, position 4)"},
      {make_type_mismatch_for_int(engine, "f64", Position()), "Data type incorrect: f64 (expecting i64)"},
      {string_mismatch_for_value(engine, Dynamic::into_shared(Dynamic::from_float(1)), Position()),
       "Data type incorrect: f64 (expecting string)"},
      {fn_ptr_mismatch_for_type(engine, "core::ops::range::Range<i64>", Position()),
       "Data type incorrect: range (expecting Fn)"},
  };
  for (Case& c : plain) {
    EXPECT_EQ(c.error->kind, EvalErrorKind::ErrorMismatchDataType);
    EXPECT_EQ(c.error->message(), c.message);
  }
  auto m = std::make_shared<Module>();
  // Registered under "i64" because that is the name the integer error looks up; an entry for "INT"
  // would not change this message. The actual type "f64" is shown as passed.
  m->set_custom_type("i64", "integer");
  engine.global_modules.push_back(m);
  EXPECT_EQ(make_type_mismatch_for_int(engine, "f64", Position())->message(),
            "Data type incorrect: f64 (expecting integer)");
}

}  // namespace
}  // namespace knotwarden::engine
