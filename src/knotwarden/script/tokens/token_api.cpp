#include "knotwarden/script/tokens/token_api.hpp"

#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"

namespace knotwarden::script {

namespace tokens::internal {

void register_namespace_printing(RegistrationEngine& /*registry*/) {}

}  // namespace tokens::internal

void register_token_modules(RegistrationEngine& registry) {
  using namespace tokens::internal;
  register_by_module(registry);
  register_p_namespace(registry);
  register_p_modules(registry);
  register_text_p(registry);
  register_enum_tokens(registry);
  register_set_tokens(registry);
  register_map_methods(registry);
  register_value_tokens(registry);
  register_uuid_tokens(registry);
  register_by_namespace(registry);
  register_value_token_namespaces(registry);
  register_t_tokens(registry);
  register_profile_type_tokens(registry);
  register_gtype_namespace(registry);
  register_bare_predicates(registry);
  register_visualizer_tokens(registry);
  register_namespace_printing(registry);
}

}  // namespace knotwarden::script
