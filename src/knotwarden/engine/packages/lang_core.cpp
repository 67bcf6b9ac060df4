// The lang_core package: ending the evaluation, taking a value out of a
// variable, the tag every value carries, sleeping, parsing JSON (through the
// reader the host installs on the engine) and the metadata of the script's
// own functions.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/ops/builtin_ops.hpp"
#include "knotwarden/engine/eval/run_budget.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/packages/core_text_packages.hpp"
#include "knotwarden/engine/packages/internal/package_support.hpp"
#include "knotwarden/engine/packages/internal/signature_rows.hpp"

namespace knotwarden::engine {

namespace {
namespace core {

using internal::SignatureRow;
using internal::unit_result;
using internal::row_flags::kContext;
using internal::row_flags::kPure;
using internal::row_flags::kVolatile;

// Ending the run travels as an error of kind Exit with the result stored in it, so it leaves
// nested calls the way a failure does. Code that handles errors has to tell this kind apart.
EvalResult exit_with(Dynamic value) {
  EvalError e = make_eval_error(EvalErrorKind::Exit);
  e->value = std::move(value);
  return std::unexpected(std::move(e));
}

EvalResult exit_value(const CallContext*, std::span<Dynamic*> a) { return exit_with(std::move(*a[0])); }
EvalResult exit_unit(const CallContext*, std::span<Dynamic*>) { return exit_with(Dynamic()); }

EvalResult take(const CallContext*, std::span<Dynamic*> a) {
  // The test comes before the exchange, so a refused constant keeps its value.
  if (a[0]->access() == ValueAccess::Constant) {
    return std::unexpected(eval_error_with(EvalErrorKind::ErrorNonPureMethodCallOnConstant, "take"));
  }
  // The variable stays in place but holds a default Dynamic afterwards; its old value is moved
  // out, not copied.
  return std::exchange(*a[0], Dynamic());
}

EvalResult tag(const CallContext*, std::span<Dynamic*> a) { return Dynamic::from_int(a[0]->user_tag()); }

EvalResult set_tag(const CallContext*, std::span<Dynamic*> a) {
  // The range is checked in 64 bits before the cast to 32, which would otherwise change the number
  // silently. With 2147483648 the script gets "2147483648 is too large to fit into a tag (must be
  // between -2147483648 and 2147483647)", and the old tag stays.
  const std::int64_t t = a[1]->as_int();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (t < kMin || t > kMax) {
    return internal::fail_with(arithmetic_error(std::to_string(t) + (t < kMin ? " is too small" : " is too large") +
                                                " to fit into a tag (must be between " + std::to_string(kMin) +
                                                " and " + std::to_string(kMax) + ")"));
  }
  a[0]->set_user_tag(static_cast<std::int32_t>(t));
  return unit_result();
}

// Sleeps in slices, asking the engine's progress callback between them as
// every counted operation does, so that a host's interruption or time-out
// still ends a sleeping script. A millisecond asked for costs the run
// kWaitedOperationsPerMillisecond operations, as any waiting of the run
// does (eval/run_budget.hpp). The count follows the duration asked
// for, not the slices the clock gave: a wake-up a little early or late
// must not change a run's operation count.
EvalResult sleep_for(const CallContext* ctx, std::chrono::nanoseconds total) {
  using Clock = std::chrono::steady_clock;
  // The slice bounds how long a host waits between two calls of its progress callback while a
  // script sleeps.
  constexpr std::chrono::milliseconds kSlice{10};
  // A zero duration only gives up the time slice: nothing is charged and the progress callback is
  // not asked.
  if (total.count() == 0) {
    std::this_thread::yield();
    return unit_result();
  }
  // At most 9.2e12 ms times the rate: far inside 64 bits.
  const auto planned = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(total).count()) *
                       kWaitedOperationsPerMillisecond;
  // Operations charged so far, never more than planned. For 25 ms with late wake-ups the slices
  // may be 10, 10 and 1 ms, which charge 21 ms worth; the return then charges the other 4, so the
  // total is 25 whatever the clock did.
  std::uint64_t charged = 0;
  const auto charge = [&](std::uint64_t ops) -> EvalResult {
    // Slices are rounded up to whole milliseconds, so their sum could pass the plan. The cap
    // prevents that and also keeps the unsigned difference planned - charged from wrapping.
    ops = std::min(ops, planned - charged);
    charged += ops;
    // Without a run state there is nothing to count against, yet the sleep itself goes on.
    if (ctx == nullptr || ctx->run_state == nullptr) return unit_result();
    KW_TRY(charge_operations(ctx->engine, *ctx->run_state, ops));
    return unit_result();
  };
  const Clock::time_point start = Clock::now();
  for (;;) {
    // Time left is measured from the start, not summed from slices, so late wake-ups do not add up
    // to a longer sleep.
    const auto left = total - (Clock::now() - start);
    // The last charge is returned, not dropped, so an error it raises still reaches the script's
    // caller.
    if (left.count() <= 0) return charge(planned - charged);
    const auto slice = std::min<std::chrono::nanoseconds>(left, kSlice);
    std::this_thread::sleep_for(slice);
    KW_TRY(charge(static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()) *
                  kWaitedOperationsPerMillisecond));
    // Asked after every slice, once that slice is charged, so the count passed on includes the
    // wait just done. An empty answer continues the sleep; a value ends it as ErrorTerminated and
    // is carried in the error.
    if (ctx != nullptr && ctx->engine.progress_callback) {
      const std::uint64_t ops = ctx->run_state != nullptr ? ctx->run_state->op_count : 0;
      if (std::optional<Dynamic> stop = ctx->engine.progress_callback(ops)) {
        EvalError e = make_eval_error(EvalErrorKind::ErrorTerminated);
        e->value = std::move(*stop);
        return std::unexpected(std::move(e));
      }
    }
  }
}

// The longest sleep a duration holds; longer requests sleep this long.
constexpr double kMaxSleepSeconds = 9.2e9;

EvalResult sleep_float(const CallContext* ctx, std::span<Dynamic*> a) {
  const double s = a[0]->as_float();
  // NaN fails s > 0.0, so the negated test catches it along with zero and negatives. Subnormal and
  // infinite values return at once too; an infinite request is therefore not shortened to the
  // longest sleep.
  if (!(s > 0.0) || !std::isnormal(s) || std::isinf(s)) return unit_result();
  // The cap is applied before the multiplication: 9.2e9 s becomes 9.2e18 ns, just under the 64-bit
  // limit of about 9.22e18. A request of 0.0015 gives 1500000 ns, while 1e-10 rounds to 0 and
  // merely yields.
  const double ns = std::nearbyint(std::min(s, kMaxSleepSeconds) * 1e9);
  return sleep_for(ctx, std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

EvalResult sleep_int(const CallContext* ctx, std::span<Dynamic*> a) {
  const std::int64_t s = a[0]->as_int();
  if (s <= 0) return unit_result();
  // Capped while still in seconds, because passing the value to sleep_for converts it to
  // nanoseconds, and that would overflow for a large INT.
  const auto secs = std::min<std::int64_t>(s, static_cast<std::int64_t>(kMaxSleepSeconds));
  return sleep_for(ctx, std::chrono::seconds(secs));
}

EvalResult parse_json(const CallContext* ctx, std::span<Dynamic*> a) {
  // The reader is optional, so its absence is reported as a runtime error the script can see
  // instead of calling an empty function.
  if (!ctx->engine.json_reader) {
    return internal::fail_with(runtime_error_from_string("JSON parsing is not available in this engine"));
  }
  auto r = ctx->engine.json_reader(internal::text_of(a[0]));
  // The reader's own message becomes the text of the runtime error.
  if (!r) return internal::fail_with(runtime_error_from_string(std::move(r.error())));
  return std::move(*r);
}

// ---- Function metadata ----

struct MetadataFilter {
  // An unset field puts no restriction on the result. The name is a view, so the text it points to
  // must outlive the filter.
  std::optional<std::string_view> name;
  std::optional<std::int64_t> params;

  bool accepts(const ScriptFnDef& f) const {
    if (name && f.name.view() != *name) return false;
    // A negative count matches no function. Without that test -1 would be cast to the largest
    // unsigned value and compared as if it were a real count.
    return !params || (*params >= 0 && static_cast<std::uint64_t>(*params) == f.params.size());
  }
};

// The keys "namespace", "this_type" and "comments" appear only when there is something to put in
// them, so readers of the map must expect them to be missing; "params" is there even when empty.
Dynamic metadata_map(const ScriptFnDef& f, std::string_view ns) {
  Map m;
  if (!ns.empty()) m.emplace("namespace", Dynamic::from_string(ns));
  m.emplace("name", Dynamic::from_string(f.name));
  m.emplace("access", Dynamic::from_string(f.access == FnVisibility::Public ? "public" : "private"));
  m.emplace("is_anonymous", Dynamic::from_bool(f.closure));
  if (f.this_type) m.emplace("this_type", Dynamic::from_string(*f.this_type));
  Array params;
  for (const ImmutableString& p : f.params) params.push_back(Dynamic::from_string(p));
  m.emplace("params", Dynamic::from_array(std::move(params)));
  if (!f.comments.empty()) {
    Array comments;
    for (const std::string& c : f.comments) comments.push_back(Dynamic::from_string(c));
    m.emplace("comments", Dynamic::from_array(std::move(comments)));
  }
  return Dynamic::from_map(std::move(m));
}

// The module's script functions, then (for imported and static modules)
// those of its sub-modules under "parent::child". Module trees are built
// by registration, not by scripts, so their depth is the program's.
void collect(const Module& m, const std::string& ns, bool with_subs, const MetadataFilter& filter, Array& out) {
  for (const auto& f : m.script_functions()) {
    if (filter.accepts(*f)) out.push_back(metadata_map(*f, ns));
  }
  if (!with_subs) return;
  for (const auto& [name, sub] : m.sub_modules) collect(*sub, ns + "::" + name, true, filter, out);
}

// Gathers in a fixed order: the run's libraries, global modules, imports, then static modules.
// Nothing is merged, so a function reachable by two of these ways is listed twice. Without a run
// state only the global and static modules are searched.
EvalResult metadata(const CallContext& ctx, const MetadataFilter& filter) {
  Array out;
  if (ctx.run_state != nullptr) {
    for (const auto& lib : ctx.run_state->fn_libraries) collect(*lib, {}, false, filter, out);
  }
  for (const auto& m : ctx.engine.global_modules) {
    // Modules flagged as standard library are passed over, which keeps their functions out of a
    // list meant for the script's own.
    if ((m->flags & module_flags::kStandardLibrary) == 0) collect(*m, {}, false, filter, out);
  }
  if (ctx.run_state != nullptr) {
    const RunState& rs = *ctx.run_state;
    // Walks the imports from newest to oldest. The index is tested before it is lowered, so three
    // imports give 2, 1, 0 and an empty list gives no step despite the unsigned type.
    for (std::size_t i = rs.import_modules.size(); i-- > 0;) {
      // The name list may be shorter than the module list; an import without a name is collected
      // under an empty namespace.
      collect(*rs.import_modules[i], i < rs.import_names.size() ? rs.import_names[i].str() : std::string(), true,
              filter, out);
    }
  }
  for (const auto& [name, m] : ctx.engine.static_module_table) collect(*m, name, true, filter, out);
  return Dynamic::from_array(std::move(out));
}

// An empty filter accepts every function. This and the two variants below dereference the context,
// so it must not be null.
EvalResult metadata_all(const CallContext* ctx, std::span<Dynamic*>) { return metadata(*ctx, {}); }
EvalResult metadata_named(const CallContext* ctx, std::span<Dynamic*> a) {
  return metadata(*ctx, {internal::text_of(a[0]), std::nullopt});
}
EvalResult metadata_named_arity(const CallContext* ctx, std::span<Dynamic*> a) {
  return metadata(*ctx, {internal::text_of(a[0]), a[1]->as_int()});
}

constexpr const char* kExit = "Exit the script evaluation immediately with a value.";
constexpr const char* kTag = "Return the tag of a `Dynamic` value.";
constexpr const char* kSetTag = "Set the tag of a `Dynamic` value.";
constexpr const char* kSleep = "Block the current thread for a particular number of `seconds`.";
constexpr const char* kMetadata =
    "Return an array of object maps containing metadata of all script-defined functions.";
constexpr std::uint8_t kVolatileContext = kVolatile | kContext;

// The functions read their arguments by position and do not check count or type, so each signature
// text must agree with its function: set_tag, for one, takes a[1] as an INT. One function may
// serve two names, as with "tag" and "get$tag".
const SignatureRow kCoreRows[] = {
    {"exit", "value: Dynamic -> VeskResult", &exit_value, kVolatile, kExit},
    {"exit", "-> VeskResult", &exit_unit, kVolatile, kExit},
    {"take", "value: &mut Dynamic -> VeskResult", &take, 0, "Take ownership of the data in a `Dynamic` value and return it."},
    {"tag", "value: &mut Dynamic -> INT", &tag, kPure, kTag},
    {"get$tag", "value: &mut Dynamic -> INT", &tag, kPure, kTag},
    {"set_tag", "value: &mut Dynamic, tag: INT -> VeskResultOf<() >", &set_tag, 0, kSetTag},
    {"set$tag", "value: &mut Dynamic, tag: INT -> VeskResultOf<() >", &set_tag, 0, kSetTag},
    {"sleep", "seconds: FLOAT -> ()", &sleep_float, kVolatileContext, kSleep},
    {"sleep", "seconds: INT -> ()", &sleep_int, kVolatileContext, kSleep},
    {"parse_json", "json: &str -> VeskResultOf<Dynamic >", &parse_json, kContext, "Parse a JSON string into a value."},
    {"get_fn_metadata_list", "-> Array", &metadata_all, kVolatileContext, kMetadata},
    {"get_fn_metadata_list", "name: &str -> Array", &metadata_named, kVolatileContext, kMetadata},
    {"get_fn_metadata_list", "name: &str, params: INT -> Array", &metadata_named_arity, kVolatileContext, kMetadata},
};

}  // namespace core
}  // namespace

std::vector<NativeRefusal> register_lang_core_package(Module& module) { return internal::register_signature_rows(module, core::kCoreRows); }

}  // namespace knotwarden::engine
