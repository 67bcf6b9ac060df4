#include "knotwarden/script/saved_query/saved_query.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <variant>
#include <unordered_map>
#include <utility>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/error/render.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/raised_errors.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/terminal/script_terminal.hpp"
#include "knotwarden/traversal/compiler/compiler.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"

namespace knotwarden::script {

using engine::Dynamic;
using engine::DynamicTag;
using engine::EvalError;
using engine::EvalErrorKind;

namespace {

// ---- the compile cache ------------------------------------------------------

// The engine settings a compile reads: a body compiled under other limits
// or language options is another compiled form.
struct QueryCompileSettings {
  std::uint64_t depth_limit = 0;
  std::uint64_t function_depth_limit = 0;
  std::uint64_t function_limit = 0;
  std::uint64_t max_string_size = 0;
  std::uint64_t max_array_size = 0;
  std::uint64_t max_map_size = 0;
  std::uint16_t options = 0;
  std::uint8_t optimization_level = 0;
  friend bool operator==(const QueryCompileSettings&, const QueryCompileSettings&) = default;
};

QueryCompileSettings settings_of(const engine::Engine& e) {
  return {e.depth_limit,    e.function_depth_limit, e.function_limit, e.tokens.max_string_size,
          e.max_array_size, e.max_map_size,         e.options,        static_cast<std::uint8_t>(e.optimization_level)};
}

struct QueryCacheKey {
  std::string name;
  std::string dialect;
  std::string source;
  std::vector<std::string> params;
  QueryCompileSettings settings;
};

// A key looked up without copying the record's texts.
struct QueryCacheProbe {
  std::string_view name;
  std::string_view dialect;
  std::string_view source;
  const std::vector<graph::QueryParameter>* params;
  QueryCompileSettings settings;
};

std::uint64_t sq_mix(std::uint64_t h, std::string_view s) {
  return (h ^ std::hash<std::string_view>{}(s)) * 0x9E3779B97F4A7C15ULL + s.size();
}

std::uint64_t sq_settings_hash(const QueryCompileSettings& s) {
  std::uint64_t h = s.depth_limit;
  for (const std::uint64_t x : {s.function_depth_limit, s.function_limit, s.max_string_size, s.max_array_size,
                                s.max_map_size, std::uint64_t{s.options}, std::uint64_t{s.optimization_level}}) {
    h = (h ^ x) * 0x9E3779B97F4A7C15ULL;
  }
  return h;
}

struct QueryCacheHash {
  using is_transparent = void;
  std::size_t operator()(const QueryCacheKey& k) const {
    std::uint64_t h = sq_mix(sq_mix(sq_mix(sq_settings_hash(k.settings), k.name), k.dialect), k.source);
    for (const std::string& p : k.params) h = sq_mix(h, p);
    return h;
  }
  std::size_t operator()(const QueryCacheProbe& k) const {
    std::uint64_t h = sq_mix(sq_mix(sq_mix(sq_settings_hash(k.settings), k.name), k.dialect), k.source);
    for (const graph::QueryParameter& p : *k.params) h = sq_mix(h, p.name);
    return h;
  }
};

struct QueryCacheEq {
  using is_transparent = void;
  bool operator()(const QueryCacheKey& a, const QueryCacheKey& b) const {
    return a.name == b.name && a.dialect == b.dialect && a.source == b.source && a.params == b.params &&
           a.settings == b.settings;
  }
  bool operator()(const QueryCacheProbe& a, const QueryCacheKey& b) const {
    if (a.name != b.name || a.dialect != b.dialect || a.source != b.source || !(a.settings == b.settings) ||
        a.params->size() != b.params.size()) {
      return false;
    }
    for (std::size_t i = 0; i < b.params.size(); ++i) {
      if ((*a.params)[i].name != b.params[i]) return false;
    }
    return true;
  }
  bool operator()(const QueryCacheKey& a, const QueryCacheProbe& b) const { return (*this)(b, a); }
};

using QueryCache = std::unordered_map<QueryCacheKey, SharedCompileResult, QueryCacheHash, QueryCacheEq>;

QueryCache& thread_query_cache() {
  thread_local QueryCache cache;
  return cache;
}

QueryCacheKey key_of(const QueryCacheProbe& probe) {
  QueryCacheKey key{std::string(probe.name), std::string(probe.dialect), std::string(probe.source), {},
                    probe.settings};
  key.params.reserve(probe.params->size());
  for (const graph::QueryParameter& p : *probe.params) key.params.push_back(p.name);
  return key;
}

// What a listing shows of each query is only whether its body compiles (and
// why not), so it keeps just that, apart from the compiled forms: a catalog
// far larger than the compile cache is listed again without compiling every
// body, and listing it does not push the queries being called out of the
// compile cache. Keyed like the compile cache. Bounded by entries and by the
// bytes of the keys it holds; when either is reached it starts over.
struct QueryStatusCache {
  std::unordered_map<QueryCacheKey, QueryStatus, QueryCacheHash, QueryCacheEq> entries;
  std::size_t held_bytes = 0;
};

constexpr std::size_t kQueryStatusEntries = 65536;
constexpr std::size_t kQueryStatusBytes = std::size_t{32} << 20;

QueryStatusCache& thread_query_statuses() {
  thread_local QueryStatusCache cache;
  return cache;
}

std::size_t key_bytes(const QueryCacheKey& key) {
  std::size_t n = key.name.size() + key.dialect.size() + key.source.size();
  for (const std::string& p : key.params) n += p.size();
  return n;
}

SharedCompileResult compile_failure(std::string message) {
  auto r = std::make_shared<QueryCompileResult>();
  r->message = std::move(message);
  return r;
}

// ---- errors of a call -----------------------------------------------------

// What a failed query call's text is made of. Kept for the texts this file
// raised, so that an outer level adds its line to the parts instead of
// reading them back out of a text (which a thrown string could forge).
struct QueryErrorParts {
  std::string head;
  std::vector<std::pair<std::string, std::uint32_t>> contexts;  // line, times
  std::string help;
};

struct RaisedQueryError {
  engine::ImmutableString text;  // held, so its address names only this raise
  QueryErrorParts parts;
};

constexpr std::size_t kMaxRaisedQueryErrors = 64;

std::vector<RaisedQueryError>& raised_query_errors() {
  thread_local std::vector<RaisedQueryError> kept;
  return kept;
}

const QueryErrorParts* parts_of_raised(const engine::EvalAltResult& e) {
  if (e.kind != EvalErrorKind::ErrorRuntime || e.value.tag() != DynamicTag::Str) return nullptr;
  const char* at = e.value.as_string().view().data();
  for (auto it = raised_query_errors().rbegin(); it != raised_query_errors().rend(); ++it) {
    if (it->text.view().data() == at) return &it->parts;
  }
  return nullptr;
}

std::string assemble(const QueryErrorParts& parts) {
  std::string out = parts.head;
  for (const auto& [line, times] : parts.contexts) {
    out += '\n';
    out += line;
    if (times > 1) out += " (\xC3\x97" + std::to_string(times) + ")";
  }
  if (!parts.help.empty()) error::append_help_lines(out, parts.help);
  return out;
}

bool passes_unchanged(EvalErrorKind k) {
  switch (k) {
    case EvalErrorKind::ErrorTooManyOperations:
    case EvalErrorKind::ErrorTooManyVariables:
    case EvalErrorKind::ErrorTooManyModules:
    case EvalErrorKind::ErrorStackOverflow:
    case EvalErrorKind::ErrorDataTooLarge:
    case EvalErrorKind::ErrorTerminated: return true;
    default: return false;
  }
}

// ---- search of values -----------------------------------------------------

bool is_data_scalar(const Dynamic& v) {
  switch (v.tag()) {
    case DynamicTag::Unit:
    case DynamicTag::Bool:
    case DynamicTag::Str:
    case DynamicTag::Int:
    case DynamicTag::Float: return true;
    case DynamicTag::Custom:
      return engine::custom_data<ScriptUuid>(v) != nullptr || engine::custom_data<ScriptMap>(v) != nullptr;
    default: return false;
  }
}

}  // namespace

// ---- compiling ----------------------------------------------------------------

std::optional<std::string> compile_query_function(const engine::Ast& ast, std::string_view name,
                                                  std::vector<std::string>& params) {
  if (!ast.body.empty()) {
    return std::string("it has statements outside the function; the body is one function and nothing else");
  }
  const std::vector<std::shared_ptr<const engine::ScriptFnDef>> fns =
      ast.lib ? ast.lib->script_functions() : std::vector<std::shared_ptr<const engine::ScriptFnDef>>{};
  if (fns.empty()) return "it defines no function (expected fn " + std::string(name) + "(..) { .. })";
  if (fns.size() > 1) {
    std::string names;
    for (const auto& f : fns) {
      if (!names.empty()) names += ", ";
      names += f->name.str();
    }
    return "it defines " + std::to_string(fns.size()) + " functions (" + names + "), a saved query is exactly one";
  }
  const engine::ScriptFnDef& f = *fns.front();
  if (f.name.view() != name) {
    return "it defines the function '" + f.name.str() + "', but the query is named '" + std::string(name) + "'";
  }
  if (f.this_type) return std::string("a method function (fn Type.name()) cannot be a saved query");
  params.clear();
  for (const auto& p : f.params) params.push_back(p.str());
  return std::nullopt;
}

std::optional<std::string> check_declared_params(std::span<const std::string> function_params,
                                                 std::span<const std::string> declared) {
  for (const std::string& p : function_params) {
    if (std::find(declared.begin(), declared.end(), p) == declared.end()) {
      return "the function's parameter '" + p +
             "' is not declared in params (declare it with a type name such as \"integer\" or with "
             "#{schema: .., default: ..})";
    }
  }
  for (const std::string& d : declared) {
    if (std::find(function_params.begin(), function_params.end(), d) == function_params.end()) {
      return "params declares '" + d + "', which the function does not take";
    }
  }
  return std::nullopt;
}

SharedCompileResult compile_saved_query(engine::Engine& engine, std::string_view name,
                                        const graph::SavedQuery& query) {
  if (query.dialect != graph::kQueryDialect) {
    return compile_failure("its dialect is '" + query.dialect + "', this version runs '" +
                           std::string(graph::kQueryDialect) + "'");
  }
  auto ast = engine::compile(engine, query.source);
  if (!ast) return compile_failure("it does not compile: " + ast.error()->message());
  CompiledQuery compiled;
  if (auto message = compile_query_function(*ast, name, compiled.params)) return compile_failure(std::move(*message));
  std::vector<std::string> declared;
  declared.reserve(query.params.size());
  for (const graph::QueryParameter& p : query.params) declared.push_back(p.name);
  if (auto message = check_declared_params(compiled.params, declared)) return compile_failure(std::move(*message));
  compiled.library = ast->lib;
  compiled.function = compiled.library->get_script_fn(name, compiled.params.size());
  if (compiled.function == nullptr) return compile_failure("it defines no function (expected fn " + std::string(name) + "(..) { .. })");
  compiled.ast = std::move(*ast);
  auto r = std::make_shared<QueryCompileResult>();
  r->compiled.emplace(std::move(compiled));
  return r;
}

SharedCompileResult find_prepared_saved_query(engine::Engine& engine, std::string_view name,
                                              const graph::SavedQuery& query) {
  QueryCache& cache = thread_query_cache();
  const QueryCacheProbe probe{name, query.dialect, query.source, &query.params, settings_of(engine)};
  if (auto it = cache.find(probe); it != cache.end()) return it->second;
  return nullptr;
}

namespace {

// Call plans by revision, one slot per revision's low bits: a revision
// never names two bodies, so a slot of the same revision and settings is
// the plan wanted, and a call finds it without hashing the body.
constexpr std::size_t kCallPlanSlots = 64;

struct CallPlanSlot {
  std::uint64_t revision = 0;
  QueryCompileSettings settings;
  SharedCallPlan plan;
};

std::array<CallPlanSlot, kCallPlanSlots>& thread_call_plans() {
  thread_local std::array<CallPlanSlot, kCallPlanSlots> slots;
  return slots;
}

}  // namespace

SharedCallPlan find_query_call_plan(const engine::Engine& engine, const graph::Definition& definition) {
  if (definition.revision == 0) return nullptr;
  const CallPlanSlot& slot = thread_call_plans()[definition.revision % kCallPlanSlots];
  if (slot.revision != definition.revision || !(slot.settings == settings_of(engine))) return nullptr;
  return slot.plan;
}

SharedCallPlan make_query_call_plan(const engine::Engine& engine, const graph::Definition& definition,
                                    SharedCompileResult prepared) {
  auto plan = std::make_shared<QueryCallPlan>();
  const graph::SavedQuery* query = definition.query();
  if (prepared->compiled && query != nullptr) {
    for (const std::string& name : prepared->compiled->params) {
      // A compiled body's parameters are the declared ones (its compile
      // checked them against these very declarations).
      const auto at = std::find_if(query->params.begin(), query->params.end(),
                                   [&](const graph::QueryParameter& p) { return p.name == name; });
      if (at == query->params.end()) {
        plan->params.clear();
        break;
      }
      plan->params.push_back({static_cast<std::size_t>(at - query->params.begin()),
                              graph::unchanged_scalar_kinds(at->schema)});
    }
  }
  plan->prepared = std::move(prepared);
  if (definition.revision != 0) {
    thread_call_plans()[definition.revision % kCallPlanSlots] = {definition.revision, settings_of(engine), plan};
  }
  return plan;
}

SharedCompileResult prepare_saved_query(engine::Engine& engine, std::string_view name,
                                        const graph::SavedQuery& query) {
  if (SharedCompileResult found = find_prepared_saved_query(engine, name, query)) return found;
  const QueryCacheProbe probe{name, query.dialect, query.source, &query.params, settings_of(engine)};
  // Not held while the body compiles: the compile may run script code
  // (constant folding) that compiles another query.
  SharedCompileResult result = compile_saved_query(engine, name, query);
  QueryCache& again = thread_query_cache();
  if (again.size() >= kQueryCacheEntries) {
    // The plans hold results too; a plan in use stays with its caller.
    for (CallPlanSlot& slot : thread_call_plans()) slot = CallPlanSlot{};
    // A result some caller still holds (a query running further out, a
    // listing being built) stays: dropping it would not free it, and its
    // next call would compile again needlessly.
    std::erase_if(again, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  again.insert_or_assign(key_of(probe), result);
  return result;
}

QueryStatus saved_query_status(engine::Engine& engine, std::string_view name, const graph::SavedQuery& query) {
  const QueryCacheProbe probe{name, query.dialect, query.source, &query.params, settings_of(engine)};
  const auto status_of = [](const QueryCompileResult& r) {
    return r.compiled ? QueryStatus{true, {}} : QueryStatus{false, r.message};
  };
  if (auto it = thread_query_cache().find(probe); it != thread_query_cache().end()) return status_of(*it->second);
  if (auto it = thread_query_statuses().entries.find(probe); it != thread_query_statuses().entries.end()) {
    return it->second;
  }
  // As in prepare_saved_query, nothing of the caches is held over the compile.
  QueryStatus status = status_of(*compile_saved_query(engine, name, query));
  QueryStatusCache& again = thread_query_statuses();
  QueryCacheKey key = key_of(probe);
  const std::size_t bytes = key_bytes(key) + status.message.size();
  if (again.entries.size() >= kQueryStatusEntries || again.held_bytes + bytes > kQueryStatusBytes) {
    again.entries.clear();
    again.held_bytes = 0;
  }
  if (again.entries.try_emplace(std::move(key), status).second) again.held_bytes += bytes;
  return status;
}

std::size_t query_status_cache_size_for_testing() { return thread_query_statuses().entries.size(); }

std::size_t query_cache_size_for_testing() { return thread_query_cache().size(); }

// ---- the saved-query map --------------------------------------------------------

Dynamic saved_query_entry(engine::Engine& engine, std::string_view name, const graph::SavedQuery& query,
                          bool with_body) {
  const auto text_or_unit = [](const std::optional<std::string>& s) {
    return s ? Dynamic::from_string(*s) : Dynamic::unit();
  };
  engine::Map m;
  m.insert_or_assign("name", Dynamic::from_string(name));
  m.insert_or_assign("folder", text_or_unit(query.folder));
  m.insert_or_assign("description", text_or_unit(query.description));
  engine::Array params;
  for (const graph::QueryParameter& p : query.params) {
    engine::Map pm;
    pm.insert_or_assign("name", Dynamic::from_string(p.name));
    pm.insert_or_assign("schema", value_to_dynamic(graph::schema::write_json_schema_node(p.schema)));
    if (p.default_value) pm.insert_or_assign("default", value_to_dynamic(value::clone_value(*p.default_value)));
    pm.insert_or_assign("required", Dynamic::from_bool(!p.default_value.has_value()));
    params.push_back(Dynamic::from_map(std::move(pm)));
  }
  m.insert_or_assign("params", Dynamic::from_array(std::move(params)));
  const QueryStatus status = saved_query_status(engine, name, query);
  if (status.ok) {
    m.insert_or_assign("status", Dynamic::from_string("ok"));
  } else {
    m.insert_or_assign("status", Dynamic::from_string("error"));
    m.insert_or_assign("error", Dynamic::from_string(status.message));
  }
  if (with_body) {
    m.insert_or_assign("body", Dynamic::from_string(query.source));
    m.insert_or_assign("dialect", Dynamic::from_string(query.dialect));
    m.insert_or_assign("meta", text_or_unit(query.meta));
  }
  return Dynamic::from_map(std::move(m));
}

// ---- values -----------------------------------------------------------------------

std::optional<std::string> find_non_data_value(const Dynamic& v, std::uint64_t depth) {
  struct Pending {
    const Dynamic* value;
    std::uint64_t depth;
  };
  // Most arguments are one scalar: answered without the walk's set-up.
  if (depth == 0 || is_data_scalar(v)) return std::nullopt;
  SharedWalk walk;
  std::vector<Pending> stack{{&v, depth}};
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    if (at.depth == 0) continue;
    const Dynamic* d = walk.enter(*at.value);
    if (d == nullptr) return std::string("shared value");
    if (is_data_scalar(*d)) continue;
    if (d->tag() == DynamicTag::Array) {
      const engine::Array& a = d->as_array();
      for (std::size_t i = a.size(); i-- > 0;) stack.push_back({&a[i], at.depth - 1});
      continue;
    }
    if (d->tag() == DynamicTag::Map) {
      std::vector<Pending> items;
      for (const auto& [key, item] : d->as_map()) items.push_back({&item, at.depth - 1});
      stack.insert(stack.end(), items.rbegin(), items.rend());
      continue;
    }
    return friendly_type_name_of(*d);
  }
  return std::nullopt;
}

namespace {

// The child traversals a recorded call holds, by its payload's shape. Every
// shape is named here, so that a new one must say whether it holds any.
struct ChildListsOf {
  std::vector<const traversal::compiler::StepList*>& out;
  void take(const std::vector<ScriptGraphTraversalSource>& sources) const {
    for (const ScriptGraphTraversalSource& s : sources) out.push_back(&s.calls);
  }
  void operator()(const traversal::compiler::ChildArgs& a) const { take(a.children); }
  void operator()(const traversal::compiler::ByArgs& a) const { take(a.by.child); }
  void operator()(const traversal::compiler::MergeArgs& a) const { take(a.child); }
  void operator()(const traversal::compiler::OptionArgs& a) const { take(a.branch); }
  template <typename Shape>
    requires(std::is_same_v<Shape, traversal::compiler::NoArgs> || std::is_same_v<Shape, traversal::compiler::NameArgs> ||
             std::is_same_v<Shape, traversal::compiler::RangeArgs> || std::is_same_v<Shape, traversal::compiler::TextArgs> ||
             std::is_same_v<Shape, traversal::compiler::ValueArgs> ||
             std::is_same_v<Shape, traversal::compiler::PredicateArgs> ||
             std::is_same_v<Shape, traversal::compiler::KeyArgs> || std::is_same_v<Shape, traversal::compiler::TokenArgs> ||
             std::is_same_v<Shape, traversal::compiler::CastArgs> ||
             std::is_same_v<Shape, traversal::compiler::PropertyMapArgs> ||
             std::is_same_v<Shape, traversal::compiler::SourceOptionArgs>)
  void operator()(const Shape&) const {}
};

}  // namespace

bool ReadingShapes::contains(const std::vector<std::uint32_t>& shape) const {
  return std::find(shapes.begin(), shapes.end(), shape) != shapes.end();
}

void ReadingShapes::add(const std::vector<std::uint32_t>& shape) {
  if (shapes.size() >= kMaxReadingShapes) shapes.erase(shapes.begin());
  shapes.push_back(shape);
}

bool recording_shape(const traversal::compiler::StepList& calls, std::vector<std::uint32_t>& out) {
  // Each list as its length, then each call as its kind and its number of
  // children; the children's lists follow in the order of an explicit
  // stack. The counts make the form of the tree readable back, so two
  // recordings share a shape only when their kinds nest alike.
  // Scratch lists of the thread: the walk runs no script code, so no other
  // walk can begin inside it.
  thread_local std::vector<const traversal::compiler::StepList*> pending;
  thread_local std::vector<const traversal::compiler::StepList*> children;
  out.clear();
  pending.assign(1, &calls);
  while (!pending.empty()) {
    const traversal::compiler::StepList* list = pending.back();
    pending.pop_back();
    out.push_back(static_cast<std::uint32_t>(list->size()));
    for (const StepCall& call : *list) {
      children.clear();
      std::visit(ChildListsOf{children}, call.payload());
      out.push_back(static_cast<std::uint32_t>(call.kind()));
      out.push_back(static_cast<std::uint32_t>(children.size()));
      pending.insert(pending.end(), children.rbegin(), children.rend());
      if (out.size() > kMaxReadingShapeLength) {
        pending.clear();
        return false;
      }
    }
  }
  return true;
}

namespace {

thread_local std::vector<std::uint32_t> t_shape_scratch;

}  // namespace

namespace {

// Whether the recording writes, by its shape when `reading` holds it, else
// by a compile (whose pipeline the recording's run takes).
bool traversal_writes(const ScriptGraphTraversalSource& t, ReadingShapes* reading) {
  std::vector<std::uint32_t>& shape = t_shape_scratch;
  const bool shaped = reading != nullptr && recording_shape(t.calls, shape);
  if (shaped && reading->contains(shape)) return false;
  Result<traversal::step::Pipeline> compiled = traversal::compiler::compile_pipeline(t, true);
  if (compiled && traversal::pipeline_mutates(*compiled)) return true;
  // A recording that failed to compile says nothing about its shape.
  if (compiled && shaped) reading->add(shape);
  // A result that is a traversal is usually run next: the run takes
  // this pipeline instead of compiling the recording again.
  if (compiled) keep_compiled_pipeline(t, std::move(*compiled));
  return false;
}

}  // namespace

std::optional<std::string> find_writing_traversal(const Dynamic& v, std::string_view location, std::uint64_t depth,
                                                  ReadingShapes* reading) {
  struct Pending {
    const Dynamic* value;
    std::string location;
    std::uint64_t depth;
  };
  // Most results are one traversal, held as it is: answered without the
  // walk (which would enter it the same way).
  if (v.tag() == DynamicTag::Custom) {
    if (const ScriptGraphTraversalSource* t = traversal_of(v)) {
      if (traversal_writes(*t, reading)) return std::string(location);
      return std::nullopt;
    }
  }
  SharedWalk walk;
  std::vector<Pending> stack;
  stack.push_back({&v, std::string(location), depth});
  while (!stack.empty()) {
    Pending at = std::move(stack.back());
    stack.pop_back();
    const Dynamic* d = walk.enter(*at.value);
    if (d == nullptr) continue;
    if (const ScriptGraphTraversalSource* t = traversal_of(*d)) {
      if (traversal_writes(*t, reading)) return std::move(at.location);
      continue;
    }
    if (at.depth == 0) continue;
    const std::string base = at.location == "the result" ? std::string("result") : at.location;
    if (d->tag() == DynamicTag::Array) {
      const engine::Array& a = d->as_array();
      for (std::size_t i = a.size(); i-- > 0;) {
        stack.push_back({&a[i], base + "[" + std::to_string(i) + "]", at.depth - 1});
      }
    } else if (d->tag() == DynamicTag::Map) {
      std::vector<Pending> items;
      for (const auto& [key, item] : d->as_map()) items.push_back({&item, base + "." + std::string(key.view()), at.depth - 1});
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(std::move(*it));
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> offset_of_position(std::string_view text, std::uint16_t line, std::uint16_t position) {
  if (position == 0) return std::nullopt;
  std::size_t at = 0;
  for (std::uint16_t n = 1; n < line; ++n) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return std::nullopt;
    at = nl + 1;
  }
  for (std::uint16_t p = 1; p < position; ++p) {
    if (at >= text.size()) return std::nullopt;
    at += base::decode_utf8(text, at).len;
  }
  if (at >= text.size()) return std::nullopt;
  return at;
}

// ---- errors -----------------------------------------------------------------------

std::optional<std::string> saved_query_context_lines(const engine::EvalAltResult& error) {
  const engine::EvalAltResult* e = &error;
  while ((e->kind == EvalErrorKind::ErrorInFunctionCall || e->kind == EvalErrorKind::ErrorInModule) && e->inner) {
    e = e->inner.get();
  }
  const QueryErrorParts* parts = parts_of_raised(*e);
  if (parts == nullptr || parts->contexts.empty()) return std::nullopt;
  QueryErrorParts lines;
  lines.contexts = parts->contexts;
  std::string out = assemble(lines);
  out.erase(0, 1);  // assemble begins each context line with a line feed
  return out;
}

EvalError query_error_with_help(std::string_view name, EvalError error) {
  if (error->kind == EvalErrorKind::ErrorInFunctionCall && error->text == name && error->inner) {
    error = std::move(error->inner);
  }
  if (passes_unchanged(error->kind)) return error;
  const engine::Position pos = error->pos;
  std::string context = "  in saved query: \"" + std::string(name) + "\"";
  if (pos.pos() != 0) {
    context += " (line " + std::to_string(pos.line()) + ", position " + std::to_string(pos.pos()) + " of its body)";
  }
  QueryErrorParts parts;
  std::optional<Error> record = raised_record_of(*error);
  if (const QueryErrorParts* kept = parts_of_raised(*error)) {
    parts = *kept;
  } else if (record && error->kind == EvalErrorKind::ErrorRuntime) {
    // The program's own error: its message and help come from the record,
    // never from the text.
    parts.head = error::render_error_with_help(**record);
    parts.help = error::error_help_text(**record).value_or(std::string());
  } else if (error->kind == EvalErrorKind::ErrorRuntime && error->value.tag() == DynamicTag::Str) {
    // A thrown text is the script's own words: all of it is the message.
    parts.head = error->value.as_string().str();
  } else {
    // Printed without its position: the context line names the place.
    error->pos = engine::Position::none();
    parts.head = "Error: " + friendly_engine_message(error->message());
    error->pos = pos;
  }
  if (!parts.contexts.empty() && parts.contexts.back().first == context) {
    std::uint32_t& times = parts.contexts.back().second;
    if (times < 4294967295U) ++times;
  } else {
    parts.contexts.emplace_back(std::move(context), 1);
  }
  EvalError out = engine::runtime_error_from_string(assemble(parts));
  std::vector<RaisedQueryError>& kept = raised_query_errors();
  if (kept.size() >= kMaxRaisedQueryErrors) kept.erase(kept.begin());
  kept.push_back({out->value.as_string(), std::move(parts)});
  if (record) remember_raised_record(*out, std::move(*record));
  return out;
}

}  // namespace knotwarden::script
