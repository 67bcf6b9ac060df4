// Modules that travel with a compiled script, by the exact path an
// `import` names. A run consults them before the engine's module resolver.
// Built once and shared read-only by the script and its runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace knotwarden::engine {

class Module;

using EmbeddedModules = std::map<std::string, std::shared_ptr<const Module>, std::less<>>;

}  // namespace knotwarden::engine
