#include "knotwarden/script/tokens/internal/token_frame.hpp"

#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/script/source/api_names.hpp"

namespace knotwarden::script::tokens::internal {

void register_native(RegistrationEngine& registry, engine::Module& target,
                     std::initializer_list<std::string_view> names, std::span<const TypeRef> params, TypeRef result,
                     engine::NativeFn fn, bool wants_context) {
  std::vector<engine::TypeWord> words;
  std::vector<std::string> description;
  words.reserve(params.size());
  description.reserve(params.size() + 1);
  std::string by_ref;
  for (const TypeRef& p : params) {
    words.push_back(p.word);
    std::string_view text = p.text;
    if (p.by_ref) {
      by_ref.assign("&mut ");
      by_ref += p.text;
      text = by_ref;
    }
    std::string& d = description.emplace_back("_: ");
    d += registry.param_type_name(text);
  }
  description.push_back(registry.param_type_name(result.text));
  // The group ignores a receiver's "&mut ".
  const std::string_view group =
      catalog_group_of_type(params.empty() ? std::nullopt : std::optional<std::string_view>(params.front().text));
  engine::Callable callable;
  callable.kind = !params.empty() && params.front().by_ref ? engine::CallableKind::NativeMethod
                                                           : engine::CallableKind::Native;
  callable.wants_context = wants_context;
  callable.native = std::make_shared<const engine::NativeFn>(std::move(fn));
  std::size_t left = names.size();
  for (const std::string_view name : names) {
    engine::FnRegistration reg;
    reg.name = std::string(name);
    // The last name takes the descriptions; the others copy them.
    reg.params_info = --left == 0 ? std::move(description) : description;
    reg.shared_comments = registry.doc_cache.lines(group, name);
    // The run's names and types are fixed: a refusal here is a bug of a
    // block that its tests show, never an outcome of a script.
    (void)engine::set_fn_into_module(std::move(reg), target, words, callable);
  }
}

void register_module_fn(engine::Module& module, std::initializer_list<std::string_view> names,
                        std::initializer_list<engine::TypeWord> params,
                        std::initializer_list<std::string_view> description,
                        std::initializer_list<std::string_view> doc_lines, std::shared_ptr<const ModuleFn> fn) {
  const engine::Callable callable = engine::Callable::from_plugin(fn);
  const engine::TextList docs(std::vector<std::string>(doc_lines.begin(), doc_lines.end()));
  for (const std::string_view name : names) {
    engine::FnRegistration reg;
    reg.name = std::string(name);
    reg.exposure = fn->is_method_call() ? engine::FnExposure::Global : engine::FnExposure::ModuleOnly;
    reg.params_info.assign(description.begin(), description.end());
    reg.shared_comments = docs;
    (void)engine::set_fn_into_module(std::move(reg), module, std::span(params.begin(), params.size()), callable);
  }
}

}  // namespace knotwarden::script::tokens::internal
