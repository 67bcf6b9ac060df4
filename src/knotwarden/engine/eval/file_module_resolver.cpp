#include "knotwarden/engine/eval/file_module_resolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/confined_dir.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/run_budget.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"

namespace knotwarden::engine {

namespace {

using K = EvalErrorKind;

EvalError in_module(std::string_view path, EvalError inner, Position pos) {
  EvalError e = eval_error_with(K::ErrorInModule, std::string(path), {}, pos);
  e->inner = std::move(inner);
  return e;
}

// The file is opened by walking from the root by descriptor: the check of
// module_file_path does not keep a folder of the root from being swapped for
// a link before the file is opened. It is opened as the stores open theirs
// (without waiting, so that a FIFO answers at once) and read only when the
// descriptor is a regular file no larger than the room the run's memory
// bound leaves it: a device or a FIFO is refused with the stores' text
// ("cannot open 'f.vesk': it is a FIFO, not a regular file"), and a module
// past the room before a byte of it is read. A file cut short while it is
// read is refused, not run as far as it went. Nothing found answers none
// (the module is not found); a file there that cannot be opened (a socket,
// a file without read rights) is refused with the system's reason, as the
// stores refuse it.
std::optional<EngineResult<std::string>> read_file(const Engine& engine, const RunState& state,
                                                   const std::filesystem::path& root,
                                                   const std::filesystem::path& file) {
  auto confined = base::os::ConfinedRoot::open(root.string());
  if (!confined) return std::nullopt;
  const std::string name = file.lexically_relative(root).string();
  const auto cannot_open = [&](int code) {
    return std::unexpected(eval_error_with(K::ErrorSystem, "cannot open '" + name + "'", base::os::errno_text(code)));
  };
  auto fd = confined->open_file(name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // The root's own refusals (a way out of it, a loop of links) carry
    // their text: those name no module inside the root.
    const base::os::ConfinedRefusal& refusal = fd.error();
    if (refusal.code == ENOENT || refusal.code == ENOTDIR || !refusal.text.empty()) return std::nullopt;
    return cannot_open(refusal.code);
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return cannot_open(errno);
  if (std::optional<base::os::NotRegular> refused = base::os::not_regular(st.st_mode & S_IFMT, false)) {
    return std::unexpected(eval_error_with(K::ErrorSystem, "cannot open '" + name + "'", std::move(refused->reason)));
  }
  // The module's text is the run's memory: it must fit in what the run
  // holds already and may still take.
  const std::uint64_t room = engine.max_run_memory != 0 ? run_memory_room(engine, state) : 0;
  const auto too_large = [] {
    return std::unexpected(eval_error_with(K::ErrorDataTooLarge, std::string(kRunMemoryText)));
  };
  if (engine.max_run_memory != 0 && static_cast<std::uint64_t>(st.st_size) > room) return too_large();
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          eval_error_with(K::ErrorSystem, "cannot read '" + name + "'", base::os::errno_text(errno)));
    }
    if (n == 0) {
      // A file cut short in place while it is read would otherwise run as
      // the part of the module read so far (one replaced by a rename is
      // read to its end: the descriptor keeps the file that was opened).
      if (text.size() < static_cast<std::uint64_t>(st.st_size)) {
        return std::unexpected(eval_error_with(K::ErrorSystem, "cannot read '" + name + "'",
                                               base::os::cut_short_text(text.size(),
                                                                        static_cast<std::uint64_t>(st.st_size))));
      }
      return text;
    }
    // A file that grows while it is read stops at the room all the same.
    if (engine.max_run_memory != 0 && text.size() + static_cast<std::size_t>(n) > room) return too_large();
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

ScriptFileResolver::ScriptFileResolver(const std::filesystem::path& root, std::string extension, bool cache_enabled)
    : extension_(std::move(extension)), cache_enabled_(cache_enabled) {
  std::error_code ec;
  root_ = std::filesystem::weakly_canonical(root, ec);
  if (ec) root_ = root.lexically_normal();
}

std::optional<std::filesystem::path> ScriptFileResolver::module_file_path(std::string_view path) const {
  const std::filesystem::path import_path(path);
  if (path.empty() || import_path.has_root_path()) return std::nullopt;
  std::filesystem::path file = root_ / import_path;
  file.replace_extension(extension_);
  // Resolves ".." and symbolic links of the parts that exist, so a link
  // inside the root that points out of it is caught too.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(file, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path inside = real.lexically_relative(root_);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  return real;
}

EngineResult<std::shared_ptr<const Module>> ScriptFileResolver::resolve(
    Engine& engine, std::optional<std::string_view> source, std::string_view path, Position pos) {
  RunState state;
  if (source) state.source_name = ImmutableString(*source);
  state.memory_base = base::thread_allocation_counters().current_bytes;
  VariableScope scope;
  return resolve_raw(engine, state, scope, path, pos);
}

EngineResult<std::shared_ptr<const Module>> ScriptFileResolver::resolve_raw(Engine& engine,
                                                                                        RunState& state,
                                                                                        VariableScope&,
                                                                                        std::string_view path,
                                                                                        Position pos) {
  // Each nested import runs one level deeper; a file importing itself
  // ends at the call-level limit.
  if (state.call_depth >= engine.max_call_levels) return std::unexpected(make_eval_error(K::ErrorStackOverflow, pos));
  const std::optional<std::filesystem::path> file = module_file_path(path);
  if (!file) return std::unexpected(eval_error_with(K::ErrorModuleNotFound, std::string(path), {}, pos));
  if (cache_enabled_) {
    if (auto it = cache_.find(*file); it != cache_.end()) return it->second;
  }
  // The read is the run's file work, charged by the bytes read once the
  // compile has ended (the module's own script counts its operations as it
  // runs): a module that does not compile answers its own error.
  std::optional<EngineResult<std::string>> text = read_file(engine, state, root_, *file);
  if (!text) return std::unexpected(eval_error_with(K::ErrorModuleNotFound, std::string(path), {}, pos));
  if (!*text) {
    set_error_position(*text->error(), pos);
    return std::unexpected(std::move(text->error()));
  }
  // The compile takes its memory from the room the importing run leaves.
  auto ast = compile_in_run(engine, **text, state.memory_base);
  EngineResult<void> charged = charge_file_work(engine, &state, (*text)->size(), 0);
  if (!ast) return std::unexpected(in_module(path, std::move(ast.error()), pos));
  if (!charged) {
    set_error_position(*charged.error(), pos);
    return std::unexpected(std::move(charged.error()));
  }
  set_source(*ast, path);
  // The module's script runs in a fresh run and scope of its own.
  RunState module_state = module_run_state(state);
  VariableScope module_scope;
  auto m = module_from_ast(engine, module_state, module_scope, *ast);
  hand_back(state, module_state);
  if (!m) return std::unexpected(in_module(path, std::move(m.error()), pos));
  auto shared = std::make_shared<const Module>(std::move(*m));
  if (cache_enabled_) cache_[*file] = shared;
  return shared;
}

}  // namespace knotwarden::engine
