/*
 * Reads a script file whole, reports failures as evaluation errors, and trims the front of the
 * text before `compile` gets it.
 */
#include "knotwarden/engine/eval/compile.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {

EngineResult<Ast> compile_file(Engine& engine, const std::string& path, const CallerConstants* constants) {
  const auto system = [&](const char* what, std::string reason) {
    return std::unexpected(
        eval_error_with(EvalErrorKind::ErrorSystem, std::string(what) + " '" + path + "'", std::move(reason)));
  };
  std::error_code ec;
  // With `ec` a failed lookup gives false instead of throwing, so a missing path falls through to
  // the open below.
  if (std::filesystem::is_directory(path, ec)) return system("Cannot read script file", "Is a directory");
  // Cleared so that an earlier call's leftover value is not reported as the reason.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return system("Cannot open script file", errno != 0 ? std::strerror(errno) : "cannot open");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return system("Cannot read script file", errno != 0 ? std::strerror(errno) : "read failed");
  if (!base::is_valid_utf8(text)) return system("Cannot read script file", "stream did not contain valid UTF-8");
  // `compile` skips the mark too, but left here it would hide a "#!" behind it.
  if (text.starts_with(kUtf8ByteOrderMark)) text.erase(0, kUtf8ByteOrderMark.size());
  if (text.starts_with("#!")) {
    const std::size_t line_end = text.find('\n');
    text.erase(0, line_end == std::string::npos ? text.size() : line_end);
  }
  auto ast = compile(engine, text, constants);
  if (ast) set_source(*ast, path);
  return ast;
}

}  // namespace knotwarden::engine
