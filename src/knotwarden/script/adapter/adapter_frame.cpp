// The adapters of the step forms, one template per arity, instantiated here
// once for each arity the rows use; the registration loop of the step
// tables. Everything template-heavy about calling a step stays in this file.
#include <array>
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "knotwarden/base/thread_block.hpp"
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

// The box of a receiver the caller gives up with the call (a temporary
// traversal, not a variable's nor a shared cell's), or null.
ScriptGraphTraversalSource* consumable_box(const engine::CallContext* context, Dynamic& slot) {
  if (context == nullptr || !context->first_consumable || slot.tag() != DynamicTag::Custom) return nullptr;
  return slot.as_custom_mut().as_value_mut().get<ScriptGraphTraversalSource>();
}

// The room of the last list of gathered arguments on this thread, empty.
struct SpareList {
  static constexpr std::size_t kMaxKeptItems = 16;
  std::vector<Dynamic> items;
};

SpareList& thread_spare_list() { return base::thread_block<SpareList>(); }

engine::EvalResult run(StepBuilder build, const engine::CallContext* context, bool builder_context, Dynamic& slot,
                       const ScriptGraphTraversalSource& receiver, std::span<Dynamic> args,
                       std::string_view name, bool listed = false, std::vector<Dynamic>* list = nullptr) {
  const engine::CallContext* const seen = builder_context ? context : nullptr;
  const std::string_view called = !name.empty() ? name : seen != nullptr ? seen->fn_name : std::string_view();
  StepResult r = build(StepCallArgs{seen, receiver, args, called, listed, list});
  if (!r.has_value()) return std::unexpected(std::move(r.error()));
  // The new traversal takes the box of a temporary receiver: a chain of
  // steps then allocates one box, not one per step.
  if (ScriptGraphTraversalSource* box = consumable_box(context, slot); box == &receiver) {
    *box = std::move(*r);
    Dynamic answer = std::exchange(slot, Dynamic());
    answer.set_user_tag(0);
    answer.set_access_mode(engine::ValueAccess::Writable);
    return answer;
  }
  return traversal_value(std::move(*r));
}

}  // namespace

template <std::size_t N>
engine::EvalResult call_fixed_form(StepBuilder build, const engine::CallContext* context,
                                   std::span<Dynamic*> slots, std::string_view name, bool builder_context) {
  // The engine resolved this function by the types of exactly these
  // arguments, so the count and the receiver's type hold.
  ReceiverHold hold;
  const ScriptGraphTraversalSource* receiver = hold.take(*slots[0]);
  if (receiver == nullptr) return std::unexpected(receiver_busy());
  std::array<Dynamic, N> args;
  for (std::size_t i = 0; i < N; ++i) args[i] = std::exchange(*slots[i + 1], Dynamic());
  return run(build, context, builder_context, *slots[0], *receiver, std::span<Dynamic>(args.data(), N), name);
}

template <std::size_t N>
engine::EvalResult call_list_form(FormShape shape, StepBuilder build, const engine::CallContext* context,
                                  std::span<Dynamic*> slots, std::string_view name, bool builder_context) {
  ReceiverHold hold;
  const ScriptGraphTraversalSource* receiver = hold.take(*slots[0]);
  if (receiver == nullptr) return std::unexpected(receiver_busy());
  if (N == 1 && shape == FormShape::kList && engine::type_word_of(*slots[1]) == engine::kArrayType) {
    std::vector<Dynamic> list = std::move(engine::flatten_dynamic(std::exchange(*slots[1], Dynamic())).as_array_mut());
    return run(build, context, builder_context, *slots[0], *receiver, {}, name, N > 0, &list);
  }
  // Gathered in the room the thread's last list call left: taken out of
  // the slot, so that a call the builder makes in turn gathers in its own.
  SpareList& spare = thread_spare_list();
  std::vector<Dynamic> list = std::move(spare.items);
  list.reserve(N);
  for (std::size_t i = 1; i <= N; ++i) list.push_back(std::exchange(*slots[i], Dynamic()));
  engine::EvalResult r = run(build, context, builder_context, *slots[0], *receiver, {}, name, N > 0, &list);
  // What the builder left of its arguments goes now, as it went with the
  // list; a list the builder took leaves no room to keep.
  list.clear();
  if (spare.items.capacity() == 0 && list.capacity() <= SpareList::kMaxKeptItems) spare.items = std::move(list);
  return r;
}

#define KW_FIXED_FORM(n)                                                                        \
  template engine::EvalResult call_fixed_form<n>(StepBuilder, const engine::CallContext*, std::span<Dynamic*>, \
                                                 std::string_view, bool);
#define KW_LIST_FORM(n)                                                                                 \
  template engine::EvalResult call_list_form<n>(FormShape, StepBuilder, const engine::CallContext*, \
                                                 std::span<Dynamic*>, std::string_view, bool);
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

using Adapter = engine::EvalResult (*)(StepBuilder, const engine::CallContext*, std::span<Dynamic*>,
                                       std::string_view);

// The adapters of one form, called alike: a native then holds two function
// pointers, which its function object keeps without an allocation of its
// own. Whether the builder sees the context is the adapter's own (the
// engine hands every form one).
template <std::size_t N, bool BuilderContext>
engine::EvalResult fixed_form_of(StepBuilder build, const engine::CallContext* context, std::span<Dynamic*> slots,
                                 std::string_view name) {
  return call_fixed_form<N>(build, context, slots, name, BuilderContext);
}

template <FormShape S, std::size_t N, bool BuilderContext>
engine::EvalResult list_form_of(StepBuilder build, const engine::CallContext* context, std::span<Dynamic*> slots,
                                std::string_view name) {
  return call_list_form<N>(S, build, context, slots, name, BuilderContext);
}

template <FormShape S, bool BuilderContext, std::size_t... N>
constexpr std::array<Adapter, sizeof...(N)> list_adapters(std::index_sequence<N...>) {
  return {list_form_of<S, N, BuilderContext>...};
}

template <bool BuilderContext>
constexpr std::array<Adapter, kMaxFixedParams + 1> kFixedAdapters = {
    fixed_form_of<0, BuilderContext>, fixed_form_of<1, BuilderContext>, fixed_form_of<2, BuilderContext>,
    fixed_form_of<3, BuilderContext>};
template <bool BuilderContext>
constexpr std::array<Adapter, kMaxStepArguments + 1> kListAdapters =
    list_adapters<FormShape::kList, BuilderContext>(std::make_index_sequence<kMaxStepArguments + 1>());
template <bool BuilderContext>
constexpr std::array<Adapter, kMaxStepArguments + 1> kArgumentsAdapters =
    list_adapters<FormShape::kArguments, BuilderContext>(std::make_index_sequence<kMaxStepArguments + 1>());

// The parameter types of a list row's forms: the first n + 1 of these.
constexpr std::array<engine::TypeWord, kMaxStepArguments + 1> kListParams = [] {
  std::array<engine::TypeWord, kMaxStepArguments + 1> params{};
  params.fill(engine::kDynamicType);
  params[0] = kTraversalType;
  return params;
}();
constexpr engine::TypeWord kArrayFormParams[] = {kTraversalType, engine::kArrayType};

// The return type of the fallible forms, shared by every one of them.
const engine::SharedText& fallible_result_name() {
  static const engine::SharedText name(kFallibleStepResultName);
  return name;
}

// Registers the natives of one row: one for a fixed row, one per argument
// count for a list row, each described as it is stored. A row that holds
// its name gets one native per name, each handing its builder the name it
// was registered under.
class RowRegistrar {
 public:
  RowRegistrar(engine::Module& module, NativeDescriber& describer, std::vector<engine::NativeRefusal>& refusals)
      : module_(module), describer_(describer), refusals_(refusals) {}

  void add_row(const StepForm& row, std::string_view alias) {
    if (row.shape == FormShape::kFixed) {
      std::array<engine::TypeWord, kMaxFixedParams + 1> params{};
      params[0] = kTraversalType;
      std::copy(row.params.begin(), row.params.end(), params.begin() + 1);
      const auto& adapters = row.wants_context ? kFixedAdapters<true> : kFixedAdapters<false>;
      add(row, alias, std::span<const engine::TypeWord>(params.data(), row.params.size() + 1),
          adapters[row.params.size()], row.fallible);
      return;
    }
    const bool list = row.shape == FormShape::kList;
    const auto& with_context = list ? kListAdapters<true> : kArgumentsAdapters<true>;
    const auto& without_context = list ? kListAdapters<false> : kArgumentsAdapters<false>;
    for (std::size_t n = row.min_arguments; n <= kMaxStepArguments; ++n) {
      // With no argument there is nothing to convert under the run's
      // limits, and nothing to refuse.
      const auto& adapters = row.wants_context && n > 0 ? with_context : without_context;
      add(row, alias, std::span<const engine::TypeWord>(kListParams.data(), n + 1), adapters[n],
          row.fallible && n > 0);
      // The array form: the same adapter, which takes the array as the list.
      if (n == 1 && list && row.array_form) {
        add(row, alias, kArrayFormParams, (row.wants_context ? with_context : without_context)[n], row.fallible);
      }
    }
  }

  // How many functions add_row registers for the row at most.
  static std::size_t natives_of(const StepForm& row, bool has_alias) {
    const std::size_t names = (row.extra_name.empty() ? 0 : 1) + (has_alias ? 2 : 1);
    if (row.shape == FormShape::kFixed) return names;
    const std::size_t arrays = row.shape == FormShape::kList && row.array_form && row.min_arguments <= 1 ? 1 : 0;
    return names * (kMaxStepArguments + 1 - row.min_arguments + arrays);
  }

 private:
  void add(const StepForm& row, std::string_view alias, std::span<const engine::TypeWord> params, Adapter adapter,
           bool fallible) {
    engine::NativeRowView native;
    native.params = params;
    native.flags.method = true;
    native.flags.pure = true;
    native.flags.wants_context = true;
    // The row's own line documents a form only where the catalogue has none.
    engine::TextList help;
    const auto push = [&](std::string_view name, std::string_view second) {
      native.name = name;
      native.alias = second;
      if (row.holds_name) {
        // Only a name-holding row's adapter quotes the name it was stored
        // under; it keeps its own copy (a derived alias lives only while the
        // rows are registered).
        native.fn = std::make_shared<const engine::NativeFn>(
            [adapter, build = row.build, held = std::string(name)](const engine::CallContext* context,
                                                                   std::span<Dynamic*> slots) {
              return adapter(build, context, slots, held);
            });
      } else {
        native.fn = std::make_shared<const engine::NativeFn>(
            [adapter, build = row.build](const engine::CallContext* context, std::span<Dynamic*> slots) {
              return adapter(build, context, slots, {});
            });
      }
      for (const std::uint64_t key : engine::register_native_row(module_, native, refusals_)) {
        if (key == 0) continue;
        engine::FnEntry& entry = module_.functions.find(key)->second;
        describer_.describe(entry.meta, true);
        if (entry.meta.comments.empty() && !row.help.empty()) {
          if (help.empty()) help = engine::TextList({std::string(row.help)});
          entry.meta.comments = help;
        }
        if (fallible) entry.meta.return_type = fallible_result_name();
      }
    };
    if (!row.extra_name.empty()) push(row.extra_name, {});
    if (row.holds_name) {
      push(row.name, {});
      if (!alias.empty()) push(alias, {});
    } else {
      push(row.name, alias);
    }
  }

  engine::Module& module_;
  NativeDescriber& describer_;
  std::vector<engine::NativeRefusal>& refusals_;
};

}  // namespace

std::vector<engine::NativeRefusal> register_step_forms(engine::Module& module,
                                                       std::span<const std::span<const StepForm>> tables) {
  const auto too_long = [](const StepForm& row) {
    return row.shape == FormShape::kFixed && row.params.size() > kMaxFixedParams;
  };
  std::vector<std::string> aliases;
  std::size_t natives = 0;
  for (const std::span<const StepForm> rows : tables) {
    for (const StepForm& row : rows) {
      const std::string& alias =
          aliases.emplace_back(row.camel_alias && !too_long(row) ? camel_case_alias(row.name) : std::string());
      if (!too_long(row)) natives += RowRegistrar::natives_of(row, !alias.empty());
    }
  }
  // One growth of the table for all the rows, not a rehash every few
  // hundred functions.
  module.functions.reserve(module.functions.size() + natives);
  // Every form carries its parameters' names and the catalogue's lines;
  // the describer serves the forms of every table that share a parameter
  // list, the cache the aliases and the arities of one name.
  thread_local ApiDocCache docs;
  NativeDescriber describer(module, "traversal", engine::CustomTypeName<ScriptGraphTraversalSource>::value, docs);
  std::vector<engine::NativeRefusal> refusals;
  std::vector<engine::NativeRefusal> stored_refusals;
  RowRegistrar registrar(module, describer, stored_refusals);
  std::size_t i = 0;
  for (const std::span<const StepForm> rows : tables) {
    // A table's own refusals come before those of its stored rows.
    for (const StepForm& row : rows) {
      if (too_long(row)) {
        refusals.push_back({std::string(row.name), "A step form with more parameters than any adapter takes."});
      }
    }
    for (const StepForm& row : rows) {
      const std::string& alias = aliases[i++];
      if (!too_long(row)) registrar.add_row(row, alias);
    }
    refusals.insert(refusals.end(), std::make_move_iterator(stored_refusals.begin()),
                    std::make_move_iterator(stored_refusals.end()));
    stored_refusals.clear();
  }
  // Natives of the module that some other registration left undescribed.
  describe_natives(module, describer);
  return refusals;
}

}  // namespace knotwarden::script::adapter
