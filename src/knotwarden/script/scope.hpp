// The names every script starts with, and the caller's named parameters.
//
// The dialect scope holds `g` (the run's traversal source), `__` and `_g`
// (sources over fresh empty graphs of their own), then the token
// namespaces and the bare tokens; the parameters follow in ascending byte
// order of their names, then the map `params`. Every entry is an ordinary
// read-write variable: a script may assign to any of them and hide any
// name with `let`. Built
// on the run's thread for one run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/script/access.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::script {

// The names a parameter may not take: the dialect's own. The Pop tokens
// first, last, all and mixed are not among them: a parameter of that name
// hides the token.
inline constexpr std::array<std::string_view, 28> kReservedParameterNames = {
    "g",   "__",         "_g",     "P",         "TextP",    "V",     "UUID",   "Set",         "Column", "keys",
    "values", "params",  "Scope",  "Cardinality", "Direction", "Merge", "Operator", "Barrier", "WithOptions",
    "Pop", "T",          "By",     "Order",     "Pick",     "GType", "CastPolicy", "ProfileType", "SchemaMode"};

// The dialect scope: `g` as given, `__`, `_g`, then the token namespaces
// and the bare tokens. Does not fail.
engine::VariableScope graph_scope_with_options(engine::Dynamic g, const SharedAccess& run_context);

// The dialect scope of one run, taken from the calling thread's spare
// scopes (built by graph_scope_with_options when none is spare): `g`, `__`
// and `_g` are the run's own; the token namespaces and bare tokens are the
// values the thread bound before. When the handle ends, the scope is cut
// back to the dialect names and kept for the thread's next run, unless the
// run reached into those names (assigned one, a closure captured one, an
// export aliased one): such a scope is dropped. A token value has nothing
// a method could change in place, so a name that still holds the value the
// thread bound holds it unchanged. A run inside a run takes a second scope.
class RunScope {
 public:
  // `g` as a script value, or as the traversal to move into the box the
  // last run that bound its `g` so left.
  // Or the host's graph, which `g` is made over in the box (and through
  // the context) the last run that so bound its `g` left.
  struct HostGraph {
    std::shared_ptr<graph::SharedGraph> graph;
  };
  using Source = std::variant<engine::Dynamic, traversal::compiler::ScriptGraphTraversalSource, HostGraph>;
  // With `anonymous`, `__` is a copy of that traversal value (the caller
  // made it as detached_source(run_context, true) makes it, and keeps it for
  // its runs of the same context) instead of one made anew.
  RunScope(Source g, const SharedAccess& run_context, const engine::Dynamic* anonymous = nullptr);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  engine::VariableScope& get() { return *scope_; }

  // bind_named_params into this scope, `params` made in the box the
  // thread's last run of a kept scope left.
  engine::EngineResult<void> bind_params(const value::PropertyMap& params, std::uint64_t depth_limit);

 private:
  std::unique_ptr<engine::VariableScope> scope_;
  // The boxes its dialect tail was bound with (see scope.cpp).
  std::vector<const engine::CustomValue*> tail_;
  // Whether `__` is the caller's kept source, copied in.
  bool copied_anonymous_ = false;
  // Whether `g` was moved into the slot's own box, and whether it was made
  // there over a host graph.
  bool g_in_place_ = false;
  bool g_host_ = false;
  // An emptied map's box for `params`, or unit; and where bind_params put
  // `params`.
  engine::Dynamic params_box_;
  std::size_t params_at_ = ~std::size_t{0};
};

// The refusal of a parameter name (InvalidParameter), or none: a reserved
// name first, then anything that is not an ASCII identifier.
std::optional<Error> parameter_name_error(std::string_view name);

// The value-depth error when a parameter nests deeper than `limit`.
Status check_param_depth(const value::Value& v, std::uint64_t limit);

// Pushes the parameters (sorted by name, each checked by name, then by
// depth, then converted) and `params`, made in `box` when that is an empty
// map. The first failure ends the binding, raised as the engine error of
// the program's error.
engine::EngineResult<void> bind_named_params(engine::VariableScope& scope, const value::PropertyMap& params,
                                             std::uint64_t depth_limit, engine::Dynamic box = {});

}  // namespace knotwarden::script
