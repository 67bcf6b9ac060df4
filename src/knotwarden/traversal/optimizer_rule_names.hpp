// The names of the optimizer's nine rules in their fixed order, and sets of
// them as a run's options hold them. The option reader, the optimizer's
// selection and the key of a kept plan read them; nothing here depends on
// anything else of the traversal.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>

namespace knotwarden::traversal {

// The nine optimizer rules, in their fixed order.
inline constexpr std::string_view kOptimizerRuleNames[] = {
    "where_unnest",   "add_property_fold",      "filter_reorder",
    "has_id_pushdown", "source_filter_pushdown", "barrier_pushdown",
    "group_count_pushdown", "count_pushdown",    "lazy_barrier"};

// Some of the optimizer rules: one bit per rule, in kOptimizerRuleNames'
// order. The options of every run hold two of them, so a run that names no
// rule makes, copies and frees no table, and sets compare and order as
// their bits do.
class RuleNameSet {
 public:
  RuleNameSet() = default;
  // Names that are no rule's are not taken (the option reader refuses them
  // before they get here).
  RuleNameSet(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) insert(n);
  }
  static RuleNameSet every() { return RuleNameSet(kEveryBit); }

  bool empty() const { return bits_ == 0; }
  std::size_t size() const { return static_cast<std::size_t>(std::popcount(bits_)); }
  bool contains(std::string_view name) const {
    const std::optional<std::size_t> i = index_of(name);
    return i && (bits_ >> *i & 1u) != 0;
  }
  // Whether it took the name (false for a name that is no rule's).
  bool insert(std::string_view name) {
    const std::optional<std::size_t> i = index_of(name);
    if (!i) return false;
    bits_ = static_cast<std::uint16_t>(bits_ | (1u << *i));
    return true;
  }
  // Bit i stands for kOptimizerRuleNames[i].
  std::uint16_t bits() const { return bits_; }
  friend bool operator==(RuleNameSet, RuleNameSet) = default;

  static std::optional<std::size_t> index_of(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kOptimizerRuleNames); ++i) {
      if (kOptimizerRuleNames[i] == name) return i;
    }
    return std::nullopt;
  }

 private:
  static_assert(std::size(kOptimizerRuleNames) <= 16);
  static constexpr std::uint16_t kEveryBit =
      static_cast<std::uint16_t>((1u << std::size(kOptimizerRuleNames)) - 1);
  explicit RuleNameSet(std::uint16_t bits) : bits_(bits) {}
  std::uint16_t bits_ = 0;
};

}  // namespace knotwarden::traversal
