// The packages of the standard library that work on text, BLOBs, object
// maps, timestamps and function pointers, and the core functions every
// script has: the registration routine of each (called by the standard
// package builder, once per thread, into the shared standard module) and
// the text form of values that `print`, string joining and interpolation
// share. The packages stand on the engine alone; case mapping and the
// Unicode character properties come from ICU.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"

namespace knotwarden::engine {

[[nodiscard]] std::vector<NativeRefusal> register_lang_core_package(Module& module);

[[nodiscard]] std::vector<NativeRefusal> register_string_basic_package(Module& module);
[[nodiscard]] std::vector<NativeRefusal> register_fn_basic_package(Module& module);
[[nodiscard]] std::vector<NativeRefusal> register_blob_basic_package(Module& module);
[[nodiscard]] std::vector<NativeRefusal> register_map_basic_package(Module& module);
[[nodiscard]] std::vector<NativeRefusal> register_time_basic_package(Module& module);
[[nodiscard]] std::vector<NativeRefusal> register_string_more_package(Module& module);

// The text of a value for "to_string" (plain) or "to_debug": the native
// function of that name for the value's type, called one level deeper;
// a failed call gives the value's own display or debug text. Never fails.
ImmutableString value_to_text(const CallContext& ctx, std::string_view fn_name, Dynamic& value);

// The debug form of a string: quoted, with backslash escapes for the quote,
// the backslash, tab, line feeds and NUL, and \u{..} for characters that do
// not print or extend a grapheme.
void append_string_debug(std::string& out, std::string_view text);

}  // namespace knotwarden::engine
