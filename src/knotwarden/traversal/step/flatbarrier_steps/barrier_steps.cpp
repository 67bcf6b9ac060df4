#include "knotwarden/traversal/step/flatbarrier_steps/barrier_steps.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "knotwarden/error/script_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/internal/saturating.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {
namespace {

constexpr std::string_view kNormSack = "normSack";

using internal::sat_add;
using internal::sat_mul;

Error norm_sack_error(std::string left, std::string right, error::OperatorFailure kind) {
  return error::box_value_error(error::ValueOpError::OperatorFailed{
      kNormSack, std::move(kind), std::move(left), std::move(right)});
}

// Rescales the numeric sacks of a merged batch so that they, weighted by
// bulk, sum to 1 (each sack weighted by its bulk already when a sack merge
// operator summed the merged sacks). Null sacks are skipped; any other sack
// fails, leaving every sack as it was. The sum is not checked: a sum of 0
// gives infinities (NaN for a zero sack), a float division's answers.
Status normalise_sacks(TraversalContext& ctx, TraverserBatch& batch) {
  double sum = 0.0;
  bool numeric = false;
  for (const Traverser& t : batch) {
    KW_TRY(ctx.tick());
    const value::Value& sack = ctx.sack_arena.get(t.sack);
    if (sack.is_null()) continue;
    const value::Number* n = sack.as_number();
    if (n == nullptr) {
      return fail(norm_sack_error(std::string(value::value_kind_name(sack)),
                                  "the sum of the sacks (float64)",
                                  {error::OperatorFailure::IncompatibleOperands{"number"}}));
    }
    sum += n->to_double() * static_cast<double>(t.bulk);
    numeric = true;
  }
  if (!numeric) return {};
  const bool weighted = ctx.sack_merge_operator.has_value();
  for (Traverser& t : batch) {
    KW_TRY(ctx.tick());
    const value::Value& sack = ctx.sack_arena.get(t.sack);
    const value::Number* n = sack.as_number();
    if (n == nullptr) continue;
    const double v = n->to_double();
    double scaled = weighted ? v * static_cast<double>(t.bulk) / sum : v / sum;
    if (scaled == 0.0) scaled = 0.0;  // a negative zero becomes +0.0
    KW_ASSIGN_OR_RETURN(t.sack, ctx.sack_arena.physical_value_of(value::Value::float64(scaled)));
  }
  return {};
}

// Only keys that are cheap to hash and compare take part in the estimate.
bool cheap_key(const value::TraverserValue& v) { return is_mergeable(v); }

// The estimate table of one lazy-barrier call: room for every sampled key
// without growing.
class EstimateTable {
 public:
  static constexpr std::size_t kSlots = 8192;

  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index_plus_one = 0;  // 0: empty; else the first holder's index
    bool estimated = false;
    std::uint64_t per_unit = 0;
  };

  EstimateTable() : slots_(kSlots) {}

  // The slot of an equal key, or null after inserting `index` as its holder.
  Slot* find_or_insert(const TraverserBatch& batch, std::size_t index) {
    const Traverser& t = batch[index];
    const BulkKey key{&t.value, t.path, t.sack};
    const std::uint64_t hash = hash_bulk_key(key);
    std::size_t pos = hash & (kSlots - 1);
    while (true) {
      Slot& s = slots_[pos];
      if (s.index_plus_one == 0) {
        s.hash = hash;
        s.index_plus_one = static_cast<std::uint32_t>(index + 1);
        return nullptr;
      }
      if (s.hash == hash) {
        const Traverser& o = batch[s.index_plus_one - 1];
        if (bulk_key_eq(key, BulkKey{&o.value, o.path, o.sack})) return &s;
      }
      pos = (pos + 1) & (kSlots - 1);
    }
  }

 private:
  std::vector<Slot> slots_;
};

}  // namespace

// ---- barrier() ---------------------------------------------------------------

void MergeBarrierStep::display(std::string& out) const {
  if (norm_sack_) {
    out += "barrier(Barrier.normSack)";
  } else if (size_) {
    out += "barrier(" + std::to_string(*size_) + ")";
  } else {
    out += "barrier()";
  }
}

Result<TraverserBatch> MergeBarrierStep::process(TraversalContext& ctx,
                                                 TraverserBatch input) const {
  if (size_ && *size_ == 0) {
    return fail(error::box_script_error(
        error::ScriptError::ArgumentMismatch{"barrier", "a maximum size of at least 1", "0"}));
  }
  KW_ASSIGN_OR_RETURN(BulkResult merged, bulk_traversers(ctx, std::move(input), "barrier", false));
  if (norm_sack_ && !merged.traversers.empty()) KW_TRY(normalise_sacks(ctx, merged.traversers));
  return std::move(merged.traversers);
}

// ---- discard() ---------------------------------------------------------------

Result<TraverserBatch> DiscardStep::process(TraversalContext&, TraverserBatch) const {
  return TraverserBatch{};
}

// ---- lazy_barrier() ----------------------------------------------------------

bool LazyBarrierStep::merging_pays(TraversalContext& ctx, const TraverserBatch& batch) const {
  EstimateTable table;
  std::uint64_t saved = 0;
  for (std::size_t i = 0; i < kSampleSize; ++i) {
    const Traverser& t = batch[i];
    if (!cheap_key(t.value)) continue;
    EstimateTable::Slot* seen = table.find_or_insert(batch, i);
    if (seen == nullptr) continue;
    if (!seen->estimated) {
      Result<std::uint64_t> count = held_step_->count_one(ctx, t);
      // A step that cannot estimate is merged in front of, not reported.
      if (!count) return true;
      seen->per_unit = *count / (t.bulk == 0 ? 1 : t.bulk);
      seen->estimated = true;
    }
    saved = sat_add(saved, sat_mul(seen->per_unit, t.bulk));
    if (saved >= kWorthwhileSaving) return true;
  }
  return false;
}

std::optional<bool> LazyBarrierStep::vertices_repeat(TraversalContext& ctx, const TraverserBatch& batch) const {
  if (ctx.graph == nullptr || batch.size() < kSampleSize) return std::nullopt;
  const std::uint32_t slots = ctx.graph->vertex_slot_count();
  // A batch that stands at far fewer vertices than the graph has is judged
  // by the sample: a bit per vertex would cost more than it saves.
  if (batch.size() < slots / 64) return std::nullopt;
  std::vector<std::uint64_t> seen((static_cast<std::size_t>(slots) + 63) / 64, 0);
  std::size_t repeats = 0;
  for (const Traverser& t : batch) {
    const value::VertexRef* v = t.value.as_vertex();
    if (v == nullptr || v->slot >= slots) return std::nullopt;
    std::uint64_t& word = seen[v->slot / 64];
    const std::uint64_t bit = std::uint64_t{1} << (v->slot % 64);
    if ((word & bit) != 0) ++repeats;
    word |= bit;
  }
  // Merging costs a table insert per traverser; each repeat it finds spares
  // the next step a whole adjacency walk.
  return repeats * kRepeatShare >= batch.size();
}

Result<TraverserBatch> LazyBarrierStep::process(TraversalContext& ctx,
                                                TraverserBatch input) const {
  if (!merge_traversers(ctx) || ctx.path_mode() == PathMode::kWhole) return input;
  // A batch of vertices is judged whole, by counting its repeated vertices;
  // any other batch by a sample of its head.
  const std::optional<bool> repeats = vertices_repeat(ctx, input);
  if (repeats && !*repeats) return input;
  if (!repeats && input.size() >= kSampleSize && !merging_pays(ctx, input)) return input;
  if (repeats) {
    KW_ASSIGN_OR_RETURN(std::optional<TraverserBatch> by_slot,
                        bulk_vertices_by_slot(ctx, input, "lazy_barrier", ctx.graph->vertex_slot_count()));
    if (by_slot) return std::move(*by_slot);
  }
  KW_ASSIGN_OR_RETURN(BulkResult merged,
                      bulk_traversers(ctx, std::move(input), "lazy_barrier", !repeats.has_value()));
  return std::move(merged.traversers);
}

}  // namespace knotwarden::traversal::step
