// The saved-query methods of a traversal source: g.query(name, args),
// define_queries, move_query and describe_query. Saved queries are not
// stored yet, so each answers "Feature not implemented yet" once its
// arguments are read; query refuses arguments that are not a map first,
// as it will when queries exist.
#pragma once

namespace knotwarden::script {

struct RegistrationEngine;

void saved_query_methods_registrar(RegistrationEngine& registry);

}  // namespace knotwarden::script
