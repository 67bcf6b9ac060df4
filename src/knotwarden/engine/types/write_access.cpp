/*
 * Guards in-place changes of shared cells by holding the cell's borrow count at -1 for the life of
 * the access.
 */
#include "knotwarden/engine/types/write_access.hpp"

#include <utility>

namespace knotwarden::engine {

WriteAccess WriteAccess::for_cell(Dynamic handle) {
  WriteAccess access;
  access.handle_ = std::move(handle);
  SharedCell& cell = access.handle_.as_shared_mut();
  // Set without a look at the old count, so the caller must have found it at zero.
  cell.borrow = -1;
  access.target_ = &cell.value;
  return access;
}

WriteAccess::WriteAccess(WriteAccess&& o) noexcept : target_(o.target_), handle_(std::move(o.handle_)) {}

WriteAccess::~WriteAccess() {
  // Takes -1 back to 0 while handle_, destroyed after this body, still keeps the cell alive.
  if (is_shared()) ++handle_.as_shared_mut().borrow;
}

EngineResult<void> check_not_borrowed(const Dynamic& slot) {
  if (slot.tag() == DynamicTag::Shared && slot.as_shared().borrow != 0) {
    return std::unexpected(eval_error_with(EvalErrorKind::ErrorDataRace, ""));
  }
  return {};
}

EngineResult<WriteAccess> write_access_value(Dynamic& slot) {
  if (slot.tag() != DynamicTag::Shared) return WriteAccess(slot);
  // Comes before the copy below, so a refusal leaves the holders count unchanged.
  if (auto free = check_not_borrowed(slot); !free) return std::unexpected(std::move(free.error()));
  return WriteAccess::for_cell(Dynamic(slot));  // one more owner, held by the access
}

}  // namespace knotwarden::engine
