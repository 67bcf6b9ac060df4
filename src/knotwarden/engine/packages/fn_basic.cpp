// The fn_basic package: a function pointer's name and whether it points to
// a closure.

#include "knotwarden/engine/packages/core_text_packages.hpp"
#include "knotwarden/engine/packages/internal/package_support.hpp"
#include "knotwarden/engine/packages/internal/signature_rows.hpp"

namespace knotwarden::engine {

namespace {
namespace fnptrs {

using internal::row_flags::kPure;

// Reads a[0] without checking count or type, relying on the signature in kFnRows, which declares
// exactly one FnPtr argument.
EvalResult name(const CallContext*, std::span<Dynamic*> a) { return Dynamic::from_string(a[0]->as_fn_ptr().name); }
EvalResult is_anonymous(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_bool(a[0]->as_fn_ptr().is_anonymous());
}

constexpr const char* kName = "Return the name of the function.";
constexpr const char* kAnonymous = "Return `true` if the function is an anonymous function.";

// Each function has two rows, one under its plain name and one under the `get$` name, so both
// forms share one implementation and must be changed together. The signatures take the pointer by
// `&mut`, yet the functions only read it, which is what lets the rows carry kPure.
const internal::SignatureRow kFnRows[] = {
    {"name", "fn_ptr: &mut FnPtr -> ImmutableString", &name, kPure, kName},
    {"get$name", "fn_ptr: &mut FnPtr -> ImmutableString", &name, kPure, kName},
    {"is_anonymous", "fn_ptr: &mut FnPtr -> bool", &is_anonymous, kPure, kAnonymous},
    {"get$is_anonymous", "fn_ptr: &mut FnPtr -> bool", &is_anonymous, kPure, kAnonymous},
};

}  // namespace fnptrs
}  // namespace

// Hands back the refusals from registering the rows, leaving the caller to act on them.
std::vector<NativeRefusal> register_fn_basic_package(Module& module) { return internal::register_signature_rows(module, fnptrs::kFnRows); }

}  // namespace knotwarden::engine
