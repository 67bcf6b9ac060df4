// What a chain's walk holds while it steps from a chain's root through its
// links (the run's chain walk, run_expressions.cpp and run_methods.cpp):
// the target each link reads and writes, their stable storage, and what an
// assignment through the chain did to its element. Private to eval/;
// relies on the engine's values, the syntax tree and the data-size measure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/ops/data_size.hpp"
#include "knotwarden/engine/eval/internal/run_support.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine::internal {

// Where a chain link reads and writes: a stored value, a value stored
// nowhere, or a part of a value (a bit or bit field of an integer, a byte
// of a blob, a character or character range of a string) whose changes
// are written back into its source.
struct ChainTarget {
  enum class Kind : std::uint8_t { Slot, Temp, Bit, Bits, BlobByte, Char, Range };
  Kind kind = Kind::Temp;
  Dynamic* ref = nullptr;  // Slot: the stored value; parts: their source
  Dynamic temp;            // Temp: the value; parts: the part's current value
  std::uint8_t shift = 0;
  std::int64_t mask = 0;
  std::size_t index = 0;  // bit, byte or character position; range start
  std::size_t end = 0;
  bool exclusive = true;
  // Temp: the answer of the chain's last method call, which nothing reads
  // once the next link is called on it (a getter's answer, by contrast,
  // goes back through the setter after the link).
  bool consumable = false;

  static ChainTarget slot(Dynamic* v) {
    ChainTarget t;
    t.kind = Kind::Slot;
    t.ref = v;
    return t;
  }
  static ChainTarget temporary(Dynamic v) {
    ChainTarget t;
    t.temp = std::move(v);
    return t;
  }
  // A part at `index` of `source`, whose value is now `v`.
  static ChainTarget part(Kind k, Dynamic* source, std::size_t index, Dynamic v) {
    ChainTarget t = temporary(std::move(v));
    t.kind = k;
    t.ref = source;
    t.index = index;
    return t;
  }
  Dynamic& value() { return kind == Kind::Slot ? *ref : temp; }
  bool stored() const { return kind == Kind::Slot; }
  bool is_part() const { return kind != Kind::Slot && kind != Kind::Temp; }
  Dynamic take() { return kind == Kind::Slot ? Dynamic(*ref) : std::move(temp); }
};

// Stable storage for the targets one chain walks through: the first few
// in place, the rest in a deque made only for a long chain, so a short
// chain allocates nothing for them.
// The in-place room is raw storage: an array of optionals is cleared
// whole at every link's entry, which cost more than the walk itself.
class ChainTargets {
 public:
  ChainTargets() {}
  ChainTargets(const ChainTargets&) = delete;
  ChainTargets& operator=(const ChainTargets&) = delete;
  ~ChainTargets() {
    // The order the members' own destruction kept: the overflow first,
    // then the in-place targets from the last held.
    more_.reset();
    for (std::size_t i = used_; i-- > 0;) std::destroy_at(slot(i));
  }
  ChainTarget& hold(ChainTarget t) {
    if (used_ < kInPlace) {
      ChainTarget* held = std::construct_at(slot(used_), std::move(t));
      ++used_;
      return *held;
    }
    if (!more_) more_.emplace();
    return more_->emplace_back(std::move(t));
  }

 private:
  static constexpr std::size_t kInPlace = 4;
  ChainTarget* slot(std::size_t i) { return std::launder(reinterpret_cast<ChainTarget*>(in_place_ + i * sizeof(ChainTarget))); }
  alignas(ChainTarget) std::byte in_place_[kInPlace * sizeof(ChainTarget)];
  std::size_t used_ = 0;
  std::optional<std::deque<ChainTarget>> more_;
};

// What the assignment of the chain being run did to its element.
struct ChainSizes {
  bool grew = false;      // the element grew or a map entry was made
  bool off_path = false;  // a link went through a value outside the root
  std::optional<std::pair<DataSizes, DataSizes>> element;  // its sizes before and after
};

struct NewValue {
  Dynamic value;
  const OpAssignment* op;
};

// What a method or property link of the walk answers: the value, and
// whether it changed its target (the holder of a part then writes back).
using LinkOut = EngineResult<std::pair<Dynamic, bool>>;

// The walk's steps that read nothing of a run.

// Stored values hold no shared cells except captured variables; a chain
// works on a cell's content.
inline Dynamic& open_cell(Dynamic& v);
std::vector<char32_t> decode_chars(std::string_view s);
inline std::string encode_chars(std::span<const char32_t> cs);
inline EvalResult int_index(const Dynamic& index, Position pos);
// The entry of `key`, made (holding unit) when it is missing and
// `add_missing`, else null. One descent finds the entry or the place for
// a new one: a map of 10^5 entries filled in a loop would otherwise walk
// its tree twice for every new key. The entry keeps its address until it
// is erased.
[[gnu::noinline]] Dynamic* map_entry(Map& map, std::string_view key, bool add_missing);
// The variable at the root of an assignment's left side, for messages.
const Expr& chain_root(const Expr& e);
// Whether a chain's links past the first call a method (the first link's
// own method marks its object itself).
bool calls_method_on_a_part(const Expr& rest);
// A push's value as a method's link answers it: changed in place.
inline LinkOut push_link_out(EvalResult pushed);

}  // namespace knotwarden::engine::internal
