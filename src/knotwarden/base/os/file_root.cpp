/*
 * Opens the root as a ConfinedRoot and asks it to locate the path; whichever step fails, its error
 * text becomes the refusal, otherwise the located real path is returned.
 */
#include "knotwarden/base/os/file_root.hpp"

#include "knotwarden/base/os/confined_dir.hpp"

namespace knotwarden::base::os {

std::expected<std::string, std::string> resolve_in_root(std::string_view root,
                                                        std::string_view path) {
  auto confined = ConfinedRoot::open(root);
  if (!confined) return std::unexpected(std::move(confined.error().text));
  auto at = confined->locate(path);
  if (!at) return std::unexpected(std::move(at.error().text));
  return std::move(at->real_path);
}

}  // namespace knotwarden::base::os
