// PathRequirement: how much of a traverser's path the steps after a given
// step will read. Path analysis gives one per pipeline entry; the executor
// publishes the current step's requirement in the run's context (its "path
// mode") and records paths by it: nothing under kNone, only labelled positions
// under kLabels (as() records them), every position under kWhole.
//
// A label set is immutable and shared by reference: union and subtraction
// hand back the existing list when nothing would change, so the common cases
// build no new list. Labels compare bytewise ("B" before "a", "ab" before
// "abc"). Plain values; nothing here fails, locks or touches the graph.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/value/short_string.hpp"

namespace knotwarden::value {
class Predicate;
}  // namespace knotwarden::value

namespace knotwarden::traversal {

// The tag values are fixed (0 none, 1 labels, 2 full); the strength order
// None < Labels < Full follows them.
enum class PathMode : std::uint8_t { kNone = 0, kLabels = 1, kWhole = 2 };

// Sorted bytewise, no repeats, never changed once built.
using LabelSet = std::shared_ptr<const std::vector<value::ShortString>>;

struct PathRequirement {
  PathMode mode = PathMode::kNone;
  // Only for kLabels, and then never empty.
  LabelSet labels;

  static PathRequirement none() { return {}; }
  static PathRequirement whole() { return {PathMode::kWhole, nullptr}; }
  // Sorts and removes repeats; an empty list gives none().
  static PathRequirement of_labels(std::vector<value::ShortString> labels);

  std::span<const value::ShortString> label_list() const {
    return labels ? std::span<const value::ShortString>(*labels)
                  : std::span<const value::ShortString>();
  }

  // Same tag and, for kLabels, the same labels.
  friend bool operator==(const PathRequirement& a, const PathRequirement& b);
};

// "none", "full" or "labels(a,b)".
std::string path_requirement_text(const PathRequirement& r);

// The requirement that covers both: Full absorbs, None adds nothing, label
// sets unite (answering `a` itself when b adds no label).
PathRequirement union_path_requirements(PathRequirement a, const PathRequirement& b);
// Removes labels a step declares itself; answers `req` itself when none of
// them is required, None when nothing is left.
PathRequirement subtract_path_labels(PathRequirement req,
                                     std::span<const value::ShortString> labels);
// Binary search in a bytewise-sorted list.
bool sorted_names_contains(std::span<const value::ShortString> sorted, std::string_view label);
// True when one of `labels` is in the sorted list (an as() step under kLabels
// asks whether to record its labels at all).
bool any_label_required(std::span<const value::ShortString> sorted,
                        std::span<const value::ShortString> labels);
PathRequirement single_label_requirement(value::ShortString label);
// Sorted, without repeats, shared; may be empty (the known-label list of path
// analysis, never put inside a requirement).
LabelSet known_label_set(std::vector<value::ShortString> labels);

// What a predicate tested in label mode reads of the path: the string
// operands of its Eq .. Gte leaves (through Not, And and Or) as labels; none
// when it has none. Walked with an explicit stack: a predicate can be nested
// as deep as a script writes it.
PathRequirement mark_path_labels(const value::Predicate& predicate);
// How many comparison leaves of the tree name a label (a string operand);
// by() modulators of a where-predicate are dealt out by this numbering.
std::uint64_t count_label_operands(const value::Predicate& predicate);

}  // namespace knotwarden::traversal
