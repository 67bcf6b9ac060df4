// The one-to-one steps that read one thing of a traverser and put it in the
// traverser's place: label(), labels(), id(), key(), value(), constant() and
// sack(). Bulk, path and sack pass on unchanged.
//
// label(), labels() and id() copy nothing out of the graph: on a vertex or an
// edge they answer a property reference in token form under the key "label",
// "labels" or "id", which only the element's own fields resolve (a stored
// property of that name stays the business of values()). The text is read
// when a later step or the result conversion resolves the reference.
//
// Immutable step objects; run on the traversal's thread.
#pragma once

#include <memory>
#include <string>

#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

// label(): a vertex or an edge (live) as its "label" token; a property element
// (properties()) or a path property as its key. Anything else, a property
// value among them, is a cast error.
class LabelStep final : public MapStep {
 public:
  void display(std::string& out) const override { out += "label()"; }
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<LabelStep>(); }
};

// labels(): the "labels" token of a vertex or an edge, unchecked: a removed
// element fails when the reference is resolved.
class LabelsStep final : public MapStep {
 public:
  void display(std::string& out) const override { out += "labels()"; }
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<LabelsStep>(); }
};

// id(): the "id" token of a live vertex or edge. Properties have no id.
class IdStep final : public MapStep {
 public:
  void display(std::string& out) const override { out += "id()"; }
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<IdStep>(); }
};

// key(): the key of a vertex, edge or path property (either form, tokens too).
class KeyStep final : public MapStep {
 public:
  void display(std::string& out) const override { out += "key()"; }
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<KeyStep>(); }
};

// value(): the plain value of a vertex, edge or path property, resolved
// through the graph (tokens give the element's id, label or labels).
class ValueStep final : public MapStep {
 public:
  void display(std::string& out) const override { out += "value()"; }
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<ValueStep>(); }
};

// constant(v): v, converted anew for every traverser; never fails.
class ConstantStep final : public MapStep {
 public:
  explicit ConstantStep(value::Value v) : value_(std::move(v)) {}
  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<ConstantStep>(value_);
  }

 private:
  value::Value value_;
};

// loops() and loops(name): the count of the innermost running repeat(), or
// of the innermost one of that name (0 outside any loop; a name no enclosing
// repeat() carries is UnknownLoopName).
class LoopsStep final : public MapStep {
 public:
  explicit LoopsStep(std::shared_ptr<const std::string> name) : name_(std::move(name)) {}
  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<LoopsStep>(name_); }

 private:
  std::shared_ptr<const std::string> name_;  // shared by copies
};

// sack(): a copy of the traverser's sack value, null without one.
class SackStep final : public MapStep {
 public:
  void display(std::string& out) const override { out += "sack()"; }
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<SackStep>(); }
};

}  // namespace knotwarden::traversal::step
