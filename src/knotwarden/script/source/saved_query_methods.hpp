// The saved-query methods of a traversal source, as scripts call them:
// define_query, define_queries (with and without a params map), query
// (with and without arguments), queries (with and without a folder),
// get_query, drop_query, move_query and describe_query, with their
// camelCase aliases (none for query and queries). The bodies live in
// saved_query/saved_query.hpp.
#pragma once

namespace knotwarden::script {

struct RegistrationEngine;

void saved_query_methods_registrar(RegistrationEngine& registry);

}  // namespace knotwarden::script
