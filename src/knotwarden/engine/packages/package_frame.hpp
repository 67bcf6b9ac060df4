// The frame of the standard packages: the row a package function is
// registered from (name, parameter type words, stored parameter texts, doc
// comment, flags and the call), the registration of a table of such rows
// into a module, the reading of arguments and the making of results of
// every number type, the number texts that messages show, and the one
// constructor of arithmetic failures. Packages build their tables once per
// thread (standard_packages.hpp); rows carry plain function pointers, so a
// table holds no state of its own. Stands on the module and value types
// of the engine only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/base/decimal.hpp"
#include "knotwarden/engine/ops/builtin_ops.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine {

// The call of a package function: the argument list in parameter order,
// as many as the row names types. A method-style function reads and
// changes its first argument in place; every other one only reads. The
// function answers an EvalResult, or a Dynamic where it never fails (a
// total function, whose result a caller takes without a check).
using PackageCall = NativePointer;
// The same for the few functions that call back into the engine (array
// callbacks, limits): they are handed the call context.
using PackageContextCall = NativePointer::ContextRefCall;

enum class PackageCallable : std::uint8_t {
  Plugin,  // a plugin function object with parameter texts
  Plain,   // a plain native function: no parameter texts, no doc comment
};

// One registration. `params` holds one text per parameter ("x: i8") and
// then the result ("VeskResultOf<i8 >" for a fallible function); `doc`
// holds the doc comment's lines without their "/// " prefix, separated by
// line feeds (empty: no comment). With `getter` the row is registered a
// second time right after itself as "get$<name>", in the global namespace.
struct PackageFn {
  std::string name{};
  std::vector<TypeWord> types{};
  std::vector<std::string> params{};
  std::string_view doc{};
  PackageCall call = nullptr;
  PackageContextCall context_call = nullptr;
  bool getter = false;
  bool method = false;         // method-style: the first argument is the caller's value
  std::optional<bool> pure{};  // unset: pure unless method-style
  PackageCallable callable = PackageCallable::Plugin;
  bool no_fold = false;
  bool appends = false;  // see Callable::appends
};

// Registers the rows in their order: each row is one registration (two
// with its getter). A later row with the same name and parameter types
// replaces an earlier one. Answers every registration that was refused.
[[nodiscard]] std::vector<NativeRefusal> register_package_rows(Module& module, std::span<const PackageFn> rows);

// "/// line" for each line of `doc`; an empty line is "///" alone.
std::string doc_comment_text(std::string_view doc);

// "VeskResultOf<T >": the stored result of a fallible function.
std::string fallible(std::string_view type);

// ---- Number types as the packages see them ----

// The name a parameter text gives each number type.
template <class T>
struct NumberName;
#define KW_PACKAGE_NUMBER_NAME(type, text)            \
  template <>                                         \
  struct NumberName<type> {                           \
    static constexpr std::string_view value = (text); \
  }
KW_PACKAGE_NUMBER_NAME(std::int8_t, "i8");
KW_PACKAGE_NUMBER_NAME(std::uint8_t, "u8");
KW_PACKAGE_NUMBER_NAME(std::int16_t, "i16");
KW_PACKAGE_NUMBER_NAME(std::uint16_t, "u16");
KW_PACKAGE_NUMBER_NAME(std::int32_t, "i32");
KW_PACKAGE_NUMBER_NAME(std::uint32_t, "u32");
KW_PACKAGE_NUMBER_NAME(std::int64_t, "INT");
KW_PACKAGE_NUMBER_NAME(std::uint64_t, "u64");
KW_PACKAGE_NUMBER_NAME(Int128, "i128");
KW_PACKAGE_NUMBER_NAME(UInt128, "u128");
KW_PACKAGE_NUMBER_NAME(float, "f32");
KW_PACKAGE_NUMBER_NAME(double, "f64");
KW_PACKAGE_NUMBER_NAME(base::Decimal, "Decimal");
KW_PACKAGE_NUMBER_NAME(bool, "bool");
#undef KW_PACKAGE_NUMBER_NAME

template <class T>
constexpr TypeWord number_type_word() {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return kIntType;
  } else if constexpr (std::is_same_v<T, double>) {
    return kFloatType;
  } else if constexpr (std::is_same_v<T, base::Decimal>) {
    return kDecimalType;
  } else if constexpr (std::is_same_v<T, bool>) {
    return kBoolType;
  } else {
    return custom_type_word<T>();
  }
}

// The value an argument holds, through any shared cell.
inline const Dynamic& arg_content(const Dynamic* p) {
  while (p->tag() == DynamicTag::Shared) p = &p->as_shared().value;
  return *p;
}

// The argument as T: the engine chose the function by the argument types,
// so the type always matches.
template <class T>
T arg_as(const Dynamic* p) {
  const Dynamic& v = arg_content(p);
  if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.tag() == DynamicTag::Int) return v.as_int();
    return *custom_data<std::int64_t>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return v.as_float();
  } else if constexpr (std::is_same_v<T, base::Decimal>) {
    return v.as_decimal();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v.as_bool();
  } else {
    return *custom_data<T>(v);
  }
}

// A new value of T (tag 0, writable).
template <class T>
Dynamic number_value(T x) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return Dynamic::from_int(x);
  } else if constexpr (std::is_same_v<T, double>) {
    return Dynamic::from_float(x);
  } else if constexpr (std::is_same_v<T, base::Decimal>) {
    return Dynamic::from_decimal(x);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Dynamic::from_bool(x);
  } else {
    return make_custom(x);
  }
}

// The text a message shows of a number: integers in decimal, binary floats
// in plain notation with their shortest digits and no point when whole
// (2.5, 3, -0, NaN, inf), decimals in their own text form.
std::string float_plain_text(double x);
std::string float32_plain_text(float x);
template <class T>
std::string number_text(T x) {
  if constexpr (std::is_same_v<T, Int128>) {
    return int128_text(x);
  } else if constexpr (std::is_same_v<T, UInt128>) {
    return uint128_text(x);
  } else if constexpr (std::is_same_v<T, float>) {
    return float32_plain_text(x);
  } else if constexpr (std::is_same_v<T, double>) {
    return float_plain_text(x);
  } else if constexpr (std::is_same_v<T, base::Decimal>) {
    return x.to_string();
  } else {
    return std::to_string(x);
  }
}

// A failed call's result: fail(error), from builtin_ops.hpp.
// An arithmetic failure as a function's result: ErrorArithmetic with the
// message and no position (the call path gives it the call's); built by
// the same constructor as the built-in operators' failures, so a failure
// reads the same whichever side computes it.
EvalResult arithmetic_failure(std::string message);

// What a package function hands its callback: the fewest and the most
// arguments it passes (curried values aside), and the words its refusal
// uses, such as "a comparer of two arguments (|a, b| ...)".
struct CallbackArity {
  std::size_t fewest = 0;
  std::size_t most = 0;
  std::string_view takes;
};
inline constexpr CallbackArity kComparerArity{2, 2, "a comparer of two arguments (|a, b| ...)"};
// The element as `this` or as the argument, then its index.
inline constexpr CallbackArity kElementCallbackArity{
    0, 2, "a function of at most two arguments, the element and its index (|x| ... or |x, i| ...)"};
inline constexpr CallbackArity kReducerArity{1, 3,
                                             "a reducer of one to three arguments, the total, the element and its "
                                             "index (|sum, x| ... or |sum, x, i| ...)"};
// The element is always `this`.
inline constexpr CallbackArity kEachCallbackArity{
    0, 1, "a function of at most one argument, the element's index, the element being this (|| ... or |i| ...)"};
inline constexpr CallbackArity kZipCallbackArity{2, 3,
                                                 "a function of two or three arguments, an element of each array and "
                                                 "their index (|x, y| ... or |x, y, i| ...)"};
// The value as `this` or as the second argument.
inline constexpr CallbackArity kEntryCallbackArity{
    1, 2, "a function of one or two arguments, the key and the value (|k| ... or |k, v| ...)"};

// Refuses a closure that no call of the function `caller` could reach,
// before any call: ErrorFunctionNotFound "<caller> takes <takes>". The
// engine's own refusal would name the closure by the name the compiler gave
// it (anon$...), which means nothing to the script's author. A pointer to
// a function the script names, or to a native, is not judged here: its
// calls keep the engine's "Function not found" with its name.
EngineResult<void> check_callback_arity(const FnPtr& f, const CallbackArity& arity, std::string_view caller);

}  // namespace knotwarden::engine
