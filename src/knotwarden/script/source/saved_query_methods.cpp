/*
 * Binds the saved-query methods of a traversal source to small functions that unpack their
 * arguments and hand over to the saved-query bodies. The registrar makes one row per name and
 * argument list, and a call reaches the row's function with a span of slots: the receiver in slot
 * 0, the script's arguments from slot 1. Arguments passed on as values are moved out of their
 * slots, while strings are copied by text_arg. The filled module is indexed and then installed
 * globally.
 */
#include "knotwarden/script/source/saved_query_methods.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/saved_query/saved_query.hpp"
#include "knotwarden/script/source/script_traversal.hpp"

namespace knotwarden::script {

namespace {

using engine::Dynamic;
using engine::EvalResult;

// A string argument read in place (the registration guarantees a string,
// also behind a shared cell).
std::string text_arg(const Dynamic& v) {
  const SharedView view(v);
  // The result owns its characters, so it outlives the view. A value that is not a string gives an
  // empty string.
  return view.is(engine::DynamicTag::Str) ? view.get()->as_string().str() : std::string();
}

EvalResult define_query_method(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  return define_query(ctx, *a[0], std::move(*a[1]));
}
EvalResult define_queries_method(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  // Two arguments make 3 slots, and the body gets a default Dynamic; with a third there are 4, and
  // slot 3 is moved in.
  return define_queries(ctx, *a[0], std::move(*a[1]), text_arg(*a[2]), a.size() > 3 ? std::move(*a[3]) : Dynamic());
}
EvalResult query_method(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  // A missing argument goes on as nullopt, which keeps query(name) distinct from a call that
  // passes a unit.
  return call_saved_query(ctx, *a[0], text_arg(*a[1]),
                          a.size() > 2 ? std::optional<Dynamic>(std::move(*a[2])) : std::nullopt);
}
EvalResult queries_method(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  return list_queries(ctx, *a[0], a.size() > 1 ? text_arg(*a[1]) : std::string());
}
EvalResult get_query_method(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  return get_query(ctx, *a[0], text_arg(*a[1]));
}
EvalResult drop_query_method(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  return drop_query(ctx, *a[0], text_arg(*a[1]));
}
EvalResult move_query_method(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  return move_query(ctx, *a[0], text_arg(*a[1]), std::move(*a[2]));
}
EvalResult describe_query_method(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  return describe_query(ctx, *a[0], text_arg(*a[1]), std::move(*a[2]));
}

engine::NativeRow query_row(std::string_view name, std::string_view alias, std::vector<engine::TypeWord> params,
                            engine::NativeFn fn) {
  // The parameter list leaves out the receiver: for get_query, {text} is what the function reads
  // as slot 1.
  engine::NativeRow row = traversal_method_row(name, alias, std::move(params), std::move(fn), {}, MethodEffect::kActs);
  // The bodies compile and call with the calling run's engine and read
  // its limits.
  row.flags.wants_context = true;
  return row;
}

}  // namespace

void saved_query_methods_registrar(RegistrationEngine& registry) {
  const engine::TypeWord any = engine::kDynamicType;
  const engine::TypeWord text = engine::kStringType;
  const std::vector<engine::NativeRow> rows = {
      query_row("define_query", "defineQuery", {any}, &define_query_method),
      query_row("define_queries", "defineQueries", {any, text}, &define_queries_method),
      query_row("define_queries", "defineQueries", {any, text, any}, &define_queries_method),
      query_row("query", {}, {text}, &query_method),
      query_row("query", {}, {text, any}, &query_method),
      query_row("queries", {}, {}, &queries_method),
      query_row("queries", {}, {text}, &queries_method),
      query_row("get_query", "getQuery", {text}, &get_query_method),
      query_row("drop_query", "dropQuery", {text}, &drop_query_method),
      query_row("move_query", "moveQuery", {text, any}, &move_query_method),
      query_row("describe_query", "describeQuery", {text, any}, &describe_query_method),
  };
  auto module = std::make_shared<engine::Module>();
  // A refused row is a registrar's bug that the tests catch.
  if (!engine::register_natives(*module, rows).empty()) return;
  // Indexed once all rows are in and before the move below, which gives up this pointer to the
  // module.
  module->build_index();
  registry.install_global(std::move(module));
}

}  // namespace knotwarden::script
