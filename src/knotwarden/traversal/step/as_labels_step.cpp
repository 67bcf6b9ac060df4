#include "knotwarden/traversal/step/as_labels_step.hpp"

#include <algorithm>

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

namespace {

bool carries(const std::vector<value::ShortString>& labels, const value::ShortString& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

Status AsLabelsStep::apply_labels(TraversalContext& ctx, Traverser& t) const {
  const PathRequirement& need = ctx.path_requirement;
  if (need.mode == PathMode::kNone) {
    t.path = kNoPath;
    return {};
  }
  if (!labels_) return {};
  value::PathArena& arena = ctx.path_arena;

  if (need.mode == PathMode::kLabels) {
    const bool needed =
        need.labels && std::any_of(labels_->begin(), labels_->end(), [&](const auto& l) {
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
    KW_ASSIGN_OR_RETURN(const PathRef ref,
                        value::push_path_arena_entry(arena, kNoPath, t.value, labels_));
    t.path = ref;
    return {};
  }
  const value::PathEntry& newest = arena.entry(t.path);
  value::PathLabels merged = labels_;
  if (newest.labels) {
    std::vector<value::ShortString> all = *newest.labels;
    for (const value::ShortString& l : *labels_) {
      if (!carries(all, l)) all.push_back(l);
    }
    merged = std::make_shared<const std::vector<value::ShortString>>(std::move(all));
  }
  KW_ASSIGN_OR_RETURN(const PathRef ref, value::push_path_arena_entry(arena, newest.previous,
                                                                      newest.value, std::move(merged)));
  t.path = ref;
  return {};
}

}  // namespace knotwarden::traversal::step
