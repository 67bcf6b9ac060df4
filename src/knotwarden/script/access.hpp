// The access record of a script run and the engine's access-checked import
// resolver.
//
// Every run has two records from the run's Authorizer: the engine's tag
// (EngineAccess), which every native function reads from its call context
// and whose max_value_depth is the run's limit, and the run context that the
// run's traversal values share, whose max_value_depth reads as 128 (0 or
// 128: under a limit of 128 the engine's record serves as both). Records are never changed once built: the saved-query code builds
// a nested one instead. Shared with an atomic count between the engine, the
// traversal values and the sources they make; read on the run's thread.
//
// A record that cannot be found (a native function called outside a script
// run) stands for an authorizer that refuses everything: a run context is
// never silently permissive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::engine {
struct CallContext;
}  // namespace knotwarden::engine

namespace knotwarden::script {

struct AccessRecord {
  std::shared_ptr<const access::Authorizer> authorizer;
  // Preset g.with() options of the run, copied into the option maps of `__`
  // and `_g`; empty in every run this program starts.
  std::shared_ptr<const value::PropertyMap> presets;
  // The run's value-depth limit; 0 means 128 to every reader.
  std::uint64_t max_value_depth = 0;
  // Nesting of saved queries; 0 outside one.
  std::uint64_t query_depth = 0;
  bool in_saved_query = false;
};

using SharedAccess = std::shared_ptr<const AccessRecord>;

// The script value that carries a record (as the engine's default tag, and
// in traversal values); copies share the record.
struct EngineAccess {
  SharedAccess record;
  // The same record: a kept copy of a run's tag need not be made again.
  bool operator==(const EngineAccess&) const = default;
};

// A preset option: its name and value.
using PresetOption = std::pair<value::ShortString, value::Value>;

// A record over `authorizer` (a null one refuses everything) with the
// presets as a map (a later pair of the same name replaces an earlier one),
// every depth 0 and in_saved_query false.
SharedAccess new_engine_access(std::shared_ptr<const access::Authorizer> authorizer,
                               std::span<const PresetOption> presets = {});
// The same with the value-depth field set.
SharedAccess new_engine_access_with_depth(std::shared_ptr<const access::Authorizer> authorizer,
                                          std::span<const PresetOption> presets,
                                          std::uint64_t max_value_depth);

// The authorizer that refuses every request.
std::shared_ptr<const access::Authorizer> refusing_authorizer();
// A record over refusing_authorizer(): what a run context is when the
// engine's record cannot be found.
const SharedAccess& refusing_access();

// The record of the engine tag a native call sees, or refusing_access().
const SharedAccess& access_of_call(const engine::CallContext* ctx);
// The record a value holds when it is an EngineAccess, or refusing_access().
const SharedAccess& access_of_tag(const engine::Dynamic& tag);

// 128 when the field is 0.
inline std::uint64_t value_depth_in_force(std::uint64_t stored) { return stored == 0 ? 128 : stored; }

// The engine's resolver for `import`: asks the run's authorizer for the file
// ("import" of the file path with the extension "vesk"), then loads it with
// a file resolver of its own. Modules being loaded form a stack: a path
// already on it (a module importing itself, or a -> b -> a) is refused with
// an engine error naming it, instead of recursing until the stack ends.
class AccessImportResolver final : public engine::ImportResolver {
 public:
  explicit AccessImportResolver(std::shared_ptr<const access::Authorizer> authorizer);

  // Answers to `authorizer` from now on (null: refuses everything), so that
  // a kept engine's resolver serves its next run. Only between runs: no
  // file is being loaded then.
  void rebind(std::shared_ptr<const access::Authorizer> authorizer);

  engine::EngineResult<std::shared_ptr<const engine::Module>> resolve(
      engine::Engine& engine, std::optional<std::string_view> source, std::string_view path,
      engine::Position pos) override;
  engine::EngineResult<std::shared_ptr<const engine::Module>> resolve_raw(
      engine::Engine& engine, engine::RunState& state, engine::VariableScope& scope,
      std::string_view path, engine::Position pos) override;

 private:
  std::shared_ptr<const access::Authorizer> authorizer_;
  // The files being loaded, outermost first.
  std::vector<std::string> loading_;
};

// The file an import path names: the path with its last component's
// extension replaced by "vesk" (or ".vesk" added).
std::string import_file_path(std::string_view import_path);

}  // namespace knotwarden::script

namespace knotwarden::engine {
template <>
struct CustomTypeName<script::EngineAccess> {
  static constexpr std::string_view value = "knotwarden::script::access::EngineAccess";
};
}  // namespace knotwarden::engine
