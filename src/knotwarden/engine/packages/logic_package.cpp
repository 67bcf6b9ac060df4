// The `logic` package: the comparisons of the number types the built-in
// operators leave out (exact for one integer type or two f32, tolerant for
// an INT with an f32), `max` and `min` of every number type and mixed pair
// that has them, and `!` on a bool.
#include <cmath>
#include <utility>
#include <vector>

#include "knotwarden/engine/packages/package_frame.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {

namespace logic_pkg {
namespace {

using Args = std::span<Dynamic*>;

// Used as a template argument, so the operator is chosen at compile time and each table row points
// to its own function.
enum class Cmp : std::uint8_t { Lt, Le, Gt, Ge, Eq, Ne };

// Just one of the returns survives for a given C. A new Cmp value needs its own branch here, or
// the function would end without a result. For f32 the usual rules hold: with a NaN, != is true
// and the other five are false.
template <class T, Cmp C>
EvalResult exact_compare(Args a) {
  const T x = arg_as<T>(a[0]);
  const T y = arg_as<T>(a[1]);
  if constexpr (C == Cmp::Lt) return Dynamic::from_bool(x < y);
  if constexpr (C == Cmp::Le) return Dynamic::from_bool(x <= y);
  if constexpr (C == Cmp::Gt) return Dynamic::from_bool(x > y);
  if constexpr (C == Cmp::Ge) return Dynamic::from_bool(x >= y);
  if constexpr (C == Cmp::Eq) return Dynamic::from_bool(x == y);
  if constexpr (C == Cmp::Ne) return Dynamic::from_bool(x != y);
}

// An f32 operand, or an INT rounded to the nearest f32.
float as_f32(const Dynamic* p) {
  // The tag decides how each side is read, so one function serves both INT with f32 and f32 with
  // INT. Rounding loses low digits of big numbers: 16777217 becomes 16777216.
  const Dynamic& v = arg_content(p);
  if (v.tag() == DynamicTag::Int) return static_cast<float>(v.as_int());
  return *custom_data<float>(v);
}

// An INT against an f32 in single precision: near zero the tolerance is
// absolute, elsewhere relative to the larger magnitude. Every comparison
// of a NaN quotient is false.
template <Cmp C>
EvalResult tolerant_compare(Args a) {
  constexpr float eps = 1.1920928955078125e-07F;
  const float x = as_f32(a[0]);
  const float y = as_f32(a[1]);
  // The scale stays 1 when an operand is zero, since a relative difference to zero would be
  // useless. INT 0 against 1e-8 then compares the plain difference, 1e-8, which lies within eps,
  // so the two count as equal.
  float s = 1.0F;
  if (x * y != 0.0F) {
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    s = std::isnan(ax) ? ay : (std::isnan(ay) ? ax : std::fmax(ax, ay));
  }
  const bool zero = s == 0.0F;
  bool r = false;
  // INT 100 against the next f32 above it, about 100.0000076, has a difference of 0.0000076;
  // divided by 100 that is 7.6e-8, within eps, so == holds. One f32 further the quotient is about
  // 1.5e-7 and != holds instead.
  if constexpr (C == Cmp::Eq) r = zero || std::fabs(x - y) / s <= eps;
  if constexpr (C == Cmp::Ne) r = !zero && std::fabs(x - y) / s > eps;
  // A strict comparison needs a lead of more than eps, so numbers that count as equal are neither
  // greater nor less.
  if constexpr (C == Cmp::Gt) r = !zero && (x - y) / s > eps;
  // The negative bound lets >= hold for an x slightly below y, in keeping with ==. For 100 against
  // 100.0000076 the quotient is -7.6e-8, which is above -eps.
  if constexpr (C == Cmp::Ge) r = zero || (x - y) / s > -eps;
  if constexpr (C == Cmp::Lt) r = !zero && (y - x) / s > eps;
  if constexpr (C == Cmp::Le) r = zero || (y - x) / s > -eps;
  return Dynamic::from_bool(r);
}

// ---- max and min ----

template <class T>
EvalResult pick_max(Args a) {
  // Used for integers; f32 goes through float_extreme, because x < y is false for a NaN on either
  // side and this form would then return the first operand.
  const T x = arg_as<T>(a[0]);
  const T y = arg_as<T>(a[1]);
  return number_value(x < y ? y : x);
}

template <class T>
EvalResult pick_min(Args a) {
  const T x = arg_as<T>(a[0]);
  const T y = arg_as<T>(a[1]);
  return number_value(y < x ? y : x);
}

// A float operand of the result width F: an INT is rounded, an f32
// widened exactly.
template <class F>
F as_float_of(const Dynamic* p) {
  // Whatever is neither INT nor FLOAT is read as an f32 without a check, so the argument types in
  // the rows must admit nothing else.
  const Dynamic& v = arg_content(p);
  if (v.tag() == DynamicTag::Int) return static_cast<F>(v.as_int());
  if (v.tag() == DynamicTag::Float) return static_cast<F>(v.as_float());
  return static_cast<F>(*custom_data<float>(v));
}

// Equal operands give the first; a NaN on either side gives the second.
template <class F, bool Max>
EvalResult float_extreme(Args a) {
  const F x = as_float_of<F>(a[0]);
  const F y = as_float_of<F>(a[1]);
  // The test is written so that a failed comparison falls to y. max(NaN, 1) gives 1 and max(1,
  // NaN) gives NaN, since both comparisons are false; turning it into x < y ? y : x would swap
  // those results.
  if constexpr (Max) return number_value(y <= x ? x : y);
  else return number_value(x <= y ? x : y);
}

// An INT is lifted to Decimal, so mixed pairs are compared as decimals and not through a float.
// Any other tag is taken to be a Decimal, as the rows promise.
base::Decimal as_decimal_of(const Dynamic* p) {
  const Dynamic& v = arg_content(p);
  return v.tag() == DynamicTag::Int ? base::Decimal::from_i64(v.as_int()) : v.as_decimal();
}

template <bool Max>
EvalResult decimal_extreme(Args a) {
  const base::Decimal x = as_decimal_of(a[0]);
  const base::Decimal y = as_decimal_of(a[1]);
  // Both forms return the first operand on a tie, and the result is a Decimal even when the chosen
  // operand came in as an INT.
  if constexpr (Max) return number_value(x < y ? y : x);
  else return number_value(x <= y ? x : y);
}

EvalResult bool_not(Args a) { return Dynamic::from_bool(!arg_as<bool>(a[0])); }

// ---- Tables ----

std::string param(std::string_view name, std::string_view type) { return std::string(name) + ": " + std::string(type); }

// The six comparisons, then max and min, of one exact type.
template <class T>
std::vector<PackageFn> compare_block() {
  const std::string_view t = NumberName<T>::value;
  const TypeWord w = number_type_word<T>();
  // The last entry of these lists is the result type, after the two parameters: "bool" for the
  // comparisons, the operand type itself for max and min.
  const std::vector<std::string> cmp{param("x", t), param("y", t), "bool"};
  const std::vector<std::string> pick{param("x", t), param("y", t), std::string(t)};
  // The choice is made at compile time: f32 takes the version with the NaN rule, the integers the
  // plain one. Both comparisons in a block still use exact_compare.
  const auto extreme = [](bool max) {
    if constexpr (std::is_same_v<T, float>) return max ? &float_extreme<float, true> : &float_extreme<float, false>;
    else return max ? &pick_max<T> : &pick_min<T>;
  };
  return {
      {.name = "<", .types = {w, w}, .params = cmp, .call = &exact_compare<T, Cmp::Lt>},
      {.name = "<=", .types = {w, w}, .params = cmp, .call = &exact_compare<T, Cmp::Le>},
      {.name = ">", .types = {w, w}, .params = cmp, .call = &exact_compare<T, Cmp::Gt>},
      {.name = ">=", .types = {w, w}, .params = cmp, .call = &exact_compare<T, Cmp::Ge>},
      {.name = "==", .types = {w, w}, .params = cmp, .call = &exact_compare<T, Cmp::Eq>},
      {.name = "!=", .types = {w, w}, .params = cmp, .call = &exact_compare<T, Cmp::Ne>},
      {.name = "max", .types = {w, w}, .params = pick, .call = extreme(true)},
      {.name = "min", .types = {w, w}, .params = pick, .call = extreme(false)},
  };
}

// max (or min) of a float width F with the same width (beside an INT),
// with the other type and its mirror, under the names the descriptions
// give them.
template <class F, bool Max>
std::vector<PackageFn> float_extremes(std::string_view f_name, TypeWord other, std::string_view other_name) {
  const TypeWord w = number_type_word<F>();
  const std::string name = Max ? "max" : "min";
  const auto call = &float_extreme<F, Max>;
  std::vector<PackageFn> rows;
  // The pair of equal widths is added only in the INT call. The table asks for double twice, once
  // beside INT and once beside f32, and without this test the double pair would be listed two
  // times.
  if (other == kIntType) {
    rows.push_back({.name = name, .types = {w, w}, .params = {param("x", f_name), param("y", f_name),
                                                                 std::string(f_name)}, .call = call});
  }
  PackageFn other_first{.name = name, .types = {other, w},
                        .params = {param("x", other_name), param("y", f_name), std::string(f_name)}, .call = call};
  PackageFn own_first{.name = name, .types = {w, other},
                      .params = {param("x", f_name), param("y", other_name), std::string(f_name)}, .call = call};
  // The INT pairs put the INT first, the f32 pairs the wider FLOAT.
  if (other == kIntType) std::swap(other_first, own_first);
  // Only the position in the list depends on the swap. Types and parameter texts travel together
  // in each row, so they cannot come apart.
  rows.push_back(std::move(own_first));
  rows.push_back(std::move(other_first));
  return rows;
}

// The three pairs share one function, which looks at each operand's tag; no Decimal pair with a
// float is offered.
template <bool Max>
std::vector<PackageFn> decimal_extremes() {
  const std::string name = Max ? "max" : "min";
  const TypeWord d = kDecimalType;
  return {
      {.name = name, .types = {d, d}, .params = {"x: Decimal", "y: Decimal", "Decimal"}, .call = &decimal_extreme<Max>},
      {.name = name, .types = {kIntType, d}, .params = {"x: INT", "y: Decimal", "Decimal"},
       .call = &decimal_extreme<Max>},
      {.name = name, .types = {d, kIntType}, .params = {"x: Decimal", "y: INT", "Decimal"},
       .call = &decimal_extreme<Max>},
  };
}

std::vector<PackageFn> tolerant_comparisons() {
  const TypeWord f = number_type_word<float>();
  const std::vector<std::string> int_f32{"x: INT", "y: f32", "bool"};
  const std::vector<std::string> f32_int{"x: f32", "y: INT", "bool"};
  std::vector<PackageFn> rows;
  const std::pair<std::string_view, PackageCall> ops[] = {
      {"==", &tolerant_compare<Cmp::Eq>}, {"!=", &tolerant_compare<Cmp::Ne>}, {">", &tolerant_compare<Cmp::Gt>},
      {">=", &tolerant_compare<Cmp::Ge>}, {"<", &tolerant_compare<Cmp::Lt>},  {"<=", &tolerant_compare<Cmp::Le>},
  };
  // Each operator gets a row per operand order, twelve in all. The function keeps the order of its
  // arguments, so f32 < INT needs no reversed operator.
  for (const auto& [name, call] : ops) {
    rows.push_back({.name = std::string(name), .types = {kIntType, f}, .params = int_f32, .call = call});
    rows.push_back({.name = std::string(name), .types = {f, kIntType}, .params = f32_int, .call = call});
  }
  return rows;
}

constexpr std::string_view kMaxDoc =
    "Return the number that is larger than the other number.\n\n# Example\n\n```vesk\n"
    "max(42, 123);   // returns 123\n```";
constexpr std::string_view kMinDoc =
    "Return the number that is smaller than the other number.\n\n# Example\n\n```vesk\n"
    "min(42, 123);   // returns 42\n```";

// The INT pairs of max and min are the rows that carry the documentation text; the other number
// types are listed without it.
std::vector<PackageFn> last_rows() {
  const std::vector<std::string> ints{"x: INT", "y: INT", "INT"};
  return {
      {.name = "!", .types = {kBoolType}, .params = {"x: bool", "bool"}, .call = &bool_not},
      {.name = "max", .types = {kIntType, kIntType}, .params = ints, .doc = kMaxDoc, .call = &pick_max<std::int64_t>},
      {.name = "min", .types = {kIntType, kIntType}, .params = ints, .doc = kMinDoc, .call = &pick_min<std::int64_t>},
  };
}

}  // namespace
}  // namespace logic_pkg

std::vector<PackageFn> logic_package_rows() {
  const TypeWord f32 = number_type_word<float>();
  // The 64-bit signed type has no compare_block here; its max and min come from last_rows. The
  // double blocks appear under "f64" beside INT and under "FLOAT" beside f32, though both stand
  // for the same type word.
  const std::vector<PackageFn> parts[] = {
      logic_pkg::compare_block<std::int8_t>(),
      logic_pkg::compare_block<std::uint8_t>(),
      logic_pkg::compare_block<std::int16_t>(),
      logic_pkg::compare_block<std::uint16_t>(),
      logic_pkg::compare_block<std::int32_t>(),
      logic_pkg::compare_block<std::uint32_t>(),
      logic_pkg::compare_block<std::uint64_t>(),
      logic_pkg::compare_block<Int128>(),
      logic_pkg::compare_block<UInt128>(),
      logic_pkg::float_extremes<float, true>("f32", kIntType, "INT"),
      logic_pkg::float_extremes<float, false>("f32", kIntType, "INT"),
      logic_pkg::float_extremes<double, true>("f64", kIntType, "INT"),
      logic_pkg::float_extremes<double, false>("f64", kIntType, "INT"),
      logic_pkg::compare_block<float>(),
      logic_pkg::tolerant_comparisons(),
      logic_pkg::float_extremes<double, true>("FLOAT", f32, "f32"),
      logic_pkg::float_extremes<double, false>("FLOAT", f32, "f32"),
      logic_pkg::decimal_extremes<true>(),
      logic_pkg::decimal_extremes<false>(),
      logic_pkg::last_rows(),
  };
  std::vector<PackageFn> rows;
  // Parts are appended in the order listed, so the position of a row follows from the table above.
  for (const std::vector<PackageFn>& part : parts) rows.insert(rows.end(), part.begin(), part.end());
  return rows;
}

std::vector<NativeRefusal> register_logic_package(Module& module) {
  // This flag is also what get_fn_metadata_list tests when it passes over global modules. It is
  // added with |= so that flags already set on the module remain.
  module.flags |= module_flags::kStandardLibrary;
  // Rows that could not be registered come back as refusals and are handed to the caller, who
  // decides what to do about them.
  std::vector<NativeRefusal> refusals = register_package_rows(module, logic_package_rows());
  return refusals;
}

}  // namespace knotwarden::engine
