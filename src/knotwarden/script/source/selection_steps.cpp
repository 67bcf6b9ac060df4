// Labels and what reads them back (as, select, path, loops), the sack, and
// the small maps of the traverser: identity, constant, unfold, element,
// index.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/message_text.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/selection_args.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script::internal {

namespace {

using engine::Dynamic;

// Every value labels: as(1) is the label "1".
StepResult as_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::names(K::kAs, name_list_arg(adapter::take_list(call))));
}

StepResult sack_call(const StepCallArgs& call) {
  // A plain value is refused rather than taken as a starting sack; the message shows the form that
  // works.
  const std::optional<Operator> op = token_arg<Operator>(call.args[0]);
  if (!op) {
    return std::unexpected(data_type_mismatch(
        "an Operator (sack(BiFunction) is not supported: pass an Operator, for example sack(Operator.sum))",
        call.args[0]));
  }
  return append_step_record(call.receiver, records::sack(*op));
}

// The value is converted now: a later change to the variable that held it
// does not reach the traversal.
StepResult constant_call(const StepCallArgs& call) {
  // The depth limit comes from the calling context, and the same number goes into the error, so
  // the message names the limit that was applied.
  const std::uint64_t limit = max_value_depth_of(call.context);
  std::optional<value::Value> v = dynamic_to_value(std::move(call.args[0]), limit);
  if (!v) return std::unexpected(value_depth_error(limit));
  return append_step_record(call.receiver, records::constant(std::move(*v)));
}

// Without a name the record carries nullopt, which keeps it distinct from loops(name) with any
// string, the empty one included.
StepResult bare_selection_loops(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::loops(std::nullopt));
}

StepResult loops_call(const StepCallArgs& call) {
  // Held in a local because the view taken on the next line points into its string.
  const Dynamic name = adapter::typed_arg(call, 0);
  return append_step_record(call.receiver, records::loops(value::ShortString(name.as_string().view())));
}

std::string_view pop_word(Pop pop) {
  // Indexed by the enum's numeric value, so the order here must follow Pop's declaration; a new
  // Pop needs its word at the same position, or the index runs past the array.
  static constexpr std::string_view kWords[] = {"first", "last", "all", "mixed"};
  return kWords[static_cast<std::size_t>(pop)];
}

// select(Pop, keys..): the keys are labels (a list spreads one level), or
// one traversal alone.
StepResult select_after_pop(const StepCallArgs& call, Pop pop, std::span<Dynamic> keys) {
  // Used only for the error texts; the records take the Pop itself.
  const std::string_view p = pop_word(pop);
  // Looks for a traversal among all keys before any label is read, so select(Pop.all, "a",
  // __.out()) fails with "all with 2 keys, one of them a traversal" and not with a complaint about
  // one key's type.
  for (const Dynamic& key : keys) {
    if (!holds_traversal(key)) continue;
    if (keys.size() != 1) {
      return std::unexpected(select_error(std::string(p) + " with " + std::to_string(keys.size()) +
                                          " keys, one of them a traversal (a traversal key is the only key)"));
    }
    // Moving keys[0] out is fine at this point: the size check above leaves it as the only key,
    // and both paths below return.
    auto child = traversal_arg(call.context, std::move(keys[0]));
    if (!child) return std::unexpected(std::move(child).error());
    return append_step_record(call.receiver, records::select(pop, std::move(*child)));
  }
  // Reached by select(Pop.first) alone, which select_one_call passes on as a list of one: the Pop
  // is taken off and no key remains.
  if (keys.empty()) return std::unexpected(select_error(std::string(p) + " without a label"));
  records::NameList labels;
  // A lower guess only, since a list key can add several labels: select(Pop.all, "a", ["b", "c"])
  // has two keys and gives the labels a, b, c.
  labels.reserve(keys.size());
  for (const Dynamic& key : keys) {
    // The view looks at the value inside a shared cell, so a captured variable holding a string or
    // a list works like a literal one.
    const SharedView view(key);
    if (view.is(engine::DynamicTag::Str)) {
      labels.emplace_back(view.get()->as_string().view());
    } else if (view.is(engine::DynamicTag::Array)) {
      for (const Dynamic& item : view.get()->as_array()) {
        const SharedView item_view(item);
        // One level is the limit: in ["b", ["c"]] the inner list is not a string and is refused.
        // Nothing is converted to text either, so a number after a Pop is an error, while the form
        // without a Pop leaves its values to name_list_arg, as as() does.
        if (!item_view.is(engine::DynamicTag::Str)) {
          return std::unexpected(select_error("a list holding a value of type " + friendly_type_name_of(item) +
                                              " (`" + message_text(item) + "`)"));
        }
        labels.emplace_back(item_view.get()->as_string().view());
      }
    } else {
      return std::unexpected(select_error("a value of type " + friendly_type_name_of(key) + " (`" +
                                          message_text(key) + "`) after " + std::string(p)));
    }
  }
  return append_step_record(call.receiver, records::select(pop, std::move(labels)));
}

// select(..) with a list of arguments: a Pop may only come first; without
// one every value is a label, read with Pop.last when the step runs.
StepResult select_list(const StepCallArgs& call, std::vector<Dynamic> args) {
  if (!args.empty()) {
    if (const std::optional<Pop> pop = token_arg<Pop>(args[0])) {
      // The span skips the Pop and views `args`, which this function owns, so the keys stay alive
      // until the record is built.
      return select_after_pop(call, *pop, std::span<Dynamic>(args).subspan(1));
    }
  }
  // A Pop in first place has already returned above, so one found here is misplaced. Without this
  // pass it would go on to name_list_arg as if it were a label. Positions are reported from 1:
  // select("a", Pop.first) names position 2.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (token_arg<Pop>(args[i])) {
      return std::unexpected(select_error("a " + message_text(args[i]) + " in position " + std::to_string(i + 1) +
                                          " (Pop must be the first argument)"));
    }
  }
  return append_step_record(call.receiver, records::names(K::kSelectLabels, name_list_arg(std::move(args))));
}

// A traversal is taken out first, because select_list handles only a Pop and labels; it is
// recorded with Pop.last. Whatever else comes goes through select_list as a list of one, so a lone
// Pop meets the same checks as in the longer forms.
StepResult select_one_call(const StepCallArgs& call) {
  if (holds_traversal(call.args[0])) {
    auto child = traversal_arg(call.context, std::move(call.args[0]));
    if (!child) return std::unexpected(std::move(child).error());
    return append_step_record(call.receiver, records::select(Pop::kLast, std::move(*child)));
  }
  std::vector<Dynamic> one;
  one.push_back(std::move(call.args[0]));
  return select_list(call, std::move(one));
}

StepResult select_array_call(const StepCallArgs& call) {
  // The array's items stand for the arguments themselves: select([Pop.all, "a"]) is read exactly
  // like select(Pop.all, "a").
  return select_list(call, std::move(adapter::typed_arg(call, 0).as_array_mut()));
}

StepResult select_arguments_call(const StepCallArgs& call) { return select_list(call, adapter::take_list(call)); }

StepResult select_column_call(const StepCallArgs& call) {
  // The dereference has no null test: it relies on this builder being registered only under the
  // Column parameter type.
  return append_step_record(call.receiver,
                            records::select(*engine::custom_data<Column>(adapter::typed_arg(call, 0))));
}

// Builders that return a refusal of their own are marked fallible; keep the flag in step when one
// gains or loses an error path. The select row that takes an argument list starts at two
// arguments, because the single-argument forms have rows of their own.
constexpr StepForm kSelectionForms[] = {
    {.name = "identity", .build = bare_step<K::kIdentity>},
    {.name = "sack", .build = bare_step<K::kSack>},
    {.name = "sack", .params = {engine::kDynamicType}, .build = sack_call, .fallible = true},
    {.name = "unfold", .build = bare_step<K::kUnfold>},
    {.name = "element", .build = bare_step<K::kElement>},
    {.name = "constant", .params = {engine::kDynamicType}, .build = constant_call, .wants_context = true,
     .fallible = true},
    {.name = "index", .build = bare_step<K::kIndex>},
    {.name = "as", .build = as_call, .shape = FormShape::kList, .extra_name = "as_", .min_arguments = 1},
    {.name = "select", .params = {engine::kDynamicType}, .build = select_one_call, .fallible = true},
    {.name = "select", .params = {engine::kArrayType}, .build = select_array_call, .fallible = true},
    {.name = "select", .params = {engine::custom_type_word<Column>()}, .build = select_column_call},
    {.name = "path", .build = bare_step<K::kPath>},
    {.name = "loops", .build = bare_selection_loops},
    {.name = "loops", .params = {engine::kStringType}, .build = loops_call},
    {.name = "select", .build = select_arguments_call, .shape = FormShape::kArguments, .min_arguments = 2,
     .fallible = true},
};

}  // namespace

// The span views a constant table with static storage, so callers may keep it for the whole
// program.
std::span<const StepForm> selection_step_forms() { return kSelectionForms; }

}  // namespace knotwarden::script::internal
