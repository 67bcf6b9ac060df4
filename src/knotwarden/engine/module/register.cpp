#include "knotwarden/engine/module/register.hpp"

#include <utility>

#include "knotwarden/engine/types/hashing.hpp"

namespace knotwarden::engine {

namespace {

std::string_view trim_path_part(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

EngineResult<std::uint64_t, std::string> set_fn_into_module(FnRegistration reg, Module& module,
                                                             std::span<const TypeWord> param_types,
                                                             Callable callable) {
  const std::size_t n = param_types.size();
  if (reg.variadic && n != 0) return std::unexpected("A variadic function lists no parameter types.");
  if ((reg.name == "index$get$" && n == 2) || (reg.name == "index$set$" && n == 3)) {
    const TypeWord first = param_types[0];
    if (first == kArrayType) return std::unexpected("Cannot register indexer for arrays.");
    if (first == kMapType) return std::unexpected("Cannot register indexer for object maps.");
    if (first == kIntType) return std::unexpected("Cannot register indexer for integers.");
    if (first == kStringType) return std::unexpected("Cannot register indexer for strings.");
  }
  FnMetadata meta;
  meta.name = std::move(reg.name);
  meta.exposure = reg.exposure;
  meta.access = reg.access;
  meta.comments = reg.comments.empty() ? std::move(reg.shared_comments) : TextList(std::move(reg.comments));
  meta.num_params = n;
  meta.variadic = reg.variadic;
  meta.param_types.assign(param_types.begin(), param_types.end());
  if (reg.params_info.size() > n) {
    meta.return_type = std::move(reg.params_info.back());
    reg.params_info.pop_back();
  }
  meta.params_info = std::move(reg.params_info);
  if (callable.kind == CallableKind::Plugin) {
    // A plugin answers for itself unless the registration says otherwise.
    callable.pure = reg.pure_override.value_or(callable.pure);
    callable.no_fold = reg.no_fold_override.value_or(callable.no_fold);
  } else if (callable.is_native()) {
    callable.pure = reg.pure_override.value_or(true);
    callable.no_fold = reg.no_fold_override.value_or(false);
  }
  if (meta.variadic) {
    const std::uint64_t hash = variadic_call_hash({}, meta.name);
    module.set_fn_entry(hash, std::move(callable), std::move(meta));
    return hash;
  }
  const std::uint64_t base = call_hash({}, meta.name, n);
  const std::uint64_t hash = base ^ param_types_hash(meta.param_types);
  meta.name_arity_hash = base;
  for (const TypeWord t : meta.param_types) {
    if (t == kDynamicType) {
      module.dynamic_param_filter |= std::uint64_t{1} << (base & 63);
      break;
    }
  }
  module.set_fn_entry(hash, std::move(callable), std::move(meta));
  return hash;
}

namespace {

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
  std::string name = reg.name;
  auto stored = set_fn_into_module(std::move(reg), module, param_types, std::move(callable));
  if (stored) return std::nullopt;
  return NativeRefusal{std::move(name), std::move(stored.error())};
}

std::vector<NativeRefusal> register_natives(Module& module, std::span<const NativeRow> rows) {
  std::vector<NativeRefusal> refusals;
  for (const NativeRow& row : rows) {
    const auto refuse = [&](std::string_view name, std::string reason) {
      refusals.push_back(NativeRefusal{std::string(name), std::move(reason)});
    };
    if (row.name.empty()) {
      refuse(row.name, "A native function needs a name.");
      continue;
    }
    if (!row.fn) {
      refuse(row.name, "A native function needs a function to call.");
      continue;
    }
    const auto fn = std::make_shared<const NativeFn>(row.fn);
    const TextList help = row.help.empty() ? TextList() : TextList({std::string(row.help)});
    for (const std::string_view name : {row.name, row.alias}) {
      if (name.empty()) continue;
      const std::uint64_t key = row.flags.variadic
                                    ? variadic_call_hash({}, name)
                                    : call_hash({}, name, row.params.size()) ^ param_types_hash(row.params);
      if (module.get_fn(key) != nullptr) {
        refuse(name, "Function '" + std::string(name) + "' with these parameter types is already registered.");
        continue;
      }
      FnRegistration reg = native_registration(name, row.flags, row.exposure);
      reg.shared_comments = help;
      if (auto refused = store_function(std::move(reg), module, row.params, native_callable(fn, row.flags))) {
        refusals.push_back(std::move(*refused));
      }
    }
  }
  return refusals;
}

void register_static_module_path(StaticModuleMap& map, std::string_view name, std::shared_ptr<const Module> module) {
  if (const std::size_t sep = name.find("::"); sep != std::string_view::npos) {
    const std::string_view outer_name = trim_path_part(name.substr(0, sep));
    const std::string_view rest = trim_path_part(name.substr(sep + 2));
    Module outer;
    if (const auto it = map.find(outer_name); it != map.end()) {
      std::shared_ptr<const Module> held = std::move(it->second);
      map.erase(it);
      outer = Module::take_owned(std::move(held));
      outer.flat_functions.clear();
      outer.flat_variables.clear();
      outer.flat_dynamic_masks.clear();
      outer.flags = static_cast<std::uint8_t>(
          outer.flags & ~(module_flags::kIndexed | module_flags::kIndexedGlobalFunctions));
    }
    register_static_module_path(outer.sub_modules, rest, std::move(module));
    outer.flags = static_cast<std::uint8_t>(outer.flags & ~module_flags::kIndexed);
    outer.build_index();
    if (!outer.module_id && !outer_name.empty()) outer.module_id = ImmutableString(outer_name);
    map.insert_or_assign(std::string(outer_name), std::make_shared<const Module>(std::move(outer)));
    return;
  }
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
