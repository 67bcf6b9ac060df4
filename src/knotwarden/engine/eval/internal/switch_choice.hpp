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

// The case a switch on `value` takes (its default where no other), or
// none; guard(condition, matched) tells whether a case's guard holds.
template <class Guard>
EngineResult<std::optional<std::size_t>> switch_case(const SwitchCasesCollection& c, const Dynamic& value,
                                                     Guard guard) {
  if (is_hashable(value)) {
    EngineHasher h;
    hash_dynamic(value, h);
    if (auto it = c.cases.find(h.finish()); it != c.cases.end()) {
      for (const CaseKey& k : it->second) {
        if (!hash_equal(k.value, value)) continue;
        bool m = false;
        KW_TRY(guard(c.expressions[k.index].condition, m));
        if (m) return k.index;
      }
    }
    if (value.tag() == DynamicTag::Int || value.tag() == DynamicTag::Float) {
      const double n = value.tag() == DynamicTag::Int ? static_cast<double>(value.as_int()) : value.as_float();
      const std::int64_t i = value.tag() == DynamicTag::Int ? value.as_int() : 0;
      for (const CaseRange& r : c.ranges) {
        const bool inside =
            value.tag() == DynamicTag::Int
                ? i >= r.start && (r.inclusive ? i <= r.end : i < r.end)
                : n >= static_cast<double>(r.start) &&
                      (r.inclusive ? n <= static_cast<double>(r.end) : n < static_cast<double>(r.end));
        if (!inside) continue;
        bool m = false;
        KW_TRY(guard(c.expressions[r.index].condition, m));
        if (m) return r.index;
      }
    }
  }
  return c.def_case;
}

// switch_case of a switch whose guards are all constants.
std::optional<std::size_t> constant_switch_case(const SwitchCasesCollection& c, const Dynamic& value);

// The choices of such a switch for the integers its integer keys span,
// where they lie close together near zero (see IntegerSwitchTable); an
// empty table where they do not.
IntegerSwitchTable integer_switch_table(const SwitchCasesCollection& c);

}  // namespace knotwarden::engine::internal
