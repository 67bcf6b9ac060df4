/*
 * Turns a registration into an entry of a module's function table, and places modules into a tree
 * of named modules. A function passes registration_refusal first and reaches store_registration
 * only when nothing was refused; that step builds the metadata, settles the purity flags and picks
 * the key. set_fn_into_module computes the hashes for one name, while register_native_row computes
 * the type hash once for a row's name and alias and first looks for an entry already under the
 * key.
 */
#include "knotwarden/engine/module/register.hpp"

#include <algorithm>
#include <utility>

#include "knotwarden/engine/types/hashing.hpp"

namespace knotwarden::engine {

namespace {

// The result is a view into the caller's text, so it lives no longer than that text; a blank part
// comes back empty.
std::string_view trim_path_part(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace {

// What set_fn_into_module refuses before storing anything.
std::optional<std::string> registration_refusal(const FnRegistration& reg, std::span<const TypeWord> param_types) {
  const std::size_t n = param_types.size();
  if (reg.variadic && n != 0) return "A variadic function lists no parameter types.";
  // The arity test also makes param_types[0] valid to read. The same names with another number of
  // parameters pass.
  if ((reg.name == "index$get$" && n == 2) || (reg.name == "index$set$" && n == 3)) {
    const TypeWord first = param_types[0];
    if (first == kArrayType) return "Cannot register indexer for arrays.";
    if (first == kMapType) return "Cannot register indexer for object maps.";
    if (first == kIntType) return "Cannot register indexer for integers.";
    if (first == kStringType) return "Cannot register indexer for strings.";
  }
  return std::nullopt;
}

// Stores a registration that registration_refusal let through, under the
// call hash of its name and arity (`base`, of a function that is not
// variadic) XOR the hash of its parameter types (`types`).
std::uint64_t store_registration(FnRegistration reg, Module& module, std::span<const TypeWord> param_types,
                                 Callable callable, std::uint64_t base, std::uint64_t types) {
  const std::size_t n = param_types.size();
  FnMetadata meta;
  // The name leaves `reg` here, which is why the callers hash it beforehand and the variadic
  // branch below reads meta.name.
  meta.name = std::move(reg.name);
  meta.exposure = reg.exposure;
  meta.access = reg.access;
  meta.comments = reg.comments.empty() ? std::move(reg.shared_comments) : TextList(std::move(reg.comments));
  meta.num_params = n;
  meta.variadic = reg.variadic;
  meta.param_types.reserve(n);
  for (const TypeWord t : param_types) meta.param_types.push_back(t);
  if (reg.params_info.empty()) {
    meta.params_info = std::move(reg.shared_params_info);
    meta.return_type = std::move(reg.return_type);
  } else {
    // One text more than there are parameters means the last is the return type: with n = 2, "a:
    // INT", "b: INT", "BOOL" gives the return type "BOOL" and leaves two texts. With exactly two
    // texts reg.return_type is used.
    if (reg.params_info.size() > n) {
      meta.return_type = std::move(reg.params_info.back());
      reg.params_info.pop_back();
    } else {
      meta.return_type = std::move(reg.return_type);
    }
    meta.params_info = std::move(reg.params_info);
  }
  if (callable.kind == CallableKind::Plugin) {
    // A plugin answers for itself unless the registration says otherwise.
    callable.pure = reg.pure_override.value_or(callable.pure);
    callable.no_fold = reg.no_fold_override.value_or(callable.no_fold);
  } else if (callable.is_native()) {
    // Natives start from pure and foldable whatever the callable carried; a callable that is
    // neither plugin nor native keeps its own flags.
    callable.pure = reg.pure_override.value_or(true);
    callable.no_fold = reg.no_fold_override.value_or(false);
  }
  // The key comes from the name alone, so `base` and `types` are not read, and neither
  // name_arity_hash nor the dynamic filter is set.
  if (meta.variadic) {
    const std::uint64_t hash = variadic_call_hash({}, meta.name);
    module.set_fn_entry(hash, std::move(callable), std::move(meta));
    return hash;
  }
  const std::uint64_t hash = base ^ types;
  meta.name_arity_hash = base;
  for (const TypeWord t : meta.param_types) {
    if (t == kDynamicType) {
      // Marks one of 64 bits, chosen by the low six bits of the name and arity hash: a base ending
      // in 0x45 sets bit 5. Different functions can share a bit, so a set bit means only that such
      // a function may exist. One dynamic parameter is enough, hence the break.
      module.dynamic_param_filter |= std::uint64_t{1} << (base & 63);
      break;
    }
  }
  module.set_fn_entry(hash, std::move(callable), std::move(meta));
  return hash;
}

}  // namespace

EngineResult<std::uint64_t, std::string> set_fn_into_module(FnRegistration reg, Module& module,
                                                             std::span<const TypeWord> param_types,
                                                             Callable callable) {
  if (std::optional<std::string> refused = registration_refusal(reg, param_types)) {
    return std::unexpected(std::move(*refused));
  }
  if (reg.variadic) return store_registration(std::move(reg), module, param_types, std::move(callable), 0, 0);
  // Hashed in a statement of its own, because the next one moves `reg` and C++ does not fix the
  // order in which call arguments are evaluated.
  const std::uint64_t base = call_hash({}, reg.name, param_types.size());
  return store_registration(std::move(reg), module, param_types, std::move(callable), base,
                            param_types_hash(param_types));
}

namespace {

// Both overrides are filled from the flags, so the native defaults of store_registration do not
// apply to a registration made here.
FnRegistration native_registration(std::string_view name, const NativeFlags& flags, FnExposure exposure) {
  FnRegistration reg;
  reg.name = std::string(name);
  reg.exposure = exposure;
  reg.pure_override = flags.pure;
  reg.no_fold_override = flags.no_fold;
  reg.variadic = flags.variadic;
  return reg;
}

Callable native_callable(std::shared_ptr<const NativeFn> fn, const NativeFlags& flags) {
  Callable c;
  c.kind = flags.method ? CallableKind::NativeMethod : CallableKind::Native;
  c.wants_context = flags.wants_context;
  c.native = std::move(fn);
  return c;
}

}  // namespace

EngineResult<std::uint64_t, std::string> register_native_fn(Module& module, std::string_view name,
                                                             std::initializer_list<TypeWord> param_types,
                                                             NativeFn fn, NativeFlags flags, FnExposure exposure) {
  return set_fn_into_module(native_registration(name, flags, exposure), module,
                            std::span<const TypeWord>(param_types.begin(), param_types.size()),
                            native_callable(std::make_shared<const NativeFn>(std::move(fn)), flags));
}

std::optional<NativeRefusal> store_function(FnRegistration reg, Module& module, std::span<const TypeWord> param_types,
                                            Callable callable) {
  // Copied before `reg` is moved away, since a refusal has to carry the name.
  std::string name = reg.name;
  NativeDescriptor& d = callable.direct;
  // The descriptor's arity is one byte, so 300 parameters are recorded as 255; the full count
  // still goes into the metadata. Likewise only the first kMaxKinds types are copied.
  d.arity = static_cast<std::uint8_t>(std::min<std::size_t>(param_types.size(), 255));
  for (std::size_t i = 0; i < std::min(param_types.size(), NativeDescriptor::kMaxKinds); ++i) d.kinds[i] = param_types[i];
  auto stored = set_fn_into_module(std::move(reg), module, param_types, std::move(callable));
  if (stored) return std::nullopt;
  return NativeRefusal{std::move(name), std::move(stored.error())};
}

std::array<std::uint64_t, 2> register_native_row(Module& module, const NativeRowView& row,
                                                 std::vector<NativeRefusal>& refusals) {
  std::array<std::uint64_t, 2> stored{};
  // The parameter types' hash is the same under both names.
  const std::uint64_t types = row.flags.variadic ? 0 : param_types_hash(row.params);
  std::size_t slot = 0;
  for (const std::string_view name : {row.name, row.alias}) {
    // Taken before any `continue`, so slot 0 stays the name's and slot 1 the alias's even when one
    // of them is skipped. A refused name does not stop the alias from being tried.
    const std::size_t at = slot++;
    if (name.empty()) continue;
    const std::uint64_t base = row.flags.variadic ? 0 : call_hash({}, name, row.params.size());
    // Has to match the key store_registration computes, or the lookup below would miss an existing
    // entry.
    const std::uint64_t key = row.flags.variadic ? variadic_call_hash({}, name) : base ^ types;
    if (module.get_fn(key) != nullptr) {
      refusals.push_back(NativeRefusal{
          std::string(name), "Function '" + std::string(name) + "' with these parameter types is already registered."});
      continue;
    }
    FnRegistration reg = native_registration(name, row.flags, row.exposure);
    reg.shared_comments = row.help;
    if (std::optional<std::string> refused = registration_refusal(reg, row.params)) {
      refusals.push_back(NativeRefusal{std::move(reg.name), std::move(*refused)});
      continue;
    }
    stored[at] = store_registration(std::move(reg), module, row.params, native_callable(row.fn, row.flags), base, types);
  }
  return stored;
}

std::vector<NativeRefusal> register_natives(Module& module, std::span<const NativeRow> rows) {
  std::vector<NativeRefusal> refusals;
  for (const NativeRow& row : rows) {
    if (row.name.empty()) {
      refusals.push_back(NativeRefusal{std::string(row.name), "A native function needs a name."});
      continue;
    }
    if (!row.fn) {
      refusals.push_back(NativeRefusal{std::string(row.name), "A native function needs a function to call."});
      continue;
    }
    // The view borrows the row's name and types, and the function is copied once into a shared
    // pointer that both names then hold. An empty help text becomes an empty list, not a list with
    // one blank line.
    NativeRowView view{row.name, row.params, std::make_shared<const NativeFn>(row.fn), row.flags, row.alias,
                       row.help.empty() ? TextList() : TextList({std::string(row.help)}), row.exposure};
    (void)register_native_row(module, view, refusals);
  }
  return refusals;
}

// Splits at the first separator and recurses: "a::b::c" opens or creates a, then registers "b::c"
// in its sub-modules. `module` must not be null. A name without a separator is used untrimmed, and
// a module already under it is replaced.
void register_static_module_path(StaticModuleMap& map, std::string_view name, std::shared_ptr<const Module> module) {
  if (const std::size_t sep = name.find("::"); sep != std::string_view::npos) {
    const std::string_view outer_name = trim_path_part(name.substr(0, sep));
    const std::string_view rest = trim_path_part(name.substr(sep + 2));
    Module outer;
    if (const auto it = map.find(outer_name); it != map.end()) {
      // The pointer is taken out and the entry erased first, so the map holds no reference of its
      // own when take_owned gets the module.
      std::shared_ptr<const Module> held = std::move(it->second);
      map.erase(it);
      outer = Module::take_owned(std::move(held));
      // These tables describe the module before its sub-modules change, so they are emptied and
      // the index flags dropped; the index is built again below.
      outer.flat_functions.clear();
      outer.flat_variables.clear();
      outer.flat_dynamic_masks.clear();
      outer.flags = static_cast<std::uint8_t>(
          outer.flags & ~(module_flags::kIndexed | module_flags::kIndexedGlobalFunctions));
    }
    register_static_module_path(outer.sub_modules, rest, std::move(module));
    outer.flags = static_cast<std::uint8_t>(outer.flags & ~module_flags::kIndexed);
    // Runs after the recursion, so that the nested module is in place when the index is built.
    // Each outer level of the path does this on the way back out.
    outer.build_index();
    if (!outer.module_id && !outer_name.empty()) outer.module_id = ImmutableString(outer_name);
    map.insert_or_assign(std::string(outer_name), std::make_shared<const Module>(std::move(outer)));
    return;
  }
  // An indexed module with an id can be stored as it is; any other is taken over, indexed and
  // given the registered name as its id if it has none.
  if (module->is_indexed() && module->module_id) {
    map.insert_or_assign(std::string(name), std::move(module));
    return;
  }
  Module owned = Module::take_owned(std::move(module));
  owned.build_index();
  if (!owned.module_id && !name.empty()) owned.module_id = ImmutableString(name);
  map.insert_or_assign(std::string(name), std::make_shared<const Module>(std::move(owned)));
}

}  // namespace knotwarden::engine
