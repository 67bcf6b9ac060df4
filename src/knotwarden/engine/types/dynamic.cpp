#include "knotwarden/engine/types/dynamic.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "knotwarden/base/float_text.hpp"
#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/internal/text_escape.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/position.hpp"
#include "knotwarden/engine/types/value_work_room.hpp"

namespace knotwarden::engine {

namespace {

// Printing walks nested values; past this depth it prints "..." instead of
// recursing further, so no value can exhaust the stack.
constexpr int kMaxPrintDepth = 256;

}  // namespace

double with_float32_digits(float x) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  double d = x;
  std::from_chars(buf, r.ptr, d);
  return d;
}

Dynamic& Dynamic::assign_owned(const Dynamic& o) {
  if (this != &o) {
    Dynamic copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// A shared cell that is not the last holder's, or that holds no nested
// value, dies in place without a walk: its release reaches nothing below
// it. Captured variables are such cells, held by a closure and its maker.
bool Dynamic::shallow_cell() const noexcept {
  if (tag_ != DynamicTag::Shared) return false;
  const SharedCell& cell = *static_cast<const SharedCell*>(payload_.p);
  return cell.holders > 1 || !cell.value.holds_values();
}

void Dynamic::destroy() noexcept {
  if (unfilled_ != 0) {
    // Never filled: its elements were never made.
    delete static_cast<ArrayFill*>(payload_.p);
    unfilled_ = 0;
    tag_ = DynamicTag::Unit;
    set_payload_word(0);
    return;
  }
  if (holds_values() && !shallow_cell()) release_nested();
  switch (tag_) {
    case DynamicTag::Str: string_slot()->~ImmutableString(); break;
    case DynamicTag::Decimal: delete static_cast<base::Decimal*>(payload_.p); break;
    case DynamicTag::Array: delete static_cast<Array*>(payload_.p); break;
    case DynamicTag::Blob: delete static_cast<Blob*>(payload_.p); break;
    case DynamicTag::Map: delete static_cast<Map*>(payload_.p); break;
    case DynamicTag::FnPtr: delete static_cast<FnPtr*>(payload_.p); break;
    case DynamicTag::Timestamp: delete static_cast<Instant*>(payload_.p); break;
    case DynamicTag::Custom: delete static_cast<CustomValue*>(payload_.p); break;
    case DynamicTag::Shared: {
      auto* cell = static_cast<SharedCell*>(payload_.p);
      if (--cell->holders == 0) delete cell;
      break;
    }
    default: break;
  }
  tag_ = DynamicTag::Unit;
  set_payload_word(0);
}

// The explicit stacks of a release and a copy keep their first entries
// inline: most values a script drops or copies nest a few others (a list
// of lists, a closure's curried values), and a heap stack for each, grown
// by doubling, was several allocations per value besides its own.
struct Dynamic::PendingRelease {
  base::SmallVector<Dynamic, 8> values;
};
struct Dynamic::PendingCopies {
  base::SmallVector<std::pair<Dynamic*, const Dynamic*>, 16> entries;
};

// The nested values leave one level at a time: each taken value gives up
// its own nested values before it dies, so it dies shallow.
void Dynamic::release_nested() noexcept {
  PendingRelease pending;
  detach_nested(pending);
  while (!pending.values.empty()) {
    Dynamic v = std::move(pending.values.back());
    pending.values.pop_back();
    v.detach_nested(pending);
  }
}

void Dynamic::detach_nested(PendingRelease& pending) noexcept {
  const auto take = [&pending](Dynamic& child) {
    if (child.holds_values() && !child.shallow_cell()) {
      pending.values.push_back(std::move(child));
    }
  };
  try {
    switch (tag_) {
      case DynamicTag::Array:
        // An unfilled array holds no values: its destroy drops the fill.
        if (unfilled_ != 0) break;
        for (Dynamic& e : as_array_mut()) take(e);
        break;
      case DynamicTag::Map:
        for (auto& [k, e] : as_map_mut()) take(e);
        break;
      case DynamicTag::FnPtr:
        for (Dynamic& e : static_cast<FnPtr*>(payload_.p)->curry) take(e);
        break;
      case DynamicTag::Shared: {
        // Only the last holder's release reaches the value inside.
        SharedCell& cell = as_shared_mut();
        if (cell.holders == 1) take(cell.value);
        break;
      }
      default: break;
    }
  } catch (...) {
    // Out of memory for the stack: what was not detached dies recursively.
  }
}

namespace {
constexpr std::size_t kFirstCycleCollection = 4096;
thread_local ValueWorkBudget* value_work = nullptr;
// The current budget's limit and use, kept beside it for value_work_room.
thread_local std::optional<ValueWorkRoom> value_work_left;

void count_copied(std::size_t n) {
  if (value_work != nullptr) value_work->add(n);
}

std::optional<ValueWorkRoom> value_work_room_of(std::uint64_t limit, std::uint64_t used,
                                               std::uint64_t operations_limit) {
  if (limit == 0) return std::nullopt;
  return ValueWorkRoom{used < limit ? limit - used : 0, operations_limit};
}
}  // namespace

void count_value_work(std::uint64_t values) noexcept { count_copied(values); }

std::optional<ValueWorkRoom> value_work_room() noexcept { return value_work_left; }

ValueWorkBudget::ValueWorkBudget(std::uint64_t* op_count, std::uint64_t limit,
                                 std::uint64_t operations_limit) noexcept
    : op_count_(op_count),
      limit_(limit),
      operations_limit_(operations_limit),
      outer_(std::exchange(value_work, this)) {
  value_work_left = value_work_room_of(limit_, used_, operations_limit_);
}

ValueWorkBudget::~ValueWorkBudget() {
  value_work = outer_;
  value_work_left = outer_ != nullptr
                        ? value_work_room_of(outer_->limit_, outer_->used_, outer_->operations_limit_)
                        : std::nullopt;
}

void ValueWorkBudget::add(std::uint64_t values) noexcept {
  used_ += values;
  value_work_left = value_work_room_of(limit_, used_, operations_limit_);
  if (limit_ != 0 && used_ > limit_ && *op_count_ <= limit_) *op_count_ = limit_ + 1;
}

// A copy is writable whatever the source's mode, and keeps the script tag.
// Containers are copied level by level: each level is built with empty
// slots for its nested containers, which wait on `todo` for their turn, so
// the copy keeps no C++ frame per level of the value.
void Dynamic::copy_from(const Dynamic& o) {
  destroy();
  PendingCopies todo;
  if (o.tag_ != DynamicTag::Array && o.tag_ != DynamicTag::Map && o.tag_ != DynamicTag::FnPtr) {
    copy_payload_from(o, todo);
    return;
  }
  try {
    copy_payload_from(o, todo);
    while (!todo.entries.empty()) {
      const auto [dst, src] = todo.entries.back();
      todo.entries.pop_back();
      dst->copy_payload_from(*src, todo);
    }
  } catch (...) {
    destroy();  // the part already built, whose empty slots are units
    throw;
  }
}

// Copies `o` into this unit value; a nested array, map or function pointer
// gets a unit slot and a place on `todo`. Slots stay put: a list is
// reserved whole before any slot is handed out, map nodes never move.
void Dynamic::copy_payload_from(const Dynamic& o, PendingCopies& todo) {
  const auto deep = [](const Dynamic& v) {
    return v.tag_ == DynamicTag::Array || v.tag_ == DynamicTag::Map || v.tag_ == DynamicTag::FnPtr;
  };
  const auto fill = [&](auto& out, const auto& in) {
    count_copied(in.size());
    out.reserve(in.size());
    for (const Dynamic& e : in) {
      if (deep(e)) {
        out.emplace_back();
        todo.entries.emplace_back(&out.back(), &e);
      } else {
        out.push_back(e);
      }
    }
  };
  access_ = ValueAccess::Writable;
  user_tag_ = o.user_tag_;
  switch (o.tag_) {
    case DynamicTag::Str: ::new (static_cast<void*>(&payload_)) ImmutableString(o.as_string()); break;
    case DynamicTag::Decimal: payload_.p = new base::Decimal(o.as_decimal()); break;
    case DynamicTag::Array: {
      // Owned before it is filled, so a failure in between frees it.
      payload_.p = new Array();
      tag_ = DynamicTag::Array;
      fill(as_array_mut(), o.as_array());
      return;
    }
    case DynamicTag::Blob: payload_.p = new Blob(o.as_blob()); break;
    case DynamicTag::Map: {
      payload_.p = new Map();
      tag_ = DynamicTag::Map;
      Map& out = as_map_mut();
      count_copied(o.as_map().size());
      for (const auto& [k, e] : o.as_map()) {
        auto it = out.emplace_hint(out.end(), k, Dynamic());
        if (deep(e)) {
          todo.entries.emplace_back(&it->second, &e);
        } else {
          it->second = e;
        }
      }
      return;
    }
    case DynamicTag::FnPtr: {
      const FnPtr& src = o.as_fn_ptr();
      payload_.p = new FnPtr(src.without_curry());
      tag_ = DynamicTag::FnPtr;
      fill(static_cast<FnPtr*>(payload_.p)->curry, src.curry);
      return;
    }
    case DynamicTag::Timestamp: payload_.p = new Instant(o.as_timestamp()); break;
    case DynamicTag::Custom: payload_.p = o.as_custom().clone_boxed().release(); break;
    case DynamicTag::Shared:
      payload_.p = o.payload_.p;
      ++static_cast<SharedCell*>(payload_.p)->holders;
      break;
    default: payload_ = o.payload_; break;
  }
  tag_ = o.tag_;
}


// A value owning a fresh allocation of its payload.
template <class T>
Dynamic Dynamic::boxed(DynamicTag tag, T&& payload) {
  Dynamic d;
  d.payload_.p = new std::decay_t<T>(std::forward<T>(payload));
  d.set_header_word(static_cast<std::uint8_t>(tag));
  return d;
}

Dynamic Dynamic::from_string(ImmutableString s) {
  Dynamic d;
  ::new (static_cast<void*>(&d.payload_)) ImmutableString(std::move(s));
  d.set_header_word(static_cast<std::uint8_t>(DynamicTag::Str));
  return d;
}
Dynamic Dynamic::from_decimal(base::Decimal d) { return boxed(DynamicTag::Decimal, d); }
Dynamic Dynamic::from_array(Array a) { return boxed(DynamicTag::Array, std::move(a)); }
Dynamic Dynamic::from_blob(Blob b) { return boxed(DynamicTag::Blob, std::move(b)); }
Dynamic Dynamic::from_map(Map m) { return boxed(DynamicTag::Map, std::move(m)); }
Dynamic Dynamic::from_fn_ptr(FnPtr f) { return boxed(DynamicTag::FnPtr, std::move(f)); }
Dynamic Dynamic::from_timestamp(Instant t) { return boxed(DynamicTag::Timestamp, t); }
Dynamic Dynamic::from_array_fill(std::unique_ptr<ArrayFill> fill) {
  Dynamic d;
  d.payload_.p = fill.release();
  d.set_header_word(static_cast<std::uint8_t>(DynamicTag::Array) | std::uint64_t{1} << 16);
  return d;
}

void Dynamic::fill_array() {
  auto* fill = static_cast<ArrayFill*>(payload_.p);
  auto items = std::make_unique<Array>();
  fill->fill(*items);
  delete fill;
  payload_.p = items.release();
  unfilled_ = 0;
}

Dynamic Dynamic::from_custom(std::unique_ptr<CustomValue> v) {
  Dynamic d;
  d.payload_.p = v.release();
  d.set_header_word(static_cast<std::uint8_t>(DynamicTag::Custom));
  return d;
}

Instant Instant::now() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The clock counts from boot, so the sum stays far below 2^64.
  const std::uint64_t total = static_cast<std::uint64_t>(ns) + ((std::uint64_t{1} << 62) - 1);
  return Instant{total / 1000000000u, static_cast<std::uint32_t>(total % 1000000000u)};
}
Dynamic Dynamic::into_shared(Dynamic v) {
  Dynamic d;
  d.payload_.p = new SharedCell(std::move(v));
  d.set_header_word(static_cast<std::uint8_t>(DynamicTag::Shared));
  return d;
}

namespace {

// The live cells of one thread. Constant-initialised and trivially
// destructible, so reaching it costs no guard.
struct LiveCells {
  SharedCell* head = nullptr;
  std::size_t count = 0;
  // collect_grown_shared_cycles collects once the count reaches this.
  std::size_t collect_at = kFirstCycleCollection;
};
thread_local LiveCells live_cells;

// Calls `on_cell` with the cell of every shared handle inside `root`
// (itself included), without entering the cells. `todo` is the caller's
// scratch stack, empty on entry and on return.
template <class F>
void for_each_cell_handle(const Dynamic& root, std::vector<const Dynamic*>& todo, F on_cell) {
  todo.push_back(&root);
  while (!todo.empty()) {
    const Dynamic* v = todo.back();
    todo.pop_back();
    switch (v->tag()) {
      case DynamicTag::Array:
        for (const Dynamic& e : v->as_array()) todo.push_back(&e);
        break;
      case DynamicTag::Map:
        for (const auto& [k, e] : v->as_map()) todo.push_back(&e);
        break;
      case DynamicTag::FnPtr:
        for (const Dynamic& e : v->as_fn_ptr().curry) todo.push_back(&e);
        break;
      case DynamicTag::Shared: on_cell(const_cast<SharedCell*>(&v->as_shared())); break;
      default: break;
    }
  }
}

}  // namespace

SharedCell::SharedCell(Dynamic v) : value(std::move(v)) {
  LiveCells& live = live_cells;
  list = &live;
  next_live = live.head;
  if (live.head != nullptr) live.head->prev_live = this;
  live.head = this;
  ++live.count;
}

SharedCell::~SharedCell() {
  LiveCells& live = live_cells;
  if (prev_live != nullptr) {
    prev_live->next_live = next_live;
  } else {
    live.head = next_live;
  }
  if (next_live != nullptr) next_live->prev_live = prev_live;
  --live.count;
}

std::size_t live_shared_cells_for_testing() { return live_cells.count; }

std::size_t collect_grown_shared_cycles() {
  LiveCells& live = live_cells;
  if (live.count < live.collect_at) return 0;
  const std::size_t freed = collect_shared_cycles();
  // Twice what lives on: what the walks cost stays in proportion to the
  // cells a run makes, however many of them it keeps.
  live.collect_at = std::max(kFirstCycleCollection, 2 * live.count);
  return freed;
}

// Trial deletion: a cell whose holders are all handles inside other cells'
// values is held from outside by nothing; the cells reachable from those
// held from outside live, the rest are garbage. Each cell's value is walked
// at most twice. Handles to another thread's cells are left alone: such a
// cell is neither counted down nor walked, so what it holds of ours counts
// as held from outside.
std::size_t collect_shared_cycles() {
  LiveCells& live = live_cells;
  if (live.head == nullptr) return 0;
  constexpr std::size_t kReached = static_cast<std::size_t>(-1);
  const auto ours = [&live](const SharedCell* c) { return c->list == &live; };
  std::vector<const Dynamic*> walk;
  for (SharedCell* c = live.head; c != nullptr; c = c->next_live) c->outside_holders = c->holders;
  for (SharedCell* c = live.head; c != nullptr; c = c->next_live) {
    for_each_cell_handle(c->value, walk, [&](SharedCell* inner) {
      if (ours(inner) && inner->outside_holders > 0) --inner->outside_holders;
    });
  }
  std::vector<SharedCell*> todo;
  for (SharedCell* c = live.head; c != nullptr; c = c->next_live) {
    if (c->outside_holders != kReached && (c->outside_holders > 0 || c->borrow != 0)) {
      c->outside_holders = kReached;
      todo.push_back(c);
    }
    while (!todo.empty()) {
      SharedCell* reached = todo.back();
      todo.pop_back();
      for_each_cell_handle(reached->value, walk, [&](SharedCell* inner) {
        if (ours(inner) && inner->outside_holders != kReached) {
          inner->outside_holders = kReached;
          todo.push_back(inner);
        }
      });
    }
  }
  std::vector<SharedCell*> garbage;
  for (SharedCell* c = live.head; c != nullptr; c = c->next_live) {
    if (c->outside_holders != kReached) garbage.push_back(c);
  }
  if (garbage.empty()) return 0;
  // Each garbage cell is held by one extra handle while the values are
  // dropped, so none dies while another's value still points at it.
  std::vector<Dynamic> values;
  values.reserve(garbage.size());
  for (SharedCell* c : garbage) {
    ++c->holders;
    values.push_back(std::move(c->value));
    c->value = Dynamic();
  }
  values.clear();
  for (SharedCell* c : garbage) {
    if (--c->holders == 0) delete c;
  }
  return garbage.size();
}


// Marks every element and map value at every depth; a shared handle takes
// the mode itself and leaves the value in its cell alone.
void Dynamic::set_items_access_mode(ValueAccess mode) {
  std::vector<Dynamic*> todo;
  Dynamic* v = this;
  for (;;) {
    const auto mark = [&](Dynamic& child) {
      child.access_ = mode;
      if (child.tag_ == DynamicTag::Array || child.tag_ == DynamicTag::Map) todo.push_back(&child);
    };
    if (v->tag_ == DynamicTag::Array) {
      for (Dynamic& e : v->as_array_mut()) mark(e);
    } else {
      for (auto& [k, e] : v->as_map_mut()) mark(e);
    }
    if (todo.empty()) return;
    v = todo.back();
    todo.pop_back();
  }
}

std::string_view Dynamic::type_name() const {
  const Dynamic* v = this;
  while (v->tag_ == DynamicTag::Shared) v = &v->as_shared().value;
  switch (v->tag_) {
    case DynamicTag::Unit: return "()";
    case DynamicTag::Bool: return "bool";
    case DynamicTag::Str: return "string";
    case DynamicTag::Char: return "char";
    case DynamicTag::Int: return "i64";
    case DynamicTag::Float: return "f64";
    case DynamicTag::Decimal: return "decimal";
    case DynamicTag::Array: return "array";
    case DynamicTag::Blob: return "blob";
    case DynamicTag::Map: return "map";
    case DynamicTag::FnPtr: return "Fn";
    case DynamicTag::Timestamp: return "timestamp";
    case DynamicTag::Custom: return v->as_custom().type_name();
    case DynamicTag::Shared: break;
  }
  return "()";
}

Dynamic flatten_dynamic(Dynamic v) {
  while (v.tag() == DynamicTag::Shared) {
    SharedCell& cell = v.as_shared_mut();
    if (cell.holders == 1) {
      Dynamic inner = std::move(cell.value);
      v = std::move(inner);  // drops the emptied cell
      continue;
    }
    if (cell.borrow < 0) return v;
    // A cell may hold a handle to a cell that holds it back.
    const Dynamic* reached = &cell.value;
    std::unordered_set<const SharedCell*> entered{&cell};
    while (reached->tag() == DynamicTag::Shared && reached->as_shared().borrow >= 0 &&
           entered.insert(&reached->as_shared()).second) {
      reached = &reached->as_shared().value;
    }
    return Dynamic(*reached);
  }
  return v;
}

StringRead::~StringRead() {
  for (SharedCell* cell : cells_) --cell->borrow;
}

EngineResult<StringRead, std::string_view> read_as_string(const Dynamic& v) {
  const Dynamic* p = &v;
  base::SmallVector<SharedCell*, 2> cells;
  while (p->tag() == DynamicTag::Shared) {
    auto& cell = const_cast<SharedCell&>(p->as_shared());  // a read borrow is the cell's own bookkeeping
    if (cell.borrow < 0 || cell.borrow == std::numeric_limits<std::intptr_t>::max()) break;
    cells.push_back(&cell);
    p = &cell.value;
  }
  if (p->tag() != DynamicTag::Str) return std::unexpected(v.type_name());
  for (SharedCell* cell : cells) ++cell->borrow;
  return StringRead(p->as_string(), std::move(cells));
}

std::string display_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0.0) return "0.0";
  const double m = std::fabs(x);
  std::string out;
  if (m > 9999999827968.0 || m < 9.9999998245167e-14) {
    base::append_float_exponent(out, x);
    return out;
  }
  base::append_float_plain(out, x);
  if (std::trunc(x) == x) out += ".0";
  return out;
}


namespace {

template <class F>
std::string debug_float_text(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  const F m = std::fabs(x);
  double digits = 0;
  if constexpr (sizeof(F) == sizeof(float)) {
    digits = with_float32_digits(x);
  } else {
    digits = x;
  }
  std::string out;
  if (m >= F(1e16) || (m < F(0.0001) && m != 0)) {
    base::append_float_exponent(out, digits);
    return out;
  }
  base::append_float_plain(out, digits);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string debug_float(double x) { return debug_float_text(x); }
std::string debug_float32(float x) { return debug_float_text(x); }

std::string display_float32(float x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0.0F) return "0.0";
  const float m = std::fabs(x);
  std::string out;
  if (m > 1e13F || m < 1e-13F) {
    base::append_float_exponent(out, with_float32_digits(x));
    return out;
  }
  base::append_float_plain(out, with_float32_digits(x));
  if (std::trunc(x) == x) out += ".0";
  return out;
}

namespace {

template <class T>
void append_integer(std::string& out, T x) {
  if constexpr (sizeof(T) <= 8) {
    out += std::to_string(x);
  } else {
    // 128-bit numbers have no library text form: digits from the magnitude.
    using U = unsigned __int128;
    const bool negative = x < 0;
    U m = negative ? U(0) - static_cast<U>(x) : static_cast<U>(x);
    char buf[40];
    char* p = buf + sizeof buf;
    do {
      *--p = static_cast<char>('0' + static_cast<int>(m % 10));
      m /= 10;
    } while (m != 0);
    if (negative) *--p = '-';
    out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
  }
}

void append_int_range(std::string& out, std::int64_t start, std::int64_t end, bool inclusive) {
  out += std::to_string(start);
  out += inclusive ? "..=" : "..";
  if (end != std::numeric_limits<std::int64_t>::max()) out += std::to_string(end);
}

// The engine's own custom types print their data; any other custom value
// prints its internal type name.
void append_custom(std::string& out, const CustomValue& c, bool debug, TypeNamer names) {
  const TypedView v = c.as_value();
  bool done = false;
  const auto number = [&]<class T>(T*) {
    if (done) return;
    if (const T* x = v.get<T>()) {
      append_integer(out, *x);
      done = true;
    }
  };
  number(static_cast<std::int8_t*>(nullptr));
  number(static_cast<std::uint8_t*>(nullptr));
  number(static_cast<std::int16_t*>(nullptr));
  number(static_cast<std::uint16_t*>(nullptr));
  number(static_cast<std::int32_t*>(nullptr));
  number(static_cast<std::uint32_t*>(nullptr));
  number(static_cast<std::int64_t*>(nullptr));
  number(static_cast<std::uint64_t*>(nullptr));
  number(static_cast<Int128*>(nullptr));
  number(static_cast<UInt128*>(nullptr));
  if (done) return;
  if (const float* f = v.get<float>()) {
    if (debug) {
      out += debug_float32(*f);
    } else if (std::isnan(*f)) {
      out += "NaN";
    } else if (std::isinf(*f)) {
      out += *f < 0 ? "-inf" : "inf";
    } else {
      base::append_float_plain(out, with_float32_digits(*f));
    }
  } else if (const ExclusiveRange* r = v.get<ExclusiveRange>()) {
    append_int_range(out, r->start, r->end, false);
  } else if (const InclusiveRange* r = v.get<InclusiveRange>()) {
    append_int_range(out, r->start, r->end, true);
  } else {
    if (names != nullptr) {
      out += names(c.type_name());
    } else {
      out += c.type_name();
    }
  }
}

void append_blob(std::string& out, const Blob& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('[');
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0 && i % 8 == 0) out.push_back(' ');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  out.push_back(']');
}

struct Printer {
  bool debug = false;     // the Debug walk (else Display)
  bool in_shared = false; // inside a shared value: the shared walk rules
  TypeNamer names = nullptr;
  std::set<const void*> seen;
  std::string out;

  void fn_ptr(const FnPtr& f, int depth, bool plus) {
    out += f.is_script_ref() ? "Fn*" : "Fn";
    if (plus && f.has_environment()) out.push_back('+');
    out.push_back('(');
    out += internal::quoted(f.name.view());
    for (const Dynamic& a : f.curry) {
      out += ", ";
      value(a, depth + 1);
    }
    out.push_back(')');
  }

  void value(const Dynamic& v, int depth) {
    if (depth > kMaxPrintDepth) {
      out += "...";
      return;
    }
    switch (v.tag()) {
      case DynamicTag::Unit:
        if (debug) out += "()";
        return;
      case DynamicTag::Bool: out += v.as_bool() ? "true" : "false"; return;
      case DynamicTag::Str:
        if (debug) {
          out += internal::quoted(v.as_string().view());
        } else {
          out += v.as_string().view();
        }
        return;
      case DynamicTag::Char:
        if (debug) {
          out.push_back('\'');
          internal::append_escaped(out, v.as_char(), '\'');
          out.push_back('\'');
        } else {
          internal::append_utf8(out, v.as_char());
        }
        return;
      case DynamicTag::Int: out += std::to_string(v.as_int()); return;
      case DynamicTag::Float: out += debug ? debug_float(v.as_float()) : display_float(v.as_float()); return;
      case DynamicTag::Decimal: out += v.as_decimal().to_string(); return;
      case DynamicTag::Array: {
        // Display of a container outside a shared value is its Debug form.
        const bool saved = debug;
        if (!in_shared) debug = true;
        if (in_shared) seen.insert(&v.as_array());
        out.push_back('[');
        bool first = true;
        for (const Dynamic& e : v.as_array()) {
          if (!first) out += ", ";
          first = false;
          value(e, depth + 1);
        }
        out.push_back(']');
        debug = saved;
        return;
      }
      case DynamicTag::Blob: append_blob(out, v.as_blob()); return;
      case DynamicTag::Map: {
        const bool saved = debug;
        if (!in_shared) debug = true;
        if (in_shared) seen.insert(&v.as_map());
        out += "#{";
        bool first = true;
        for (const auto& [k, e] : v.as_map()) {
          if (!first) out += ", ";
          first = false;
          if (debug) {
            out += internal::quoted(k);
          } else {
            out += k;
          }
          out += ": ";
          value(e, depth + 1);
        }
        out.push_back('}');
        debug = saved;
        return;
      }
      case DynamicTag::FnPtr:
        if (debug) {
          fn_ptr(v.as_fn_ptr(), depth, !in_shared);
        } else {
          out += "Fn(";
          out += v.as_fn_ptr().name.view();
          out.push_back(')');
        }
        return;
      case DynamicTag::Timestamp: out += "<timestamp>"; return;
      case DynamicTag::Custom: append_custom(out, v.as_custom(), debug, names); return;
      case DynamicTag::Shared: {
        // Each cell is entered once: a cell reached again (inside itself
        // through a captured variable, or beside itself) prints short.
        const SharedCell& cell = v.as_shared();
        if (cell.borrow < 0 || !seen.insert(&cell).second) {
          out += "<shared>";
          return;
        }
        const bool saved = in_shared;
        in_shared = true;
        value(cell.value, depth + 1);
        in_shared = saved;
        out += " (shared)";
        return;
      }
    }
  }
};

// Feeds the data of the custom types the hash knows (numbers by their
// width, the two integer ranges) into `h` when it is not null; `known` says
// whether the type is one of them.
void hash_custom_data(const TypedView& v, EngineHasher* h, bool& known) {
  known = true;
  const auto bytes = [&](const void* p, std::size_t n) {
    if (h != nullptr) h->write_bytes(p, n);
  };
  const auto number = [&]<class T>(T*) -> bool {
    const T* x = v.get<T>();
    if (x != nullptr) bytes(x, sizeof(T));
    return x != nullptr;
  };
  if (number(static_cast<std::int8_t*>(nullptr)) || number(static_cast<std::uint8_t*>(nullptr)) ||
      number(static_cast<std::int16_t*>(nullptr)) || number(static_cast<std::uint16_t*>(nullptr)) ||
      number(static_cast<std::int32_t*>(nullptr)) || number(static_cast<std::uint32_t*>(nullptr)) ||
      number(static_cast<std::int64_t*>(nullptr)) || number(static_cast<std::uint64_t*>(nullptr)) ||
      number(static_cast<Int128*>(nullptr)) || number(static_cast<UInt128*>(nullptr)) ||
      number(static_cast<float*>(nullptr))) {
    return;
  }
  if (const ExclusiveRange* r = v.get<ExclusiveRange>()) {
    bytes(&r->start, 8);
    bytes(&r->end, 8);
  } else if (const InclusiveRange* r = v.get<InclusiveRange>()) {
    bytes(&r->start, 8);
    bytes(&r->end, 8);
    const std::uint8_t exhausted = r->exhausted ? 1 : 0;
    bytes(&exhausted, 1);
  } else {
    known = false;
  }
}

// `open` holds the cells being checked (one met inside itself makes a value
// that never ends), `done` those checked already, which are not entered
// again.
struct HashableWalk {
  std::set<const SharedCell*> open;
  std::set<const SharedCell*> done;
};

bool hashable(const Dynamic& v, HashableWalk& seen, int depth) {
  if (depth > kMaxPrintDepth) return false;
  switch (v.tag()) {
    case DynamicTag::Timestamp: return false;
    case DynamicTag::Array:
      for (const Dynamic& e : v.as_array()) {
        if (!hashable(e, seen, depth + 1)) return false;
      }
      return true;
    case DynamicTag::Map:
      for (const auto& [k, e] : v.as_map()) {
        if (!hashable(e, seen, depth + 1)) return false;
      }
      return true;
    case DynamicTag::FnPtr: {
      const FnPtr& f = v.as_fn_ptr();
      if (f.has_environment()) return false;
      for (const Dynamic& e : f.curry) {
        if (!hashable(e, seen, depth + 1)) return false;
      }
      return true;
    }
    case DynamicTag::Shared: {
      const SharedCell* cell = &v.as_shared();
      if (cell->borrow < 0 || seen.open.contains(cell)) return false;
      if (seen.done.contains(cell)) return true;
      seen.open.insert(cell);
      const bool ok = hashable(cell->value, seen, depth + 1);
      seen.open.erase(cell);
      seen.done.insert(cell);
      return ok;
    }
    case DynamicTag::Custom: {
      bool known = false;
      hash_custom_data(v.as_custom().as_value(), nullptr, known);
      return known;
    }
    default: return true;
  }
}

}  // namespace

// Equal numbers hash alike whatever their scale: the normalized
// coefficient, scale and sign.
void hash_decimal(const base::Decimal& d, EngineHasher& h) {
  const base::Decimal n = d.normalized();
  const base::Decimal::Coefficient c = n.coefficient();
  h.write_u64(static_cast<std::uint64_t>(c));
  h.write_u64(static_cast<std::uint64_t>(c >> 64));
  h.write_u32(n.scale());
  h.write_u8(n.negative() ? 1 : 0);
}

namespace {

// `entered` numbers the cells in the order the walk first meets them; a
// cell met again hashes as that number, so a value that reaches itself
// still hashes in one pass.
void hash_value(const Dynamic& v, EngineHasher& h, int depth,
                std::unordered_map<const SharedCell*, std::uint64_t>& entered) {
  if (depth > kMaxPrintDepth) return;  // unreachable for hashable values
  if (v.tag() == DynamicTag::Shared) {
    const auto [it, first] = entered.emplace(&v.as_shared(), entered.size());
    if (first) {
      hash_value(v.as_shared().value, h, depth + 1, entered);
    } else {
      h.write_u8(static_cast<std::uint8_t>(DynamicTag::Shared));
      h.write_u64(it->second);
    }
    return;
  }
  h.write_u8(static_cast<std::uint8_t>(v.tag()));
  switch (v.tag()) {
    case DynamicTag::Unit: break;
    case DynamicTag::Bool: h.write_u8(v.as_bool() ? 1 : 0); break;
    case DynamicTag::Str: h.write_str(v.as_string().view()); break;
    case DynamicTag::Char: h.write_u32(static_cast<std::uint32_t>(v.as_char())); break;
    case DynamicTag::Int: h.write_i64(v.as_int()); break;
    case DynamicTag::Float: {
      const double f = v.as_float();
      h.write_u64(8);
      h.write_bytes(&f, 8);
      break;
    }
    case DynamicTag::Decimal: hash_decimal(v.as_decimal(), h); break;
    case DynamicTag::Array:
      h.write_u64(v.as_array().size());
      for (const Dynamic& e : v.as_array()) hash_value(e, h, depth + 1, entered);
      break;
    case DynamicTag::Blob:
      h.write_u64(v.as_blob().size());
      h.write_bytes(v.as_blob().data(), v.as_blob().size());
      break;
    case DynamicTag::Map:
      h.write_u64(v.as_map().size());
      for (const auto& [k, e] : v.as_map()) {
        h.write_str(k);
        hash_value(e, h, depth + 1, entered);
      }
      break;
    case DynamicTag::FnPtr:
      if (v.as_fn_ptr().has_environment()) {
        engine_invariant_failed("not implemented: FnPtr with embedded environment cannot be hashed");
      }
      h.write_str(v.as_fn_ptr().name.view());
      h.write_u64(v.as_fn_ptr().curry.size());
      for (const Dynamic& e : v.as_fn_ptr().curry) hash_value(e, h, depth + 1, entered);
      break;
    case DynamicTag::Timestamp: engine_invariant_failed("not implemented: Timestamp cannot be hashed");
    case DynamicTag::Custom: {
      bool known = false;
      hash_custom_data(v.as_custom().as_value(), &h, known);
      if (!known) {
        engine_invariant_failed(
            ("not implemented: Custom type " + std::string(v.as_custom().type_name()) + " cannot be hashed").c_str());
      }
      break;
    }
    default: break;
  }
}

}  // namespace

std::string display_dynamic(const Dynamic& v) {
  Printer p;
  p.debug = false;
  p.value(v, 0);
  return std::move(p.out);
}

std::string display_dynamic(const Dynamic& v, TypeNamer names) {
  Printer p;
  p.debug = false;
  p.names = names;
  p.value(v, 0);
  return std::move(p.out);
}

std::string debug_dynamic(const Dynamic& v) {
  Printer p;
  p.debug = true;
  p.value(v, 0);
  return std::move(p.out);
}

bool is_hashable(const Dynamic& v) {
  HashableWalk seen;
  return hashable(v, seen, 0);
}

void hash_dynamic(const Dynamic& v, EngineHasher& h) {
  std::unordered_map<const SharedCell*, std::uint64_t> entered;
  hash_value(v, h, 0, entered);
}

namespace {

std::uint64_t hash_of(const Dynamic& v) {
  EngineHasher h;
  hash_dynamic(v, h);
  return h.finish();
}

bool hash_equal_at(const Dynamic& x, const Dynamic& y, int depth) {
  if (depth > kMaxPrintDepth) return false;
  const Dynamic& a = x.tag() == DynamicTag::Shared ? x.as_shared().value : x;
  const Dynamic& b = y.tag() == DynamicTag::Shared ? y.as_shared().value : y;
  if (a.tag() == DynamicTag::Shared || b.tag() == DynamicTag::Shared) return hash_equal_at(a, b, depth + 1);
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case DynamicTag::Unit: return true;
    case DynamicTag::Bool: return a.as_bool() == b.as_bool();
    case DynamicTag::Str: return a.as_string().view() == b.as_string().view();
    case DynamicTag::Char: return a.as_char() == b.as_char();
    case DynamicTag::Int: return a.as_int() == b.as_int();
    case DynamicTag::Float: {
      const double f = a.as_float();
      const double g = b.as_float();
      return std::memcmp(&f, &g, sizeof f) == 0;
    }
    case DynamicTag::Decimal: {
      const base::Decimal m = a.as_decimal().normalized();
      const base::Decimal n = b.as_decimal().normalized();
      return m.coefficient() == n.coefficient() && m.scale() == n.scale() && m.negative() == n.negative();
    }
    case DynamicTag::Array:
      return std::ranges::equal(a.as_array(), b.as_array(),
                                [depth](const Dynamic& p, const Dynamic& q) { return hash_equal_at(p, q, depth + 1); });
    case DynamicTag::Blob: return a.as_blob() == b.as_blob();
    case DynamicTag::Map:
      return std::ranges::equal(a.as_map(), b.as_map(), [depth](const auto& p, const auto& q) {
        return std::string_view(p.first) == std::string_view(q.first) && hash_equal_at(p.second, q.second, depth + 1);
      });
    case DynamicTag::FnPtr:
      return a.as_fn_ptr().name.view() == b.as_fn_ptr().name.view() &&
             std::ranges::equal(a.as_fn_ptr().curry, b.as_fn_ptr().curry,
                                [depth](const Dynamic& p, const Dynamic& q) { return hash_equal_at(p, q, depth + 1); });
    default: return hash_of(a) == hash_of(b);
  }
}

}  // namespace

bool hash_equal(const Dynamic& a, const Dynamic& b) { return hash_equal_at(a, b, 0); }

std::string int128_text(__int128 x) {
  std::string out;
  append_integer(out, x);
  return out;
}

std::string uint128_text(unsigned __int128 x) {
  std::string out;
  append_integer(out, x);
  return out;
}

}  // namespace knotwarden::engine

template class knotwarden::base::OrderedMap<knotwarden::base::SmallString, knotwarden::engine::Dynamic,
                                            knotwarden::engine::MapKeyLess>;
