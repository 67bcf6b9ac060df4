// The adapters of the step forms, one template per arity, instantiated here
// once for each arity the rows use; the registration loop of the step
// tables. Everything template-heavy about calling a step stays in this file.
#include <array>
#include <deque>
#include <iterator>
#include <string>
#include <utility>

#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/adapter/step_form.hpp"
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
      if (cell.borrow != 0 || count_ == held_.size()) {
        busy_ = true;
        return nullptr;
      }
      cell.borrow = -1;
      held_[count_++] = &cell;
      p = &cell.value;
    }
    return engine::custom_data<ScriptGraphTraversalSource>(*p);
  }
  bool busy() const { return busy_; }

 private:
  // A receiver is a traversal or a variable holding one; cells inside cells
  // beyond a few levels do not occur.
  std::array<engine::SharedCell*, 4> held_{};
  std::size_t count_ = 0;
  bool busy_ = false;
};

std::string signature_text(std::string_view name, std::span<Dynamic*> slots) {
  std::string sig = std::string(name) + " (";
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i > 0) sig += ", ";
    const Dynamic& v = *slots[i];
    sig += v.tag() == DynamicTag::Str ? std::string("&str | ImmutableString | String") : std::string(v.type_name());
  }
  return sig + ")";
}

engine::EvalError not_found(std::string_view name, std::span<Dynamic*> slots) {
  return engine::eval_error_with(engine::EvalErrorKind::ErrorFunctionNotFound, signature_text(name, slots));
}

// The receiver's cell is held by a call further up (a closure that calls a
// step on the variable it captured, from inside a step on it).
engine::EvalError receiver_busy() { return engine::make_eval_error(engine::EvalErrorKind::ErrorDataRace); }

engine::VeskResult run(StepBuilder build, const engine::CallContext* context,
                       const ScriptGraphTraversalSource& receiver, std::span<Dynamic> args) {
  StepResult r = build(StepCallArgs{context, receiver, args});
  if (!r.has_value()) return std::unexpected(std::move(r.error()));
  return traversal_value(std::move(*r));
}

std::string_view called_name(const engine::CallContext* context, std::string_view fallback) {
  return context != nullptr ? context->fn_name : fallback;
}

}  // namespace

template <std::size_t N>
engine::VeskResult call_fixed_form(StepBuilder build, const engine::CallContext* context,
                                   std::span<Dynamic*> slots) {
  // The engine resolved this function by the types of exactly these
  // arguments, so the count and the receiver's type hold.
  ReceiverHold hold;
  const ScriptGraphTraversalSource* receiver = hold.take(*slots[0]);
  if (receiver == nullptr) return std::unexpected(receiver_busy());
  std::array<Dynamic, N> args;
  for (std::size_t i = 0; i < N; ++i) args[i] = std::exchange(*slots[i + 1], Dynamic());
  return run(build, context, *receiver, std::span<Dynamic>(args.data(), N));
}

engine::VeskResult call_list_form(std::string_view name, FormShape shape, StepBuilder build,
                                  const engine::CallContext* context, std::span<Dynamic*> slots) {
  // The variadic native answers every call of this name that no typed row
  // took, whatever its receiver: anything but a traversal with up to 10
  // arguments after it finds no function, as it would without this row.
  if (slots.empty() || slots.size() > kMaxStepArguments + 1 ||
      engine::type_word_of(*slots[0]) != kTraversalType) {
    return std::unexpected(not_found(called_name(context, name), slots));
  }
  ReceiverHold hold;
  const ScriptGraphTraversalSource* receiver = hold.take(*slots[0]);
  if (receiver == nullptr) return std::unexpected(receiver_busy());
  Dynamic list;
  if (shape == FormShape::kList && slots.size() == 2 && engine::type_word_of(*slots[1]) == engine::kArrayType) {
    list = engine::flatten_dynamic(std::exchange(*slots[1], Dynamic()));
  } else {
    engine::Array items;
    items.reserve(slots.size() - 1);
    for (std::size_t i = 1; i < slots.size(); ++i) items.push_back(std::exchange(*slots[i], Dynamic()));
    list = Dynamic::from_array(std::move(items));
  }
  return run(build, context, *receiver, std::span<Dynamic>(&list, 1));
}

template engine::VeskResult call_fixed_form<0>(StepBuilder, const engine::CallContext*, std::span<Dynamic*>);
template engine::VeskResult call_fixed_form<1>(StepBuilder, const engine::CallContext*, std::span<Dynamic*>);
template engine::VeskResult call_fixed_form<2>(StepBuilder, const engine::CallContext*, std::span<Dynamic*>);
template engine::VeskResult call_fixed_form<3>(StepBuilder, const engine::CallContext*, std::span<Dynamic*>);

namespace {

// Fixed rows take at most this many parameters after the traversal; the
// list rows take the longer lists.
constexpr std::size_t kMaxFixedParams = 3;

engine::NativeFn fixed_adapter(StepBuilder build, std::size_t arity) {
  using Adapter = engine::VeskResult (*)(StepBuilder, const engine::CallContext*, std::span<Dynamic*>);
  static constexpr Adapter kAdapters[kMaxFixedParams + 1] = {call_fixed_form<0>, call_fixed_form<1>,
                                                             call_fixed_form<2>, call_fixed_form<3>};
  const Adapter adapter = kAdapters[arity];
  return [adapter, build](const engine::CallContext* context, std::span<Dynamic*> slots) {
    return adapter(build, context, slots);
  };
}

}  // namespace

std::vector<engine::NativeRefusal> register_step_forms(engine::Module& module, std::span<const StepForm> rows) {
  std::vector<engine::NativeRefusal> refusals;
  std::deque<std::string> aliases;  // the rows below point into it until they are stored
  std::vector<engine::NativeRow> natives;
  natives.reserve(rows.size());
  for (const StepForm& row : rows) {
    if (row.shape == FormShape::kFixed && row.params.size() > kMaxFixedParams) {
      refusals.push_back({std::string(row.name), "A step form with more parameters than any adapter takes."});
      continue;
    }
    engine::NativeRow native;
    native.name = row.name;
    native.alias = aliases.emplace_back(camel_case_alias(row.name));
    native.help = row.help;
    native.flags.method = true;
    native.flags.pure = true;
    if (row.shape != FormShape::kFixed) {
      // The list adapter names the function it was called as in its errors.
      native.flags.variadic = true;
      native.flags.wants_context = true;
      native.fn = [build = row.build, shape = row.shape, name = std::string(row.name)](
                      const engine::CallContext* context, std::span<Dynamic*> slots) {
        return call_list_form(name, shape, build, context, slots);
      };
    } else {
      native.params.reserve(row.params.size() + 1);
      native.params.push_back(kTraversalType);
      native.params.insert(native.params.end(), row.params.begin(), row.params.end());
      native.flags.wants_context = row.wants_context;
      native.fn = fixed_adapter(row.build, row.params.size());
    }
    if (!row.extra_name.empty()) {
      engine::NativeRow extra = native;
      extra.name = row.extra_name;
      extra.alias = {};
      natives.push_back(std::move(native));
      natives.push_back(std::move(extra));
    } else {
      natives.push_back(std::move(native));
    }
  }
  std::vector<engine::NativeRefusal> more = engine::register_natives(module, natives);
  refusals.insert(refusals.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return refusals;
}

}  // namespace knotwarden::script::adapter
