// The adapters of the step forms, one template per arity, instantiated here
// once for each arity the rows use; the registration loop of the step
// tables. Everything template-heavy about calling a step stays in this file.
#include <array>
#include <deque>
#include <iterator>
#include <string>
#include <utility>

#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/adapter/step_form.hpp"
#include "knotwarden/script/api_docs.hpp"
#include "knotwarden/script/source/traversal_api.hpp"

namespace knotwarden::script::adapter {

namespace {

using engine::Dynamic;
using engine::DynamicTag;

// Holds the shared cell of a receiver exclusively for the length of a call,
// so that an argument of the same call cannot reach in and change it.
class ReceiverHold {
 public:
  ReceiverHold() = default;
  ReceiverHold(const ReceiverHold&) = delete;
  ReceiverHold& operator=(const ReceiverHold&) = delete;
  ~ReceiverHold() {
    for (std::size_t i = 0; i < count_; ++i) held_[i]->borrow = 0;
  }
  // The traversal in `slot`, or null when `slot` holds none or a cell on the
  // way is in use.
  const ScriptGraphTraversalSource* take(Dynamic& slot) {
    Dynamic* p = &slot;
    while (p->tag() == DynamicTag::Shared) {
      engine::SharedCell& cell = p->as_shared_mut();
      if (cell.borrow != 0 || count_ == held_.size()) return nullptr;
      cell.borrow = -1;
      held_[count_++] = &cell;
      p = &cell.value;
    }
    return engine::custom_data<ScriptGraphTraversalSource>(*p);
  }

 private:
  // A receiver is a traversal or a variable holding one; cells inside cells
  // beyond a few levels do not occur.
  std::array<engine::SharedCell*, 4> held_{};
  std::size_t count_ = 0;
};

// The receiver's cell is held by a call further up (a closure that calls a
// step on the variable it captured, from inside a step on it).
engine::EvalError receiver_busy() { return engine::make_eval_error(engine::EvalErrorKind::ErrorDataRace); }

engine::VeskResult run(StepBuilder build, const engine::CallContext* context,
                       const ScriptGraphTraversalSource& receiver, std::span<Dynamic> args,
                       std::string_view name) {
  const std::string_view called = !name.empty() ? name : context != nullptr ? context->fn_name : std::string_view();
  StepResult r = build(StepCallArgs{context, receiver, args, called});
  if (!r.has_value()) return std::unexpected(std::move(r.error()));
  return traversal_value(std::move(*r));
}

}  // namespace

template <std::size_t N>
engine::VeskResult call_fixed_form(StepBuilder build, const engine::CallContext* context,
                                   std::span<Dynamic*> slots, std::string_view name) {
  // The engine resolved this function by the types of exactly these
  // arguments, so the count and the receiver's type hold.
  ReceiverHold hold;
  const ScriptGraphTraversalSource* receiver = hold.take(*slots[0]);
  if (receiver == nullptr) return std::unexpected(receiver_busy());
  std::array<Dynamic, N> args;
  for (std::size_t i = 0; i < N; ++i) args[i] = std::exchange(*slots[i + 1], Dynamic());
  return run(build, context, *receiver, std::span<Dynamic>(args.data(), N), name);
}

template <std::size_t N>
engine::VeskResult call_list_form(FormShape shape, StepBuilder build, const engine::CallContext* context,
                                  std::span<Dynamic*> slots, std::string_view name) {
  ReceiverHold hold;
  const ScriptGraphTraversalSource* receiver = hold.take(*slots[0]);
  if (receiver == nullptr) return std::unexpected(receiver_busy());
  Dynamic list;
  if (N == 1 && shape == FormShape::kList && engine::type_word_of(*slots[1]) == engine::kArrayType) {
    list = engine::flatten_dynamic(std::exchange(*slots[1], Dynamic()));
  } else {
    engine::Array items;
    items.reserve(N);
    for (std::size_t i = 1; i <= N; ++i) items.push_back(std::exchange(*slots[i], Dynamic()));
    list = Dynamic::from_array(std::move(items));
  }
  return run(build, context, *receiver, std::span<Dynamic>(&list, 1), name);
}

#define KW_FIXED_FORM(n)                                                                        \
  template engine::VeskResult call_fixed_form<n>(StepBuilder, const engine::CallContext*, std::span<Dynamic*>, \
                                                 std::string_view);
#define KW_LIST_FORM(n)                                                                                 \
  template engine::VeskResult call_list_form<n>(FormShape, StepBuilder, const engine::CallContext*, \
                                                 std::span<Dynamic*>, std::string_view);
KW_FIXED_FORM(0)
KW_FIXED_FORM(1)
KW_FIXED_FORM(2)
KW_FIXED_FORM(3)
KW_LIST_FORM(0)
KW_LIST_FORM(1)
KW_LIST_FORM(2)
KW_LIST_FORM(3)
KW_LIST_FORM(4)
KW_LIST_FORM(5)
KW_LIST_FORM(6)
KW_LIST_FORM(7)
KW_LIST_FORM(8)
KW_LIST_FORM(9)
KW_LIST_FORM(10)
#undef KW_FIXED_FORM
#undef KW_LIST_FORM

namespace {

// Fixed rows take at most this many parameters after the traversal; the
// list rows take the longer lists.
constexpr std::size_t kMaxFixedParams = 3;

using Adapter = engine::VeskResult (*)(StepBuilder, const engine::CallContext*, std::span<Dynamic*>,
                                       std::string_view);
using ListAdapter = engine::VeskResult (*)(FormShape, StepBuilder, const engine::CallContext*, std::span<Dynamic*>,
                                           std::string_view);

constexpr Adapter kFixedAdapters[kMaxFixedParams + 1] = {call_fixed_form<0>, call_fixed_form<1>,
                                                         call_fixed_form<2>, call_fixed_form<3>};
constexpr ListAdapter kListAdapters[kMaxStepArguments + 1] = {
    call_list_form<0>, call_list_form<1>, call_list_form<2>, call_list_form<3>, call_list_form<4>, call_list_form<5>,
    call_list_form<6>, call_list_form<7>, call_list_form<8>, call_list_form<9>, call_list_form<10>};

// The natives of one row: one for a fixed row, one per argument count for a
// list row. A row that holds its name gets one native per name, each
// handing its builder the name it was registered under. `fallible` collects
// the native rows whose return type is the fallible result.
void natives_of(const StepForm& row, std::string_view alias, std::vector<engine::NativeRow>& out,
                std::vector<bool>& fallible) {
  const auto add = [&](std::vector<engine::TypeWord> params, const auto& call, bool wants_context,
                       bool refuses) {
    engine::NativeRow native;
    native.name = row.name;
    native.help = row.help;
    native.params.reserve(params.size() + 1);
    native.params.push_back(kTraversalType);
    native.params.insert(native.params.end(), params.begin(), params.end());
    native.flags.method = true;
    native.flags.pure = true;
    native.flags.wants_context = wants_context;
    const auto push = [&](std::string_view name, std::string_view second) {
      engine::NativeRow r = native;
      r.name = name;
      r.alias = second;
      // Only a name-holding row's adapter quotes the name it was stored
      // under; it keeps its own copy (a derived alias lives only while the
      // rows are registered).
      r.fn = [call, held = std::string(row.holds_name ? name : std::string_view())](
                 const engine::CallContext* context, std::span<Dynamic*> slots) {
        return call(context, slots, held);
      };
      out.push_back(std::move(r));
      fallible.push_back(refuses);
    };
    if (!row.extra_name.empty()) push(row.extra_name, {});
    if (row.holds_name) {
      push(row.name, {});
      if (!alias.empty()) push(alias, {});
    } else {
      push(row.name, alias);
    }
  };
  if (row.shape == FormShape::kFixed) {
    const Adapter adapter = kFixedAdapters[row.params.size()];
    add(row.params,
        [adapter, build = row.build](const engine::CallContext* context, std::span<Dynamic*> slots,
                                     std::string_view name) { return adapter(build, context, slots, name); },
        row.wants_context, row.fallible);
    return;
  }
  for (std::size_t n = row.min_arguments; n <= kMaxStepArguments; ++n) {
    const ListAdapter adapter = kListAdapters[n];
    const auto list_fn = [adapter, shape = row.shape, build = row.build](
                             const engine::CallContext* context, std::span<Dynamic*> slots,
                             std::string_view name) { return adapter(shape, build, context, slots, name); };
    // With no argument there is nothing to convert under the run's limits,
    // and nothing to refuse.
    add(std::vector<engine::TypeWord>(n, engine::kDynamicType), list_fn, row.wants_context && n > 0,
        row.fallible && n > 0);
    // The array form: the same adapter, which takes the array as the list.
    if (n == 1 && row.shape == FormShape::kList && row.array_form) {
      add({engine::kArrayType}, list_fn, row.wants_context, row.fallible);
    }
  }
}

// The return type of the fallible forms, after describe_natives gave every
// form the traversal's: each found under the key the module stored it by.
void mark_fallible(engine::Module& module, std::span<const engine::NativeRow> natives,
                   const std::vector<bool>& fallible) {
  for (std::size_t i = 0; i < natives.size(); ++i) {
    if (!fallible[i]) continue;
    for (const std::string_view name : {natives[i].name, natives[i].alias}) {
      if (name.empty()) continue;
      const std::uint64_t key = engine::call_hash({}, name, natives[i].params.size()) ^
                                engine::param_types_hash(natives[i].params);
      if (const auto it = module.functions.find(key); it != module.functions.end()) {
        it->second.meta.return_type = kFallibleStepResultName;
      }
    }
  }
}

}  // namespace

std::vector<engine::NativeRefusal> register_step_forms(engine::Module& module, std::span<const StepForm> rows) {
  std::vector<engine::NativeRefusal> refusals;
  std::deque<std::string> aliases;  // the rows below point into it until they are stored
  std::vector<engine::NativeRow> natives;
  std::vector<bool> fallible;
  natives.reserve(rows.size());
  for (const StepForm& row : rows) {
    if (row.shape == FormShape::kFixed && row.params.size() > kMaxFixedParams) {
      refusals.push_back({std::string(row.name), "A step form with more parameters than any adapter takes."});
      continue;
    }
    natives_of(row, row.camel_alias ? aliases.emplace_back(camel_case_alias(row.name)) : std::string_view(),
               natives, fallible);
  }
  // Each row stores its name and its alias: one growth of the table, not
  // a rehash every few hundred functions.
  module.functions.reserve(module.functions.size() + 2 * natives.size());
  std::vector<engine::NativeRefusal> more = engine::register_natives(module, natives);
  refusals.insert(refusals.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  // Every form carries its parameters' names and the catalogue's lines;
  // the cache serves the aliases and the arities of one name.
  thread_local ApiDocCache docs;
  describe_natives(module, "traversal", engine::CustomTypeName<ScriptGraphTraversalSource>::value, docs);
  mark_fallible(module, natives, fallible);
  return refusals;
}

}  // namespace knotwarden::script::adapter
