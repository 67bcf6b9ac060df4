#include "knotwarden/engine/eval/data_size.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

#include "knotwarden/engine/engine.hpp"

namespace knotwarden::engine {

// Values can nest as deep as scripts build them, so the walk keeps its own
// stack instead of recursing. A cell counts once: a closure stored in the
// variable it captures reaches its own cell again.
void measure_data_size(const Dynamic& root, DataSizes& s) {
  std::vector<const Dynamic*> todo{&root};
  std::unordered_set<const SharedCell*> entered;
  while (!todo.empty()) {
    const Dynamic* v = todo.back();
    todo.pop_back();
    switch (v->tag()) {
      case DynamicTag::Str: s.strings += v->as_string().view().size(); break;
      case DynamicTag::Blob: s.arrays += v->as_blob().size(); break;
      case DynamicTag::Array:
        for (const Dynamic& e : v->as_array()) {
          s.arrays += e.tag() == DynamicTag::Blob ? 2 : 1;
          todo.push_back(&e);
        }
        break;
      case DynamicTag::Map:
        for (const auto& [k, e] : v->as_map()) {
          s.maps += 1;
          if (e.tag() == DynamicTag::Blob) s.arrays += 1;
          todo.push_back(&e);
        }
        break;
      case DynamicTag::FnPtr:
        // Curried values count like array items; a captured variable (a
        // shared cell) counts only its content.
        for (const Dynamic& e : v->as_fn_ptr().curry) {
          s.arrays += e.tag() == DynamicTag::Blob ? 2 : e.tag() == DynamicTag::Shared ? 0 : 1;
          todo.push_back(&e);
        }
        break;
      case DynamicTag::Shared:
        if (entered.insert(&v->as_shared()).second) todo.push_back(&v->as_shared().value);
        break;
      default: break;
    }
  }
}

bool any_data_limit(const Engine& e) {
  return e.tokens.max_string_size != 0 || e.max_array_size != 0 || e.max_map_size != 0;
}

EngineResult<void> check_data_size(const Engine& e, const DataSizes& s, Position pos) {
  const char* what = nullptr;
  if (e.tokens.max_string_size != 0 && s.strings > e.tokens.max_string_size) {
    what = "Length of string";
  } else if (e.max_array_size != 0 && s.arrays > e.max_array_size) {
    what = "Size of array/BLOB";
  } else if (e.max_map_size != 0 && s.maps > e.max_map_size) {
    what = "Size of object map";
  }
  if (what == nullptr) return {};
  return std::unexpected(eval_error_with(EvalErrorKind::ErrorDataTooLarge, what, {}, pos));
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
thread_local GrowthSizes last_growth;

}  // namespace

void forget_array_sizes() { last_growth.array = nullptr; }

EngineResult<void> check_array_growth(const Engine& e, const Array& a, std::size_t old_length, Position pos) {
  if (!any_data_limit(e)) return {};
  DataSizes s;
  std::size_t from = 0;
  if (last_growth.array == &a && last_growth.length == old_length && old_length <= a.size()) {
    s = last_growth.sizes;
    from = old_length;
  }
  for (std::size_t i = from; i < a.size(); ++i) {
    s.arrays += a[i].tag() == DynamicTag::Blob ? 2 : 1;
    measure_data_size(a[i], s);
  }
  last_growth = {&a, a.size(), s};
  auto checked = check_data_size(e, s, pos);
  if (!checked) forget_array_sizes();
  return checked;
}

}  // namespace knotwarden::engine
