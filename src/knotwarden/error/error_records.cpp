// Copies, moves and destruction of the error records: defined here once so
// that units holding records do not each instantiate the variants' members.
#include <memory>
#include <type_traits>
#include <utility>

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

namespace {

// An assignment replaces the held alternative by the other's, moved in:
// std::variant's own assignments compile, for every alternative, an
// assignment beside a construction and a destruction, which made this file
// the slowest of the area to compile, and what they save (reusing the old
// alternative's buffers) matters little for an error. A copy is made before
// the old alternative goes and no alternative's move throws, so an
// assignment that fails (out of memory) leaves the record as it was.
template <class Variant>
void replace_variant(Variant& target, Variant&& source) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<Variant>);
  if (&target == &source) return;
  std::destroy_at(&target);
  std::construct_at(&target, std::move(source));
}

}  // namespace

#define KW_ERROR_RECORD_SPECIAL_MEMBERS_(C)                     \
  C::C(const C&) = default;                                     \
  C::C(C&&) noexcept = default;                                 \
  C& C::operator=(const C& other) {                             \
    if (this != &other) replace_variant(v_, Variant(other.v_)); \
    return *this;                                               \
  }                                                             \
  C& C::operator=(C&& other) noexcept {                         \
    replace_variant(v_, std::move(other.v_));                   \
    return *this;                                               \
  }                                                             \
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
