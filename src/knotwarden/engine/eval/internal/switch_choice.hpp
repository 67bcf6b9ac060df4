// The case a `switch` takes for an item: one rule for the tree and the
// register machine, and the machine's table of it for small integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/engine_result.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/hashing.hpp"

namespace knotwarden::engine::internal {

// The cases whose keys take `value`, in the order their guards are tried:
// those of its key's value, then the integer ranges holding it. `tried`
// counts the ones already tried (0 at first); the next one's case index,
// with how many are tried once it is, or nullopt past the last (the
// default's turn, if any).
struct SwitchCandidate {
  std::size_t index = 0;
  std::size_t tried = 0;
};
inline std::optional<SwitchCandidate> next_switch_candidate(const SwitchCasesCollection& c, const Dynamic& value,
                                                            std::size_t tried) {
  if (!is_hashable(value)) return std::nullopt;
  std::size_t at = 0;
  EngineHasher h;
  hash_dynamic(value, h);
  if (auto it = c.cases.find(h.finish()); it != c.cases.end()) {
    for (const CaseKey& k : it->second) {
      if (at++ < tried || !hash_equal(k.value, value)) continue;
      return SwitchCandidate{k.index, at};
    }
  }
  if (value.tag() == DynamicTag::Int || value.tag() == DynamicTag::Float) {
    const double n = value.tag() == DynamicTag::Int ? static_cast<double>(value.as_int()) : value.as_float();
    const std::int64_t i = value.tag() == DynamicTag::Int ? value.as_int() : 0;
    for (const CaseRange& r : c.ranges) {
      if (at++ < tried) continue;
      const bool inside =
          value.tag() == DynamicTag::Int
              ? i >= r.start && (r.inclusive ? i <= r.end : i < r.end)
              : n >= static_cast<double>(r.start) &&
                    (r.inclusive ? n <= static_cast<double>(r.end) : n < static_cast<double>(r.end));
      if (inside) return SwitchCandidate{r.index, at};
    }
  }
  return std::nullopt;
}

// The case a switch on `value` takes (its default where no other), or
// none; guard(condition, matched) tells whether a case's guard holds.
template <class Guard>
EngineResult<std::optional<std::size_t>> switch_case(const SwitchCasesCollection& c, const Dynamic& value,
                                                     Guard guard) {
  std::size_t tried = 0;
  while (const std::optional<SwitchCandidate> next = next_switch_candidate(c, value, tried)) {
    tried = next->tried;
    bool m = false;
    KW_TRY(guard(c.expressions[next->index].condition, m));
    if (m) return next->index;
  }
  return c.def_case;
}

// Where a SwitchNext goes for `value`, the cases tried so far in `tried`
// (moved on past those it tries): the offset of its table's Jump, the
// case's index for the case taken (a constant guard that holds, or the
// default), the number of cases for none, that number plus one plus the
// case's index for a guard to evaluate.
std::size_t next_switch_jump(const SwitchCasesCollection& c, const Dynamic& value, std::int64_t& tried);

// switch_case of a switch whose guards are all constants.
std::optional<std::size_t> constant_switch_case(const SwitchCasesCollection& c, const Dynamic& value);

// The choices of such a switch for the integers its integer keys span,
// where they lie close together near zero (see IntegerSwitchTable); an
// empty table where they do not.
IntegerSwitchTable integer_switch_table(const SwitchCasesCollection& c);

}  // namespace knotwarden::engine::internal
