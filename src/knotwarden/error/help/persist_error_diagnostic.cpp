// The persistence error's diagnostic form as the help texts name it; the
// form itself is the common one of diagnostic.hpp.
#include "knotwarden/error/diagnostic.hpp"
#include "knotwarden/error/help_text.hpp"

namespace knotwarden::error {

std::string persist_error_diagnostic(const PersistError& error) { return diag(error); }

}  // namespace knotwarden::error
