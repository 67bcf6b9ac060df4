#include "knotwarden/traversal/step/flatbarrier_steps/sample_step.hpp"

#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/distinct_key.hpp"
#include "knotwarden/traversal/random_draw.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/text_form.hpp"

namespace knotwarden::traversal::step {
namespace {

constexpr std::string_view kSampleName = "sample";

// A Fenwick tree of remaining units per item: a uniform unit position maps
// to its item in O(log n), and a drawn unit is taken out in O(log n).
class UnitTree {
 public:
  explicit UnitTree(const std::vector<std::uint64_t>& units) : tree_(units.size() + 1, 0) {
    for (std::size_t i = 0; i < units.size(); ++i) {
      tree_[i + 1] += units[i];
      const std::size_t parent = (i + 1) + ((i + 1) & (~(i + 1) + 1));
      if (parent < tree_.size()) tree_[parent] += tree_[i + 1];
    }
  }
  // The item holding unit `position` (0-based among the remaining units).
  std::size_t find(std::uint64_t position) const {
    std::size_t at = 0;
    for (std::size_t step = std::bit_floor(tree_.size() - 1); step != 0; step >>= 1) {
      const std::size_t next = at + step;
      if (next < tree_.size() && tree_[next] <= position) {
        position -= tree_[next];
        at = next;
      }
    }
    return at;  // 0-based item index
  }
  void take_one(std::size_t item) {
    for (std::size_t i = item + 1; i < tree_.size(); i += i & (~i + 1)) --tree_[i];
  }

 private:
  std::vector<std::uint64_t> tree_;
};

Error weight_error(const value::Value& v) {
  const std::string text = v.is_number() ? value::value_text(v) : value::value_type_name(v);
  return error::box_value_error(error::ValueOpError::SampleWeight{text});
}

}  // namespace

Result<std::vector<std::uint64_t>> sample_distinct_units(TraversalContext& ctx,
                                                          const std::vector<std::uint64_t>& units,
                                                          std::uint64_t count) {
  std::uint64_t total = 0;
  for (const std::uint64_t u : units) total += u;  // the caller checked the sum
  const bool keep_drawn = count <= total - count;
  const std::uint64_t draws = keep_drawn ? count : total - count;
  std::vector<std::uint64_t> drawn(units.size(), 0);
  if (draws > units.size()) {
    // More draws than items (merged bulks): each item's share at once, from
    // what the items after it hold, so the time follows the items.
    std::uint64_t remaining = total;
    std::uint64_t left = count;
    base::ChaChaRng& rng = ctx.rng();
    for (std::size_t i = 0; i < units.size() && left > 0; ++i) {
      KW_TRY(ctx.tick());
      remaining -= units[i];
      drawn[i] = hypergeometric_draw(rng, units[i], remaining, left);
      left -= drawn[i];
    }
    return drawn;
  }
  UnitTree tree(units);
  std::uint64_t remaining = total;
  base::ChaChaRng& rng = ctx.rng();
  for (std::uint64_t d = 0; d < draws; ++d) {
    KW_TRY(ctx.tick());
    const std::size_t item = tree.find(uniform_index(rng, remaining));
    tree.take_one(item);
    ++drawn[item];
    --remaining;
  }
  if (!keep_drawn) {
    for (std::size_t i = 0; i < units.size(); ++i) drawn[i] = units[i] - drawn[i];
  }
  return drawn;
}

void SampleStep::display(std::string& out) const {
  out += "sample(" + std::to_string(amount_) + ")";
  if (weight_) {
    out += ".by(";
    weight_->display(out);
    out += ')';
  }
}

ModulatorAnswer SampleStep::accept_by(ByProjection projection, std::string_view) {
  ++by_count_;
  if (!refusal_) {
    std::string_view reason = shared_by_refusal(projection);
    const ByProjection::Kind k = projection.kind();
    if (reason.empty() && (k == ByProjection::Kind::kOrder || k == ByProjection::Kind::kCount)) {
      reason =
          "an order or Count is not a weight; sample() weighs each traverser by a property, "
          "T.id/T.label or a traversal";
    } else if (reason.empty() && weight_) {
      reason = "sample() takes at most one by() modulator, the weight";
    }
    if (!reason.empty()) refusal_ = ByRefusal{by_count_, reason};
  }
  if (!weight_) weight_ = std::move(projection);
  return kTaken;
}

std::vector<const ChildTraversal*> SampleStep::child_traversals() const {
  if (weight_ && weight_->child() != nullptr) return {weight_->child()};
  return {};
}

std::vector<ChildTraversal*> SampleStep::mutable_child_traversals() {
  if (weight_ && weight_->mutable_child() != nullptr) return {weight_->mutable_child()};
  return {};
}

Result<TraverserBatch> SampleStep::process(TraversalContext& ctx, TraverserBatch input) const {
  if (refusal_) return fail(by_refusal_error(kSampleName, *refusal_));
  std::vector<double> weights;
  if (weight_) {
    weights.reserve(input.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
      KW_ASSIGN_OR_RETURN(std::optional<value::TraverserValue> w,
                          project_by(ctx, *weight_, input[i]));
      if (!w) continue;
      KW_ASSIGN_OR_RETURN(value::Value plain, resolve_traverser_value(run_graph(ctx), *w));
      const value::Number* n = plain.as_number();
      const double x = n != nullptr ? n->to_double() : -1.0;
      if (n == nullptr || !(x >= 0.0) || !std::isfinite(x)) return fail(weight_error(plain));
      weights.push_back(x);
      if (kept != i) input[kept] = std::move(input[i]);
      ++kept;
    }
    input.erase(input.begin() + static_cast<std::ptrdiff_t>(kept), input.end());
  }
  std::uint64_t total = 0;
  std::vector<std::uint64_t> units;
  units.reserve(input.size());
  for (const Traverser& t : input) {
    KW_ASSIGN_OR_RETURN(total, checked_bulk_add(total, t.bulk, kSampleName));
    units.push_back(t.bulk);
  }
  if (amount_ >= total) return input;

  std::vector<std::uint64_t> drawn;
  if (!weight_) {
    KW_ASSIGN_OR_RETURN(drawn, sample_distinct_units(ctx, units, amount_));
  } else {
    drawn.assign(input.size(), 0);
    base::ChaChaRng& rng = ctx.rng();
    for (std::uint64_t d = 0; d < amount_; ++d) {
      KW_TRY(ctx.tick());
      double mass = 0.0;
      for (std::size_t i = 0; i < units.size(); ++i) {
        mass += weights[i] * static_cast<double>(units[i] - drawn[i]);
      }
      if (!(mass > 0.0)) break;
      double target = mass * rng.next_double();
      std::optional<std::size_t> pick;
      std::optional<std::size_t> last;
      for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint64_t left = units[i] - drawn[i];
        if (left == 0 || !(weights[i] > 0.0)) continue;
        const double m = weights[i] * static_cast<double>(left);
        if (m > target) {
          pick = i;
          break;
        }
        target -= m;
        last = i;
      }
      if (!pick) pick = last;
      if (!pick) break;
      ++drawn[*pick];
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (drawn[i] == 0) continue;
    if (kept != i) input[kept] = std::move(input[i]);
    input[kept].bulk = drawn[i];
    ++kept;
  }
  input.erase(input.begin() + static_cast<std::ptrdiff_t>(kept), input.end());
  return input;
}

}  // namespace knotwarden::traversal::step
