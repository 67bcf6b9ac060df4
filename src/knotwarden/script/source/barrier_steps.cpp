// Barriers, aggregations and ranges, and the by() modulators they take.
#include <utility>
#include <vector>

#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script::internal {

namespace {

StepResult count_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::bare(K::kCount));
}

const StepForm kBarrierForms[] = {
    {.name = "count", .build = count_call},
};

}  // namespace

std::span<const StepForm> barrier_step_forms() { return kBarrierForms; }

}  // namespace knotwarden::script::internal
