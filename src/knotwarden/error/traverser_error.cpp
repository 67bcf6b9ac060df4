#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden {

Error::Error(std::unique_ptr<error::TraverserError> rec) : rec_(std::move(rec)) {}
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

}  // namespace knotwarden
