// The parse and compile entries of the vesk front end: script text (or a
// script file) in, syntax tree (Ast) or the first parse failure out. The
// parser reads the Engine's settings and interner and keeps nothing between
// compiles; a compile's script functions come in the Ast's own module.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/parse_error.hpp"

namespace knotwarden::engine {

// Names a caller declares as constants of the run (strict-variable checks).
using CallerConstants = std::vector<std::string>;

// Rewrites a script function before it joins the script's module.
using FnBodyPass = std::function<void(ScriptFnDef&)>;

// The top-level parse: the syntax tree, or the first parse failure.
EngineResult<Ast, ParseFailure> parse_script(Engine& engine, std::string_view text,
                                              const CallerConstants* constants = nullptr,
                                              const FnBodyPass* body_pass = nullptr);

// A UTF-8 byte-order mark, skipped at the start of a script.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The compile entry of the script set-up, at the engine's optimization
// level (it lives with the optimizer): the parse failure comes boxed as an
// ErrorParsing evaluation error ("Syntax error: ..."). A byte-order mark at
// the start is skipped.
EngineResult<Ast> compile(Engine& engine, std::string_view text,
                                      const CallerConstants* constants = nullptr);

// Compiles a script file: a first line starting with "#!" is dropped (its
// line feed stays, so line numbers hold) and the path becomes the script's
// source. A file that cannot be opened or read, or is not UTF-8, fails with
// ErrorSystem ("Cannot open script file '<path>'", "Cannot read script
// file '<path>'") carrying the reason.
EngineResult<Ast> compile_file(Engine& engine, const std::string& path,
                                           const CallerConstants* constants = nullptr);

}  // namespace knotwarden::engine
