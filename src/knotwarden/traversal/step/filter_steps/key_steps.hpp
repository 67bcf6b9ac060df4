// The has-steps about property keys: has(key) and has_not(key) with a plain
// name (PresenceStep, entries "has_property" and "has_not") keep a traverser
// whose current object has, or lacks, a property or member of that name,
// whatever its value; has_key(keys...) (HasKeyStep, entry "has_key") keeps
// a property whose own key is listed, and an element, record or object by
// its keys.
//
// A key is a plain name compared by its bytes: "a.b" names a property called
// a.b, never a path. Both steps are immutable once built and read the graph
// the run holds, in place.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/step_id.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

class PresenceStep final : public FilterStep {
 public:

  // `present`: keep what has the key (has), else what lacks it (has_not).
  PresenceStep(std::string key, bool present) : key_(std::move(key)), present_(present) {}

  // has("<key>") or has_not("<key>")
  void display(std::string& out) const override;
  // has_not keeps exactly what has drops and fails where has fails.
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<PresenceStep>(*this);
  }
  bool may_fail_on_elements() const override { return false; }
  bool tests_vertex_record() const override { return true; }
  Result<bool> test_vertex_record(const graph::VertexRecord& rec) const override;
  bool tests_edge_record() const override { return true; }
  Result<bool> test_edge_record(const graph::TraversalGraph& g, const graph::EdgeRecord& rec) const override;

  const std::string& key() const { return key_; }
  StepId step_id() const { return present_ ? StepId::kHasProperty : StepId::kHasNot; }
  std::string_view entry_name() const { return step_id_name(step_id()); }

 private:
  std::string key_;
  bool present_;
};

class HasKeyStep final : public FilterStep {
 public:
  static constexpr std::string_view kEntryName = "has_key";

  explicit HasKeyStep(std::vector<value::ShortString> keys) : keys_(std::move(keys)) {}

  // has_key("a", "b"), at most 16 keys written.
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::unique_ptr<FilterStep> clone() const override { return std::make_unique<HasKeyStep>(*this); }
  bool may_fail_on_elements() const override { return false; }

  const std::vector<value::ShortString>& keys() const { return keys_; }

 private:
  bool listed(std::string_view key) const;

  std::vector<value::ShortString> keys_;
};

}  // namespace knotwarden::traversal::step
