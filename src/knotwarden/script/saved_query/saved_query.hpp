// Saved queries on the script side: compiling a stored body into one
// callable function (through a per-thread cache), the map that describes a
// saved query to scripts, the checks on a call's arguments and result, and
// the script functions of `g` that define, list, change, drop and run
// saved queries (registered by source/saved_query_methods.cpp).
//
// Everything here runs on the script worker thread of the calling script,
// inside a native call of its engine. The compile cache is per thread; its
// results are shared and never change once made, so a running query keeps
// its compiled form whatever the cache does meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/script/access.hpp"

namespace knotwarden::engine {
struct Engine;
}  // namespace knotwarden::engine

namespace knotwarden::traversal::compiler {
class StepList;
}  // namespace knotwarden::traversal::compiler

namespace knotwarden::script {

// Saved-query calls nest at most this deep.
inline constexpr std::uint64_t kMaxQueryDepth = 16;
// The compile cache of a thread holds about this many results.
inline constexpr std::size_t kQueryCacheEntries = 256;

// The shapes of recordings a query returned that compiled to no write: the
// kind of every recorded call and the nesting of its child traversals, in
// a fixed order (recording_shape). Which steps a recording lowers to, and so
// whether it writes, follows from the kinds of its calls and children; the
// arguments only fill those steps in. A returned traversal of a kept shape
// needs no compile for the check. Bounded by count and by length.
struct ReadingShapes {
  std::vector<std::vector<std::uint32_t>> shapes;
  bool contains(const std::vector<std::uint32_t>& shape) const;
  void add(const std::vector<std::uint32_t>& shape);
};
inline constexpr std::size_t kMaxReadingShapes = 8;
inline constexpr std::size_t kMaxReadingShapeLength = 1024;

// What calls of one compiled query keep for the next: the shapes above, and
// the access records of the last call's inside with the records they were
// made from (held weakly: a record is immutable, and one still alive at the
// same control block is the very same record, so the inside is the same).
struct QueryCallState {
  ReadingShapes reading;
  std::weak_ptr<const AccessRecord> outer_source;
  std::weak_ptr<const AccessRecord> outer_engine;
  SharedAccess inner_source;
  // The record the engine's side runs with inside (read, never changed, by
  // the code inside), and the engine's tag that carries it, lent to each
  // call in turn: empty while a call holds it (a recursion makes its own).
  SharedAccess inner_engine;
  engine::Dynamic inner_tag;
  // `__` of the inside, copied into each call's scope (it holds no graph).
  engine::Dynamic inner_anonymous;
};

// A body compiled: its parsed script (whose library holds the one
// function) and the function's parameter names in their order.
struct CompiledQuery {
  engine::Ast ast;
  std::shared_ptr<const engine::Module> library;
  const engine::ScriptFnDef* function = nullptr;
  std::vector<std::string> params;
  // What one call of the function leaves for the next (its lookups' answers
  // and call sites); the engine checks it against the modules it was found
  // in. Written by the calls, which run on the cache's thread.
  std::unique_ptr<engine::HostCallMemory> call_memory = engine::make_host_call_memory();
  // Written by the calls too, on the same thread.
  std::unique_ptr<QueryCallState> call_state = std::make_unique<QueryCallState>();
};

// A compiled query, or the message saying why the body does not compile.
struct QueryCompileResult {
  std::optional<CompiledQuery> compiled;
  std::string message;
};
using SharedCompileResult = std::shared_ptr<const QueryCompileResult>;

// The dialect check, the parse under the engine's limits, one function
// named like the query, and its parameters against the declared ones.
SharedCompileResult compile_saved_query(engine::Engine& engine, std::string_view name,
                                        const graph::SavedQuery& query);
// The parsed script holds exactly one plain function named `name` and
// nothing else: its parameter names, or the message.
std::optional<std::string> compile_query_function(const engine::Ast& ast, std::string_view name,
                                                  std::vector<std::string>& params);
// Both lists as sets of names: the first of the function's names not
// declared, then the first declared name the function does not take.
std::optional<std::string> check_declared_params(std::span<const std::string> function_params,
                                                 std::span<const std::string> declared);
// compile_saved_query through this thread's cache, keyed by the name, the
// dialect, the declared names, the source and every engine setting that
// changes a compile. Failures are kept too. A full cache lets go of its
// call plans, then drops the results nobody holds, before it takes a new
// one.
SharedCompileResult prepare_saved_query(engine::Engine& engine, std::string_view name,
                                        const graph::SavedQuery& query);
// What prepare_saved_query would answer from this thread's cache, without
// compiling: null when the cache holds nothing for `query`.
SharedCompileResult find_prepared_saved_query(engine::Engine& engine, std::string_view name,
                                              const graph::SavedQuery& query);

// What a call of one stored definition needs beside its compiled body,
// worked out once for the definition's revision: for each parameter of the
// function, in its order, where it is declared and the scalar kinds its
// schema passes unchanged (graph::unchanged_scalar_kinds). Never changes.
struct QueryCallPlan {
  struct Param {
    std::size_t declared = 0;  // its index in the definition's params
    std::uint8_t unchanged_kinds = 0;
  };
  SharedCompileResult prepared;
  std::vector<Param> params;  // empty when the body does not compile
};
using SharedCallPlan = std::shared_ptr<const QueryCallPlan>;

// The plan this thread made for the definition's revision under the
// engine's compile settings, or null. A definition that never entered a
// catalog (revision 0) has none. Found by two numbers: no text of the
// definition is read.
SharedCallPlan find_query_call_plan(const engine::Engine& engine, const graph::Definition& definition);
// The plan of `definition` (a saved query) over `prepared`, its body as
// prepare_saved_query answered it, kept for its revision when it has one.
SharedCallPlan make_query_call_plan(const engine::Engine& engine, const graph::Definition& definition,
                                    SharedCompileResult prepared);
// How many results this thread's cache holds.
std::size_t query_cache_size_for_testing();

// Whether a body compiles, and the message when it does not.
struct QueryStatus {
  bool ok = false;
  std::string message;
};
// The status prepare_saved_query's result would have, from the compile
// cache when it holds the query, else from this thread's cache of statuses
// (keyed alike, far larger, holding no compiled forms), else compiled for
// it alone. What a listing shows.
QueryStatus saved_query_status(engine::Engine& engine, std::string_view name, const graph::SavedQuery& query);
std::size_t query_status_cache_size_for_testing();

// The map of one saved query: name, folder, description, params, status
// ("ok" or "error", with "error" then), and with `with_body` also body,
// dialect and meta.
engine::Dynamic saved_query_entry(engine::Engine& engine, std::string_view name, const graph::SavedQuery& query,
                                  bool with_body);

// The type name of the first value of `v` that is not data (nested at most
// `depth` deep), or none.
std::optional<std::string> find_non_data_value(const engine::Dynamic& v, std::uint64_t depth);
// Where the first traversal of `v` that writes lies ("the result",
// "result[1].w"), or none. With `reading`, a traversal of a shape it holds
// is taken as not writing without a compile, and the shape of each one
// found not to write is added.
std::optional<std::string> find_writing_traversal(const engine::Dynamic& v, std::string_view location,
                                                  std::uint64_t depth, ReadingShapes* reading = nullptr);
// The shape of a recording (see ReadingShapes) into `out`; false when it
// is longer than kMaxReadingShapeLength.
bool recording_shape(const traversal::compiler::StepList& calls, std::vector<std::uint32_t>& out);
// The byte offset of a 1-based line and character position in `text`, or
// none when the text has no character there.
std::optional<std::size_t> offset_of_position(std::string_view text, std::uint16_t line, std::uint16_t position);

// The error a failed call of the query `name` passes out: limits and stops
// unchanged, anything else with a context line naming the query (counted
// when the same query fails from the same place level after level). The
// program's own records survive the rewording.
engine::EvalError query_error_with_help(std::string_view name, engine::EvalError error);

// The context lines ("  in saved query: ..." each) of an error that passed
// out of saved queries, for a host that renders the error from its record
// (whose text has none of them); none for any other error.
std::optional<std::string> saved_query_context_lines(const engine::EvalAltResult& error);

// The script functions (each raises its refusal into the engine).
engine::EvalResult define_query(const engine::CallContext* ctx, const engine::Dynamic& source, engine::Dynamic spec);
engine::EvalResult define_queries(const engine::CallContext* ctx, const engine::Dynamic& source,
                                  engine::Dynamic folder, std::string text, engine::Dynamic params);
engine::EvalResult describe_query(const engine::CallContext* ctx, const engine::Dynamic& source,
                                  std::string_view name, engine::Dynamic description);
engine::EvalResult move_query(const engine::CallContext* ctx, const engine::Dynamic& source, std::string_view name,
                              engine::Dynamic folder);
engine::EvalResult drop_query(const engine::CallContext* ctx, const engine::Dynamic& source, std::string_view name);
engine::EvalResult get_query(const engine::CallContext* ctx, const engine::Dynamic& source, std::string_view name);
engine::EvalResult list_queries(const engine::CallContext* ctx, const engine::Dynamic& source,
                                std::string_view folder);
// `args` absent for the form without arguments.
engine::EvalResult call_saved_query(const engine::CallContext* ctx, const engine::Dynamic& source,
                                    std::string_view name, std::optional<engine::Dynamic> args);

}  // namespace knotwarden::script
