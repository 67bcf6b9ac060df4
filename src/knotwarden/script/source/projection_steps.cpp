// The projections: values, properties, maps of elements, ids, labels,
// keys, project, and JSON and glob paths.
#include <utility>
#include <vector>

#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script::internal {

namespace {

StepResult values_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::keys(K::kValues, key_list_arg(adapter::take_list(call))));
}

const StepForm kProjectionForms[] = {
    {.name = "values", .build = values_call, .shape = FormShape::kList},
};

}  // namespace

std::span<const StepForm> projection_step_forms() { return kProjectionForms; }

}  // namespace knotwarden::script::internal
