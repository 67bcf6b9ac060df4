// The parse entry of the vesk front end: script text in, syntax tree (Ast)
// or the first parse failure out (the compile entries, which optimize the
// tree and make its programs, are eval/compile.hpp's). The parser reads
// the Engine's settings and interner and keeps nothing between compiles; a
// compile's script functions come in the Ast's own module.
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

}  // namespace knotwarden::engine
