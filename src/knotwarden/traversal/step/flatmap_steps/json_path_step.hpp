// json_path(text): each traverser yields the value its value holds at a JSON
// path (a computed value, a property's value, an element's property by the
// first name, a record's field, an object's member, an array's element), or
// nothing when the path leads nowhere. The path is parsed once when the step
// is built; a text that does not parse is kept with its message and fails
// every traverser that reaches the step. Immutable; clones share the path.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

class JsonPathStep final : public FlatMapStep {
 public:
  // Parses `text`; a refusal is kept for the run.
  explicit JsonPathStep(value::ShortString text);

  // json_path("$.a")
  void display(std::string& out) const override;
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  bool extends_path() const override { return true; }
  std::unique_ptr<FlatMapStep> clone() const override {
    return std::make_unique<JsonPathStep>(*this);
  }

 private:
  value::ShortString text_;
  value::JsonPathRef path_;             // null when the text did not parse
  std::optional<std::string> refusal_;  // the parser's message
};

}  // namespace knotwarden::traversal::step
