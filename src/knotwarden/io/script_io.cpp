#include "knotwarden/io/script_io.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graph_files.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/source/graph_sources.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/source/source_access.hpp"
#include "knotwarden/script/source/source_options.hpp"
#include "knotwarden/script/unit_access.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::io {

namespace {

using engine::Dynamic;
using engine::EvalResult;
using script::ScriptGraphTraversalSource;

enum class Format : std::uint8_t { kGraphML, kGraphSON };

Dynamic text(std::string s) { return Dynamic::from_string(engine::ImmutableString(std::move(s))); }

engine::EvalError runtime_text(std::string_view message) {
  return engine::runtime_error(text(std::string(message)));
}

engine::EvalError raised(Error e) { return script::raise_traverser_error(std::move(e)); }

error::AccessRequestBuf data_request(error::ActionKind action) {
  error::AccessRequestBuf request;
  request.action = action;
  request.resource.v = error::AccessResource::Data{};
  return request;
}

// One call of a file method, checked: the traversal, the path as the script
// gave it, the path to open (inside the policy's file root, if it has one)
// and the graph.
struct FileCall {
  const ScriptGraphTraversalSource* t;
  std::string path;
  std::string resolved;
  // Where the file is opened from: checking the path does not keep it from
  // being redirected before it is opened.
  FileAccess access;
  std::shared_ptr<graph::SharedGraph> graph;
};

// The graph request, then the file request, then the graph (`no_graph` is
// the refusal without one).
engine::EngineResult<FileCall> checked_call(std::span<Dynamic*> args, std::string_view op, error::ActionKind on_graph,
                                            error::ActionKind on_file, std::string_view no_graph) {
  FileCall call{script::traversal_of(*args[0]), std::string(args[1]->as_string().view()), {}, {}, nullptr};
  if (std::optional<Error> refused = script::check_source_access(*call.t, op, data_request(on_graph))) {
    return std::unexpected(raised(std::move(*refused)));
  }
  const traversal::TraversalAccess access = script::access_context_of_source(*call.t);
  Result<std::string> resolved = script::check_file_access(access, op, on_file, call.path);
  if (!resolved) return std::unexpected(raised(std::move(resolved.error())));
  call.resolved = std::move(*resolved);
  call.access.file_root = access.authorizer->file_root();
  // Under a root the path is walked again from it; without one the answer
  // is what the authorizer chose.
  if (call.access.file_root) call.resolved = call.path;
  call.graph = script::source_graph(*call.t);
  if (call.graph == nullptr) return std::unexpected(runtime_text(no_graph));
  return call;
}

// The run's memory settings for an import: the traversal's own options.
value::PropertyMap run_options(const ScriptGraphTraversalSource& t) {
  value::PropertyMap options;
  for (const auto& [key, v] : t.options) options.insert(key, v);
  return options;
}

template <Format F>
EvalResult export_method(const engine::CallContext*, std::span<Dynamic*> args) {
  KW_ASSIGN_OR_RETURN(FileCall call,
                      checked_call(args, F == Format::kGraphML ? "export_graphml" : "export_graphson",
                                   error::ActionKind::kRead, error::ActionKind::kCreate,
                                   "No graph associated with traversal source to export"));
  const bool indent = F == Format::kGraphML && script::source_option_flag(
                                                   *call.t, {"io.graphml.beautify", "io.beautify", "beautify"}, false);
  // Through the script's own hold of the graph: inside a whole-script unit
  // the export sees what the unit wrote so far.
  Status written = script::on_graph_to_read(*call.graph, [&](const graph::TraversalGraph& held) {
    if constexpr (F == Format::kGraphML) return export_graphml_file(held, call.resolved, indent, call.access);
    return export_graphson_file(held, call.resolved, call.access);
  });
  if (!written) return std::unexpected(raised(std::move(written.error())));
  return text((F == Format::kGraphML ? "Exported GraphML to " : "Exported GraphSON to ") + call.path);
}

template <Format F>
EvalResult import_method(const engine::CallContext*, std::span<Dynamic*> args) {
  KW_ASSIGN_OR_RETURN(FileCall call,
                      checked_call(args, F == Format::kGraphML ? "import_graphml" : "import_graphson",
                                   error::ActionKind::kCreate, error::ActionKind::kRead,
                                   "No graph associated with traversal source to import into"));
  const value::PropertyMap options = run_options(*call.t);
  // The file is closed before the answer is made.
  std::string answer;
  {
    Result<FileSource> source = FileSource::open(call.resolved, call.access.file_root);
    if (!source) return std::unexpected(raised(std::move(source.error())));
    const std::string_view op = F == Format::kGraphML ? "import_graphml" : "import_graphson";
    // Inside a whole-script unit the import is a nested unit of it and ends
    // with it (a dry run undoes it).
    if constexpr (F == Format::kGraphML) {
      Status imported = script::on_graph_to_write(*call.graph, op, [&](graph::TraversalGraph& held) -> Status {
        Status in = import_graphml(held, *source, &options);
        if (in.has_value()) return in;
        return fail(graphml_schema_report(std::move(in).error(), held, call.resolved, call.access));
      });
      if (!imported) return std::unexpected(raised(std::move(imported.error())));
      answer = "Imported GraphML from " + call.path;
    } else {
      Result<GraphSONImportReport> report = script::on_graph_to_write(
          *call.graph, op, [&](graph::TraversalGraph& held) { return import_graphson(held, *source, &options); });
      if (!report) return std::unexpected(raised(std::move(report.error())));
      answer = "Imported GraphSON from " + call.path + ": " + report->render();
    }
  }
  return text(std::move(answer));
}

engine::NativeRow method_row(std::string_view name, std::string_view alias, engine::NativeFn fn,
                             script::MethodEffect effect) {
  return script::traversal_method_row(name, alias, {engine::kStringType}, std::move(fn), {}, effect);
}

// The exchange formats carry no size estimate to check first; the run's own
// memory bound stops a load that grows past it.
Result<graph::TraversalGraph> load_file(std::string_view path, const std::optional<std::string>& root,
                                        std::optional<std::uint64_t>) {
  return load_graph_file(path, FileAccess{root});
}

}  // namespace

void script_io_registrar(script::RegistrationEngine& registry) {
  auto module = std::make_shared<engine::Module>();
  const std::vector<engine::NativeRow> rows = {
      method_row("export_graphml", "exportGraphml", &export_method<Format::kGraphML>, script::MethodEffect::kFileWrite),
      method_row("import_graphml", "importGraphml", &import_method<Format::kGraphML>, script::MethodEffect::kFileRead),
      method_row("export_graphson", "exportGraphson", &export_method<Format::kGraphSON>, script::MethodEffect::kFileWrite),
      method_row("import_graphson", "importGraphson", &import_method<Format::kGraphSON>, script::MethodEffect::kFileRead),
  };
  // A refused row is a registrar's bug that the tests catch: install none
  // rather than some.
  if (!engine::register_natives(*module, rows).empty()) return;
  registry.note_graph_methods(rows);
  module->build_index();
  registry.install_global(std::move(module));
}

void install_script_io() {
  static std::once_flag once;
  std::call_once(once, [] {
    script::set_graph_file_loader(&load_file);
    script::add_api_registrar(&script_io_registrar);
  });
}

}  // namespace knotwarden::io
