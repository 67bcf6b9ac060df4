/*
 * Stores a module's functions, variables and type iterators, and flattens a tree of sub-modules
 * into single tables for look-up by hash. Script functions get their hash and metadata in
 * set_script_fn and then pass through set_fn_entry, which marks the index stale; build_index walks
 * the tree with IndexWalk and replaces the flat tables that the get_flat_ methods read. Variables
 * and iterators set on an indexed module are written to both places instead. The rest supplies
 * item sources for ranges and arrays, callables for plugins and native closures, and small helpers
 * on Ast.
 */
#include "knotwarden/engine/module/module.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/hashing.hpp"

namespace knotwarden::engine {

namespace {

// Module trees come from registration code and from imported scripts whose
// own imports are bounded by max_modules; the walk stops at this depth all
// the same so no tree can exhaust the stack.
constexpr std::size_t kMaxModuleDepth = 64;

using MaskTable = CallHashMap<DynamicMasks>;

// The "any value" positions of a parameter list (bit i: parameter i of the
// first 64); 0 when every parameter is typed.
std::uint64_t dynamic_mask(std::span<const TypeWord> params) {
  // Parameters (typed, any, any) give binary 110, which is 6. An "any value" parameter at position
  // 64 or later sets no bit.
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < params.size() && i < 64; ++i) {
    if (params[i] == kDynamicType) mask |= std::uint64_t{1} << i;
  }
  return mask;
}

// Overloads that share a name and arity share one list, and each distinct mask is kept in it once.
// The first mask for a hash creates the list through operator[].
void add_mask(MaskTable& table, std::uint64_t name_arity_hash, std::uint64_t mask) {
  DynamicMasks& masks = table[name_arity_hash];
  if (std::find(masks.begin(), masks.end(), mask) == masks.end()) masks.push_back(mask);
}

// The span borrows the table's storage, so it must not be kept across the storing of another mask.
// An unknown hash gives an empty span.
std::span<const std::uint64_t> masks_in(const MaskTable& table, std::uint64_t name_arity_hash) {
  const DynamicMasks* masks = table.get(name_arity_hash);
  if (masks == nullptr) return {};
  return std::span<const std::uint64_t>(masks->data(), masks->size());
}

// A zero name_arity_hash counts as not filled in, and the hash is then computed from the name and
// parameter count with an empty path.
std::uint64_t plain_name_arity_hash(const FnMetadata& meta) {
  return meta.name_arity_hash != 0 ? meta.name_arity_hash : call_hash({}, meta.name, meta.param_types.size());
}

// Holds references to the caller's tables, which must outlive the walk. `path` is the chain of
// module names from the root to the module being visited, pushed and popped around each descent.
struct IndexWalk {
  std::vector<std::string_view> path;
  CallHashMap<Dynamic>& vars;
  CallHashMap<Callable>& fns;
  std::map<TypeWord, std::shared_ptr<const IteratorFactory>>& iters;
  MaskTable& masks;
  bool global_met = false;

  void walk(const Module& m) {
    // The root already accounts for one path element, so modules at path lengths 1 to 64 are
    // indexed and anything deeper is left out without an error.
    if (path.size() > kMaxModuleDepth) return;
    // Sub-modules go first so that the parent's entries, stored later, replace theirs where keys
    // coincide, as with an iterator for the same type or a global function with the same hash.
    for (const auto& [name, sub] : m.sub_modules) {
      path.push_back(name);
      walk(*sub);
      path.pop_back();
    }
    for (const auto& [name, value] : m.variables) vars.insert_or_assign(var_hash(path, name), value);
    for (const auto& [type, factory] : m.type_iterators) iters[type] = factory;
    for (const auto& [hash, entry] : m.functions) {
      const std::uint64_t mask = entry.meta.variadic ? 0 : dynamic_mask(entry.meta.param_types);
      // A global function is also stored under its own hash, without the module path. This comes
      // before the access test, so it applies to private functions too.
      if (entry.meta.exposure == FnExposure::Global) {
        fns.insert_or_assign(hash, entry.callable);
        if (mask != 0) add_mask(masks, plain_name_arity_hash(entry.meta), mask);
        global_met = true;
      }
      if (entry.meta.access != AccessKind::Public) continue;
      std::uint64_t qualified = 0;
      if (entry.meta.variadic) {
        qualified = variadic_call_hash(path, entry.meta.name);
      } else if (entry.callable.kind == CallableKind::Script) {
        // set_script_fn fills num_params but not param_types, so the arity must come from
        // num_params. The receiver type is mixed in the same way as there.
        qualified = call_hash(path, entry.meta.name, entry.meta.num_params);
        const auto& def = entry.callable.script;
        if (def && def->this_type) qualified = mix_type_into_fn_hash(qualified, def->this_type->view());
      } else {
        const std::uint64_t base = call_hash(path, entry.meta.name, entry.meta.param_types.size());
        if (mask != 0) add_mask(masks, base, mask);
        // The stored key is the plain name-and-arity hash XOR the types' hash.
        const std::uint64_t types = entry.meta.name_arity_hash != 0 && entry.meta.hash == hash
                                        ? hash ^ entry.meta.name_arity_hash
                                        : param_types_hash(entry.meta.param_types);
        // XOR cancels the plain hash and puts the qualified one in its place. With stored hash
        // 0101 and plain hash 0110, the types' hash is 0011; a qualified base of 1000 then gives
        // 1011.
        qualified = base ^ types;
      }
      fns.insert_or_assign(qualified, entry.callable);
    }
  }
};

}  // namespace

Module::Module() = default;
Module::Module(const Module&) = default;
Module::Module(Module&&) noexcept = default;
Module& Module::operator=(const Module&) = default;
Module& Module::operator=(Module&&) noexcept = default;
Module::~Module() = default;

// Leftover flat tables also make a module non-empty, while custom_types has no part in the answer.
bool Module::is_empty() const {
  return !has_global_functions() && functions.empty() && sub_modules.empty() && variables.empty() &&
         type_iterators.empty() && flat_type_iterators.empty() &&
         flat_variables.empty() && flat_functions.empty();
}

void Module::set_fn_entry(std::uint64_t hash, Callable callable, FnMetadata meta) {
  // Stored functions are not copied into the flat tables here, so both flags are cleared and the
  // next build_index does the whole walk again. Until then the flat tables keep their earlier
  // contents.
  flags &= static_cast<std::uint8_t>(~(module_flags::kIndexed | module_flags::kIndexedGlobalFunctions));
  meta.hash = hash;
  if (meta.variadic) {
    // The low six bits of the hash choose the bit: hash 69 sets bit 5. A clear bit proves that no
    // variadic function with such a hash was stored here; a set bit may come from a different
    // hash.
    variadic_filter |= std::uint64_t{1} << (hash & 63);
  } else if (callable.kind != CallableKind::Script) {
    if (const std::uint64_t mask = dynamic_mask(meta.param_types); mask != 0) {
      add_mask(dynamic_masks, plain_name_arity_hash(meta), mask);
    }
  }
  // Must come last, since the moves empty the metadata the masks are computed from. An entry with
  // the same hash is replaced, but the masks and filter bits it added remain.
  functions.insert_or_assign(hash, FnEntry{std::move(callable), std::move(meta)});
}

// `fn` must not be null. A function with the same name, parameter count and receiver type has the
// same hash and so replaces the earlier one.
std::uint64_t Module::set_script_fn(std::shared_ptr<const ScriptFnDef> fn) {
  std::uint64_t hash = call_hash({}, fn->name.view(), fn->params.size());
  if (fn->this_type) hash = mix_type_into_fn_hash(hash, fn->this_type->view());
  FnMetadata meta;
  if (!fn->params.empty()) {
    std::vector<std::string> params;
    params.reserve(fn->params.size());
    for (const auto& p : fn->params) params.push_back(p.str());
    meta.params_info = std::move(params);
  }
  meta.name = fn->name.str();
  meta.num_params = fn->params.size();
  // A function with a receiver type is global, so IndexWalk also publishes it under its
  // unqualified hash.
  meta.exposure = fn->this_type ? FnExposure::Global : FnExposure::ModuleOnly;
  meta.access = fn->access == FnVisibility::Public ? AccessKind::Public : AccessKind::Private;
  Callable c;
  c.kind = CallableKind::Script;
  // `fn` is given away only here, after its name, parameters and access have been read.
  c.script = std::move(fn);
  set_fn_entry(hash, std::move(c), std::move(meta));
  return hash;
}

void Module::set_var(std::string name, Dynamic value) {
  if (is_indexed()) {
    // The one-element path matches the root path build_index starts from, so the key is the one a
    // full walk would produce. The index therefore stays valid without a rebuild.
    const std::string_view top[] = {""};
    flat_variables.insert_or_assign(var_hash(top, name), value);
  }
  variables.insert_or_assign(std::move(name), std::move(value));
}

void Module::set_custom_type(std::string internal_name, std::string display_name) {
  custom_types.insert_or_assign(std::move(internal_name), CustomTypeInfo{std::move(display_name)});
}

void Module::set_type_iterator(TypeWord type, IteratorFactory factory) {
  auto shared = std::make_shared<const IteratorFactory>(std::move(factory));
  // Both tables share one factory object; the flat table takes its reference before the pointer is
  // moved away below.
  if (is_indexed()) flat_type_iterators[type] = shared;
  type_iterators[type] = std::move(shared);
}

ItemSource int_range_items(Dynamic range) {
  // The range is copied out because `range` ends with this call while the returned source lives
  // on. The argument must hold an exclusive range, as the view is dereferenced unchecked.
  ExclusiveRange r = *view_exclusive_range(&range);
  return [r]() mutable -> std::optional<EvalResult> {
    if (!(r.start < r.end)) return std::nullopt;
    return EvalResult(Dynamic::from_int(r.start++));
  };
}

// Yielding `end` marks the range finished, so no value past it is computed.
ItemSource int_range_inclusive_items(Dynamic range) {
  InclusiveRange r = *view_inclusive_range(&range);
  return [r]() mutable -> std::optional<EvalResult> {
    if (r.exhausted || r.start > r.end) return std::nullopt;
    // For 3 to 4 inclusive, the first call yields 3 and moves start to 4, the second sets
    // exhausted and yields 4, and the third ends. Incrementing past an end at the largest integer
    // would overflow.
    if (r.start < r.end) return EvalResult(Dynamic::from_int(r.start++));
    r.exhausted = true;
    return EvalResult(Dynamic::from_int(r.start));
  };
}

bool steps_int_range(const IteratorFactory& factory) {
  using Plain = ItemSource (*)(Dynamic);
  // target gives a pointer only when the factory holds exactly this function pointer type, so a
  // lambda that merely calls one of these functions is not recognised.
  const Plain* fn = factory.target<Plain>();
  return fn != nullptr && (*fn == &int_range_items || *fn == &int_range_inclusive_items);
}

ItemSource array_items(Dynamic array) {
  // The elements live behind a shared pointer, so copying the source does not copy the array. Each
  // element is moved out as it is yielded, which makes this a single pass.
  auto items = std::make_shared<Array>(std::move(array.as_array_mut()));
  return [items, i = std::size_t{0}]() mutable -> std::optional<EvalResult> {
    if (i >= items->size()) return std::nullopt;
    return EvalResult(std::move((*items)[i++]));
  };
}

bool steps_array_items(const IteratorFactory& factory) {
  using Plain = ItemSource (*)(Dynamic);
  const Plain* fn = factory.target<Plain>();
  return fn != nullptr && *fn == &array_items;
}

const Dynamic* Module::get_var(std::string_view name) const {
  const auto it = variables.find(name);
  return it == variables.end() ? nullptr : &it->second;
}

Callable Callable::from_plugin(std::shared_ptr<const PluginFn> plugin) {
  // The evaluator calls every native kind through `native`.
  auto native = std::make_shared<const NativeFn>(
      [plugin](const CallContext* ctx, std::span<Dynamic*> args) { return plugin->call(ctx, args); });
  // The adapter captured its own reference to the plugin, so it stays callable after this move.
  return from_plugin(std::move(plugin), std::move(native));
}

Callable Callable::from_plugin(std::shared_ptr<const PluginFn> plugin, std::shared_ptr<const NativeFn> native) {
  Callable c;
  c.kind = CallableKind::Plugin;
  // The traits are read while `plugin` is still held; it is moved into the callable only at the
  // end.
  c.wants_context = plugin->wants_context();
  c.pure = plugin->is_pure();
  c.no_fold = plugin->no_fold();
  c.native = std::move(native);
  c.plugin = std::move(plugin);
  return c;
}

const IteratorFactory* Module::get_flat_iterator(TypeWord type) const {
  const auto it = flat_type_iterators.find(type);
  return it == flat_type_iterators.end() ? nullptr : it->second.get();
}

// The pointer leads into the map's entry vector, so storing a new key may invalidate it.
const FnEntry* Module::get_fn(std::uint64_t hash) const {
  return functions.get(hash);
}

const ScriptFnDef* Module::get_script_fn(std::string_view name, std::size_t num_params) const {
  // Functions are keyed by hash, so this scans them in the order first stored. The receiver type
  // is not compared: among functions of equal name and arity, the earliest entry wins.
  for (const auto& [hash, entry] : functions) {
    const auto& def = entry.callable.script;
    if (def && def->name.view() == name && def->params.size() == num_params) return def.get();
  }
  return nullptr;
}

std::vector<std::shared_ptr<const ScriptFnDef>> Module::script_functions_in_any_order() const {
  std::vector<std::shared_ptr<const ScriptFnDef>> out;
  out.reserve(functions.size());
  for (const auto& [hash, entry] : functions) {
    if (entry.callable.script) out.push_back(entry.callable.script);
  }
  return out;
}

std::vector<std::shared_ptr<const ScriptFnDef>> Module::script_functions() const {
  std::vector<std::shared_ptr<const ScriptFnDef>> out = script_functions_in_any_order();
  const auto key = [](const ScriptFnDef& f) {
    return std::tuple(f.name.view(), f.params.size(), f.this_type.has_value(),
                      f.this_type ? f.this_type->view() : std::string_view());
  };
  // Orders by name, then parameter count, then functions without a receiver type before those with
  // one, then by type name, so the result does not depend on registration order.
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(*a) < key(*b); });
  return out;
}

const Callable* Module::get_flat_fn(std::uint64_t hash) const {
  return flat_functions.get(hash);
}

const Dynamic* Module::get_flat_var(std::uint64_t hash) const {
  return flat_variables.get(hash);
}

void Module::build_index() {
  if (is_indexed()) return;
  // The walk fills local tables, so an exception during it leaves the module's current flat tables
  // and flags as they were.
  CallHashMap<Dynamic> vars;
  CallHashMap<Callable> fns;
  vars.reserve(variables.size());
  fns.reserve(functions.size());
  std::map<TypeWord, std::shared_ptr<const IteratorFactory>> iters;
  MaskTable masks;
  IndexWalk walk{{""}, vars, fns, iters, masks};
  walk.walk(*this);
  // The flag is worked out afresh, so it reflects global functions met anywhere in this walk,
  // sub-modules included.
  flags = static_cast<std::uint8_t>(flags & ~module_flags::kIndexedGlobalFunctions);
  if (walk.global_met) flags |= module_flags::kIndexedGlobalFunctions;
  flat_variables = std::move(vars);
  flat_functions = std::move(fns);
  flat_type_iterators = std::move(iters);
  flat_dynamic_masks = std::move(masks);
  flags |= module_flags::kIndexed;
}

std::span<const std::uint64_t> Module::dynamic_masks_of(std::uint64_t name_arity_hash) const {
  return masks_in(dynamic_masks, name_arity_hash);
}

std::span<const std::uint64_t> Module::flat_dynamic_masks_of(std::uint64_t name_arity_hash) const {
  return masks_in(flat_dynamic_masks, name_arity_hash);
}

Module Module::take_owned(std::shared_ptr<const Module> shared) {
  // The parameter itself counts as an owner, so a caller must move its pointer in to reach this
  // branch; passing a copy leaves at least two owners and the module is copied.
  if (shared.use_count() == 1) {
    // The only owner may take the module apart: nobody else can see it.
    return std::move(const_cast<Module&>(*shared));
  }
  return Module(*shared);
}

FnPtr native_closure_ptr(ImmutableString name, NativeFn fn) {
  FnPtr f = FnPtr::by_name(std::move(name));
  // by_name supplies the pointer with its name; the kind is then switched to go with the closure
  // stored next.
  f.kind = FnPtrKind::NativeClosure;
  f.native = std::make_shared<const NativeFnClosure>(std::move(fn));
  return f;
}

void set_source(Ast& ast, std::string_view source) {
  if (source.empty()) {
    ast.source.reset();
  } else {
    ast.source = ImmutableString(source);
  }
  // A module others hold is read-only for them: it keeps its id.
  if (ast.lib && ast.lib.use_count() == 1) ast.lib->module_id = ast.source;
}

bool has_functions(const Ast& ast) { return ast.lib && !ast.lib->functions.empty(); }

}  // namespace knotwarden::engine
