// Confining file paths to one directory, for the access policy's file root.
// Part of base's OS layer, over ConfinedRoot (confined_dir.hpp), which
// opening and creating should use directly. Thread-safe: it keeps no state.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace knotwarden::base::os {

// The real location of `path` taken from the directory `root` (an absolute
// path replaces the root), or a refusal text when that location is not
// inside the root's real location.
//
// Every component is resolved the way the operating system will resolve it
// when the answer is opened: a symbolic link is followed (a dangling one too,
// so that creating the file it names cannot land outside the root), ".."
// leaves the real directory reached so far, and components that do not exist
// yet are kept as written. The answer names no symbolic link; opening it by
// name is only as safe as the directories on the way, so files are opened
// through ConfinedRoot instead, and this answer serves checks and messages.
//
// Refusals: "the file root '<root>' cannot be resolved: <reason>", "'<path>'
// is outside the file root '<real root>'", "'<path>' cannot be resolved:
// <reason>" (a loop of links, an unreadable directory).
std::expected<std::string, std::string> resolve_in_root(std::string_view root,
                                                        std::string_view path);

}  // namespace knotwarden::base::os
