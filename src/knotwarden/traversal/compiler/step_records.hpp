// The records of step calls, made from arguments that are already converted:
// the one place that knows which kind and payload a call form records. The
// script layer reads a call's arguments and hands them here; the C++ record
// builder of the tests (testing/record_builder.hpp) calls the same functions,
// so a script call and its C++ spelling cannot record different things.
//
// Only forms whose record needs more than "this kind, these names" (a
// default, a clamp, a choice by direction) have a function of their own;
// the rest use names() and bare() with the kind. None of them fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"
#include "knotwarden/traversal/step/flatmap_steps/choose_step.hpp"
#include "knotwarden/traversal/step/map_steps/list_function_step.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::compiler::records {

using NameList = std::vector<value::ShortString>;

// A record without arguments: count(), out_v(), identity(), ...
StepCall bare(StepCallKind kind);
// A record with a list of names in call order: v(ids), out(labels),
// has_label(labels), as(labels), cap(keys), ...
StepCall names(StepCallKind kind, NameList names);
// A record with property keys (names or JSON paths): values(keys),
// properties(keys), ...
StepCall keys(StepCallKind kind, std::vector<KeyOrPath> keys);
// A record with literal values: inject(values).
StepCall values(StepCallKind kind, std::vector<value::Value> values);

// to(d, labels) records the kind of out/in/both, to_e(d, labels) that of
// out_e/in_e/both_e, to_v(d) that of out_v/in_v/both_v.
StepCall to(Direction d, NameList labels);
StepCall to_e(Direction d, NameList labels);
StepCall to_v(Direction d);

// The source options written on g.
StepCall with_sack(value::Value initial);
StepCall with_sack(value::Value initial, Operator merge);
StepCall with_side_effect(value::ShortString key, value::Value initial);
StepCall with_side_effect(value::ShortString key, value::Value initial, Operator reduce);
StepCall with_side_effect_set(value::ShortString key, std::vector<value::Value> members);
// with_side_effect(key, source): the source's binding (which names its
// graph) and whether that graph was the script's own when it was given.
StepCall with_side_effect_source(value::ShortString key, std::shared_ptr<const SourceBinding> source,
                                 bool source_detached);
StepCall with_path();

// Counts and bounds; a form written without a Scope passes none. tail()
// without a count takes the last 1; sample's counts below 1 record 0;
// substring's bounds saturate to 32 bits, the range of the step's positions
// (substring(start, end) without a Scope has a kind of its own).
StepCall tail(std::optional<Scope> scope, std::optional<std::int64_t> count);
StepCall sample(std::optional<Scope> scope, std::int64_t count);
StepCall substring(std::optional<Scope> scope, std::int64_t start, std::optional<std::int64_t> end);

// ---- branching, repetition, text, casts and list functions ----

using Source = ScriptGraphTraversalSource;

// An anonymous traversal without a graph holding the one record: what a
// short form (a predicate condition, T.label, a missing false branch)
// stands for.
Source one_step(StepCall call);

// A record over child traversals in call order: union, coalesce, local,
// map, flat_map, optional, side_effect, choose(x), branch(x), until.
StepCall children(StepCallKind kind, std::vector<Source> children);
// choose(condition, then[, else]): without a false branch a traverser that
// fails the condition passes on unchanged, as through identity().
StepCall choose(Source condition, Source on_true, std::optional<Source> on_false);
// option(key, branch) of choose()/branch(): a plain value, a runtime
// predicate, a Pick token or a key traversal.
StepCall option(value::Value key, Source branch);
StepCall option(value::Predicate key, Source branch);
StepCall option(step::Pick key, Source branch);
StepCall option(Source key, Source branch);
// option(Merge.x, argument[, Cardinality]) of merge_v()/merge_e().
StepCall merge_option(MergeArgs argument, Merge token, std::optional<Cardinality> c);
StepCall repeat(std::optional<value::ShortString> name, Source body);
StepCall times(std::uint32_t count);
StepCall emit(std::optional<Source> condition);

// The text steps with a Scope twin: written without a Scope they record a
// kind of their own, which compiles as the Scope.global form.
enum class TextFn : std::uint8_t { kToUpper, kToLower, kTrim, kLTrim, kRTrim, kLength };
StepCall text_fn(TextFn fn, std::optional<Scope> scope);
// An absent search, replacement or separator is the script's ().
StepCall replace(std::optional<value::ShortString> search, std::optional<value::ShortString> replacement,
                 Scope scope);
StepCall split(std::optional<value::ShortString> separator, Scope scope);
// conjoin, format and math: the one text, unread until the step compiles.
StepCall text(StepCallKind kind, value::ShortString text);
StepCall concat(std::vector<value::Value> values);
StepCall concat(std::vector<Source> children);

StepCall list_function(step::ListFunction fn, value::Value argument);
StepCall list_function(step::ListFunction fn, Source argument);

// The conversions. A form written without a policy records CastPolicy.Error
// itself, so the record always says what happens to a value that does not
// convert; as_string(Scope) records a scope and no policy.
StepCall as_string(value::CastPolicy policy);
StepCall as_string(Scope scope);
StepCall as_bool(value::CastPolicy policy);
StepCall as_number(value::CastPolicy policy, std::optional<value::GType> type);
StepCall cast(value::CastPolicy policy, value::GType type);

}  // namespace knotwarden::traversal::compiler::records
