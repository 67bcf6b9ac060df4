// VariableScope: the variables of a run or of one script-function call, in
// declaration order. Entries are addressed from the end (1 is the newest,
// as the parser's slot indexes count) or by name, newest first, so a
// shadowing declaration wins. Owned by its run, on the run's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/immutable_string.hpp"

namespace knotwarden::engine {

class VariableScope {
 public:
  std::size_t len() const { return values_.size(); }
  void push(const ImmutableString& name, ValueAccess mode, Dynamic value) {
    if (values_.capacity() == 0) [[unlikely]] {
      values_.reserve(8);
      names_.reserve(8);
    }
    value.set_access_mode(mode);
    values_.push_back(std::move(value));
    names_.push_back(name);
  }
  void rewind(std::size_t n) {
    if (n < values_.size()) {
      // Newest first, one entry at a time: a call's or a block's few
      // entries cost no range arithmetic.
      do {
        values_.pop_back();
        names_.pop_back();
      } while (values_.size() > n);
      if (aliases_.size() > n) [[unlikely]] aliases_.resize(n);
    }
  }
  bool contains(std::string_view name) const {
    for (const ImmutableString& n : names_) {
      if (n.view() == name) return true;
    }
    return false;
  }
  // Newest entry of that name.
  Dynamic* find(std::string_view name) {
    for (std::size_t i = values_.size(); i-- > 0;) {
      if (names_[i].view() == name) return &values_[i];
    }
    return nullptr;
  }
  Dynamic* from_end(std::uint64_t n) {
    if (n == 0 || n > values_.size()) return nullptr;
    return &values_[values_.size() - n];
  }
  // By position from the oldest entry.
  Dynamic& value_at(std::size_t i) { return values_[i]; }
  const ImmutableString& name_at(std::size_t i) const { return names_[i]; }
  // Position from the oldest entry of the newest entry of that name.
  std::optional<std::size_t> position_of(std::string_view name) const {
    for (std::size_t i = values_.size(); i-- > 0;) {
      if (names_[i].view() == name) return i;
    }
    return std::nullopt;
  }

  // The names an entry is exported under; an alias it already has is not
  // added twice.
  void add_alias(std::size_t i, const ImmutableString& alias) {
    if (aliases_.size() <= i) aliases_.resize(i + 1);
    for (const ImmutableString& a : aliases_[i]) {
      if (a.view() == alias.view()) return;
    }
    aliases_[i].push_back(alias);
  }
  std::span<const ImmutableString> aliases_at(std::size_t i) const {
    if (i >= aliases_.size()) return {};
    return std::span<const ImmutableString>(aliases_[i].begin(), aliases_[i].size());
  }

 private:
  std::vector<Dynamic> values_;
  std::vector<ImmutableString> names_;
  // Only as long as the newest entry that ever got an alias.
  std::vector<base::SmallVector<ImmutableString, 3>> aliases_;
};

}  // namespace knotwarden::engine
