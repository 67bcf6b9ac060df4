// Modules made from scripts: module_from_ast runs a compiled script and
// collects what it exports; ScriptFileResolver answers `import "path"` with
// the script file path + ".vesk" under one root directory. Import paths are
// text a script controls, so no path may reach outside the root: absolute
// paths, ".." above the root and symbolic links leading out are refused as
// modules that do not exist. Single-threaded like the engine.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {

struct Ast;

// Runs `ast` in `scope` on behalf of the run `state` (one call level deeper,
// its operations counted there) and builds the module: aliased variables
// (function pointers in them carry the module's environment), public
// functions (running in that environment) and the imports as sub-modules.
EngineResult<Module> module_from_ast(Engine& engine, RunState& state, VariableScope& scope,
                                                 const Ast& ast);

class ScriptFileResolver final : public ImportResolver {
 public:
  // `root` must exist; modules are read only from inside it.
  explicit ScriptFileResolver(const std::filesystem::path& root, std::string extension = "vesk",
                              bool cache_enabled = true);

  EngineResult<std::shared_ptr<const Module>> resolve(Engine& engine,
                                                                  std::optional<std::string_view> source,
                                                                  std::string_view path, Position pos) override;
  EngineResult<std::shared_ptr<const Module>> resolve_raw(Engine& engine, RunState& state,
                                                                      VariableScope& scope, std::string_view path,
                                                                      Position pos) override;

  // The file an import path names, or nothing when it would leave the root.
  std::optional<std::filesystem::path> module_file_path(std::string_view path) const;

 private:
  std::filesystem::path root_;  // canonical
  std::string extension_;
  bool cache_enabled_;
  std::map<std::filesystem::path, std::shared_ptr<const Module>> cache_;
};

}  // namespace knotwarden::engine
