// The graph's index of compression rules, and the encoding of stored
// property values under it.
//
// A compression rule (a definition of kind compression, definition.hpp)
// keeps the strings at one path of the properties of one vertex or edge
// label compressed in memory. The index below is derived from the catalog of
// definitions and never stored: per element kind, a label's rules in catalog
// order, each with the dictionary that new values are compressed against.
// The TraversalGraph keeps one and calls the encoders on every write
// (graph_writes.cpp, property_path_writes.cpp, undo.cpp); the rebuilds after
// a rule change or a load, the dictionaries and the statistics are members
// of the graph (compression.cpp).
//
// Encoding never changes what a reader sees (a compressed string equals its
// text), so it records nothing in the undo log or a change set.
//
// Relies on the compressed strings of value/compressed.hpp. The index is
// read under the graph's lock like the rest of the graph; dictionaries are
// shared with the values compressed against them by atomic counts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

class DefinitionCatalog;
struct CompressionRule;
struct Definition;

inline constexpr bool is_compression_kind(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(DefinitionKind::kCompression);
}

// A dictionary holds 16 to 65536 bytes, sampled at most 1024 bytes a value.
inline constexpr std::size_t kMinDictionaryBytes = 16;
inline constexpr std::size_t kMaxDictionaryBytes = 65536;
inline constexpr std::size_t kDictionarySampleBytes = 1024;

// One rule as the index holds it.
struct CatalogRule {
  std::vector<value::ShortString> path_keys;  // from the property key down
  value::ShortString name;
  value::ShortString label;
  std::uint32_t min_bytes = 256;
  value::SharedDictionary dictionary;  // what new values are compressed against
  ElementKind element = ElementKind::kVertex;
  bool use_dictionary = true;
};

// The figures of one rule, from the values its label holds at its path.
struct CompressionStats {
  std::uint64_t compressed_values = 0;
  std::uint64_t plain_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t dictionary_bytes = 0;
};

// A rule that reaches a value, with the path keys that still lie below it
// (none: the value is the path's end).
struct RuleItem {
  std::span<const value::ShortString> remaining;
  const CatalogRule* rule = nullptr;
};

class CompressionCatalog {
 public:
  bool empty() const { return vertex_rules_.empty() && edge_rules_.empty(); }
  // The rules of a label in catalog order, or nullptr.
  const std::vector<CatalogRule>* rules_of(ElementKind kind, std::string_view label) const;
  const CatalogRule* find(std::string_view name) const;
  CatalogRule* find(std::string_view name);
  bool labels_have_rules(ElementKind kind, std::span<const value::ShortString> labels) const;
  // For each label in order, its rules whose first key is `key`; the first
  // rule for each remaining path wins.
  std::vector<RuleItem> rules_for_key(ElementKind kind, std::span<const value::ShortString> labels,
                                      std::string_view key) const;
  // Every rule: vertex labels first, each label's rules in order.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto* table : {&vertex_rules_, &edge_rules_}) {
      for (const auto& [label, rules] : *table) {
        for (const CatalogRule& r : rules) f(r);
      }
    }
  }
  // The (kind, label) pairs that have rules.
  std::vector<std::pair<ElementKind, std::string>> labels() const;
  void append(CatalogRule rule);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, std::vector<CatalogRule>, Hash, std::equal_to<>>;
  Table& table(ElementKind kind) { return kind == ElementKind::kEdge ? edge_rules_ : vertex_rules_; }
  const Table& table(ElementKind kind) const {
    return kind == ElementKind::kEdge ? edge_rules_ : vertex_rules_;
  }
  Table vertex_rules_;
  Table edge_rules_;
};

// The index of the catalog's compression rules; a rule unchanged from
// `previous` (same kind, label, path and min_bytes, dictionary on) keeps its
// dictionary.
CompressionCatalog build_rule_index(const DefinitionCatalog& definitions,
                                    const CompressionCatalog& previous);

// Compresses a string at the exact end of a rule's path, keeps or re-encodes
// a compressed one there (force: onto the rule's current dictionary), and
// makes every other compressed string inside the value plain. Lists are
// never descended. A record that must be decoded and does not decode stays
// as it is (nothing replaces what it holds); the first such damage is the
// answer, after the rest of the value was encoded.
std::optional<value::CompressedDamage> apply_compression_rules(value::Value& v, std::span<const RuleItem> items,
                                                               bool force);

// One property value of an element with these labels.
std::optional<value::CompressedDamage> encode_value(const CompressionCatalog& catalog, ElementKind kind,
                                                    std::span<const value::ShortString> labels,
                                                    std::string_view key, value::Value& v);
// A stored record that an encoding had to decode and could not, and the
// property holding it.
struct DamagedProperty {
  std::string key;
  value::CompressedDamage damage;
};
// Every property of an element with these labels; the first damaged
// property, after every property was encoded.
std::optional<DamagedProperty> encode_property_map(const CompressionCatalog& catalog, ElementKind kind,
                                                   std::span<const value::ShortString> labels,
                                                   value::PropertyMap& properties, bool force);
// The error for a damaged record met while re-encoding the property `key` of
// the element `id`: the decoder's text naming the element and the key.
Error damaged_property_error(ElementKind kind, std::string_view id, const DamagedProperty& damaged);

// The first other compression rule of the catalog over the same element
// kind, label and path as `rule` (named `name`), or nullptr.
const Definition* conflicting_rule(const DefinitionCatalog& catalog, std::string_view name,
                                   const CompressionRule& rule);
// "the rule '{other}' already covers {vertex|edge} '{label}' at {path}".
std::string rule_conflict_reason(const Definition& other, const CompressionRule& rule);
// For a loader: the refusal of a definition that would make two rules
// cover one element kind, label and path, or none.
std::optional<std::string> loaded_rule_conflict(const DefinitionCatalog& catalog, const Definition& definition);

class TraversalGraph;
// recompress_rule, or NotFound ("There is no compression named '{name}'"), or the
// first stored record of the rule's label that did not decode (named by element and key).
Status recompress_rule_or_error(TraversalGraph& g, std::string_view name);

// The value at the keys (the first names the property), or nullptr.
const value::Value* property_at_path(const value::PropertyMap& properties,
                                     std::span<const value::ShortString> keys);

}  // namespace knotwarden::graph
