// The registrations of the numeric packages against their published
// tables: the standard order, each package's count and the registration
// at chosen positions (name, parameter texts, flags), getters right after
// their functions, and what a registered module answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/core_text_packages.hpp"
#include "knotwarden/engine/packages/package_frame.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

// One registration as a line: "name(params...) flags", a getter expanded
// into its own line after its function.
std::vector<std::string> listing(const std::vector<PackageFn>& rows) {
  // Works on the rows as written, not on a module: a signature that a package lists twice gives
  // two lines here, and the later one replaces nothing. Counts and positions in the tests below
  // are therefore numbers of registrations asked for, getters included.
  std::vector<std::string> out;
  for (const PackageFn& row : rows) {
    std::string params;
    // When a row has parameter texts, the last one is its return type, which so lands inside the
    // brackets: `x: INT` and `bool` give `is_zero(x: INT, bool)`. The separator is chosen before
    // the append, so the first text gets none, and a row without texts gives empty brackets.
    for (const std::string& p : row.params) params += (params.empty() ? "" : ", ") + p;
    std::string flags = row.method ? " method" : "";
    // Purity is printed for method rows alone, and an unset `pure` counts as not pure. A row that
    // is no method shows nothing whatever its value, so a missing `pure` on such a line says
    // nothing about the registered entry.
    if (row.method && row.pure.value_or(false)) flags += " pure";
    if (row.context_call != nullptr) flags += " context";
    if (row.callable == PackageCallable::Plain) flags += " plain";
    if (!row.doc.empty()) flags += " doc";
    out.push_back(row.name + "(" + params + ")" + flags);
    // The getter takes the next position with the same texts and flags: the one `is_zero` row for
    // INT fills positions 1 and 2 of the arithmetic list. Turning a getter on or off moves the
    // later positions by one.
    if (row.getter) out.push_back("get$" + row.name + "(" + params + ")" + flags);
  }
  return out;
}

// An expected line and the place it must stand at. The position must be at least 1, because
// `expect_at` takes one off before indexing.
struct At {
  std::size_t position;  // from 1
  const char* line;
};

// Checks chosen positions instead of the full list. A row added or lost between two of them still
// shows, because it shifts the positions after it and changes the count that the tests check
// first.
void expect_at(const std::vector<std::string>& got, std::initializer_list<At> cases) {
  for (const At& c : cases) {
    // An ASSERT leaves this helper but not the test that called it. It keeps a list that came out
    // short from being indexed past its end, which can happen because the size checks in the tests
    // are EXPECTs and let the run go on.
    ASSERT_LE(c.position, got.size());
    EXPECT_EQ(got[c.position - 1], c.line) << "position " << c.position;
  }
}

TEST(PackageRegistrationTest, StandardOrderRunsTheBuiltPackagesInTheirPlaces) {
  std::vector<std::string> names;
  for (const StandardPackage& p : standard_packages()) names.emplace_back(p.name);
  // Relative order within the full list of 13: arithmetic (2), iter_basic
  // (4), bit_field (6), logic (7), math_basic (8), array_basic (9).
  const std::vector<std::string> mine = {"arithmetic", "iter_basic", "bit_field", "logic", "math_basic",
                                         "array_basic"};
  // Keeps the names of interest in the order they run, so the other seven packages can move among
  // them without failing this test. A swap, a missing name or a name listed twice makes `seen`
  // differ from `mine`.
  std::vector<std::string> seen;
  for (const std::string& n : names) {
    if (std::find(mine.begin(), mine.end(), n) != mine.end()) seen.push_back(n);
  }
  EXPECT_EQ(seen, mine);
}

TEST(PackageRegistrationTest, ArithmeticPackage) {
  const std::vector<std::string> got = listing(arithmetic_package_rows());
  // Getters count as registrations of their own, so this is more than the number of rows returned.
  // As an EXPECT it lets the positions below be compared even when the count is off, and they show
  // where the two lists part.
  EXPECT_EQ(got.size(), 220u);
  // The i8 operators start at position 11 and the u8 ones at 28, a block of 17. `<<` is the
  // seventh of its block: position 17 for i8, and 17 + 6 * 17 = 119 for u64. A row added to such a
  // block moves the types after it by one more for each block passed, so all later positions here
  // need working out again.
  expect_at(got, {
                     {1, "is_zero(x: INT, bool) doc"},
                     {2, "get$is_zero(x: INT, bool) doc"},
                     {7, "-(x: INT, VeskResultOf<INT >)"},
                     {8, "+(x: INT, INT)"},
                     {9, "abs(x: INT, VeskResultOf<INT >) doc"},
                     {10, "sign(x: INT, INT) doc"},
                     {11, "+(x: i8, y: i8, VeskResultOf<i8 >)"},
                     {16, "**(x: i8, y: INT, VeskResultOf<i8 >)"},
                     {17, "<<(x: i8, y: INT, i8)"},
                     {19, "&(x: i8, y: i8, i8)"},
                     {28, "+(x: u8, y: u8, VeskResultOf<u8 >)"},
                     {119, "<<(x: u64, y: INT, u64)"},
                     {129, "get$is_even(x: u64, bool) doc"},
                     {130, "-(x: i8, VeskResultOf<i8 >)"},
                     {137, "sign(x: i16, INT) doc"},
                     {142, "+(x: i128, y: i128, VeskResultOf<i128 >)"},
                     {164, "**(x: u128, y: INT, VeskResultOf<u128 >)"},
                     {176, "-(x: i128, VeskResultOf<i128 >)"},
                     {180, "-(x: f32, f32)"},
                     {183, "sign(x: f32, VeskResultOf<INT >) doc"},
                     {186, "**(x: f32, y: INT, VeskResultOf<f32 >)"},
                     {192, "**(x: f32, y: f32, f32)"},
                     {193, "+(x: INT, y: f32, f32)"},
                     {194, "+(x: f32, y: INT, f32)"},
                     {202, "%(x: f32, y: INT, f32)"},
                     {203, "-(x: f64, f64)"},
                     {208, "get$is_zero(x: f64, bool) doc"},
                     {209, "-(x: Decimal, Decimal)"},
                     {212, "sign(x: Decimal, INT) doc"},
                     {215, "add(x: Decimal, y: Decimal, VeskResultOf<Decimal >)"},
                     {220, "power(x: Decimal, y: Decimal, VeskResultOf<Decimal >)"},
                 });
}

TEST(PackageRegistrationTest, LogicPackage) {
  const std::vector<std::string> got = listing(logic_package_rows());
  EXPECT_EQ(got.size(), 117u);
  // An integer type takes eight positions, from `<` to `min`: i8 ends at 8 and the ninth type,
  // u128, at 9 * 8 = 72. `min(x: f32, y: f32, f32)` is expected at 76 and again at 92, since the
  // listing shows rows as written, and both count towards the 117.
  expect_at(got, {
                     {1, "<(x: i8, y: i8, bool)"},
                     {7, "max(x: i8, y: i8, i8)"},
                     {8, "min(x: i8, y: i8, i8)"},
                     {72, "min(x: u128, y: u128, u128)"},
                     {73, "max(x: f32, y: f32, f32)"},
                     {74, "max(x: INT, y: f32, f32)"},
                     {75, "max(x: f32, y: INT, f32)"},
                     {76, "min(x: f32, y: f32, f32)"},
                     {79, "max(x: f64, y: f64, f64)"},
                     {84, "min(x: f64, y: INT, f64)"},
                     {85, "<(x: f32, y: f32, bool)"},
                     {92, "min(x: f32, y: f32, f32)"},
                     {93, "==(x: INT, y: f32, bool)"},
                     {94, "==(x: f32, y: INT, bool)"},
                     {95, "!=(x: INT, y: f32, bool)"},
                     {104, "<=(x: f32, y: INT, bool)"},
                     {105, "max(x: FLOAT, y: f32, FLOAT)"},
                     {106, "max(x: f32, y: FLOAT, FLOAT)"},
                     {108, "min(x: f32, y: FLOAT, FLOAT)"},
                     {109, "max(x: Decimal, y: Decimal, Decimal)"},
                     {114, "min(x: Decimal, y: INT, Decimal)"},
                     {115, "!(x: bool, bool)"},
                     {116, "max(x: INT, y: INT, INT) doc"},
                     {117, "min(x: INT, y: INT, INT) doc"},
                 });
}

TEST(PackageRegistrationTest, MathBasicPackage) {
  const std::vector<std::string> got = listing(math_basic_package_rows());
  EXPECT_EQ(got.size(), 106u);
  // The plain rows carry no parameter texts, so they list as bare `to_int()` lines that look
  // alike. Their types are not checked here; what is pinned is where a run lies: `to_int()` stands
  // at 3 and 14, between `parse_int` at 2 and `E` at 15. The runs of `to_float()` and
  // `to_decimal()` are held by their first and last positions in the same way.
  expect_at(got, {
                     {1, "parse_int(string: &str, VeskResultOf<INT >) doc"},
                     {2, "parse_int(string: &str, radix: INT, VeskResultOf<INT >) doc"},
                     {3, "to_int() plain"},
                     {14, "to_int() plain"},
                     {15, "E(FLOAT) doc"},
                     {16, "PI(FLOAT) doc"},
                     {22, "log(x: FLOAT, base: FLOAT, FLOAT) doc"},
                     {23, "log(x: FLOAT, FLOAT) doc"},
                     {25, "get$floor(x: FLOAT, FLOAT) doc"},
                     {39, "get$is_infinite(x: FLOAT, bool) doc"},
                     {40, "to_int(x: f32, VeskResultOf<INT >) doc"},
                     {41, "to_int(x: f64, VeskResultOf<INT >) doc"},
                     {42, "parse_float(string: &str, VeskResultOf<FLOAT >) doc"},
                     {43, "to_float(x: f32, f64) doc"},
                     {44, "sin(x: FLOAT, FLOAT) doc"},
                     {53, "atan(x: FLOAT, y: FLOAT, FLOAT) doc"},
                     {57, "hypot(x: FLOAT, y: FLOAT, FLOAT) doc"},
                     {58, "to_float() plain"},
                     {69, "to_float() plain"},
                     {70, "sin(x: Decimal, Decimal) doc"},
                     {73, "sqrt(x: Decimal, VeskResultOf<Decimal >) doc"},
                     {82, "get$round(x: Decimal, Decimal) doc"},
                     {83, "round(x: Decimal, digits: INT, VeskResultOf<Decimal >) doc"},
                     {87, "round_half_down(x: Decimal, digits: INT, VeskResultOf<Decimal >) doc"},
                     {88, "to_int(x: Decimal, VeskResultOf<INT >) doc"},
                     {92, "get$fraction(x: Decimal, Decimal) doc"},
                     {93, "parse_decimal(string: &str, VeskResultOf<Decimal >) doc"},
                     {96, "to_float(x: Decimal, VeskResultOf<FLOAT >) doc"},
                     {97, "to_decimal() plain"},
                     {106, "to_decimal() plain"},
                 });
}

TEST(PackageRegistrationTest, BitFieldPackage) {
  const std::vector<std::string> got = listing(bit_field_package_rows());
  // Compared whole, so a changed order, an extra row or a lost flag fails. The `get_` forms take
  // the value itself; the `set_` forms take `&mut INT`, are method-style and show no `pure`, since
  // they write to their first argument.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "get_bit(value: INT, bit: INT, VeskResultOf<bool >) doc",
                     "set_bit(value: &mut INT, bit: INT, new_value: bool, VeskResultOf<() >) method doc",
                     "get_bits(value: INT, range: ExclusiveRange, VeskResultOf<INT >) doc",
                     "get_bits(value: INT, range: InclusiveRange, VeskResultOf<INT >) doc",
                     "get_bits(value: INT, start: INT, bits: INT, VeskResultOf<INT >) doc",
                     "set_bits(value: &mut INT, range: ExclusiveRange, new_value: INT, VeskResultOf<() >) method doc",
                     "set_bits(value: &mut INT, range: InclusiveRange, new_value: INT, VeskResultOf<() >) method doc",
                     "set_bits(value: &mut INT, bit: INT, bits: INT, new_value: INT, VeskResultOf<() >) method doc",
                 }));
}

// The flags of every array registration by their rules: all but `+` are
// method-style; the context goes to `pad`, to every form that takes a
// callback (a pointer or a name), to `dedup`, to the searches by value and
// to the comparisons; pure are the reads (the callback forms of map and
// filter among them, their name forms not).
TEST(PackageRegistrationTest, ArrayBasicFlagsFollowTheirRules) {
  // Matches the whole name, so `find` does not stand for `find_map`, and the lists below name
  // both.
  const auto any_of = [](std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const PackageFn& row : array_basic_package_rows()) {
    // Both are read from the parameter texts. `by_pointer` stays false for a callback given by
    // name, which is what tells the pure `map` over a `FnPtr` from the `map` over a `&str`. A
    // `&str` parameter counts as a function's name in this package, so a row taking a string for
    // another purpose would need a rule of its own.
    bool callback = false;
    bool by_pointer = false;
    for (const std::string& p : row.params) {
      by_pointer = by_pointer || p.ends_with(": FnPtr");
      callback = callback || p.ends_with(": FnPtr") || p.ends_with(": &str");
    }
    // The names are for rows that need the context with no callback among their parameters, such
    // as `dedup` with the array alone. `dedup` with a comparer would get there through `callback`
    // as well.
    const bool context = callback || any_of(row.name, {"pad", "dedup", "contains", "index_of", "==", "!="});
    const bool pure = any_of(row.name, {"len", "is_empty", "+", "contains", "==", "!=", "zip", "find", "find_map",
                                        "index_of", "some", "all", "reduce", "reduce_rev"}) ||
                      (by_pointer && any_of(row.name, {"map", "filter"}));
    // The return type is the last text, so one less is the number of arguments: `contains` with
    // its array and value shows as `contains/2` in a failure message.
    const std::string shown = row.name + "/" + std::to_string(row.params.size() - 1);
    EXPECT_EQ(row.method, row.name != "+") << shown;
    EXPECT_EQ(row.context_call != nullptr, context) << shown;
    // A row that leaves `pure` open follows its style: pure for a function, not pure for a method.
    // `+`, which is no method, meets the rule either by saying so or by leaving it open.
    EXPECT_EQ(row.pure.value_or(!row.method), pure) << shown;
  }
}

// The forms that take the callback's name as a string come last; `map` and
// `filter` by name are not pure, unlike their pointer forms.
TEST(PackageRegistrationTest, ArrayBasicPackage) {
  const std::vector<std::string> got = listing(array_basic_package_rows());
  EXPECT_EQ(got.size(), 79u);
  // The 14 forms by name fill positions 66 to 79 and are checked one by one. `map` shows the
  // difference in purity: `method pure context` at 28 for the pointer, `method context` at 66 for
  // the name.
  expect_at(got, {
                     {1, "len(array: &mut Array, INT) method pure doc"},
                     {2, "get$len(array: &mut Array, INT) method pure doc"},
                     {4, "get$is_empty(array: &mut Array, bool) method pure doc"},
                     {5, "get(array: &mut Array, index: INT, Dynamic) method doc"},
                     {9, "+(array1: Array, array2: Array, Array) doc"},
                     {11, "pad(array: &mut Array, len: INT, item: Dynamic, VeskResultOf<() >) method context doc"},
                     {19, "splice(array: &mut Array, range: ExclusiveRange, replace: Array, ()) method doc"},
                     {25, "extract(array: &mut Array, start: INT, Array) method doc"},
                     {26, "split(array: &mut Array, index: INT, Array) method doc"},
                     {28, "map(array: &mut Array, map: FnPtr, VeskResultOf<Array >) method pure context doc"},
                     {30, "contains(array: &mut Array, value: Dynamic, VeskResultOf<bool >) method pure context doc"},
                     {36, "find(array: &mut Array, filter: FnPtr, start: INT, VeskResult) method pure context doc"},
                     {41, "dedup(array: &mut Array, ()) method context doc"},
                     {44, "reduce(array: &mut Array, reducer: FnPtr, initial: Dynamic, VeskResult) method pure context doc"},
                     {47, "zip(array1: &mut Array, array2: Array, map: FnPtr, VeskResultOf<Array >) method pure context doc"},
                     {48, "sort(array: &mut Array, comparer: FnPtr, VeskResultOf<() >) method context doc"},
                     {50, "sort(array: &mut Array, VeskResultOf<() >) method doc"},
                     {55, "order_desc(array: &mut Array, VeskResultOf<Array >) method doc"},
                     {56, "drain(array: &mut Array, filter: FnPtr, VeskResultOf<Array >) method context doc"},
                     {63, "retain(array: &mut Array, start: INT, len: INT, Array) method doc"},
                     {64, "==(array1: &mut Array, array2: Array, VeskResultOf<bool >) method pure context doc"},
                     {65, "!=(array1: &mut Array, array2: Array, VeskResultOf<bool >) method pure context doc"},
                     {66, "map(array: &mut Array, mapper: &str, VeskResultOf<Array >) method context doc"},
                     {67, "filter(array: &mut Array, filter_func: &str, VeskResultOf<Array >) method context doc"},
                     {68, "index_of(array: &mut Array, filter: &str, VeskResultOf<INT >) method pure context doc"},
                     {69, "index_of(array: &mut Array, filter: &str, start: INT, VeskResultOf<INT >) method pure context doc"},
                     {70, "some(array: &mut Array, filter: &str, VeskResultOf<bool >) method pure context doc"},
                     {71, "all(array: &mut Array, filter: &str, VeskResultOf<bool >) method pure context doc"},
                     {72, "dedup(array: &mut Array, comparer: &str, VeskResultOf<() >) method context doc"},
                     {73, "reduce(array: &mut Array, reducer: &str, VeskResult) method pure context doc"},
                     {74, "reduce(array: &mut Array, reducer: &str, initial: Dynamic, VeskResult) method pure context doc"},
                     {75, "reduce_rev(array: &mut Array, reducer: &str, VeskResult) method pure context doc"},
                     {76, "reduce_rev(array: &mut Array, reducer: &str, initial: Dynamic, VeskResult) method pure context doc"},
                     {77, "sort(array: &mut Array, comparer: &str, VeskResultOf<() >) method context doc"},
                     {78, "drain(array: &mut Array, filter: &str, VeskResultOf<Array >) method context doc"},
                     {79, "retain(array: &mut Array, filter: &str, VeskResultOf<Array >) method context doc"},
                 });
}

// The i64 rows replace the INT ones under their own descriptions; the
// float and decimal forms over a range value are there though no script
// function makes such a range.
TEST(PackageRegistrationTest, IterBasicPackage) {
  const std::vector<std::string> got = listing(iter_basic_package_rows());
  EXPECT_EQ(got.size(), 71u);
  // The forms without a step take one position per type, those with a step two (from and to, or a
  // range value). u128 is the eleventh type at position 11, so its stepped pair starts at 12 + 2 *
  // 10 = 32. FLOAT and Decimal follow with pairs at 34 and 36.
  expect_at(got, {
                     {1, "range(from: INT, to: INT, Range<INT >) doc"},
                     {8, "range(from: i64, to: i64, Range<i64 >) doc"},
                     {11, "range(from: u128, to: u128, Range<u128 >) doc"},
                     {12, "range(from: INT, to: INT, step: INT, VeskResultOf<StepRange<INT>>) doc"},
                     {13, "range(range: std::ops::Range<INT >, step: INT, VeskResultOf<StepRange<INT>>) doc"},
                     {32, "range(from: u128, to: u128, step: u128, VeskResultOf<StepRange<u128>>) doc"},
                     {34, "range(from: FLOAT, to: FLOAT, step: FLOAT, VeskResultOf<StepRange<FLOAT>>) doc"},
                     {35, "range(range: std::ops::Range<FLOAT >, step: FLOAT, VeskResultOf<StepRange<FLOAT>>) doc"},
                     {36, "range(from: Decimal, to: Decimal, step: Decimal, VeskResultOf<StepRange<Decimal>>) doc"},
                     {37, "range(range: std::ops::Range<Decimal >, step: Decimal, VeskResultOf<StepRange<Decimal>>) doc"},
                     {38, "chars(string: &str, range: ExclusiveRange, CharsStream) doc"},
                     {43, "get$chars(string: &str, CharsStream) doc"},
                     {49, "get$bits(value: INT, VeskResultOf<BitRange >) doc"},
                     {50, "start(range: &mut ExclusiveRange, INT) method pure doc"},
                     {51, "get$start(range: &mut ExclusiveRange, INT) method pure doc"},
                     {60, "contains(range: &mut ExclusiveRange, value: INT, bool) method doc"},
                     {71, "contains(range: &mut InclusiveRange, value: INT, bool) method doc"},
                 });
}

TEST(PackageRegistrationTest, RegisteredEntriesKeepTextsFlagsAndGetterNamespace) {
  // One module takes both packages: `is_zero` and `sign` are looked up from the first, `set_bit`
  // near the end from the second.
  Module m;
  EXPECT_TRUE(register_arithmetic_package(m).empty());
  EXPECT_TRUE(register_bit_field_package(m).empty());
  EXPECT_NE(m.flags & module_flags::kStandardLibrary, 0);
  const TypeWord i8 = number_type_word<std::int8_t>();
  const std::vector<TypeWord> one{i8};
  // The key joins two hashes by XOR: one of the namespace path (empty here), the name and the
  // number of arguments, and one of the parameter types. The getter's key differs in its name
  // alone, as it takes the same single argument.
  const FnEntry* is_zero = m.get_fn(call_hash({}, "is_zero", 1) ^ param_types_hash(one));
  const FnEntry* getter = m.get_fn(call_hash({}, "get$is_zero", 1) ^ param_types_hash(one));
  ASSERT_NE(is_zero, nullptr);
  ASSERT_NE(getter, nullptr);
  // The entry splits what the row keeps in one list: the arguments go to `params_info`, and the
  // last text, the return type, to `return_type`.
  EXPECT_EQ(is_zero->meta.params_info, (std::vector<std::string>{"x: i8"}));
  EXPECT_EQ(is_zero->meta.return_type, "bool");
  EXPECT_EQ(is_zero->meta.comments, (std::vector<std::string>{"/// Return true if the number is zero."}));
  // One row makes two entries of different reach: the function stays ModuleOnly while its getter
  // is Global. The texts are the same for both.
  EXPECT_EQ(is_zero->meta.exposure, FnExposure::ModuleOnly);
  EXPECT_EQ(getter->meta.exposure, FnExposure::Global);
  EXPECT_EQ(getter->meta.params_info, is_zero->meta.params_info);
  EXPECT_EQ(is_zero->callable.kind, CallableKind::Plugin);
  // The listing above has no `pure` on the `is_zero` lines because it prints that flag for methods
  // alone; the registered entry is pure all the same.
  EXPECT_TRUE(is_zero->callable.pure);

  const std::vector<TypeWord> sign_types{kIntType};
  const FnEntry* sign = m.get_fn(call_hash({}, "sign", 1) ^ param_types_hash(sign_types));
  ASSERT_NE(sign, nullptr);
  // The empty line of a doc comment is "///" alone.
  EXPECT_EQ(sign->meta.comments.at(0),
            "/// Return the sign (as an integer) of the number according to the following:\n///\n"
            "/// * `0` if the number is zero\n/// * `1` if the number is positive\n/// * `-1` if the number is negative");

  // The forms by function name say what to call instead; the string
  // package's measures show an example in the same block form.
  Module arrays;
  EXPECT_TRUE(register_array_basic_package(arrays).empty());
  // The key is made of the types behind the texts: `&mut Array` is looked up as the array type and
  // `&str` as the string type, with nothing to mark the reference.
  const std::vector<TypeWord> map_by_name{kArrayType, kStringType};
  const FnEntry* map = arrays.get_fn(call_hash({}, "map", 2) ^ param_types_hash(map_by_name));
  ASSERT_NE(map, nullptr);
  // Searched for inside the text, because the method's own description comes before the notice.
  // The line break at the end of the pattern asks for at least one more line after it.
  EXPECT_NE(map->meta.comments.at(0).find("\n///\n/// # Deprecated API\n///\n/// This method is deprecated and will be "
                                          "removed from the next major version.\n/// Use `array.map(Fn(\"fn_name\"))` "
                                          "instead.\n"),
            std::string::npos);
  Module strings;
  EXPECT_TRUE(register_string_more_package(strings).empty());
  const std::vector<TypeWord> one_string{kStringType};
  const FnEntry* len = strings.get_fn(call_hash({}, "len", 1) ^ param_types_hash(one_string));
  ASSERT_NE(len, nullptr);
  // The match stops at the opening fence, so the example's script can change without touching this
  // test.
  EXPECT_TRUE(len->meta.comments.at(0).starts_with(
      "/// Return the length of the string, in number of characters.\n///\n/// # Example\n///\n/// ```vesk\n"));

  // The first argument is `&mut INT` in the row and plain `kIntType` in the key. The return type
  // takes no part, so three types go with the count of 3.
  const std::vector<TypeWord> set_bit_types{kIntType, kIntType, kBoolType};
  const FnEntry* set_bit = m.get_fn(call_hash({}, "set_bit", 3) ^ param_types_hash(set_bit_types));
  ASSERT_NE(set_bit, nullptr);
  EXPECT_TRUE(set_bit->callable.is_method());
  EXPECT_FALSE(set_bit->callable.pure);
}

// Every row of every standard package goes in: a refused registration
// (a duplicate, an indexer on a built-in type) is reported, not dropped.
TEST(PackageRegistrationTest, EveryStandardRowRegisters) {
  // Builds the process's module or gets the one built before; the refusals read next were kept
  // from that same build.
  ASSERT_NE(thread_standard_module(), nullptr);
  EXPECT_TRUE(thread_standard_refusals().empty());
  // A second run into a module of its own checks the registrars directly, whatever state the
  // shared module was built in.
  Module m;
  EXPECT_TRUE(register_standard_packages(m).empty());
  // A refusal names what was refused.
  const std::vector<PackageFn> indexer = {
      {.name = "index$get$", .types = {kArrayType, kIntType}, .call = [](std::span<Dynamic*>) -> EvalResult {
         // Fills the row's callable; the registration is refused, and the test calls nothing.
         return Dynamic();
       }}};
  // Empty lists prove something only if a bad row is reported, so one is handed in on purpose: an
  // index getter on the built-in array type. Exactly one refusal must come back, under the row's
  // own name.
  const std::vector<NativeRefusal> refused = register_package_rows(m, indexer);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].name, "index$get$");
}

}  // namespace
}  // namespace knotwarden::engine
