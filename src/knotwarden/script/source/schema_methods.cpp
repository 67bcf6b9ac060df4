/*
 * Implements the schema, statistics and journal-mark methods that scripts call on a traversal
 * source. A body receives its slots with the receiver in slot 0, turns that into a traversal,
 * checks access, converts its arguments, finds the graph, and only then reads or writes it through
 * on_graph_to_read or on_graph_to_write. Errors of the graph layer are raised as script errors,
 * and results go back as dynamic values. The rows at the end tie the bodies to their script names
 * and argument counts.
 */
#include "knotwarden/script/source/schema_methods.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/graph_info_values.hpp"
#include "knotwarden/graph/schema/schema_diff.hpp"
#include "knotwarden/graph/schema/schema_inference.hpp"
#include "knotwarden/graph/schema/schema_operations.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/json_values.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/source/source_access.hpp"
#include "knotwarden/script/unit_access.hpp"

namespace knotwarden::script {

namespace {

using engine::Dynamic;
using engine::EvalResult;

// Takes the receiver from slot 0. An empty span and a value that is no traversal are refused
// alike. The pointer refers to the traversal found through the slot and owns nothing, so it is for
// use during the call only.
engine::EngineResult<const ScriptGraphTraversalSource*> schema_receiver(std::span<Dynamic*> slots) {
  const ScriptGraphTraversalSource* t = slots.empty() ? nullptr : traversal_of(*slots[0]);
  if (t == nullptr) {
    return std::unexpected(raise_traverser_error(error::make_error(
        error::TraverserError::NotImplemented{"a schema method called on something not a traversal"})));
  }
  return t;
}

// Runs before arguments are converted and before the graph is looked up, so a caller without
// access learns of the refusal first. A new method needs its name in kSchemaOperationAccess before
// it is passed here, because the request is dereferenced directly.
engine::EngineResult<void> check_access(const ScriptGraphTraversalSource& t, std::string_view op) {
  // Every name the methods pass is in the table.
  const std::optional<error::AccessRequestBuf> request = schema_operation_request(op);
  if (std::optional<Error> refused = check_source_access(t, op, *request)) {
    return std::unexpected(raise_traverser_error(std::move(*refused)));
  }
  return {};
}

// The schema a source reads or changes is its graph's: without one (the
// anonymous __) there is nothing to read or change, and the method is
// refused rather than answering for a throwaway graph.
engine::EngineResult<std::shared_ptr<graph::SharedGraph>> graph_for(const ScriptGraphTraversalSource& t,
                                                                     std::string_view op) {
  return source_graph_for_method(t, op);
}

// __.infer_schema() is the exception: it infers the schema of a fresh
// empty graph, and a child-traversal argument takes that empty schema as
// the infer_schema step, so __.infer_schema() serves as a child.
engine::EngineResult<std::shared_ptr<graph::SharedGraph>> graph_to_infer(const ScriptGraphTraversalSource& t) {
  // A source without a graph must be caught before source_graph_for_method is asked, since that is
  // the path on which the other schema methods are refused.
  if (source_graph(t) == nullptr) return graph::SharedGraph::make();
  return source_graph_for_method(t, "infer_schema");
}

// The conversion limit a call's run sets.
std::uint64_t value_depth_of(const engine::CallContext* ctx) {
  // Handed to the readers of schema and patch arguments. The mode argument is read without it.
  return value_depth_in_force(access_of_call(ctx)->max_value_depth);
}

// Shared by get_schema, patch_schema and infer_schema, so a script sees the same document layout
// from all three.
Dynamic schema_map(const graph::GraphSchema& schema) {
  return value_to_dynamic(graph::schema::write_schema_document(schema));
}

// For writes that have nothing to report: success becomes a unit, and failure is raised in the
// script.
EvalResult raise_or_unit(Status done) {
  if (!done) return std::unexpected(raise_traverser_error(std::move(done.error())));
  return Dynamic::unit();
}

// ---- the bodies ------------------------------------------------------------------

EvalResult get_schema(const engine::CallContext*, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, schema_receiver(a));
  KW_TRY(check_access(*t, "get_schema"));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, graph_for(*t, "get_schema"));
  // The optional comes back from the callback by value, so the map is built after the read has
  // ended.
  const std::optional<graph::GraphSchema> schema =
      on_graph_to_read(*g, [](const graph::TraversalGraph& held) { return graph::schema::read_graph_schema(held); });
  // A graph without a schema is not an error here: the script gets a unit.
  return schema ? schema_map(*schema) : Dynamic::unit();
}

// The schema argument, its mode replaced by the mode argument when there is
// one (converted first).
engine::EngineResult<graph::GraphSchema> schema_with_mode(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  std::optional<SchemaMode> mode;
  // Slot 0 is the receiver, slot 1 the schema and slot 2 the mode. set_schema(s) has 2 slots and
  // keeps the mode s carries; set_schema(s, m) has 3 and m wins. A bad mode is reported ahead of a
  // bad schema.
  if (a.size() > 2) {
    KW_ASSIGN_OR_RETURN(mode, schema_mode_arg(std::move(*a[2])));
  }
  KW_ASSIGN_OR_RETURN(graph::GraphSchema schema, schema_arg(std::move(*a[1]), value_depth_of(ctx)));
  if (mode) schema.mode = *mode;
  return schema;
}

// The argument is converted before the graph is fetched, so a malformed schema is reported even on
// a source without a graph, and no write is begun for it.
EvalResult set_schema(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, schema_receiver(a));
  KW_TRY(check_access(*t, "set_schema"));
  KW_ASSIGN_OR_RETURN(graph::GraphSchema schema, schema_with_mode(ctx, a));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, graph_for(*t, "set_schema"));
  return raise_or_unit(on_graph_to_write(*g, "set_schema", [&](graph::TraversalGraph& held) {
    // The schema is moved into the graph layer, so this callback can do its work only once.
    return graph::schema::set_graph_schema(held, std::move(schema));
  }));
}

EvalResult validate_schema(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, schema_receiver(a));
  KW_TRY(check_access(*t, "validate_schema"));
  KW_ASSIGN_OR_RETURN(graph::GraphSchema schema, schema_with_mode(ctx, a));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, graph_for(*t, "validate_schema"));
  // Violations are part of the returned value and are not raised, so a script can inspect them.
  // The graph is only read.
  return value_to_dynamic(graph::schema::schema_validation_to_value(
      on_graph_to_read(*g, [&](const graph::TraversalGraph& held) {
        return graph::schema::validate_graph_schema(held, std::move(schema));
      })));
}

EvalResult validate_schema_patch(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, schema_receiver(a));
  KW_TRY(check_access(*t, "validate_schema_patch"));
  KW_ASSIGN_OR_RETURN(value::Value patch, schema_patch_arg(std::move(*a[1]), value_depth_of(ctx)));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, graph_for(*t, "validate_schema_patch"));
  // Unlike checking a whole schema, checking a patch can itself fail. That failure is raised,
  // while violations found by a completed check come back as a value.
  Result<graph::schema::SchemaValidation> checked = on_graph_to_read(
      *g, [&](const graph::TraversalGraph& held) { return graph::schema::validate_graph_schema_patch(held, patch); });
  if (!checked) return std::unexpected(raise_traverser_error(std::move(checked.error())));
  return value_to_dynamic(graph::schema::schema_validation_to_value(*checked));
}

EvalResult patch_schema(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, schema_receiver(a));
  KW_TRY(check_access(*t, "patch_schema"));
  KW_ASSIGN_OR_RETURN(value::Value patch, schema_patch_arg(std::move(*a[1]), value_depth_of(ctx)));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, graph_for(*t, "patch_schema"));
  // Patching happens inside the write callback, so the schema returned is the one this write
  // produced and needs no second read.
  Result<graph::GraphSchema> patched = on_graph_to_write(*g, "patch_schema", [&](graph::TraversalGraph& held) {
    return graph::schema::patch_graph_schema(held, patch);
  });
  if (!patched) return std::unexpected(raise_traverser_error(std::move(patched.error())));
  return schema_map(*patched);
}

// The graph's schema is the starting side and the argument the target. Both schemas are only read,
// hence no move into the callback.
EvalResult diff_schema(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, schema_receiver(a));
  KW_TRY(check_access(*t, "diff_schema"));
  KW_ASSIGN_OR_RETURN(graph::GraphSchema other, schema_arg(std::move(*a[1]), value_depth_of(ctx)));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, graph_for(*t, "diff_schema"));
  return value_to_dynamic(graph::schema::schema_diff_to_value(on_graph_to_read(
      *g, [&](const graph::TraversalGraph& held) { return graph::schema::diff_graph_schema(held, other); })));
}

EvalResult infer_schema(const engine::CallContext*, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, schema_receiver(a));
  // With steps already recorded, this call only extends the traversal by one more step and returns
  // it. No graph is looked up on this path, which is why the branch comes before the access check
  // and the lookup.
  if (!t->calls.empty()) {
    return traversal_value(t->append(StepCall(traversal::compiler::StepCallKind::kInferSchema)));
  }
  KW_TRY(check_access(*t, "infer_schema"));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, graph_to_infer(*t));
  // Reads whichever graph graph_to_infer chose. The local shared pointer keeps a freshly made one
  // alive until the read is over.
  return schema_map(
      on_graph_to_read(*g, [](const graph::TraversalGraph& held) { return graph::schema::infer_graph_schema(held); }));
}

// statistics and memory_usage read the whole graph's data; without a
// graph, or a graph that reports nothing, they answer unit.
template <class Read>
EvalResult graph_figures(std::span<Dynamic*> a, std::string_view op, Read read) {
  // The shared frame of both methods: Read gets the held graph and returns an optional value, with
  // nullopt meaning nothing to report. op names the method for the access check.
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, schema_receiver(a));
  error::AccessRequestBuf request;
  // The request is built by hand because check_access produces requests on the schema only, while
  // these figures come from the data. The action keeps its default.
  request.resource.v = error::AccessResource::Data{};
  if (std::optional<Error> refused = check_source_access(*t, op, request)) {
    return std::unexpected(raise_traverser_error(std::move(*refused)));
  }
  const std::shared_ptr<graph::SharedGraph> g = source_graph(*t);
  // Answers a unit where the schema methods refuse, so this looks the graph up itself and does not
  // go through graph_for.
  if (g == nullptr) return Dynamic::unit();
  std::optional<value::Value> figures = on_graph_to_read(*g, read);
  return figures ? value_to_dynamic(std::move(*figures)) : Dynamic::unit();
}

EvalResult statistics(const engine::CallContext*, std::span<Dynamic*> a) {
  return graph_figures(a, "statistics", [](const graph::TraversalGraph& g) -> std::optional<value::Value> {
    const std::optional<graph::GraphStatistics> stats = g.statistics();
    if (!stats) return std::nullopt;
    return graph::graph_statistics_value(*stats);
  });
}

EvalResult memory_usage(const engine::CallContext*, std::span<Dynamic*> a) {
  return graph_figures(a, "memory_usage", [](const graph::TraversalGraph& g) -> std::optional<value::Value> {
    // Always yields a value, so memory_usage gives a unit only when the source has no graph.
    return graph::memory_usage_value(g.compute_memory_usage());
  });
}

// A mark names the position in the graph's journal; it writes to the
// journal, so it asks Update on the data. Refused inside a unit (an atomic
// script holds one for its whole run): the mark would name a commit that
// may still roll back.
EvalResult mark(const engine::CallContext*, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, schema_receiver(a));
  error::AccessRequestBuf request;
  // Set explicitly, in contrast to graph_figures, which leaves the action alone.
  request.action = error::ActionKind::kUpdate;
  request.resource.v = error::AccessResource::Data{};
  if (std::optional<Error> refused = check_source_access(*t, "mark", request)) {
    return std::unexpected(raise_traverser_error(std::move(*refused)));
  }
  // Converted after the access check and before the graph lookup, so a bad name is reported ahead
  // of a missing graph.
  KW_ASSIGN_OR_RETURN(const std::optional<value::ShortString> name, string_arg("mark", std::move(*a[1])));
  // When the reader yields no name, the graph is handed an empty string.
  const std::string copy = name ? name->str() : std::string();
  if (source_graph(*t) == nullptr) {
    return std::unexpected(engine::runtime_error_from_string("No graph associated with traversal source to mark"));
  }
  const std::shared_ptr<graph::SharedGraph> g = source_graph(*t);
  Result<graph::MarkRecord> made =
      on_graph_to_write(*g, "mark", [&](graph::TraversalGraph& held) { return held.mark_graph(copy); });
  if (!made) return std::unexpected(raise_traverser_error(std::move(made.error())));
  // Built from the returned record and not from the argument, so the script sees the name and
  // position as the graph recorded them.
  value::PropertyMap m;
  m.insert(value::ShortString("name"), value::Value::string(value::ShortString(made->name)));
  m.insert(value::ShortString("commit_seq"), value::Value::integer(static_cast<std::int64_t>(made->commit_seq)));
  m.insert(value::ShortString("time"), value::Value::integer(made->time));
  return value_to_dynamic(value::Value::object(std::move(m)));
}

// arguments does not count the receiver, and each argument is declared as Dynamic, which leaves
// conversion to the bodies. With 2, set_schema gets two Dynamic parameters and its body sees 3
// slots.
engine::NativeRow method(std::string_view name, std::string_view alias, std::size_t arguments, engine::NativeFn fn,
                         std::string_view help, MethodEffect effect = MethodEffect::kPure) {
  return traversal_method_row(name, alias, std::vector<engine::TypeWord>(arguments, engine::kDynamicType),
                              std::move(fn), help, effect);
}

}  // namespace

// Scans the table in order and takes the first row with this name. The action comes from the row,
// while the resource is the schema for each row. An unknown name gives nullopt, which callers must
// expect.
std::optional<error::AccessRequestBuf> schema_operation_request(std::string_view operation) {
  for (const SchemaOperationAccess& row : kSchemaOperationAccess) {
    if (row.operation != operation) continue;
    error::AccessRequestBuf request;
    request.action = row.action;
    request.resource.v = error::AccessResource::Schema{};
    return request;
  }
  return std::nullopt;
}

// A method with an optional argument has one row per argument count, both pointing at the same
// body, which tells them apart by the number of slots. A changed count here has to match the slots
// that the body reads.
std::vector<engine::NativeRow> schema_method_rows() {
  return {
      method("get_schema", "getSchema", 0, get_schema, "The graph's schema as a map, or () when it has none."),
      method("set_schema", "setSchema", 1, set_schema,
             "Checks the graph's data against a schema (a map or JSON text) and stores it."),
      method("set_schema", "setSchema", 2, set_schema,
             "Checks the graph's data against a schema under the given SchemaMode and stores it."),
      method("validate_schema", "validateSchema", 1, validate_schema,
             "What set_schema would find: the violations, the changes and whether they are compatible."),
      method("validate_schema", "validateSchema", 2, validate_schema,
             "What set_schema would find under the given SchemaMode."),
      method("validate_schema_patch", "validateSchemaPatch", 1, validate_schema_patch,
             "What patch_schema would find: the violations, the changes and whether they are compatible."),
      method("patch_schema", "patchSchema", 1, patch_schema,
             "Applies a JSON Merge Patch to the graph's schema and returns the new schema."),
      method("diff_schema", "diffSchema", 1, diff_schema,
             "The changes from the graph's schema to the given one and whether they are compatible."),
      method("infer_schema", "inferSchema", 0, infer_schema,
             "The schema the graph's data satisfies; after steps, a step inferring it from their results."),
      method("statistics", {}, 0, statistics, "The graph's vertex and edge counts, in total and per label."),
      method("memory_usage", "memoryUsage", 0, memory_usage, "The graph's own memory figures in bytes."),
      method("mark", {}, 1, mark,
             "Names the current position in the graph's journal (refused inside a transaction); "
             "a #{name, commit_seq, time} map.",
             MethodEffect::kJournalWrite),
  };
}

// Passes the refused rows back to the caller; an empty vector means that all were registered.
std::vector<engine::NativeRefusal> register_schema_methods(engine::Module& module) {
  return engine::register_natives(module, schema_method_rows());
}

}  // namespace knotwarden::script
