#include "knotwarden/script/dynamic/shared_view.hpp"

namespace knotwarden::script {

SharedView::SharedView(const engine::Dynamic& v) {
  const engine::Dynamic* at = &v;
  while (at->tag() == engine::DynamicTag::Shared) {
    // The borrow counter is the cell's own bookkeeping: reading through a
    // const value still counts as a reader.
    auto* cell = const_cast<engine::SharedCell*>(&at->as_shared());
    if (cell->borrow < 0) return;
    ++cell->borrow;
    cells_.push_back(cell);
    at = &cell->value;
  }
  value_ = at;
}

SharedView::~SharedView() {
  for (std::size_t i = cells_.size(); i > 0; --i) --cells_[i - 1]->borrow;
}

}  // namespace knotwarden::script
