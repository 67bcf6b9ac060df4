// The kinds of registration every block of the token API's run is made of:
// native functions of the API module (getters, methods and constructors of
// the namespace objects, described from their types and documented from
// the catalogue), documented functions of a module the block builds (a
// fixed description; method-style ones reachable without the module's
// name), module constants, and the installing of modules. A block is a
// table of these; this file is the one place that turns a row into an
// engine registration.
//
// Runs on the registering thread only, like the run itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/module_install.hpp"

namespace knotwarden::script::tokens::internal {

// A parameter or result type of a native: its identity and the type text
// its description is made from. `by_ref` marks a first parameter the
// function receives in place (a method native).
struct TypeRef {
  engine::TypeWord word = engine::kDynamicType;
  std::string_view text;
  bool by_ref = false;
};

template <class T>
constexpr TypeRef type_ref() {
  return {engine::custom_type_word<T>(), engine::CustomTypeName<T>::value, false};
}
template <class T>
constexpr TypeRef ref_mut() {
  return {engine::custom_type_word<T>(), engine::CustomTypeName<T>::value, true};
}
inline constexpr TypeRef kDynamicRef{engine::kDynamicType, "Dynamic", false};
inline constexpr TypeRef kStringRef{engine::kStringType, "ImmutableString", false};
inline constexpr TypeRef kBoolRef{engine::kBoolType, "bool", false};

template <class T>
void record_type_name(RegistrationEngine& registry, std::string_view name) {
  registry.record_type_name(engine::CustomTypeName<T>::value, name);
}

// Registers `fn` under each of `names` in `target` (the API module unless a
// block says otherwise): parameters described from their types as the run
// names them now, doc lines from the catalogue for the group of the first
// parameter's type, a method native when the first parameter is by_ref.
void register_native(RegistrationEngine& registry, engine::Module& target,
                     std::initializer_list<std::string_view> names, std::span<const TypeRef> params, TypeRef result,
                     engine::NativeFn fn, bool wants_context = false);
inline void register_native(RegistrationEngine& registry, std::initializer_list<std::string_view> names,
                            std::initializer_list<TypeRef> params, TypeRef result, engine::NativeFn fn,
                            bool wants_context = false) {
  register_native(registry, *registry.global_namespace, names, std::span(params.begin(), params.size()), result,
                  std::move(fn), wants_context);
}

// A function of a module a block builds, with its flags.
class ModuleFn final : public engine::PluginFn {
 public:
  ModuleFn(engine::NativeFn fn, bool method, bool wants_context)
      : fn_(std::move(fn)), method_(method), wants_context_(wants_context) {}
  engine::EvalResult call(const engine::CallContext* ctx, std::span<engine::Dynamic*> args) const override {
    return fn_(ctx, args);
  }
  bool is_method_call() const override { return method_; }
  bool wants_context() const override { return wants_context_; }
  bool is_pure() const override { return true; }
  bool no_fold() const override { return false; }
  // What call forwards to: the callable's native function, sharing this
  // object's ownership.
  const engine::NativeFn& native() const { return fn_; }

 private:
  engine::NativeFn fn_;
  bool method_;
  bool wants_context_;
};

// Registers one function object under each of `names` in `module`, with a
// fixed description ("left: &mut Pop", "right: Pop", then the result type)
// and fixed doc lines. A method-style function is of the global namespace,
// so it serves every value of its type without the module's name.
void register_module_fn(engine::Module& module, std::initializer_list<std::string_view> names,
                        std::initializer_list<engine::TypeWord> params,
                        std::initializer_list<std::string_view> description,
                        std::initializer_list<std::string_view> doc_lines, std::shared_ptr<const ModuleFn> fn);

// Whether two tokens are the same one: `same` answers for two values of the
// token type.
using SameToken = bool (*)(const engine::Dynamic& left, const engine::Dynamic& right);
// Whether two tokens read the same script text: for a token that carries
// more than a member (a GType of a property type, CastPolicy.Default(1),
// By::Property("name")), since the text names all it holds.
bool same_script_text(const engine::Dynamic& left, const engine::Dynamic& right);
// Registers == and != of two tokens of the type `word` (described as
// `value_name`) in `module`, method-style, so that every token of a kind
// compares with its own kind. Doc lines default to "/// Equality" and
// "/// Inequality".
void register_equality(engine::Module& module, engine::TypeWord word, std::string_view value_name, SameToken same,
                       std::string_view eq_doc = {}, std::string_view neq_doc = {});

}  // namespace knotwarden::script::tokens::internal
