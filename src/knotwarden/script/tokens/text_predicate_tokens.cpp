// TextP: the text predicates.
#include <memory>
#include <string>
#include <utility>

#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/predicate_builders.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"
#include "knotwarden/script/tokens/predicate_tokens.hpp"

namespace knotwarden::script::tokens::internal {
namespace {

constexpr std::string_view kTextPTwinModuleDoc =
    "/// The PascalCase twins of `TextPModule` (`TextP::Eq`-style), registered only in the\n"
    "/// static module, never as bare globals.";

// regex and notRegex first, then the six text constructors.
void add_text_p_constructors(engine::Module& module, std::size_t first, std::vector<engine::TypeWord> leading,
                             bool documented) {
  for (const PredicateConstructor& c : regex_constructors()) add_constructor(module, c, first, leading, documented);
  for (const PredicateConstructor& c : text_constructors()) add_constructor(module, c, first, leading, documented);
}

}  // namespace

void register_text_p(RegistrationEngine& registry) {
  engine::Module& api = *registry.global_namespace;
  api.set_custom_type(std::string(engine::CustomTypeName<ScriptTextP>::value), "TextP");
  add_text_p_constructors(api, 1, {engine::custom_type_word<ScriptTextP>()}, false);

  auto statics = std::make_shared<engine::Module>();
  add_text_p_constructors(*statics, 0, {}, true);
  statics->build_index();
  engine::Module twins;
  twins.doc_text = std::string(kTextPTwinModuleDoc);
  for (const PredicateConstructor& c : text_constructors()) {
    add_constructor(twins, twin_of(c), 0, {}, true);
  }
  twins.build_index();
  combine_module(*statics, std::move(twins));
  registry.install_static("TextP", std::move(statics));

  auto global = std::make_shared<engine::Module>();
  add_text_p_constructors(*global, 0, {}, true);
  global->build_index();
  registry.install_global(std::move(global));
  bind_namespace_object(registry, "TextP", engine::make_custom(ScriptTextP{}));
}

}  // namespace knotwarden::script::tokens::internal
