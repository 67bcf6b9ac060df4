// TextP: the text predicates.
#include <memory>
#include <string>
#include <utility>

#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/predicate_builders.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"
#include "knotwarden/script/tokens/internal/token_frame.hpp"
#include "knotwarden/script/tokens/predicate_tokens.hpp"

namespace knotwarden::script::tokens::internal {
namespace {

// Doc text for the twins module alone; the lower-case constructors beside them in `TextP` are not
// covered by it.
constexpr std::string_view kTextPTwinModuleDoc =
    "/// The PascalCase twins of `TextPModule` (`TextP::Eq`-style), registered only in the\n"
    "/// static module, never as bare globals.";

// regex and notRegex first, then the six text constructors.
void add_text_p_functions(engine::Module& module) {
  for (const PredicateConstructor& c : regex_constructors()) add_module_constructor(module, c);
  for (const PredicateConstructor& c : text_constructors()) add_module_constructor(module, c);
}

}  // namespace

// Puts the same constructors in three places: natives with a `ScriptTextP` receiver in the
// registry's global namespace, a static module `TextP`, and a global module for bare calls. The
// type name is recorded first because descriptions are built from the names known at the moment of
// registration.
void register_text_p(RegistrationEngine& registry) {
  record_type_name<ScriptTextP>(registry, "TextP");
  engine::Module& api = *registry.global_namespace;
  for (const PredicateConstructor& c : text_constructors()) {
    add_native_constructor(registry, api, c, type_ref<ScriptTextP>());
  }
  for (const PredicateConstructor& c : regex_constructors()) {
    add_native_constructor(registry, api, c, type_ref<ScriptTextP>());
  }

  auto statics = std::make_shared<engine::Module>();
  add_text_p_functions(*statics);
  // Twins are made from the text constructors alone, so the regex pair gets no PascalCase form.
  engine::Module twins;
  twins.doc_text = std::string(kTextPTwinModuleDoc);
  for (const PredicateConstructor& c : text_constructors()) add_module_constructor(twins, twin_of(c));
  // Indexed once complete, when installed.
  combine_module(*statics, std::move(twins));
  registry.install_static("TextP", std::move(statics));

  // A second module is filled because `statics` also holds the twins and has been moved from by
  // now.
  auto global = std::make_shared<engine::Module>();
  add_text_p_functions(*global);
  global->build_index();
  registry.install_global(std::move(global));
}

}  // namespace knotwarden::script::tokens::internal
