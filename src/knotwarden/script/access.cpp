/*
 * Decides what a running script may reach and resolves its imports under that decision. An access
 * record carries an authorizer, preset options and a value depth; a call finds it through the tag
 * of its run state, and a missing link anywhere on that path ends at one shared record that
 * refuses. The import resolver holds its own authorizer and asks it twice, first for permission
 * and then for the real path, before a file resolver is given the name. The list of files being
 * loaded spans nested imports and is what detects cycles.
 */
#include "knotwarden/script/access.hpp"

#include <filesystem>
#include <system_error>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/engine/eval/file_module_resolver.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/raised_errors.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::script {

namespace {

// The fallback where no authorizer is known: both questions get a refusal with a reason, so a lost
// record ends in an error and not in access. It has no state, so one instance can serve every
// record.
class RefuseAll final : public access::Authorizer {
 public:
  std::optional<std::string> authorize(const access::AccessRequestBuf&) const override {
    return std::string("no access record reached this call, so nothing is allowed");
  }
  std::expected<std::string, std::string> resolve_path(std::string_view) const override {
    return std::unexpected(std::string("no access record reached this call, so nothing is allowed"));
  }
};

std::shared_ptr<const value::PropertyMap> preset_map(std::span<const PresetOption> presets) {
  // Every run has a record or two and hardly any has presets: those share
  // one empty map, only ever read.
  static const std::shared_ptr<const value::PropertyMap> kNone = std::make_shared<const value::PropertyMap>();
  if (presets.empty()) return kNone;
  auto map = std::make_shared<value::PropertyMap>();
  for (const auto& [name, v] : presets) map->insert(name, v);
  return map;
}

// Takes the request by value because the error keeps it. The position is set last, on the raised
// error, so that the script sees where the refused step stands.
engine::EvalError permission_error(std::string_view step, access::AccessRequestBuf request,
                                   std::string reason, engine::Position pos) {
  engine::EvalError raised = raise_recorded_error(error::make_error(error::TraverserError::PermissionDenied{
      std::string(step), error::Boxed<access::AccessRequestBuf>(std::move(request)), std::move(reason)}));
  engine::set_error_position(*raised, pos);
  return raised;
}

}  // namespace

// A null authorizer is replaced here, so a record built by this function has one to ask.
SharedAccess new_engine_access_with_depth(std::shared_ptr<const access::Authorizer> authorizer,
                                          std::span<const PresetOption> presets,
                                          std::uint64_t max_value_depth) {
  auto record = std::make_shared<AccessRecord>();
  record->authorizer = authorizer ? std::move(authorizer) : refusing_authorizer();
  record->presets = preset_map(presets);
  record->max_value_depth = max_value_depth;
  return record;
}

SharedAccess new_engine_access(std::shared_ptr<const access::Authorizer> authorizer,
                               std::span<const PresetOption> presets) {
  return new_engine_access_with_depth(std::move(authorizer), presets, 0);
}

std::shared_ptr<const access::Authorizer> refusing_authorizer() {
  static const std::shared_ptr<const access::Authorizer> refuse = std::make_shared<RefuseAll>();
  return refuse;
}

// Built once, without presets and with depth 0, and kept in a static so that callers can be handed
// a reference.
const SharedAccess& refusing_access() {
  static const SharedAccess record = new_engine_access(refusing_authorizer());
  return record;
}

// The reference returned may point into the tag's own data, so it must not outlive the tag; copy
// the shared pointer to keep the record longer.
const SharedAccess& access_of_tag(const engine::Dynamic& tag) {
  const EngineAccess* found = engine::custom_data<EngineAccess>(tag);
  if (found == nullptr || !found->record) return refusing_access();
  return found->record;
}

const SharedAccess& access_of_call(const engine::CallContext* ctx) {
  if (ctx == nullptr || ctx->run_state == nullptr) return refusing_access();
  return access_of_tag(ctx->run_state->user_tag);
}

// An extension already present is replaced, not added to: "lib/util" and "lib/util.txt" both
// become "lib/util.vesk".
std::string import_file_path(std::string_view import_path) {
  std::filesystem::path file{std::string(import_path)};
  file.replace_extension("vesk");
  return file.string();
}

AccessImportResolver::AccessImportResolver(std::shared_ptr<const access::Authorizer> authorizer)
    : authorizer_(authorizer ? std::move(authorizer) : refusing_authorizer()) {}

// Files already in the loading list stay there; imports from now on ask the new authorizer.
void AccessImportResolver::rebind(std::shared_ptr<const access::Authorizer> authorizer) {
  authorizer_ = authorizer ? std::move(authorizer) : refusing_authorizer();
}

// For a caller without a run of its own: makes a run state and scope that last for this call, with
// the thread's current allocation count as the memory base, then takes the same checked road as
// resolve_raw.
engine::EngineResult<std::shared_ptr<const engine::Module>> AccessImportResolver::resolve(
    engine::Engine& engine, std::optional<std::string_view> source, std::string_view path,
    engine::Position pos) {
  engine::RunState state;
  if (source) state.source_name = engine::ImmutableString(*source);
  state.memory_base = base::thread_allocation_counters().current_bytes;
  engine::VariableScope scope;
  return resolve_raw(engine, state, scope, path, pos);
}

engine::EngineResult<std::shared_ptr<const engine::Module>> AccessImportResolver::resolve_raw(
    engine::Engine& engine, engine::RunState& state, engine::VariableScope& scope, std::string_view path,
    engine::Position pos) {
  // Checked before anything else, since system calls end a path at the first NUL and could open a
  // different file from the one authorized.
  if (path.find('\0') != std::string_view::npos) {
    engine::EvalError refused =
        argument_mismatch("import", "a path without NUL characters", "a string holding a NUL character");
    engine::set_error_position(*refused, pos);
    return std::unexpected(std::move(refused));
  }
  const std::string file = import_file_path(path);
  // The request names the file with its extension in place, so the authorizer judges what would be
  // read and not the import's spelling.
  access::AccessRequestBuf request{access::ActionKind::kRead, {}, {error::AccessResource::File{file}}};
  if (auto refused = authorizer_->authorize(request)) {
    return std::unexpected(permission_error("import", std::move(request), std::move(*refused), pos));
  }
  auto answered = authorizer_->resolve_path(file);
  if (!answered) return std::unexpected(permission_error("import", std::move(request), answered.error(), pos));

  // The file resolver reads only under one root: the folder of the answered
  // file, which the check above already confined.
  std::error_code ec;
  // Symbolic links and dot segments are resolved, so different spellings of one file give one key;
  // the file itself need not exist yet.
  std::filesystem::path real = std::filesystem::weakly_canonical(std::filesystem::path(*answered), ec);
  if (ec) real = std::filesystem::path(*answered).lexically_normal();
  const std::string key = real.string();
  // With a, b, c loading, an import of b from c reports "b -> c -> b": the chain starts where the
  // cycle does and leaves out a.
  for (std::size_t i = 0; i < loading_.size(); ++i) {
    if (loading_[i] != key) continue;
    std::string chain;
    for (std::size_t j = i; j < loading_.size(); ++j) chain += loading_[j] + " -> ";
    chain += key;
    return std::unexpected(engine::runtime_error(
        engine::Dynamic::from_string("Module '" + std::string(path) + "' is already being imported: " + chain),
        pos));
  }
  // Under a file root the file is read from that root, walked by
  // descriptor, so that nothing swapped in since the check is followed out.
  std::filesystem::path root = real.parent_path();
  std::string name = real.filename().string();
  if (const std::optional<std::string> file_root = authorizer_->file_root()) {
    // The root is made canonical like the file, so that the relative name comes out right: root
    // /srv/s and file /srv/s/lib/a.vesk give lib/a.vesk.
    const std::filesystem::path confined = std::filesystem::weakly_canonical(std::filesystem::path(*file_root), ec);
    if (!ec) {
      root = confined;
      name = real.lexically_relative(confined).string();
    }
  }
  // A bare file name has no parent path, so the current folder stands in.
  if (root.empty()) root = ".";
  engine::ScriptFileResolver files(root, "vesk", true);
  // The key is listed just while its file resolves: a nested import that leads back finds it, and
  // a later import of the same file is not mistaken for a cycle.
  loading_.push_back(key);
  auto module = files.resolve_raw(engine, state, scope, name, pos);
  loading_.pop_back();
  return module;
}

}  // namespace knotwarden::script
