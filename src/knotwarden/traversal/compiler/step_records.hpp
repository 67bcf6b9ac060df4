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

using compiler::KeyList;
using compiler::NameList;

// A record without arguments: count(), out_v(), identity(), ...
StepCall bare(StepCallKind kind);
// A record with a list of names in call order: v(ids), out(labels),
// has_label(labels), as(labels), cap(keys), ...
StepCall names(StepCallKind kind, NameList names);
// A record with property keys (names or JSON paths): values(keys),
// properties(keys), ...
StepCall keys(StepCallKind kind, KeyList keys);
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

// The filters: has and its kin, is, where, the logic filters and coin.
// A predicate alone: is(p), has_id(p), has_label(p), has_key(p),
// has_value(p), where(p), all(p), any(p), none(p).
StepCall predicate(StepCallKind kind, PredicateArg p);
// has(key, p) and has_p(key, x).
StepCall has_predicate(KeyOrPath key, PredicateArg p);
// where(label, p): p tested against the object labelled `label`.
StepCall where_label(value::ShortString label, PredicateArg p);
// has(key) and has_not(key).
StepCall key(StepCallKind kind, KeyOrPath key);
// has(key, value): a plain value compared for equality.
StepCall has_value_at(KeyOrPath key, value::Value v);
// Child traversals in argument order: and(..), or(..), not(t), filter(t),
// where(t), add_v(t), add_e(t), local(t), union(..), ...
StepCall children(StepCallKind kind, std::vector<ScriptGraphTraversalSource> children);
// coin(p): the probability as the step keeps it, a 32-bit float. Numbers
// beyond the float range saturate to its largest finite value (a
// probability above 1 keeps every traverser anyway); NaN stays NaN.
StepCall coin(double probability);

// ---- Barrier, aggregation and range steps ----
// The Scope forms of count, sum, min, max, mean and order: kinds of their
// own, so Scope.global given is recorded as given.
StepCall scoped(StepCallKind kind, Scope scope);
// limit, skip and range record their counts and bounds unchanged (whether
// one is acceptable is the step's question when it runs).
StepCall limit(std::optional<Scope> scope, std::int64_t count);
StepCall skip(std::optional<Scope> scope, std::int64_t count);
StepCall range(std::optional<Scope> scope, std::int64_t low, std::int64_t high);
// dedup(scope), dedup(label) and dedup(scope?, labels...).
StepCall dedup(Scope scope, NameList labels);
StepCall by(ByArg arg);
StepCall fold(value::Value seed, Operator op);
// barrier() holds no size; a size is never 0.
StepCall barrier(std::optional<std::uint32_t> size);
// One optional text: a side-effect key (group, group_count, tree,
// aggregate, store, subgraph), a label (add_label, drop_label, set_label),
// fail's message. An empty text is a text, not an absent one.
StepCall text(StepCallKind kind, std::optional<value::ShortString> text);

// ---- Mutation and side-effect steps ----
// add_v() holds no label list (the default label); add_v([]) an empty one.
StepCall add_v(std::optional<NameList> labels);
// property(key, value) and property(Cardinality, key, value), with the
// value given or computed by a child traversal; property(t, v) and
// property(t, t) with the key computed.
StepCall property(std::optional<Cardinality> c, KeyOrPath key, value::Value v);
StepCall property(std::optional<Cardinality> c, KeyOrPath key, ScriptGraphTraversalSource value);
StepCall property(ScriptGraphTraversalSource key, value::Value v);
StepCall property(ScriptGraphTraversalSource key, ScriptGraphTraversalSource value);
// property(T.label, v) when `label`, property(T.id, v) otherwise.
StepCall property_token(bool label, value::Value v);
StepCall property_map(std::optional<Cardinality> c, std::vector<PropertyMapArgs::Entry> entries);
// merge_v(x) / merge_e(x) with x read into its form; merge_v() and
// merge_e() take the incoming value, as a one-step identity() child.
StepCall merge(StepCallKind kind, MergeArgs args);

// Projection, selection and the directed moves' modulators.
// value_map(keys), with the flag of a leading `true` (id and label too).
StepCall value_map(KeyList keys, bool include_tokens);
StepCall constant(value::Value v);
StepCall sack(Operator op);
// loops() without a name, loops(name) with one (an empty one too).
StepCall loops(std::optional<value::ShortString> name);
StepCall select(Pop pop, NameList labels);
StepCall select(Column column);
StepCall select(Pop pop, ScriptGraphTraversalSource key);
StepCall json_path(value::ShortString text);
StepCall glob_path(value::ShortString pattern, std::optional<std::int64_t> max_depth,
                   std::optional<ScriptGraphTraversalSource> prune);
// from(x) / to(x) with a traversal; with names they are names(kFromLabels
// or kToLabels, ...).
StepCall from(ScriptGraphTraversalSource child);
StepCall to(ScriptGraphTraversalSource child);

// ---- branching, repetition, text, casts and list functions ----

using Source = ScriptGraphTraversalSource;

// An anonymous traversal without a graph holding the one record: what a
// short form (a predicate condition, T.label, a missing false branch)
// stands for.
Source one_step(StepCall call);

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
