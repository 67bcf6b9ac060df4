/*
 * Builds a Record from each traverser by projecting it once per key. The constructor freezes the
 * keys in a shared list, accept_by collects the modulators, and map_one fills the values,
 * switching to a private key list as soon as one projection comes back empty.
 */
#include "knotwarden/traversal/step/map_steps/project_step.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::step {

using value::TraverserValue;

ProjectStep::ProjectStep(std::optional<std::vector<value::ShortString>> keys) {
  // A missing key list leaves the pointer null, while an empty one is stored as such; map_one
  // refuses both.
  if (keys) record_keys_ = std::make_shared<const value::RecordKeys>(std::move(*keys));
}

void ProjectStep::display(std::string& out) const {
  out += "project(";
  if (record_keys_) out += value::render_str_list(*record_keys_, record_keys_->size());
  out += ')';
  bys_.display(out);
}

ModulatorAnswer ProjectStep::accept_by(ByProjection projection, std::string_view) {
  bys_.accept(std::move(projection));
  return kTaken;
}

bool ProjectStep::may_fail_on_elements() const {
  return !record_keys_ || record_keys_->empty() || !bys_.reads_elements("project");
}

Result<Traverser> ProjectStep::map_one(TraversalContext& ctx, Traverser t) const {
  if (std::optional<Error> e = bys_.refusal("project")) return fail(std::move(*e));
  if (!record_keys_ || record_keys_->empty()) {
    return fail(error::box_value_error(error::ValueOpError::PropertyNotFound{"keys", "project"}));
  }
  const value::RecordKeys& keys = *record_keys_;
  value::TraverserValueList values;
  values.reserve(keys.size());
  // Built from the first key left out on: the keys that got a value.
  std::optional<value::RecordKeys> kept;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::optional<TraverserValue> v;
    if (bys_.empty()) {
      // Copied, not moved, because the remaining keys need the same value.
      v = t.value;
    } else {
      KW_ASSIGN_OR_RETURN(v, project_by(ctx, *bys_.cycled(i), t));
    }
    if (!v) {
      // Keys and values must stay the same length. With keys a, b, c and nothing for b, kept
      // starts as [a] at i = 1, then gains c, matching the two values.
      if (!kept) kept.emplace(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (kept) kept->push_back(keys[i]);
    values.push_back(std::move(*v));
  }
  value::SharedRecordKeys shared =
      kept ? std::make_shared<const value::RecordKeys>(std::move(*kept)) : record_keys_;
  t.value = TraverserValue::record(std::move(shared), std::move(values));
  return t;
}

}  // namespace knotwarden::traversal::step
