// Result<T> and Error: how every fallible operation of the system answers.
// Error is one pointer wide and owns a heap TraverserError (defined in
// traverser_error.hpp), so a Result stays as small as its value. Failures
// travel as values; no exception crosses an area.
#pragma once

#include <expected>
#include <memory>
#include <utility>

#include "knotwarden/base/expected.hpp"

namespace knotwarden {

namespace error {
class TraverserError;
}  // namespace error

// Owning box around a TraverserError. Move-only; never empty once built by
// the error constructors (a moved-from Error may only be destroyed or assigned).
class [[nodiscard]] Error {
 public:
  explicit Error(std::unique_ptr<error::TraverserError> rec);
  Error(Error&&) noexcept;
  Error& operator=(Error&&) noexcept;
  ~Error();

  const error::TraverserError& get() const { return *rec_; }
  error::TraverserError& get() { return *rec_; }
  const error::TraverserError* operator->() const { return rec_.get(); }
  error::TraverserError* operator->() { return rec_.get(); }
  const error::TraverserError& operator*() const { return *rec_; }
  error::TraverserError& operator*() { return *rec_; }

  // Gives up ownership, for wrapping into an outer record.
  // Out of line so that code handling Results needs no complete TraverserError.
  std::unique_ptr<error::TraverserError> release() &&;

 private:
  std::unique_ptr<error::TraverserError> rec_;
};

// A Result that is dropped is a failure nobody saw, and a Result<bool> is
// never a condition: both come from base::Expected (see there, with the
// KW_TRY and KW_ASSIGN_OR_RETURN macros and their traps).
template <typename T>
using Result = base::Expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace knotwarden
