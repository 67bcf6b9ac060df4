// The blocks of the token API's registration run, in the order
// register_token_modules runs them. Each block lives in the file of its
// token family; a block that names a type records the type's script-facing
// name before any later block describes a parameter with it.
#pragma once

namespace knotwarden::script {
struct RegistrationEngine;
}  // namespace knotwarden::script

namespace knotwarden::script::tokens::internal {

// by_tokens.cpp: the By module and its constants.
void register_by_module(RegistrationEngine& registry);
// predicate_tokens.cpp: the P namespace object and the predicate natives.
void register_p_namespace(RegistrationEngine& registry);
// predicate_tokens.cpp: the P modules (static "P" with its twins, and global).
void register_p_modules(RegistrationEngine& registry);
// text_predicate_tokens.cpp: TextP.
void register_text_p(RegistrationEngine& registry);
// enum_tokens.cpp: Column, Scope, SchemaMode, Pop, Cardinality, Direction,
// Merge, Operator, Barrier, WithOptions.
void register_enum_tokens(RegistrationEngine& registry);
// set_tokens.cpp: Set.of, Set.of_list and set values.
void register_set_tokens(RegistrationEngine& registry);
// map_methods.cpp: the methods of script maps.
void register_map_methods(RegistrationEngine& registry);
// enum_tokens.cpp: GType, CastPolicy, Order, Pick.
void register_value_tokens(RegistrationEngine& registry);
// uuid_tokens.cpp: UUID and Uuid values.
void register_uuid_tokens(RegistrationEngine& registry);
// by_tokens.cpp: the By namespace object.
void register_by_namespace(RegistrationEngine& registry);
// enum_tokens.cpp: the CastPolicy, Order and Pick namespace objects.
void register_value_token_namespaces(RegistrationEngine& registry);
// by_tokens.cpp: T.
void register_t_tokens(RegistrationEngine& registry);
// enum_tokens.cpp: ProfileType.
void register_profile_type_tokens(RegistrationEngine& registry);
// enum_tokens.cpp: the getters of the GType namespace object.
void register_gtype_namespace(RegistrationEngine& registry);
// predicate_tokens.cpp: the bare predicate functions (eq(1), not(p)).
void register_bare_predicates(RegistrationEngine& registry);
// enum_tokens.cpp: V, the visualizer formats.
void register_visualizer_tokens(RegistrationEngine& registry);
// token_api.cpp: the printing of the namespace objects and of sets.
void register_namespace_printing(RegistrationEngine& registry);

}  // namespace knotwarden::script::tokens::internal
