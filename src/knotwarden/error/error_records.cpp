// Copies, moves and destruction of the error records: defined here once so
// that units holding records do not each instantiate the variants' members.
#include <memory>

#include "knotwarden/error/definition_error.hpp"
#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/graph_io_error.hpp"
#include "knotwarden/error/json_path_error.hpp"
#include "knotwarden/error/math_error.hpp"
#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/error/schema_error.hpp"
#include "knotwarden/error/script_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"

namespace knotwarden::error {

#define KW_ERROR_RECORD_SPECIAL_MEMBERS_(C)       \
  C::C(const C&) = default;                       \
  C::C(C&&) noexcept = default;                   \
  C& C::operator=(const C&) = default;            \
  C& C::operator=(C&&) noexcept = default;        \
  C::~C() = default;

KW_ERROR_RECORD_SPECIAL_MEMBERS_(ValueOpError)
KW_ERROR_RECORD_SPECIAL_MEMBERS_(GraphError)
KW_ERROR_RECORD_SPECIAL_MEMBERS_(GraphIoError)
KW_ERROR_RECORD_SPECIAL_MEMBERS_(ScriptError)
KW_ERROR_RECORD_SPECIAL_MEMBERS_(SchemaError)
KW_ERROR_RECORD_SPECIAL_MEMBERS_(PersistError)
KW_ERROR_RECORD_SPECIAL_MEMBERS_(MathError)
KW_ERROR_RECORD_SPECIAL_MEMBERS_(JsonPathError)
KW_ERROR_RECORD_SPECIAL_MEMBERS_(DefinitionError)
KW_ERROR_RECORD_SPECIAL_MEMBERS_(TraverserError)
#undef KW_ERROR_RECORD_SPECIAL_MEMBERS_

std::unique_ptr<ErrorCause> GraphError::clone_cause() const { return std::make_unique<GraphError>(*this); }
std::unique_ptr<ErrorCause> GraphIoError::clone_cause() const { return std::make_unique<GraphIoError>(*this); }
std::unique_ptr<ErrorCause> PersistError::clone_cause() const { return std::make_unique<PersistError>(*this); }
std::unique_ptr<ErrorCause> TraverserError::clone_cause() const { return std::make_unique<TraverserError>(*this); }

}  // namespace knotwarden::error
