#include "knotwarden/engine/ops/data_size.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "knotwarden/engine/engine.hpp"

namespace knotwarden::engine {

void add_entry_sizes(DynamicTag container, DynamicTag element, DataSizes& s) {
  if (container == DynamicTag::Array) {
    s.arrays += element == DynamicTag::Blob ? 2 : 1;
  } else if (container == DynamicTag::Map) {
    s.maps += 1;
    if (element == DynamicTag::Blob) s.arrays += 1;
  }
}

// Values can nest as deep as scripts build them, so the walk keeps its own
// stack instead of recursing. A cell counts once: a closure stored in the
// variable it captures reaches its own cell again.
bool measure_data_size(const Dynamic& root, DataSizes& s, bool enter_cells) {
  // Most values measured are the results of calls: nothing to walk.
  switch (root.tag()) {
    case DynamicTag::Str: s.strings += root.as_string().view().size(); return true;
    case DynamicTag::Blob: s.arrays += root.as_blob().size(); return true;
    case DynamicTag::Array:
    case DynamicTag::Map:
    case DynamicTag::FnPtr:
    case DynamicTag::Shared: break;
    default: return true;
  }
  std::vector<const Dynamic*> todo{&root};
  std::unordered_set<const SharedCell*> entered;
  bool met_shared = false;
  std::uint64_t visited = 0;
  while (!todo.empty()) {
    const Dynamic* v = todo.back();
    todo.pop_back();
    ++visited;
    switch (v->tag()) {
      case DynamicTag::Str: s.strings += v->as_string().view().size(); break;
      case DynamicTag::Blob: s.arrays += v->as_blob().size(); break;
      case DynamicTag::Array:
        if (const ArrayFill* fill = v->array_fill()) {
          const ArrayFill::Sizes made = fill->sizes();
          s.strings += made.strings;
          s.arrays += made.arrays;
          s.maps += made.maps;
          visited += made.values;
          break;
        }
        for (const Dynamic& e : v->as_array()) {
          add_entry_sizes(DynamicTag::Array, e.tag(), s);
          todo.push_back(&e);
        }
        break;
      case DynamicTag::Map:
        for (const auto& [k, e] : v->as_map()) {
          add_entry_sizes(DynamicTag::Map, e.tag(), s);
          todo.push_back(&e);
        }
        break;
      case DynamicTag::FnPtr:
        // Curried values count like array items; a captured variable (a
        // shared cell) counts only its content.
        for (const Dynamic& e : v->as_fn_ptr().curry) {
          if (e.tag() != DynamicTag::Shared) add_entry_sizes(DynamicTag::Array, e.tag(), s);
          todo.push_back(&e);
        }
        break;
      case DynamicTag::Shared:
        met_shared = true;
        if (enter_cells && entered.insert(&v->as_shared()).second) todo.push_back(&v->as_shared().value);
        break;
      default: break;
    }
  }
  count_value_work(visited);
  return !met_shared;
}

bool any_data_limit(const Engine& e) {
  return e.tokens.max_string_size != 0 || e.max_array_size != 0 || e.max_map_size != 0;
}

DataLimits data_limits_of(const Engine& e) { return {e.tokens.max_string_size, e.max_array_size, e.max_map_size}; }

EngineResult<void> check_data_size(const Engine& e, const DataSizes& s, Position pos) {
  return check_data_size(data_limits_of(e), s, pos);
}

EngineResult<void> check_data_size(const DataLimits& limits, const DataSizes& s, Position pos) {
  const char* what = nullptr;
  if (limits.strings != 0 && s.strings > limits.strings) {
    what = "Length of string";
  } else if (limits.arrays != 0 && s.arrays > limits.arrays) {
    what = "Size of array/BLOB";
  } else if (limits.maps != 0 && s.maps > limits.maps) {
    what = "Size of object map";
  }
  if (what == nullptr) return {};
  return std::unexpected(eval_error_with(EvalErrorKind::ErrorDataTooLarge, what, {}, pos));
}

EngineResult<void> check_curried_size(const Engine& e, const FnPtr& f, Position pos) {
  // Currying copied the values already curried: f = f.curry(x) in a loop
  // copies more at every turn while the script counts a few operations.
  count_value_work(f.curry.size());
  if (!any_data_limit(e)) return {};
  DataSizes s;
  for (const Dynamic& c : f.curry) {
    if (c.tag() == DynamicTag::Shared) {
      measure_data_size(c.as_shared().value, s, false);
      continue;
    }
    add_entry_sizes(DynamicTag::Array, c.tag(), s);
    measure_data_size(c, s, false);
  }
  return check_data_size(e, s, pos);
}

EngineResult<void> check_value_size(const Engine& e, const Dynamic& v, Position pos) {
  if (!any_data_limit(e)) return {};
  DataSizes s;
  measure_data_size(v, s);
  return check_data_size(e, s, pos);
}

namespace {

// The array last checked by check_array_growth: its address, its length
// and its sizes then.
struct GrowthSizes {
  const Array* array = nullptr;
  std::size_t length = 0;
  DataSizes sizes;
};
// What the thread remembers, in one thread-local object: a change forgets
// with one look-up of the thread's storage, not one per field.
struct Remembered {
  GrowthSizes last_growth;
  // Moves at every forget and every remember, so a holder of sizes taken
  // earlier can tell whether anything changed values meanwhile.
  std::uint64_t epoch = 0;
  // The container remember_container_sizes last measured.
  ContainerSizes last_container;
};
thread_local Remembered remembered;

}  // namespace

void forget_array_growth() {
  remembered.last_growth.array = nullptr;
  ++remembered.epoch;
}

void forget_container_sizes() {
  remembered.last_container.variable = nullptr;
  ++remembered.epoch;
}

void forget_array_sizes() {
  remembered.last_growth.array = nullptr;
  remembered.last_container.variable = nullptr;
  ++remembered.epoch;
}

EngineResult<void> check_array_growth(const Engine& e, const Array& a, std::size_t old_length, Position pos,
                                      ArrayGrowth* added) {
  if (!any_data_limit(e)) return {};
  ArrayGrowth grown;
  for (std::size_t i = std::min(old_length, a.size()); i < a.size(); ++i) {
    add_entry_sizes(DynamicTag::Array, a[i].tag(), grown.added);
    // A number, a character or a unit counts only as the item it is.
    if (!a[i].is_scalar()) grown.exact = measure_data_size(a[i], grown.added) && grown.exact;
  }
  DataSizes s;
  if (remembered.last_growth.array == &a && remembered.last_growth.length == old_length && old_length <= a.size()) {
    s = remembered.last_growth.sizes;
  } else {
    for (std::size_t i = 0; i < std::min(old_length, a.size()); ++i) {
      add_entry_sizes(DynamicTag::Array, a[i].tag(), s);
      measure_data_size(a[i], s);
    }
  }
  add_sizes(s, grown.added);
  remembered.last_growth = {&a, a.size(), s};
  // The array may sit inside the remembered container.
  forget_container_sizes();
  if (added != nullptr) *added = grown;
  auto checked = check_data_size(e, s, pos);
  if (!checked) forget_array_growth();
  return checked;
}

namespace {

const Dynamic& opened(const Dynamic& v) {
  const Dynamic* p = &v;
  while (p->tag() == DynamicTag::Shared) p = &p->as_shared().value;
  return *p;
}

// The container's own allocation identifies it while it lives; a dropped
// one (whose address a new one may take) is forgotten when it is dropped.
const void* container_of(const Dynamic& variable) {
  const Dynamic& c = opened(variable);
  if (c.tag() == DynamicTag::Map) return &c.as_map();
  if (c.tag() == DynamicTag::Array) return &c.as_array();
  return nullptr;
}

}  // namespace

std::optional<ContainerSizes> take_container_sizes(const Dynamic& variable) {
  ContainerSizes held = std::exchange(remembered.last_container, ContainerSizes{});
  if (held.variable != &variable || held.container == nullptr || held.container != container_of(variable)) {
    return std::nullopt;
  }
  held.epoch = remembered.epoch;
  return held;
}

std::optional<ContainerSizes> peek_container_sizes(const Dynamic& variable) {
  if (remembered.last_container.variable != &variable || remembered.last_container.container == nullptr ||
      remembered.last_container.container != container_of(variable)) {
    return std::nullopt;
  }
  ContainerSizes held = remembered.last_container;
  held.epoch = remembered.epoch;
  return held;
}

void remember_container_sizes(const Dynamic& variable, const DataSizes& sizes) {
  ++remembered.epoch;
  remembered.last_container = {&variable, container_of(variable), sizes, 0};
}

std::uint64_t data_size_epoch() { return remembered.epoch; }

EngineResult<void> check_part_growth(const Engine& e, const Dynamic& root, const Array& a, std::size_t old_length,
                                     Position pos, bool& whole) {
  // Taken before the array's check, which forgets them.
  const bool known = remembered.last_container.variable == &root && remembered.last_container.container != nullptr &&
                     remembered.last_container.container == container_of(root);
  DataSizes total = remembered.last_container.sizes;
  ArrayGrowth grown;
  auto checked = check_array_growth(e, a, old_length, pos, &grown);
  if (!checked) return checked;
  whole = !known || !grown.exact;
  if (whole) return {};
  add_sizes(total, grown.added);
  checked = check_data_size(e, total, pos);
  if (!checked) {
    forget_array_sizes();
    return checked;
  }
  remember_container_sizes(root, total);
  return {};
}

void add_sizes(DataSizes& total, const DataSizes& more) {
  total.arrays += more.arrays;
  total.maps += more.maps;
  total.strings += more.strings;
}

bool replace_sizes(DataSizes& total, const DataSizes& removed, const DataSizes& added) {
  if (total.arrays < removed.arrays || total.maps < removed.maps || total.strings < removed.strings) return false;
  total.arrays = total.arrays - removed.arrays + added.arrays;
  total.maps = total.maps - removed.maps + added.maps;
  total.strings = total.strings - removed.strings + added.strings;
  return true;
}

}  // namespace knotwarden::engine
