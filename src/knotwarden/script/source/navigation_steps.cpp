// The moves between vertices and edges: out, in, both and their edge forms
// take labels (none, one, a list, or several); the moves from an edge to
// its vertices take nothing.
#include <utility>

#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script::internal {

namespace {

// Labels never fail: every value names one.
template <K kKind>
StepResult labelled_move(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::names(kKind, name_list_arg(adapter::take_list(call))));
}

constexpr FormShape kLabels = FormShape::kList;

constexpr StepForm kNavigationForms[] = {
    {.name = "out", .build = labelled_move<K::kOut>, .shape = kLabels},
    {.name = "in", .build = labelled_move<K::kIn>, .shape = kLabels, .extra_name = "in_"},
    {.name = "both", .build = labelled_move<K::kBoth>, .shape = kLabels},
    {.name = "both_e", .build = labelled_move<K::kBothE>, .shape = kLabels},
    {.name = "in_e", .build = labelled_move<K::kInE>, .shape = kLabels},
    {.name = "out_e", .build = labelled_move<K::kOutE>, .shape = kLabels},
    {.name = "in_v", .build = bare_step<K::kInV>},
    {.name = "out_v", .build = bare_step<K::kOutV>},
    {.name = "both_v", .build = bare_step<K::kBothV>},
    {.name = "other_v", .build = bare_step<K::kOtherV>},
};

}  // namespace

std::span<const StepForm> navigation_step_forms() { return kNavigationForms; }

}  // namespace knotwarden::script::internal
