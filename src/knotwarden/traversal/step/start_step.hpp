// StartStep: the interface of the two start steps, v() and e(), the only
// steps of family Start. Both hold a StartState that the optimizer rewrites
// (folding has_id, has_label, has(key, value), count() and
// group_count().by(T.label) into it) and that the executor reads to produce
// the first batch from the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "knotwarden/traversal/step/step.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

enum class StartKind : std::uint8_t { kVertices = 0, kEdges = 1 };

// One has(key, value) condition folded into a start.
struct PropertyFilter {
  value::Value value;
  value::ShortString key;
};

struct StartState {
  std::vector<PropertyFilter> property_filters;
  std::optional<std::vector<value::ShortString>> ids;
  // The ids came from has_id filters over a whole-table start: the elements
  // come in table order, as the scan they replace gave them, not in the
  // order the ids were written.
  bool ids_in_table_order = false;
  std::optional<std::vector<value::ShortString>> labels;
  bool count_only = false;
  bool group_count_by_label = false;
};

class StartStep : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kStart;

  virtual StartKind start_kind() const = 0;
  virtual const StartState& start_state() const = 0;
  virtual StartState& mutable_start_state() = 0;

  const std::optional<std::vector<value::ShortString>>& labels() const {
    return start_state().labels;
  }
  void set_labels(std::optional<std::vector<value::ShortString>> labels) {
    mutable_start_state().labels = std::move(labels);
  }
  const std::optional<std::vector<value::ShortString>>& ids() const {
    return start_state().ids;
  }
  void set_ids(std::optional<std::vector<value::ShortString>> ids) {
    mutable_start_state().ids = std::move(ids);
  }
  std::span<const PropertyFilter> property_filters() const {
    return start_state().property_filters;
  }
  bool push_property_filter(PropertyFilter filter) {
    mutable_start_state().property_filters.push_back(std::move(filter));
    return true;
  }
  bool count_only() const { return start_state().count_only; }
  void set_count_only(bool v) { mutable_start_state().count_only = v; }
  bool group_count_by_label() const { return start_state().group_count_by_label; }
  void set_group_count_by_label(bool v) { mutable_start_state().group_count_by_label = v; }

  KW_STEP_FAMILY_CLONE(StartStep)
};

// Writes a start step's script form: name, "(", the id/label part, ")", one
// ".has(<key>, <value>)" per folded filter, then ".count()" or
// ".group_count().by(T.label)" for a folded count.
void write_start_step(std::string& out, std::string_view name, const StartState& state);

}  // namespace knotwarden::traversal::step
