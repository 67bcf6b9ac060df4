#include "knotwarden/script/engine.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/base/os/standard_output.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/tokenizer/tokenizer.hpp"
#include "knotwarden/error/render.hpp"
#include "knotwarden/error/spelling.hpp"
#include "knotwarden/script/dynamic/json_values.hpp"
#include "knotwarden/script/engine_errors.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/source/compression_methods.hpp"
#include "knotwarden/script/source/graph_sources.hpp"
#include "knotwarden/script/source/saved_query_methods.hpp"
#include "knotwarden/script/source/traversal_api.hpp"
#include "knotwarden/script/terminal/script_terminal.hpp"
#include "knotwarden/script/tokens/token_api.hpp"
#include "knotwarden/script/raised_errors.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"

namespace knotwarden::script {

namespace {

// A thread engine with the run parts it keeps: the token mapper's memory
// of the last token (cleared by every run) and the import resolver (bound
// to each run's authorizer, to none between runs).
struct KeptEngine {
  std::unique_ptr<engine::Engine> engine;
  std::shared_ptr<bool> after_period;
  std::shared_ptr<AccessImportResolver> resolver;
};

struct ThreadModuleSlot {
  std::optional<ThreadScriptModules> set;
  std::uint64_t builds = 0;
  // Engines of finished runs, ready for the next (RunEngine).
  std::vector<KeptEngine> spare_engines;
};

// More spare engines than this are dropped: runs nest rarely and shallowly.
constexpr std::size_t kMaxSpareEngines = 4;

thread_local ThreadModuleSlot t_modules;

ThreadScriptModules build_thread_modules() {
  RegistrationEngine registry;
  // The program's registrars in their order, then those added by tests.
  // The tokens come first: the step forms name their types.
  register_token_modules(registry);
  traversal_api_registrar(registry);
  terminal_api_registrar(registry);
  // Graph sources (GraphSource::empty() and the rest) and the saved-query
  // methods of a source.
  graph_sources_registrar(registry);
  saved_query_methods_registrar(registry);
  compression_methods_registrar(registry);
  for (ApiRegistrar registrar : api_registrars()) registrar(registry);
  ThreadScriptModules set;
  set.standard_packages = engine::thread_standard_module();
  set.global_modules = std::move(registry.global_installs);
  set.global_namespace = std::move(registry.global_namespace);
  set.static_modules = std::move(registry.static_installs);
  set.graph_methods = std::move(registry.graph_methods);
  return set;
}

// Inserts each module directly after the engine's own namespace, so the
// module inserted last is searched first.
void insert_after_own_namespace(engine::Engine& e, std::shared_ptr<const engine::Module> module) {
  auto& modules = e.global_modules.edit();
  modules.insert(modules.begin() + 1, std::move(module));
}

// How often a run looks at its interruption: the engine asks the callback
// at every this-many operations only, so the operations in between cost a
// run nothing beyond their count.
constexpr std::uint64_t kInterruptInterval = 1024;

// Asks the thread's cancel flag and the time-out (the engine calls it every
// kInterruptInterval operations); a stop ends the run with the
// interruption's rendered error as its value. A named type, so that a kept
// engine's callback takes each run's state in place instead of a new
// closure, which did not fit in the function's own room.
struct InterruptPoller {
  // None between runs: the state holds the run's cancel flag, which its
  // caller hands to the next run only when nothing else holds it.
  std::optional<traversal::InterruptState> state;

  std::optional<engine::Dynamic> operator()(std::uint64_t) const {
    if (!state) return std::nullopt;
    const std::optional<traversal::Interruption> why = state->poll();
    if (!why) return std::nullopt;
    // Raised as the interruption's record, so the run ends as that error
    // (engine_error_to_traverser_error), with its kind and message.
    engine::EvalError raised = raise_recorded_error(traversal::interruption_error(*why));
    return std::move(raised->value);
  }
};

// Sets the engine's callback for the run; none when the run has neither a
// cancel flag nor a time-out.
void set_interrupt_callback(engine::Engine& e, const RunInterrupt& interrupt) {
  std::optional<traversal::ClockTime> timeout;
  if (interrupt.timeout_ms && *interrupt.timeout_ms != 0) {
    timeout = traversal::ClockTime::from_millis(*interrupt.timeout_ms);
  }
  std::optional<traversal::InterruptState> state =
      traversal::InterruptState::for_run(timeout);
  if (!state) {
    e.progress_callback = nullptr;
  } else if (auto* kept = e.progress_callback.target<InterruptPoller>()) {
    kept->state = std::move(state);
  } else {
    e.progress_callback = InterruptPoller{std::move(state)};
  }
}

}  // namespace

const ThreadScriptModules& thread_script_modules() {
  if (!t_modules.set) {
    t_modules.set = build_thread_modules();
    ++t_modules.builds;
    // Messages name the program's types by the names this thread registered.
    set_thread_type_name_module(t_modules.set->global_namespace);
  }
  return *t_modules.set;
}

std::uint64_t thread_module_builds_for_testing() { return t_modules.builds; }

std::string debug_line(std::string_view text, std::optional<std::string_view> source, engine::Position pos) {
  std::string line;
  const bool has_source = source.has_value() && !source->empty();
  const bool has_pos = !pos.is_none();
  if (has_source) line += *source;
  if (has_source && has_pos) line += " @ ";
  if (has_pos) line += pos.display();
  if (has_source || has_pos) line += " | ";
  line += text;
  line += '\n';
  return line;
}

namespace {

// What every engine of the thread shares: the modules, the callbacks, the
// depth limits and the JSON reader, with a token mapper and an import
// resolver of its own. The run's own settings come from set_up_run.
KeptEngine thread_engine() {
  auto e = std::make_unique<engine::Engine>(engine::Engine::for_scripts());
  auto after_period = std::make_shared<bool>(false);
  e->tokens.token_mapper = engine::make_reserved_word_remap(after_period);
  e->print_callback = [](std::string_view text) {
    std::string line(text);
    line += '\n';
    base::os::write_standard_output(line);
  };
  e->debug_callback = [](std::string_view text, std::optional<std::string_view> source, engine::Position pos) {
    base::os::write_standard_output(debug_line(text, source, pos));
  };
  e->caught_error_texts = [](engine::EvalAltResult& error) { translate_engine_texts(error); };

  const ThreadScriptModules& modules = thread_script_modules();
  if (e->global_modules.empty()) e->global_modules.push_back(std::make_shared<const engine::Module>());
  insert_after_own_namespace(*e, modules.standard_packages);
  for (const auto& m : modules.global_modules) insert_after_own_namespace(*e, m);
  if (modules.global_namespace) insert_after_own_namespace(*e, modules.global_namespace);
  for (const auto& [name, m] : modules.static_modules) {
    e->static_modules.insert(name);
    e->static_module_table.edit().insert_or_assign(name, m);
  }
  e->depth_limit = 128;
  e->function_depth_limit = 64;
  install_json_reader(*e);
  return KeptEngine{std::move(e), std::move(after_period), std::make_shared<AccessImportResolver>(nullptr)};
}

// Whether `tag` holds the record new_engine_access_with_depth would build
// for these inputs. A record never changes once built, so the one the
// thread's last run left serves the next run that asks for the same: most
// runs of a thread share the caller's authorizer and have no presets. The
// identity is what matters to whoever remembers records (a saved query's
// inner records are reused while the caller's records are the same
// objects), and the same inputs make the same inner records.
bool holds_record_for(const engine::Dynamic& tag, const std::shared_ptr<const access::Authorizer>& authorizer,
                      std::span<const PresetOption> presets, std::uint64_t max_value_depth) {
  const EngineAccess* found = engine::custom_data<EngineAccess>(tag);
  if (found == nullptr || found->record == nullptr || !presets.empty()) return false;
  const AccessRecord& r = *found->record;
  const access::Authorizer* wanted = authorizer != nullptr ? authorizer.get() : refusing_authorizer().get();
  return r.authorizer.get() == wanted && (r.presets == nullptr || r.presets->empty()) &&
         r.max_value_depth == max_value_depth && r.query_depth == 0 && !r.in_saved_query;
}

// The run's own settings on a thread engine: its limits, access record,
// import resolver (bound to its authorizer) and interruption, an interner
// (empty: interned texts belong to one run) and the token mapper's memory
// cleared.
void set_up_run(KeptEngine& kept, const ScriptLimits& limits, std::shared_ptr<const access::Authorizer> authorizer,
                std::span<const PresetOption> presets, const RunInterrupt& interrupt) {
  engine::Engine& e = *kept.engine;
  *kept.after_period = false;
  if (kept.resolver == nullptr) kept.resolver = std::make_shared<AccessImportResolver>(nullptr);
  kept.resolver->rebind(authorizer);
  e.module_resolver = kept.resolver;
  e.tokens.max_string_size = limits.max_string_size;
  e.max_array_size = limits.max_array_size;
  e.max_map_size = limits.max_map_size;
  // A kept engine's interner was emptied when its last run ended
  // (~RunEngine), and a new engine's has never been used: emptying it again
  // here would clear its table of seen texts a second time for nothing.
  if (!e.interner) e.interner = std::make_unique<engine::StringInterner>(256);
  const std::uint64_t depth = limits.value_depth_in_force();
  if (!holds_record_for(e.default_tag, authorizer, presets, depth)) {
    e.default_tag = engine::make_custom(EngineAccess{new_engine_access_with_depth(std::move(authorizer), presets, depth)});
  }
  e.max_call_levels = limits.call_levels_in_force();
  e.max_operations = limits.max_operations;
  // A run whose graph has a memory budget sets its own bound (execution.hpp).
  e.max_run_memory = 0;
  set_interrupt_callback(e, interrupt);
  e.progress_interval = kInterruptInterval;
}

}  // namespace

engine::Engine engine_with_limits(const ScriptLimits& limits, std::shared_ptr<const access::Authorizer> authorizer,
                                  std::span<const PresetOption> presets, const RunInterrupt& interrupt) {
  KeptEngine e = thread_engine();
  set_up_run(e, limits, std::move(authorizer), presets, interrupt);
  return std::move(*e.engine);
}

RunEngine::RunEngine(const ScriptLimits& limits, std::shared_ptr<const access::Authorizer> authorizer,
                     std::span<const PresetOption> presets, const RunInterrupt& interrupt) {
  (void)thread_script_modules();
  std::vector<KeptEngine>& spare = t_modules.spare_engines;
  KeptEngine kept;
  if (spare.empty()) {
    kept = thread_engine();
  } else {
    kept = std::move(spare.back());
    spare.pop_back();
  }
  set_up_run(kept, limits, std::move(authorizer), presets, interrupt);
  engine_ = std::move(kept.engine);
  after_period_ = std::move(kept.after_period);
  resolver_ = std::move(kept.resolver);
}

RunEngine::~RunEngine() {
  // Nothing of the run may outlive it in the kept engine but its access
  // record (set_up_run: immutable, an authorizer and limits, no graph and no
  // value of the run), which the next run takes again when it asks for the
  // same and lets go of otherwise: its interruption and interned texts go,
  // and the resolver answers to nobody (one that something else still
  // holds is left to it).
  engine_->module_resolver.reset();
  if (resolver_.use_count() == 1) {
    resolver_->rebind(nullptr);
  } else {
    resolver_.reset();
  }
  if (auto* poller = engine_->progress_callback.target<InterruptPoller>()) {
    poller->state.reset();
  } else {
    engine_->progress_callback = nullptr;
  }
  if (engine_->interner) engine_->interner->reset();
  std::vector<KeptEngine>& spare = t_modules.spare_engines;
  if (spare.size() < kMaxSpareEngines) {
    spare.push_back(KeptEngine{std::move(engine_), std::move(after_period_), std::move(resolver_)});
  }
}

const SharedAccess& engine_access_of(const engine::Engine& engine) { return access_of_tag(engine.default_tag); }

namespace {

std::string signature_text(std::string_view module_name, const engine::FnMetadata& meta) {
  std::string text;
  if (!module_name.empty()) {
    text += module_name;
    text += "::";
  }
  text += meta.name;
  text += '(';
  for (std::size_t i = 0; i < meta.num_params; ++i) {
    if (i > 0) text += ", ";
    text += i < meta.params_info.size() ? std::string_view(meta.params_info[i]) : std::string_view("_");
  }
  text += ')';
  if (!meta.return_type.empty()) {
    text += " -> ";
    text += meta.return_type;
  }
  return text;
}

// The name a signature text gives the catalog: the text before its first
// "(", when that is a plain word.
std::optional<std::string_view> catalog_name(std::string_view signature) {
  const std::size_t open = signature.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view name = signature.substr(0, open);
  for (const char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return std::nullopt;
  }
  return name;
}

void add_catalog_names(const engine::Module& module, std::string_view module_name, std::set<std::string>& names) {
  for (const auto& [hash, entry] : module.functions) {
    if (entry.meta.access != engine::AccessKind::Public) continue;
    const std::string signature = signature_text(module_name, entry.meta);
    if (const std::optional<std::string_view> name = catalog_name(signature)) names.emplace(*name);
  }
}

[[maybe_unused]] const bool kCatalogHandedOver =
    (error::set_function_name_catalog(&build_signature_catalog), true);

}  // namespace

std::vector<std::string> build_signature_catalog() {
  const engine::Engine e =
      engine_with_limits(ScriptLimits::defaults(),
                         std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all()));
  std::set<std::string> names;
  for (std::size_t i = 0; i < e.global_modules.size(); ++i) {
    const engine::Module& m = *e.global_modules[i];
    // Index 0 is the engine's own namespace; the rest count unless they are
    // the standard packages.
    if (i == 0 || (m.flags & engine::module_flags::kStandardLibrary) == 0) add_catalog_names(m, {}, names);
  }
  for (const auto& [name, m] : e.static_module_table) add_catalog_names(*m, name, names);
  return {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
}

}  // namespace knotwarden::script
