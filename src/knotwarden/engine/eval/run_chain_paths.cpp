// The evaluator's Run: chains of fixed links (`g[i][j] += v`, `m.rows[k].v`,
// `x = a.b[i]`) stepped by reference from the root's slot through the
// links the emitter recorded, without the chain's walk over its syntax.
// Whatever a guard does not know (a getter, a blob, a shared cell, a
// missing entry, a data limit to keep) is left to that walk, which then
// gives the same value, error and counts as it would have from the start.

#include <utility>

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

Dynamic* RunChains::path_element(VariableScope& scope, const internal::Program& program, const internal::Insn& in,
                           const Dynamic* regs, bool writes, Dynamic* text_char) {
  // As updatable_element: sizes no limit needs, the slot the binder gave,
  // and room for the frames the walk would take, so that neither its
  // depth check nor a limit could have failed where the path went on.
  if (data_limits_ || state_.force_search || !fast_operators_ || stack_mark() < stack_floor_ + kElementRoadStack) {
    return nullptr;
  }
  Dynamic* at = scope.from_end(in.target);
  // (A captured root is a shared cell, which the walk opens under its
  // writer mark; a constant one refuses the change there.)
  if (at == nullptr || (writes && at->access() != ValueAccess::Writable)) return nullptr;
  const auto links = std::span<const internal::ChainLink>(program.chain_links).subspan(
      internal::chain_links_at(in), in.dst);
  for (std::size_t k = 0; k < links.size(); ++k) {
    const internal::ChainLink& link = links[k];
    if (at->tag() == DynamicTag::Array && !link.property) {
      const Dynamic& key = regs[link.index];
      if (key.tag() != DynamicTag::Int) return nullptr;
      Array& items = at->as_array_mut();
      const std::int64_t i = key.as_int();
      const std::int64_t n = static_cast<std::int64_t>(items.size());
      if (i >= n || i < -n) return nullptr;
      at = &items[static_cast<std::size_t>(i >= 0 ? i : n + i)];
      continue;
    }
    if (text_char != nullptr && at->tag() == DynamicTag::Str && !link.property && k + 1 == links.size()) {
      // A read's last link, a character of a text by an integer: made as
      // the walk makes it, from the kept character count.
      const Dynamic& key = regs[link.index];
      if (key.tag() != DynamicTag::Int) return nullptr;
      const ImmutableString& str = at->as_string();
      const auto c = static_cast<std::int64_t>(str.char_count());
      const std::int64_t i = key.as_int();
      const std::int64_t place = i >= 0 ? i : c + i;
      if (i >= c || place < 0) return nullptr;
      *text_char = Dynamic::from_char(
          base::decode_utf8(str.view(), str.byte_of_char(static_cast<std::size_t>(place))).cp);
      return text_char;
    }
    if (at->tag() != DynamicTag::Map) return nullptr;
    std::string_view name = link.key;
    if (!link.property) {
      const Dynamic& key = regs[link.index];
      if (key.tag() != DynamicTag::Str) return nullptr;
      name = key.as_string().view();
    }
    Map& map = at->as_map_mut();
    const auto it = map.find(name);
    // (An absent entry is made by an assignment, and read as unit.)
    if (it == map.end()) return nullptr;
    at = &it->second;
  }
  if (at->tag() == DynamicTag::Shared) return nullptr;
  return at;
}

bool RunChains::own_charged() { return !std::exchange(own_uncharged_, false); }

void RunChains::own_given_back(const internal::Insn& in) { state_.op_count -= internal::own_cost(in); }

}  // namespace knotwarden::engine::internal
