#include "knotwarden/engine/engine.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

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
  // (A short run's few entries leave the index one by one; a table kept as
  // full as the capacity lets is emptied whole.)
  if (entries_.size() * 4 < index_.capacity()) {
    const auto hash_of = [this](std::uint32_t pos) { return entries_[pos].hash; };
    for (std::size_t i = entries_.size(); i-- > 0;) {
      index_.erase(entries_[i].hash, static_cast<std::uint32_t>(i), hash_of);
    }
  } else if (!entries_.empty()) {
    index_.reset(capacity_ + 1);
  }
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
  const std::optional<std::uint32_t> at =
      index_.find(hash, [&](std::uint32_t pos) { return entries_[pos].hash == hash; });
  if (at) {
    const ImmutableString& stored = entries_[*at].text;
    return stored == text ? stored : unshared(text, fresh);
  }
  in_use_ = true;
  if (entries_.empty() && entries_.capacity() < 128) entries_.reserve(std::min<std::size_t>(128, capacity_ + 1));
  // Room for one entry past the capacity, which the trim below takes back.
  if (index_.capacity() < capacity_ + 1) index_.reset(capacity_ + 1);
  entries_.push_back(Entry{hash, ImmutableString(text)});
  index_.insert(hash, static_cast<std::uint32_t>(entries_.size() - 1));
  ImmutableString stored = entries_.back().text;
  trim(hash);
  in_use_ = false;
  return stored;
}

// Trims to half the capacity, never removing the entry just stored: a
// capacity of 1 to 3 leaves only that entry. The entries with the fewest
// holders go first (each stored string has one hold from the table
// itself), then the longest, then the oldest. Half at once, as a script
// that names a new variable in every statement would otherwise trim on
// every few: each trim walks the table, and the next comes capacity / 2
// entries later.
void StringInterner::trim(std::uint64_t keep_hash) {
  if (entries_.size() <= capacity_) return;
  ++trims_;
  const std::size_t target = capacity_ / 2;
  // Each entry's place in that order, read once: (holders, the length's
  // complement) packed in one word, then its position.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  order.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.hash == keep_hash) continue;
    const std::uint64_t holders = std::min<std::uint64_t>(e.text.holders(), std::uint64_t{1} << 55);
    const std::uint64_t shorter = 255 - std::min<std::size_t>(e.text.view().size(), 255);
    order.emplace_back(holders << 8 | shorter, static_cast<std::uint32_t>(i));
  }
  // The kept entry is one of the target's.
  const std::size_t drop = order.size() - std::min(order.size(), target == 0 ? 0 : target - 1);
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end());
  std::vector<bool> victim(entries_.size(), false);
  for (std::size_t k = 0; k < drop; ++k) victim[order[k].second] = true;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (victim[i]) continue;
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    ++kept;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
  index_entries();
}

void StringInterner::index_entries() {
  index_.reset(capacity_ + 1);
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.insert(entries_[i].hash, static_cast<std::uint32_t>(i));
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
