// Moves by a Direction token, and the ends of a new edge: to(Direction.OUT)
// records what out() records, to_e and to_v likewise for the edge moves;
// from(x) and to(x) with anything else name the out and in vertex of the
// edge add_e() makes (or the window of path()).
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/selection_args.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script::internal {

namespace {

using engine::Dynamic;

// from(x) / to(x): a traversal yields the end vertex, any other value is
// one name (an id or a step label; the recording does not tell them apart).
template <bool kTo>
StepResult edge_end_call(const StepCallArgs& call) {
  if (holds_traversal(call.args[0])) {
    auto child = traversal_arg(call.context, std::move(call.args[0]));
    if (!child) return std::unexpected(std::move(child).error());
    return append_step_record(call.receiver, kTo ? records::to(std::move(*child)) : records::from(std::move(*child)));
  }
  std::vector<Dynamic> one;
  one.push_back(std::move(call.args[0]));
  return append_step_record(call.receiver,
                            records::names(kTo ? K::kToLabels : K::kFromLabels, name_list_arg(std::move(one))));
}

// from([..]) / to([..]): one name per element, nested lists as their text.
template <bool kTo>
StepResult edge_end_list_call(const StepCallArgs& call) {
  std::vector<Dynamic> items = std::move(adapter::typed_arg(call, 0).as_array_mut());
  return append_step_record(call.receiver,
                            records::names(kTo ? K::kToLabels : K::kFromLabels, name_list_arg(std::move(items))));
}

Direction direction_of(const StepCallArgs& call) {
  return *engine::custom_data<Direction>(adapter::typed_arg(call, 0));
}

StepResult to_direction_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::to(direction_of(call), {}));
}
StepResult to_e_direction_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::to_e(direction_of(call), {}));
}
StepResult to_v_direction_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::to_v(direction_of(call)));
}

// to(d, labels..) and to_e(d, labels..): without a Direction first no form
// of the name fits, so the call fails as an unknown function would, with
// the name the script called.
template <bool kEdges>
StepResult to_labels_call(const StepCallArgs& call) {
  std::vector<Dynamic> args = adapter::take_list(call);
  const std::optional<Direction> d = token_arg<Direction>(args[0]);
  if (!d) {
    std::string signature = std::string(call.name) + " (";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) signature += ", ";
      signature += friendly_type_name_of(args[i]);
    }
    return std::unexpected(function_not_found(signature + ")"));
  }
  records::NameList labels = spread_label_args(std::span<Dynamic>(args).subspan(1));
  return append_step_record(call.receiver,
                            kEdges ? records::to_e(*d, std::move(labels)) : records::to(*d, std::move(labels)));
}

constexpr engine::TypeWord kDirectionType = engine::custom_type_word<Direction>();

constexpr StepForm kDirectedForms[] = {
    {.name = "from", .params = {engine::kDynamicType}, .build = edge_end_call<false>, .fallible = true},
    {.name = "from", .params = {engine::kArrayType}, .build = edge_end_list_call<false>},
    {.name = "to", .params = {engine::kDynamicType}, .build = edge_end_call<true>, .fallible = true},
    {.name = "to", .params = {engine::kArrayType}, .build = edge_end_list_call<true>},
    {.name = "to", .params = {kDirectionType}, .build = to_direction_call},
    {.name = "to_e", .params = {kDirectionType}, .build = to_e_direction_call},
    {.name = "to_v", .params = {kDirectionType}, .build = to_v_direction_call},
    {.name = "to", .build = to_labels_call<false>, .shape = FormShape::kArguments, .min_arguments = 2,
     .holds_name = true,
     .fallible = true},
    {.name = "to_e", .build = to_labels_call<true>, .shape = FormShape::kArguments, .min_arguments = 2,
     .holds_name = true,
     .fallible = true},
};

}  // namespace

std::span<const StepForm> directed_step_forms() { return kDirectedForms; }

}  // namespace knotwarden::script::internal
