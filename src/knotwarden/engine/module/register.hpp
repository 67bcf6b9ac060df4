// Registration of native functions and static modules: how packages and the
// program's script API put their functions where scripts find them. A
// function is stored under call_hash(name, arity) XOR the hash of its
// parameter type words; a call finds it by the same hash computed from the
// argument values' types. A variadic function takes any number of
// arguments of any type and is stored under its name alone
// (variadic_call_hash). Registration runs before any script does; once a
// module is shared with an engine it is no longer changed.
//
// Packages register from tables of NativeRow (register_natives), one row a
// function; the refusals come back, all of them, for the caller to report.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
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
  // Descriptions shared with other registrations, one per parameter; taken
  // when `params_info` is empty.
  TextList shared_params_info;
  // The return type when `params_info` does not end with one.
  SharedText return_type;
  std::vector<std::string> comments;
  // Documentation lines shared with other registrations; taken when
  // `comments` is empty.
  TextList shared_comments;
  std::optional<bool> pure_override;     // unset: pure
  std::optional<bool> no_fold_override;  // unset: false
  bool variadic = false;                 // any number of arguments; no parameter types
};

// Stores the function and answers its hash, or the refusal text for an
// indexer on a type whose indexing is always built in or a variadic
// function with parameter types (a registrar's bug).
EngineResult<std::uint64_t, std::string> set_fn_into_module(FnRegistration reg, Module& module,
                                                             std::span<const TypeWord> param_types,
                                                             Callable callable);

// The common case: a native function with its flags.
struct NativeFlags {
  bool method = false;         // takes its first argument by reference and may change it
  bool wants_context = false;  // is handed a CallContext
  bool pure = true;
  bool no_fold = false;
  bool variadic = false;       // takes any number of arguments; lists no parameter types
};
EngineResult<std::uint64_t, std::string> register_native_fn(Module& module, std::string_view name,
                                                             std::initializer_list<TypeWord> param_types,
                                                             NativeFn fn, NativeFlags flags = {},
                                                             FnExposure exposure = FnExposure::ModuleOnly);

// One native function of a registration table. A variadic row (flags.
// variadic) lists no parameter types: the function gets every argument of
// the call in its span and checks them itself.
struct NativeRow {
  std::string_view name;         // what scripts call (snake_case)
  std::vector<TypeWord> params;  // parameter types, in order
  NativeFn fn;
  NativeFlags flags = {};
  std::string_view alias = {};   // a second name (camelCase); empty for none
  std::string_view help = {};    // one line of documentation
  FnExposure exposure = FnExposure::ModuleOnly;
};

// Why a row (under the name it registered) was not stored.
struct NativeRefusal {
  std::string name;
  std::string reason;
  friend bool operator==(const NativeRefusal&, const NativeRefusal&) = default;
};

// Stores one registration made from a row of any of the registration
// tables (native rows here, the standard packages' rows): the refusal,
// under the registration's name, when it was not stored.
[[nodiscard]] std::optional<NativeRefusal> store_function(FnRegistration reg, Module& module,
                                                          std::span<const TypeWord> param_types, Callable callable);

// A row of a registration table whose parameter types, function and help
// line are held by the caller (shared by its names).
struct NativeRowView {
  std::string_view name;
  std::span<const TypeWord> params;
  std::shared_ptr<const NativeFn> fn;
  NativeFlags flags = {};
  std::string_view alias = {};
  TextList help;
  FnExposure exposure = FnExposure::ModuleOnly;
};

// Registers the row under its name, then its alias, as register_natives
// does a row that has a name and a function, appending the refusals; the
// keys stored under the name and the alias (0 where none was).
std::array<std::uint64_t, 2> register_native_row(Module& module, const NativeRowView& row,
                                                 std::vector<NativeRefusal>& refusals);

// Registers every row that can be registered and answers every refusal (an
// empty list when all went in): a row without a name or a function, a
// variadic row that lists parameter types, an indexer on a type whose
// indexing is built in, a name and parameter types already registered in
// the module (by an earlier row or call).
[[nodiscard]] std::vector<NativeRefusal> register_natives(Module& module, std::span<const NativeRow> rows);

using StaticModuleMap = std::map<std::string, std::shared_ptr<const Module>, std::less<>>;

// Registers a module under a name; "a::b" nests b inside a (both parts
// trimmed), building each outer module's index.
void register_static_module_path(StaticModuleMap& map, std::string_view name, std::shared_ptr<const Module> module);

}  // namespace knotwarden::engine
