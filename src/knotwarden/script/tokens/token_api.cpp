/*
 * Runs the token registration blocks on one registry and supplies the namespace objects, such as
 * `P` or `Direction`, that scripts see as values. `register_token_modules` calls the blocks in a
 * fixed order, since natives are described by the type names recorded up to then. Printing comes
 * last and takes its text from `token_script_text`. A namespace type stands in the binding table,
 * in the printing list and in the name table behind `token_script_text`, so the three have to
 * change together.
 */
#include "knotwarden/script/tokens/token_api.hpp"

#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/by_tokens.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"
#include "knotwarden/script/tokens/internal/token_frame.hpp"
#include "knotwarden/script/tokens/namespace_objects.hpp"
#include "knotwarden/script/tokens/predicate_tokens.hpp"
#include "knotwarden/script/tokens/token_text.hpp"
#include "knotwarden/script/tokens/value_namespaces.hpp"

namespace knotwarden::script {

namespace tokens {

namespace {

template <class NS>
engine::Dynamic fresh() {
  // Builds a new object at every call. The binding table stores this function's address and not a
  // value, which lets the table be `constexpr`.
  return engine::make_custom(NS{});
}

}  // namespace

const std::array<NamespaceBinding, 22>& namespace_bindings() {
  // The size is written out by hand: a longer list does not compile, but a shorter one does and
  // leaves value-initialized entries at the end.
  static constexpr std::array<NamespaceBinding, 22> kBindings{{
      {"P", &fresh<ScriptP>},
      {"TextP", &fresh<ScriptTextP>},
      {"GType", &fresh<ScriptGType>},
      {"UUID", &fresh<script::ScriptUuidTokens>},
      {"Set", &fresh<script::ScriptSetTokens>},
      {"Column", &fresh<ScriptColumn>},
      {"V", &fresh<ScriptV>},
      {"By", &fresh<ScriptBy>},
      {"CastPolicy", &fresh<ScriptCastPolicy>},
      {"ProfileType", &fresh<ScriptProfileType>},
      {"Order", &fresh<ScriptOrder>},
      {"Pick", &fresh<ScriptPick>},
      {"T", &fresh<ScriptT>},
      {"Scope", &fresh<ScriptScope>},
      {"Cardinality", &fresh<ScriptCardinality>},
      {"Direction", &fresh<ScriptDirection>},
      {"Merge", &fresh<ScriptMerge>},
      {"Operator", &fresh<ScriptOperator>},
      {"Barrier", &fresh<ScriptBarrier>},
      {"WithOptions", &fresh<ScriptWithOptions>},
      {"Pop", &fresh<ScriptPop>},
      {"SchemaMode", &fresh<ScriptSchemaMode>},
  }};
  return kBindings;
}

namespace internal {

namespace {

template <class NS>
void register_object_printing(RegistrationEngine& registry) {
  // One callable serves both names. The receiver type `NS` tells these overloads apart, hence one
  // instantiation for each namespace type.
  register_native(registry, {"to_string", "to_debug"}, {ref_mut<NS>()}, kStringRef,
                  [](const engine::CallContext*, std::span<engine::Dynamic*> args) -> engine::EvalResult {
                    // A value without a token text gives the script an empty string, not an error.
                    return engine::Dynamic::from_string(token_script_text(*args[0]).value_or(""));
                  });
}

}  // namespace

void register_namespace_printing(RegistrationEngine& registry) {
  register_object_printing<ScriptP>(registry);
  register_object_printing<ScriptTextP>(registry);
  register_object_printing<ScriptGType>(registry);
  register_object_printing<script::ScriptUuidTokens>(registry);
  register_object_printing<script::ScriptSetTokens>(registry);
  register_object_printing<ScriptColumn>(registry);
  register_object_printing<ScriptV>(registry);
  register_object_printing<ScriptBy>(registry);
  register_object_printing<ScriptCastPolicy>(registry);
  register_object_printing<ScriptProfileType>(registry);
  register_object_printing<ScriptOrder>(registry);
  register_object_printing<ScriptPick>(registry);
  register_object_printing<ScriptT>(registry);
  register_object_printing<ScriptScope>(registry);
  register_object_printing<ScriptCardinality>(registry);
  register_object_printing<ScriptDirection>(registry);
  register_object_printing<ScriptMerge>(registry);
  register_object_printing<ScriptOperator>(registry);
  register_object_printing<ScriptBarrier>(registry);
  register_object_printing<ScriptWithOptions>(registry);
  register_object_printing<ScriptPop>(registry);
  register_object_printing<ScriptSchemaMode>(registry);
}

}  // namespace internal

}  // namespace tokens

void register_token_modules(RegistrationEngine& registry) {
  using namespace tokens::internal;
  // The thread's later registrars (the step forms) describe their
  // parameters by the names this run records, before the thread's module
  // set exists to publish them.
  if (thread_type_name_module() == nullptr) set_thread_type_name_module(registry.global_namespace);
  // Moving a block can change the descriptions scripts see, because a recorded name does not reach
  // signatures described earlier. The native `Json`, for example, shows the full path of
  // `VisualizeFormat`, whose own name is recorded after the `V` natives. The order also sets the
  // sequence of the static modules, which the tests compare.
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
