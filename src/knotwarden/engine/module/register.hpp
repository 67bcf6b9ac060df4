// Registration of native functions and static modules: how packages and the
// program's script API put their functions where scripts find them. A
// function is stored under call_hash(name, arity) XOR the hash of its
// parameter type words; a call finds it by the same hash computed from the
// argument values' types. Registration runs before any script does; once a
// module is shared with an engine it is no longer changed.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {

struct FnRegistration {
  std::string name;
  FnExposure exposure = FnExposure::ModuleOnly;
  AccessKind access = AccessKind::Public;
  // One text per parameter ("bit: INT"), optionally the return type last.
  std::vector<std::string> params_info;
  std::vector<std::string> comments;
  std::optional<bool> pure_override;     // unset: pure
  std::optional<bool> no_fold_override;  // unset: false
};

// Stores the function and answers its hash, or the refusal text for an
// indexer on a type whose indexing is always built in (a registrar's bug).
std::expected<std::uint64_t, std::string> set_fn_into_module(FnRegistration reg, Module& module,
                                                             std::span<const TypeWord> param_types,
                                                             Callable callable);

// The common case: a native function with its flags.
struct NativeFlags {
  bool method = false;         // takes its first argument by reference and may change it
  bool wants_context = false;  // is handed a CallContext
  bool pure = true;
  bool no_fold = false;
};
std::expected<std::uint64_t, std::string> register_native_fn(Module& module, std::string_view name,
                                                             std::initializer_list<TypeWord> param_types,
                                                             NativeFn fn, NativeFlags flags = {},
                                                             FnExposure exposure = FnExposure::ModuleOnly);

using StaticModuleMap = std::map<std::string, std::shared_ptr<const Module>, std::less<>>;

// Registers a module under a name; "a::b" nests b inside a (both parts
// trimmed), building each outer module's index.
void register_static_module_path(StaticModuleMap& map, std::string_view name, std::shared_ptr<const Module> module);

}  // namespace knotwarden::engine
