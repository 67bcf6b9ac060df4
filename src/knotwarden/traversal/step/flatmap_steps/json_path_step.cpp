/*
 * Parses a JSON path once at construction and then swaps each traverser's value for what the path
 * finds in it. The constructor sets either path_ or refusal_, never both, and expand() relies on
 * that: it tests refusal_ first and only afterwards dereferences path_.
 */
#include "knotwarden/traversal/step/flatmap_steps/json_path_step.hpp"

#include "knotwarden/value/forms/script_form.hpp"

#include <vector>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

JsonPathStep::JsonPathStep(value::ShortString text) : text_(std::move(text)) {
  // The property-path parser wants a segment; "$" alone reads the value
  // itself here.
  if (text_.view() == "$") {
    // With no segments to follow, expand() needs no special case for the root path.
    path_ = std::make_shared<const value::JsonPath>(std::vector<value::JsonPathSegment>{});
    return;
  }
  std::expected<value::JsonPath, std::string> parsed = value::parse_json_path(text_);
  if (parsed) {
    path_ = std::make_shared<const value::JsonPath>(std::move(*parsed));
  } else {
    refusal_ = std::move(parsed.error());
  }
}

void JsonPathStep::display(std::string& out) const {
  out += "json_path(";
  value::write_script_string(out, text_);
  out += ")";
}

Status JsonPathStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  if (refusal_) {
    return fail(error::box_value_error(error::ValueOpError(
        error::ValueOpError::InvalidJsonPath{std::string(text_.view()), *refusal_})));
  }
  // A lookup error ends the call, while an empty result only drops this traverser.
  KW_ASSIGN_OR_RETURN(std::optional<value::TraverserValue> found,
                      graph::property_of_traverser_value(*ctx.graph, t.value, path_->segments()));
  if (!found) return {};
  // Only the value is replaced; the other fields of the traverser move on untouched.
  t.value = std::move(*found);
  out.push_back(std::move(t));
  return {};
}

}  // namespace knotwarden::traversal::step
