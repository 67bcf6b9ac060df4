#include "knotwarden/engine/engine.hpp"

#include <algorithm>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/hashing.hpp"

namespace knotwarden::engine {

ImmutableString StringInterner::intern(std::string_view text) {
  if (in_use_ || capacity_ == 0 || text.size() > 32) return ImmutableString(text);
  EngineHasher h;
  h.write_str(text);
  const std::uint64_t hash = h.finish();
  const std::uint64_t bit = hash % 1024;
  std::uint64_t& word = seen_[bit / 64];
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  if ((word & mask) == 0) {
    word |= mask;
    return ImmutableString(text);
  }
  for (const Entry& e : entries_) {
    if (e.hash == hash) return e.text == text ? e.text : ImmutableString(text);
  }
  in_use_ = true;
  if (entries_.empty() && entries_.capacity() < 128) entries_.reserve(128);
  entries_.push_back(Entry{hash, ImmutableString(text)});
  ImmutableString stored = entries_.back().text;
  trim(hash);
  in_use_ = false;
  return stored;
}

// Trims to max(capacity, 3) - 3 entries, never removing the entry just
// stored: a capacity of 1 or 2 leaves only that entry, instead of looping
// or dropping it.
void StringInterner::trim(std::uint64_t keep_hash) {
  if (entries_.size() <= capacity_) return;
  const std::size_t target = std::max<std::size_t>(capacity_, 3) - 3;
  while (entries_.size() > target) {
    std::size_t victim = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].hash == keep_hash) continue;
      if (victim == entries_.size()) {
        victim = i;
        continue;
      }
      const Entry& a = entries_[i];
      const Entry& b = entries_[victim];
      // Each stored string has one hold from the table itself.
      if (a.text.holders() < b.text.holders() ||
          (a.text.holders() == b.text.holders() && a.text.view().size() > b.text.view().size())) {
        victim = i;
      }
    }
    if (victim == entries_.size()) break;  // only the new entry is left
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(victim));
  }
}

ImmutableString Engine::intern(std::string_view text) {
  return interner ? interner->intern(text) : ImmutableString(text);
}

Engine Engine::for_scripts(std::uint64_t max_string_size, std::uint64_t max_array_size,
                           std::uint64_t max_map_size) {
  Engine e;
  e.tokens.max_string_size = max_string_size;
  e.tokens.token_mapper = make_reserved_word_remap();
  e.max_array_size = max_array_size;
  e.max_map_size = max_map_size;
  e.interner = std::make_unique<StringInterner>(256);
  return e;
}

bool has_native_fn_override(const Engine& engine, std::uint64_t name_arity_hash,
                            std::span<const TypeWord> arg_types) {
  const std::uint64_t hash = name_arity_hash ^ param_types_hash(arg_types);
  for (const auto& m : engine.global_modules) {
    if ((m->flags & module_flags::kStandardLibrary) == 0 && m->get_fn(hash) != nullptr) return true;
  }
  for (const auto& [name, m] : engine.static_module_table) {
    if (m->get_flat_fn(hash) != nullptr) return true;
  }
  return false;
}

}  // namespace knotwarden::engine
