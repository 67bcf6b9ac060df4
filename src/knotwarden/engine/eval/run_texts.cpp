// The evaluator's Run: the call sites of op-assignments and binary
// operators that reach a function, and the texts of values that native functions ask the run for
// (a string joined with a number, an item of a printed array), made
// without the nested run the general call back goes through.

#include "knotwarden/engine/eval/internal/run.hpp"

#include <algorithm>
#include <iterator>

namespace knotwarden::engine::internal {

namespace {

// The text names plain_text makes texts for; a text site is keyed by the
// name's entry here.
constexpr std::string_view kTextNames[] = {"to_string", "to_debug"};

}  // namespace

std::optional<CallOut> NativeCalls::number_joined(const ResolvedFn& join, bool appended, Dynamic& text,
                                                  const Dynamic& number) {
  const DynamicTag tag = number.tag();
  if ((tag != DynamicTag::Int && tag != DynamicTag::Float) || text.tag() != DynamicTag::Str || data_limits_ ||
      state_.op_count + 2 > op_budget_ || (appended && text.access() != ValueAccess::Writable)) {
    return std::nullopt;
  }
  if (join.callable.text_join != (appended ? Callable::TextJoin::Append : Callable::TextJoin::Join)) return std::nullopt;
  const AnswerSite& site = text_site(0, tag);
  if (site.level != answer_level()) return std::nullopt;
  const Callable::NumberText number_text = site.found->callable.number_text;
  if (number_text == nullptr) return std::nullopt;
  Dynamic value;
  if (appended) {
    if (!number_text(engine_, number, text.as_string_mut())) return std::nullopt;
    // What the call's change of its first argument leaves.
    forget_array_sizes();
    ++object_changes_;
  } else {
    ImmutableString joined = text.as_string();
    if (!number_text(engine_, number, joined)) return std::nullopt;
    value = Dynamic::from_string(std::move(joined));
  }
  // The operator's count and the text's.
  state_.op_count += 2;
  ++cache_hits_;
  return CallOut(std::pair<Dynamic, bool>(std::move(value), join.callable.is_method()));
}

bool NativeCalls::number_appended(const OpAssignment& op, Dynamic& text, const Dynamic& number) {
  if (!fast_roads_ || !tag_names_its_type(number.tag())) return false;
  const AnswerSite& site = op_site(op.site, DynamicTag::Str, number.tag());
  if (!op_site_answers(site, op, DynamicTag::Str, number.tag())) return false;
  if (!number_joined(*site.found, true, text, number)) return false;
  ++cache_hits_;
  return true;
}

std::optional<CallOut> NativeCalls::op_assign_call(const OpAssignment& op, std::span<Dynamic*> args) {
  const DynamicTag tx = args[0]->tag();
  const DynamicTag ty = args[1]->tag();
  AnswerSite* site = nullptr;
  if (fast_roads_ && tag_names_its_type(tx) && tag_names_its_type(ty)) {
    site = &op_site(op.site, tx, ty);
    if (op_site_answers(*site, op, tx, ty)) [[likely]] {
      ++cache_hits_;
      if (auto joined = number_joined(*site->found, true, *args[0], *args[1])) return joined;
      if (Status counted = track(op.pos); !counted) return CallOut(std::unexpected(std::move(counted.error())));
      return invoke_native(*site->found, op.op_assign_syntax, args, true, op.pos);
    }
  }
  // call_found_native_fn, keeping what it found where the level keeps it.
  if (Status counted = track(op.pos); !counted) return CallOut(std::unexpected(std::move(counted.error())));
  if (auto r = call_keyword_fn(op.op_assign_syntax, args, op.pos)) {
    if (!*r) return CallOut(std::unexpected(std::move(r->error())));
    return CallOut(std::pair<Dynamic, bool>(std::move(**r), false));
  }
  std::optional<ResolvedFn> local;
  const ResolvedFn* found = resolve_fn(local, std::nullopt, op.hash_op_assign, args, true, op.op_assign_syntax);
  if (found == nullptr) return std::nullopt;
  if (site != nullptr && found != (local ? &*local : nullptr) && found->callable.is_native()) {
    *site = AnswerSite{&op, op.hash_op_assign, answer_level(), tx, ty, found};
  }
  return invoke_native(*found, op.op_assign_syntax, args, true, op.pos);
}

CallOut NativeCalls::operator_call(const FnCallExpr& call, std::span<Dynamic*> args, Position pos) {
  const DynamicTag tx = args[0]->tag();
  const DynamicTag ty = args[1]->tag();
  // (A shared operand fails as data raced on the general road; a script
  // function of the name would be asked first there.)
  if (!fast_roads_ || call.hash.script || !tag_names_its_type(tx) || !tag_names_its_type(ty) ||
      maybe_keyword_name(call.name.view())) {
    return run().call_resolved_fn(call.name, call.op_token->kind, call.hash, args, false, false, pos);
  }
  ++state_.call_depth;
  Lower lower{state_.call_depth};
  AnswerSite& site = op_site(call.site, tx, ty);
  if (site.key == &call && site.hash == call.hash.native && site.x == tx && site.y == ty &&
      site.level == answer_level()) [[likely]] {
    ++cache_hits_;
    if (auto joined = number_joined(*site.found, false, *args[0], *args[1])) return std::move(*joined);
    KW_TRY(track(pos));
    return invoke_native(*site.found, call.name.view(), args, false, pos);
  }
  KW_TRY(track(pos));
  std::optional<ResolvedFn> local;
  const ResolvedFn* found = resolve_fn(local, call.op_token->kind, call.hash.native, args, true, call.name.view());
  if (found == nullptr) return std::unexpected(not_found_error(call.name.view(), args, pos));
  if (found != (local ? &*local : nullptr) && found->callable.is_native()) {
    site = AnswerSite{&call, call.hash.native, answer_level(), tx, ty, found};
  }
  return invoke_native(*found, call.name.view(), args, false, pos);
}

std::optional<EvalResult> NativeCalls::plain_text(std::string_view fn_name, Dynamic& value, Position pos) {
  const DynamicTag tag = value.tag();
  switch (tag) {
    case DynamicTag::Int:
    case DynamicTag::Float:
    case DynamicTag::Bool:
    case DynamicTag::Char:
    case DynamicTag::Str:
    case DynamicTag::Unit: break;
    default: return std::nullopt;
  }
  // The call's count must neither reach the operation limit nor ask the
  // progress callback: those the general call makes, and its failures the
  // caller drops.
  if (!fast_roads_ || data_limits_ || state_.op_count >= op_budget_) return std::nullopt;
  // Keyed by which of the two text names was asked for, by its text: any
  // other name is made the general way.
  static_assert(std::size(kTextNames) * kTags == kTextSites);
  const auto named = std::find(std::begin(kTextNames), std::end(kTextNames), fn_name);
  if (named == std::end(kTextNames)) return std::nullopt;
  Dynamic* args[1] = {&value};
  // (The slot is the name's and the tag's alone: the level says it all.)
  AnswerSite& site = text_site(static_cast<std::size_t>(named - std::begin(kTextNames)), tag);
  const ResolvedFn* found = nullptr;
  if (site.level == answer_level()) {
    ++cache_hits_;
    found = site.found;
  } else {
    if (maybe_keyword_name(fn_name)) return std::nullopt;
    std::optional<ResolvedFn> local;
    found = resolve_fn(local, std::nullopt, kept_native_name_hash(fn_name, 1), args, true, fn_name);
    // A function that may call back, change its argument or reach the run
    // (a host's, most often) goes the general way, on a nested run.
    if (found == nullptr || !found->callable.is_native() || !found->callable.pure ||
        (found->callable.wants_context && !found->callable.engine_context_only)) {
      return std::nullopt;
    }
    // An answer the level does not keep yet is used once, and kept from
    // the resolution that keeps it.
    if (local && found == &*local) return plain_text_by(*found, fn_name, value, pos);
    site = AnswerSite{named->data(), 0, answer_level(), tag, tag, found};
  }
  return plain_text_by(*found, fn_name, value, pos);
}

EvalResult NativeCalls::plain_text_by(const ResolvedFn& found, std::string_view fn_name, Dynamic& value, Position pos) {
  ++state_.op_count;
  // A function that is no method works on a copy, as the general call
  // hands it one.
  Dynamic copy;
  Dynamic* args[1] = {&value};
  if (!found.callable.is_method()) {
    copy = value;
    args[0] = &copy;
  }
  EvalResult r = found.callable.wants_context ? [&] {
    const CallContext ctx = context(fn_name, source_of(found.source), pos);
    return call_callable(found.callable, &ctx, args);
  }()
                                             : call_callable(found.callable, nullptr, args);
  if (!r) fill_error_position(*r.error(), pos);
  return r;
}

}  // namespace knotwarden::engine::internal
