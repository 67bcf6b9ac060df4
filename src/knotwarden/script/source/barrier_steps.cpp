// Barriers, aggregations and ranges, and the by() modulators they take.
// Most forms only record their arguments; counts and bounds are recorded as
// given (the steps judge them when they run). The forms that look at their
// arguments are fold(seed, op), by(x[, order]), barrier(x) and dedup with
// several arguments.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script::internal {

// Named inside the file's anonymous namespace, so that the helpers of the
// families batched into one translation unit never meet.
namespace {
namespace barrier_forms {

using engine::Dynamic;
using engine::DynamicTag;

// A token parameter the engine matched by its type.
template <class T>
T token_param(const StepCallArgs& call, std::size_t i) {
  // The table row that names the builder must declare T at position `i`, because the pointer from
  // custom_data is dereferenced without a null check. The token is returned by value, so it
  // outlives the local `v`.
  const Dynamic v = adapter::typed_arg(call, i);
  return *engine::custom_data<T>(v);
}

// Rows whose builder calls this declare kIntType at that position. No range is checked here:
// limit(-1) hands -1 to its record.
std::int64_t int_param(const StepCallArgs& call, std::size_t i) {
  return adapter::typed_arg(call, i).as_int();
}

value::ShortString text_param(const StepCallArgs& call, std::size_t i) {
  // The string is built within this one expression, while the argument that the view points into
  // is still alive.
  return value::ShortString(adapter::typed_arg(call, i).as_string().view());
}

// Builders here that add one step end in this call; by_order_call adds two and calls
// append_step_record itself.
StepResult record(const StepCallArgs& call, traversal::compiler::StepCall step) {
  return append_step_record(call.receiver, std::move(step));
}

// count(Scope), sum(Scope), ...: the scope as given, Scope.global included.
template <K kKind>
StepResult scope_call(const StepCallArgs& call) {
  // The scoped form has a kind of its own (kCountScope beside kCount), so count(Scope.global) and
  // count() stay different records.
  return record(call, records::scoped(kKind, token_param<Scope>(call, 0)));
}

// group(key), group_count(key), tree(key).
template <K kKind>
StepResult keyed_call(const StepCallArgs& call) {
  return record(call, records::text(kKind, text_param(call, 0)));
}

StepResult cap_call(const StepCallArgs& call) {
  // cap is a list-shaped form, so its arguments are taken together as one list of names rather
  // than read by position.
  return record(call, records::names(K::kCap, name_list_arg(adapter::take_list(call))));
}

// Both forms of tree share the kind kTree and differ only in whether a key is present, unlike
// group, which has kGroup and kGroupKey.
StepResult tree_call(const StepCallArgs& call) { return record(call, records::text(K::kTree, std::nullopt)); }

constexpr std::string_view kFoldOperatorExpected =
    "an Operator (fold(seed, BiFunction) is not supported: pass an Operator, for example fold(0, Operator.sum))";

// fold(seed, op): the operator is judged first, and a seed that comes with
// no operator is never converted.
StepResult fold_seed_call(const StepCallArgs& call) {
  std::optional<Operator> op;
  // The operator is copied out, since the pointer comes from a view that ends with this statement.
  if (const Operator* held = SharedView(call.args[1]).custom<Operator>()) op = *held;
  if (!op) return std::unexpected(data_type_mismatch(kFoldOperatorExpected, call.args[1]));
  // The limit is read from the call's context, which is why this form's row sets wants_context.
  const std::uint64_t limit = max_value_depth_of(call.context);
  // Converting moves the seed out of the argument slot, so nothing after this may read args[0]. An
  // empty result means the seed nests deeper than `limit`, and the error names that same limit.
  std::optional<value::Value> seed = dynamic_to_value(std::move(call.args[0]), limit);
  if (!seed) return std::unexpected(value_depth_error(limit));
  return record(call, records::fold(std::move(*seed), *op));
}

// by() reads each value itself: a child of one identity() step that keeps
// the receiver's graph, options and flags.
StepResult by_identity_call(const StepCallArgs& call) {
  ScriptGraphTraversalSource child = call.receiver;
  // The copy brought along the steps recorded so far. Without this reset the child would repeat
  // them before its identity(): for g.V().by() it must hold identity() alone.
  child.calls = traversal::compiler::StepList();
  child.calls.push_back(records::bare(K::kIdentity));
  ArgBy by;
  by.form = ArgBy::Form::kTraversal;
  by.child.push_back(std::move(child));
  return record(call, records::by(std::move(by)));
}

StepResult by_call(const StepCallArgs& call) {
  // A refused argument returns its error from this line, before any step is appended. The argument
  // is moved from, so it can be read only once.
  KW_ASSIGN_OR_RETURN(ArgBy by, by_arg(std::move(call.args[0])));
  return record(call, records::by(std::move(by)));
}

// by(x, order) is by(x).by(order): two records, or none when x is refused.
StepResult by_order_call(const StepCallArgs& call) {
  // `x` is judged before either record is made, so a refusal leaves no half-finished pair behind.
  KW_ASSIGN_OR_RETURN(ArgBy by, by_arg(std::move(call.args[0])));
  ArgBy order;
  order.form = ArgBy::Form::kOrder;
  // The order travels as a plain number in `token`; `form` is what marks it as an Order, so the
  // two must be set together.
  order.token = static_cast<std::uint8_t>(token_param<Order>(call, 1));
  const ScriptGraphTraversalSource first = append_step_record(call.receiver, records::by(std::move(by)));
  // The second record goes onto `first`, not onto the receiver, so that the traversal returned
  // holds both by() steps in order.
  return append_step_record(first, records::by(std::move(order)));
}

StepResult sample_call(const StepCallArgs& call) {
  // An absent scope is recorded as absent rather than as global, here and in limit, skip, tail and
  // range, so limit(5) and limit(Scope.global, 5) can be told apart.
  return record(call, records::sample(std::nullopt, int_param(call, 0)));
}
StepResult sample_scope_call(const StepCallArgs& call) {
  // A leading scope shifts the numbers by one position, so the indexes must follow the order of
  // `params` in the form's row.
  return record(call, records::sample(token_param<Scope>(call, 0), int_param(call, 1)));
}

StepResult limit_call(const StepCallArgs& call) {
  return record(call, records::limit(std::nullopt, int_param(call, 0)));
}
StepResult limit_scope_call(const StepCallArgs& call) {
  return record(call, records::limit(token_param<Scope>(call, 0), int_param(call, 1)));
}
StepResult skip_call(const StepCallArgs& call) {
  return record(call, records::skip(std::nullopt, int_param(call, 0)));
}
StepResult skip_scope_call(const StepCallArgs& call) {
  return record(call, records::skip(token_param<Scope>(call, 0), int_param(call, 1)));
}
// Scope and count are each optional for tail, which gives four forms; whichever is missing is
// passed on as absent, with no default chosen here.
StepResult tail_call(const StepCallArgs& call) { return record(call, records::tail(std::nullopt, std::nullopt)); }
StepResult tail_count_call(const StepCallArgs& call) {
  return record(call, records::tail(std::nullopt, int_param(call, 0)));
}
StepResult tail_scope_call(const StepCallArgs& call) {
  return record(call, records::tail(token_param<Scope>(call, 0), std::nullopt));
}
StepResult tail_scope_count_call(const StepCallArgs& call) {
  return record(call, records::tail(token_param<Scope>(call, 0), int_param(call, 1)));
}
StepResult range_call(const StepCallArgs& call) {
  return record(call, records::range(std::nullopt, int_param(call, 0), int_param(call, 1)));
}
StepResult range_scope_call(const StepCallArgs& call) {
  return record(call, records::range(token_param<Scope>(call, 0), int_param(call, 1),
                                     int_param(call, 2)));
}

StepResult dedup_scope_call(const StepCallArgs& call) {
  return record(call, records::dedup(token_param<Scope>(call, 0), {}));
}
StepResult dedup_label_call(const StepCallArgs& call) {
  // A lone label gets the global scope, the same default that dedup_list_call uses when no Scope
  // leads.
  return record(call, records::dedup(Scope::kGlobal, {text_param(call, 0)}));
}

// The label of dedup(..) at `v`, when it is a string.
std::optional<value::ShortString> dedup_label_of(const Dynamic& v) {
  // The value is read through a SharedView, so the type test and the text both come from what the
  // view resolves to.
  const SharedView view(v);
  if (!view.is(DynamicTag::Str)) return std::nullopt;
  return value::ShortString(view.get()->as_string().view());
}

// dedup(..) with two arguments or more: an optional leading Scope, then
// step labels. A first argument that is neither is a call no form of dedup
// takes.
StepResult dedup_list_call(const StepCallArgs& call) {
  const std::vector<Dynamic> args = adapter::take_list(call);
  std::optional<Scope> scope;
  // Reading args[0] relies on min_arguments = 2 in this form's row; there is no check for an empty
  // list here.
  if (const Scope* s = SharedView(args[0]).custom<Scope>()) scope = *s;
  // Only the first argument decides whether the form fits. dedup(3, "a") is reported as an unknown
  // function with the types of all its arguments, while dedup("a", 3) passes this test and fails
  // below as a type mismatch on the 3.
  if (!scope && !dedup_label_of(args[0])) {
    std::string signature = "dedup (";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) signature += ", ";
      signature += friendly_type_name_of(args[i]);
    }
    return std::unexpected(function_not_found(signature + ")"));
  }
  records::NameList labels;
  // With a leading Scope the labels start at index 1: a Scope, "a", "b" gives the labels a and b.
  // Without one, index 0 is itself a label. A second Scope further along is refused as a
  // non-label.
  for (std::size_t i = scope ? 1 : 0; i < args.size(); ++i) {
    std::optional<value::ShortString> label = dedup_label_of(args[i]);
    if (!label) return std::unexpected(data_type_mismatch("a step label string", args[i]));
    labels.push_back(std::move(*label));
  }
  return record(call, records::dedup(scope.value_or(Scope::kGlobal), std::move(labels)));
}

// barrier(Barrier.normSack) or barrier(size), the size a 32-bit count from 1.
StepResult barrier_size_call(const StepCallArgs& call) {
  // Stays empty for an argument that is neither a Barrier token nor an integer. The number is
  // copied out because the view ends with the block below.
  std::optional<std::int64_t> size;
  {
    const SharedView view(call.args[0]);
    // Which Barrier token was passed is not looked at: holding one at all selects the normSack
    // step.
    if (view.custom<Barrier>() != nullptr) return record(call, records::bare(K::kBarrierNormSack));
    if (view.is(DynamicTag::Int)) size = view.get()->as_int();
  }
  if (!size) {
    return std::unexpected(
        data_type_mismatch("integer barrier size (barrier(Consumer) is not supported)", call.args[0]));
  }
  constexpr std::int64_t kMaxSize = std::numeric_limits<std::uint32_t>::max();
  // This must come before the cast to 32 bits, where 4294967296 would wrap to 0. The bounds
  // themselves, 1 and 4294967295, are accepted.
  if (*size < 1 || *size > kMaxSize) {
    return std::unexpected(engine::runtime_error_from_string("barrier(" + std::to_string(*size) +
                                                             "): the size must be an integer from 1 to " +
                                                             std::to_string(kMaxSize)));
  }
  return record(call, records::barrier(static_cast<std::uint32_t>(*size)));
}

StepResult barrier_call(const StepCallArgs& call) { return record(call, records::barrier(std::nullopt)); }

using engine::kDynamicType;
using engine::kIntType;
using engine::kStringType;
// kBarrierForms is constexpr and uses both type words, so their initializers must remain constant
// expressions.
const engine::TypeWord kScopeType = engine::custom_type_word<Scope>();
const engine::TypeWord kOrderType = engine::custom_type_word<Order>();

// Each row ties a name and its parameter types to a builder that reads arguments by position, so
// `params` and the builder must change together. kDynamicType admits any value and leaves the
// judging to the builder. A row whose builder can return an error sets `fallible`.
constexpr StepForm kBarrierForms[] = {
    {.name = "count", .build = bare_step<K::kCount>},
    {.name = "count", .params = {kScopeType}, .build = scope_call<K::kCountScope>},
    {.name = "limit", .params = {kIntType}, .build = limit_call},
    {.name = "limit", .params = {kScopeType, kIntType}, .build = limit_scope_call},
    {.name = "cap", .build = cap_call, .shape = FormShape::kList},
    {.name = "tree", .build = tree_call},
    {.name = "tree", .params = {kStringType}, .build = keyed_call<K::kTree>},
    {.name = "fold", .build = bare_step<K::kFold>},
    {.name = "fold", .params = {kDynamicType, kDynamicType}, .build = fold_seed_call, .wants_context = true,
     .fallible = true},
    {.name = "group", .build = bare_step<K::kGroup>},
    {.name = "group", .params = {kStringType}, .build = keyed_call<K::kGroupKey>},
    {.name = "group_count", .build = bare_step<K::kGroupCount>},
    {.name = "group_count", .params = {kStringType}, .build = keyed_call<K::kGroupCountKey>},
    {.name = "order", .build = bare_step<K::kOrder>},
    {.name = "order", .params = {kScopeType}, .build = scope_call<K::kOrderScope>},
    {.name = "by", .build = by_identity_call},
    {.name = "by", .params = {kDynamicType}, .build = by_call, .fallible = true},
    {.name = "by", .params = {kDynamicType, kOrderType}, .build = by_order_call, .fallible = true},
    {.name = "max", .build = bare_step<K::kMax>},
    {.name = "max", .params = {kScopeType}, .build = scope_call<K::kMaxScope>},
    {.name = "mean", .build = bare_step<K::kMean>},
    {.name = "mean", .params = {kScopeType}, .build = scope_call<K::kMeanScope>},
    {.name = "median", .build = bare_step<K::kMedian>},
    {.name = "min", .build = bare_step<K::kMin>},
    {.name = "min", .params = {kScopeType}, .build = scope_call<K::kMinScope>},
    {.name = "sum", .build = bare_step<K::kSum>},
    {.name = "sum", .params = {kScopeType}, .build = scope_call<K::kSumScope>},
    {.name = "sample", .params = {kIntType}, .build = sample_call},
    {.name = "sample", .params = {kScopeType, kIntType}, .build = sample_scope_call},
    {.name = "discard", .build = bare_step<K::kDiscard>},
    // One argument is a Scope or a label; an array or any other value finds
    // no form, and is never the list of labels.
    {.name = "dedup", .build = bare_step<K::kDedup>},
    {.name = "dedup", .build = dedup_list_call, .shape = FormShape::kArguments, .min_arguments = 2, .fallible = true},
    {.name = "dedup", .params = {kScopeType}, .build = dedup_scope_call},
    {.name = "dedup", .params = {kStringType}, .build = dedup_label_call},
    {.name = "barrier", .build = barrier_call},
    {.name = "barrier", .params = {kDynamicType}, .build = barrier_size_call, .fallible = true},
    {.name = "skip", .params = {kIntType}, .build = skip_call},
    {.name = "skip", .params = {kScopeType, kIntType}, .build = skip_scope_call},
    {.name = "tail", .build = tail_call},
    {.name = "tail", .params = {kIntType}, .build = tail_count_call},
    {.name = "tail", .params = {kScopeType}, .build = tail_scope_call},
    {.name = "tail", .params = {kScopeType, kIntType}, .build = tail_scope_count_call},
    {.name = "range", .params = {kIntType, kIntType}, .build = range_call},
    {.name = "range", .params = {kScopeType, kIntType, kIntType}, .build = range_scope_call},
};

}  // namespace barrier_forms
}  // namespace

// The span points at the table itself, which has static storage, so callers may hold it for the
// life of the program.
std::span<const StepForm> barrier_step_forms() { return barrier_forms::kBarrierForms; }

}  // namespace knotwarden::script::internal
