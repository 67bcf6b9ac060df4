// The names under which types are shown to scripts: the text `type_of`
// answers, the type in every message, and the type a method defined as
// `fn T.f()` is bound to. Internal names are those Dynamic::type_name and
// registrations use; modules may give a custom type a display name of its
// own. Reads the engine's modules only; single-threaded like the engine.
#pragma once

#include <string>
#include <string_view>

#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/position.hpp"

namespace knotwarden::engine {

struct Engine;
class Dynamic;

// The script name of an internal type name, without asking any module:
// "i64" for "INT", "string" for the string type's names, "range" for the
// integer ranges; a name the table does not know comes back (trimmed) as
// it is. A leading "vesk::" is dropped before looking again.
std::string_view short_type_name(std::string_view internal_name);

// A parameter or return type as a function signature shows it: "i64" for
// "INT", "Result<T, Box<EvalAltResult>>" for the result forms, ranges as
// Range<i64>, "&mut " kept before a formatted type, blanks removed, and
// "()" as a return type left out (empty). Other texts come back as given.
std::string format_type_name(std::string_view type_text, bool is_return);

// The display name a global module (in order), then a static module (in
// name order) registers for the internal name, else short_type_name. The
// answer lives as long as the engine's modules or is static text.
std::string_view registered_type_name(const Engine& engine, std::string_view internal_name);

// "Data type incorrect: <actual> (expecting <type>)", the expected type by
// its registered name: a string, a function pointer, a bool, an integer.
EvalError make_type_mismatch_for_string(const Engine& engine, std::string_view actual, Position pos);
EvalError make_type_mismatch_for_fn_ptr(const Engine& engine, std::string_view actual, Position pos);
EvalError make_type_mismatch_for_bool(const Engine& engine, std::string_view actual, Position pos);
EvalError make_type_mismatch_for_int(const Engine& engine, std::string_view actual, Position pos);
// A string was expected and this value came.
EvalError string_mismatch_for_value(const Engine& engine, const Dynamic& actual, Position pos);
// A function pointer was expected and a value of this internal type came.
EvalError fn_ptr_mismatch_for_type(const Engine& engine, std::string_view internal_name, Position pos);

}  // namespace knotwarden::engine
