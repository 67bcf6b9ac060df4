// SharedView: reading a script value through the shared cells around it.
// A value captured by a closure or held by several variables sits in a
// shared cell (possibly a cell inside a cell); every reader of the script
// layer tests and copies the value inside instead. The view takes a read
// borrow on each cell on the way in and gives them back when it ends, so no
// writer can enter meanwhile; a cell that a writer holds stops the walk and
// the view is empty: such a value counts as a value of no accepted kind.
//
// Single-threaded like every engine value; the viewed value must outlive
// the view, and the view must end before the value is changed or moved.
#pragma once

#include <memory>
#include <vector>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::script {

class SharedView {
 public:
  explicit SharedView(const engine::Dynamic& v);
  ~SharedView();
  SharedView(const SharedView&) = delete;
  SharedView& operator=(const SharedView&) = delete;

  // The value behind every cell; null when a writer holds one of them.
  const engine::Dynamic* get() const { return value_; }
  bool readable() const { return value_ != nullptr; }
  engine::DynamicTag tag() const { return value_ != nullptr ? value_->tag() : engine::DynamicTag::Shared; }
  bool is(engine::DynamicTag t) const { return value_ != nullptr && value_->tag() == t; }
  // The held data when the value is a custom value of type T.
  template <class T>
  const T* custom() const {
    return value_ != nullptr ? engine::custom_data<T>(*value_) : nullptr;
  }

 private:
  const engine::Dynamic* value_ = nullptr;
  base::SmallVector<engine::SharedCell*, 2> cells_;
};

// The cells a walk over nested values enters, each held read-borrowed until
// the walk ends, as the walk keeps pointers into them.
class SharedWalk {
 public:
  // The value behind the cells around `v` (`v` itself when it is not
  // shared); null when a writer holds one of them.
  const engine::Dynamic* enter(const engine::Dynamic& v) {
    if (v.tag() != engine::DynamicTag::Shared) return &v;
    views_.push_back(std::make_unique<SharedView>(v));
    return views_.back()->get();
  }

 private:
  std::vector<std::unique_ptr<SharedView>> views_;
};

// Whether the value (through readable cells) is a custom value of type T.
template <class T>
bool holds_custom(const engine::Dynamic& v) {
  return SharedView(v).custom<T>() != nullptr;
}

}  // namespace knotwarden::script
