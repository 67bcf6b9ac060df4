#include "knotwarden/script/source/saved_query_methods.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/source/script_traversal.hpp"

namespace knotwarden::script {

namespace {

using engine::Dynamic;
using engine::VeskResult;

// `feature` outlives the error: the record keeps the view, and a host may
// render it long after the call returned.
VeskResult not_built(const std::string_view feature) {
  return std::unexpected(raise_traverser_error(error::make_error(error::TraverserError::NotImplemented{feature})));
}

// The unit value or a map, also behind a shared cell.
bool is_query_arguments(const Dynamic& v) {
  const Dynamic* d = &v;
  while (d->tag() == engine::DynamicTag::Shared && d->as_shared().borrow >= 0) d = &d->as_shared().value;
  return d->tag() == engine::DynamicTag::Unit || d->tag() == engine::DynamicTag::Map ||
         engine::custom_data<ScriptMap>(*d) != nullptr;
}

VeskResult query_method(const engine::CallContext*, std::span<Dynamic*> args) {
  if (!is_query_arguments(*args[2])) {
    return std::unexpected(
        argument_mismatch_of_value("query", "the named arguments as a map, for example #{limit: 5}", *args[2]));
  }
  return not_built("query (saved queries are not stored yet)");
}

template <const char* Feature>
VeskResult placeholder(const engine::CallContext*, std::span<Dynamic*>) {
  return not_built(Feature);
}

constexpr char kDefineQueries[] = "define_queries (saved queries are not stored yet)";
constexpr char kMoveQuery[] = "move_query (saved queries are not stored yet)";
constexpr char kDescribeQuery[] = "describe_query (saved queries are not stored yet)";

engine::NativeRow query_row(std::string_view name, std::string_view alias, std::vector<engine::TypeWord> params,
                            engine::NativeFn fn) {
  return traversal_method_row(name, alias, std::move(params), std::move(fn), {}, MethodEffect::kActs);
}

}  // namespace

void saved_query_methods_registrar(RegistrationEngine& registry) {
  const engine::TypeWord any = engine::kDynamicType;
  const engine::TypeWord text = engine::kStringType;
  const std::vector<engine::NativeRow> rows = {
      query_row("query", {}, {text, any}, &query_method),
      query_row("define_queries", "defineQueries", {any, text}, &placeholder<kDefineQueries>),
      query_row("define_queries", "defineQueries", {any, text, any}, &placeholder<kDefineQueries>),
      query_row("move_query", "moveQuery", {text, any}, &placeholder<kMoveQuery>),
      query_row("describe_query", "describeQuery", {text, any}, &placeholder<kDescribeQuery>),
  };
  auto module = std::make_shared<engine::Module>();
  // A refused row is a registrar's bug that the tests catch.
  if (!engine::register_natives(*module, rows).empty()) return;
  module->build_index();
  registry.install_global(std::move(module));
}

}  // namespace knotwarden::script
