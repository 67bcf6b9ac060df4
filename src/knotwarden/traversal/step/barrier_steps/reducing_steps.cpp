/*
 * Reduces the numbers in a batch to their sum, minimum, maximum, mean or median. process() picks
 * the reducer by kind, and emit() wraps its answer in one traverser of bulk 1. Bulk is worked in
 * as a weight rather than by making copies, so large bulks cost no memory. A value that yields no
 * number is skipped, and a reducer left without a result makes the step emit nothing.
 */
#include "knotwarden/traversal/step/barrier_steps/reducing_steps.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/step/shared/reduce_accumulator.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::Number;
using value::Value;

// word() indexes this table with the numeric value of the kind, so the order here must follow the
// enumerators of ReducingStep::Kind.
constexpr std::string_view kWords[] = {"sum", "min", "max", "mean", "median"};

TraverserBatch emit(const TraversalContext& ctx, std::optional<Value> result) {
  TraverserBatch out;
  if (result) {
    out.push_back(Traverser{value::TraverserValue::computed(std::move(*result)), kNoPath, 1,
                            ctx.initial_sack});
  }
  return out;
}

Result<std::optional<Value>> reduce_sum(const TraversalContext& ctx, const TraverserBatch& in) {
  NumericState state;
  for (std::size_t i = 0; i < in.size(); ++i) {
    ctx.prefetch_ahead(in, i);
    const Traverser& t = in[i];
    KW_ASSIGN_OR_RETURN(std::optional<Number> n, traverser_number(ctx.graph, t.value, &ctx.columns));
    if (!n) continue;
    // One scaled addition replaces repeated ones: 5 with bulk 3 adds 15.
    KW_ASSIGN_OR_RETURN(const Number scaled, scale_by_bulk(*n, t.bulk, "sum"));
    KW_TRY(add_to_numeric_accumulator(state, scaled, Reducer::kSum, "sum"));
  }
  return state.result();
}

// Keeps a weighted total and a count: 2 with bulk 3 and 6 with bulk 1 give 12 / 4 = 3.0. The
// result is a float even for integer input.
Result<std::optional<Value>> reduce_mean(const TraversalContext& ctx, const TraverserBatch& in) {
  double total = 0.0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    ctx.prefetch_ahead(in, i);
    const Traverser& t = in[i];
    KW_ASSIGN_OR_RETURN(std::optional<Number> n, traverser_number(ctx.graph, t.value, &ctx.columns));
    if (!n) continue;
    if (__builtin_add_overflow(count, t.bulk, &count)) {
      return fail(error::bulk_overflow_error("mean"));
    }
    total += static_cast<double>(t.bulk) * n->to_double();
  }
  // Covers an empty batch, one without numbers and one whose bulks are all 0, and prevents a
  // division by zero.
  if (count == 0) return std::optional<Value>();
  return std::optional<Value>(Value::float64(positive_zero(total / static_cast<double>(count))));
}

// The IEEE 754 total order as an unsigned key: negative NaNs first, then
// -inf .. -0.0, +0.0 .. +inf, then positive NaNs.
std::uint64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  // Negative doubles grow in magnitude as their bits grow, so inverting the bits reverses their
  // order and clears the top bit. Setting that bit for the others puts them above: -0.0 becomes
  // 0x7FFF...F and +0.0 becomes 0x8000...0, its direct neighbour.
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// One number and how many times it occurs in the imagined expanded list.
struct Weighted {
  double value;
  std::uint64_t weight;
};

// The value at rank r (from 0) of the sorted, weighted list.
double at_rank(const std::vector<Weighted>& sorted, std::uint64_t r) {
  std::uint64_t running = 0;
  for (const Weighted& w : sorted) {
    running += w.weight;  // cannot wrap: the total fitted
    // With weights 2 and 3, ranks 0 and 1 fall in the first entry and ranks 2 to 4 in the second.
    // An entry of weight 0 does not raise the running sum and is never chosen.
    if (running > r) return w.value;
  }
  return sorted.back().value;
}

// Finds the middle of the list the bulks describe without building it: sort the distinct entries,
// then walk their weights to the wanted rank.
Result<std::optional<Value>> reduce_median(const TraversalContext& ctx,
                                           const TraverserBatch& in) {
  std::vector<Weighted> pairs;
  pairs.reserve(in.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    ctx.prefetch_ahead(in, i);
    const Traverser& t = in[i];
    KW_ASSIGN_OR_RETURN(std::optional<Number> n, traverser_number(ctx.graph, t.value, &ctx.columns));
    if (!n) continue;
    if (__builtin_add_overflow(total, t.bulk, &total)) {
      return fail(error::bulk_overflow_error("median"));
    }
    pairs.push_back({n->to_double(), t.bulk});
  }
  if (pairs.empty() || total == 0) return std::optional<Value>();
  // Plain < on doubles is no strict weak ordering once a NaN is present, which std::sort requires;
  // the integer keys always are.
  const auto less = [](const Weighted& a, const Weighted& b) {
    return total_order_key(a.value) < total_order_key(b.value);
  };
  // Short lists use an insertion sort. Both branches give the same median, because entries with
  // equal keys have identical bits.
  if (pairs.size() <= 20) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(pairs[j], pairs[j - 1]); --j) {
        std::swap(pairs[j], pairs[j - 1]);
      }
    }
  } else {
    std::sort(pairs.begin(), pairs.end(), less);
  }
  // An odd total has one middle rank; an even one averages two. For 1 and 5 with bulk 2 each, the
  // total is 4 and ranks 1 and 2 give (1 + 5) * 0.5 = 3.
  const double m = total % 2 == 1
                       ? at_rank(pairs, (total - 1) / 2)
                       : (at_rank(pairs, total / 2 - 1) + at_rank(pairs, total / 2)) * 0.5;
  return std::optional<Value>(Value::float64(positive_zero(m)));
}

Result<std::optional<Value>> reduce_extreme(const TraversalContext& ctx, const TraverserBatch& in,
                                            bool is_max) {
  ExtremeAccumulator acc(is_max);
  for (std::size_t i = 0; i < in.size(); ++i) {
    ctx.prefetch_ahead(in, i);
    // The bulk is not passed on, since repeating a value does not change the smallest or largest.
    KW_TRY(acc.add_traverser_value(ctx.graph, in[i].value, &ctx.columns));
  }
  return std::move(acc).finish();
}

}  // namespace

std::string_view ReducingStep::word() const { return kWords[static_cast<std::size_t>(kind_)]; }

void ReducingStep::display(std::string& out) const {
  out += word();
  out += "()";
}

Result<TraverserBatch> ReducingStep::process(TraversalContext& ctx, TraverserBatch input) const {
  Result<std::optional<Value>> r = std::optional<Value>();
  switch (kind_) {
    case Kind::kSum: r = reduce_sum(ctx, input); break;
    case Kind::kMin: r = reduce_extreme(ctx, input, false); break;
    case Kind::kMax: r = reduce_extreme(ctx, input, true); break;
    case Kind::kMean: r = reduce_mean(ctx, input); break;
    case Kind::kMedian: r = reduce_median(ctx, input); break;
  }
  if (!r) return fail(std::move(r.error()));
  return emit(ctx, std::move(*r));
}

}  // namespace knotwarden::traversal::step
