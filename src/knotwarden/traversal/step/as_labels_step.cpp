/*
 * Builds, prints and applies as(). Applying it follows the run's path mode: it clears the path,
 * adds a labelled position, or puts a relabelled copy in place of the newest one. Positions
 * already in the arena are not edited, and the traverser moves to a new one only after the push
 * has succeeded.
 */
#include "knotwarden/traversal/step/as_labels_step.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::step {

AsLabelsStep::AsLabelsStep(std::optional<std::vector<value::ShortString>> labels) {
  if (labels) labels_ = std::make_shared<const std::vector<value::ShortString>>(std::move(*labels));
}

void AsLabelsStep::display(std::string& out) const {
  out += "as(";
  if (labels_) out += value::render_str_list(*labels_, labels_->size());
  out += ')';
}

Status AsLabelsStep::apply_labels(TraversalContext& ctx, Traverser& t) const {
  const PathRequirement& need = ctx.path_requirement;
  if (need.mode == PathMode::kNone) {
    t.path = kNoPath;
    return {};
  }
  // Comes after the check for paths off, so as() without labels still clears the path in that
  // mode.
  if (!labels_) return {};
  value::PathArena& arena = ctx.path_arena;

  if (need.mode == PathMode::kLabels) {
    const bool needed =
        need.labels && std::any_of(labels_->begin(), labels_->end(), [&](const auto& l) {
          // The binary search relies on `need.labels` being sorted; the step's own labels may be
          // in any order.
          return std::binary_search(need.labels->begin(), need.labels->end(), l);
        });
    if (!needed) return {};
    KW_ASSIGN_OR_RETURN(const PathRef ref,
                        value::push_path_arena_entry(arena, t.path, t.value, labels_));
    t.path = ref;
    return {};
  }

  // Whole paths: the newest position already holds the current value.
  if (!arena.contains(t.path)) {
    // The traverser has no position yet, so its current value starts a new chain.
    KW_ASSIGN_OR_RETURN(const PathRef ref,
                        value::push_path_arena_entry(arena, kNoPath, t.value, labels_));
    t.path = ref;
    return {};
  }
  const value::PathEntry& newest = arena.entry(t.path);
  value::PathLabels merged = labels_;
  if (newest.labels) {
    std::vector<value::ShortString> all = *newest.labels;
    // A set of what the entry holds: a search of `all` per label would cost
    // labels^2 for as() with thousands. The views are of the two lists
    // that stay put, never of `all`, which grows.
    std::unordered_set<std::string_view> held;
    held.reserve(all.size() + labels_->size());
    for (const value::ShortString& l : *newest.labels) held.insert(l.view());
    for (const value::ShortString& l : *labels_) {
      // Keeps first arrivals in order: [a] followed by as("b", "a") gives [a, b].
      if (held.insert(l.view()).second) all.push_back(l);
    }
    merged = std::make_shared<const std::vector<value::ShortString>>(std::move(all));
  }
  // Linking to `newest.previous` and not to `t.path` makes the copy take the place of the newest
  // position, so the path does not grow by one for each as().
  KW_ASSIGN_OR_RETURN(const PathRef ref, value::push_path_arena_entry(arena, newest.previous,
                                                                      newest.value, std::move(merged)));
  t.path = ref;
  return {};
}

}  // namespace knotwarden::traversal::step
