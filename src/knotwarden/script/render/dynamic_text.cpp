/*
 * Writes a script value as bounded text by working through a stack of pending pieces, so nesting
 * uses heap memory and not the call stack. Scalars are tried first as one of the custom types
 * scripts hold, then as a token, and last through the engine's own display. Arrays and maps push
 * their closing bracket, separators and children back for later turns of the loop. The caller's
 * ItemLimit is shared by the whole walk: its limit applies to each collection separately, while
 * its truncated flag gathers over all of them.
 */
#include "knotwarden/script/render/dynamic_text.hpp"

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/dynamic/value_texts.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/tokens/token_text.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::script {

namespace {

// The texts of the graph values scripts hold as their own types, as their
// own printing gives them; a map shares the call's item limit.
std::optional<std::string> script_value_text(const engine::Dynamic& x, ItemLimit& state) {
  if (const ScriptUuid* u = engine::custom_data<ScriptUuid>(x)) return std::string(value::format_uuid(u->uuid).view());
  // A reference that is present but null falls through the later checks, so the caller goes on to
  // its other ways of display.
  if (const value::JsonPathRef* p = engine::custom_data<value::JsonPathRef>(x); p != nullptr && *p != nullptr) {
    return value::fmt_json_path(**p);
  }
  if (const ScriptSet* set = engine::custom_data<ScriptSet>(x)) return script_set_text(*set);
  if (const auto* t = engine::custom_data<ScriptGraphTraversalSource>(x)) return traversal_text(*t);
  if (const ScriptMap* map = engine::custom_data<ScriptMap>(x)) {
    // The map printer takes its own limit type, so the limit is copied in and the cut flag merged
    // back with "or"; a plain assignment would wipe out a cut noted earlier in the same walk.
    TextItemLimit limit{state.limit ? std::optional<std::size_t>(static_cast<std::size_t>(*state.limit)) : std::nullopt};
    std::string text = script_map_text(map->map, limit);
    state.truncated = state.truncated || limit.cut;
    return text;
  }
  return std::nullopt;
}

}  // namespace

std::string render_dynamic_text(const engine::Dynamic& v, ItemLimit& state, std::uint32_t depth) {
  // Pieces still to write, last first: a literal, or a value at its depth.
  struct At {
    // Points into the value being rendered, which must stay unchanged until the walk ends.
    const engine::Dynamic* value;
    std::uint32_t depth;
  };
  using Piece = std::variant<std::string, At>;
  std::string out;
  SharedWalk cells;
  std::vector<Piece> pending{At{&v, depth}};
  while (!pending.empty()) {
    Piece piece = std::move(pending.back());
    pending.pop_back();
    if (std::string* literal = std::get_if<std::string>(&piece)) {
      out += *literal;
      continue;
    }
    const At at = std::get<At>(piece);
    const engine::Dynamic* x = cells.enter(*at.value);
    // With nothing to descend into, the original value is displayed as it stands and its children
    // are not walked.
    if (x == nullptr) {
      out += engine::display_dynamic(*at.value, friendly_type_name);
      continue;
    }
    const bool array = x->tag() == engine::DynamicTag::Array;
    if (!array && x->tag() != engine::DynamicTag::Map) {
      // The program's tokens show in script form (Direction.OUT).
      std::optional<std::string> token = script_value_text(*x, state);
      if (!token) token = tokens::token_script_text(*x);
      out += token ? *token : engine::display_dynamic(*x, friendly_type_name);
      continue;
    }
    const std::string_view open = array ? "[" : "#{";
    const std::string_view close = array ? "]" : "}";
    out += open;
    // Tested before the size, so an empty array at depth 0 also shows as "[…]". This cut leaves
    // state.truncated alone, since the flag reports the item limit and not the depth.
    if (at.depth == 0) {
      out += value::kEllipsis;
      out += close;
      continue;
    }
    const std::size_t total = array ? x->as_array().size() : x->as_map().size();
    // The limit is compared at 64 bits and narrowed only when it is below total, so the cast
    // cannot lose anything.
    const std::size_t shown = state.limit && *state.limit < total ? static_cast<std::size_t>(*state.limit) : total;
    // Entries are pushed last first so they come out in order.
    pending.emplace_back(std::string(close));
    if (shown < total) {
      state.truncated = true;
      // For four items and a limit of 3 the stack ends up giving "1, 2, 3" and then ", …"; with a
      // limit of 0 there is no entry before the mark, so the comma is left out.
      pending.emplace_back(std::string(shown > 0 ? ", " : "") + std::string(value::kEllipsis));
    }
    if (array) {
      const engine::Array& items = x->as_array();
      for (std::size_t i = shown; i-- > 0;) {
        pending.emplace_back(At{&items[i], at.depth - 1});
        if (i > 0) pending.emplace_back(std::string(", "));
      }
    } else {
      // Gathers pointers to the first `shown` entries in map order, because the pushing below has
      // to run backwards over them.
      std::vector<const std::pair<const base::SmallString, engine::Dynamic>*> entries;
      for (const auto& entry : x->as_map()) {
        if (entries.size() == shown) break;
        entries.push_back(&entry);
      }
      for (std::size_t i = entries.size(); i-- > 0;) {
        pending.emplace_back(At{&entries[i]->second, at.depth - 1});
        pending.emplace_back(std::string(entries[i]->first.view()) + ": ");
        if (i > 0) pending.emplace_back(std::string(", "));
      }
    }
  }
  return out;
}

}  // namespace knotwarden::script
