/*
 * Puts modules into an engine's global list or its static table, and keeps a record of those
 * installations so that they can be repeated on other engines. A RegistrationEngine applies each
 * installation to its own raw engine first and then appends it to a list. It also caches type
 * names and signature texts, which stay valid until another type name is recorded. The registrars
 * that fill it come from a process-wide list guarded by one mutex, while the RegistrationEngine
 * itself takes no lock.
 */
#include "knotwarden/script/module_install.hpp"

#include <mutex>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/engine/module/register.hpp"

namespace knotwarden::script {

namespace {

// An owned module to change: the module itself when nobody else holds it.
std::shared_ptr<engine::Module> owned(std::shared_ptr<const engine::Module> module) {
  return std::make_shared<engine::Module>(engine::Module::take_owned(std::move(module)));
}

std::mutex& registrars_mutex() {
  static std::mutex mu;
  // A thread's first script call registers under it, a forked child's too.
  [[maybe_unused]] static const bool held = (base::os::hold_across_fork(mu), true);
  return mu;
}

std::vector<ApiRegistrar>& registrar_list() {
  // Built on first use, so registrars added during static initialisation find it ready. It has no
  // lock of its own: callers hold registrars_mutex() while they touch it.
  static std::vector<ApiRegistrar> list;
  return list;
}

}  // namespace

void install_global_module(engine::Engine& engine, std::shared_ptr<const engine::Module> module) {
  if (engine.global_modules.empty()) engine.global_modules.push_back(std::make_shared<const engine::Module>());
  auto& modules = engine.global_modules.edit();
  // Index 0 must exist for this position to be valid. With [own, A], installing B gives [own, B,
  // A].
  modules.insert(modules.begin() + 1, std::move(module));
}

void install_static_module(engine::Engine& engine, std::string_view name,
                           std::shared_ptr<const engine::Module> module) {
  std::shared_ptr<engine::Module> own = owned(std::move(module));
  own->build_index();
  if (!own->module_id && !name.empty()) own->module_id = engine::ImmutableString(name);
  // Only the root is listed: "a::b" adds "a". Without "::", find gives npos and substr keeps the
  // whole name.
  engine.static_modules.insert(std::string(name.substr(0, name.find("::"))));
  engine::register_static_module_path(engine.static_module_table.edit(), name, std::move(own));
}

engine::Module& combine_module(engine::Module& target, engine::Module&& source) {
  for (auto& [k, v] : source.sub_modules) target.sub_modules.insert_or_assign(k, std::move(v));
  for (auto& [k, v] : source.variables) target.variables.insert_or_assign(k, std::move(v));
  for (auto& [k, v] : source.functions) target.functions.insert_or_assign(k, std::move(v));
  for (auto& [k, v] : source.type_iterators) target.type_iterators.insert_or_assign(k, std::move(v));
  for (auto& [k, v] : source.custom_types) target.custom_types.insert_or_assign(k, std::move(v));
  // Masks are appended, not replaced, so a key present in both modules keeps the masks of both,
  // just as the filters below are united.
  for (const auto& [k, masks] : source.dynamic_masks) {
    auto& into = target.dynamic_masks[k];
    for (const std::uint64_t mask : masks) into.push_back(mask);
  }
  target.dynamic_param_filter |= source.dynamic_param_filter;
  target.variadic_filter |= source.variadic_filter;
  target.flags = static_cast<std::uint8_t>(target.flags & ~(engine::module_flags::kIndexed |
                                                            engine::module_flags::kIndexedGlobalFunctions));
  if (!target.doc_text.empty()) target.doc_text += "\n";
  target.doc_text += source.doc_text;
  // The loops leave moved-from values under the source's keys; resetting it leaves an empty module
  // instead.
  source = engine::Module();
  return target;
}

RegistrationEngine& RegistrationEngine::install_global(std::shared_ptr<const engine::Module> module) {
  // Passes a copy of the pointer, because the next line moves it away. The engine's list has the
  // newest first but global_installs the oldest first, so replaying it in order rebuilds the same
  // search order.
  install_global_module(engine, module);
  global_installs.push_back(std::move(module));
  return *this;
}

RegistrationEngine& RegistrationEngine::install_static(std::string_view name,
                                                       std::shared_ptr<const engine::Module> module) {
  install_static_module(engine, name, std::move(module));
  // The installed (indexed, named) root module is what every run installs;
  // a nested name installs its whole root again.
  const std::string root(name.substr(0, name.find("::")));
  // Read back after the installation, so the entry holds the indexed module. Installing "a::b" and
  // then "a::c" appends two entries, both named "a".
  static_installs.emplace_back(root, engine.static_module_table.at(root));
  return *this;
}

void RegistrationEngine::record_type_name(std::string_view type_path, std::string_view name) {
  // A new name can change any signature's texts (also through a module
  // with type names of its own installed since); the signatures are few
  // enough that describing them again costs less than finding which changed.
  param_type_names_.clear();
  signatures_.clear();
  global_namespace->set_custom_type(std::string(type_path), std::string(name));
  // Taken once and then written through directly. owned() returns a new module object, so it must
  // also replace the list's front, or names set here would not reach the engine. Later global
  // installs go in at index 1 and leave it in front.
  if (own_namespace_ == nullptr) {
    own_namespace_ = engine.global_modules.empty()
                         ? std::make_shared<engine::Module>()
                         : owned(engine.global_modules.front());
    if (engine.global_modules.empty()) {
      engine.global_modules.push_back(own_namespace_);
    } else {
      engine.global_modules.edit().front() = own_namespace_;
    }
  }
  own_namespace_->set_custom_type(std::string(type_path), std::string(name));
}

const std::string& RegistrationEngine::param_type_name(std::string_view type_text) const {
  if (const auto known = param_type_names_.find(type_text); known != param_type_names_.end()) return known->second;
  std::string name;
  // A registrar that named its type in the API module alone is heard too.
  const std::string_view bare = type_text.starts_with("&mut ") ? type_text.substr(5) : type_text;
  if (const auto it = global_namespace->custom_types.find(bare); it != global_namespace->custom_types.end()) {
    // Puts back the prefix cut off for the lookup: if T is displayed as Node, "&mut T" becomes
    // "&mut Node".
    name = (bare.size() == type_text.size() ? "" : "&mut ") + it->second.display_name;
  } else {
    name = script_param_type_name(engine, type_text);
  }
  // The reference survives later insertions into the map, but not the clearing in
  // record_type_name.
  return param_type_names_.emplace(std::string(type_text), std::move(name)).first->second;
}

const RegistrationEngine::SignatureNames* RegistrationEngine::find_signature(std::string_view key) const {
  const auto it = signatures_.find(key);
  return it == signatures_.end() ? nullptr : &it->second;
}

const RegistrationEngine::SignatureNames& RegistrationEngine::remember_signature(std::string_view key,
                                                                                 SignatureNames names) {
  return signatures_.insert_or_assign(std::string(key), std::move(names)).first->second;
}

// Every row needs at least the receiver, since the subtraction is unchecked. A row with three
// parameters is noted with arity 2.
void RegistrationEngine::note_graph_methods(std::span<const engine::NativeRow> rows) {
  // The receiver is the rows' first parameter.
  for (const engine::NativeRow& row : rows) graph_methods.emplace_back(row.name, row.params.size() - 1);
}

void add_api_registrar(ApiRegistrar registrar) {
  std::lock_guard lock(registrars_mutex());
  registrar_list().push_back(registrar);
}

std::vector<ApiRegistrar> api_registrars() {
  std::lock_guard lock(registrars_mutex());
  // The copy is made while the lock is held, so the caller can run the registrars without holding
  // it.
  return registrar_list();
}

}  // namespace knotwarden::script
