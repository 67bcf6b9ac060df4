/*
 * Gives scripts four methods on a traversal source to list, define, drop and reapply compression
 * rules. Each method first finds its receiver, and each passes an access check before it reads out
 * or changes any rule. The graph is then reached through on_graph_to_read or on_graph_to_write,
 * whose callbacks do the work on the held graph. Errors from the graph layer are turned into
 * script errors on the way out. A rule given as a map is fully read and validated before the graph
 * is fetched, and the registrar at the end puts the four methods into one global module.
 */
#include "knotwarden/script/source/compression_methods.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/graph/compression.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/definition_ops.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/message_text.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/source/source_access.hpp"
#include "knotwarden/script/unit_access.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::script {

namespace {

using engine::Dynamic;
using engine::EvalResult;

constexpr std::string_view kDefineStep = "define_compression";
// Rules live in the general definition catalog, so this kind goes with each lookup, removal and
// access request to keep them apart from other definitions.
constexpr std::uint8_t kRuleKind = static_cast<std::uint8_t>(DefinitionKind::kCompression);

// Slot 0 holds the receiver. An empty span and a value that is no traversal both end in the same
// error, so the callers can use the pointer without testing it again.
engine::EngineResult<const ScriptGraphTraversalSource*> compression_receiver(std::span<Dynamic*> slots) {
  const ScriptGraphTraversalSource* t = slots.empty() ? nullptr : traversal_of(*slots[0]);
  if (t == nullptr) {
    return std::unexpected(raise_traverser_error(error::make_error(
        error::TraverserError::NotImplemented{"a compression method called on something not a traversal"})));
  }
  return t;
}

// `name` none: every rule.
engine::EngineResult<void> check_rule_access(const ScriptGraphTraversalSource& t, std::string_view op,
                                             error::ActionKind action, std::optional<std::string> name) {
  error::AccessRequestBuf request;
  request.action = action;
  // The name is optional: with one, the request concerns that rule alone, and compressions passes
  // nullopt because it lists them all.
  request.resource.v = error::AccessResource::Definition{kRuleKind, std::move(name)};
  // A value here means refusal; an empty optional lets the method go on.
  if (std::optional<Error> refused = check_source_access(t, op, request)) {
    return std::unexpected(raise_traverser_error(std::move(*refused)));
  }
  return {};
}

// Script integers are signed 64-bit, while the figures are unsigned. Anything above
// 9223372036854775807 is shown as that number, because a plain cast would turn it negative.
std::int64_t saturated(std::uint64_t n) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

value::Value rule_entry(const std::string& name, const graph::CompressionRule& rule,
                        const std::optional<graph::CompressionStats>& stats) {
  // A rule without figures still gets every field, filled from a default CompressionStats, so
  // scripts need not test whether a key exists.
  const graph::CompressionStats figures = stats.value_or(graph::CompressionStats{});
  value::PropertyMap m;
  m.insert("name", value::Value::string(name));
  m.insert("element", value::Value::string(rule.element == ElementKind::kEdge ? "edge" : "vertex"));
  m.insert("label", value::Value::string(rule.label));
  // A null path is shown as "$", and any other path is formatted back to text.
  m.insert("path", value::Value::string(rule.path == nullptr ? std::string("$") : value::fmt_json_path(*rule.path)));
  m.insert("codec", value::Value::string("lz4"));
  m.insert("min_bytes", value::Value::integer(rule.min_bytes));
  m.insert("dictionary", value::Value::boolean(rule.dictionary));
  m.insert("compressed_values", value::Value::integer(saturated(figures.compressed_values)));
  m.insert("plain_bytes", value::Value::integer(saturated(figures.plain_bytes)));
  m.insert("stored_bytes", value::Value::integer(saturated(figures.stored_bytes)));
  m.insert("dictionary_bytes", value::Value::integer(saturated(figures.dictionary_bytes)));
  return value::Value::object(std::move(m));
}

EvalResult compressions(const engine::CallContext*, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, compression_receiver(a));
  // Checked before the graph is fetched, so a refused caller gets no further than this.
  KW_TRY(check_rule_access(*t, "compressions", error::ActionKind::kRead, std::nullopt));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, source_graph_for_method(*t, "compressions"));
  // The callback returns finished values and not pointers into the catalog, so nothing outside it
  // depends on the held graph.
  std::vector<value::Value> entries = on_graph_to_read(*g, [](const graph::TraversalGraph& held) {
    std::vector<value::Value> out;
    for (const graph::Definition* d : held.definition_catalog().definitions_of(kRuleKind)) {
      // A rule this version keeps opaque has no fields to show.
      if (const graph::CompressionRule* rule = d->rule()) {
        out.push_back(rule_entry(d->name, *rule, held.compression_stats(d->name)));
      }
    }
    return out;
  });
  // The change to script values happens after the callback has returned, which keeps that work out
  // of the graph read.
  std::vector<Dynamic> list;
  list.reserve(entries.size());
  for (value::Value& e : entries) list.push_back(value_to_dynamic(std::move(e)));
  return Dynamic::from_array(engine::Array(std::move(list)));
}

// ---- define_compression: the map, checked before the graph is looked at ------------

engine::EvalError mismatch(std::string_view expected, std::string actual) {
  // Fixes the step name, so each refusal of the map names define_compression and the callers
  // supply just what was expected and what came.
  return argument_mismatch(kDefineStep, expected, std::move(actual));
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Collects the options while the map is read. The optionals tell "not given" from a value and
// cover the three required keys; the other fields start at the defaults that hold when their key
// is left out: vertex, 256 and true.
struct RuleArguments {
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<value::JsonPathRef> path;
  bool path_given = false;
  ElementKind element = ElementKind::kVertex;
  std::uint32_t min_bytes = 256;
  bool dictionary = true;
};

// A string option: unit and "" count as absent.
engine::EngineResult<std::optional<std::string>> optional_text(std::string_view key, const SharedView& view,
                                                              const Dynamic& raw) {
  // The unit test comes first because unit is no string and would otherwise be refused by the next
  // check.
  if (view.is(engine::DynamicTag::Unit)) return std::nullopt;
  if (!view.is(engine::DynamicTag::Str)) {
    return std::unexpected(mismatch(std::string(key) + " as a string (or () for none)", friendly_type_name_of(raw)));
  }
  std::string text(view.get()->as_string().view());
  if (text.empty()) return std::nullopt;
  return text;
}

// Reads one option into `out`. The key must already be known to be one of the seven, since
// whatever matches no earlier branch is treated as dictionary. Unit is accepted for every key and
// means "not given".
engine::EngineResult<void> read_rule_option(std::string_view key, const Dynamic& raw, RuleArguments& out) {
  const SharedView view(raw);
  if (key == "name" || key == "label" || key == "element" || key == "codec") {
    KW_ASSIGN_OR_RETURN(std::optional<std::string> text, optional_text(key, view, raw));
    if (key == "name") {
      out.name = std::move(text);
    } else if (key == "label") {
      out.label = std::move(text);
    } else if (key == "element") {
      // An absent text selects vertex, the same as the default. The comparison is exact, so "Edge"
      // is refused.
      if (!text || *text == "vertex") {
        out.element = ElementKind::kVertex;
      } else if (*text == "edge") {
        out.element = ElementKind::kEdge;
      } else {
        return std::unexpected(mismatch("element \"vertex\" or \"edge\"", in_quotes(*text)));
      }
    } else if (text && *text != "lz4") {
      return std::unexpected(mismatch("codec \"lz4\" (the only codec of this version)", in_quotes(*text)));
    }
    return {};
  }
  constexpr std::string_view kPathExpected = "the key path as a string (\"details.career.cv\") or a jpath(..)";
  if (key == "path") {
    if (view.is(engine::DynamicTag::Unit)) return {};
    // A path object made earlier is shared as it is, without being parsed again. This test has to
    // precede the string check, which would refuse it.
    if (const value::JsonPathRef* p = view.custom<value::JsonPathRef>()) {
      out.path = *p;
      return {};
    }
    if (!view.is(engine::DynamicTag::Str)) return std::unexpected(mismatch(kPathExpected, friendly_type_name_of(raw)));
    const std::string_view text = view.get()->as_string().view();
    std::expected<value::JsonPath, std::string> parsed = value::parse_json_path(text);
    if (!parsed) {
      // A string that does not parse gives its own error, with the text and the parser's message,
      // and not an argument mismatch: the type was right and the content was not.
      return std::unexpected(raise_traverser_error(error::box_value_error(
          error::ValueOpError::InvalidJsonPath{std::string(text), std::move(parsed.error())})));
    }
    out.path = std::make_shared<const value::JsonPath>(std::move(*parsed));
    return {};
  }
  if (key == "min_bytes") {
    if (view.is(engine::DynamicTag::Unit)) return {};
    // as_int is called only when the tag is Int; any other type gets -1 and falls into the refusal
    // below.
    const std::int64_t n = view.is(engine::DynamicTag::Int) ? view.get()->as_int() : -1;
    // The test keeps the cast below from losing bits: 4294967295 still fits the 32-bit field,
    // while 4294967296 is refused. Smaller values such as 0 go on to validate_definition with the
    // rest of the rule.
    if (!view.is(engine::DynamicTag::Int) || n < 0 || n > std::int64_t{0xFFFFFFFF}) {
      return std::unexpected(mismatch("min_bytes as an integer from 1 to 16777216", message_text(raw)));
    }
    out.min_bytes = static_cast<std::uint32_t>(n);
    return {};
  }
  // dictionary
  if (view.is(engine::DynamicTag::Unit)) return {};
  if (!view.is(engine::DynamicTag::Bool)) {
    return std::unexpected(mismatch("dictionary as a boolean", friendly_type_name_of(raw)));
  }
  out.dictionary = view.get()->as_bool();
  return {};
}

// Turns the script's map into a validated definition without touching a graph, so a malformed map
// is reported even when the graph could not be reached.
engine::EngineResult<graph::Definition> rule_definition_arg(const Dynamic& arg) {
  const SharedView view(arg);
  if (!view.is(engine::DynamicTag::Map)) {
    return std::unexpected(
        mismatch("a map #{name, label, path, element?, codec?, min_bytes?, dictionary?}", friendly_type_name_of(arg)));
  }
  // The order matters, as it decides which error is reported first when several options are wrong.
  static constexpr std::string_view kKeys[] = {"name", "label", "path", "element", "codec", "min_bytes", "dictionary"};
  RuleArguments args;
  const auto& map = view.get()->as_map();
  // Unknown keys are refused in a pass of their own, before any option is read. A misspelt
  // `min_byte` is therefore an error and does not silently leave the default in force.
  for (const auto& [key, v] : map) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key.view()) == std::end(kKeys)) {
      return std::unexpected(mismatch("only the keys name, label, path, element, codec, min_bytes, dictionary",
                                      "the key '" + std::string(key.view()) + "'"));
    }
  }
  // Each key's own check, in the table's order.
  for (const std::string_view k : kKeys) {
    // Searches the map once per known key, so the result does not depend on the order in which the
    // map yields its entries. For `#{label: 5}` the missing name is reported, and the bad label is
    // not reached.
    for (const auto& [key, v] : map) {
      if (key.view() != k) continue;
      if (k == "path") args.path_given = true;
      KW_TRY(read_rule_option(k, v, args));
    }
    // Also catches a name given as () or as an empty string, since optional_text turns both into
    // nothing. The label check works the same way.
    if (k == "name" && !args.name) return std::unexpected(mismatch("the key name (the rule's name)", "no name"));
    if (k == "label" && !args.label) {
      return std::unexpected(mismatch("the key label (the vertex or edge label)", "no label"));
    }
    if (k == "path" && !args.path) {
      return std::unexpected(
          mismatch("the key path as a string (\"details.career.cv\") or a jpath(..)", "no path"));
    }
  }
  graph::CompressionRule rule;
  // The three optionals can be dereferenced without a test here and below, because the loop has
  // already returned if name, label or path was missing.
  rule.label = std::move(*args.label);
  rule.path = std::move(*args.path);
  rule.min_bytes = args.min_bytes;
  rule.element = args.element;
  rule.dictionary = args.dictionary;
  graph::Definition d = graph::make_compression_definition(std::move(*args.name), std::move(rule));
  // Checks that concern the finished rule and not a single option's type happen here, and a
  // returned error means refusal.
  if (std::optional<error::DefinitionError> refused = graph::validate_definition(d)) {
    return std::unexpected(raise_traverser_error(graph::definition_error(std::move(*refused))));
  }
  return d;
}

EvalResult define_compression(const engine::CallContext*, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, compression_receiver(a));
  // Slot 1 can be any value, because the method is registered with a dynamic parameter; the check
  // that it is a map is made in rule_definition_arg.
  KW_ASSIGN_OR_RETURN(graph::Definition d, rule_definition_arg(*a[1]));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, source_graph_for_method(*t, kDefineStep));
  // Whether the rule exists decides which permission is needed, so here the graph is read before
  // the access check, unlike in the other three methods.
  const bool exists = on_graph_to_read(*g, [&](const graph::TraversalGraph& held) {
    return held.definition_catalog().find_by_kind_and_name(kRuleKind, d.name) != nullptr;
  });
  // Replacing a rule asks for the update right and a new name for the create right. The name is
  // copied into the request, so `d` is still whole when it is moved into the batch.
  KW_TRY(check_rule_access(*t, kDefineStep, exists ? error::ActionKind::kUpdate : error::ActionKind::kCreate, d.name));
  std::vector<graph::Definition> batch;
  batch.push_back(std::move(d));
  Status stored = on_graph_to_write(*g, kDefineStep, [&](graph::TraversalGraph& held) {
    // The callback gives the batch away, so it is good for one run only.
    return graph::set_definitions(held, std::move(batch));
  });
  if (!stored) return std::unexpected(raise_traverser_error(std::move(stored.error())));
  return Dynamic::unit();
}

EvalResult drop_compression(const engine::CallContext*, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, compression_receiver(a));
  // Read as a string without a test, because the registered parameter type admits nothing else.
  // recompress relies on the same rule.
  const std::string name(a[1]->as_string().view());
  // The right is asked for whether or not such a rule exists, so the answer to a refused caller
  // does not depend on the catalog.
  KW_TRY(check_rule_access(*t, "drop_compression", error::ActionKind::kDelete, name));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, source_graph_for_method(*t, "drop_compression"));
  Result<bool> removed = on_graph_to_write(*g, "drop_compression", [&](graph::TraversalGraph& held) {
    return graph::remove_definition_in_unit(held, kRuleKind, name);
  });
  if (!removed.has_value()) return std::unexpected(raise_traverser_error(std::move(removed.error())));
  // Dropping a rule that is not there is no error: the script gets false, and true when one was
  // removed.
  return Dynamic::from_bool(*removed);
}

// Asks for the update right, since the rule stays and its stored values are rewritten. Success
// returns unit, and a failure in the graph layer becomes a script error.
EvalResult recompress(const engine::CallContext*, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const ScriptGraphTraversalSource* t, compression_receiver(a));
  const std::string name(a[1]->as_string().view());
  KW_TRY(check_rule_access(*t, "recompress", error::ActionKind::kUpdate, name));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<graph::SharedGraph> g, source_graph_for_method(*t, "recompress"));
  Status done = on_graph_to_write(*g, "recompress", [&](graph::TraversalGraph& held) {
    return graph::recompress_rule_or_error(held, name);
  });
  if (!done) return std::unexpected(raise_traverser_error(std::move(done.error())));
  return Dynamic::unit();
}

// Passes its arguments on to traversal_method_row and keeps the rows below short. An empty alias
// stands for a method with a single spelling.
engine::NativeRow rule_row(std::string_view name, std::string_view alias, std::vector<engine::TypeWord> params,
                           engine::NativeFn fn, std::string_view help, MethodEffect effect) {
  return traversal_method_row(name, alias, std::move(params), std::move(fn), help, effect);
}

}  // namespace

// define_compression is registered with the dynamic type on purpose: a wrong argument then reaches
// its own check and gets a message listing the map's keys, where a map parameter would end in a
// function that is not found. The two methods that take a rule's name use the string type instead.
void compression_methods_registrar(RegistrationEngine& registry) {
  const engine::TypeWord any = engine::kDynamicType;
  const engine::TypeWord text = engine::kStringType;
  const std::vector<engine::NativeRow> rows = {
      rule_row("define_compression", "defineCompression", {any}, &define_compression,
               "Stores or replaces a compression rule given as a map.", MethodEffect::kActs),
      rule_row("compressions", {}, {}, &compressions,
               "The compression rules as maps, with their current figures.", MethodEffect::kActs),
      rule_row("drop_compression", "dropCompression", {text}, &drop_compression,
               "Removes a compression rule; its values become plain. False when there was none.",
               MethodEffect::kActs),
      rule_row("recompress", {}, {text}, &recompress,
               "Samples a rule's dictionary again from the current values and encodes them again.",
               MethodEffect::kActs),
  };
  auto module = std::make_shared<engine::Module>();
  // A refused row is a registrar's bug that the tests catch.
  if (!engine::register_natives(*module, rows).empty()) return;
  // The index is built while this function still holds the module; the next line moves it into the
  // registry and leaves the pointer empty. A set of rows with any refusal never gets this far, so
  // either all four methods are installed or none.
  module->build_index();
  registry.install_global(std::move(module));
}

}  // namespace knotwarden::script
