/*
 * Names actions and resources and writes a request as one line of text. AccessRequestBuf::text
 * puts the action before the text of its AccessResource, which visits the variant and leaves out
 * absent optional parts. AccessResource::kind links the variant to ResourceKind, the numbering
 * that permission masks use.
 */
#include "knotwarden/error/access_request.hpp"

#include <array>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/error/definition_error.hpp"
#include "knotwarden/error/internal/overloaded.hpp"
#include "knotwarden/error/internal/text.hpp"

namespace knotwarden::error {

using internal::cat;
using internal::json_string;

// The table follows the enumerator order; a value beyond it reads as "Custom".
std::string_view action_kind_name(ActionKind action) {
  static constexpr std::array<std::string_view, 6> kNames = {"Read",   "Create",  "Update",
                                                             "Delete", "Execute", "Custom"};
  const auto i = static_cast<std::size_t>(action);
  return i < kNames.size() ? kNames[i] : std::string_view("Custom");
}

std::string_view resource_kind_name(ResourceKind resource) {
  static constexpr std::array<std::string_view, 6> kNames = {"Data",   "Schema",     "File",
                                                             "Option", "Definition", "Custom"};
  const auto i = static_cast<std::size_t>(resource);
  return i < kNames.size() ? kNames[i] : std::string_view("Custom");
}

ResourceKind AccessResource::kind() const {
  // Indexed by variant position, which differs from the ResourceKind numbering: Definition is
  // alternative 2 but kind 4, File is 3 but kind 2. A cast of the index would pick the wrong
  // permission bit, so a change to the variant's order must be made here too.
  static constexpr std::array<ResourceKind, 6> kKinds = {
      ResourceKind::kData,   ResourceKind::kSchema, ResourceKind::kDefinition,
      ResourceKind::kFile,   ResourceKind::kOption, ResourceKind::kCustom};
  return kKinds[v.index()];
}

std::string AccessResource::text() const {
  // A file path may hold bytes that are not UTF-8, so it is made valid before json_string quotes
  // it.
  return std::visit(
      internal::Overloaded{
          [](const Data& d) {
            const std::string_view kind =
                d.element ? (*d.element == ElementKind::kEdge ? "edge" : "vertex") : "";
            // Both parts are tested first, since the single-part tests below would also match and
            // drop the other part.
            if (d.element && d.label) return cat("Data(", kind, " ", json_string(*d.label), ")");
            if (d.label) return cat("Data(", json_string(*d.label), ")");
            if (d.element) return cat("Data(", kind, ")");
            return std::string("Data");
          },
          [](const Schema&) { return std::string("Schema"); },
          [](const Definition& d) {
            if (d.kind && d.name) {
              return cat("Definition(", definition_kind_text(*d.kind), " ", json_string(*d.name),
                         ")");
            }
            if (d.name) return cat("Definition(", json_string(*d.name), ")");
            if (d.kind) return cat("Definition(", definition_kind_text(*d.kind), ")");
            return std::string("Definition");
          },
          [](const File& f) { return cat("File(", json_string(base::to_valid_utf8(f.path)), ")"); },
          [](const Option& o) { return cat("Option(", json_string(o.key), ")"); },
          [](const Custom& c) {
            // The kind is written bare and just the name is quoted, as in frob("x").
            if (c.name) return cat(c.kind, "(", json_string(*c.name), ")");
            return c.kind;
          },
      },
      v);
}

std::string AccessRequestBuf::text() const {
  // A view into custom_action, which outlives the cat call below. An empty custom_action leaves
  // the text starting with the space.
  const std::string_view action_text =
      action == ActionKind::kCustom ? std::string_view(custom_action) : action_kind_name(action);
  return cat(action_text, " ", resource.text());
}

}  // namespace knotwarden::error
