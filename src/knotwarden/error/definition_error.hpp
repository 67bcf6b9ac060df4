// DefinitionError: refusals of catalogue definitions (saved queries,
// property indexes, compression rules). Nested in GraphError's Definition.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/record_members.hpp"

namespace knotwarden::error {

class DefinitionError {
 public:
  struct InvalidName {
    std::string kind;
    std::string name;
    std::string reason;
  };
  struct InvalidFolder {
    std::string name;
    std::string folder;
    std::string reason;
  };
  struct InvalidField {
    std::string name;
    std::string field;
    std::string reason;
  };
  struct InvalidParameter {
    std::string parameter;
    std::string reason;
  };
  struct TooManyDefinitions {
    std::uint64_t limit = 0;
  };
  struct NotFound {
    std::string kind;
    std::string name;
  };
  struct Conflict {
    std::string name;
    std::string existing;
    std::string reason;
  };
  struct Malformed {
    std::string reason;
  };

  // Alternatives in tag order.
  using Variant = std::variant<InvalidName, InvalidFolder, InvalidField, InvalidParameter,
                               TooManyDefinitions, NotFound, Conflict, Malformed>;

  KW_ERROR_RECORD_MEMBERS(DefinitionError)
  ~DefinitionError();

  std::string message() const;

 private:
  Variant v_;
};

// The text of a definition kind number: "query", "property_index",
// "compression", or "kind {n}" for any other number.
std::string definition_kind_text(std::uint8_t kind);
inline std::string definition_kind_text(DefinitionKind kind) {
  return definition_kind_text(static_cast<std::uint8_t>(kind));
}

}  // namespace knotwarden::error
