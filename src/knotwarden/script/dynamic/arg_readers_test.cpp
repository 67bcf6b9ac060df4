/*
 * Checks the argument readers together with the message texts and raised errors they depend on.
 * Small builders make script strings, arrays and maps, and raised_line cuts a raised error down to
 * its first line so that tests can compare exact wording. The reader tests cover accepted values,
 * refusals and the nesting limit. The last two tests build errors directly and look at their kind,
 * position, text and help lines.
 */
#include "knotwarden/script/dynamic/arg_readers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "knotwarden/error/render.hpp"
#include "knotwarden/error/script_error.hpp"
#include "knotwarden/script/dynamic/message_text.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;

Dynamic str(const char* s) { return Dynamic::from_string(s); }
Dynamic arr(std::vector<Dynamic> items) { return Dynamic::from_array(std::move(items)); }
// Entries go through insert_or_assign, so if a key is listed twice the later value wins.
Dynamic map_of(std::initializer_list<std::pair<const char*, Dynamic>> entries) {
  engine::Map m;
  for (const auto& [k, v] : entries) m.insert_or_assign(base::SmallString(k), v);
  return Dynamic::from_map(std::move(m));
}
std::vector<Dynamic> args(std::initializer_list<Dynamic> items) { return std::vector<Dynamic>(items); }

// The rendered text a raised program error carries, first line only.
std::string raised_line(const engine::EvalError& e) {
  // The kind is checked first because only a raised program error is expected to carry its text as
  // a string value. A text with no line break is returned whole, since find then gives npos.
  EXPECT_EQ(e->kind, engine::EvalErrorKind::ErrorRuntime);
  const std::string text(e->value.as_string().view());
  return text.substr(0, text.find('\n'));
}

TEST(ScriptMessageTextTest, ContainersPrintAsScriptLiterals) {
  EXPECT_EQ(message_text(map_of({{"name", str("x")}, {"tags", arr(args({Dynamic::from_int(1), Dynamic::from_int(2)}))}})),
            "#{name: \"x\", tags: [1, 2]}");
  // A string on its own prints bare, while the same string inside a container is quoted, as "x" is
  // above.
  EXPECT_EQ(message_text(str("bare")), "bare");
  EXPECT_EQ(message_text(Dynamic::from_int(-3)), "-3");
  EXPECT_EQ(message_text(engine::make_custom(ScriptUuid{1})), "uuid");
  // Only a key that reads as an identifier prints without quotes: _x1 does, but 1x starts with a
  // digit and "a b" has a blank. The output follows key order and not the order given here.
  EXPECT_EQ(message_text(map_of({{"_x1", Dynamic::from_int(1)}, {"1x", Dynamic::from_int(2)}, {"a b", Dynamic::from_bool(false)}})),
            "#{\"1x\": 2, _x1: 1, \"a b\": false}");
  std::string out;
  // The last argument is the number of container levels to print. With 2, the outer array and the
  // one holding 2 are shown, and the array holding 3 shrinks to an ellipsis.
  write_message_text(out, arr(args({Dynamic::from_int(1), arr(args({Dynamic::from_int(2), arr(args({Dynamic::from_int(3)}))}))})), 2);
  EXPECT_EQ(out, "[1, [2, [\u2026]]]");
  out.clear();
  // With no levels left even an empty map prints the ellipsis, because the budget counts before
  // the contents do.
  write_message_text(out, Dynamic::from_map({}), 0);
  EXPECT_EQ(out, "#{\u2026}");
}

TEST(ScriptMessageTextTest, NamesOfValues) {
  EXPECT_EQ(name_of_value(str("knows")), "knows");
  EXPECT_EQ(name_of_value(Dynamic::from_int(1)), "1");
  EXPECT_EQ(name_of_value(Dynamic::from_bool(true)), "true");
  // The upper 64 bits give the first three groups of the text and the lower 64 bits the last two,
  // with leading zeros kept.
  EXPECT_EQ(name_of_value(engine::make_custom(ScriptUuid{(value::Uuid128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL})),
            "01234567-89ab-cdef-fedc-ba9876543210");
  // The name is read through the shared cell, so a shared string gives the same name as a plain
  // one.
  EXPECT_EQ(name_of_value(Dynamic::into_shared(str("shared"))), "shared");
}

TEST(ScriptArgReadersTest, StringArg) {
  auto absent = string_arg("split", Dynamic::unit());
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // The first star opens the result and the second the optional inside it.
  EXPECT_EQ(**string_arg("split", str(",")), ",");
  auto refused = string_arg("split", Dynamic::from_int(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(raised_line(refused.error()),
            "Error: Argument mismatch for step 'split': expected a string or (), got int64");
}

TEST(ScriptArgReadersTest, IdLists) {
  // Runs the reader with a depth limit of 128, far above the nesting used here, and copies the ids
  // out as plain strings to compare.
  const auto ids = [](std::vector<Dynamic> values) {
    auto r = id_list_arg("V", std::move(values), 128);
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    if (r) for (const auto& id : *r) out.emplace_back(id.view());
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids(args({arr(args({str("1"), str("2")}))})), (Ids{"1", "2"}));
  // Nested lists are flattened in reading order: [["1"], "2"] gives 1 and then 2.
  EXPECT_EQ(ids(args({arr(args({arr(args({str("1")})), str("2")}))})), (Ids{"1", "2"}));
  // A map stands for an element, so only its id counts and the name is ignored.
  EXPECT_EQ(ids(args({map_of({{"id", str("7")}, {"name", str("x")}})})), (Ids{"7"}));
  EXPECT_EQ(ids(args({Dynamic::from_int(4), engine::make_custom(ScriptUuid{0})})),
            (Ids{"4", "00000000-0000-0000-0000-000000000000"}));

  const char* const mismatch =
      "Error: Argument mismatch for step 'V': expected ids (strings, numbers, UUIDs), elements or lists of them, "
      "got a map without an `id` key";
  // A map with no id and a map whose id is a list are refused with the same text, because a list
  // is never a usable id.
  for (Dynamic bad : {map_of({{"name", str("x")}}), map_of({{"id", arr(args({str("7")}))}})}) {
    auto r = id_list_arg("V", args({bad}), 128);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(raised_line(r.error()), mismatch);
  }
  // A list is the ids only as the first argument; a later one is one empty
  // id, its elements unread.
  auto list_after_first = id_list_arg("V", args({str("1"), arr(args({str("2"), str("3")}))}), 128);
  ASSERT_TRUE(list_after_first.has_value());
  ASSERT_EQ(list_after_first->size(), 2u);
  EXPECT_EQ((*list_after_first)[0].view(), "1");
  EXPECT_EQ((*list_after_first)[1].view(), "");
  Dynamic deep = str("1");
  // Wraps "1" in four arrays, which just fits a limit of 4. The fifth array added below is entered
  // with 0 levels left and raises the limit error.
  for (int i = 0; i < 4; ++i) deep = arr(args({deep}));
  EXPECT_TRUE(id_list_arg("V", args({deep}), 4).has_value());
  auto too_deep = id_list_arg("V", args({arr(args({deep}))}), 4);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(raised_line(too_deep.error()), "Error: Resource limit 'script.max_value_depth' exceeded (limit 4)");
}

TEST(ScriptArgReadersTest, KeysAndPaths) {
  auto path = value::parse_json_path("$.a.b");
  ASSERT_TRUE(path.has_value());
  const value::JsonPathRef shared = std::make_shared<const value::JsonPath>(std::move(*path));
  const KeyList keys = key_list_arg(args({engine::make_custom(shared), str("c"), Dynamic::from_int(2)}));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0].is_path());
  // Compares the shared pointers, which shows that the key refers to the very same parsed path and
  // not to a copy of it.
  EXPECT_EQ(keys[0].path, shared);
  EXPECT_EQ(keys[1].key, "c");
  // key_arg has no refusal, so the number 2 becomes the key "2". property_key_arg below turns down
  // a number instead.
  EXPECT_EQ(keys[2].key, "2");

  EXPECT_EQ(property_key_arg(str("name"))->key, "name");
  EXPECT_TRUE(property_key_arg(engine::make_custom(shared))->is_path());
  auto refused = property_key_arg(Dynamic::from_int(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(raised_line(refused.error()),
            "Error: Argument mismatch for step 'property': expected a property name string or a jpath(..), got int64");
}

TEST(ScriptArgReadersTest, PropertyMapsKeepKeyOrderAndDepth) {
  engine::Map m;
  // Inserted as b and then a, to show that the entries come out in key order.
  m.emplace("b", Dynamic::from_int(1));
  m.emplace("a", arr(args({Dynamic::from_int(2)})));
  auto entries = property_map_arg(m, 128);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].key, "a");
  EXPECT_EQ((*entries)[1].key, "b");
  // The value carries no Cardinality tag, so the entry keeps the 255 it starts with.
  EXPECT_EQ((*entries)[1].cardinality, 255);
  // A limit of 0 still admits the scalar under b, but the list under a needs one level, so the
  // whole map is refused.
  EXPECT_FALSE(property_map_arg(m, 0).has_value());
}

TEST(ScriptRaiseTest, ProgramErrorsRenderAsTheirFamilyDoes) {
  const error::ScriptError mismatch = error::ScriptError::ArgumentMismatch{"split", "a string or ()", "int64"};
  const engine::EvalError e = raise_program_error(mismatch);
  // The raised value must hold the full rendered text with its help lines, not only the message.
  EXPECT_EQ(e->value.as_string().view(), error::render_script_error_with_help(mismatch));
}

TEST(ScriptRaiseTest, RenderedTexts) {
  const engine::EvalError e = argument_mismatch_of_value("choose", "a traversal, T.label or T.id", Dynamic::from_int(5));
  EXPECT_EQ(raised_line(e), "Error: Argument mismatch for step 'choose': expected a traversal, T.label or T.id, got int64");
  // The error is built without a source position.
  EXPECT_TRUE(e->pos.is_none());
  const engine::EvalError d = data_type_mismatch("a traversal (__.out(), ...)", Dynamic::from_float(1.5));
  EXPECT_EQ(d->kind, engine::EvalErrorKind::ErrorMismatchDataType);
  EXPECT_EQ(d->message(), "Data type incorrect: float64 (expecting a traversal (__.out(), ...))");
  // The first 45 characters reach just into the word "expected", so the check fixes the step name
  // without repeating the long text after it.
  EXPECT_EQ(select_error("x")->value.as_string().view().substr(0, 45), "Error: Argument mismatch for step 'select': e");
  // Help lines follow the message: "\nHelp: " first, six blanks before each further one.
  const std::string text(e->value.as_string().view());
  const std::size_t help = text.find("\nHelp: ");
  ASSERT_NE(help, std::string::npos);
  // Starts behind the "\nHelp: " already found and visits every later line break. Each line after
  // it must begin with six blanks, the width of "Help: ".
  for (std::size_t at = text.find('\n', help + 1); at != std::string::npos; at = text.find('\n', at + 1)) {
    EXPECT_EQ(text.substr(at + 1, 6), "      ");
  }
}

}  // namespace
}  // namespace knotwarden::script
