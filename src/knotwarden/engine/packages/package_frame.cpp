#include "knotwarden/engine/packages/package_frame.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "knotwarden/base/float_text.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/ops/builtin_ops.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"

namespace knotwarden::engine {

namespace {

// A package function as a plugin object: the row's call and its constant
// answers. One object serves a function and its getter.
class PackagePlugin final : public PluginFn {
 public:
  PackagePlugin(PackageCall call, PackageContextCall context_call, bool method, bool pure, bool no_fold)
      : call_(call), context_call_(context_call), method_(method), pure_(pure), no_fold_(no_fold) {}

  EvalResult call(const CallContext* ctx, std::span<Dynamic*> args) const override {
    if (context_call_ != nullptr) {
      // Functions that call back (array callbacks, comparers, `==` per
      // element) do so through one nested evaluation per call.
      const CallbackSession callbacks(*ctx);
      return context_call_(*ctx, args);
    }
    return call_(nullptr, args);
  }
  bool is_method_call() const override { return method_; }
  bool wants_context() const override { return context_call_ != nullptr; }
  bool is_pure() const override { return pure_; }
  bool no_fold() const override { return no_fold_; }

 private:
  PackageCall call_;
  PackageContextCall context_call_;
  bool method_;
  bool pure_;
  bool no_fold_;
};

bool is_pure(const PackageFn& row) { return row.pure.value_or(!row.method); }

void set_direct_calls(Callable& c, const PackageFn& row) {
  c.direct.fn = row.context_call != nullptr ? NativePointer(row.context_call) : row.call;
}

Callable callable_of(const PackageFn& row) {
  if (row.callable == PackageCallable::Plugin) {
    Callable c = Callable::from_plugin(std::make_shared<const PackagePlugin>(row.call, row.context_call, row.method,
                                                                             is_pure(row), row.no_fold));
    set_direct_calls(c, row);
    c.appends = row.appends;
    return c;
  }
  Callable c;
  // A plain function that takes the context gets no session of its own.
  if (row.context_call == nullptr) c.direct.fn = row.call;
  c.kind = row.method ? CallableKind::NativeMethod : CallableKind::Native;
  c.wants_context = row.context_call != nullptr;
  c.pure = is_pure(row);
  c.no_fold = row.no_fold;
  c.appends = row.appends;
  if (row.context_call != nullptr) {
    c.native = std::make_shared<const NativeFn>(
        [f = row.context_call](const CallContext* ctx, std::span<Dynamic*> args) { return f(*ctx, args); });
  } else {
    c.native = std::make_shared<const NativeFn>(
        [f = row.call](const CallContext*, std::span<Dynamic*> args) { return f(nullptr, args); });
  }
  return c;
}

std::optional<NativeRefusal> register_one(Module& module, const PackageFn& row, std::string name,
                                          FnExposure exposure, const Callable& callable) {
  FnRegistration reg;
  reg.name = std::move(name);
  reg.exposure = exposure;
  if (row.callable == PackageCallable::Plugin) {
    reg.params_info = row.params;
    if (!row.doc.empty()) reg.comments.push_back(doc_comment_text(row.doc));
  }
  reg.pure_override = is_pure(row);
  reg.no_fold_override = row.no_fold;
  return store_function(std::move(reg), module, row.types, callable);
}

}  // namespace

std::vector<NativeRefusal> register_package_rows(Module& module, std::span<const PackageFn> rows) {
  std::vector<NativeRefusal> refusals;
  for (const PackageFn& row : rows) {
    const Callable callable = callable_of(row);
    if (auto refused = register_one(module, row, row.name, FnExposure::ModuleOnly, callable)) {
      refusals.push_back(std::move(*refused));
    }
    if (!row.getter) continue;
    if (auto refused = register_one(module, row, "get$" + row.name, FnExposure::Global, callable)) {
      refusals.push_back(std::move(*refused));
    }
  }
  return refusals;
}

std::string doc_comment_text(std::string_view doc) {
  std::string out;
  for (;;) {
    const std::size_t end = doc.find('\n');
    const std::string_view line = doc.substr(0, end);
    if (!out.empty()) out.push_back('\n');
    out += "///";
    if (!line.empty()) {
      out.push_back(' ');
      out += line;
    }
    if (end == std::string_view::npos) break;
    doc.remove_prefix(end + 1);
  }
  return out;
}

std::string fallible(std::string_view type) { return "VeskResultOf<" + std::string(type) + " >"; }

std::string float_plain_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string out;
  base::append_float_plain(out, x);
  return out;
}

std::string float32_plain_text(float x) {
  if (std::isnan(x) || std::isinf(x)) return float_plain_text(x);
  return float_plain_text(with_float32_digits(x));
}

EvalResult arithmetic_failure(std::string message) { return fail(arithmetic_error(std::move(message))); }

EngineResult<void> check_callback_arity(const FnPtr& f, const CallbackArity& arity, std::string_view caller) {
  if (f.kind != FnPtrKind::ScriptRef) return {};
  const std::size_t curried = f.curry.size();
  if (f.arity >= curried + arity.fewest && f.arity <= curried + arity.most) return {};
  std::string text = std::string(caller) + " takes " + std::string(arity.takes);
  return std::unexpected(eval_error_with(EvalErrorKind::ErrorFunctionNotFound, std::move(text)));
}

}  // namespace knotwarden::engine
