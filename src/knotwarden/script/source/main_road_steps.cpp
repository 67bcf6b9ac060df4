// The steps the first scripts reach for beyond the starts and the moves:
// has_label, values and count. Their families take them over when they
// register their whole tables.
#include <utility>

#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/traversal/compiler/step_records.hpp"

namespace knotwarden::script::internal {

namespace {

namespace records = traversal::compiler::records;
using adapter::FormShape;
using adapter::StepCallArgs;
using adapter::StepForm;
using adapter::StepResult;
using traversal::compiler::append_step_record;
using K = traversal::compiler::StepCallKind;

StepResult has_label_call(const StepCallArgs& call) {
  std::vector<value::ShortString> labels = name_list_arg(adapter::take_list(call));
  if (labels.empty()) return append_step_record(call.receiver, records::bare(K::kHasAnyLabel));
  return append_step_record(call.receiver, records::names(K::kHasLabel, std::move(labels)));
}

StepResult values_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::keys(K::kValues, key_list_arg(adapter::take_list(call))));
}

StepResult count_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::bare(K::kCount));
}

const StepForm kMainRoadForms[] = {
    {.name = "has_label", .build = has_label_call, .shape = FormShape::kList},
    {.name = "values", .build = values_call, .shape = FormShape::kList},
    {.name = "count", .build = count_call},
};

}  // namespace

std::span<const StepForm> main_road_step_forms() { return kMainRoadForms; }

}  // namespace knotwarden::script::internal
