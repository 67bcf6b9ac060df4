// Dot and index chains: built-in indexing of arrays, maps, strings and
// integers, writes through chains and their write-back, method calls, and
// the registered accessors and indexers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {
namespace {

using testing::check_table;
using testing::run_text;

using testing::content;

// Runs short scripts through an engine and compares each outcome, written as text, with the
// expected string: either a value or an error with its position. Cases that need only built-in
// types use a bare engine. The others first register native functions in a module, move it into
// the engine's global modules and then run their table, so registration has to be finished before
// the first script. Fixture bundles such an engine with a log that its index setter appends to;
// the rows of a table share that log, and one test reads it back after its table has run.
TEST(ChainTest, BuiltinIndexing) {
  Engine engine = Engine::for_scripts();
  // Single indexes count back from the end when negative, so -1 on three elements means element 2
  // and -4 falls outside. String ranges count characters and forgive more: 1..100 is cut at the
  // end and 3..1 is empty, yet a start of -10 on five characters fails. Bit ranges forgive neither
  // -1 nor 65, although n[-1] alone is accepted. 240 is 11110000 in binary, so bits 4..8 give 15,
  // while bits 60..64 of -12345 reach the sign bit and stay negative. A bounds error points at the
  // index, or at the range operator when the index is a range.
  check_table(engine, {
                          {"[1, 2, 3][-1]", "value: 3"},
                          {"[1, 2, 3][-4]",
                           "error: ErrorArrayBounds: Array index -4 out of bounds: only 3 elements in array (line 1, "
                           "position 11)"},
                          {"let a = []; a[0]", "error: ErrorArrayBounds: Array index 0 out of bounds: array is empty (line 1, position 15)"},
                          {"let a = [1]; a[\"x\"]",
                           "error: ErrorMismatchDataType: Data type incorrect: string (expecting i64) (line 1, position 16)"},
                          {"let s = \"héllo\"; s[1]", "value: 'é'"},
                          {"let s = \"hello\"; s[1..3]", "value: \"el\""},
                          {"let s = \"hello\"; s[1..=3]", "value: \"ell\""},
                          {"let s = \"hello\"; s[2..=2]", "value: \"l\""},
                          {"let s = \"hello\"; s[3..1]", "value: \"\""},
                          {"let s = \"hello\"; s[-3..5]", "value: \"llo\""},
                          {"let s = \"hello\"; s[1..100]", "value: \"ello\""},
                          {"let s = \"hello\"; s[-10..2]",
                           "error: ErrorStringBounds: String index -10 out of bounds: only 5 characters in string (line "
                           "1, position 23)"},
                          {"let s = \"\"; s[0]", "error: ErrorStringBounds: String index 0 out of bounds: string is empty (line 1, position 15)"},
                          {"let n = 11; n[1]", "value: true"},
                          {"let n = 11; n[2]", "value: false"},
                          {"let n = -1; n[-1]", "value: true"},
                          {"let n = 1; n[64]",
                           "error: ErrorBitFieldBounds: Bit-field index 64 out of bounds: only 64 bits in bit-field (line 1, "
                           "position 14)"},
                          {"let n = 1; n[-65]",
                           "error: ErrorBitFieldBounds: Bit-field index -65 out of bounds: only 64 bits in bit-field (line "
                           "1, position 14)"},
                          {"let n = 240; n[4..8]", "value: 15"},
                          {"let x = 12345; x[0..64] == x", "value: true"},
                          {"let x = -12345; x[60..64] < 0", "value: true"},
                          {"let x = 12345; x[5..5]", "value: 0"},
                          {"let x = 12345; x[0..=63] == x", "value: true"},
                          {"let x = 1; x[0..65]",
                           "error: ErrorBitFieldBounds: Bit-field index 65 out of bounds: only 64 bits in bit-field (line 1, "
                           "position 15)"},
                          {"let x = 1; x[-1..4]",
                           "error: ErrorBitFieldBounds: Bit-field index -1 out of bounds: only 64 bits in bit-field (line 1, "
                           "position 16)"},
                          {"let m = #{a: 1}; m.a + m[\"a\"]", "value: 2"},
                          {"let m = #{a: 1}; m.b", "value: ()"},
                          {"let m = #{a: 1}; m[1]",
                           "error: ErrorMismatchDataType: Data type incorrect: i64 (expecting string) (line 1, position 20)"},
                          {"let f = 3.5; f[0]", "error: ErrorIndexingType: Indexer unavailable: f64 [i64] (line 1, position 15)"},
                          {"let m = #{a: [1, #{b: \"xy\"}]}; m.a[1].b[1]", "value: 'y'"},
                          {"[[1, 2], [3, 4]][1][0]", "value: 3"},
                          {"let m = (); m?.a", "value: ()"},
                          {"let a = (); a?[0]", "value: ()"},
                          {"let m = #{}; m?.a?.b", "value: ()"},
                      });
}

// No script text makes a blob: blob([..]) builds one from integers.
TEST(ChainTest, BlobBytesAreReadAndWrittenByIndex) {
  Engine engine = Engine::for_scripts();
  Module m;
  // The function takes exactly one array, so scripts call it as blob([1, 2]) and not as blob(1,
  // 2). The assertion stops the test here if registration fails, since the rows below that call
  // blob would then fail for an unrelated reason.
  ASSERT_TRUE(register_native_fn(m, "blob", {kArrayType},
                                 [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                                   Blob bytes;
                                   for (const Dynamic& v : content(a[0]).as_array()) {
                                     // The cast keeps the value modulo 256, so 255 stays 255. The
                                     // element is read as an integer without a check of its type,
                                     // so the scripts pass integer arrays only.
                                     bytes.push_back(static_cast<std::uint8_t>(v.as_int()));
                                   }
                                   return Dynamic::from_blob(std::move(bytes));
                                 })
                  .has_value());
  // The module is moved into a shared const object, so everything it offers must be registered
  // before this line; m is not used again afterwards.
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  // The op-assignment row traces as follows: 300 is 256 + 44 and stores 44, 3 + 254 is 257 and
  // stores 1, and 1 - 2 is -1 and stores 255. The type names in the messages differ on purpose of
  // the rows: a wrong index reports i64 at the index, while a wrong value reports INT at the
  // assignment sign. Changing either wording breaks its row.
  check_table(engine, {
                          {"let b = blob([1, 2, 255]); [b[0], b[-1], b[1]]", "value: [1, 255, 2]"},
                          {"let b = blob([1, 2, 3]); b[3]",
                           "error: ErrorArrayBounds: Array index 3 out of bounds: only 3 elements in array (line 1, "
                           "position 28)"},
                          {"let b = blob([1, 2, 3]); b[-4]",
                           "error: ErrorArrayBounds: Array index -4 out of bounds: only 3 elements in array (line 1, "
                           "position 28)"},
                          {"let b = blob([]); b[0]", "error: ErrorArrayBounds: Array index 0 out of bounds: array is empty (line 1, position 21)"},
                          {"let b = blob([1]); b[\"x\"]",
                           "error: ErrorMismatchDataType: Data type incorrect: string (expecting i64) (line 1, position 22)"},
                          // A written byte keeps its low eight bits; op-assignments and
                          // writes through an enclosing array write back.
                          {"let b = blob([1, 2, 3]); b[1] = 300; b[2] += 254; b[0] -= 2; [b[0], b[1], b[2]]",
                           "value: [255, 44, 1]"},
                          {"let a = [blob([7, 8])]; a[0][1] = 9; a[0][1]", "value: 9"},
                          {"let b = blob([1]); b[0] = \"x\"",
                           "error: ErrorMismatchDataType: Data type incorrect: string (expecting INT) (line 1, position 25)"},
                      });
}

TEST(ChainTest, WritesThroughChains) {
  Engine engine = Engine::for_scripts();
  // A range write replaces the characters it covers and may change the length: on "abcde", 1..3
  // swaps two characters for "XY" and keeps five, while 1..=3 swaps three and leaves four. In an
  // integer, setting bit 3 of 0 gives 8, and writing 15 to bits 4..8 gives 15 shifted left by
  // four, 240. Errors about a constant point at the root variable, however deep the chain goes,
  // whereas bounds errors point at the index. Copying a constant map into a let variable gives a
  // separate, writable value, so m.b is still () after c.b is set.
  check_table(engine, {
                          {"let a = [1, [2, 3]]; a[1][0] = 9; a", "value: [1, [9, 3]]"},
                          {"let a = [1, 2]; a[-1] += 10; a", "value: [1, 12]"},
                          {"let m = #{a: #{b: 1}}; m.a.b += 5; m", "value: #{\"a\": #{\"b\": 6}}"},
                          {"let m = #{}; m.x = 1; m[\"y\"] = 2; m", "value: #{\"x\": 1, \"y\": 2}"},
                          {"let s = \"abc\"; s[-1] = 'x'; s", "value: \"abx\""},
                          {"let s = \"abcde\"; s[1..3] = \"XY\"; s", "value: \"aXYde\""},
                          {"let s = \"abcde\"; s[1..=3] = \"XY\"; s", "value: \"aXYe\""},
                          {"let s = \"abcde\"; s[3..100] = \"XY\"; s", "value: \"abcXY\""},
                          {"let n = 0; n[3] = true; n", "value: 8"},
                          {"let n = 0; n[3] = 1;",
                           "error: ErrorMismatchDataType: Data type incorrect: i64 (expecting bool) (line 1, position 17)"},
                          {"let n = 0; n[4..8] = 15; n", "value: 240"},
                          {"let a = [#{n: 0}]; a[0].n += 1; a[0].n += 1; a", "value: [#{\"n\": 2}]"},
                          {"const a = [1]; a[0] = 2;",
                           "error: ErrorAssignmentToConstant: Cannot modify constant a (line 1, position 16)"},
                          {"const m = #{a: 1}; m.a = 2;",
                           "error: ErrorAssignmentToConstant: Cannot modify constant m (line 1, position 20)"},
                          // A constant map takes no new entry, whichever way it is named,
                          // and is left as it was.
                          {"const m = #{a: 1}; m.b = 2;",
                           "error: ErrorAssignmentToConstant: Cannot modify constant m (line 1, position 20)"},
                          {"const m = #{a: 1}; m[\"b\"] = 2;",
                           "error: ErrorAssignmentToConstant: Cannot modify constant m (line 1, position 20)"},
                          {"const m = #{a: #{}}; m.a.x += 2;",
                           "error: ErrorAssignmentToConstant: Cannot modify constant m (line 1, position 22)"},
                          {"const m = #{}; let k = \"a\"; m[k] = 1;",
                           "error: ErrorAssignmentToConstant: Cannot modify constant m (line 1, position 29)"},
                          {"const m = #{a: 1}; try { m.b = 2 } catch { } [m, m.b]", "value: [#{\"a\": 1}, ()]"},
                          {"const m = #{a: 1}; let c = m; c.b = 2; [c.b, m.b]", "value: [2, ()]"},
                          {"const s = \"ab\"; s[0] = 'x';",
                           "error: ErrorAssignmentToConstant: Cannot modify constant s (line 1, position 17)"},
                          {"let a = [1]; a[5] = 1;",
                           "error: ErrorArrayBounds: Array index 5 out of bounds: only 1 element in array (line 1, position 16)"},
                      });
}

TEST(ChainTest, PartAssignmentChecksTheWholeString) {
  // The limit of 5 applies to the string that results, not to the piece put in. Replacing one
  // character of "abcd" with "xy" makes five characters and passes; replacing it with "xyz" makes
  // six and fails, although the piece itself has only three. The first argument must therefore
  // stay between the two result lengths.
  Engine engine = Engine::for_scripts(5, 3, 0);
  check_table(engine, {
                          {"let s = \"abcd\"; s[0..1] = \"xy\"; s", "value: \"xybcd\""},
                          {"let s = \"abcd\"; s[0..1] = \"xyz\"; s",
                           "error: ErrorDataTooLarge: Length of string too large (line 1, position 25)"},
                      });
}

// A module for method calls and accessors: `push` on arrays, and on
// ranges a getter `start`, an index getter and an index setter that
// records what it was given.
struct Fixture {
  Engine engine = Engine::for_scripts();
  // Held by shared pointer because two owners use the same vector: the index setter registered in
  // the engine's module appends to it, and the test reads it through the fixture.
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();

  Fixture() {
    Module m;
    // ASSERT_TRUE returns from the function it stands in, which a constructor does not allow, so
    // this void lambda holds it. A failure leaves the lambda alone: the test is marked as failed,
    // but the constructor goes on with the remaining registrations.
    const auto ok = [](auto r) { ASSERT_TRUE(r.has_value()); };
    // The flags matter to the tests. As a method that is not pure, push changes its receiver in
    // place and is refused on a constant, which the `const c = [1]; c.push(2)` row expects.
    ok(register_native_fn(
        m, "push", {kArrayType, kDynamicType},
        [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
          // The pushed value is moved out of its argument slot, so the slot must not be read after
          // this line.
          a[0]->as_array_mut().push_back(std::move(*a[1]));
          return Dynamic();
        },
        NativeFlags{.method = true, .pure = false}));
    // Registered without flags, unlike push, and still callable on a constant: `const c = [1];
    // c.len()` gives 1.
    ok(register_native_fn(m, "len", {kArrayType}, [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
      return Dynamic::from_int(static_cast<std::int64_t>(content(a[0]).as_array().size()));
    }));
    // The name after the `get$` prefix is the property that scripts read, so r.start lands here.
    // It is bound to the exclusive range type, which is why 1..=5 has no start property.
    ok(register_native_fn(m, "get$start", {kExclusiveRangeType},
                          [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                            // The view is dereferenced without a test, relying on the
                            // registration's argument type to let nothing but exclusive ranges
                            // through.
                            return Dynamic::from_int(view_exclusive_range(&content(a[0]))->start);
                          }));
    // Taking a string key, this getter also answers properties that have no getter of their own:
    // r.other gives "key other", just as r["k"] gives "key k". r.start is still answered by its
    // own getter.
    ok(register_native_fn(m, "index$get$", {kExclusiveRangeType, kStringType},
                          [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                            return Dynamic::from_string("key " + content(a[1]).as_string().str());
                          }));
    // A plain capture cannot name a member, so a local copy of the pointer is captured instead.
    // The setter then holds the vector itself and does not depend on the fixture's address.
    auto log_ref = log;
    // The arguments arrive as receiver, key and new value. The key must be an integer, so r.start
    // = 1, whose key would be a string, finds no setter here and reports an unwritable property.
    ok(register_native_fn(
        m, "index$set$", {kExclusiveRangeType, kIntType, kDynamicType},
        [log_ref](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
          // Each call adds one entry of the form key=value, so r[1] = 7 records "1=7".
          log_ref->push_back(std::to_string(content(a[1]).as_int()) + "=" + debug_dynamic(*a[2]));
          return Dynamic();
        },
        NativeFlags{.method = true, .pure = false}));
    engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  }
};

TEST(ChainTest, MethodCalls) {
  Fixture f;
  // Two rows show the difference between receiver and parameter: x.inc() changes x through `this`
  // and leaves 2, while inc(x) changes its own copy and leaves 1. A closure stored in a map entry
  // and called as m.f(1) gets the map as `this`, so 1 + 1 gives 2; m.call(Fn("g"), 2) binds it the
  // same way and gives 3.
  check_table(f.engine, {
                            {"let a = [1]; a.push(2); a.push(3); a", "value: [1, 2, 3]"},
                            {"let a = [[1]]; a[0].push(2); a", "value: [[1, 2]]"},
                            {"let m = #{a: []}; m.a.push(1); m.a.len()", "value: 1"},
                            {"[1, 2].len()", "value: 2"},
                            {"const c = [1]; c.push(2);",
                             "error: ErrorNonPureMethodCallOnConstant: Non-pure method 'push' cannot be called on constant "
                             "(line 1, position 18)"},
                            {"const c = [1]; c.len()", "value: 1"},
                            {"fn inc() { this += 1; } let x = 1; x.inc(); x", "value: 2"},
                            {"fn inc(x) { x += 1; } let x = 1; inc(x); x", "value: 1"},
                            {"fn add(a, b) { a + b } let f = Fn(\"add\"); f.curry(1).call(2)", "value: 3"},
                            {"fn add(a, b) { a + b } let f = Fn(\"add\"); f.call(40, 2)", "value: 42"},
                            {"let x = 1; x.curry(1)",
                             "error: ErrorMismatchDataType: Data type incorrect: i64 (expecting Fn) (line 1, position 14)"},
                            {"let x = 1; x.is_shared()", "value: false"},
                            {"let m = #{a: 1, f: |y| this.a + y}; m.f(1)", "value: 2"},
                            {"fn get() { this.a } let m = #{a: 5}; m.get()", "value: 5"},
                            {"fn g(y) { this.a + y } let m = #{a: 1}; m.call(Fn(\"g\"), 2)", "value: 3"},
                            {"let m = #{a: 1}; m.nope(1)",
                             "error: ErrorFunctionNotFound: Function not found: nope (map, i64) (line 1, position 20)"},
                        });
}

// A local's method called with more arguments than the call holds in
// place: each is handed on once, in its place, however often the call's
// roads read them before one takes the call.
TEST(ChainTest, MethodCallsOnALocalPastTheArgumentsHeldInPlace) {
  for (const bool general : {false, true}) {
    // A new fixture for each pass keeps the choice of road from carrying over, and the choice is
    // made before any script runs.
    Fixture f;
    if (general) testing::use_general_path(f.engine);
    // In the loop row, `this` starts at 1 and gains n + 10 on each call: 11 after n = 0, then 22
    // after n = 1. An argument lost, repeated or shifted would change either that sum or the list
    // of the middle eight. The map row samples the first, fifth and ninth arguments for the same
    // reason.
    check_table(f.engine,
                {
                    {"fn f(a, b, c, d, e, g, h, i, j) { [this, a, b, c, d, e, g, h, i, j] } let x = 0; "
                     "x.f(1, 2, 3, 4, 5, 6, 7, 8, 9)",
                     "value: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"},
                    {"fn f(a, b, c, d, e, g, h, i, j, k) { this += a + k; [b, c, d, e, g, h, i, j] } let x = 1; "
                     "let r = (); for n in 0..2 { r = x.f(n, 2, 3, 4, 5, 6, 7, 8, 9, 10); } [x, r]",
                     "value: [22, [2, 3, 4, 5, 6, 7, 8, 9]]"},
                    {"let m = #{f: |a, b, c, d, e, g, h, i, j| [a, e, j]}; m.f(1, 2, 3, 4, 5, 6, 7, 8, 9)",
                     "value: [1, 5, 9]"},
                });
  }
}

TEST(ChainTest, PropertiesAndIndexersOfOtherTypes) {
  Fixture f;
  check_table(f.engine, {
                            {"let r = 3..5; r.start", "value: 3"},
                            {"let r = 3..5; r.other", "value: \"key other\""},
                            {"let r = 3..5; r[\"k\"]", "value: \"key k\""},
                            {"let r = 3..5; r.start = 1;",
                             "error: ErrorDotExpr: No writable property 'start' - a setter is not registered for type "
                             "'core::ops::range::Range<i64>' to handle 'i64' (line 1, position 17)"},
                            {"let r = 1..=5; r.start",
                             "error: ErrorDotExpr: Unknown property 'start' - a getter is not registered for type "
                             "'core::ops::range::RangeInclusive<i64>' (line 1, position 18)"},
                            {"let r = 3..5; r[1] = 7;", "value: ()"},
                            // No index getter for an integer key: the op-assignment
                            // cannot read the current value and fails with the
                            // getter's error, calling no setter.
                            {"let r = 3..5; r[2] += 8;",
                             "error: ErrorIndexingType: Indexer unavailable: core::ops::range::Range<i64> [i64] (line 1, "
                             "position 16)"},
                            {"let r = 3..5; r[true]",
                             "error: ErrorIndexingType: Indexer unavailable: core::ops::range::Range<i64> [bool] (line 1, "
                             "position 16)"},
                        });
  // The rows above share one engine and one log, so this has to come after the table. Exactly one
  // entry proves that the failed r[2] += 8 and r.start = 1 never reached the setter.
  EXPECT_EQ(*f.log, (std::vector<std::string>{"1=7"}));
}

TEST(ChainTest, ClosuresShareWhatTheyCapture) {
  Engine engine = Engine::for_scripts();
  // Creating the closure is enough to share the variable: is_shared(x) is true although f is never
  // called. Because both sides then use the same value, two calls that each add 1 take the outer x
  // from 1 to 3. In the eval row, a is 1 and b is 2, so 1 * 10 + 2 gives 12.
  check_table(engine, {
                          {"let x = 1; let f = |y| x + y; f.call(2)", "value: 3"},
                          {"let x = 1; let f = || { x += 1; }; f.call(); call(f); x", "value: 3"},
                          {"let x = 1; let f = |y| x + y; is_shared(x)", "value: true"},
                          {"let x = 1; let f = |y| x + y; x.is_shared()", "value: true"},
                          {"let f = |a, b| a * b; f.curry(6).call(7)", "value: 42"},
                          // After eval added a variable the capture is found by name.
                          {"let a = 1; eval(\"let b = 2\"); let f = || a * 10 + b; f.call()", "value: 12"},
                      });
}

}  // namespace
}  // namespace knotwarden::engine
