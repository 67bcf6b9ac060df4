// The steps that build one string per traverser from several pieces:
// concat() appends texts and child traversals' first results to the
// incoming text, conjoin() joins the members of a list with a delimiter, and
// format() fills the "%{key}" placeholders of a template parsed once, when
// the step is built. The length of the string is checked against
// traversal.max_string_bytes before each piece is appended, so no step ever
// builds a string past it.
//
// Also element_text, the display text of any value ("v[1]", "e[7][1-knows->2]",
// "vp[name->marko]", a number's string cast) that conjoin() and format() use.
//
// One-to-one map steps (format() drops a traverser whose placeholder finds
// nothing); bulk, path and sack pass on. Immutable once built; owned by their
// PipelineEntry; run on the traversal's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/shared/projection_bys.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal::step {

// The display text of a value: elements and properties in their graph form,
// anything else resolved and cast to a string (a list or a map has no such
// cast and fails).
Result<std::string> element_text(const graph::TraversalGraph& g, const value::TraverserValue& v);

// The kind of a value as the list and string step errors name it: "null",
// the plain value's type name, "map" for records and objects, else the kind.
std::string value_kind_name(const graph::TraversalGraph& g, const value::TraverserValue& v);

// One argument of concat(), in call order.
struct ConcatArg {
  struct Null {};
  // A text, (), any other literal (refused when run), or a child traversal.
  std::variant<value::ShortString, Null, value::Value, ChildTraversal> arg;
};

class ConcatStep final : public MapStep {
 public:
  explicit ConcatStep(std::vector<ConcatArg> args) : args_(std::move(args)) {}
  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  bool may_drop() const override { return true; }
  // The first literal that is neither a text nor ().
  std::optional<Error> validate() const override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<ConcatStep>(*this); }

 private:
  std::vector<ConcatArg> args_;
};

class ConjoinStep final : public MapStep {
 public:
  explicit ConjoinStep(value::ShortString delimiter) : delimiter_(std::move(delimiter)) {}
  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  bool may_drop() const override { return true; }
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<ConjoinStep>(*this); }

 private:
  value::ShortString delimiter_;
};

// One part of a parsed format() template: literal text, or the key of a
// placeholder (possibly empty).
struct FormatPart {
  bool placeholder = false;
  std::string text;
};

// The parts of a template: "%{key}" up to the first "}" is a placeholder
// unless the "%{" follows a "%" or a line break or the end comes first (the
// text then stays literal, percent signs included). Never fails.
std::vector<FormatPart> parse_format_template(std::string_view text);

class FormatStep final : public MapStep {
 public:
  explicit FormatStep(std::string template_text);
  void display(std::string& out) const override;
  // A placeholder that finds nothing is a QueryExecution error here.
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  Result<std::optional<Traverser>> map_next(TraversalContext& ctx, Traverser t) const override;
  bool may_drop() const override { return true; }
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  std::vector<const ChildTraversal*> child_traversals() const override { return bys_.children(); }
  std::vector<ChildTraversal*> mutable_child_traversals() override { return bys_.mutable_children(); }
  // The placeholder keys other than "_" are path labels it may read.
  PathRequirement path_requirement() const override;
  PathRequirement analyze_child_paths(PathAnalysisState& state) override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<FormatStep>(*this); }

 private:
  std::string template_;
  std::vector<FormatPart> parts_;
  ProjectionBys bys_;
};

}  // namespace knotwarden::traversal::step
