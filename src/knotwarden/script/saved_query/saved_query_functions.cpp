// The script functions of saved queries: define_query, define_queries,
// describe_query, move_query, drop_query, get_query, queries and query.
// Each reads its arguments, asks the source's access policy, needs the
// source's graph, and only then reads or changes the catalog, in the order
// each function documents; every change is one unit of the graph.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/base/white_space.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/error/script_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/definition_ops.hpp"
#include "knotwarden/graph/saved_query_codec.hpp"
#include "knotwarden/graph/schema/schema_types.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/access.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/raised_errors.hpp"
#include "knotwarden/script/run_source.hpp"
#include "knotwarden/script/saved_query/saved_query.hpp"
#include "knotwarden/script/scope.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/source/source_access.hpp"
#include "knotwarden/script/unit_access.hpp"

namespace knotwarden::script {

using engine::Dynamic;
using engine::DynamicTag;
using engine::EngineResult;
using engine::EvalResult;
using error::ScriptError;

namespace {

// The catalog lookups and the access requests below both take the kind of a definition as a plain
// number. Both use this constant, so the definition a policy is asked about is of the same kind as
// the one then read, stored or removed.
constexpr std::uint8_t kQueryKind = static_cast<std::uint8_t>(DefinitionKind::kQuery);

// ---- the frame --------------------------------------------------------------

EngineResult<const ScriptGraphTraversalSource*> query_receiver(const Dynamic& v) {
  // The pointer is not owned. Each script function reads it from its source argument first and
  // uses it only while that argument lives, so it must not be kept past the call.
  const ScriptGraphTraversalSource* t = traversal_of(v);
  if (t == nullptr) {
    return std::unexpected(raise_traverser_error(error::make_error(
        error::TraverserError::NotImplemented{"a saved-query method called on something not a traversal"})));
  }
  return t;
}

// Without a name the request speaks of saved queries in general, which is what a listing asks.
// With a name the text is copied into the request, so the request does not depend on the caller's
// view.
error::AccessRequestBuf query_request(error::ActionKind action, std::optional<std::string_view> name) {
  error::AccessRequestBuf request;
  request.action = action;
  error::AccessResource::Definition d;
  d.kind = kQueryKind;
  if (name) d.name = std::string(*name);
  request.resource.v = std::move(d);
  return request;
}

// Turns a refusal of the source's policy into a raised script error, so that callers can leave
// with KW_TRY. It must come before the read or change it guards, as nothing later in these
// functions undoes a step already taken.
EngineResult<void> ask(const ScriptGraphTraversalSource& t, std::string_view op, error::ActionKind action,
                       std::optional<std::string_view> name) {
  if (std::optional<Error> refused = check_source_access(t, op, query_request(action, name))) {
    return std::unexpected(raise_traverser_error(std::move(*refused)));
  }
  return {};
}

// A missing graph arrives as a plain text and not as a traverser error, so it is raised as a
// runtime error of the engine, unlike the other refusals here.
EngineResult<std::shared_ptr<graph::SharedGraph>> query_graph(const ScriptGraphTraversalSource& t,
                                                              std::string_view op) {
  auto g = require_source_graph(t, op);
  if (!g) return std::unexpected(engine::runtime_error_from_string(std::move(g.error())));
  return std::move(*g);
}

EngineResult<void> raise_status(Status s) {
  if (!s) return std::unexpected(raise_traverser_error(std::move(s.error())));
  return {};
}

// The first argument names the query at fault. define_queries passes "*" when the fault lies in
// the source as a whole and no single function can be named.
engine::EvalError invalid_body(std::string_view query, std::string reason) {
  return raise_program_error(ScriptError::InvalidQueryBody{std::string(query), std::move(reason)});
}

engine::Engine& engine_of(const engine::CallContext* ctx) {
  // The calling run's engine, held mutably by that run (its interner
  // serves compiles); only read here otherwise.
  return const_cast<engine::Engine&>(ctx->engine);
}

std::uint64_t depth_limit_of(const engine::CallContext* ctx) { return max_value_depth_of(ctx); }

// A copy of the value behind the cells around `v`, or none when a writer
// holds one of them.
std::optional<Dynamic> unshared(const Dynamic& v) {
  // A value without a cell around it comes back as a plain copy, so callers need not know which of
  // the two they were given. They must still handle none, which means the cell could not be read
  // now.
  if (v.tag() != DynamicTag::Shared) return v;
  const SharedView view(v);
  if (!view.readable()) return std::nullopt;
  return *view.get();
}

// () and "" are none; a string its text; anything else refused.
EngineResult<std::optional<std::string>> optional_text_arg(std::string_view op, std::string_view expected,
                                                           const Dynamic& v) {
  const SharedView view(v);
  if (view.is(DynamicTag::Unit)) return std::optional<std::string>();
  if (view.is(DynamicTag::Str)) {
    std::string s = view.get()->as_string().str();
    // Only the empty string counts as none: the text is not trimmed here, so a string of one space
    // is passed on as a text of its own.
    if (s.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(s));
  }
  return std::unexpected(argument_mismatch_of_value(op, std::string(expected) + " as a string (or () for none)", v));
}

// () is none; an object map that map.
EngineResult<std::optional<engine::Map>> optional_map_arg(std::string_view op, std::string_view expected,
                                                          const Dynamic& v) {
  const SharedView view(v);
  if (view.is(DynamicTag::Unit)) return std::optional<engine::Map>();
  // The map is copied out of the value, so the caller owns what it gets. define_queries relies on
  // this when it erases entries from its map while it works through the functions.
  if (view.is(DynamicTag::Map)) return std::optional<engine::Map>(view.get()->as_map());
  return std::unexpected(argument_mismatch_of_value(op, expected, v));
}

// The declared parameters of a function from a script's params map, in the
// function's order.
EngineResult<std::vector<graph::QueryParameter>> declared_query_params(const engine::CallContext* ctx,
                                                                       std::string_view name,
                                                                       std::span<const std::string> function_params,
                                                                       const std::optional<engine::Map>& params) {
  // With no map given the list stays empty, and the check below then refuses a function that takes
  // parameters. That is why the loop further down may read params without testing it: it runs only
  // for a function with parameters, and such a function gets past the check only when a map
  // declared them.
  std::vector<std::string> declared;
  if (params) {
    for (const auto& [key, v] : *params) declared.emplace_back(key.view());
  }
  if (auto message = check_declared_params(function_params, declared)) {
    return std::unexpected(invalid_body(name, std::move(*message)));
  }
  std::vector<graph::QueryParameter> out;
  const std::uint64_t limit = depth_limit_of(ctx);
  // Walking the function's names and not the map's keys gives the result the function's order. For
  // fn f(b, a) with #{a: "int", b: "string"} the result is b, then a. The lookup cannot miss,
  // because the check above has matched both sets of names.
  for (const std::string& p : function_params) {
    const Dynamic& given = params->find(p)->second;
    std::optional<value::Value> v = dynamic_to_value(given, limit);
    if (!v) return std::unexpected(value_depth_error(limit));
    auto param = graph::decode_query_param(p, *v, true);
    if (!param) return std::unexpected(raise_traverser_error(graph::definition_error(std::move(param.error()))));
    out.push_back(std::move(*param));
  }
  return out;
}

// Asks create or update for each pair, then stores all of them in one unit.
EngineResult<void> apply_query_definitions(const ScriptGraphTraversalSource& t, std::string_view op,
                                           graph::SharedGraph& g,
                                           std::vector<std::pair<std::string, graph::SavedQuery>> pairs) {
  // Every pair is asked about before anything is written, so one refusal leaves the whole batch
  // unstored. The lookup only picks the action: a name already in the catalog asks for update, a
  // new one for create.
  for (const auto& [name, query] : pairs) {
    const bool exists = on_graph_to_read(g, [&](const graph::TraversalGraph& held) {
      return held.definition_catalog().find_by_kind_and_name(kQueryKind, name) != nullptr;
    });
    KW_TRY(ask(t, op, exists ? error::ActionKind::kUpdate : error::ActionKind::kCreate, name));
  }
  std::vector<graph::Definition> definitions;
  definitions.reserve(pairs.size());
  // The loop takes the pairs by plain reference so that each query, with its whole body text, is
  // moved into its definition and not copied. The pairs are spent after this.
  for (auto& [name, query] : pairs) definitions.push_back(graph::make_query_definition(name, std::move(query)));
  // The lambda gives the list away, so it may run only once. All definitions go to the graph in a
  // single call, which lets a batch succeed or fail as a whole.
  return raise_status(on_graph_to_write(g, op, [&](graph::TraversalGraph& held) {
    return graph::set_definitions(held, std::move(definitions));
  }));
}

// ---- running a query ------------------------------------------------------

// Refuses every change of data, schema, definitions and files; passes the
// rest to the caller's authorizer.
class ReadOnlyQueryAuthorizer final : public access::Authorizer {
 public:
  // The wrapped authorizer must not be null: it is called without a test for every request this
  // class does not refuse itself. Shared ownership keeps it alive even after the record it came
  // from is gone.
  explicit ReadOnlyQueryAuthorizer(std::shared_ptr<const access::Authorizer> held) : held_(std::move(held)) {}

  // A returned text is the refusal. Two things must hold together for one from this class: the
  // action changes something, and the resource is one of the four kinds below. Deleting a
  // definition is refused here, while executing one goes on to the held authorizer, which is how a
  // saved query can still call another.
  std::optional<std::string> authorize(const access::AccessRequestBuf& request) const override {
    const bool changes = request.action == error::ActionKind::kCreate ||
                         request.action == error::ActionKind::kUpdate ||
                         request.action == error::ActionKind::kDelete;
    const error::ResourceKind r = request.resource.kind();
    if (changes && (r == error::ResourceKind::kData || r == error::ResourceKind::kSchema ||
                    r == error::ResourceKind::kDefinition || r == error::ResourceKind::kFile)) {
      return std::string(
          "a saved query is read-only: it cannot create, change or delete data, the schema, saved queries or files");
    }
    return held_->authorize(request);
  }
  // Paths are left to the held authorizer, so code inside a query sees the same file root and the
  // same path rules as its caller. Only changing a file is refused, in authorize.
  std::expected<std::string, std::string> resolve_path(std::string_view path) const override {
    return held_->resolve_path(path);
  }
  std::optional<std::string> file_root() const override { return held_->file_root(); }

 private:
  std::shared_ptr<const access::Authorizer> held_;
};

// The record of code inside the query: one level deeper, read-only (an
// inner query shares the outer one's authorizer).
SharedAccess nested_record(const AccessRecord& outer, std::shared_ptr<const access::Authorizer> read_only) {
  // The outer record is shared and must not change, so the new one starts as a copy and differs in
  // three fields. A call made at depth 0 runs its inside at depth 1, and the limit in
  // call_saved_query is tested against that number on the next call.
  auto record = std::make_shared<AccessRecord>(outer);
  record->authorizer = std::move(read_only);
  record->query_depth = outer.query_depth + 1;
  record->in_saved_query = true;
  return record;
}

EngineResult<value::Value> bound_argument(std::string_view query, const graph::QueryParameter& p,
                                          const Dynamic* given, std::uint64_t limit) {
  // Null means the argument was not named at all. An argument given as () is not null, so it does
  // not fall back to the default: it goes on to the schema check like any other value. A default
  // is cloned as stored and is not checked again here.
  if (given == nullptr) {
    if (p.default_value) return value::clone_value(*p.default_value);
    return std::unexpected(raise_program_error(ScriptError::MissingQueryArgument{
        std::string(query), p.name, graph::schema::fmt_schema_types(p.schema)}));
  }
  // Values that are not data, such as functions, are looked for before the conversion, so that the
  // message can name the offending type. The search goes no deeper than the limit the conversion
  // itself uses.
  if (std::optional<std::string> type = find_non_data_value(*given, limit)) {
    return std::unexpected(raise_program_error(ScriptError::InvalidQueryArgument{
        std::string(query), p.name, "a " + *type + " is not a data value; arguments are values only"}));
  }
  std::optional<value::Value> v = dynamic_to_value(*given, limit);
  if (!v) return std::unexpected(value_depth_error(limit));
  // The checked value is what gets bound, not the one converted from the argument, so whatever the
  // check hands back is what the function receives.
  auto checked = graph::check_parameter_value(p.schema, query, p.name, *v);
  if (!checked) {
    return std::unexpected(raise_program_error(
        ScriptError::InvalidQueryArgument{std::string(query), p.name, checked.error().message()}));
  }
  return std::move(*checked);
}

// A scalar argument of a kind its schema passes unchanged, as the general
// road would bind it (to a graph value, checked, and back): the same value
// without its tag, a float's negative zero made positive. None for any
// other argument.
std::optional<Dynamic> unchanged_scalar(const Dynamic& given, std::uint8_t kinds) {
  using graph::ScalarKind;
  using graph::scalar_kind_bit;
  const auto admits = [&](ScalarKind k) { return (kinds & scalar_kind_bit(k)) != 0; };
  // A value behind a shared cell has its own tag and falls to the default branch, as do arrays and
  // maps. None is not a refusal: it sends the argument through the full check, which either binds
  // it or raises the error.
  switch (given.tag()) {
    case DynamicTag::Unit:
      if (admits(ScalarKind::kNull)) return Dynamic::unit();
      break;
    case DynamicTag::Bool:
      if (admits(ScalarKind::kBool)) return Dynamic::from_bool(given.as_bool());
      break;
    case DynamicTag::Int:
      if (admits(ScalarKind::kInt)) return Dynamic::from_int(given.as_int());
      break;
    case DynamicTag::Float:
      // Negative zero compares equal to 0.0, so -0.0 becomes 0.0 while 2.5 keeps its value. NaN
      // equals nothing, so it is passed on as it is.
      if (admits(ScalarKind::kFloat)) return Dynamic::from_float(given.as_float() == 0.0 ? 0.0 : given.as_float());
      break;
    case DynamicTag::Str:
      if (admits(ScalarKind::kString)) return Dynamic::from_string(given.as_string());
      break;
    default:
      break;
  }
  return std::nullopt;
}

// The arguments of one call: most queries take a few, kept without an
// allocation of their own.
using BoundArguments = base::SmallVector<Dynamic, 4>;

// The call's arguments checked against the declared parameters, in the
// function's parameter order, defaults filled in.
EngineResult<BoundArguments> bind_query_arguments(std::string_view name, const QueryCallPlan& plan,
                                                  const graph::SavedQuery& q, const engine::Map* args,
                                                  std::uint64_t limit) {
  // The caller must have seen that the plan's body compiled; a plan that keeps only a failure
  // message has nothing to bind to.
  const CompiledQuery& compiled = *plan.prepared->compiled;
  if (args) {
    // Unknown names are refused before any parameter is bound. For a query that takes limit, a
    // call with #{limt: 5} is told that limt is unknown, with the list of known names, and not
    // that limit is missing.
    for (const auto& [key, v] : *args) {
      if (std::find(compiled.params.begin(), compiled.params.end(), key.view()) == compiled.params.end()) {
        return std::unexpected(raise_program_error(
            ScriptError::UnknownQueryArgument{std::string(name), std::string(key.view()), compiled.params}));
      }
    }
  }
  // Positions in the plan are used only when it has one entry for each parameter. Otherwise the
  // declared parameter is looked up by name below. A function without parameters counts as
  // planned, with nothing to bind.
  const bool planned = plan.params.size() == compiled.params.size();
  BoundArguments bound;
  bound.reserve(compiled.params.size());
  for (std::size_t i = 0; i < compiled.params.size(); ++i) {
    const std::string& p = compiled.params[i];
    const Dynamic* given = nullptr;
    if (args) {
      if (auto it = args->find(p); it != args->end()) given = &it->second;
    }
    if (planned && given != nullptr) {
      // The short road skips the conversion to a graph value and back. It may be taken only for an
      // argument that was given: a missing one needs its default or its error from bound_argument.
      if (std::optional<Dynamic> same = unchanged_scalar(*given, plan.params[i].unchanged_kinds)) {
        bound.emplace_back(std::move(*same));
        continue;
      }
    }
    // The plan's index points into the params of the definition the plan was made for, so q must
    // be that same definition. Both callers pass the plan and the query of one definition
    // together.
    const graph::QueryParameter* declared = planned ? &q.params[plan.params[i].declared] : graph::find_query_param(q, p);
    KW_ASSIGN_OR_RETURN(value::Value v, bound_argument(name, *declared, given, limit));
    bound.emplace_back(value_to_dynamic(std::move(v)));
  }
  return bound;
}

// Whether `kept` was taken from `record` (which is alive): the same control
// block cannot belong to another record while `kept` holds it.
bool same_record(const std::weak_ptr<const AccessRecord>& kept, const SharedAccess& record) {
  // Two pointers share a control block when neither orders before the other. The null test is
  // needed because an empty weak pointer and a null record would also compare as equal, and a
  // fresh state would then seem to match.
  return record != nullptr && !kept.owner_before(record) && !record.owner_before(kept);
}

// The records of code inside a call: for its own g, and as the engine's
// record, both read-only (an inner query keeps the outer one's authorizer)
// and one level deeper. Made from the caller's records, which never change,
// so the last call's pair serves while the caller's records are the same.
// The engine's record comes with the tag that carries it, lent by the
// state when it holds it.
struct InnerRecords {
  SharedAccess source;
  SharedAccess engine;
  Dynamic tag;
};

InnerRecords inner_records(QueryCallState& state, const SharedAccess& outer, const SharedAccess& engine_record) {
  // Both records of the caller must match. The inside for g is built from the first and the
  // engine's inside from both, so a pair kept for another caller would carry the wrong depth or
  // the wrong authorizer.
  if (same_record(state.outer_source, outer) && same_record(state.outer_engine, engine_record) &&
      state.inner_source != nullptr) {
    // The kept tag is moved out, not copied, so one call at a time holds it. When it is already
    // lent, a new tag is made around the same record.
    Dynamic tag = state.inner_tag.tag() == DynamicTag::Custom ? std::move(state.inner_tag)
                                                              : engine::make_custom(EngineAccess{state.inner_engine});
    // A moved-from value need not read as unit, so the slot is emptied by hand. give_back_tag
    // takes the unit here as the sign that the slot is free.
    state.inner_tag = Dynamic();
    return {state.inner_source, state.inner_engine, std::move(tag)};
  }
  // Code already inside a query has a read-only authorizer, so it is passed on as it is. Wrapping
  // it again would add one more layer to each request for every level of nesting.
  std::shared_ptr<const access::Authorizer> read_only =
      outer->in_saved_query ? outer->authorizer : std::make_shared<const ReadOnlyQueryAuthorizer>(outer->authorizer);
  SharedAccess inner_source = nested_record(*outer, read_only);
  // The engine's record keeps its own fields but takes its depth from the caller's source. With
  // the source at depth 2, both inner records come out at 3, whatever depth the engine's record
  // had, so the limit counts the same by either road.
  AccessRecord tag_base = *engine_record;
  tag_base.query_depth = outer->query_depth;
  // These fields form one set and are replaced together. A recursive call of the same query
  // reaches this point with deeper records and overwrites the set of the call still running, which
  // is why each call keeps its own InnerRecords and does not read the state again for them.
  state.outer_source = outer;
  state.outer_engine = engine_record;
  state.inner_source = inner_source;
  state.inner_engine = nested_record(tag_base, std::move(read_only));
  // The old tag carries the former engine record. Left in place, it would be lent to the next call
  // together with the new records.
  state.inner_tag = Dynamic();
  state.inner_anonymous = detached_source(inner_source, true);
  return {std::move(inner_source), state.inner_engine, engine::make_custom(EngineAccess{state.inner_engine})};
}

// The tag a call held goes back to the state, when the state still stands
// for the records it carries and holds no other.
void give_back_tag(QueryCallState& state, const InnerRecords& records, Dynamic tag) {
  // After a recursion the state may stand for the deeper call's records. The outer call's tag then
  // no longer fits and is simply dropped; the next call makes a new one.
  if (state.inner_engine != records.engine || state.inner_tag.tag() != DynamicTag::Unit) return;
  // The tag itself is looked at as well, since the engine has had it during the call: it is kept
  // only if it still carries this very record.
  if (access_of_tag(tag).get() != records.engine.get()) return;
  state.inner_tag = std::move(tag);
}

}  // namespace

// ---- define_query -----------------------------------------------------------

EvalResult define_query(const engine::CallContext* ctx, const Dynamic& source, Dynamic spec_arg) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, query_receiver(source));
  static constexpr std::array<std::string_view, 6> kKeys = {"name", "body", "folder", "description", "params", "meta"};
  std::optional<Dynamic> spec = unshared(spec_arg);
  if (!spec || spec->tag() != DynamicTag::Map) {
    return std::unexpected(argument_mismatch_of_value(
        "define_query", "a map #{name, body, folder?, description?, params?, meta?}", spec_arg));
  }
  const engine::Map& m = spec->as_map();
  // An unknown key is refused and not passed over. Otherwise a misspelled "desciption" would store
  // the query without its description and say nothing.
  for (const auto& [key, v] : m) {
    if (std::find(kKeys.begin(), kKeys.end(), key.view()) == kKeys.end()) {
      return std::unexpected(argument_mismatch("define_query", "only the keys name, body, folder, description, params, meta",
                                               "the key '" + std::string(key.view()) + "'"));
    }
  }
  // A missing key yields a static unit value, so it reads the same as a key given as (). The
  // static also keeps the returned reference valid. The map belongs to spec, which must stay alive
  // while members are read.
  const auto member = [&](std::string_view key) -> const Dynamic& {
    static const Dynamic kUnit;
    auto it = m.find(key);
    return it == m.end() ? kUnit : it->second;
  };
  KW_ASSIGN_OR_RETURN(std::optional<std::string> name, optional_text_arg("define_query", "name", member("name")));
  if (!name) return std::unexpected(argument_mismatch("define_query", "the key name (the query's name)", "no name"));
  KW_ASSIGN_OR_RETURN(std::optional<std::string> body, optional_text_arg("define_query", "body", member("body")));
  if (!body) {
    return std::unexpected(argument_mismatch("define_query", "the key body (the text of one Vesk function)", "no body"));
  }
  KW_ASSIGN_OR_RETURN(std::optional<std::string> folder, optional_text_arg("define_query", "folder", member("folder")));
  KW_ASSIGN_OR_RETURN(std::optional<std::string> description,
                      optional_text_arg("define_query", "description", member("description")));
  KW_ASSIGN_OR_RETURN(std::optional<std::string> meta, optional_text_arg("define_query", "meta", member("meta")));
  KW_ASSIGN_OR_RETURN(std::optional<engine::Map> params,
                      optional_map_arg("define_query",
                                       "params as a map (parameter name -> type name or #{schema, default})",
                                       member("params")));
  // The name, then every size the catalog bounds, before the body is
  // parsed: a text too long for the catalog is refused unread.
  if (auto refused = graph::validate_definition(graph::make_query_definition(*name, graph::placeholder_query_definition()))) {
    return std::unexpected(raise_traverser_error(graph::definition_error(std::move(*refused))));
  }
  // This trial record holds all that is known before the parse. Parameters are left out, because
  // matching them needs the function's own names. The folder, description and meta are passed
  // without a move, as the final record takes them further down.
  graph::SavedQuery unparsed = graph::new_query_definition(*body);
  graph::set_query_folder(unparsed, folder);
  graph::set_query_description(unparsed, description);
  unparsed.meta = meta;
  if (auto refused = graph::validate_definition(graph::make_query_definition(*name, unparsed))) {
    return std::unexpected(raise_traverser_error(graph::definition_error(std::move(*refused))));
  }
  // The graph is needed before the policy can be asked, because the action depends on whether the
  // name is already stored. describe_query, move_query and drop_query have a fixed action and so
  // ask first.
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, query_graph(*t, "define_query"));
  {
    const bool exists = on_graph_to_read(*g, [&](const graph::TraversalGraph& held) {
      return held.definition_catalog().find_by_kind_and_name(kQueryKind, *name) != nullptr;
    });
    // Asked here so that a caller without the right is refused before the body is compiled.
    // apply_query_definitions asks again just before it stores, so a policy sees two requests for
    // one successful define_query.
    KW_TRY(ask(*t, "define_query", exists ? error::ActionKind::kUpdate : error::ActionKind::kCreate, *name));
  }
  auto ast = engine::compile(engine_of(ctx), *body);
  if (!ast) return std::unexpected(invalid_body(*name, "it does not compile: " + ast.error()->message()));
  std::vector<std::string> fn_params;
  if (auto message = compile_query_function(*ast, *name, fn_params)) {
    return std::unexpected(invalid_body(*name, std::move(*message)));
  }
  // The function is fetched only for its doc comments. Name and parameter count together pick it
  // out, and compile_query_function has just filled fn_params with the names that give the count.
  const engine::ScriptFnDef* fn = ast->lib->get_script_fn(*name, fn_params.size());
  std::optional<std::string> doc =
      fn != nullptr ? graph::description_from_doc_comments(std::span<const std::string>(fn->comments.begin(), fn->comments.end()))
                    : std::nullopt;
  KW_ASSIGN_OR_RETURN(std::vector<graph::QueryParameter> declared, declared_query_params(ctx, *name, fn_params, params));
  graph::SavedQuery record = graph::new_query_definition(std::move(*body));
  graph::set_query_folder(record, std::move(folder));
  // A description in the map wins over the function's doc comment. Since "" was read as none, an
  // empty description also falls back to the doc comment and does not blank it.
  graph::set_query_description(record, description ? std::move(description) : std::move(doc));
  record.meta = std::move(meta);
  for (graph::QueryParameter& p : declared) graph::upsert_query_param(record, std::move(p));
  std::vector<std::pair<std::string, graph::SavedQuery>> pairs;
  pairs.emplace_back(std::move(*name), std::move(record));
  KW_TRY(apply_query_definitions(*t, "define_query", *g, std::move(pairs)));
  return Dynamic::unit();
}

// ---- define_queries ------------------------------------------------------------

EvalResult define_queries(const engine::CallContext* ctx, const Dynamic& source, Dynamic folder_arg, std::string text,
                          Dynamic params_arg) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, query_receiver(source));
  KW_ASSIGN_OR_RETURN(std::optional<std::string> folder, optional_text_arg("define_queries", "the folder", folder_arg));
  KW_ASSIGN_OR_RETURN(std::optional<engine::Map> params,
                      optional_map_arg("define_queries", "params as a map (function name -> its parameter map)",
                                       params_arg));
  // Access is asked only in apply_query_definitions, after the parse: the names to ask about are
  // the names of the functions in the source.
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, query_graph(*t, "define_queries"));
  engine::Engine& engine = engine_of(ctx);
  auto ast = engine::compile(engine, text);
  if (!ast) return std::unexpected(invalid_body("*", "the source does not compile: " + ast.error()->message()));
  if (!ast->body.empty()) {
    return std::unexpected(invalid_body("*", "the source has statements outside its functions; it holds functions only"));
  }
  std::vector<std::shared_ptr<const engine::ScriptFnDef>> fns = ast->lib->script_functions();
  // Sorting by name puts functions of one name next to each other, which the test for duplicates
  // in the loop relies on. It also fixes the order of the result: a source that defines b and then
  // a returns ["a", "b"].
  std::stable_sort(fns.begin(), fns.end(), [](const auto& a, const auto& b) { return a->name.view() < b->name.view(); });
  if (fns.empty()) return std::unexpected(invalid_body("*", "the source defines no function"));
  // Where each line begins, found once: looking every body's two ends up
  // from the top of the text made a source of n functions cost n² line scans.
  std::vector<std::size_t> line_starts{0};
  // Each entry is the byte after a line break. For "fn a() {}\nfn b() {}" the break is at byte 9,
  // so the starts are 0 and 10. A text that ends with a break gets a last entry equal to its size,
  // which substr still accepts.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    line_starts.push_back(at + 1);
  }
  const auto offset_in_text = [&](engine::Position p) -> std::optional<std::size_t> {
    const std::size_t line = p.line() == 0 ? 0 : p.line() - std::size_t{1};
    if (line >= line_starts.size()) return std::nullopt;
    const std::size_t start = line_starts[line];
    const std::optional<std::size_t> within = offset_of_position(std::string_view(text).substr(start), 1, p.pos());
    if (!within) return std::nullopt;
    return start + *within;
  };
  std::vector<std::pair<std::string, graph::SavedQuery>> pairs;
  engine::Array names;
  for (std::size_t i = 0; i < fns.size(); ++i) {
    const engine::ScriptFnDef& f = *fns[i];
    const std::string name = f.name.str();
    // Functions that differ only in their number of parameters still share a name. The catalog
    // finds a query by kind and name alone, so it could not keep both.
    if (i > 0 && fns[i - 1]->name.view() == f.name.view()) {
      return std::unexpected(
          invalid_body(name, "the source defines two functions of this name; a saved query's name is unique"));
    }
    if (f.this_type) return std::unexpected(invalid_body(name, "a method function (fn Type.name()) cannot be a saved query"));
    // Positions stop counting at 65535: past that they name no place, and
    // no body is cut from a guess.
    const engine::Span span = f.body.span;
    const auto saturated = [](engine::Position p) {
      return p.line() == engine::Position::kMax || p.pos() == engine::Position::kMax;
    };
    std::optional<std::size_t> open;
    std::optional<std::size_t> close;
    if (!saturated(span.start) && !saturated(span.end)) {
      open = offset_in_text(span.start);
      close = offset_in_text(span.end);
    }
    // The cut is made only when both ends really are braces in the right order. This catches a
    // position that does not fit the text before a wrong piece of it is stored as a body.
    if (!open || !close || *close < *open || text[*open] != '{' || text[*close] != '}') {
      return std::unexpected(invalid_body(name, "the body of the function '" + name + "' could not be located"));
    }
    std::string joined;
    for (const auto& p : f.params) {
      if (!joined.empty()) joined += ", ";
      joined += p.view();
    }
    // The stored text is a new header in front of the body as written, both braces included, hence
    // the + 1. "fn add(a,b) { a + b }" is stored as "fn add(a, b) { a + b }". Comments above the
    // function are not part of it; they reach the record through the description.
    std::string query_source = "fn " + name + "(" + joined + ") " + text.substr(*open, *close - *open + 1);
    std::optional<engine::Map> fn_params_map;
    if (params) {
      if (auto it = params->find(name); it != params->end()) {
        // The entry is taken out of the map, so that after the loop only names without a function
        // are left. A function without an entry keeps fn_params_map empty, which
        // declared_query_params accepts only if the function takes no parameters.
        const Dynamic taken = std::move(it->second);
        params->erase(it);
        KW_ASSIGN_OR_RETURN(fn_params_map,
                            optional_map_arg("define_queries", "the parameter map of a function", taken));
      }
    }
    std::vector<std::string> fn_params;
    for (const auto& p : f.params) fn_params.push_back(p.str());
    KW_ASSIGN_OR_RETURN(std::vector<graph::QueryParameter> declared,
                        declared_query_params(ctx, name, fn_params, fn_params_map));
    graph::SavedQuery record = graph::new_query_definition(std::move(query_source));
    graph::set_query_folder(record, folder);
    graph::set_query_description(
        record, graph::description_from_doc_comments(std::span<const std::string>(f.comments.begin(), f.comments.end())));
    for (graph::QueryParameter& p : declared) graph::upsert_query_param(record, std::move(p));
    // Sizes and names are checked before the compile, as in define_query. Here the record already
    // holds its parameters, so one check covers everything.
    if (auto refused = graph::validate_definition(graph::make_query_definition(name, record))) {
      return std::unexpected(raise_traverser_error(graph::definition_error(std::move(*refused))));
    }
    // The source compiled as a whole, but each query is stored and later compiled by itself.
    // Compiling the rebuilt text now shows that it stands alone, before anything is stored.
    const SharedCompileResult compiled = compile_saved_query(engine, name, record);
    if (!compiled->compiled) return std::unexpected(invalid_body(name, compiled->message));
    names.push_back(Dynamic::from_string(name));
    pairs.emplace_back(name, std::move(record));
  }
  // What is left names no function in the source. With one function a and params for a and c, c
  // remains and is refused. Only the first such name is reported.
  if (params && !params->empty()) {
    return std::unexpected(invalid_body(
        params->begin()->first.view(),
        "params declares parameters for this name, but the source defines no such function"));
  }
  // This is the first write of the function. An error in any one of the definitions has returned
  // before this point, so the catalog then holds none of them.
  KW_TRY(apply_query_definitions(*t, "define_queries", *g, std::move(pairs)));
  return Dynamic::from_array(std::move(names));
}

// ---- describe, move, drop, get, list ---------------------------------------------

EvalResult describe_query(const engine::CallContext*, const Dynamic& source, std::string_view name,
                          Dynamic description_arg) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, query_receiver(source));
  KW_ASSIGN_OR_RETURN(std::optional<std::string> description,
                      optional_text_arg("describe_query", "the description", description_arg));
  // The policy is asked before the catalog is looked at, so a refusal does not depend on whether
  // the query exists.
  KW_TRY(ask(*t, "describe_query", error::ActionKind::kUpdate, name));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, query_graph(*t, "describe_query"));
  // The lambda moves the description away, so it can run only once. Errors reported by the unit
  // come back as a status and are raised after the graph has been left.
  KW_TRY(raise_status(on_graph_to_write(*g, "describe_query", [&](graph::TraversalGraph& held) {
    return graph::describe_query_in_unit(held, name, std::move(description));
  })));
  return Dynamic::unit();
}

EvalResult move_query(const engine::CallContext*, const Dynamic& source, std::string_view name, Dynamic folder_arg) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, query_receiver(source));
  KW_ASSIGN_OR_RETURN(std::optional<std::string> folder, optional_text_arg("move_query", "the folder", folder_arg));
  KW_TRY(ask(*t, "move_query", error::ActionKind::kUpdate, name));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, query_graph(*t, "move_query"));
  KW_TRY(raise_status(on_graph_to_write(*g, "move_query", [&](graph::TraversalGraph& held) {
    return graph::move_query_in_unit(held, name, std::move(folder));
  })));
  return Dynamic::unit();
}

EvalResult drop_query(const engine::CallContext*, const Dynamic& source, std::string_view name) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, query_receiver(source));
  KW_TRY(ask(*t, "drop_query", error::ActionKind::kDelete, name));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, query_graph(*t, "drop_query"));
  // The result carries a bool beside the possible error, so it cannot go through raise_status. The
  // script gets that bool as its answer.
  Result<bool> removed = on_graph_to_write(*g, "drop_query", [&](graph::TraversalGraph& held) {
    return graph::remove_definition_in_unit(held, kQueryKind, name);
  });
  if (!removed.has_value()) return std::unexpected(raise_traverser_error(std::move(removed.error())));
  return Dynamic::from_bool(*removed);
}

EvalResult get_query(const engine::CallContext* ctx, const Dynamic& source, std::string_view name) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, query_receiver(source));
  KW_TRY(ask(*t, "get_query", error::ActionKind::kRead, name));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, query_graph(*t, "get_query"));
  // The definition is copied while the graph is held for reading. Building the entry also works
  // out the query's status, which can mean a compile, and that must not run under the lock.
  std::optional<graph::Definition> d = on_graph_to_read(
      *g, [&](const graph::TraversalGraph& held) { return graph::copy_definition(held, kQueryKind, name); });
  // A definition that is absent and one whose body could not be decoded both give () here.
  // call_saved_query tells the two apart and raises an error for each.
  if (!d || d->query() == nullptr) return Dynamic::unit();
  return saved_query_entry(engine_of(ctx), name, *d->query(), true);
}

EvalResult list_queries(const engine::CallContext* ctx, const Dynamic& source, std::string_view folder_text) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, query_receiver(source));
  // One request without a name covers the whole listing; the policy is not asked about each query
  // in it.
  KW_TRY(ask(*t, "queries", error::ActionKind::kRead, std::nullopt));
  std::string_view filter = base::trim_white_space(folder_text);
  while (filter.ends_with('/')) filter.remove_suffix(1);
  // A filter of only '/' characters lists everything; one that begins
  // with '/' lists nothing (no folder begins so).
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, query_graph(*t, "queries"));
  // The pointers from the catalog are good only while the graph is held, so the definitions are
  // copied before the lambda returns. The entries are built afterwards, because their status may
  // need a compile.
  std::vector<graph::Definition> listed = on_graph_to_read(*g, [&](const graph::TraversalGraph& held) {
    std::vector<graph::Definition> out;
    for (const graph::Definition* d : graph::queries_in_folder(held.definition_catalog(), filter)) out.push_back(*d);
    return out;
  });
  engine::Engine& engine = engine_of(ctx);
  engine::Array out;
  out.reserve(listed.size());
  for (const graph::Definition& d : listed) out.push_back(saved_query_entry(engine, d.name, *d.query(), false));
  return Dynamic::from_array(std::move(out));
}

// ---- query ---------------------------------------------------------------------

EvalResult call_saved_query(const engine::CallContext* ctx, const Dynamic& source, std::string_view name,
                            std::optional<Dynamic> args_arg) {
  // The records of errors raised inside are what the context lines are
  // added to; a host that keeps none (a bare engine run) gets them kept
  // for this call.
  const RaisedErrorScope raised;
  // A map given as it is is read in place; one behind a shared cell is
  // copied out.
  std::optional<engine::Map> args_copy;
  // Stays null both for a call without arguments and for one given (). Binding then treats each
  // parameter as not named, so defaults apply and a parameter without one is an error. Otherwise
  // it points into args_arg or args_copy, which both live until the call returns.
  const engine::Map* args = nullptr;
  if (args_arg && args_arg->tag() == DynamicTag::Map) {
    args = &args_arg->as_map();
  } else if (args_arg) {
    KW_ASSIGN_OR_RETURN(args_copy,
                        optional_map_arg("query", "the named arguments as a map, for example #{limit: 5}", *args_arg));
    if (args_copy) args = &*args_copy;
  }
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, query_receiver(source));
  if (t->anonymous) {
    return std::unexpected(
        raise_program_error(ScriptError::QueryNotAtStart{std::string(name), "__ (an anonymous traversal)"}));
  }
  // A query starts from the source itself. A call such as g.V().query("q") has a recorded step
  // already, and the query would have no use for it, so it is refused.
  if (!t->calls.empty()) {
    return std::unexpected(raise_program_error(ScriptError::QueryNotAtStart{std::string(name), "other steps"}));
  }
  const SharedAccess& outer = source_run_context(*t);
  // The test is on the caller's depth. A call from depth 15 still runs, with its inside at 16; a
  // call made from there is refused. Starting at depth 0, that allows 16 nested calls.
  if (outer->query_depth >= kMaxQueryDepth) {
    return std::unexpected(raise_program_error(ScriptError::QueryDepthExceeded{std::string(name), kMaxQueryDepth}));
  }
  KW_TRY(ask(*t, "query", error::ActionKind::kExecute, name));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, query_graph(*t, "query"));
  // The stored definition is read where it lies, under the read lock: a
  // body this thread compiled before takes its arguments checked against
  // the declared parameters there, and nothing is copied. Only a body that
  // must compile is copied out, since a compile may run script code and
  // must not hold the lock.
  engine::Engine& engine = engine_of(ctx);
  const std::uint64_t limit = depth_limit_of(ctx);
  // The lambda cannot leave the outer function, so it only notes what it found. The errors are
  // raised from these flags once the lock is released.
  bool found = false;
  bool opaque = false;
  SharedCallPlan plan;
  std::optional<graph::Definition> copied;
  std::optional<EngineResult<BoundArguments>> bound;
  on_graph_to_read(*g, [&](const graph::TraversalGraph& held) {
    const graph::Definition* d = held.definition_catalog().find_by_kind_and_name(kQueryKind, name);
    if (d == nullptr) return;
    found = true;
    const graph::SavedQuery* q = d->query();
    if (q == nullptr) {
      opaque = true;
      return;
    }
    // The cheap road comes first: a plan is found by numbers alone. Failing that, the compile
    // cache is searched by the query's text, and a plan is made from what it holds. Neither step
    // compiles, so both may run under the read lock.
    plan = find_query_call_plan(engine, *d);
    if (!plan) {
      if (SharedCompileResult prepared = find_prepared_saved_query(engine, name, *q)) {
        plan = make_query_call_plan(engine, *d, std::move(prepared));
      }
    }
    if (!plan) {
      copied = *d;
    } else if (plan->prepared->compiled) {
      // Binding reads the declared schemas and defaults straight from the catalog, so it must
      // finish before the lock goes. The bound values are the call's own and outlive it.
      bound = bind_query_arguments(name, *plan, *q, args, limit);
    }
  });
  if (!found) {
    return std::unexpected(raise_traverser_error(
        graph::definition_error(error::DefinitionError::NotFound{"query", std::string(name)})));
  }
  if (opaque) return std::unexpected(invalid_body(name, "it is kept opaque (this version could not decode it)"));
  // From here on the call works with its copy. If another thread redefines the query meanwhile,
  // body and parameters still belong to one and the same definition.
  if (!plan) {
    const graph::SavedQuery& q = *copied->query();
    plan = make_query_call_plan(engine, *copied, prepare_saved_query(engine, name, q));
    if (plan->prepared->compiled) bound = bind_query_arguments(name, *plan, q, args, limit);
  }
  // A failed compile is kept like a good one, so a repeated call of a broken query gets its
  // message without a new parse. Past this line bound is set, since both roads above bind whenever
  // the body compiled.
  if (!plan->prepared->compiled) return std::unexpected(invalid_body(name, plan->prepared->message));
  // The reference stays good for the rest of the call because plan holds the compile result, even
  // if the query drops or redefines itself or the cache lets the entry go.
  const CompiledQuery& compiled = *plan->prepared->compiled;
  if (!*bound) return std::unexpected(std::move(bound->error()));

  // The state inside: read-only, one level deeper, for the query's own g
  // and for the engine's record alike, so that graph sources and files
  // reached inside answer to it too.
  InnerRecords inner = inner_records(*compiled.call_state, outer, access_of_call(ctx));
  ScriptGraphTraversalSource inner_g = graph_source(inner.source, g);
  // The inner g starts without steps but takes over the options of the source it was called on, so
  // settings made on the caller's g hold inside the query too.
  inner_g.options = t->options;
  RunScope scope(std::move(inner_g), inner.source, &compiled.call_state->inner_anonymous);
  // The span only views the storage in bound, which must therefore stay untouched until the call
  // returns. The values are already in the order of the function's parameters.
  const std::span<Dynamic> arguments((*bound)->data(), (*bound)->size());
  EvalResult r = engine::call_script_fn_as_host(*ctx, compiled.library, *compiled.function, scope.get(), arguments,
                                                inner.tag, *compiled.call_memory);
  // Done before the result is looked at, so the tag goes back after a failed call as well.
  give_back_tag(*compiled.call_state, inner, std::move(inner.tag));
  if (!r) return std::unexpected(query_error_with_help(name, std::move(r.error())));
  Dynamic value = std::move(*r);
  if (value.tag() == DynamicTag::Shared) {
    // The value behind the cell, unless a writer holds it.
    if (std::optional<Dynamic> inner = unshared(value)) value = std::move(*inner);
  }
  // A write that ran inside was answered by the read-only authorizer. A traversal that is only
  // returned has not run yet, so no request was made for it; the result is searched for one here,
  // nested values included. Shapes found not to write are remembered in the call state, so a query
  // that returns the same kind of traversal again is checked without a compile.
  if (std::optional<std::string> at =
          find_writing_traversal(value, "the result", limit, &compiled.call_state->reading)) {
    return std::unexpected(raise_program_error(ScriptError::QueryReturnedWrite{std::string(name), std::move(*at)}));
  }
  return value;
}

}  // namespace knotwarden::script
