#include "knotwarden/script/source/graph_sources.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/run_budget.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/schema/schema_meta_graph.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/subgraph.hpp"
#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/json_values.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/fake/fake_module.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/source/source_access.hpp"

namespace knotwarden::script {

namespace {

using engine::Dynamic;
using engine::EvalResult;

constexpr engine::TypeWord kTokenType = engine::custom_type_word<ScriptGraphSource>();

std::atomic<GraphFileLoader> g_file_loader{nullptr};

thread_local FileGraphScope* t_file_graphs = nullptr;

// A private traversal over `g` with the calling script's run context: its
// authorizer still rules reads and files; writes to the graph pass.
Dynamic private_source(const engine::CallContext* ctx, graph::TraversalGraph g) {
  return traversal_value(graph_source(access_of_call(ctx), graph::SharedGraph::make(std::move(g)), true));
}

template <graph::TraversalGraph (*Build)()>
EvalResult built_source(const engine::CallContext* ctx, std::span<Dynamic*>) {
  return private_source(ctx, Build());
}

graph::TraversalGraph empty_graph() { return graph::TraversalGraph(); }

// The commit sequence of a graph that no unit writes now and that nothing
// wrote outside one; none otherwise.
std::optional<std::uint64_t> commit_seq_of(const graph::SharedGraph& shared) {
  const auto of = [](const graph::TraversalGraph& g) -> std::optional<std::uint64_t> {
    if (g.depth() != 0 || g.has_writes()) return std::nullopt;
    return g.last_commit_seq();
  };
  if (const graph::TraversalGraph* held = graph::graph_held_by_this_thread(shared)) return of(*held);
  const graph::ReadGuard guard(shared);
  return of(guard.graph());
}

// A copy of the first call's graph while nothing has committed to it since
// it was read; none once it was written (it is then let go).
Result<std::optional<graph::TraversalGraph>> unwritten_copy(FileGraphScope::Read& read) {
  if (read.first == nullptr) return std::optional<graph::TraversalGraph>();
  if (commit_seq_of(*read.first) != read.first_seq) {
    read.first = nullptr;
    return std::optional<graph::TraversalGraph>();
  }
  const graph::TraversalGraph* held = graph::graph_held_by_this_thread(*read.first);
  std::optional<graph::ReadGuard> guard;
  if (held == nullptr) held = &guard.emplace(*read.first).graph();
  return graph::copy_plain_graph(*held);
}

EvalResult file_source(const engine::CallContext* ctx, std::span<Dynamic*> args) {
  const std::string path(args[0]->as_string().view());
  // The caller's run context alone: a file read is asked whatever graph the
  // script works on.
  traversal::TraversalAccess access;
  access.authorizer = access_of_call(ctx)->authorizer;
  Result<std::string> resolved = check_file_access(access, "GraphSource::file", error::ActionKind::kRead, path);
  if (!resolved) return std::unexpected(raise_traverser_error(std::move(resolved.error())));
  const GraphFileLoader loader = g_file_loader.load(std::memory_order_acquire);
  if (loader == nullptr) {
    return std::unexpected(raise_traverser_error(
        error::make_error(error::TraverserError::NotImplemented{"GraphSource::file (no graph file reader here)"})));
  }
  const std::optional<std::string> root = access.authorizer->file_root();
  const std::string_view where = root ? std::string_view(path) : std::string_view(*resolved);
  FileGraphScope* const files = t_file_graphs;
  FileGraphScope::Read* read = nullptr;
  // Taken before the read: a file changed while it is read has another stamp
  // at the next call, which then reads it again.
  std::optional<base::os::FileStamp> stamp;
  if (files != nullptr) {
    stamp = base::os::file_stamp(where, root);
    for (auto r = files->reads.begin(); r != files->reads.end(); ++r) {
      if (r->path != *resolved) continue;
      if (stamp && r->stamp == *stamp) {
        read = &*r;
      } else {
        files->reads.erase(r);
      }
      break;
    }
  }
  if (read != nullptr) {
    Result<std::optional<graph::TraversalGraph>> copy =
        read->graph != nullptr ? graph::copy_plain_graph(*read->graph) : unwritten_copy(*read);
    if (!copy) return std::unexpected(raise_traverser_error(std::move(copy.error())));
    if (*copy) return private_source(ctx, std::move(**copy));
  }
  // The new graph is the run's own memory: it must fit in what the run may
  // still take.
  std::optional<std::uint64_t> room;
  if (ctx != nullptr && ctx->run_state != nullptr && ctx->engine.max_run_memory != 0) {
    room = engine::run_memory_room(ctx->engine, *ctx->run_state);
  }
  Result<graph::TraversalGraph> loaded = loader(where, root, room);
  if (!loaded) return std::unexpected(raise_traverser_error(std::move(loaded.error())));
  if (read != nullptr) {
    // The first call's graph was written: the later calls copy this read
    // (a copy that cannot be made leaves them to read the file).
    Result<std::optional<graph::TraversalGraph>> kept = graph::copy_plain_graph(*loaded);
    if (kept && *kept) read->graph = std::make_unique<const graph::TraversalGraph>(std::move(**kept));
    return private_source(ctx, std::move(*loaded));
  }
  const bool copyable = loaded->definition_catalog().empty();
  std::shared_ptr<graph::SharedGraph> first = graph::SharedGraph::make(std::move(*loaded));
  if (files != nullptr && copyable && stamp) {
    // No copy yet: most runs read a file once. A second call copies this
    // graph while it is still as read.
    FileGraphScope::Read r{*resolved, nullptr, first, 0, *stamp};
    if (const std::optional<std::uint64_t> seq = commit_seq_of(*first)) {
      r.first_seq = *seq;
      files->reads.push_back(std::move(r));
    }
  }
  return traversal_value(graph_source(access_of_call(ctx), std::move(first), true));
}

// The schema maps (g.infer_schema(), g.get_schema()) as graphs of their own:
// the whole schema, the part within one label, or within a list of labels.
// The receiver is read from a copy and left as it was.
engine::EngineResult<graph::GraphSchema> receiver_schema(const engine::CallContext* ctx, const Dynamic& map) {
  return schema_arg(map, max_value_depth_of(ctx));
}

EvalResult schema_to_graph(const engine::CallContext* ctx, std::span<Dynamic*> args) {
  KW_ASSIGN_OR_RETURN(const graph::GraphSchema schema, receiver_schema(ctx, *args[0]));
  return private_source(ctx, graph::schema::build_schema_meta_graph(schema));
}

EvalResult schema_subgraph(const engine::CallContext* ctx, std::span<Dynamic*> args) {
  KW_ASSIGN_OR_RETURN(const graph::GraphSchema schema, receiver_schema(ctx, *args[0]));
  const std::string label(args[1]->as_string().view());
  return private_source(ctx, graph::schema::build_schema_meta_graph(graph::schema::schema_induced_by_label(schema, label)));
}

EvalResult schema_subgraph_labels(const engine::CallContext* ctx, std::span<Dynamic*> args) {
  KW_ASSIGN_OR_RETURN(const graph::GraphSchema schema, receiver_schema(ctx, *args[0]));
  std::vector<Dynamic> items;
  {
    const SharedView view(*args[1]);
    for (const Dynamic& item : view.get()->as_array()) items.push_back(item);
  }
  std::vector<std::string> labels;
  for (const value::ShortString& name : name_list_arg(std::move(items))) labels.emplace_back(name.view());
  return private_source(ctx, graph::schema::build_schema_meta_graph(graph::schema::restrict_schema_to_labels(schema, labels)));
}

// The method form: the receiver carries nothing and only selects the row.
template <EvalResult (*Body)(const engine::CallContext*, std::span<Dynamic*>)>
EvalResult token_method(const engine::CallContext* ctx, std::span<Dynamic*> args) {
  return Body(ctx, args.subspan(1));
}

engine::NativeRow source_row(std::string_view name, std::vector<engine::TypeWord> params, engine::NativeFn fn,
                             bool method = false) {
  engine::NativeRow r;
  r.flags.method = method;
  r.name = name;
  r.params = std::move(params);
  r.fn = std::move(fn);
  // Every call builds a new graph: never folded. The namespace object is a
  // constant that no method changes.
  r.flags.wants_context = true;
  r.flags.pure = method;
  r.flags.no_fold = true;
  return r;
}

// `file` is file work, its read (or its copy of the run's earlier read)
// charged by its time as every script entry that reads or writes a file is.
std::shared_ptr<const engine::Module> graph_sources_module() {
  auto module = std::make_shared<engine::Module>();
  const std::vector<engine::NativeRow> rows = {
      source_row("empty", {}, &built_source<&empty_graph>),
      source_row("tinkerpop_modern", {}, &built_source<&graph::build_modern_graph>),
      source_row("file_tree", {}, &built_source<&graph::build_file_tree_graph>),
      source_row("file", {engine::kStringType}, file_work(&file_source, MethodEffect::kFileRead)),
      source_row("empty", {kTokenType}, &token_method<&built_source<&empty_graph>>, true),
      source_row("tinkerpop_modern", {kTokenType}, &token_method<&built_source<&graph::build_modern_graph>>, true),
      source_row("file_tree", {kTokenType}, &token_method<&built_source<&graph::build_file_tree_graph>>, true),
      source_row("file", {kTokenType, engine::kStringType},
                 file_work(&token_method<&file_source>, MethodEffect::kFileRead), true),
      source_row("to_graph", {engine::kMapType}, &schema_to_graph, true),
      source_row("toGraph", {engine::kMapType}, &schema_to_graph, true),
      source_row("subgraph", {engine::kMapType, engine::kStringType}, &schema_subgraph, true),
      source_row("subgraph_labels", {engine::kMapType, engine::kArrayType}, &schema_subgraph_labels, true),
      source_row("subgraphLabels", {engine::kMapType, engine::kArrayType}, &schema_subgraph_labels, true),
  };
  // A refused row is a registrar's bug that the tests catch.
  if (!engine::register_natives(*module, rows).empty()) return nullptr;
  module->build_index();
  return module;
}

}  // namespace

void set_graph_file_loader(GraphFileLoader loader) { g_file_loader.store(loader, std::memory_order_release); }

FileGraphScope::FileGraphScope() : outer_(t_file_graphs) { t_file_graphs = this; }

FileGraphScope::~FileGraphScope() { t_file_graphs = outer_; }

engine::Dynamic graph_source_token() { return engine::make_custom(ScriptGraphSource{}); }

void graph_sources_registrar(RegistrationEngine& registry) {
  registry.record_type_name(engine::CustomTypeName<ScriptGraphSource>::value, "GraphSource");
  std::shared_ptr<const engine::Module> module = graph_sources_module();
  if (module == nullptr) return;
  registry.install_static("GraphSource", module);
  registry.install_global(std::move(module));
  // The fake-data module is registered with the graph sources, once per
  // thread's module set.
  fake::register_fake_module(registry);
}

}  // namespace knotwarden::script
