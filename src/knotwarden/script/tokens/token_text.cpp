/*
 * Turns a token value or namespace object into its script text by looking up its type word in
 * constant tables. `token_script_text` first reads through a shared cell, then either hands the
 * value to `plain_token_text` or, for a `CardinalityValue`, peels the nested tags in a loop and
 * prints what is left with `tagged_inner_text`. The tables are fixed at compile time and the
 * functions here keep no state between calls. An empty optional means that the value has no token
 * text, which callers must handle.
 */
#include "knotwarden/script/tokens/token_text.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/predicate_args.hpp"
#include "knotwarden/script/dynamic/message_text.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/tokens/by_tokens.hpp"
#include "knotwarden/script/tokens/namespace_objects.hpp"
#include "knotwarden/script/tokens/predicate_tokens.hpp"
#include "knotwarden/script/tokens/value_namespaces.hpp"
#include "knotwarden/script/tokens/token_types.hpp"
#include "knotwarden/traversal/compiler/predicate_arg.hpp"
#include "knotwarden/value/predicate/predicate.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::script::tokens {

namespace {

using engine::TypeWord;

// A one-byte token family: its printed prefix and its member texts by
// number.
struct ByteTokenText {
  TypeWord type;
  // Includes the trailing dot, so the member text is appended directly.
  std::string_view prefix;
  std::span<const std::string_view> members;
};

// In this and the following lists the position is the member's numeric value, so an entry may move
// only together with its enumerator. Texts within a family should stay distinct, since
// `same_script_text` compares tokens by their printed form.
constexpr std::string_view kColumnTexts[] = {"keys", "values"};
constexpr std::string_view kScopeTexts[] = {"global", "local"};
constexpr std::string_view kSchemaModeTexts[] = {"none", "open", "closed"};
constexpr std::string_view kPopTexts[] = {"first", "last", "all", "mixed"};
constexpr std::string_view kCardinalityTexts[] = {"single", "list", "set"};
constexpr std::string_view kDirectionTexts[] = {"OUT", "IN", "BOTH"};
constexpr std::string_view kMergeTexts[] = {"onCreate", "onMatch", "outV", "inV"};
constexpr std::string_view kOperatorTexts[] = {"sum", "minus", "mult", "div",    "max",    "min",
                                               "assign", "and", "or", "addAll", "sumLong"};
constexpr std::string_view kBarrierTexts[] = {"normSack"};
constexpr std::string_view kWithOptionsTexts[] = {"tokens", "none",   "ids",     "labels", "keys",
                                                  "values", "all",    "indexer", "list",   "map"};
constexpr std::string_view kOrderTexts[] = {"asc", "desc", "shuffle"};
constexpr std::string_view kPickTexts[] = {"any", "none", "unproductive"};
constexpr std::string_view kVisualizerTexts[] = {"Auto",    "Table",    "Markdown", "Json",
                                                 "JsonSchema", "Mermaid", "PlantUML", "Tree"};

template <class T>
constexpr TypeWord word() {
  return engine::custom_type_word<T>();
}

// A type may be listed here only if its value is a single byte, because `plain_token_text` reads
// the first byte of the object as the index into the member list.
constexpr std::array<ByteTokenText, 13> kByteTokens{{
    {word<Column>(), "Column.", kColumnTexts},
    {word<Scope>(), "Scope.", kScopeTexts},
    {word<SchemaMode>(), "SchemaMode.", kSchemaModeTexts},
    {word<Pop>(), "Pop.", kPopTexts},
    {word<Cardinality>(), "Cardinality.", kCardinalityTexts},
    {word<Direction>(), "Direction.", kDirectionTexts},
    {word<Merge>(), "Merge.", kMergeTexts},
    {word<Operator>(), "Operator.", kOperatorTexts},
    {word<Barrier>(), "Barrier.", kBarrierTexts},
    {word<WithOptions>(), "WithOptions.", kWithOptionsTexts},
    {word<Order>(), "Order.", kOrderTexts},
    {word<traversal::step::Pick>(), "Pick.", kPickTexts},
    {word<traversal::VisualizeFormat>(), "V.", kVisualizerTexts},
}};

struct NamespaceText {
  TypeWord type;
  std::string_view text;
};

// Matched by type alone, as a namespace object's content plays no part in its text. A type left
// out here would print as an empty string through `to_string`.
constexpr std::array<NamespaceText, 22> kNamespaceTexts{{
    {word<ScriptP>(), "P"},
    {word<ScriptTextP>(), "TextP"},
    {word<ScriptGType>(), "GType"},
    {word<script::ScriptUuidTokens>(), "UUID"},
    {word<script::ScriptSetTokens>(), "Set"},
    {word<ScriptColumn>(), "Column"},
    {word<ScriptV>(), "V"},
    {word<ScriptBy>(), "By"},
    {word<ScriptCastPolicy>(), "CastPolicy"},
    {word<ScriptProfileType>(), "ProfileType"},
    {word<ScriptOrder>(), "Order"},
    {word<ScriptPick>(), "Pick"},
    {word<ScriptT>(), "T"},
    {word<ScriptScope>(), "Scope"},
    {word<ScriptCardinality>(), "Cardinality"},
    {word<ScriptDirection>(), "Direction"},
    {word<ScriptMerge>(), "Merge"},
    {word<ScriptOperator>(), "Operator"},
    {word<ScriptBarrier>(), "Barrier"},
    {word<ScriptWithOptions>(), "WithOptions"},
    {word<ScriptPop>(), "Pop"},
    {word<ScriptSchemaMode>(), "SchemaMode"},
}};

// The text of one value that is not a tagged value.
std::optional<std::string> plain_token_text(const engine::Dynamic& v) {
  if (v.tag() != engine::DynamicTag::Custom) return std::nullopt;
  const engine::TypedView view = v.as_custom().as_value();
  for (const ByteTokenText& family : kByteTokens) {
    if (family.type != view.type) continue;
    // The untyped read is valid because the type word has just matched a one-byte family.
    const std::uint8_t member = *static_cast<const std::uint8_t*>(view.data);
    std::string text(family.prefix);
    // A number past the end of the list prints as `?` instead of reading outside it: for
    // `Direction`, 1 gives `Direction.IN` and 3 gives `Direction.?`.
    text += member < family.members.size() ? family.members[member] : "?";
    return text;
  }
  for (const NamespaceText& ns : kNamespaceTexts) {
    if (ns.type == view.type) return std::string(ns.text);
  }
  if (const auto* g = view.get<value::GType>()) return value::gtype_name(*g);
  if (const auto* policy = view.get<value::CastPolicy>()) return value::fmt_cast_policy(*policy);
  if (const auto* predicate = view.get<ArgP>()) {
    // The formatter takes a compiled predicate, so the script's argument is compiled first. If
    // that fails, the error is dropped and the value counts as having no text.
    Result<value::Predicate> compiled = traversal::compiler::compile_predicate(*predicate);
    if (compiled) return value::fmt_predicate(*compiled);
    return std::nullopt;
  }
  if (const auto* by = view.get<ArgBy>()) return by_arg_text(*by);
  if (const auto* profile = view.get<traversal::ProfileType>()) {
    // Only the lowest bit is tested: 1 and 3 both print `ProfileType.Memory`, while 0 and 2 print
    // `ProfileType.none()`.
    return (static_cast<std::uint32_t>(*profile) & 1u) != 0 ? "ProfileType.Memory" : "ProfileType.none()";
  }
  return std::nullopt;
}

// What a tagged value shows of the value it holds: its token text, else its
// JSON text, else (too deep for a graph value) its message text.
std::string tagged_inner_text(const engine::Dynamic& v) {
  // Tokens are tried before the conversion to a graph value, so a tagged `Pop.first` keeps its
  // token form.
  if (std::optional<std::string> token = plain_token_text(v)) return std::move(*token);
  // The depth limit bounds the conversion; when it yields nothing, the message text below still
  // gives some output.
  if (std::optional<value::Value> converted = dynamic_to_value(v, kDefaultValueDepth)) {
    std::string out;
    value::write_value_json(out, *converted);
    return out;
  }
  return message_text(v);
}

}  // namespace

std::optional<std::string> token_script_text(const engine::Dynamic& v) {
  const SharedView outer(v);
  if (!outer.readable()) return std::nullopt;
  // Values without a tag take the short path; the loop below is for `CardinalityValue` alone.
  if (outer.custom<CardinalityValue>() == nullptr) return plain_token_text(*outer.get());
  // Peel the tags one by one: a script can nest them without bound.
  std::string text;
  // Counts the parentheses still to be closed, one for each tag peeled.
  std::size_t open = 0;
  const engine::Dynamic* at = outer.get();
  SharedWalk walk;
  for (;;) {
    const CardinalityValue* tagged = engine::custom_data<CardinalityValue>(*at);
    if (tagged == nullptr) break;
    text += "Cardinality.";
    // The remainder keeps the index inside the three texts, so an out-of-range number wraps to a
    // listed name, unlike the `?` of the one-byte families.
    text += kCardinalityTexts[static_cast<std::uint8_t>(tagged->cardinality) % 3];
    text += '(';
    ++open;
    // Steps to the held value. On null the loop ends with the parenthesis already counted, so the
    // result stays balanced with nothing inside, as in `Cardinality.list()`.
    at = walk.enter(tagged->value);
    if (at == nullptr) break;
  }
  if (at != nullptr) text += tagged_inner_text(*at);
  // Closes all tags at once. For a list tag around 5 inside a set tag, the loop leaves
  // `Cardinality.set(Cardinality.list(` with `open` at 2, the inner text adds `5`, and this adds
  // `))`.
  text.append(open, ')');
  return text;
}

}  // namespace knotwarden::script::tokens
