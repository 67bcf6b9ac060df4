#include "knotwarden/error/access_request.hpp"

#include <array>

#include "knotwarden/error/definition_error.hpp"
#include "knotwarden/error/internal/overloaded.hpp"
#include "knotwarden/error/internal/text.hpp"

namespace knotwarden::error {

using internal::cat;
using internal::json_string;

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
  static constexpr std::array<ResourceKind, 6> kKinds = {
      ResourceKind::kData,   ResourceKind::kSchema, ResourceKind::kDefinition,
      ResourceKind::kFile,   ResourceKind::kOption, ResourceKind::kCustom};
  return kKinds[v.index()];
}

namespace {

// Makes invalid UTF-8 readable by replacing each bad byte with U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (b < 0x80) len = 1;
    else if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) len = 3;
    else if (b >= 0xF0 && b <= 0xF4) len = 4;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len == 3) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(b == 0xE0 && b1 < 0xA0) && !(b == 0xED && b1 >= 0xA0);
    } else if (ok && len == 4) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(b == 0xF0 && b1 < 0x90) && !(b == 0xF4 && b1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string AccessResource::text() const {
  return std::visit(
      internal::Overloaded{
          [](const Data& d) {
            const std::string_view kind =
                d.element ? (*d.element == ElementKind::kEdge ? "edge" : "vertex") : "";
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
          [](const File& f) { return cat("File(", json_string(utf8_lossy(f.path)), ")"); },
          [](const Option& o) { return cat("Option(", json_string(o.key), ")"); },
          [](const Custom& c) {
            if (c.name) return cat(c.kind, "(", json_string(*c.name), ")");
            return c.kind;
          },
      },
      v);
}

std::string AccessRequestBuf::text() const {
  const std::string_view action_text =
      action == ActionKind::kCustom ? std::string_view(custom_action) : action_kind_name(action);
  return cat(action_text, " ", resource.text());
}

}  // namespace knotwarden::error
