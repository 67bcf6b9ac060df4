/*
 * Implements the algebra of path requirements: building, comparing, uniting and subtracting them,
 * and deriving them from a predicate. Label lists are sorted and freed of repeats when they are
 * built, and the lookups, the union and the subtraction rely on that order for binary search. The
 * predicate functions share one tree walk, so the labels they collect and the operands they count
 * come from the same leaves.
 */
#include "knotwarden/traversal/path_requirement.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "knotwarden/value/predicate/predicate.hpp"

namespace knotwarden::traversal {
namespace {

// Bytewise: std::string_view compares through char_traits<char>, which
// compares as unsigned char.
bool label_less(const value::ShortString& a, const value::ShortString& b) {
  return a.view() < b.view();
}

// Sorting comes first because unique drops only neighbouring repeats: b, a, b becomes a, b, b and
// then a, b.
LabelSet sorted_set(std::vector<value::ShortString> v) {
  std::stable_sort(v.begin(), v.end(), label_less);
  v.erase(std::unique(v.begin(), v.end(),
                      [](const value::ShortString& a, const value::ShortString& b) {
                        return a.view() == b.view();
                      }),
          v.end());
  return std::make_shared<const std::vector<value::ShortString>>(std::move(v));
}

}  // namespace

PathRequirement PathRequirement::of_labels(std::vector<value::ShortString> labels) {
  // Keeps the rule that a kLabels requirement has at least one label.
  if (labels.empty()) return none();
  return {PathMode::kLabels, sorted_set(std::move(labels))};
}

bool operator==(const PathRequirement& a, const PathRequirement& b) {
  if (a.mode != b.mode) return false;
  // Outside kLabels the mode says everything, so the label lists are not looked at.
  if (a.mode != PathMode::kLabels) return true;
  const auto x = a.label_list();
  const auto y = b.label_list();
  // Compares contents, not pointers, so two lists built separately can be equal. Both are sorted,
  // so a walk in step is enough.
  return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                    [](const value::ShortString& p, const value::ShortString& q) {
                      return p.view() == q.view();
                    });
}

std::string path_requirement_text(const PathRequirement& r) {
  switch (r.mode) {
    case PathMode::kNone:
      return "none";
    case PathMode::kWhole:
      return "full";
    case PathMode::kLabels:
      break;
  }
  std::string out = "labels(";
  bool first = true;
  for (const value::ShortString& l : r.label_list()) {
    if (!first) out += ',';
    first = false;
    out += l.view();
  }
  out += ')';
  return out;
}

bool sorted_names_contains(std::span<const value::ShortString> sorted, std::string_view label) {
  const auto it = std::lower_bound(
      sorted.begin(), sorted.end(), label,
      [](const value::ShortString& a, std::string_view b) { return a.view() < b; });
  // lower_bound gives the first name not below the label, which may be the end or a greater name:
  // b looked up in a, c lands on c and is not found.
  return it != sorted.end() && it->view() == label;
}

bool any_label_required(std::span<const value::ShortString> sorted,
                        std::span<const value::ShortString> labels) {
  for (const value::ShortString& l : labels) {
    if (sorted_names_contains(sorted, l.view())) return true;
  }
  return false;
}

PathRequirement union_path_requirements(PathRequirement a, const PathRequirement& b) {
  if (a.mode == PathMode::kWhole || b.mode == PathMode::kWhole) return PathRequirement::whole();
  if (a.mode == PathMode::kNone) return b;
  if (b.mode == PathMode::kNone) return a;
  const auto bl = b.label_list();
  // Only this direction is checked. With a = {b} and b = {a, b} a new list is built, although it
  // equals b's.
  if (std::all_of(bl.begin(), bl.end(), [&](const value::ShortString& l) {
        return sorted_names_contains(a.label_list(), l.view());
      })) {
    return a;
  }
  std::vector<value::ShortString> merged(a.label_list().begin(), a.label_list().end());
  merged.insert(merged.end(), bl.begin(), bl.end());
  return {PathMode::kLabels, sorted_set(std::move(merged))};
}

PathRequirement subtract_path_labels(PathRequirement req,
                                     std::span<const value::ShortString> labels) {
  if (req.mode != PathMode::kLabels) return req;
  // Returns before anything is allocated, and keeps the shared list, when the step declares none
  // of the required labels.
  if (!any_label_required(req.label_list(), labels)) return req;
  // The step's labels sorted once: a scan of them per required label would
  // cost labels^2 for as() and select() with thousands.
  std::vector<std::string_view> removed;
  removed.reserve(labels.size());
  for (const value::ShortString& x : labels) removed.push_back(x.view());
  std::sort(removed.begin(), removed.end());
  std::vector<value::ShortString> kept;
  // Walks the required labels in order, so what is kept is still sorted and needs no second sort:
  // {a, b, c} less {b, x} gives {a, c}.
  for (const value::ShortString& l : req.label_list()) {
    if (!std::binary_search(removed.begin(), removed.end(), l.view())) kept.push_back(l);
  }
  if (kept.empty()) return PathRequirement::none();
  return {PathMode::kLabels,
          std::make_shared<const std::vector<value::ShortString>>(std::move(kept))};
}

PathRequirement single_label_requirement(value::ShortString label) {
  std::vector<value::ShortString> one;
  one.push_back(std::move(label));
  return {PathMode::kLabels, std::make_shared<const std::vector<value::ShortString>>(std::move(one))};
}

// Unlike of_labels, an empty input gives an empty list here, not a null pointer.
LabelSet known_label_set(std::vector<value::ShortString> labels) {
  return sorted_set(std::move(labels));
}

namespace {

// Calls `f` on every comparison leaf with a string operand, first operands
// before second ones; walked with an explicit stack.
template <typename F>
void each_label_leaf(const value::Predicate& root, F&& f) {
  using value::PredicateKind;
  std::vector<const value::Predicate*> stack{&root};
  while (!stack.empty()) {
    const value::Predicate& p = *stack.back();
    stack.pop_back();
    switch (p.kind()) {
      case PredicateKind::kNot:
        // A negated comparison still reads its label, so the negation itself is ignored.
        stack.push_back(&p.inner());
        break;
      case PredicateKind::kAnd:
      case PredicateKind::kOr:
        // The right side is pushed first so that the left one is popped and visited first. Callers
        // that number the leaves depend on this order.
        stack.push_back(&p.right());
        stack.push_back(&p.left());
        break;
      default:
        // Leaves that are no comparison, or whose operand is not a string, are passed over without
        // a call.
        if (value::is_comparison(p.kind())) {
          if (const value::ShortString* s = p.operand().as_string()) f(*s);
        }
        break;
    }
  }
}

}  // namespace

PathRequirement mark_path_labels(const value::Predicate& predicate) {
  // Starts as none, so the first label's requirement is taken as it is and later ones are united
  // with it.
  PathRequirement out;
  each_label_leaf(predicate, [&](const value::ShortString& label) {
    out = union_path_requirements(std::move(out), single_label_requirement(label));
  });
  return out;
}

std::uint64_t count_label_operands(const value::Predicate& predicate) {
  std::uint64_t n = 0;
  // Counts leaves, not distinct labels: an Or of two Eq leaves on "a" counts 2, while
  // mark_path_labels gives the single label a.
  each_label_leaf(predicate, [&](const value::ShortString&) { ++n; });
  return n;
}

}  // namespace knotwarden::traversal
