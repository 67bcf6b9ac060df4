/*
 * Turns a pipeline entry into the step name for messages by cutting off its arguments, then
 * comparing the rest whole, so "has_label_p(x)" stays "has_label_p".
 */
#include "knotwarden/traversal/spelling.hpp"

namespace knotwarden::traversal {

std::string user_facing_step_name(std::string_view entry_name) {
  const std::size_t paren = entry_name.find('(');
  const std::string_view base =
      paren == std::string_view::npos ? entry_name : entry_name.substr(0, paren);
  if (base == "where_p" || base == "where_t") return "where";
  if (base == "has_p") return "has";
  return std::string(base);
}

}  // namespace knotwarden::traversal
