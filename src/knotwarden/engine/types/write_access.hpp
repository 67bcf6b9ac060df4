// Write access to a value that is about to change in place (a variable, an
// assignment target, the target of a dot or index chain). A plain slot is
// written directly; a shared value is written inside its cell under the
// cell's writer mark, so that no reader or second writer works on it
// meanwhile. Single-threaded: the mark guards against the engine's own
// re-entry (a native callback changing a value that is being read).
#pragma once

#include <expected>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"

namespace knotwarden::engine {

// Holds the writer mark (and one owner) of a shared cell until it ends;
// for a plain slot it is only a reference. Move-only; the slot must
// outlive it.
class WriteAccess {
 public:
  explicit WriteAccess(Dynamic& slot) : target_(&slot) {}
  // Marks the cell of `handle` (a shared value, whose owner the access
  // keeps) as written.
  static WriteAccess for_cell(Dynamic handle);
  WriteAccess(WriteAccess&& o) noexcept;
  WriteAccess& operator=(WriteAccess&&) = delete;
  WriteAccess(const WriteAccess&) = delete;
  ~WriteAccess();

  Dynamic& value() const { return *target_; }
  bool is_shared() const { return handle_.tag() == DynamicTag::Shared; }

 private:
  WriteAccess() : target_(nullptr) {}
  Dynamic* target_;
  Dynamic handle_;  // the cell's extra owner while the mark is held
};

// ErrorDataRace ("Data race detected", no position) when the slot holds a
// shared cell that is being read or written elsewhere: a change of it, a
// write access or an assignment, must wait.
EngineResult<void> check_not_borrowed(const Dynamic& slot);

// The access, or ErrorDataRace ("Data race detected", no position) when
// the slot's cell is being read or written elsewhere; the cell is then left
// as it was.
EngineResult<WriteAccess> write_access_value(Dynamic& slot);

}  // namespace knotwarden::engine
