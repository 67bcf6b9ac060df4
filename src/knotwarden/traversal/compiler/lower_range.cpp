// Lowering of the positional steps limit, skip, tail and range, on the
// stream and (Scope.local) inside each traverser.
//
// A negative count never reaches the Scope.global forms of limit, skip or
// tail: limit(Scope.global, n) becomes range(0, n), so -1 keeps everything
// and any other negative count fails with the range step's message about
// high; skip and tail become range(n, -1), which fails with the message about
// low. The forms without a Scope read the count as unsigned: a negative n is
// 2^64 + n, so limit(-1) and tail(-1) keep every traverser and skip(-1)
// keeps none.
#include <memory>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/map_steps/local_range_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/range_steps.hpp"

namespace knotwarden::traversal::compiler::internal {
namespace {

using step::PipelineEntry;

void append_range(Lowering& l, std::int64_t low, std::int64_t high) {
  l.append(PipelineEntry::make<step::FlatBarrierStep>(
      step::StepId::kRange, std::make_unique<step::RangeStep>(low, high)));
}

enum class Cut : std::uint8_t { kLimit, kSkip, kTail };

void append_count(Lowering& l, Cut cut, std::uint64_t count);

void append_cut(Lowering& l, Cut cut, std::int64_t n) {
  if (n < 0) {
    if (cut == Cut::kLimit) {
      append_range(l, 0, n);
    } else {
      append_range(l, n, -1);
    }
    return;
  }
  append_count(l, cut, static_cast<std::uint64_t>(n));
}

void append_count(Lowering& l, Cut cut, std::uint64_t count) {
  switch (cut) {
    case Cut::kLimit:
      l.append(PipelineEntry::make<step::FlatBarrierStep>(
          step::StepId::kLimit, std::make_unique<step::LimitStep>(count)));
      return;
    case Cut::kSkip:
      l.append(PipelineEntry::make<step::FlatBarrierStep>(step::StepId::kSkip,
                                                          std::make_unique<step::SkipStep>(count)));
      return;
    case Cut::kTail:
      l.append(PipelineEntry::make<step::FlatBarrierStep>(step::StepId::kTail,
                                                          std::make_unique<step::TailStep>(count)));
      return;
  }
}

// The Scope.local forms slice the collection inside each traverser; their
// counts are checked per traverser, as given.
void append_local(Lowering& l, step::LocalRangeStep::Kind kind, std::int64_t first,
                  std::int64_t second) {
  static constexpr step::StepId kIds[] = {step::StepId::kLimit, step::StepId::kSkip,
                                          step::StepId::kTail, step::StepId::kRange};
  l.append(PipelineEntry::make<step::MapStep>(
      kIds[static_cast<std::size_t>(kind)],
      std::make_unique<step::LocalRangeStep>(kind, first, second)));
}

template <Cut kCut>
Status lower_cut(Lowering& l, const StepCall& call) {
  const RangeArgs& args = call.args<RangeArgs>();
  if (args.scope == Scope::kLocal) {
    constexpr step::LocalRangeStep::Kind kKind = kCut == Cut::kLimit ? step::LocalRangeStep::Kind::kLimit
                                                 : kCut == Cut::kSkip ? step::LocalRangeStep::Kind::kSkip
                                                                      : step::LocalRangeStep::Kind::kTail;
    append_local(l, kKind, args.low, -1);
    return {};
  }
  append_cut(l, kCut, args.low);
  return {};
}

template <Cut kCut>
Status lower_unscoped_cut(Lowering& l, const StepCall& call) {
  append_count(l, kCut, static_cast<std::uint64_t>(call.args<RangeArgs>().low));
  return {};
}

Status lower_range(Lowering& l, const StepCall& call) {
  const RangeArgs& args = call.args<RangeArgs>();
  if (args.scope == Scope::kLocal) {
    append_local(l, step::LocalRangeStep::Kind::kRange, args.low, args.high.value_or(-1));
    return {};
  }
  append_range(l, args.low, args.high.value_or(-1));
  return {};
}

constexpr LoweringRow kRangeRows[] = {
    {StepCallKind::kLimitScope, lower_cut<Cut::kLimit>},
    {StepCallKind::kSkipScope, lower_cut<Cut::kSkip>},
    {StepCallKind::kTailScope, lower_cut<Cut::kTail>},
    {StepCallKind::kRangeScope, lower_range},
    {StepCallKind::kLimit, lower_unscoped_cut<Cut::kLimit>},
    {StepCallKind::kSkip, lower_unscoped_cut<Cut::kSkip>},
    {StepCallKind::kTail, lower_unscoped_cut<Cut::kTail>},
    {StepCallKind::kRange, lower_range},
};

}  // namespace

std::span<const LoweringRow> range_lowerings() { return kRangeRows; }

}  // namespace knotwarden::traversal::compiler::internal
