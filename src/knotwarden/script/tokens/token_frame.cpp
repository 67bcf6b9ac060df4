#include "knotwarden/script/tokens/internal/token_frame.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/script/source/api_names.hpp"
#include "knotwarden/script/tokens/token_text.hpp"

namespace knotwarden::script::tokens::internal {

namespace {

// The registry's names for a signature's type texts, made on the first
// registration of the signature since the last type name was recorded.
const RegistrationEngine::SignatureNames& signature_names(RegistrationEngine& registry,
                                                          std::span<const TypeRef> params, TypeRef result) {
  thread_local std::string key;
  key.clear();
  for (const TypeRef& p : params) {
    if (p.by_ref) key += "&mut ";
    key += p.text;
    key += '\n';
  }
  key += result.text;
  key += '\n';
  if (const RegistrationEngine::SignatureNames* known = registry.find_signature(key)) return *known;
  std::vector<std::string> description;
  description.reserve(params.size());
  std::string by_ref;
  for (const TypeRef& p : params) {
    std::string_view text = p.text;
    if (p.by_ref) {
      by_ref.assign("&mut ");
      by_ref += p.text;
      text = by_ref;
    }
    std::string& d = description.emplace_back("_: ");
    d += registry.param_type_name(text);
  }
  // The group ignores a receiver's "&mut ".
  const std::string_view group =
      catalog_group_of_type(params.empty() ? std::nullopt : std::optional<std::string_view>(params.front().text));
  return registry.remember_signature(
      key, {std::move(description), engine::SharedText(registry.param_type_name(result.text)), group});
}

// The fixed description and doc lines of module functions, as the
// functions share them.
struct FixedTexts {
  engine::TextList described;
  engine::SharedText result;
  engine::TextList docs;
};

struct FixedTextKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The texts of a description and doc lines, made once per process: every
// worker thread registers the same few dozen of them again. The texts are
// never changed once made and their counts are atomic, so threads share
// them.
const FixedTexts& fixed_texts(std::initializer_list<std::string_view> description,
                              std::initializer_list<std::string_view> doc_lines, bool with_result) {
  // The key lists the two counts, then every text after its length, so that
  // no two lists of texts (empty ones or ones with line breaks included)
  // share a key.
  thread_local std::string key;
  key.assign(with_result ? "r" : "-");
  const auto add_count = [](std::size_t n) {
    key += std::to_string(n);
    key += ':';
  };
  add_count(description.size());
  add_count(doc_lines.size());
  for (const std::initializer_list<std::string_view>& texts : {description, doc_lines}) {
    for (const std::string_view text : texts) {
      add_count(text.size());
      key += text;
    }
  }
  static std::mutex mu;
  // Every thread's first script call registers through here, a forked
  // child's too: its parent's threads may have held the lock at the fork.
  [[maybe_unused]] static const bool held = (base::os::hold_across_fork(mu), true);
  static std::unordered_map<std::string, FixedTexts, FixedTextKeyHash, std::equal_to<>> made;
  std::lock_guard lock(mu);
  if (const auto it = made.find(std::string_view(key)); it != made.end()) return it->second;
  FixedTexts texts{
      std::vector<std::string>(description.begin(), description.end() - (with_result ? 1 : 0)),
      with_result ? engine::SharedText(*(description.end() - 1)) : engine::SharedText(),
      std::vector<std::string>(doc_lines.begin(), doc_lines.end())};
  // Nodes stay where they are: the reference outlives later insertions.
  return made.emplace(key, std::move(texts)).first->second;
}

}  // namespace

void register_native(RegistrationEngine& registry, engine::Module& target,
                     std::initializer_list<std::string_view> names, std::span<const TypeRef> params, TypeRef result,
                     engine::NativeFn fn, bool wants_context) {
  base::SmallVector<engine::TypeWord, 12> words;
  for (const TypeRef& p : params) words.push_back(p.word);
  const RegistrationEngine::SignatureNames& signature = signature_names(registry, params, result);
  engine::Callable callable;
  callable.kind = !params.empty() && params.front().by_ref ? engine::CallableKind::NativeMethod
                                                           : engine::CallableKind::Native;
  callable.wants_context = wants_context;
  callable.native = std::make_shared<const engine::NativeFn>(std::move(fn));
  for (const std::string_view name : names) {
    engine::FnRegistration reg;
    reg.name = std::string(name);
    reg.shared_params_info = signature.params;
    reg.return_type = signature.result;
    reg.shared_comments = registry.doc_cache.lines(signature.doc_group, name);
    // The run's names and types are fixed: a refusal here is a bug of a
    // block that its tests show, never an outcome of a script.
    (void)engine::set_fn_into_module(std::move(reg), target, std::span(words.data(), words.size()), callable);
  }
}

void register_module_fn(engine::Module& module, std::initializer_list<std::string_view> names,
                        std::initializer_list<engine::TypeWord> params,
                        std::initializer_list<std::string_view> description,
                        std::initializer_list<std::string_view> doc_lines, std::shared_ptr<const ModuleFn> fn) {
  const engine::Callable callable =
      engine::Callable::from_plugin(fn, std::shared_ptr<const engine::NativeFn>(fn, &fn->native()));
  // A text beyond one per parameter is the return type; every name shares
  // the texts.
  const FixedTexts& texts = fixed_texts(description, doc_lines, description.size() > params.size());
  for (const std::string_view name : names) {
    engine::FnRegistration reg;
    reg.name = std::string(name);
    reg.exposure = fn->is_method_call() ? engine::FnExposure::Global : engine::FnExposure::ModuleOnly;
    reg.shared_params_info = texts.described;
    reg.return_type = texts.result;
    reg.shared_comments = texts.docs;
    (void)engine::set_fn_into_module(std::move(reg), module, std::span(params.begin(), params.size()), callable);
  }
}

bool same_script_text(const engine::Dynamic& left, const engine::Dynamic& right) {
  return token_script_text(left) == token_script_text(right);
}

void register_equality(engine::Module& module, engine::TypeWord word, std::string_view value_name, SameToken same,
                       std::string_view eq_doc, std::string_view neq_doc) {
  const std::string left = "left: &mut " + std::string(value_name);
  const std::string right = "right: " + std::string(value_name);
  const auto compare = [same](bool equal) {
    return std::make_shared<const ModuleFn>(
        [same, equal](const engine::CallContext*, std::span<engine::Dynamic*> args) -> engine::EvalResult {
          return engine::Dynamic::from_bool(same(*args[0], *args[1]) == equal);
        },
        true, false);
  };
  register_module_fn(module, {"=="}, {word, word}, {left, right, "bool"}, {eq_doc.empty() ? "/// Equality" : eq_doc},
                     compare(true));
  register_module_fn(module, {"!="}, {word, word}, {left, right, "bool"},
                     {neq_doc.empty() ? "/// Inequality" : neq_doc}, compare(false));
}

}  // namespace knotwarden::script::tokens::internal
