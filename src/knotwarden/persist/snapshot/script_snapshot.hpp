// The traversal-source method `export_snapshot` (and `exportSnapshot`) of
// scripts: asks read on the graph's data and create on the file, then saves
// the graph the script sees (inside a whole-script unit, what the unit wrote
// so far) as a packed snapshot, durably, under the run's file root.
//
// The script layer sits below this area, so a program that wants the method
// installs it once, before its first script runs on any thread; the Python
// module does so when it is loaded.
#pragma once

namespace knotwarden::script {
struct RegistrationEngine;
}  // namespace knotwarden::script

namespace knotwarden::persist {

// Adds the registrar below to the program's registrars. Idempotent;
// thread-safe.
void install_script_snapshot();

void script_snapshot_registrar(script::RegistrationEngine& registry);

}  // namespace knotwarden::persist
