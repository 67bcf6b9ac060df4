// Access requests as the access policy judges them: an action on a resource.
// AccessRequestBuf is the owned request that a PermissionDenied error keeps;
// its text form ("Update Definition(query \"q\")") is quoted by the message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "knotwarden/base/tokens.hpp"

namespace knotwarden::error {

// Numbering matters: a policy's permission mask has bit action*6+resource.
enum class ActionKind : std::uint8_t { kRead, kCreate, kUpdate, kDelete, kExecute, kCustom };
enum class ResourceKind : std::uint8_t { kData, kSchema, kFile, kOption, kDefinition, kCustom };

// "Read", ..., "Execute"; for kCustom the caller's own text is used instead.
std::string_view action_kind_name(ActionKind action);
// "Data", "Schema", "File", "Option", "Definition", "Custom".
std::string_view resource_kind_name(ResourceKind resource);

struct AccessResource {
  struct Data {
    std::optional<ElementKind> element;
    std::optional<std::string> label;
  };
  struct Schema {};
  struct Definition {
    // Kind numbers other than the named ones are carried as they are.
    std::optional<std::uint8_t> kind;
    std::optional<std::string> name;
  };
  struct File {
    std::string path;
  };
  struct Option {
    std::string key;
  };
  struct Custom {
    std::string kind;
    std::optional<std::string> name;
  };
  // Alternatives in declaration order.
  std::variant<Data, Schema, Definition, File, Option, Custom> v;

  ResourceKind kind() const;
  // "Data(vertex \"person\")", "Definition(query \"q\")", "File(\"/x\")", ...
  std::string text() const;
};

struct AccessRequestBuf {
  ActionKind action = ActionKind::kRead;
  std::string custom_action;  // the action's text when action is kCustom
  AccessResource resource;

  // The action's text, one space, the resource's text.
  std::string text() const;
};

}  // namespace knotwarden::error
