// The has filters: by id, label, key, value and predicate, and is.
#include <utility>
#include <vector>

#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script::internal {

namespace {

StepResult has_label_call(const StepCallArgs& call) {
  std::vector<value::ShortString> labels = name_list_arg(adapter::take_list(call));
  if (labels.empty()) return append_step_record(call.receiver, records::bare(K::kHasAnyLabel));
  return append_step_record(call.receiver, records::names(K::kHasLabel, std::move(labels)));
}

const StepForm kHasForms[] = {
    {.name = "has_label", .build = has_label_call, .shape = FormShape::kList},
};

}  // namespace

std::span<const StepForm> has_step_forms() { return kHasForms; }

}  // namespace knotwarden::script::internal
