#include "knotwarden/script/scope.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/base/thread_block.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/error/script_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/raised_errors.hpp"
#include "knotwarden/script/run_source.hpp"
#include "knotwarden/script/source/graph_sources.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/tokens/namespace_objects.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_parameter_identifier(std::string_view name) {
  if (name.empty() || !(is_ascii_letter(name[0]) || name[0] == '_')) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// `g`, `__` and `_g`, then the names of the dialect tail.
constexpr std::size_t kRunSources = 3;

// What a run's scope is cut back to and kept with: the boxes of its dialect
// tail as the thread bound them. The tail is constants, which no script
// rebinds, so an entry still holding its own box (not turned into a shared
// cell by a capture, with no alias) still holds what was bound; comparing
// addresses reads none of the boxes.
struct KeptScope {
  std::unique_ptr<engine::VariableScope> scope;
  std::vector<const engine::CustomValue*> tail;
  // The box of the last run's `params`, emptied: a run, with parameters or
  // without, then allocates no map for it.
  engine::Dynamic params;
};

// The text of the name bind_named_params gives the map of every parameter.
constexpr std::string_view kParamsName = "params";

struct SpareScopes {
  std::vector<KeptScope> scopes;
};

SpareScopes& thread_spare_scopes() { return base::thread_block<SpareScopes>(); }

constexpr std::size_t kMaxSpareScopes = 4;

// The traversal value `slot` holds itself, for changing in place.
ScriptGraphTraversalSource* own_source(engine::Dynamic& slot) {
  if (slot.tag() != engine::DynamicTag::Custom) return nullptr;
  return slot.as_custom_mut().as_value_mut().get<ScriptGraphTraversalSource>();
}

// `slot` holding a copy of the traversal value `source`, in the box the
// slot holds when it is a traversal value of its own.
void copy_source_into(engine::Dynamic& slot, const engine::Dynamic& source) {
  const ScriptGraphTraversalSource* from = traversal_of(source);
  ScriptGraphTraversalSource* into = own_source(slot);
  if (from == nullptr || into == nullptr) {
    slot = source;
    return;
  }
  // A box a run of the same source left as it was (~RunScope keeps a copied
  // source bound) is that copy already.
  const bool same = into->binding == from->binding && into->calls.empty() && from->calls.empty() &&
                    into->options.empty() && from->options.empty() && into->detached == from->detached &&
                    into->anonymous == from->anonymous;
  if (!same) *into = *from;
  // A tag the last run's script gave the value is not the new source's.
  slot.set_user_tag(0);
}

// `g` as a value, or moved into the box `slot` holds.
void bind_g(engine::Dynamic& slot, RunScope::Source g, const SharedAccess& run_context) {
  if (auto* value = std::get_if<engine::Dynamic>(&g)) {
    slot = std::move(*value);
    return;
  }
  if (auto* host = std::get_if<RunScope::HostGraph>(&g)) {
    bind_host_graph_source(slot, run_context, std::move(host->graph));
    return;
  }
  ScriptGraphTraversalSource& source = std::get<ScriptGraphTraversalSource>(g);
  if (ScriptGraphTraversalSource* into = own_source(slot)) {
    *into = std::move(source);
    slot.set_user_tag(0);
  } else {
    slot = traversal_value(std::move(source));
  }
}

// `__` and `_g` are rebuilt in the boxes the last run left (see
// ~RunScope), so a run allocates no new values for them. An anonymous
// source the caller keeps is copied: it holds no graph, so one made for
// the same context serves every run of it.
void set_run_sources(engine::VariableScope& scope, RunScope::Source g, const SharedAccess& run_context,
                     const engine::Dynamic* anonymous) {
  bind_g(scope.value_at(0), std::move(g), run_context);
  if (anonymous != nullptr) {
    copy_source_into(scope.value_at(1), *anonymous);
  } else {
    rebind_detached_source(scope.value_at(1), run_context, true);
  }
  rebind_detached_source(scope.value_at(2), run_context, false);
  for (std::size_t i = 0; i < kRunSources; ++i) scope.value_at(i).set_access_mode(engine::ValueAccess::Writable);
}

bool is_custom(const engine::Dynamic& v) { return v.tag() == engine::DynamicTag::Custom; }

// The boxes of a freshly built scope's dialect tail; empty when one of its
// values is no custom value (such a scope is never kept).
std::vector<const engine::CustomValue*> tail_boxes(engine::VariableScope& scope) {
  std::vector<const engine::CustomValue*> boxes;
  for (std::size_t i = kRunSources; i < scope.len(); ++i) {
    const engine::Dynamic& v = scope.value_at(i);
    if (!is_custom(v)) return {};
    boxes.push_back(&v.as_custom());
  }
  return boxes;
}

// Whether the dialect names of `scope` hold what the thread bound.
bool dialect_names_intact(engine::VariableScope& scope, std::span<const engine::CustomValue* const> tail) {
  const std::size_t dialect = kRunSources + tail.size();
  if (tail.empty() || scope.len() < dialect || scope.any_alias_below(dialect)) return false;
  for (std::size_t k = 0; k < tail.size(); ++k) {
    const engine::Dynamic& v = scope.value_at(kRunSources + k);
    if (!is_custom(v) || &v.as_custom() != tail[k]) return false;
  }
  return true;
}

}  // namespace

RunScope::RunScope(Source g, const SharedAccess& run_context, const engine::Dynamic* anonymous) {
  SpareScopes& spare = thread_spare_scopes();
  if (spare.scopes.empty()) {
    engine::Dynamic value;
    if (auto* v = std::get_if<engine::Dynamic>(&g)) {
      value = std::move(*v);
    } else if (auto* host = std::get_if<HostGraph>(&g)) {
      value = traversal_value(graph_source(run_context, std::move(host->graph)));
    } else {
      value = traversal_value(std::move(std::get<ScriptGraphTraversalSource>(g)));
    }
    scope_ = std::make_unique<engine::VariableScope>(graph_scope_with_options(std::move(value), run_context));
    tail_ = tail_boxes(*scope_);
    return;
  }
  g_host_ = std::holds_alternative<HostGraph>(g);
  g_in_place_ = g_host_ || std::holds_alternative<ScriptGraphTraversalSource>(g);
  scope_ = std::move(spare.scopes.back().scope);
  tail_ = std::move(spare.scopes.back().tail);
  params_box_ = std::move(spare.scopes.back().params);
  spare.scopes.pop_back();
  set_run_sources(*scope_, std::move(g), run_context, anonymous);
  copied_anonymous_ = anonymous != nullptr;
}

RunScope::~RunScope() {
  SpareScopes& spare = thread_spare_scopes();
  if (spare.scopes.size() >= kMaxSpareScopes || !dialect_names_intact(*scope_, tail_)) return;
  // `params` as bound, still a map of its own (no closure made it a shared
  // cell, no alias names it, the script did not assign it another value):
  // its box stays, emptied and with no tag the script gave it. Whatever the
  // run copied out of it holds copies of its own.
  engine::Dynamic params;
  if (params_at_ < scope_->len() && scope_->name_at(params_at_).view() == kParamsName &&
      scope_->aliases_at(params_at_).empty() && scope_->value_at(params_at_).tag() == engine::DynamicTag::Map) {
    params = std::exchange(scope_->value_at(params_at_), engine::Dynamic());
    params.as_map_mut().clear();
    params.set_user_tag(0);
  }
  // The run's variables and its sources go now, not at the next run.
  scope_->rewind(kRunSources + tail_.size());
  // A `g` bound in place keeps its box for the next run that binds one so.
  if (g_host_) {
    release_graph_source(scope_->value_at(0));
  } else if (g_in_place_) {
    release_detached_source(scope_->value_at(0));
  } else {
    scope_->value_at(0) = engine::Dynamic();
  }
  // A copied `__` stays bound: it holds no graph, only the record its
  // caller keeps anyway, and that caller's next run finds it in place.
  if (!copied_anonymous_) release_detached_source(scope_->value_at(1));
  release_detached_source(scope_->value_at(2));
  spare.scopes.push_back(KeptScope{std::move(scope_), std::move(tail_), std::move(params)});
}

engine::EngineResult<void> RunScope::bind_params(const value::PropertyMap& params, std::uint64_t depth_limit) {
  params_at_ = scope_->len() + params.size();
  return bind_named_params(*scope_, params, depth_limit, std::exchange(params_box_, engine::Dynamic()));
}

engine::VariableScope graph_scope_with_options(engine::Dynamic g, const SharedAccess& run_context) {
  engine::VariableScope scope;
  scope.push(engine::ImmutableString("g"), engine::ValueAccess::Writable, std::move(g));
  scope.push(engine::ImmutableString("__"), engine::ValueAccess::Writable, detached_source(run_context, true));
  scope.push(engine::ImmutableString("_g"), engine::ValueAccess::Writable, detached_source(run_context, false));
  // No parameter takes these names (kReservedParameterNames), so a script's
  // `g` that it does not declare itself is the first entry, found there
  // without a look past every token and parameter bound after it.
  scope.set_host_prefix(kRunSources);
  const auto token = [&](std::string_view name, engine::Dynamic value) {
    scope.push(engine::ImmutableString(name), engine::ValueAccess::Writable, std::move(value));
  };
  for (const tokens::NamespaceBinding& ns : tokens::namespace_bindings()) {
    token(ns.name, ns.make());
    // The Column tokens are bare names too, right after their namespace.
    if (ns.name == "Column") {
      token("keys", engine::make_custom(Column::kKeys));
      token("values", engine::make_custom(Column::kValues));
    }
  }
  token("first", engine::make_custom(Pop::kFirst));
  token("last", engine::make_custom(Pop::kLast));
  token("all", engine::make_custom(Pop::kAll));
  token("mixed", engine::make_custom(Pop::kMixed));
  // The graph sources' namespace object (GraphSource.empty()).
  token("GraphSource", graph_source_token());
  return scope;
}

std::optional<Error> parameter_name_error(std::string_view name) {
  if (std::find(kReservedParameterNames.begin(), kReservedParameterNames.end(), name) !=
      kReservedParameterNames.end()) {
    std::string reason = "'";
    reason += name;
    reason += "' is reserved by the script scope for the Gremlin DSL";
    return error::box_script_error(error::ScriptError::InvalidParameter{std::string(name), std::move(reason)});
  }
  if (!is_parameter_identifier(name)) {
    return error::box_script_error(error::ScriptError::InvalidParameter{
        std::string(name),
        "a named parameter must be an identifier: ASCII letters, digits and underscores, not starting with a "
        "digit"});
  }
  return std::nullopt;
}

Status check_param_depth(const value::Value& v, std::uint64_t limit) {
  if (!value::value_depth_exceeds(v, limit)) return {};
  return std::unexpected(
      error::make_error(error::TraverserError::ResourceLimitExceeded{std::string(kValueDepthOption), limit, {}}));
}

engine::EngineResult<void> bind_named_params(engine::VariableScope& scope, const value::PropertyMap& params,
                                             std::uint64_t depth_limit, engine::Dynamic box) {
  if (box.tag() != engine::DynamicTag::Map || !box.as_map().empty()) box = engine::Dynamic::from_map(engine::Map());
  engine::Map& all = box.as_map_mut();
  std::vector<const value::PropertyMap::Entry*> sorted;
  sorted.reserve(params.size());
  for (const auto& entry : params) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->key().view() < b->key().view(); });
  for (const auto* entry : sorted) {
    const std::string_view name = entry->key().view();
    if (std::optional<Error> refused = parameter_name_error(name)) {
      return std::unexpected(raise_recorded_error(std::move(*refused)));
    }
    if (Status deep = check_param_depth(entry->value(), depth_limit); !deep) {
      return std::unexpected(raise_recorded_error(std::move(deep.error())));
    }
    engine::Dynamic converted = value_to_dynamic(entry->value());
    all.insert_or_assign(base::SmallString(name), converted);
    scope.push(engine::ImmutableString(name), engine::ValueAccess::Writable, std::move(converted));
  }
  // The name is the same every run; a copy shares the thread's text.
  thread_local const engine::ImmutableString t_params_name(kParamsName);
  scope.push(t_params_name, engine::ValueAccess::Writable, std::move(box));
  return {};
}

}  // namespace knotwarden::script
