/*
 * Turns the entries or the value given to a merge step into a MergeMap, with token keys such as
 * T.id split off from plain properties. build_merge_argument does this once for constants and
 * keeps any failure in the argument; evaluate_merge_traversal does it per traverser for child
 * traversals, and both end in resolve_merge_map. check_merge_override has to run before
 * merge_creation_map, because the latter lets the main map win without reporting a clash. The
 * write functions print an argument back as script text, using the stored written form when
 * resolving failed.
 */
#include "knotwarden/traversal/step/sideeffect_steps/merge_map.hpp"

#include <charconv>
#include <string_view>
#include <unordered_map>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/token_text.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/property_type.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::traversal::step {

using value::ShortString;
using value::Value;

namespace {

// Indexed by the numeric value of MergeMapRole, so the order must follow the enum: kOnMatch is 2
// and picks the option(onMatch) text. A new role needs its text added here, or invalid() reads
// past the end.
constexpr std::string_view kRoleTexts[] = {"the merge() map", "the option(onCreate) map",
                                           "the option(onMatch) map", "the option(outV/inV) map"};

MergeMapError invalid(MergeKind kind, MergeMapRole role, std::string reason) {
  MergeMapError e;
  e.form = MergeMapError::Form::kInvalid;
  e.kind = kind;
  e.reason = std::move(reason);
  e.argument = std::string(kRoleTexts[static_cast<std::size_t>(role)]);
  return e;
}

// Leaves reason and argument empty, since to_error() does not read them for this form.
MergeMapError cardinality_refusal(MergeKind kind, Cardinality c) {
  MergeMapError e;
  e.form = MergeMapError::Form::kCardinality;
  e.kind = kind;
  e.cardinality = c;
  return e;
}

// Adds quotes without escaping the text, so it serves error messages only; script output goes
// through append_json_string instead.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Direction.OUT / Direction.IN of a merge_e map.
MergeResult<MergeEndpoint> resolve_endpoint(std::string_view key, bool out, const Value& v,
                                            MergeKind kind, MergeMapRole role) {
  // Tested before the role, so merge_v reports this reason whatever the role is, and the lookup
  // map check below matters for merge_e alone.
  if (kind == MergeKind::kVertex) {
    return std::unexpected(invalid(
        kind, role,
        "merge_v() does not accept Direction keys (" + std::string(key) +
            "); they name the vertices of an edge in merge_e()"));
  }
  if (role == MergeMapRole::kEndpoint) {
    return std::unexpected(invalid(
        kind, role, "a vertex lookup map does not accept Direction keys (" + std::string(key) + ")"));
  }
  // Each end accepts just its own placeholder: for Direction.OUT, own is Merge.outV and other is
  // Merge.inV.
  const std::string_view own = out ? "Merge.outV" : "Merge.inV";
  const std::string_view other = out ? "Merge.inV" : "Merge.outV";
  MergeEndpoint end;
  // Placeholders arrive as ordinary strings, so both texts are compared before a string is taken
  // as an id. A vertex whose id reads like a placeholder can therefore be named only through a
  // vertex record.
  if (const ShortString* s = v.as_string()) {
    if (s->view() == own) {
      end.state = MergeEndpoint::State::kPlaceholder;
      return end;
    }
    if (s->view() == other) {
      return std::unexpected(invalid(kind, role,
                                     std::string(key) + " cannot take the placeholder " +
                                         std::string(other) + "; use " + std::string(own)));
    }
    end.state = MergeEndpoint::State::kId;
    end.id = *s;
    return end;
  }
  // A record without an id property and one whose id is neither a string nor an integer give the
  // same refusal.
  if (const value::PropertyMap* record = v.as_vertex()) {
    const Value* id = record->find("id");
    std::optional<ShortString> text = id != nullptr ? merge_id_from_value(*id) : std::nullopt;
    if (!text) {
      return std::unexpected(invalid(kind, role, std::string(key) + " names a vertex without an id"));
    }
    end.state = MergeEndpoint::State::kId;
    end.id = std::move(*text);
    return end;
  }
  // Strings and vertex records have returned by now, so only an integer can still succeed here: 3
  // becomes the id "3".
  std::optional<ShortString> text = merge_id_from_value(v);
  if (!text) {
    return std::unexpected(invalid(kind, role,
                                   std::string(key) + " must be a vertex, a vertex id or " +
                                       std::string(own) + ", got " + merge_value_type_name(v)));
  }
  end.state = MergeEndpoint::State::kId;
  end.id = std::move(*text);
  return end;
}

// Callers must skip an absent end, which would otherwise be written as its unset id. A placeholder
// is written bare and an id as a JSON string, as in "Direction.OUT": "3" beside "Direction.IN":
// Merge.inV.
void write_endpoint(std::string& out, std::string_view key, const MergeEndpoint& end,
                    std::string_view placeholder) {
  append_json_string(out, key);
  out += ": ";
  if (end.state == MergeEndpoint::State::kPlaceholder) {
    out += placeholder;
  } else {
    append_json_string(out, end.id);
  }
}

// Quoted ids on both sides, or the placeholder text.
std::string endpoint_text(const MergeEndpoint& end, std::string_view placeholder) {
  return end.state == MergeEndpoint::State::kPlaceholder ? std::string(placeholder)
                                                         : quoted(end.id.view());
}

// An end missing on either side never conflicts, while a placeholder against an id does. Two
// placeholders for the same end are equal, because resolve_endpoint admits only one text per end.
bool endpoints_conflict(const MergeEndpoint& a, const MergeEndpoint& b) {
  if (a.absent() || b.absent()) return false;
  if (a.state != b.state) return true;
  return a.state == MergeEndpoint::State::kId && a.id != b.id;
}

MergeMapError override_error(MergeKind kind, std::string key, std::string merge_value,
                             std::string on_create_value) {
  MergeMapError e;
  e.form = MergeMapError::Form::kOverride;
  e.kind = kind;
  e.key = std::move(key);
  e.merge_value = std::move(merge_value);
  e.on_create_value = std::move(on_create_value);
  return e;
}

// Pass first as false when something already stands inside the braces, so that the first entry
// gets its separator too. It is a local copy, and the caller's flag does not change.
void write_entries(std::string& out, const std::vector<PropertyEntry>& entries, bool first) {
  for (const PropertyEntry& e : entries) {
    if (!first) out += ", ";
    first = false;
    value::write_map_key_script(out, e.key);
    out += ": ";
    if (e.cardinality) {
      out += "Cardinality.";
      out += error::cardinality_text(*e.cardinality);
      out += "(";
      value::write_value_script(out, e.value);
      out += ")";
    } else {
      value::write_value_script(out, e.value);
    }
  }
}

}  // namespace

std::string_view merge_step_name(MergeKind kind) {
  return kind == MergeKind::kVertex ? "merge_v" : "merge_e";
}

// Indexed by the token's numeric value, so the names must stay in the order of the Merge enum.
std::string_view merge_token_name(Merge token) {
  static constexpr std::string_view kNames[] = {"onCreate", "onMatch", "outV", "inV"};
  return kNames[static_cast<std::size_t>(token)];
}

// Copies the stored strings instead of moving them, so one kept error can be raised for run after
// run. The override form leaves the switch and is built by the final return.
Error MergeMapError::to_error() const {
  using TE = error::TraverserError;
  switch (form) {
    case Form::kInvalid:
      return error::make_error(
          TE::InvalidMergeMap{std::string(merge_step_name(kind)), argument, reason});
    case Form::kCardinality:
      return error::make_error(
          TE::UnsupportedCardinality{std::string(merge_step_name(kind)), cardinality, true});
    case Form::kOverride:
      break;
  }
  return error::make_error(
      TE::MergeOverride{std::string(merge_step_name(kind)), key, merge_value, on_create_value});
}

// The unique_ptr member rules out a default copy, so the child traversal is cloned and the two
// arguments share nothing. A field added to MergeArgument must be added to this list as well, or
// copies lose it.
MergeArgument::MergeArgument(const MergeArgument& other)
    : map(other.map), error(other.error), cardinality(other.cardinality) {
  if (other.traversal) traversal = std::make_unique<ChildTraversal>(*other.traversal);
}

// The temporary makes this call the move assignment, not itself again. The copy is complete before
// the target changes, so a throwing copy leaves the target as it was.
MergeArgument& MergeArgument::operator=(const MergeArgument& other) {
  if (this != &other) *this = MergeArgument(other);
  return *this;
}

// Integers and strings meet in one text form, so 7 and "7" name the same id. A float is refused
// even when it is whole, such as 7.0.
std::optional<ShortString> merge_id_from_value(const Value& v) {
  if (const ShortString* s = v.as_string()) return *s;
  if (const value::Number* n = v.as_number(); n != nullptr && n->is_int()) {
    return ShortString(std::to_string(n->int_value()));
  }
  return std::nullopt;
}

std::string merge_value_type_name(const Value& v) {
  if (v.as_vertex() != nullptr) return "vertex";
  if (v.as_edge() != nullptr) return "edge";
  if (std::optional<value::PropertyType> t = value::property_type_of(v)) {
    return value::fmt_property_type(*t);
  }
  return "unknown";
}

// Stops at the first bad entry and returns no partial map. Token keys land in single fields, so a
// repeated T.id keeps its last value, whereas repeated property keys are all kept in written
// order.
MergeResult<MergeMap> resolve_merge_map(const std::vector<PropertyEntry>& entries, MergeKind kind,
                                        MergeMapRole role) {
  MergeMap map;
  for (const PropertyEntry& e : entries) {
    const std::string_view key = e.key.view();
    // Comes before the token and role checks, so a hidden key gets this message in every role. The
    // empty key does not match and ends up as a property.
    if (key.starts_with("~")) {
      return std::unexpected(
          invalid(kind, role, "Property key can not be a hidden key: " + std::string(key)));
    }
    const bool token = key == "T.id" || key == "T.label" || key == "Direction.OUT" ||
                       key == "Direction.IN";
    // Decided by the key alone, before its value is looked at: T.label with the integer 1 gets
    // this refusal in onMatch, not the one about non-empty strings.
    if (token && role == MergeMapRole::kOnMatch) {
      return std::unexpected(invalid(
          kind, role,
          "option(onMatch) cannot change T.id, T.label or the edge's vertices of an existing "
          "element"));
    }
    if (key == "T.id") {
      std::optional<ShortString> id = merge_id_from_value(e.value);
      if (!id) {
        return std::unexpected(invalid(
            kind, role, "T.id must be a string or an integer, got " + merge_value_type_name(e.value)));
      }
      map.id = std::move(*id);
    } else if (key == "T.label") {
      // Unlike T.id, a label is not converted from an integer; only a string will do.
      const ShortString* s = e.value.as_string();
      if (s == nullptr || s->empty()) {
        return std::unexpected(invalid(
            kind, role, "T.label must be a non-empty string, got " + merge_value_type_name(e.value)));
      }
      if (s->view().starts_with("~")) {
        return std::unexpected(
            invalid(kind, role, "Label can not be a hidden key: " + std::string(s->view())));
      }
      map.label = *s;
    } else if (key == "Direction.OUT" || key == "Direction.IN") {
      const bool out = key == "Direction.OUT";
      MergeResult<MergeEndpoint> end = resolve_endpoint(key, out, e.value, kind, role);
      if (!end) return std::unexpected(std::move(end.error()));
      (out ? map.out : map.in) = std::move(*end);
    } else if (key.starts_with("T.") || key.starts_with("Direction.")) {
      // The prefixes include the dot, so T.key and Direction.BOTH are refused here, while Tag and
      // Directionx go on to become ordinary properties.
      return std::unexpected(invalid(
          kind, role,
          "unsupported token key \"" + std::string(key) +
              "\": a merge map takes only the token keys \"T.id\", \"T.label\", "
              "\"Direction.OUT\" and \"Direction.IN\""));
    } else {
      // Catches a cardinality written on the entry itself; one given for a whole option is refused
      // in build_merge_argument.
      if (kind == MergeKind::kEdge && e.cardinality) {
        return std::unexpected(cardinality_refusal(kind, *e.cardinality));
      }
      map.properties.push_back(e);
    }
  }
  return map;
}

// Entries taken from an object carry no cardinality of their own, which leaves them open to the
// one of the argument. Vertex and edge records do not count as objects and are refused by type
// name.
MergeResult<MergeMap> merge_argument_map(const Value& v, MergeKind kind, MergeMapRole role) {
  if (v.is_null()) return MergeMap{};
  if (const value::PropertyMap* object = v.as_object()) {
    std::vector<PropertyEntry> entries;
    entries.reserve(object->size());
    for (const value::PropertyMap::Entry& e : *object) {
      entries.push_back(PropertyEntry{e.key(), e.value(), std::nullopt});
    }
    return resolve_merge_map(entries, kind, role);
  }
  return std::unexpected(invalid(kind, role,
                                 std::string(merge_step_name(kind)) + "() expects a map, got " +
                                     merge_value_type_name(v)));
}

namespace {

// The first property of each key in a merge map, for lookups by key: the
// maps may hold thousands of keys, and a search per key would cost their
// product.
std::unordered_map<std::string_view, const PropertyEntry*> first_by_key(const MergeMap& m) {
  // The views and pointers refer into m, so m must outlive the result and its properties must not
  // grow or move meanwhile.
  std::unordered_map<std::string_view, const PropertyEntry*> out;
  out.reserve(m.properties.size());
  // emplace does not replace an existing key, which is what makes the first of several duplicates
  // win.
  for (const PropertyEntry& e : m.properties) out.emplace(e.key.view(), &e);
  return out;
}

}  // namespace

// Compares id, label, the two ends and then properties, and a key present on one side only passes.
// The order decides which clash is reported when there are several.
std::optional<MergeMapError> check_merge_override(MergeKind kind, const MergeMap& main,
                                                  const MergeMap& on_create) {
  if (main.id && on_create.id && *main.id != *on_create.id) {
    return override_error(kind, "T.id", quoted(main.id->view()), quoted(on_create.id->view()));
  }
  if (main.label && on_create.label && *main.label != *on_create.label) {
    return override_error(kind, "T.label", quoted(main.label->view()),
                          quoted(on_create.label->view()));
  }
  if (endpoints_conflict(main.out, on_create.out)) {
    return override_error(kind, "Direction.OUT", endpoint_text(main.out, "Merge.outV"),
                          endpoint_text(on_create.out, "Merge.outV"));
  }
  if (endpoints_conflict(main.in, on_create.in)) {
    return override_error(kind, "Direction.IN", endpoint_text(main.in, "Merge.inV"),
                          endpoint_text(on_create.in, "Merge.inV"));
  }
  // Only the main map is indexed. The loop follows the order of on_create, so the earliest
  // clashing entry there is the one reported.
  const auto main_keys = first_by_key(main);
  for (const PropertyEntry& c : on_create.properties) {
    const auto found = main_keys.find(c.key.view());
    if (found == main_keys.end()) continue;
    const PropertyEntry& m = *found->second;
    // Only the values are compared: an entry that differs just in cardinality is no conflict, and
    // merge_creation_map then keeps the one from the main map.
    if (!value::value_eq(m.value, c.value)) {
      return override_error(kind, std::string(c.key.view()), value::value_script_text(m.value),
                            value::value_script_text(c.value));
    }
  }
  return std::nullopt;
}

MergeMap merge_creation_map(const MergeMap& main, const MergeMap& on_create) {
  MergeMap out = main;
  // write_merge_map prints display_text in place of the contents when it is set, so a copied one
  // would hide the keys added below.
  out.display_text.reset();
  if (!out.id) out.id = on_create.id;
  if (!out.label) out.label = on_create.label;
  if (out.out.absent()) out.out = on_create.out;
  if (out.in.absent()) out.in = on_create.in;
  // Built over main, not out, because push_back on out.properties may reallocate and leave the
  // index dangling. A key repeated in on_create but missing from main is therefore appended each
  // time.
  const auto main_keys = first_by_key(main);
  for (const PropertyEntry& c : on_create.properties) {
    if (!main_keys.contains(c.key.view())) out.properties.push_back(c);
  }
  return out;
}

MergeArgument build_merge_argument(MergeMapSource source, MergeKind kind, MergeMapRole role,
                                   std::optional<Cardinality> cardinality) {
  MergeArgument arg;
  // Kept for the dynamic case too, where evaluate_merge_traversal applies it once there are
  // entries.
  arg.cardinality = cardinality;
  // A child traversal has no map yet, so nothing is checked here and its errors appear only when
  // it runs.
  if (source.form == MergeMapSource::Form::kTraversal) {
    arg.traversal = std::move(source.traversal);
    return arg;
  }
  MergeResult<MergeMap> map = source.form == MergeMapSource::Form::kEntries
                                  ? resolve_merge_map(source.entries, kind, role)
                                  : merge_argument_map(source.value, kind, role);
  // The cardinality of an entry wins over that of the option: with single given, a: 1 becomes
  // single and b: Cardinality.set(2) stays set. A map that failed to resolve skips this and keeps
  // its first error.
  if (map && cardinality) {
    for (PropertyEntry& e : map->properties) {
      if (!e.cardinality) e.cardinality = cardinality;
    }
    // Applies even if the map has no properties, since on an edge the option's cardinality is
    // refused in itself.
    if (kind == MergeKind::kEdge) map = std::unexpected(cardinality_refusal(kind, *cardinality));
  }
  if (map) {
    arg.map = std::move(*map);
    return arg;
  }
  // arg.map stays empty from here on apart from its text. The source was only read while
  // resolving, so it can still be printed as written, bad entry included.
  arg.error = std::move(map.error());
  std::string text;
  if (source.form == MergeMapSource::Form::kEntries) {
    text = "#{";
    write_entries(text, source.entries, true);
    text += "}";
  } else {
    value::write_value_script(text, source.value);
  }
  arg.map.display_text = std::move(text);
  return arg;
}

// Token keys come first in a fixed order, then the properties in theirs, so the output can differ
// from the written order.
void write_merge_map(std::string& out, const MergeMap& map) {
  if (map.display_text) {
    out += *map.display_text;
    return;
  }
  out += "#{";
  bool first = true;
  // Holds first by reference, so after the token keys it tells write_entries whether a comma is
  // due before the first property.
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (map.id) {
    separate();
    out += "\"T.id\": ";
    append_json_string(out, *map.id);
  }
  if (map.label) {
    separate();
    out += "\"T.label\": ";
    append_json_string(out, *map.label);
  }
  if (!map.out.absent()) {
    separate();
    write_endpoint(out, "Direction.OUT", map.out, "Merge.outV");
  }
  if (!map.in.absent()) {
    separate();
    write_endpoint(out, "Direction.IN", map.in, "Merge.inV");
  }
  write_entries(out, map.properties, first);
  out += "}";
}

void write_merge_argument(std::string& out, const MergeArgument& arg) {
  if (arg.traversal) {
    write_child_traversal(out, arg.traversal->steps);
  } else {
    write_merge_map(out, arg.map);
  }
}

// The argument must be dynamic, because the traversal is dereferenced without a test;
// resolve_merge_option checks that before calling.
Result<std::optional<MergeMap>> evaluate_merge_traversal(TraversalContext& ctx,
                                                         const MergeArgument& arg,
                                                         const Traverser& t, MergeKind kind,
                                                         MergeMapRole role) {
  KW_ASSIGN_OR_RETURN(std::optional<Traverser> first, child_first_result(ctx, *arg.traversal, t));
  // No result is kept apart from an empty map: a child that yields nothing gives nullopt, while a
  // value that resolves to null gives a map with no entries.
  if (!first) return std::optional<MergeMap>();
  KW_ASSIGN_OR_RETURN(const Value v, graph::resolve_plain_value(*ctx.graph, first->value));
  MergeResult<MergeMap> map = merge_argument_map(v, kind, role);
  if (!map) return fail(map.error().to_error());
  // Entries from merge_argument_map never have a cardinality yet, so all of them take the one of
  // the argument.
  if (arg.cardinality) {
    for (PropertyEntry& e : map->properties) {
      if (!e.cardinality) e.cardinality = arg.cardinality;
    }
  }
  return std::optional<MergeMap>(std::move(*map));
}

Result<std::optional<MergeMap>> resolve_merge_option(TraversalContext& ctx,
                                                     const std::optional<MergeArgument>& option,
                                                     const Traverser& t, MergeKind kind,
                                                     MergeMapRole role) {
  if (!option) return std::optional<MergeMap>();
  // The error of a constant option is not looked at here, and its map is empty when resolving
  // failed. The caller has to deal with option->error first, or the failure passes for an empty
  // map.
  if (!option->dynamic()) return std::optional<MergeMap>(option->map);
  return evaluate_merge_traversal(ctx, *option, t, kind, role);
}

// Looks at properties only, not at id, label, ends or cardinality. A null element fits just a map
// without properties, and a key listed twice with unequal values fits nothing.
bool merge_properties_fit(const value::PropertyMap* element, const MergeMap& map) {
  for (const PropertyEntry& e : map.properties) {
    const Value* have = element != nullptr ? element->find(e.key) : nullptr;
    if (have == nullptr || !value::value_eq(*have, e.value)) return false;
  }
  return true;
}

}  // namespace knotwarden::traversal::step
