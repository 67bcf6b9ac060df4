// The conversion steps cast, as_number, as_string and as_bool: one
// one-to-many step that turns each traverser's value into a plain value of
// its target (value_cast.hpp), or drops it (CastPolicy.Skip), or puts the
// policy's fallback in its place (CastPolicy.Default), or fails
// (CastPolicy.Error, and always for a target that names no conversion).
// as_string renders elements and property elements as their graph text;
// as_string(Scope.local) converts each element of a list. Bulk, path and
// sack pass on unchanged.
//
// Immutable step objects, owned by their PipelineEntry; run on the
// traversal's thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/value/cast_policy.hpp"
#include "knotwarden/value/property_type.hpp"

namespace knotwarden::traversal::step {

struct ConversionTarget {
  enum class Kind : std::uint8_t { kToType, kToNumber, kToInteger, kToBool, kUnsupported };
  Kind kind = Kind::kToNumber;
  value::PropertyType type;  // kToType
  // What the display shows of the target ("GType.LONG"), empty for none.
  std::string shown;
  // kUnsupported: the token's name in lower case ("list") and why.
  std::string unsupported;
  std::string_view reason;
};

// What tells the four conversion steps apart, one row for each in the
// lowering: the step's name, whether its display shows the target
// (cast(GType.LONG), as_number(GType.DOUBLE)), and whether a null fails
// the conversion (as_string and as_bool) or passes as it is (cast and
// as_number).
struct CastForm {
  std::string_view name;
  bool show_target = false;
  bool refuses_null = false;
};

class CastStep final : public FlatMapStep {
 public:
  CastStep(const CastForm& form, ConversionTarget target, value::CastPolicy policy, bool local);

  void display(std::string& out) const override { out += display_; }
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  // One per traverser unless the policy skips: a step that cannot drop is
  // not run before count(), so a value it would refuse is never met there.
  Result<std::uint64_t> count_one(TraversalContext& ctx, const Traverser& t) const override;
  bool extends_path() const override { return true; }
  std::unique_ptr<FlatMapStep> clone() const override { return std::make_unique<CastStep>(*this); }

 private:
  // The converted value, or none when the policy skips it.
  Result<std::optional<value::Value>> convert(TraversalContext& ctx, const value::TraverserValue& v) const;

  value::CastPolicy policy_;
  ConversionTarget target_;
  std::string display_;
  bool refuses_null_;
  bool local_;
};

}  // namespace knotwarden::traversal::step
