/*
 * Compares two graph schemas and turns what differs into a flat list of changes, each carrying its
 * own compatibility verdict. diff_schemas walks mode, meta, vertex labels and edge labels, and
 * hands property trees to a Collector, which recurses through nested properties, list items and
 * anyOf alternatives. The Collector keeps the current element and label as state, so set_label has
 * to run before the changes of that label are added. Verdicts are reached separately for each
 * difference, and a new mode of none overrides them all at the end. The remaining functions fold
 * the list into one verdict or into values.
 */
#include "knotwarden/graph/schema/schema_diff.hpp"

#include <algorithm>
#include <utility>

#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_types.hpp"
#include "knotwarden/graph/schema/value_check.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph::schema {

namespace {

using K = SchemaChangeKind;

// Annotations are not looked at, so a node holding only a description still counts as
// unrestricted. An empty Constraints object counts the same as an absent one.
bool unrestricted(const PropertySchema& n) {
  return !n.types && !n.any_of && (!n.constraints || n.constraints->empty()) && n.properties.empty() &&
         n.required.empty() && !n.items;
}

// Whether undeclared keys are admitted once the mode is taken into account. An explicit setting
// wins; without one, only a node typed as object under a closed mode refuses them, and an untyped
// node admits them even there.
bool effective_additional(const PropertySchema& n, SchemaMode mode) {
  if (n.additional_properties) return *n.additional_properties;
  if (!n.types) return true;
  return !(mode == SchemaMode::kClosed && n.has_type(SchemaType::kObject));
}

bool contains_key(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Gives text such as (:A)-[:R]->(:B), which diff_schemas stores as the path of a connection
// change.
std::string connection_text(const EdgeConnection& c, std::string_view label) {
  return "(:" + c.from + ")-[:" + std::string(label) + "]->(:" + c.to + ")";
}

// Gathers the changes of one diff. Both modes are fixed at construction because the default for
// undeclared keys depends on the mode of the side being judged.
class Collector {
 public:
  Collector(SchemaMode old_mode, SchemaMode new_mode) : old_mode_(old_mode), new_mode_(new_mode) {}

  // The label and element are copied from the current state, since later changes of the same label
  // need them again; the texts are moved in.
  void add(K kind, std::optional<std::string> path, std::optional<std::string> before,
           std::optional<std::string> after, bool compatible) {
    changes_.push_back(SchemaChange{label_, std::move(path), std::move(before), std::move(after), compatible,
                                    element_, kind});
  }

  void set_label(ChangeElement element, std::optional<std::string> label) {
    element_ = element;
    label_ = std::move(label);
  }

  // Judges a label the old schema did not declare. Under a closed old mode no existing data is
  // expected to carry it, so the answer is yes. Otherwise elements with that label may exist with
  // arbitrary keys, so one required key is enough for a no, and after that the verdict follows the
  // rule for undeclared keys.
  bool label_added_compatible(const PropertySchema& n) const {
    if (old_mode_ == SchemaMode::kClosed) return true;
    if (!n.required.empty()) return false;
    if (n.additional_properties) return *n.additional_properties;
    if (!n.types) return true;
    return new_mode_ != SchemaMode::kClosed || !n.has_type(SchemaType::kObject);
  }

  // Compares two nodes at the same path and recurses into what both sides have. Equal nodes end
  // the walk here, so a change of mode alone adds nothing per property, even where it alters the
  // default for undeclared keys.
  void nodes(const std::string& path, const PropertySchema& a, const PropertySchema& b) {
    if (schema_node_eq(a, b)) return;
    types(path, a, b);
    constraints(path, a.constraints.get(), b.constraints.get());
    // The presence test comes first so that both annotations are known to exist when they are
    // dereferenced. Annotations do not restrict data, hence the fixed compatible verdict.
    if (static_cast<bool>(a.annotations) != static_cast<bool>(b.annotations) ||
        (a.annotations && !annotations_eq(*a.annotations, *b.annotations))) {
      add(K::kAnnotationChanged, path, std::nullopt, std::nullopt, true);
    }
    const std::string items_path = path + "[*]";
    if (a.items && b.items) {
      nodes(items_path, *a.items, *b.items);
    } else if (a.items) {
      add(K::kTypeChanged, items_path, schema_type_text(*a.items), "any", true);
    } else if (b.items) {
      // Items were free before, so a new items node is compatible only if it restricts nothing.
      add(K::kTypeChanged, items_path, "any", schema_type_text(*b.items), unrestricted(*b.items));
    }
    const bool old_additional = effective_additional(a, old_mode_);
    const bool new_additional = effective_additional(b, new_mode_);
    for (const auto& [key, node] : b.properties) {
      const std::string p = path + "." + key;
      // A key declared on both sides is compared in depth and produces no added entry of its own.
      if (const PropertySchema* old = a.properties.find(key)) {
        nodes(p, *old, node);
        continue;
      }
      bool compatible = true;
      // The old schema required this key without declaring it, so old data has it with a value of
      // unknown type; only an unrestricted node is sure to accept that.
      if (contains_key(a.required, key)) {
        compatible = unrestricted(node);
      } else if (contains_key(b.required, key)) {
        // Old data may lack a key that is now required. The loop over b.required below reports the
        // same key again as a required_added change.
        compatible = false;
      }
      add(K::kPropertyAdded, p, std::nullopt, schema_type_text(node), compatible);
    }
    for (const auto& [key, node] : a.properties) {
      if (b.properties.contains(key)) continue;
      // Old data may still hold the removed key, so the verdict is whether the new node admits
      // undeclared keys.
      add(K::kPropertyRemoved, path + "." + key, schema_type_text(node), std::nullopt, new_additional);
    }
    for (const std::string& key : b.required) {
      if (!contains_key(a.required, key)) add(K::kRequiredAdded, path + "." + key, std::nullopt, std::nullopt, false);
    }
    for (const std::string& key : a.required) {
      if (!contains_key(b.required, key)) add(K::kRequiredRemoved, path + "." + key, std::nullopt, std::nullopt, true);
    }
    // The declared settings decide whether there is a change, while the texts and verdict use the
    // effective ones. Going from unset to an explicit true in an open object is therefore reported
    // as "true" to "true", compatible; only a move from true to false is incompatible.
    if (a.additional_properties != b.additional_properties) {
      add(K::kAdditionalPropertiesChanged, path, old_additional ? "true" : "false",
          new_additional ? "true" : "false", !(old_additional && !new_additional));
    }
  }

  // Reports at most one type change for the node itself, or descends into anyOf when both sides
  // have equally long lists. Of the formats only uuid matters here, so a switch between two other
  // formats is not a type change.
  void types(const std::string& path, const PropertySchema& a, const PropertySchema& b) {
    const bool same_list = a.types == b.types && (a.format == SchemaFormat::kUuid) == (b.format == SchemaFormat::kUuid);
    if (same_list && !a.any_of && !b.any_of) return;
    // Alternatives are paired by position, so reordering them shows up as differences inside the
    // pairs.
    if (same_list && a.any_of && b.any_of && a.any_of->size() == b.any_of->size()) {
      for (std::size_t k = 0; k < a.any_of->size(); ++k) {
        nodes(path + ".anyOf[" + std::to_string(k) + "]", (*a.any_of)[k], (*b.any_of)[k]);
      }
      return;
    }
    // An empty optional means that no type is ruled out. A new side like that accepts everything;
    // an old side like that cannot fit into a finite new set. Otherwise each old type must
    // reappear: string to string or null is compatible, the reverse is not.
    const auto old_set = admitted_type_set(a);
    const auto new_set = admitted_type_set(b);
    bool compatible = !new_set.has_value();
    if (!compatible && old_set) {
      compatible = std::all_of(old_set->begin(), old_set->end(), [&](const ConcreteType& t) {
        return std::find(new_set->begin(), new_set->end(), t) != new_set->end();
      });
    }
    add(K::kTypeChanged, path, schema_type_text(a), schema_type_text(b), compatible);
  }

  // Compares keyword by keyword and adds one change for each that differs. A missing Constraints
  // object is replaced by an empty one, so the code below never has to test for null.
  void constraints(const std::string& path, const Constraints* a_in, const Constraints* b_in) {
    static const Constraints kNone;
    const Constraints& a = a_in ? *a_in : kNone;
    const Constraints& b = b_in ? *b_in : kNone;
    if (constraints_eq(a, b)) return;
    // The change kind is the same for all keywords, so the keyword goes into the text: a minimum
    // of 5 that is dropped reads "minimum 5" before and "minimum -" after.
    const auto side = [](std::string_view keyword, const std::optional<std::string>& text) {
      return std::string(keyword) + " " + (text ? *text : std::string("-"));
    };
    const auto bound_text = [](const std::optional<NumericBound>& x) -> std::optional<std::string> {
      if (!x) return std::nullopt;
      return numeric_bound_text(*x);
    };
    // `lower`: a lower bound loosens by going down, an upper one by going up.
    const auto bound = [&](std::string_view keyword, const std::optional<NumericBound>& x,
                           const std::optional<NumericBound>& y, bool lower) {
      if (!x && !y) return;
      if (x && y && compare_numbers(*x, *y) == 0) return;
      // Dropping a bound is compatible and introducing one is not; the next block replaces this
      // verdict when both sides have a bound.
      bool compatible = !y;
      if (x && y) {
        // The new bound is compared with the old one. A minimum going from 5 to 3 gives a negative
        // result and is compatible, from 5 to 8 it is not; a maximum works the other way round. If
        // the two cannot be ordered, r is empty and the change counts as incompatible.
        const std::optional<int> r = compare_numbers(*y, *x);
        compatible = r && (lower ? *r < 0 : *r > 0);
      }
      add(K::kConstraintChanged, path, side(keyword, bound_text(x)), side(keyword, bound_text(y)), compatible);
    };
    // Same rules as bound, but for unsigned counts, which can always be ordered. A minLength from
    // 2 to 1 is compatible, a maxLength from 2 to 1 is not.
    const auto count = [&](std::string_view keyword, const std::optional<std::uint64_t>& x,
                           const std::optional<std::uint64_t>& y, bool lower) {
      if (x == y) return;
      bool compatible = !y;
      if (x && y) compatible = lower ? *y < *x : *y > *x;
      const auto text = [](const std::optional<std::uint64_t>& n) -> std::optional<std::string> {
        if (!n) return std::nullopt;
        return std::to_string(*n);
      };
      add(K::kConstraintChanged, path, side(keyword, text(x)), side(keyword, text(y)), compatible);
    };
    bound("minimum", a.minimum, b.minimum, true);
    bound("exclusiveMinimum", a.exclusive_minimum, b.exclusive_minimum, true);
    bound("maximum", a.maximum, b.maximum, false);
    bound("exclusiveMaximum", a.exclusive_maximum, b.exclusive_maximum, false);
    count("minLength", a.min_length, b.min_length, true);
    count("maxLength", a.max_length, b.max_length, false);
    count("minItems", a.min_items, b.min_items, true);
    count("maxItems", a.max_items, b.max_items, false);
    const auto pattern_text = [](const value::CompiledPatternRef& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p->pattern();
    };
    // Patterns are compared by source text. Whether a different pattern accepts all that the old
    // one did is not worked out, so only removing the pattern is compatible.
    if (pattern_text(a.pattern) != pattern_text(b.pattern)) {
      add(K::kConstraintChanged, path, side("pattern", pattern_text(a.pattern)),
          side("pattern", pattern_text(b.pattern)), !b.pattern);
    }
    const auto list_text = [](const std::optional<value::ValueList>& l) -> std::optional<std::string> {
      if (!l) return std::nullopt;
      return value_json_text(value::Value::list(*l));
    };
    // Equality here depends on order, while the verdict below does not. Going from [1, 2] to [2,
    // 1] is reported but compatible, and from [1, 2] to [1] is incompatible because 2 has no
    // match.
    const bool enum_equal = a.enum_values.has_value() == b.enum_values.has_value() &&
                            (!a.enum_values || (a.enum_values->size() == b.enum_values->size() &&
                                                std::equal(a.enum_values->begin(), a.enum_values->end(),
                                                           b.enum_values->begin())));
    if (!enum_equal) {
      bool compatible = !b.enum_values;
      if (a.enum_values && b.enum_values) {
        compatible = std::all_of(a.enum_values->begin(), a.enum_values->end(), [&](const value::Value& v) {
          return std::any_of(b.enum_values->begin(), b.enum_values->end(),
                             [&](const value::Value& w) { return json_value_eq(v, w); });
        });
      }
      add(K::kConstraintChanged, path, side("enum", list_text(a.enum_values)), side("enum", list_text(b.enum_values)),
          compatible);
    }
    const bool const_equal = a.const_value.has_value() == b.const_value.has_value() &&
                             (!a.const_value || *a.const_value == *b.const_value);
    if (!const_equal) {
      bool compatible = !b.const_value;
      // The change test uses == and the verdict uses json_value_eq, so two constants that differ
      // only by the first are still listed, marked compatible.
      if (a.const_value && b.const_value) compatible = json_value_eq(*a.const_value, *b.const_value);
      const auto text = [](const std::optional<value::Value>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return value_json_text(*v);
      };
      add(K::kConstraintChanged, path, side("const", text(a.const_value)), side("const", text(b.const_value)),
          compatible);
    }
  }

  // Callable only on an rvalue because it empties the collector; nothing should be added
  // afterwards.
  std::vector<SchemaChange> take() && { return std::move(changes_); }
  SchemaMode new_mode() const { return new_mode_; }

 private:
  SchemaMode old_mode_;
  SchemaMode new_mode_;
  ChangeElement element_ = ChangeElement::kNone;
  std::optional<std::string> label_;
  std::vector<SchemaChange> changes_;
};

value::Value optional_text_value(const std::optional<std::string>& s) {
  return s ? value::string_value_from_text(*s) : value::Value::null();
}

}  // namespace

// The enumerator's value is the index, so the names must stay in the order of SchemaChangeKind,
// and a new kind needs its name at the same position. A value beyond the table would read out of
// bounds.
std::string_view schema_change_kind_name(SchemaChangeKind k) noexcept {
  constexpr std::string_view kNames[] = {
      "mode_changed",      "meta_changed",     "label_added",      "label_removed",
      "connection_added",  "connection_removed", "property_added", "property_removed",
      "required_added",    "required_removed", "type_changed",     "constraint_changed",
      "additional_properties_changed", "annotation_changed"};
  return kNames[static_cast<std::size_t>(k)];
}

std::vector<SchemaChange> diff_schemas(const GraphSchema* old_schema, const GraphSchema& new_schema) {
  static const GraphSchema kEmpty;
  const GraphSchema& old = old_schema ? *old_schema : kEmpty;
  Collector c(old.mode, new_schema.mode);
  // The verdict compares enumerator values, so it depends on the order in which SchemaMode
  // declares its modes. Mode and meta changes are added before any set_label call and so carry no
  // label and no element.
  if (old.mode != new_schema.mode) {
    c.add(K::kModeChanged, std::nullopt, std::string(schema_mode_name(old.mode)),
          std::string(schema_mode_name(new_schema.mode)), new_schema.mode < old.mode);
  }
  if (old.meta.has_value() != new_schema.meta.has_value() || (old.meta && !(*old.meta == *new_schema.meta))) {
    c.add(K::kMetaChanged, std::nullopt, std::nullopt, std::nullopt, true);
  }
  for (const auto& [label, v] : new_schema.vertices) {
    c.set_label(ChangeElement::kVertex, label);
    if (const VertexSchema* before = old.vertices.find(label)) {
      c.nodes("$", before->schema, v.schema);
    } else {
      // An added label yields this single change; its properties are not listed one by one.
      c.add(K::kLabelAdded, std::nullopt, std::nullopt, std::nullopt, c.label_added_compatible(v.schema));
    }
  }
  for (const auto& [label, v] : old.vertices) {
    if (new_schema.vertices.contains(label)) continue;
    c.set_label(ChangeElement::kVertex, label);
    c.add(K::kLabelRemoved, std::nullopt, std::nullopt, std::nullopt, false);
  }
  for (const auto& [label, e] : new_schema.edges) {
    c.set_label(ChangeElement::kEdge, label);
    const EdgeSchema* before = old.edges.find(label);
    if (before == nullptr) {
      c.add(K::kLabelAdded, std::nullopt, std::nullopt, std::nullopt, c.label_added_compatible(e.schema));
      continue;
    }
    const auto listed = [](const std::vector<EdgeConnection>& list, const EdgeConnection& x) {
      return std::find(list.begin(), list.end(), x) != list.end();
    };
    // One verdict is shared by all connection changes of this label. An empty new list sets no
    // limit on endpoints. Otherwise a closed schema needs each old pair to be kept: A to B growing
    // into A to B and A to C is compatible, but starting from an empty list is not, since other
    // pairs may already exist.
    bool compatible = true;
    if (!e.connections.empty()) {
      const bool kept = !before->connections.empty() &&
                        std::all_of(before->connections.begin(), before->connections.end(),
                                    [&](const EdgeConnection& x) { return listed(e.connections, x); });
      compatible = kept || new_schema.mode != SchemaMode::kClosed;
    }
    for (const EdgeConnection& x : e.connections) {
      if (!listed(before->connections, x)) {
        c.add(K::kConnectionAdded, connection_text(x, label), std::nullopt, std::nullopt, compatible);
      }
    }
    for (const EdgeConnection& x : before->connections) {
      if (!listed(e.connections, x)) {
        c.add(K::kConnectionRemoved, connection_text(x, label), std::nullopt, std::nullopt, compatible);
      }
    }
    c.nodes("$", before->schema, e.schema);
  }
  for (const auto& [label, e] : old.edges) {
    if (new_schema.edges.contains(label)) continue;
    c.set_label(ChangeElement::kEdge, label);
    c.add(K::kLabelRemoved, std::nullopt, std::nullopt, std::nullopt, false);
  }
  // With mode none the changes stay listed but all verdicts become compatible, including those for
  // removed labels. This must come after collection, as the Collector does not apply it.
  const bool lenient = new_schema.mode == SchemaMode::kNone;
  std::vector<SchemaChange> changes = std::move(c).take();
  if (lenient) {
    for (SchemaChange& change : changes) change.compatible = true;
  }
  return changes;
}

bool changes_compatible(const std::vector<SchemaChange>& changes) {
  return std::all_of(changes.begin(), changes.end(), [](const SchemaChange& c) { return c.compatible; });
}

// Absent texts and a missing element become null rather than being left out, so each object has
// the same seven keys.
value::Value schema_changes_to_list(const std::vector<SchemaChange>& changes) {
  value::ValueList list;
  list.reserve(changes.size());
  for (const SchemaChange& c : changes) {
    value::PropertyMap m = value::new_object_map(7);
    m.insert("kind", value::string_value_from_text(schema_change_kind_name(c.kind)));
    m.insert("element", c.element == ChangeElement::kNone
                            ? value::Value::null()
                            : value::string_value_from_text(c.element == ChangeElement::kVertex ? "vertex" : "edge"));
    m.insert("label", optional_text_value(c.label));
    m.insert("path", optional_text_value(c.path));
    m.insert("before", optional_text_value(c.before));
    m.insert("after", optional_text_value(c.after));
    m.insert("compatible", value::Value::boolean(c.compatible));
    list.push_back(value::Value::object(std::move(m)));
  }
  return value::Value::list(std::move(list));
}

value::Value schema_diff_to_value(const std::vector<SchemaChange>& changes) {
  value::PropertyMap m = value::new_object_map(2);
  m.insert("changes", schema_changes_to_list(changes));
  m.insert("compatible", value::Value::boolean(changes_compatible(changes)));
  return value::Value::object(std::move(m));
}

}  // namespace knotwarden::graph::schema
