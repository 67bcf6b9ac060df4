// The checks and the plain call of a native function that a run makes around
// each call it hands one (a writer holding an argument, a read-only first
// argument of a method that may change it) and the value it hands back.
// They read nothing of a run. Private to eval/; relies on run_support.hpp.
#pragma once

#include <span>
#include <string_view>

#include "knotwarden/engine/eval/internal/run_support.hpp"

namespace knotwarden::engine::internal {

inline EvalResult drop_flag(CallOut r);
// An argument (after one passed by reference) held by a writer.
[[gnu::always_inline]] inline Status check_data_race(std::string_view name, std::span<Dynamic* const> args,
                                                     bool first_is_ref);
KW_COLD Status data_race_at(std::string_view name, std::span<Dynamic* const> args, bool first_is_ref);
// A method-style function that may change its first argument is not
// called on a read-only one.
Status check_purity(const Callable& callable, bool method_style, std::string_view name,
                    std::span<Dynamic* const> args, Position pos);
// A native function's own call: by its plain pointer when it has one (a
// table row's where no argument is a shared cell), else its wrapper.
EvalResult call_callable(const Callable& callable, const CallContext* ctx, std::span<Dynamic*> args);

}  // namespace knotwarden::engine::internal
