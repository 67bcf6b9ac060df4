#include <gtest/gtest.h>

#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/testing/text_packages_engine.hpp"

namespace knotwarden::engine {
namespace {

using testing::Case;
using testing::check_table;
using testing::text_packages_engine;

TEST(StringPackagesTest, TextFormsOfValues) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"to_string(())", "value: \"\""},
      {"to_debug(())", "value: \"()\""},
      {"to_debug('x')", "value: \"x\""},
      {"to_string(['a', \"b\"])", R"(value: "[a, \"b\"]")"},
      {R"(to_debug("a\"b"))", R"(value: "\"a\\\"b\"")"},
      {"to_debug(\"a\\nb'\")", R"(value: "\"a\\nb'\"")"},
      {"to_debug(\"\\u0007\\u0301\")", R"(value: "\"\\u{7}\\u{301}\"")"},
      {"to_string(1.0)", "value: \"1.0\""},
      {"to_string(-0.0)", "value: \"0.0\""},
      {"to_debug(-0.0)", "value: \"-0.0\""},
      {"to_string(1e-13)", "value: \"0.0000000000001\""},
      {"to_string(9e-14)", "value: \"9e-14\""},
      {"to_string(9999999827968.0)", "value: \"9999999827968.0\""},
      {"to_string(1e13)", "value: \"1e13\""},
      {"to_debug(1e15)", "value: \"1000000000000000.0\""},
      {"to_debug(1e16)", "value: \"1e16\""},
      {"to_debug(0.00001)", "value: \"1e-5\""},
      {"to_debug(0.0001)", "value: \"0.0001\""},
      {"to_string([])", "value: \"[]\""},
      {"to_string(#{})", "value: \"#{}\""},
      {"to_string(#{b: 1, a: \"x\"})", R"(value: "#{\"a\": \"x\", \"b\": 1}")"},
      {"to_string([[1]])", "value: \"[[1]]\""},
      {"fn foo() {} to_string(Fn(\"foo\"))", "value: \"Fn(foo)\""},
      {"fn foo() {} to_debug(Fn(\"foo\"))", "value: \"Fn(foo)\""},
      {"to_string(42)", "value: \"42\""},
      {"to_hex(255)", "value: \"ff\""},
      {"to_hex(0) + to_octal(0) + to_binary(0)", "value: \"000\""},
      {"to_hex(-1)", "value: \"ffffffffffffffff\""},
      {"to_octal(-1)", "value: \"1777777777777777777777\""},
      {"to_binary(-1).len()", "value: 64"},
      {"to_hex(-9223372036854775807 - 1)", "value: \"8000000000000000\""},
      {"to_int('A')", "value: 65"},
      {"to_int('\\u20AC')", "value: 8364"},
      {"to_int('\\U0010FFFF')", "value: 1114111"},
      {"let n = 0; for c in \"\" { n += 1 } n", "value: 0"},
      {"let s = \"\"; for c in \"añb\" { s += type_of(c) } s", "value: \"charcharchar\""},
  });
}

}  // namespace
}  // namespace knotwarden::engine
