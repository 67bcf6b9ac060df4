// The index of compression rules, the encoding of values under it, and the
// graph's rebuilds: after a rule changes, after a load and on recompress.
#include "knotwarden/graph/compression.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/internal/interior.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::graph {

using value::ShortString;
using value::Value;

// ---- The index ------------------------------------------------------------------

const std::vector<CatalogRule>* CompressionCatalog::rules_of(ElementKind kind, std::string_view label) const {
  const Table& t = table(kind);
  // An empty table answers before the label is hashed, which keeps a graph without rules cheap on
  // writes.
  if (t.empty()) return nullptr;
  // The table's hash and equality are transparent, so the view is looked up without building a
  // std::string from it.
  const auto it = t.find(label);
  return it == t.end() ? nullptr : &it->second;
}

// The tables are keyed by label, not by name, so a lookup by name goes through the rules of both
// tables. The pointer aims into a label's vector: a later append to that label or a rebuild of the
// index can leave it dangling.
const CatalogRule* CompressionCatalog::find(std::string_view name) const {
  const CatalogRule* found = nullptr;
  for_each([&](const CatalogRule& r) {
    // for_each has no early exit, so the null test is what makes the first match win.
    if (found == nullptr && r.name.view() == name) found = &r;
  });
  return found;
}

CatalogRule* CompressionCatalog::find(std::string_view name) {
  // The const overload does the search; the cast takes off only the const that as_const put on, as
  // the catalog itself is mutable here.
  return const_cast<CatalogRule*>(std::as_const(*this).find(name));
}

// An entry in the table means at least one rule, because append creates the entry and fills it in
// the same step.
bool CompressionCatalog::labels_have_rules(ElementKind kind, std::span<const ShortString> labels) const {
  const Table& t = table(kind);
  if (t.empty()) return false;
  for (const ShortString& l : labels) {
    if (t.find(l.view()) != t.end()) return true;
  }
  return false;
}

// The items borrow from the catalog: `remaining` views a rule's path_keys and `rule` points at the
// rule. They must be dropped before the catalog is changed or replaced.
std::vector<RuleItem> CompressionCatalog::rules_for_key(ElementKind kind, std::span<const ShortString> labels,
                                                        std::string_view key) const {
  std::vector<RuleItem> items;
  for (const ShortString& l : labels) {
    const std::vector<CatalogRule>* rules = rules_of(kind, l.view());
    if (rules == nullptr) continue;
    for (const CatalogRule& r : *rules) {
      if (r.path_keys.empty() || r.path_keys.front().view() != key) continue;
      // What is left after the property key: for key `a`, the path a.b.c leaves [b, c], and the
      // path a leaves an empty span, which marks the value itself as the target. The emptiness
      // test above keeps subspan(1) within bounds.
      const std::span<const ShortString> rest = std::span(r.path_keys).subspan(1);
      // Two labels of one element can both have a rule for the same path. With labels A, B and a
      // rule on a.b under each, A's rule is taken first and B's equal remainder [b] is dropped, so
      // label order settles which settings apply.
      const bool seen = std::any_of(items.begin(), items.end(), [&](const RuleItem& i) {
        return std::equal(i.remaining.begin(), i.remaining.end(), rest.begin(), rest.end());
      });
      if (!seen) items.push_back(RuleItem{rest, &r});
    }
  }
  return items;
}

std::vector<std::pair<ElementKind, std::string>> CompressionCatalog::labels() const {
  std::vector<std::pair<ElementKind, std::string>> out;
  // The label texts are copied, so the list stays usable if the index is replaced afterwards.
  for (const auto& [label, rules] : vertex_rules_) out.emplace_back(ElementKind::kVertex, label);
  for (const auto& [label, rules] : edge_rules_) out.emplace_back(ElementKind::kEdge, label);
  // A fixed order, so that a rebuild does the same work in the same order.
  std::sort(out.begin(), out.end());
  return out;
}

// Rules of one label keep the order in which they are appended, and rules_for_key relies on that
// order when two rules compete.
void CompressionCatalog::append(CatalogRule rule) {
  // Kind and label are read out before the rule is moved, since the moved-from rule can no longer
  // supply them.
  const ElementKind kind = rule.element;
  std::string label = rule.label.str();
  table(kind)[std::move(label)].push_back(std::move(rule));
}

// The index is built from nothing each time; `previous` contributes dictionaries and no rules. A
// definition without a rule or without a path gets no entry.
CompressionCatalog build_rule_index(const DefinitionCatalog& definitions, const CompressionCatalog& previous) {
  CompressionCatalog out;
  definitions.for_each([&](const Definition& d) {
    const CompressionRule* rule = d.rule();
    if (rule == nullptr || rule->path == nullptr) return;
    CatalogRule r;
    for (const value::JsonPathSegment& s : rule->path->segments()) {
      if (s.is_name()) r.path_keys.emplace_back(s.name());
    }
    r.name = ShortString(d.name);
    r.label = ShortString(rule->label);
    r.min_bytes = rule->min_bytes;
    r.element = rule->element;
    r.use_dictionary = rule->dictionary;
    if (rule->dictionary) {
      // Keeping the same dictionary object matters, not just equal bytes: a forced re-encoding
      // compares dictionary pointers and leaves values alone that are already on the rule's
      // dictionary. A change of min_bytes from 256 to 512, say, fails the comparison and starts
      // the rule with a null dictionary.
      const CatalogRule* p = previous.find(d.name);
      if (p != nullptr && p->element == r.element && p->label == r.label && p->path_keys == r.path_keys &&
          p->min_bytes == r.min_bytes && p->use_dictionary && p->dictionary != nullptr) {
        r.dictionary = p->dictionary;
      }
    }
    out.append(std::move(r));
  });
  return out;
}

// ---- Encoding values --------------------------------------------------------------

namespace {

value::CompressionSettings settings_of(const CatalogRule& r) {
  // The dictionary may be null: the rule has it turned off, or too little text was found to build
  // one.
  return value::CompressionSettings{r.min_bytes, r.dictionary};
}

using Damage = std::optional<value::CompressedDamage>;

// Keeps the first damage met.
void note(Damage& first, Damage next) {
  if (!first) first = next;
}

Damage make_plain(Value& v) {
  // Without this test every plain value would be cloned for nothing.
  if (!value::contains_compressed(v)) return std::nullopt;
  // The clone succeeds for the whole value or not at all, and v is untouched until the outcome is
  // known, so the fallback below still has everything to work on.
  std::expected<Value, value::CompressedDamage> plain = value::try_clone_plain_value(v);
  if (plain) {
    v = std::move(*plain);
    return std::nullopt;
  }
  // What decodes becomes plain; the damaged records stay as they are.
  v = value::decompress_nested_strings(std::move(v));
  return plain.error();
}

}  // namespace

// Works down the value recursively, with the items narrowed by one key at each object. The first
// item whose path ends here decides alone and returns; if there is none, the items are matched
// against the keys of an object. An empty item list makes the value plain.
Damage apply_compression_rules(Value& v, std::span<const RuleItem> items, bool force) {
  for (const RuleItem& item : items) {
    if (!item.remaining.empty()) continue;
    const CatalogRule& rule = *item.rule;
    if (const ShortString* s = v.as_string()) {
      // The view reads from v itself, so v is overwritten only once compress_text has produced its
      // own result. No result leaves the plain string in place.
      if (auto c = value::compress_text(settings_of(rule), s->view())) v = Value::compressed(std::move(*c));
      return std::nullopt;
    }
    if (const value::CompressedText* c = v.as_compressed()) {
      // With min_bytes 256, a record of a 300-byte text is kept on an ordinary write even if it
      // uses an older dictionary; under force it is kept only if it shares the rule's dictionary
      // pointer. A record of a 200-byte text is decoded in both cases and offered to the rule
      // again.
      if (c->plain_length() >= rule.min_bytes && (!force || c->dictionary() == rule.dictionary)) return std::nullopt;
      auto text = value::decompress_property_text(*c);
      // A record that no longer decodes stays as it is: nothing replaces
      // what it holds.
      if (!text) return text.error();
      // The text may end up plain here, for instance when the rule's threshold was raised above
      // its length, so a record is not simply put back.
      if (auto again = value::compress_text(settings_of(rule), text->view())) {
        v = Value::compressed(std::move(*again));
      } else {
        v = Value::string(std::move(*text));
      }
      return std::nullopt;
    }
    // The path ends at something that is not a string, so the rule has nothing to compress;
    // compressed strings nested inside are made plain.
    return make_plain(v);
  }
  // Past the loop each item still has at least one key, because an empty remainder has returned
  // already. That is what makes front() and subspan(1) valid below.
  if (!items.empty()) {
    if (value::PropertyMap* m = v.as_object()) {
      Damage first;
      // One buffer serves all entries of this object. The recursive call takes it as a span and
      // fills a vector of its own, so clearing it for the next entry disturbs nothing.
      std::vector<RuleItem> below;
      for (auto& entry : *m) {
        below.clear();
        for (const RuleItem& item : items) {
          if (item.remaining.front().view() == entry.key().view()) {
            // An item [b, c] met at an object passes to the entry `b` as [c]; at the object under
            // `b` it passes to `c` as an empty span, where the loop at the top takes over.
            below.push_back(RuleItem{item.remaining.subspan(1), item.rule});
          }
        }
        // Entries no rule reaches are made plain, which clears records left from a rule that has
        // gone. Damage in one entry does not stop the others.
        note(first, below.empty() ? make_plain(entry.value()) : apply_compression_rules(entry.value(), below, force));
      }
      return first;
    }
  }
  // Reached with no items, or when the paths lead on but the value is not an object, such as a
  // list or a string.
  return make_plain(v);
}

Damage encode_value(const CompressionCatalog& catalog, ElementKind kind, std::span<const ShortString> labels,
                    std::string_view key, Value& v) {
  // A shortcut: with no rules for the labels the item list would be empty, and the encoder would
  // make the value plain as well.
  if (!catalog.labels_have_rules(kind, labels)) return make_plain(v);
  const std::vector<RuleItem> items = catalog.rules_for_key(kind, labels, key);
  return apply_compression_rules(v, items, false);
}

std::optional<DamagedProperty> encode_property_map(const CompressionCatalog& catalog, ElementKind kind,
                                                   std::span<const ShortString> labels,
                                                   value::PropertyMap& properties, bool force) {
  // Depends on the labels alone, so it is worked out once for the whole map.
  const bool has_rules = catalog.labels_have_rules(kind, labels);
  std::optional<DamagedProperty> first;
  for (auto& entry : properties) {
    Damage damage;
    if (!has_rules) {
      damage = make_plain(entry.value());
    } else {
      const std::vector<RuleItem> items = catalog.rules_for_key(kind, labels, entry.key().view());
      damage = apply_compression_rules(entry.value(), items, force);
    }
    // The key is copied as a string, so the result does not depend on the map staying alive.
    if (damage && !first) first = DamagedProperty{entry.key().str(), *damage};
  }
  return first;
}

Error damaged_property_error(ElementKind kind, std::string_view id, const DamagedProperty& damaged) {
  std::string element = kind == ElementKind::kEdge ? "edge '" : "vertex '";
  element.append(id);
  element.push_back('\'');
  return error::box_graph_error(error::GraphError::DamagedText{value::compressed_damage_message(damaged.damage),
                                                               std::move(element), damaged.key});
}

const Definition* conflicting_rule(const DefinitionCatalog& catalog, std::string_view name,
                                   const CompressionRule& rule) {
  const Definition* found = nullptr;
  catalog.for_each([&](const Definition& d) {
    // A rule does not conflict with itself: skipping its own name lets a definition be checked
    // while an earlier one under that name is still in the catalog. The test of `found` keeps the
    // first conflict, as for_each runs on.
    if (found != nullptr || d.name == name) return;
    const CompressionRule* other = d.rule();
    if (other == nullptr || other->element != rule.element || other->label != rule.label) return;
    // Paths are compared by content, not by pointer. A rule without a path conflicts with nothing.
    if (other->path != nullptr && rule.path != nullptr && *other->path == *rule.path) found = &d;
  });
  return found;
}

std::string rule_conflict_reason(const Definition& other, const CompressionRule& rule) {
  return "the rule '" + other.name + "' already covers " + (rule.element == ElementKind::kEdge ? "edge" : "vertex") +
         " '" + rule.label + "' at " + (rule.path == nullptr ? std::string("$") : value::fmt_json_path(*rule.path));
}

std::optional<std::string> loaded_rule_conflict(const DefinitionCatalog& catalog, const Definition& definition) {
  const CompressionRule* rule = definition.rule();
  if (rule == nullptr) return std::nullopt;
  const Definition* other = conflicting_rule(catalog, definition.name, *rule);
  if (other == nullptr) return std::nullopt;
  return "Conflicting compression rule '" + definition.name + "': " + rule_conflict_reason(*other, *rule);
}

Status recompress_rule_or_error(TraversalGraph& g, std::string_view name) {
  std::optional<Error> damaged;
  // A false result means one thing, that the name is unknown; damage comes back through the second
  // argument, after the re-encoding has run to its end.
  if (!g.recompress_rule(name, &damaged)) {
    return std::unexpected(definition_error(error::DefinitionError::NotFound{"compression", std::string(name)}));
  }
  // Every value that decodes is on the new dictionary either way: a damaged
  // one stays as it was stored, and the caller learns where it lies.
  if (damaged) return std::unexpected(std::move(*damaged));
  return {};
}

const Value* property_at_path(const value::PropertyMap& properties, std::span<const ShortString> keys) {
  // An empty key list names no property, so the root path yields no value.
  if (keys.empty()) return nullptr;
  const Value* at = properties.find(keys.front().view());
  // Keys [a, b] find property `a`, then entry `b` in it. The walk ends with nullptr as soon as a
  // key is absent or a value on the way is not an object.
  for (std::size_t i = 1; at != nullptr && i < keys.size(); ++i) {
    const value::PropertyMap* m = at->as_object();
    at = m == nullptr ? nullptr : m->find(keys[i].view());
  }
  return at;
}

// ---- The graph's part -------------------------------------------------------------

void TraversalGraph::encode_new_properties(ElementKind kind, std::span<const ShortString> labels,
                                           PropertyMap& properties) const {
  if (properties.empty()) return;
  // The damage is dropped on purpose of the call: a record that does not decode stays in the map
  // as it was.
  encode_property_map(compression_, kind, labels, properties, false);
}

void TraversalGraph::encode_written_value(ElementKind kind, std::span<const ShortString> labels,
                                          std::string_view key, Value& v) const {
  // Both conditions are needed. With no rules at all, a value may still arrive compressed from
  // elsewhere, and encode_value then makes it plain.
  if (compression_.empty() && !value::contains_compressed(v)) return;
  encode_value(compression_, kind, labels, key, v);
}

void TraversalGraph::reencode_vertex_property(ElementRef ref, std::string_view key) {
  // The liveness test comes first because vertex_mut is asked for the record straight after.
  if (compression_.empty() || !vertex_live(ref)) return;
  VertexRecord& v = vertex_mut(ref);
  if (Value* at = v.properties.find(key)) encode_value(compression_, ElementKind::kVertex, v.labels, key, *at);
}

void TraversalGraph::reencode_edge_property(ElementRef ref, std::string_view key) {
  // A property held compactly is a number, which no rule encodes.
  if (compression_.empty() || !edge_live(ref) || compact_edges_.holds(ref.slot)) return;
  EdgeRecord& e = edge_mut(ref);
  if (Value* at = e.own_properties.find(key)) encode_value(compression_, ElementKind::kEdge, edge_label_list(e), key, *at);
}

std::optional<Error> TraversalGraph::reencode_vertex(ElementRef ref, bool force) {
  // Unlike the single-property variants, this has no shortcut for an empty index: after the last
  // rule is dropped, the index is empty and this pass is what makes the label's compressed values
  // plain.
  if (!vertex_live(ref)) return std::nullopt;
  VertexRecord& v = vertex_mut(ref);
  const auto damaged = encode_property_map(compression_, ElementKind::kVertex, v.labels, v.properties, force);
  if (!damaged) return std::nullopt;
  return damaged_property_error(ElementKind::kVertex, v.id.view(), *damaged);
}

std::optional<Error> TraversalGraph::reencode_edge(ElementRef ref, bool force) {
  if (!edge_live(ref) || compact_edges_.holds(ref.slot)) return std::nullopt;
  EdgeRecord& e = edge_mut(ref);
  if (e.own_properties.empty()) return std::nullopt;
  const auto damaged = encode_property_map(compression_, ElementKind::kEdge, edge_label_list(e), e.own_properties, force);
  if (!damaged) return std::nullopt;
  return damaged_property_error(ElementKind::kEdge, e.id.view(), *damaged);
}

void TraversalGraph::adopt_relabelled_vertex(ElementRef ref, std::optional<PropertyMap> encoded) {
  // `encoded` is the answer of relabelled_properties. The vertex must carry its new labels by now,
  // because the re-encoding reads them from the record.
  if (!encoded) {
    // Nothing compressed to decode: encoding in place cannot fail.
    (void)reencode_vertex(ref, false);
    return;
  }
  // The whole map is replaced, so a property changed between the making of the copy and this point
  // would be lost.
  vertex_mut(ref).properties = std::move(*encoded);
}

// Does the part of a relabelling that can fail, before anything is changed. An empty optional
// means nothing was compressed, a map is the encoded copy to adopt, and an error means a record
// had to be decoded and could not be.
Result<std::optional<PropertyMap>> TraversalGraph::relabelled_properties(ElementKind kind, std::string_view id,
                                                                         std::span<const ShortString> labels,
                                                                         const PropertyMap& properties) const {
  const bool holds_compressed = std::any_of(properties.begin(), properties.end(), [](const auto& entry) {
    return value::contains_compressed(entry.value());
  });
  if (!holds_compressed) return std::nullopt;
  // Encoding works in place, so it runs on a copy; on damage the copy is discarded and the
  // element's own properties are untouched.
  PropertyMap encoded = properties;
  if (const auto damaged = encode_property_map(compression_, kind, labels, encoded, false)) {
    return std::unexpected(damaged_property_error(kind, id, *damaged));
  }
  return std::optional<PropertyMap>(std::move(encoded));
}

std::vector<ElementRef> TraversalGraph::label_member_refs(ElementKind kind, std::string_view label) const {
  LabelMembers members = kind == ElementKind::kEdge ? edges_with_label(label) : vertices_with_label(label);
  std::vector<ElementRef> refs;
  refs.reserve(members.remaining());
  while (const std::optional<ElementRef> r = members.next()) refs.push_back(*r);
  return refs;
}

// Goes over all properties of each member under all its labels, not just the path of one rule. An
// element with labels A and B is therefore also encoded under B's rules when A is processed.
std::optional<Error> TraversalGraph::reencode_label(ElementKind kind, std::string_view label) {
  std::optional<Error> first;
  // Collected first: the label index is not walked while values change.
  for (const ElementRef r : label_member_refs(kind, label)) {
    // Forced, so that values long enough to stay compressed still move from an old dictionary to
    // the current one. Damage in one member does not end the pass.
    std::optional<Error> damaged = kind == ElementKind::kEdge ? reencode_edge(r, true) : reencode_vertex(r, true);
    if (damaged && !first) first = std::move(damaged);
  }
  return first;
}

const PropertyMap* TraversalGraph::live_properties(ElementKind kind, ElementRef ref) const {
  if (kind == ElementKind::kEdge) {
    const EdgeRecord* e = edge(ref);
    // A property held compactly is a number, never a text that a
    // compression rule looks for.
    return e == nullptr ? nullptr : &e->own_properties;
  }
  const VertexRecord* v = vertex(ref);
  return v == nullptr ? nullptr : &v->properties;
}

// Samples the texts at the rule's path and replaces the rule's dictionary. Stored values are not
// touched: they keep the dictionary they were compressed against until the caller re-encodes the
// label.
void TraversalGraph::build_rule_dictionary(std::string_view name) {
  const CatalogRule* rule = compression_.find(name);
  if (rule == nullptr || !rule->use_dictionary) return;
  struct Member {
    // A view into the record, valid because nothing in this method changes an element.
    std::string_view id;
    const PropertyMap* properties;
  };
  std::vector<Member> members;
  for (const ElementRef r : label_member_refs(rule->element, rule->label.view())) {
    const PropertyMap* props = live_properties(rule->element, r);
    if (props == nullptr) continue;
    const std::string_view id = rule->element == ElementKind::kEdge ? edge(r)->id.view() : vertex(r)->id.view();
    members.push_back(Member{id, props});
  }
  // By id, so that the same data always gives the same dictionary.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.id < b.id; });
  std::vector<std::uint8_t> sample;
  const auto take = [&](std::string_view text) {
    // The smallest of three limits. With 65000 bytes sampled and a text of 5000, min(5000, 1024,
    // 536) takes 536 and fills the sample exactly. The sample never passes the maximum, so the
    // unsigned subtraction cannot wrap.
    const std::size_t n = std::min({text.size(), kDictionarySampleBytes, kMaxDictionaryBytes - sample.size()});
    sample.insert(sample.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  };
  for (const Member& m : members) {
    // At 1024 bytes a value, 64 long texts fill the sample, and the remaining members need not be
    // looked at.
    if (sample.size() >= kMaxDictionaryBytes) break;
    const Value* v = property_at_path(*m.properties, rule->path_keys);
    if (v == nullptr) continue;
    if (const ShortString* s = v->as_string()) {
      take(s->view());
    } else if (const value::CompressedText* c = v->as_compressed()) {
      // A compressed value contributes its decoded text, so the sample does not depend on how the
      // value is stored at the moment. One that does not decode is passed over.
      const value::DecodedText decoded(*c);
      if (decoded.ok()) take(decoded.text());
    }
  }
  value::SharedDictionary dictionary;
  // A sample under 16 bytes leaves the pointer null, and the assignment below then also removes a
  // dictionary the rule had before.
  if (sample.size() >= kMinDictionaryBytes) {
    dictionary = std::make_shared<const value::CompressionDictionary>(std::move(sample));
  }
  if (CatalogRule* again = compression_.find(name)) again->dictionary = std::move(dictionary);
}

// Expects definitions_ to hold the new state already, while `previous` is the definition before
// the change: null for a new rule, and for a dropped one the catalog finds nothing. The order is
// index, then dictionary, then values, since the values are encoded against what the first two
// produce.
std::optional<Error> TraversalGraph::rebuild_compression_rule(const Definition* previous, std::string_view name,
                                                              const std::optional<value::SharedDictionary>& restore) {
  const Definition* now =
      definitions_.find_by_kind_and_name(static_cast<std::uint8_t>(DefinitionKind::kCompression), name);
  const CompressionRule* current = now == nullptr ? nullptr : now->rule();
  const CompressionRule* before = previous == nullptr ? nullptr : previous->rule();
  if (current == nullptr && before == nullptr) return std::nullopt;
  // Cleared first, so that build_rule_index does not carry the old dictionary over when the rule's
  // shape is unchanged. The other rules keep theirs.
  if (CatalogRule* entry = compression_.find(name)) entry->dictionary.reset();
  compression_ = build_rule_index(definitions_, compression_);
  if (current != nullptr) {
    // An engaged optional holding a null pointer is a real answer: the rule is put back without a
    // dictionary, and none is built from the data.
    if (restore) {
      if (CatalogRule* entry = compression_.find(name)) entry->dictionary = *restore;
    } else {
      build_rule_dictionary(name);
    }
  }
  std::vector<std::pair<ElementKind, std::string_view>> labels;
  // A rule moved from label A to label B needs both passes: A's members lose the compression and
  // B's gain it. If the label stayed the same, the pair is listed once.
  for (const CompressionRule* r : {before, current}) {
    if (r == nullptr) continue;
    const std::pair<ElementKind, std::string_view> p{r->element, r->label};
    if (std::find(labels.begin(), labels.end(), p) == labels.end()) labels.push_back(p);
  }
  // The texts belong to `previous` and the stored definition, which the
  // re-encoding leaves alone.
  std::optional<Error> first;
  for (const auto& [kind, label] : labels) {
    std::optional<Error> damaged = reencode_label(kind, label);
    if (damaged && !first) first = std::move(damaged);
  }
  return first;
}

void TraversalGraph::rebuild_compression_catalog() {
  // An empty `previous` means no dictionary is carried over; all are built from the loaded data.
  compression_ = build_rule_index(definitions_, CompressionCatalog{});
  if (compression_.empty()) return;
  std::vector<std::string> names;
  compression_.for_each([&](const CatalogRule& r) { names.push_back(r.name.str()); });
  // All dictionaries are ready before any value is encoded. An element with labels A and B is
  // encoded under both sets of rules in A's pass, and would be compressed again in B's pass if B's
  // dictionary came later.
  for (const std::string& n : names) build_rule_dictionary(n);
  // A load keeps a record that no longer decodes as it was stored: the
  // readers refuse it where it is read.
  for (const auto& [kind, label] : compression_.labels()) (void)reencode_label(kind, label);
}

bool TraversalGraph::recompress_rule(std::string_view name, std::optional<Error>* damaged) {
  const CatalogRule* rule = compression_.find(name);
  if (rule == nullptr) return false;
  const ElementKind kind = rule->element;
  const std::string label = rule->label.str();
  // The fresh dictionary is a new object, so the forced pass finds the old records on a different
  // pointer and encodes them again. For a rule without dictionaries both pointers are null, and
  // records long enough are kept.
  build_rule_dictionary(name);
  std::optional<Error> first = reencode_label(kind, label);
  // True is returned even when a record was damaged; a caller that passes no pointer does not
  // learn of it.
  if (damaged != nullptr) *damaged = std::move(first);
  // No unit ends here, so the kept record usage would outlive the change.
  drop_record_usage();
  return true;
}

std::optional<CompressionStats> TraversalGraph::compression_stats(std::string_view name) const {
  const CatalogRule* rule = compression_.find(name);
  if (rule == nullptr) return std::nullopt;
  CompressionStats stats;
  LabelMembers members =
      rule->element == ElementKind::kEdge ? edges_with_label(rule->label.view()) : vertices_with_label(rule->label.view());
  // The label index is walked directly here, without collecting the references first, because
  // nothing is changed on the way.
  while (const std::optional<ElementRef> r = members.next()) {
    const PropertyMap* props = live_properties(rule->element, *r);
    if (props == nullptr) continue;
    const Value* v = property_at_path(*props, rule->path_keys);
    if (v == nullptr) continue;
    // Plain strings at the path count in none of the figures, so plain_bytes and stored_bytes
    // cover the same values: two texts of 1000 bytes stored in 300 each give 2, 2000 and 600.
    if (const value::CompressedText* c = v->as_compressed()) {
      ++stats.compressed_values;
      stats.plain_bytes += c->plain_length();
      stats.stored_bytes += c->compressed_length();
    }
  }
  // Counted once for the rule, however many values share it. Older dictionaries that some values
  // may still hold are not included.
  stats.dictionary_bytes = rule->dictionary == nullptr ? 0 : rule->dictionary->size();
  return stats;
}

// Tells two cases apart: an empty optional means no such rule, a null pointer inside means a rule
// without a dictionary. The result shares ownership, so it outlives a rebuild and can be handed to
// rebuild_compression_rule as `restore`.
std::optional<value::SharedDictionary> TraversalGraph::rule_dictionary(std::string_view name) const {
  const CatalogRule* rule = compression_.find(name);
  if (rule == nullptr) return std::nullopt;
  return rule->dictionary;
}

}  // namespace knotwarden::graph
