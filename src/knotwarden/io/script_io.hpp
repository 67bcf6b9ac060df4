// The exchange formats in scripts: the traversal-source methods
// export_graphml, import_graphml, export_graphson and import_graphson (and
// their camelCase names), and the reader behind GraphSource::file.
//
// The script layer sits below this area, so a program that wants these
// installs them once, before its first script runs on any thread
// (install_script_io); the Python module does so when it is loaded.
#pragma once

namespace knotwarden::script {
struct RegistrationEngine;
}  // namespace knotwarden::script

namespace knotwarden::io {

// Adds the registrar below to the program's registrars and hands the script
// layer the graph-file loader. Idempotent; thread-safe.
void install_script_io();

// Registers the four methods (a module installed among the global modules).
void script_io_registrar(script::RegistrationEngine& registry);

}  // namespace knotwarden::io
