#include "knotwarden/engine/engine.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/base/word_hash.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/hashing.hpp"

namespace knotwarden::engine {

std::uint64_t next_module_table_stamp() {
  // Unique across engines and threads: a host call's memory compares the
  // stamps of whichever engine it runs under (and a script's kept texts
  // the syntax stamps).
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}


ImmutableString StringInterner::intern(std::string_view text) {
  if (in_use_ || capacity_ == 0 || text.size() > 32) return ImmutableString(text);
  return intern(text, base::word_hash(text));
}

// The table is small and never keyed by what a script controls beyond its
// size, so the parser's unkeyed name hash serves it.
namespace {

ImmutableString unshared(std::string_view text, CellBlockMaker* fresh) {
  return fresh != nullptr ? fresh->make(text) : ImmutableString(text);
}

}  // namespace

ImmutableString StringInterner::intern(std::string_view text, std::uint64_t hash, CellBlockMaker* fresh) {
  if (in_use_ || capacity_ == 0 || text.size() > 32) return unshared(text, fresh);
  // A slot another text took over forgets this one: its next sighting
  // counts as a first again, which costs sharing, never a wrong text.
  const std::size_t slot = hash % kSeenSlots;
  std::uint64_t& seen = seen_[slot];
  if (seen != hash) {
    if (seen == 0) {
      if (marked_ < kMarkedKept) marked_slots_[marked_] = static_cast<std::uint16_t>(slot);
      ++marked_;
    }
    seen = hash;
    return unshared(text, fresh);
  }
  return intern_seen(text, hash, fresh);
}

void StringInterner::reset() {
  entries_.clear();
  if (marked_ > kMarkedKept) {
    std::fill(std::begin(seen_), std::end(seen_), std::uint64_t{0});
  } else {
    for (std::size_t i = 0; i < marked_; ++i) seen_[marked_slots_[i]] = 0;
  }
  marked_ = 0;
  in_use_ = false;
}

// The table's own strings have cells of their own: they may live as long
// as the engine, and a block cell would keep its whole block.
ImmutableString StringInterner::intern_seen(std::string_view text, std::uint64_t hash, CellBlockMaker* fresh) {
  for (const Entry& e : entries_) {
    if (e.hash == hash) return e.text == text ? e.text : unshared(text, fresh);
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
// or dropping it. The entries with the fewest holders go first (each
// stored string has one hold from the table itself), then the longest,
// then the oldest; all of them are chosen in one pass, as a script that
// names a new variable in every statement trims on every few.
void StringInterner::trim(std::uint64_t keep_hash) {
  if (entries_.size() <= capacity_) return;
  const std::size_t target = std::max<std::size_t>(capacity_, 3) - 3;
  const std::size_t drop = entries_.size() - target;  // 4 after one insert past the capacity
  const auto goes_first = [&](std::size_t i, std::size_t j) {
    const ImmutableString& a = entries_[i].text;
    const ImmutableString& b = entries_[j].text;
    if (a.holders() != b.holders()) return a.holders() < b.holders();
    if (a.view().size() != b.view().size()) return a.view().size() > b.view().size();
    return i < j;
  };
  // The first `drop` entries in that order, kept sorted by it.
  base::SmallVector<std::size_t, 8> victims;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].hash == keep_hash) continue;
    if (victims.size() == drop && !goes_first(i, victims.back())) continue;
    if (victims.size() == drop) victims.pop_back();
    victims.push_back(i);
    for (std::size_t k = victims.size() - 1; k > 0 && goes_first(victims[k], victims[k - 1]); --k) {
      std::swap(victims[k], victims[k - 1]);
    }
  }
  std::sort(victims.begin(), victims.end());
  std::size_t kept = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (next < victims.size() && victims[next] == i) {
      ++next;
      continue;
    }
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    ++kept;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
}

Engine::Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

ImmutableString Engine::intern(std::string_view text) {
  return interner ? interner->intern(text) : ImmutableString(text);
}

ImmutableString Engine::intern(std::string_view text, std::uint64_t hash, CellBlockMaker* fresh) {
  return interner ? interner->intern(text, hash, fresh) : unshared(text, fresh);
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

namespace {

constexpr std::string_view kCustomSyntaxMarkers[] = {
    "$ident$", "$symbol$", "$expr$", "$block$", "$inner$", "$func$",
    "$bool$",  "$int$",    "$float$", "$string$", "$token$", "$raw$",
};

bool is_variant_marker(std::string_view s) { return s.size() >= 3 && s.starts_with("$$"); }

// Looks like a marker ("$...$") but is none: most likely a misspelt one.
bool is_unknown_marker(std::string_view s) {
  return s.size() >= 2 && s.front() == '$' && s.back() == '$' && !is_variant_marker(s) && s != "$$" &&
         std::ranges::find(kCustomSyntaxMarkers, s) == std::end(kCustomSyntaxMarkers);
}

std::unexpected<ParseFailure> improper_segment(std::string_view segment, std::string why) {
  return std::unexpected(make_parse_error_from_lex_error(improper_symbol(std::string(segment), std::move(why)),
                                                         Position::none()));
}

}  // namespace

EngineResult<void, ParseFailure> Engine::register_custom_syntax(std::string_view keyword, CustomSyntaxDef def) {
  if (keyword.empty()) return improper_segment(keyword, "Improper symbol for custom syntax: empty keyword");
  if (keyword.front() == '$' && keyword.size() >= 2 && keyword.back() == '$') {
    return improper_segment(keyword, "Improper symbol for custom syntax: '" + std::string(keyword) +
                                         "' cannot lead a syntax");
  }
  // A plain identifier reaches the parser as it is; anything else (a
  // symbol, a keyword of the language) only as a custom keyword.
  const bool plain = is_identifier_text(keyword) && !lookup_symbol(keyword);
  if (!plain && !tokens.custom_keywords.contains(keyword)) tokens.custom_keywords.emplace(std::string(keyword), 0);
  custom_syntax_map.insert_or_assign(std::string(keyword), std::move(def));
  syntax_stamp.renew();
  return {};
}

EngineResult<void, ParseFailure> Engine::register_custom_syntax(
    std::span<const std::string_view> segments, bool scope_may_be_changed,
    std::function<EngineResult<Dynamic>(const EvalCallbackContext&, std::span<const Expr>, const Dynamic&)> evaluate) {
  if (segments.empty()) return improper_segment("", "Improper symbol for custom syntax: empty keyword");
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const std::string_view seg = segments[i];
    if (seg.empty()) return improper_segment(seg, "Improper symbol for custom syntax: empty segment");
    if (is_unknown_marker(seg)) {
      return improper_segment(seg, "Improper symbol for custom syntax: unknown marker '" + std::string(seg) + "'");
    }
    if (is_variant_marker(segments[i - 1]) && i > 1) {
      return improper_segment(seg, "Improper symbol for custom syntax: '" + std::string(seg) + "' follows the end of the syntax");
    }
  }
  // Each step adds one entry to the segments the callback is shown, so
  // their number says which fixed segment comes next.
  std::vector<ImmutableString> fixed;
  for (std::size_t i = 1; i < segments.size(); ++i) fixed.emplace_back(segments[i]);
  CustomSyntaxDef def;
  def.next_segment = [fixed = std::move(fixed)](std::span<const ImmutableString> seen, std::string_view,
                                                Dynamic&) -> EngineResult<std::optional<ImmutableString>, ParseFailure> {
    const std::size_t at = seen.size() - 1;
    if (at >= fixed.size()) return std::optional<ImmutableString>();
    return std::optional<ImmutableString>(fixed[at]);
  };
  def.evaluate = std::move(evaluate);
  def.scope_may_be_changed = scope_may_be_changed;
  return register_custom_syntax(segments.front(), std::move(def));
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
