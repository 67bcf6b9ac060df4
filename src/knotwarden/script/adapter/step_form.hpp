// The call adapter frame: how a step form that scripts call reaches its
// builder. A step form is one row (StepForm): the snake_case name, the
// parameter types after the traversal, whether the builder wants the call
// context, and the builder. The registration loop (register_step_forms)
// stores each row under its name and its derived camelCase alias, with the
// adapter of the row's arity as the callable.
//
// The adapters do the engine side of every call the same way: find the
// receiver in slot 0 (through a shared cell, held for the call), move the
// other arguments out of their slots, run the builder, and box the new
// traversal as the result. Builders never see slots or cells. The adapter
// templates live in adapter_frame.cpp, instantiated once per arity.
//
// List forms: a step that takes any number of labels, ids or values has a
// list row, registered once per argument count from 0 to 10 (all of type
// Dynamic after the traversal); the adapter of each count gathers its
// arguments into one array and runs the builder on it. A kList row takes an
// array given alone as the list itself, so `g.v(1, 2)` and `g.v([1, 2])`
// record the same call, and the count of one also registers a form whose
// parameter is an array; a kArguments row keeps it one item (`g.inject([1,
// 2])` injects one list). Eleven arguments find no function. (Not the
// engine's variadic natives: one of those answers every call of its name
// that its module is searched for, also `values()` on a map when the
// traversal module comes before the standard packages.)
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/script/source/script_traversal.hpp"

namespace knotwarden::script::adapter {

// What a builder is handed: the call context (null unless the row asked for
// it), the receiver (read only: builders never change it) and the
// arguments after it, owned by the builder (moved out of the slots).
struct StepCallArgs {
  const engine::CallContext* context = nullptr;
  const ScriptGraphTraversalSource& receiver;
  std::span<engine::Dynamic> args;
  // The name the script called: the one the form was registered under for
  // the rows that hold their name, else the call context's when it came.
  std::string_view name = {};
  // A list row's call gave an argument (values([]) or values("a"), not
  // values()): an empty list then names no key, where no argument names all.
  bool listed = false;
  // A list row's gathered arguments, owned by the builder (take_list); the
  // adapter then hands no `args`. Gathered straight into the list, they
  // are never boxed into an array value that take_list would unpack again.
  std::vector<engine::Dynamic>* list = nullptr;
};

// Argument i of a typed parameter (string, bool, ...) without its shared
// cell: the engine matched the type through the cell, so a variable a
// closure captured arrives still shared.
inline engine::Dynamic typed_arg(const StepCallArgs& call, std::size_t i) {
  return engine::flatten_dynamic(std::move(call.args[i]));
}

// The gathered arguments of a list row, moved out: the adapter's list, or
// a builder called with the list as its one argument (an array value).
inline std::vector<engine::Dynamic> take_list(const StepCallArgs& call) {
  if (call.list != nullptr) return std::move(*call.list);
  return std::move(call.args[0].as_array_mut());
}

// The gathered arguments of a list row, read in place: the adapter's list
// keeps its room for the thread's next list call (a builder that only reads
// its items allocates no list of its own). A builder called with the list
// as its one argument has the array moved to `owned` first.
inline std::span<engine::Dynamic> list_items(const StepCallArgs& call, std::vector<engine::Dynamic>& owned) {
  if (call.list != nullptr) return std::span<engine::Dynamic>(*call.list);
  owned = take_list(call);
  return std::span<engine::Dynamic>(owned);
}

using StepResult = engine::EngineResult<ScriptGraphTraversalSource>;
using StepBuilder = StepResult (*)(const StepCallArgs& call);

// Most arguments builders convert themselves; the typed parameters are the
// ones the engine's resolution must tell apart (an array from a single
// value, a token from a string).
enum class FormShape : std::uint8_t {
  kFixed,      // exactly the row's parameter types
  kList,       // 0 to 10 arguments as one array; one array argument is the list itself
  kArguments,  // 0 to 10 arguments as one array; an array argument is one item
};

// The largest number of arguments after the traversal that a step takes.
inline constexpr std::size_t kMaxStepArguments = 10;

// Never defined: a constant evaluation that reaches it fails to compile.
void step_form_with_more_than_kMaxStepArguments_parameters();

// A fixed row's parameter types, held in the row: a table of rows is then
// constant data, where a list of its own in each row made every table code
// that built the list at start-up (compiled, under the sanitizers, as a
// page of checked stores per row). Built only at compile time, so a row
// with more types than a step takes arguments does not compile.
class FormParams {
 public:
  constexpr FormParams() = default;
  consteval FormParams(std::initializer_list<engine::TypeWord> types) : size_(types.size()) {
    if (types.size() > kMaxStepArguments) step_form_with_more_than_kMaxStepArguments_parameters();
    std::copy(types.begin(), types.end(), types_.begin());
  }
  constexpr const engine::TypeWord* begin() const { return types_.data(); }
  constexpr const engine::TypeWord* end() const { return types_.data() + size_; }
  constexpr std::size_t size() const { return size_; }

 private:
  std::array<engine::TypeWord, kMaxStepArguments> types_{};
  std::size_t size_ = 0;
};

struct StepForm {
  std::string_view name = {};  // snake_case, what scripts call
  FormParams params = {};      // after the traversal; kFixed only
  StepBuilder build = nullptr;
  bool wants_context = false;
  FormShape shape = FormShape::kFixed;
  // A second name that the camelCase rule does not derive ("V", "in_");
  // registered with the same rows.
  std::string_view extra_name = {};
  std::string_view help = {};
  // A list row: the fewest arguments it is registered for (shorter calls
  // belong to fixed rows of the step, or to none: coalesce() finds no
  // function, union() records an empty union).
  std::uint8_t min_arguments = 0;
  // The builder's refusals quote the name the script called (valueMap or
  // value_map): each name is registered with an adapter that hands the
  // builder that name, without the call context.
  bool holds_name = false;
  // A kList row from fewer than two arguments: an array given alone also
  // has a form of its own (g.v([1, 2]) reaches an `array` parameter). The
  // lists of child traversals (and, or, union, coalesce) have none: their
  // one-argument form takes an array too, as the same `Dynamic` form.
  bool array_form = true;
  // Whether the camelCase alias is registered; the predicate and traversal
  // variants (has_p, where_t, ...) are called by their snake_case name only.
  bool camel_alias = true;
  // The form can refuse its arguments: its return type is the fallible
  // result's full type name (kFallibleStepResultName), not the traversal's
  // display name. A list row's form without arguments never refuses.
  bool fallible = false;
};

// The return type text of a fallible form, the engine's written form of a
// result that holds the traversal or an error, unmapped.
inline constexpr std::string_view kFallibleStepResultName =
    "Result<knotwarden::script::source::ScriptGraphTraversalSource, Box<EvalAltResult>>";

// Stores every row of every table, in order, under its name, its camelCase
// alias (when it differs) and its extra name; answers every refusal.
[[nodiscard]] std::vector<engine::NativeRefusal> register_step_forms(
    engine::Module& module, std::span<const std::span<const StepForm>> tables);

// The adapter of a fixed row with N parameters after the traversal, as the
// engine calls it; `name` is the name a name-holding form was registered
// under. Every form is handed the call's context, so that it may build its
// traversal in the box of a receiver the call consumes; the builder sees
// the context only with `builder_context` (the rows that want one).
// Exposed for the tests and the benchmarks.
template <std::size_t N>
engine::EvalResult call_fixed_form(StepBuilder build, const engine::CallContext* context,
                                   std::span<engine::Dynamic*> slots, std::string_view name = {},
                                   bool builder_context = true);
// The adapter of a list row called with N arguments after the traversal.
template <std::size_t N>
engine::EvalResult call_list_form(FormShape shape, StepBuilder build, const engine::CallContext* context,
                                  std::span<engine::Dynamic*> slots, std::string_view name = {},
                                  bool builder_context = true);

}  // namespace knotwarden::script::adapter
