// Help texts of errors: the paragraph that follows "Help: " when an error is
// shown to a user. Each text says why the failure happens and how to change
// the script, usually with a worked example in the traversal dialect, and is
// part of the system's user-facing vocabulary (compared byte for byte by
// tests). Example scripts are written with snake_case step names; rendering
// respells them when the camelCase spelling is in force.
//
// Sits in the error area and relies on the error records of
// traverser_error.hpp only. Every function here is pure: it reads its
// arguments, builds a new text and keeps nothing, so any thread may call it.
#pragma once

#include <optional>
#include <string>

namespace knotwarden::error {

class TraverserError;

// The help text of an error, chosen by its kind; for a chain of step
// failures the help of the root cause, with the failing traversal's own
// steps worked into the examples where the text has them. None only where
// a nested family's help answers none.
std::optional<std::string> build_error_help(const TraverserError& err);

}  // namespace knotwarden::error
