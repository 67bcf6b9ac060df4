// The registration rows of the text, blob, map, time, function-pointer and
// core packages: one row per registration, its parameter texts written as
// the signature the module stores ("string: &mut ImmutableString, len: INT
// -> ()"). The parameter type words and the in-place first argument are read
// from those texts, so a row cannot say one thing in its metadata and do
// another in its dispatch. Rows are registered once per thread into the
// standard module; the functions they name keep no state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"

namespace knotwarden::engine::internal {

// A row's function: EvalResult f(const CallContext*, args), or Dynamic
// f(args) for a function that never fails (a total one, whose result a
// caller takes without a check).
using RowFn = NativePointer;

// Flags a signature cannot tell. A first parameter "&mut" makes the
// function take it in place; such a function is pure only with kPure,
// every other function is pure.
namespace row_flags {
inline constexpr std::uint8_t kContext = 1;
inline constexpr std::uint8_t kPure = 2;
inline constexpr std::uint8_t kVolatile = 4;
// With kContext: the function reads the engine alone through its context
// (Callable::engine_context_only).
inline constexpr std::uint8_t kEngineContext = 8;
// The engine's own `+` of a string and any value's text, and `+=`
// (Callable::text_join).
inline constexpr std::uint8_t kTextJoin = 16;
inline constexpr std::uint8_t kTextAppend = 32;
}  // namespace row_flags

struct SignatureRow {
  std::string_view name;       // script name: plain, get$/set$ property, or operator text
  std::string_view signature;  // "a: T, b: U -> R" (no parameters: "-> R")
  RowFn fn;
  std::uint8_t flags = 0;
  std::string_view doc;  // the summary line; empty for none
  Callable::NumberText number_text = nullptr;  // Callable::number_text
};

// Registers the rows in order (a later row with the same name and parameter
// types replaces an earlier one) and sets the standard-library mark. A
// function whose first parameter is "&mut" works on the caller's value (the
// value inside a shared cell, marked as written for the call); its other
// arguments, and every argument of other functions, reach it unshared.
// Answers every registration that was refused.
[[nodiscard]] std::vector<NativeRefusal> register_signature_rows(Module& module, std::span<const SignatureRow> rows);

// The type word of a parameter type text ("&mut Blob", "INT", "&str").
TypeWord type_word_of_text(std::string_view type_text);

}  // namespace knotwarden::engine::internal
