#include "knotwarden/base/os/file_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <system_error>
#include <vector>

namespace knotwarden::base::os {
namespace {

// The kernel's own bound on links followed while resolving one path.
constexpr int kMaxLinks = 40;

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    if (slash > i) parts.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& p : parts) {
    out.push_back('/');
    out += p;
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  out += text;
  out.push_back('\'');
  return out;
}

}  // namespace

std::expected<std::string, std::string> resolve_in_root(std::string_view root,
                                                        std::string_view path) {
  const std::string root_text(root);
  const std::unique_ptr<char, decltype(&std::free)> real_root(::realpath(root_text.c_str(), nullptr),
                                                              &std::free);
  if (!real_root) {
    return std::unexpected("the file root " + quoted(root) + " cannot be resolved: " +
                           error_text(errno));
  }
  const std::vector<std::string> root_parts = split(real_root.get());

  // `at` is always a real location: every link met so far has been replaced
  // by its target, so ".." can simply drop the last component.
  std::vector<std::string> at = path.starts_with('/') ? std::vector<std::string>{} : root_parts;
  std::deque<std::string> todo;
  for (std::string& p : split(path)) todo.push_back(std::move(p));
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (!at.empty()) at.pop_back();
      continue;
    }
    at.push_back(std::move(name));
    const std::string here = join(at);
    struct stat st;
    if (::lstat(here.c_str(), &st) != 0) {
      // Not there (yet): the rest is kept as written.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::unexpected(quoted(path) + " cannot be resolved: " + error_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) {
      return std::unexpected(quoted(path) + " cannot be resolved: " + error_text(ELOOP));
    }
    // st_size is only a hint (0 on some file systems, stale if the link
    // changed); grow until the target fits.
    std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 64)) + 1, '\0');
    while (true) {
      const ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(quoted(path) + " cannot be resolved: " + error_text(errno));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    at.pop_back();
    if (target.starts_with('/')) at.clear();
    const std::vector<std::string> target_parts = split(target);
    todo.insert(todo.begin(), target_parts.begin(), target_parts.end());
  }

  const bool inside = at.size() >= root_parts.size() &&
                      std::equal(root_parts.begin(), root_parts.end(), at.begin());
  if (!inside) {
    return std::unexpected(quoted(path) + " is outside the file root " +
                           quoted(real_root.get()));
  }
  return join(at);
}

}  // namespace knotwarden::base::os
