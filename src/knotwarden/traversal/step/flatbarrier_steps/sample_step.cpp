#include "knotwarden/traversal/step/flatbarrier_steps/sample_step.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/distinct_key.hpp"
#include "knotwarden/traversal/random_draw.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/forms/text_form.hpp"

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

// The remaining mass (weight × units left) per item, summed in a Fenwick
// tree: the item a target mass falls in is found, and a drawn unit taken
// out, in O(log n).
class MassTree {
 public:
  explicit MassTree(const std::vector<double>& mass) : tree_(mass.size() + 1, 0.0) {
    for (std::size_t i = 1; i < tree_.size(); ++i) {
      tree_[i] += mass[i - 1];
      const std::size_t parent = i + (i & (~i + 1));
      if (parent < tree_.size()) tree_[parent] += tree_[i];
    }
  }
  double total() const {
    double sum = 0.0;
    for (std::size_t i = tree_.size() - 1; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }
  // The first item whose running mass is above `target`; the item count
  // when rounding leaves none.
  std::size_t find(double target) const {
    std::size_t at = 0;
    for (std::size_t step = std::bit_floor(tree_.size() - 1); step != 0; step >>= 1) {
      const std::size_t next = at + step;
      if (next < tree_.size() && tree_[next] <= target) {
        target -= tree_[next];
        at = next;
      }
    }
    return at;
  }
  void add(std::size_t item, double delta) {
    for (std::size_t i = item + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
  }

 private:
  std::vector<double> tree_;
};

// One unit at a time: a target below the remaining mass, and the item it
// falls in, as a scan of the items in order would find it.
Status draw_weighted_one_by_one(TraversalContext& ctx, const std::vector<std::uint64_t>& units,
                                const std::vector<double>& weights, std::uint64_t count,
                                std::vector<std::uint64_t>& drawn) {
  const std::size_t n = units.size();
  std::vector<double> mass(n);
  for (std::size_t i = 0; i < n; ++i) mass[i] = weights[i] * static_cast<double>(units[i]);
  MassTree tree(mass);
  base::ChaChaRng& rng = ctx.rng();
  for (std::uint64_t d = 0; d < count; ++d) {
    KW_TRY(ctx.tick());
    const double total = tree.total();
    if (!(total > 0.0)) break;
    std::size_t pick = tree.find(total * rng.next_double());
    if (pick >= n || !(mass[pick] > 0.0)) {
      // Rounding: the last item that still has mass.
      pick = n;
      for (std::size_t i = n; i-- > 0;) {
        if (mass[i] > 0.0) {
          pick = i;
          break;
        }
      }
      if (pick == n) break;
    }
    ++drawn[pick];
    const double left = weights[pick] * static_cast<double>(units[pick] - drawn[pick]);
    tree.add(pick, left - mass[pick]);
    mass[pick] = left;
  }
  return {};
}

// Draws of many units per item. Each unit gets an exponential waiting time
// of rate its weight, and the `count` units that arrive first are the
// sample: the same law as drawing one unit at a time in proportion to the
// weights of the units left. Per item only the number arrived by a time is
// needed, a binomial draw, and given the numbers at two times the number at
// a time between them is binomial too; so the time that splits off exactly
// `count` units is narrowed down until few units are undecided, and those
// few get their own arrival times.
class ArrivalSearch {
 public:
  ArrivalSearch(const std::vector<std::uint64_t>& units, const std::vector<double>& weights,
                std::uint64_t count)
      : weights_(weights), lo_(units.size(), 0), hi_(units), count_(count) {
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (!(weights[i] > 0.0)) hi_[i] = 0;  // never arrives
    }
  }

  Result<std::vector<std::uint64_t>> run(TraversalContext& ctx) {
    base::ChaChaRng& rng = ctx.rng();
    for (;;) {
      KW_TRY(ctx.tick());
      const std::uint64_t below = sum(lo_);
      const std::uint64_t above = sum(hi_);
      if (below == count_) return lo_;
      if (above <= count_) return hi_;  // a short total: every weighted unit
      if (above - below <= kFewUnits) return settle(rng, count_ - below);
      const double mid = probe_time();
      if (!(mid > t_lo_ && mid < t_hi_)) {
        // No time lies between the two: within so short a span each
        // undecided unit is as likely as any other to come first.
        std::vector<std::uint64_t> undecided(lo_.size());
        for (std::size_t i = 0; i < lo_.size(); ++i) undecided[i] = hi_[i] - lo_[i];
        KW_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> first,
                            sample_distinct_units(ctx, undecided, count_ - below));
        for (std::size_t i = 0; i < lo_.size(); ++i) lo_[i] += first[i];
        return lo_;
      }
      std::vector<std::uint64_t> at(lo_.size());
      for (std::size_t i = 0; i < at.size(); ++i) {
        KW_TRY(ctx.tick());
        at[i] = lo_[i] + binomial_draw(rng, hi_[i] - lo_[i], share(i, mid));
      }
      if (sum(at) >= count_) {
        hi_ = std::move(at);
        t_hi_ = mid;
      } else {
        lo_ = std::move(at);
        t_lo_ = mid;
      }
    }
  }

 private:
  static constexpr std::uint64_t kFewUnits = 4096;

  static std::uint64_t sum(const std::vector<std::uint64_t>& v) {
    std::uint64_t s = 0;
    for (const std::uint64_t x : v) s += x;
    return s;
  }
  // The chance that a unit of item i undecided between t_lo and t_hi has
  // arrived by t. The waiting times are memoryless, so the start cancels.
  double share(std::size_t i, double t) const {
    const double w = weights_[i];
    const double upto = -std::expm1(-w * (t - t_lo_));
    if (std::isinf(t_hi_)) return upto;
    return upto / -std::expm1(-w * (t_hi_ - t_lo_));
  }
  double expected(double t) const {
    double e = 0.0;
    for (std::size_t i = 0; i < lo_.size(); ++i) {
      e += static_cast<double>(lo_[i]);
      if (hi_[i] != lo_[i]) e += static_cast<double>(hi_[i] - lo_[i]) * share(i, t);
    }
    return e;
  }
  // The time by which `count` units are expected to have arrived, found by
  // bisection on that expectation.
  double probe_time() const {
    const double want = static_cast<double>(count_);
    double lo = t_lo_;
    double hi = t_hi_;
    if (std::isinf(hi)) {
      double rate = 0.0;
      for (std::size_t i = 0; i < lo_.size(); ++i) {
        rate += weights_[i] * static_cast<double>(hi_[i] - lo_[i]);
      }
      double step = (want - static_cast<double>(sum(lo_))) / rate;
      if (!(step > 0.0) || std::isinf(step)) step = 1.0;
      hi = t_lo_ + step;
      for (int i = 0; i < 4096 && expected(hi) < want; ++i) {
        lo = hi;
        step *= 2.0;
        hi = t_lo_ + step;
      }
    }
    // Any time between the two splits them correctly; a closer guess only
    // saves rounds. Within a fraction of the count's spread is close enough.
    const double close = std::max(1.0, std::sqrt(static_cast<double>(sum(hi_) - sum(lo_))) / 4.0);
    for (int i = 0; i < 64; ++i) {
      const double mid = lo + (hi - lo) / 2.0;
      if (!(mid > lo && mid < hi)) break;
      const double e = expected(mid);
      if (std::abs(e - want) <= close) return mid;
      (e < want ? lo : hi) = mid;
    }
    return lo + (hi - lo) / 2.0;
  }
  // Gives each undecided unit an arrival time between t_lo and t_hi and
  // takes the `need` earliest.
  std::vector<std::uint64_t> settle(base::ChaChaRng& rng, std::uint64_t need) {
    std::vector<std::pair<double, std::size_t>> arrivals;
    const double span = t_hi_ - t_lo_;
    for (std::size_t i = 0; i < lo_.size(); ++i) {
      const double w = weights_[i];
      const double reach = std::expm1(-w * span);  // -1 for an open end
      for (std::uint64_t k = lo_[i]; k < hi_[i]; ++k) {
        const double u = rng.next_double();
        // A span too short for the weight to show: the time is uniform in it.
        arrivals.emplace_back(reach == 0.0 ? u * span : -std::log1p(u * reach) / w, i);
      }
    }
    need = std::min<std::uint64_t>(need, arrivals.size());
    std::sort(arrivals.begin(), arrivals.end());
    for (std::uint64_t k = 0; k < need; ++k) ++lo_[arrivals[k].second];
    return lo_;
  }

  const std::vector<double>& weights_;
  std::vector<std::uint64_t> lo_;  // units arrived by t_lo
  std::vector<std::uint64_t> hi_;  // units arrived by t_hi
  double t_lo_ = 0.0;
  double t_hi_ = std::numeric_limits<double>::infinity();
  std::uint64_t count_;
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

Result<std::vector<std::uint64_t>> sample_weighted_units(TraversalContext& ctx,
                                                          const std::vector<std::uint64_t>& units,
                                                          const std::vector<double>& weights,
                                                          std::uint64_t count) {
  if (count > units.size()) return ArrivalSearch(units, weights, count).run(ctx);
  std::vector<std::uint64_t> drawn(units.size(), 0);
  KW_TRY(draw_weighted_one_by_one(ctx, units, weights, count, drawn));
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
      // A weight of 0 stays: it is never drawn, but a sample no smaller
      // than its input hands the input back as it is, without a draw.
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
    KW_ASSIGN_OR_RETURN(drawn, sample_weighted_units(ctx, units, weights, amount_));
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
