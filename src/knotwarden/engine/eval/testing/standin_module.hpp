// Least stand-ins for package functions that tests and fuzz targets run
// without the packages, registered through the interface the packages use:
// `contains` (what `x in y` calls) for arrays, strings and maps, and
// `print`/`debug`, which hand their text to the engine's output callbacks.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/internal/text_escape.hpp"
#include "knotwarden/engine/internal/text_search.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/ops/builtin_ops.hpp"

namespace knotwarden::engine {

namespace standin {

inline const Dynamic& content(const Dynamic* v) {
  while (v->tag() == DynamicTag::Shared) v = &v->as_shared().value;
  return *v;
}

// Equality as the `==` operator decides it for built-in pairs; values of
// pairs without a built-in meaning are never found.
inline bool equals(const Dynamic& a, const Dynamic& b) {
  auto choice = binary_op_builtin_for(TokenKind::EqualsTo, a, b);
  if (!choice || choice->needs_context) return false;
  Dynamic x = a;
  Dynamic y = b;
  std::array<Dynamic*, 2> args{&x, &y};
  auto r = choice->fn(nullptr, args);
  return r && r->tag() == DynamicTag::Bool && r->as_bool();
}

}  // namespace standin

inline std::span<const NativeRow> standin_rows() {
  static const std::vector<NativeRow> rows = {
      {"contains", {kArrayType, kDynamicType}, [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
         const Dynamic& needle = standin::content(a[1]);
         for (const Dynamic& item : standin::content(a[0]).as_array()) {
           if (standin::equals(item, needle)) return Dynamic::from_bool(true);
         }
         return Dynamic::from_bool(false);
       }},
      {"contains", {kStringType, kStringType}, [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
         const std::string_view text = standin::content(a[0]).as_string().view();
         return Dynamic::from_bool(internal::find_text(text, standin::content(a[1]).as_string().view()) !=
                                   std::string_view::npos);
       }},
      {"contains", {kStringType, kCharType}, [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
         const std::string_view text = standin::content(a[0]).as_string().view();
         return Dynamic::from_bool(text.find(internal::char_text(standin::content(a[1]).as_char())) !=
                                   std::string_view::npos);
       }},
      {"contains", {kMapType, kStringType}, [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
         return Dynamic::from_bool(standin::content(a[0]).as_map().contains(standin::content(a[1]).as_string().view()));
       }},
      {"print", {kDynamicType}, [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
         return Dynamic::from_string(ImmutableString(display_dynamic(standin::content(a[0]))));
       }},
      {"debug", {kDynamicType}, [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
         return Dynamic::from_string(ImmutableString(debug_dynamic(standin::content(a[0]))));
       }},
  };
  return rows;
}

inline EngineResult<std::shared_ptr<const Module>, std::vector<NativeRefusal>> make_standin_module() {
  Module m;
  m.module_id = ImmutableString("standin");
  std::vector<NativeRefusal> refusals = register_natives(m, standin_rows());
  if (!refusals.empty()) return std::unexpected(std::move(refusals));
  return std::make_shared<const Module>(std::move(m));
}

}  // namespace knotwarden::engine
