/*
 * Turns rows of signature text into callables stored in a module. Each text is parsed into
 * parameter texts, type words and marks for its first parameter, and these parts fill both the
 * stored metadata and the callable. The row's function is kept twice: bare for direct calls, and
 * inside a closure that goes through call_row, which unshares arguments before calling it. A
 * malformed row ends in engine_invariant_failed, while a registration the module refuses is
 * collected and handed back.
 */
#include "knotwarden/engine/packages/internal/signature_rows.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/package_frame.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/write_access.hpp"

namespace knotwarden::engine::internal {

namespace {

// Sizes the fixed arrays in call_row_unsharing. Parsing rejects a longer row and call_row checks
// the count again, so neither array is indexed past its end.
constexpr std::size_t kMaxRowParams = 4;

// Registration runs once per thread on tables written in this folder: a
// malformed row is a programmer's error, found by the first test.
[[noreturn]] void bad_row(std::string_view name, std::string_view why) {
  engine_invariant_failed(("package row '" + std::string(name) + "': " + std::string(why)).c_str());
}

struct ParsedSignature {
  std::vector<std::string> texts;  // the parameter texts, then the return text
  std::vector<TypeWord> types;
  bool method = false;
  bool first_read_only = false;  // the first parameter a `&T` (no `&mut`)
};

// Example: "a: &mut Blob, n: INT -> ()" gives the texts "a: &mut Blob", "n: INT" and "()", two
// type words, and method set. For "-> INT" the arrow is at 0, so the loop is skipped and only the
// return text is stored.
ParsedSignature parse_signature(std::string_view name, std::string_view signature) {
  const std::size_t arrow = signature.rfind("-> ");
  if (arrow == std::string_view::npos) bad_row(name, "no return type");
  std::string_view params = signature.substr(0, arrow);
  while (!params.empty() && params.back() == ' ') params.remove_suffix(1);
  ParsedSignature out;
  while (!params.empty()) {
    const std::size_t comma = params.find(", ");
    const std::string_view param = params.substr(0, comma);
    const std::size_t colon = param.find(": ");
    if (colon == std::string_view::npos) bad_row(name, "a parameter without a type");
    const std::string_view type = param.substr(colon + 2);
    // The type list is empty only while the first parameter is read, so a later `&mut` does not
    // make the function a method. `&str` as first type counts as read-only.
    if (out.types.empty() && type.starts_with("&mut ")) out.method = true;
    if (out.types.empty() && type.starts_with("&") && !type.starts_with("&mut ")) out.first_read_only = true;
    out.texts.emplace_back(param);
    out.types.push_back(type_word_of_text(type));
    // Parameters are cut at each ", ", so a type text must not contain that sequence itself.
    params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 2);
  }
  if (out.types.size() > kMaxRowParams) bad_row(name, "too many parameters");
  out.texts.emplace_back(signature.substr(arrow + 3));
  return out;
}

// The calling convention every row shares: by-value arguments unshared, an
// in-place first argument worked on inside its cell under the cell's
// writer mark, which ends with the call whatever its outcome.
EvalResult call_row_unsharing(RowFn fn, bool method, const CallContext* ctx, std::span<Dynamic*> args);

// The count check comes first because call_row_unsharing indexes its arrays by argument position
// without checking.
EvalResult call_row(RowFn fn, bool method, const CallContext* ctx, std::span<Dynamic*> args) {
  const std::size_t n = args.size();
  if (n > kMaxRowParams) return std::unexpected(eval_error_with(EvalErrorKind::ErrorSystem, "too many arguments"));
  bool shared = false;
  for (const Dynamic* a : args) shared = shared || a->tag() == DynamicTag::Shared;
  // Mostly none is shared: the arguments go as they came.
  if (!shared) return fn(ctx, args);
  return call_row_unsharing(fn, method, ctx, args);
}

EvalResult call_row_unsharing(RowFn fn, bool method, const CallContext* ctx, std::span<Dynamic*> args) {
  const std::size_t n = args.size();
  std::array<Dynamic*, kMaxRowParams> refs{};
  std::array<Dynamic, kMaxRowParams> unshared;
  for (std::size_t i = 0; i < n; ++i) {
    refs[i] = args[i];
    if (args[i]->tag() == DynamicTag::Shared && !(method && i == 0)) {
      // The function gets a flattened copy, so what it does to a by-value argument does not reach
      // the caller's cell. The copies live in the array until the call returns.
      unshared[i] = flatten_dynamic(Dynamic(*args[i]));
      refs[i] = &unshared[i];
    }
  }
  // Declared outside the branch so that the access lasts until fn has returned. It is taken after
  // the loop above, so a cell passed both as first and as later argument is read before it is
  // marked as written.
  std::optional<WriteAccess> access;
  if (method && n > 0 && args[0]->tag() == DynamicTag::Shared) {
    auto taken = write_access_value(*args[0]);
    if (!taken) {
      return std::unexpected(
          eval_error_with(EvalErrorKind::ErrorDataRace, "argument #1 of function '" + std::string(ctx != nullptr ? ctx->fn_name : "") + "'"));
    }
    access.emplace(std::move(*taken));
    refs[0] = &access->value();
  }
  return fn(ctx, std::span<Dynamic*>(refs.data(), n));
}

}  // namespace

// `&mut` is stripped, so "&mut Blob" and "Blob" give one word. A plain `&` stays, which is why
// `&str` has its own entry. Several texts may share a word, as INT and i64 do, and an unlisted
// text ends in bad_row.
TypeWord type_word_of_text(std::string_view t) {
  if (t.starts_with("&mut ")) t.remove_prefix(5);
  struct Known {
    std::string_view text;
    TypeWord word;
  };
  static constexpr Known kKnown[] = {
      {"Dynamic", kDynamicType},
      {"INT", kIntType},
      {"i64", kIntType},
      {"FLOAT", kFloatType},
      {"f64", kFloatType},
      {"&str", kStringType},
      {"ImmutableString", kStringType},
      {"String", kStringType},
      {"char", kCharType},
      {"bool", kBoolType},
      {"()", kUnitType},
      {"Array", kArrayType},
      {"Blob", kBlobType},
      {"Map", kMapType},
      {"FnPtr", kFnPtrType},
      {"Instant", kTimestampType},
      {"ExclusiveRange", kExclusiveRangeType},
      {"InclusiveRange", kInclusiveRangeType},
      {"i8", custom_type_word<std::int8_t>()},
      {"u8", custom_type_word<std::uint8_t>()},
      {"i16", custom_type_word<std::int16_t>()},
      {"u16", custom_type_word<std::uint16_t>()},
      {"i32", custom_type_word<std::int32_t>()},
      {"u32", custom_type_word<std::uint32_t>()},
      {"u64", custom_type_word<std::uint64_t>()},
      {"i128", custom_type_word<Int128>()},
      {"u128", custom_type_word<UInt128>()},
      {"f32", custom_type_word<float>()},
  };
  for (const Known& k : kKnown) {
    if (k.text == t) return k.word;
  }
  bad_row(t, "unknown parameter type");
}

std::vector<NativeRefusal> register_signature_rows(Module& module, std::span<const SignatureRow> rows) {
  module.flags |= module_flags::kStandardLibrary;
  std::vector<NativeRefusal> refusals;
  for (const SignatureRow& row : rows) {
    ParsedSignature sig = parse_signature(row.name, row.signature);
    FnRegistration reg;
    reg.name = std::string(row.name);
    reg.exposure = row.name.starts_with("get$") || row.name.starts_with("set$") ? FnExposure::Global
                                                                                 : FnExposure::ModuleOnly;
    reg.params_info = std::move(sig.texts);
    if (!row.doc.empty()) reg.comments.push_back(doc_comment_text(row.doc));
    // A function without an in-place first argument is marked pure whatever its flags say.
    reg.pure_override = !sig.method || (row.flags & row_flags::kPure) != 0;
    reg.no_fold_override = (row.flags & row_flags::kVolatile) != 0;
    Callable c;
    c.kind = sig.method ? CallableKind::NativeMethod : CallableKind::Native;
    c.wants_context = (row.flags & row_flags::kContext) != 0;
    c.engine_context_only = c.wants_context && (row.flags & row_flags::kEngineContext) != 0;
    const RowFn fn = row.fn;
    if (c.wants_context && fn.form() != NativePointer::Form::Context) bad_row(row.name, "a context for a total function");
    const bool method = sig.method;
    // The closure holds copies of fn and method, so it does not depend on the row table or the
    // parsed signature after this loop step.
    c.native = std::make_shared<const NativeFn>(
        [fn, method](const CallContext* ctx, std::span<Dynamic*> args) { return call_row(fn, method, ctx, args); });
    c.direct.fn = fn;
    // The bare function does no unsharing of its own. Only the closure above accepts shared
    // arguments.
    c.direct.takes_shared = false;
    c.first_read_only = sig.first_read_only;
    c.text_join = (row.flags & row_flags::kTextJoin) != 0     ? Callable::TextJoin::Join
                  : (row.flags & row_flags::kTextAppend) != 0 ? Callable::TextJoin::Append
                                                              : Callable::TextJoin::None;
    c.number_text = row.number_text;
    // A refused row does not stop the loop; the rows after it are still registered.
    if (auto refused = store_function(std::move(reg), module, sig.types, std::move(c))) {
      refusals.push_back(std::move(*refused));
    }
  }
  return refusals;
}

}  // namespace knotwarden::engine::internal
