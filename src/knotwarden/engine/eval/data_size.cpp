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
        // Curried values count like array items.
        for (const Dynamic& e : v->as_fn_ptr().curry) {
          s.arrays += e.tag() == DynamicTag::Blob ? 2 : 1;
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

}  // namespace knotwarden::engine
