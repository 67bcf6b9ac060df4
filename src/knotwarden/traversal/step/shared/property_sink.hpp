// PropertySink: how a property() written after add_v or add_e reaches the
// element that step is creating, while the pipeline is built (the token
// properties) or optimized (constant properties folded in).
#pragma once

#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

class PropertySink {
 public:
  virtual ~PropertySink() = default;
  // Replaces the id given so far.
  virtual void set_id(value::ShortString id) = 0;
  // Replaces the labels by this one; false (label dropped) when the step's
  // label cannot be set this way (add_e, add_v with a label traversal).
  virtual bool set_label(value::ShortString label) = 0;
  // A new key goes last; a present key keeps its place and takes the value.
  virtual void add_property(value::ShortString key, value::Value v) = 0;

 protected:
  PropertySink() = default;
  PropertySink(const PropertySink&) = default;
  PropertySink& operator=(const PropertySink&) = default;
};

}  // namespace knotwarden::traversal::step
