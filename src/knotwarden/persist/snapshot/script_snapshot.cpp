#include "knotwarden/persist/snapshot/script_snapshot.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/persist/snapshot/snapshot_files.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/source/source_access.hpp"
#include "knotwarden/script/unit_access.hpp"

namespace knotwarden::persist {

namespace {

using engine::Dynamic;
using engine::EvalResult;

constexpr std::string_view kOp = "export_snapshot";

Dynamic text(std::string s) { return Dynamic::from_string(engine::ImmutableString(std::move(s))); }

engine::EvalError raised(Error e) { return script::raise_traverser_error(std::move(e)); }

EvalResult export_snapshot_method(const engine::CallContext*, std::span<Dynamic*> args) {
  const script::ScriptGraphTraversalSource& t = *script::traversal_of(*args[0]);
  const std::string path(args[1]->as_string().view());
  error::AccessRequestBuf read_data;
  read_data.action = error::ActionKind::kRead;
  // The request's resource starts as Data with no element kind.
  if (std::optional<Error> refused = script::check_source_access(t, kOp, read_data)) {
    return std::unexpected(raised(std::move(*refused)));
  }
  const traversal::TraversalAccess access = script::access_context_of_source(t);
  Result<std::string> resolved = script::check_file_access(access, kOp, error::ActionKind::kCreate, path);
  if (!resolved) return std::unexpected(raised(std::move(resolved.error())));
  const std::optional<std::string> root = access.authorizer->file_root();
  // Under a root the path is walked again from the root's descriptor;
  // without one the authorizer's answer is the file.
  const std::string target = root ? path : *resolved;
  const std::shared_ptr<graph::SharedGraph> graph = script::source_graph(t);
  if (graph == nullptr) {
    return std::unexpected(engine::runtime_error(text("No graph associated with traversal source to export")));
  }
  // A snapshot is stamped with the last committed commit number, so it may
  // hold only committed state: after the run's unit has written, the held
  // graph is a state that may never be committed (a dry run never is, an
  // atomic run may still fail), and a recovery from it would replay the
  // journal's next commits onto writes that never happened.
  if (const graph::TraversalGraph* unit = script::unit_graph_of(*graph); unit != nullptr && unit->has_writes()) {
    return std::unexpected(engine::runtime_error(
        text("export_snapshot cannot run after this script's unit (its atomic run or dry run) has written: "
             "the unit's writes are not committed, and a snapshot holds only committed state; export before the "
             "unit's first write, or after the run commits")));
  }
  Result<SnapshotSummary> saved = script::on_graph_to_read(*graph, [&](const graph::TraversalGraph& held) {
    return save_snapshot_file(held, target, root, SnapshotOptions{}, path);
  });
  if (!saved) return std::unexpected(raised(std::move(saved.error())));
  return text("Exported a snapshot to " + path + " (" + std::to_string(saved->vertex_count) + " vertices, " +
              std::to_string(saved->edge_count) + " edges, commit " + std::to_string(saved->commit_seq) + ")");
}

}  // namespace

void script_snapshot_registrar(script::RegistrationEngine& registry) {
  auto module = std::make_shared<engine::Module>();
  const std::vector<engine::NativeRow> rows = {
      script::traversal_method_row(kOp, "exportSnapshot", {engine::kStringType}, &export_snapshot_method, {},
                                   script::MethodEffect::kFileWrite),
  };
  // A refused row is a registrar's bug that the tests catch: install none
  // rather than some.
  if (!engine::register_natives(*module, rows).empty()) return;
  registry.note_graph_methods(rows);
  module->build_index();
  registry.install_global(std::move(module));
}

void install_script_snapshot() {
  static std::once_flag once;
  std::call_once(once, [] { script::add_api_registrar(&script_snapshot_registrar); });
}

}  // namespace knotwarden::persist
