#include <gtest/gtest.h>

#include <string>

#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/testing/text_packages_engine.hpp"

namespace knotwarden::engine {
namespace {

using testing::check_table;
using testing::run_text;
using testing::text_packages_engine;

TEST(MapPackageTest, QueriesMergesAndComparisons) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"#{b: 1, a: 2, B: 3}.keys()", "value: [\"B\", \"a\", \"b\"]"},
      {"#{b: 1, a: 2}.values()", "value: [2, 1]"},
      {"let m = #{a: 1}; [m.get(\"x\"), #{}.get(\"a\"), m.remove(\"x\"), m]", "value: [(), (), (), #{\"a\": 1}]"},
      {"let m = #{}; m.set(\"\", 1); [m.contains(\"\"), m.to_json()]", "value: [true, \"{\\\"\\\":1}\"]"},
      {"let m = #{a: 1, b: 2}; m.fill_with(#{a: 42, d: 0}); m", "value: #{\"a\": 1, \"b\": 2, \"d\": 0}"},
      {"let m = #{a: 1, b: 2}; m.mixin(#{a: 42, d: 0}); m", "value: #{\"a\": 42, \"b\": 2, \"d\": 0}"},
      {"let x = #{a: 1}; let y = #{a: 2}; [x + y, x, y]", "value: [#{\"a\": 2}, #{\"a\": 1}, #{\"a\": 2}]"},
      {"let m = #{a: 1}; m += #{b: 2}; [m.len(), m.is_empty(), #{}.is_empty()]", "value: [2, false, true]"},
      {"[#{a: 1} == #{a: 1, b: 2}, #{a: 1} == #{b: 1}, #{a: 1} == #{a: \"1\"}, #{} == #{}]",
       "value: [false, false, false, true]"},
      {"[#{a: 1, b: #{c: \"x\"}} == #{a: 1, b: #{c: \"x\"}}, #{a: 1} != #{a: 2}]", "value: [true, true]"},
      {"let m = #{a: 1}; m.clear(); m", "value: #{}"},
  });
}

TEST(MapPackageTest, FunctionPointerOperations) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"let m = #{a: 1, b: 2}; [m.map(|k| this * 2), m]", "value: [#{\"a\": 2, \"b\": 4}, #{\"a\": 1, \"b\": 2}]"},
      {"let m = #{a: 1, b: 2}; [m.map(|k| { this = 0; 1 }), m]", "value: [#{\"a\": 1, \"b\": 1}, #{\"a\": 0, \"b\": 0}]"},
      {"let m = #{a: 1, b: 2}; m.map(|k, v| { v = 9; k }); m", "value: #{\"a\": 1, \"b\": 2}"},
      {"let m = #{a: 1, b: 2}; m.filter(|k| this > 1)", "value: #{\"b\": 2}"},
      {"let m = #{a: 1, b: 2}; [m.filter(|k| 1), m.filter(|k| \"yes\")]", "value: [#{}, #{}]"},
      {"let m = #{a: 1, b: 2}; [m.retain(|k| 1), m]", "value: [#{\"a\": 1, \"b\": 2}, #{}]"},
      {"let m = #{a: 1, b: 2}; [m.drain(|k| 1), m]", "value: [#{}, #{\"a\": 1, \"b\": 2}]"},
      {"let m = #{a: 1, b: 2, c: 3}; [m.drain(|k| this != 2), m]", "value: [#{\"a\": 1, \"c\": 3}, #{\"b\": 2}]"},
      {"let m = #{a: 1, b: 2, c: 3}; [m.retain(|k| k == \"b\"), m]", "value: [#{\"a\": 1, \"c\": 3}, #{\"b\": 2}]"},
      {"#{}.map(|k| throw 1)", "value: #{}"},
      {"#{a: 1}.map(|k| throw \"no\")", "error: ErrorInFunctionCall: Runtime error: no (line 1, position 17)\nin closure call (line 1, position 9)\nin call to function 'map' (line 1, position 9)"},
  });
  // A drain that fails on "b": "a" goes with the result, "b" is lost, the
  // rest stays unwalked.
  EXPECT_EQ(run_text(engine,
                     "let m = #{a: 1, b: 2, c: 3, d: 4}; "
                     "try { m.drain(|k| if k == \"b\" { throw 1 } else { true }) } catch { } m"),
            "value: #{\"c\": 3, \"d\": 4}");
}

TEST(MapPackageTest, JsonText) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"#{b: [1, 2.0], a: 'q', c: ()}.to_json()", R"(value: "{\"a\":\"q\",\"b\":[1,2.0],\"c\":null}")"},
      {"#{a: 1.0, b: 1e16, c: 0.000001, d: 1e15, e: 0.00001}.to_json()",
       R"(value: "{\"a\":1.0,\"b\":1e+16,\"c\":1e-6,\"d\":1000000000000000.0,\"e\":0.00001}")"},
      {"let b = blob(2, 1); b[1] = 255; #{b: b, t: \"\\t\"}.to_json()", R"(value: "{\"b\":[1,255],\"t\":\"\\t\"}")"},
      {"#{}.to_json()", "value: \"{}\""},
      {"#{x: #{b: 1, a: 2}}.to_json()", R"(value: "{\"x\":{\"a\":2,\"b\":1}}")"},
  });
}

TEST(MapPackageTest, MapSizeLimit) {
  Engine engine = text_packages_engine(0, 0, 2);
  check_table(engine, {
      {"(#{a: 1} + #{b: 2}).len()", "value: 2"},
      {"let m = #{a: 1, b: 2}; m.set(\"c\", 3)", "error: ErrorDataTooLarge: Size of object map too large (line 1, position 26)"},
  });
}

TEST(TimePackageTest, Timestamps) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"let a = timestamp(); let b = timestamp(); [b >= a, b - a >= 0.0, a - b <= 0.0]", "value: [true, true, true]"},
      {"let t = timestamp() + 10; t.elapsed",
       "error: ErrorArithmetic: Time-stamp is later than now (line 1, position 29)"},
      {"let t = timestamp() - 10; t.elapsed >= 10.0", "value: true"},
      {"let t = timestamp(); let u = t + 1.2349; [u - t == 1.234, t + 0.0009 == t]", "value: [true, true]"},
      {"let t = timestamp(); t + 5 - 5 == t", "value: true"},
      {"let t = timestamp(); let u = t; u += -3; t - u", "value: 3.0"},
      {"let t = timestamp(); t -= 9223372036854775807",
       "error: ErrorArithmetic: Timestamp overflow when subtracting 9223372036854775807 second(s) (line 1, position 24)"},
      {"let t = timestamp(); t += -9223372036854775807 - 1",
       "error: ErrorArithmetic: Timestamp overflow when adding -9223372036854775808 second(s) (line 1, position 24)"},
      {"let t = timestamp(); let u = t; try { u -= 9223372036854775807 } catch { } u == t", "value: true"},
      {"timestamp() + 1e19", "error: ErrorArithmetic: Integer overflow for timestamp add: 10000000000000000000 (line 1, position 13)"},
      {"timestamp() + (-1e19)", "error: ErrorArithmetic: Integer overflow for timestamp subtract: 10000000000000000000 (line 1, position 13)"},
      {"let t = timestamp(); t + (0.0 / 0.0) == t", "value: true"},
      {"let t = timestamp(); let u = t + 1.8446744073709552e16; u - t", "value: 1.844674407370955e16"},
      {"let t = timestamp(); t - 1e17",
       "error: ErrorArithmetic: Timestamp overflow when subtracting 100000000000000000 second(s) (line 1, position 24)"},
      {"let t = timestamp(); [t < t + 0.001, t + 0.001 > t, t != t + 0.001, t <= t]", "value: [true, true, true, true]"},
      {"to_string(timestamp())", "value: \"<timestamp>\""},
  });
}

TEST(CorePackageTest, ExitTakeTagAndSleep) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"exit(42); 1", "value: 42"},
      {"exit(); 1", "value: ()"},
      {"let x = 42; let y = take(x); [x, y]", "value: [(), 42]"},
      {"const X = 42; X.take()",
       "error: ErrorNonPureMethodCallOnConstant: Non-pure method 'take' cannot be called on constant (line 1, position 17)"},
      {"let x = 1; x.tag = -5; [x.tag, x.tag(), tag(x), 2.tag]", "value: [-5, -5, -5, 0]"},
      {"let x = 1; x.set_tag(2147483648)",
       "error: ErrorArithmetic: 2147483648 is too large to fit into a tag (must be between -2147483648 and 2147483647) (line 1, position 14)"},
      {"let x = 1; x.set_tag(-2147483649)",
       "error: ErrorArithmetic: -2147483649 is too small to fit into a tag (must be between -2147483648 and 2147483647) (line 1, position 14)"},
      {"sleep(0); sleep(-1); sleep(-0.5); sleep(0.0); sleep(0.0 / 0.0); sleep(1.0 / 0.0); sleep(-0.0); 1", "value: 1"},
      {"sleep(0.001); 2", "value: 2"},
      {"parse_json(\"1\")", "error: ErrorRuntime: Runtime error: JSON parsing is not available in this engine (line 1, position 1)"},
  });
}

TEST(CorePackageTest, SleepEndsWhenTheHostStopsTheRun) {
  Engine engine = text_packages_engine();
  int asked = 0;
  engine.progress_callback = [&](std::uint64_t) -> std::optional<Dynamic> {
    return ++asked > 3 ? std::optional<Dynamic>(Dynamic::from_int(7)) : std::nullopt;
  };
  EXPECT_EQ(run_text(engine, "sleep(3600)"), "error: ErrorTerminated: Script terminated (line 1, position 1)");
}

TEST(CorePackageTest, FunctionMetadata) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"fn add(a, b) { a + b } let f = |x| x; let n = 0; for m in get_fn_metadata_list() { n += 1 } n", "value: 2"},
      {"fn add(a, b) { a + b } let f = |x| x; get_fn_metadata_list().filter(|m| m.is_anonymous).len()",
       "error: ErrorFunctionNotFound: Function not found: filter (array, Fn) (line 1, position 62)"},
      {"fn add(a, b) { a + b } get_fn_metadata_list(\"add\", 3)", "value: []"},
      {"fn add(a, b) { a + b } let m = get_fn_metadata_list(\"add\", 2)[0]; [m.params, m.access, m.is_anonymous, m.name]",
       "value: [[\"a\", \"b\"], \"public\", false, \"add\"]"},
      {"let f = |x| x; get_fn_metadata_list()[0].is_anonymous", "value: true"},
      {"fn add(a) { a } get_fn_metadata_list(\"add\", -1)", "value: []"},
  });
}

TEST(FnPackageTest, NamesOfFunctionPointers) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"fn foo() {} let f = Fn(\"foo\"); [f.name, f.name(), f.is_anonymous, is_anonymous(f)]",
       "value: [\"foo\", \"foo\", false, false]"},
      {"let f = |x| x; [f.name.starts_with(\"anon$\"), f.is_anonymous, f.is_anonymous()]", "value: [true, true, true]"},
      {"let f = Fn(\"foo\"); let g = || f.name; [g.call(), f.name]", "value: [\"foo\", \"foo\"]"},
  });
}

}  // namespace
}  // namespace knotwarden::engine
