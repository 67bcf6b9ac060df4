// Installing the program's modules on an engine. Global modules answer
// plain calls f(); static modules answer m::f() and back the namespace
// objects. The program's registrars fill a RegistrationEngine once per
// thread; its two installation lists and its module of global functions
// are what every engine of that thread installs again (engine.hpp).
//
// Modules are shared with non-atomic counts: on the registering thread only.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/script/api_docs.hpp"

namespace knotwarden::script {

// Inserts `module` directly after the engine's own namespace (index 0,
// created empty when the list is empty): the module installed last is
// searched first after the engine's own namespace.
void install_global_module(engine::Engine& engine, std::shared_ptr<const engine::Module> module);

// Registers `module` under `name` ("a::b" nests b inside a). A module held
// elsewhere is copied first; it is indexed, and one without id gets the
// name as its id (an empty name leaves it without).
void install_static_module(engine::Engine& engine, std::string_view name,
                           std::shared_ptr<const engine::Module> module);

// Moves every sub-module, variable, function and type iterator of `source`
// into `target` (an entry of the same key replaces the target's), marks the
// target for indexing again and appends the source's documentation after a
// line break.
engine::Module& combine_module(engine::Module& target, engine::Module&& source);

// What the program's registrars fill: a raw engine, the module of global
// functions (the API module), the modules installed, in installation order,
// and the cache of the documentation lookups of the run.
struct RegistrationEngine {
  engine::Engine engine;
  std::shared_ptr<engine::Module> global_namespace = std::make_shared<engine::Module>();
  std::vector<std::shared_ptr<const engine::Module>> global_installs;
  std::vector<std::pair<std::string, std::shared_ptr<const engine::Module>>> static_installs;
  ApiDocCache doc_cache;

  // The methods of a traversal source that work on its whole graph
  // (schemas, figures, files, definitions) as (name, arity without the
  // receiver), in registration order: each reaches the graph through the
  // road of unit_access.hpp, so it may run inside a whole-script unit, and
  // the tests call every one listed here inside such units.
  std::vector<std::pair<std::string, std::size_t>> graph_methods;
  void note_graph_methods(std::span<const engine::NativeRow> rows);

  RegistrationEngine& install_global(std::shared_ptr<const engine::Module> module);
  RegistrationEngine& install_static(std::string_view name, std::shared_ptr<const engine::Module> module);

  // Records the script-facing name of a program type: in the API module,
  // which every engine of the thread carries (type_of, messages), and in
  // the raw engine's own namespace, where the later registrations of the
  // run look it up for their parameter descriptions.
  void record_type_name(std::string_view type_path, std::string_view name);
  // The name parameter descriptions give a type text (api_docs.hpp), as the
  // run knows the types so far. Remembered until the next type name is
  // recorded: a registration asks for the same few types again and again.
  const std::string& param_type_name(std::string_view type_text) const;

  // What a registrar made of a signature's type texts with param_type_name:
  // the parameter descriptions, the result type's name and the group of
  // its documentation. Remembered under a key that lists those texts, each
  // followed by a line break (the result's last), for as long as
  // param_type_name answers the same for them: recording a type name
  // forgets them all.
  struct SignatureNames {
    engine::TextList params;
    engine::SharedText result;
    std::string_view doc_group;  // static text
  };
  const SignatureNames* find_signature(std::string_view key) const;
  const SignatureNames& remember_signature(std::string_view key, SignatureNames names);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> param_type_names_;
  std::unordered_map<std::string, SignatureNames, TextHash, std::equal_to<>> signatures_;
  // The raw engine's first global module, held to be written.
  std::shared_ptr<engine::Module> own_namespace_;
};

// A registrar of the program's script API.
using ApiRegistrar = void (*)(RegistrationEngine& registry);

// Adds a registrar that the thread module set runs, in the order added;
// to be called before any thread builds its set (static initialisation of
// the areas that register).
void add_api_registrar(ApiRegistrar registrar);
// The registrars in their order.
std::vector<ApiRegistrar> api_registrars();

}  // namespace knotwarden::script
