/*
 * Puts script arrays in order in place, by the elements' own values or by the answers of a script
 * callback, and sorts string-keyed entries by key. Both array functions check their input first
 * and then run the same merge sort, which differs only in the `less` it is given: a key read out
 * of two elements, or a call back into the script. The merges move elements between the array and
 * a buffer, so the sort must run to its end; a callback's error is therefore kept aside and
 * returned afterwards. Entries go through the standard library's stable sort instead.
 */
#include "knotwarden/engine/packages/array_sort.hpp"

#include <algorithm>

#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/packages/package_frame.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine {

namespace {

// Follows nested shared cells to the plain value, because the key accessors read the value and not
// the cell. The result refers into the argument; nothing is copied.
const Dynamic& read_through(const Dynamic& v) {
  const Dynamic* p = &v;
  while (p->tag() == DynamicTag::Shared) p = &p->as_shared().value;
  return *p;
}

// A bottom-up merge sort: insertion-sorted runs, then merges between the
// array and one buffer. Every index stays within its run whatever `less`
// answers, so an inconsistent order cannot lead it out of the array.
template <class Less>
void merge_sort(Array& v, Less less) {
  const std::size_t n = v.size();
  if (n < 2) return;
  constexpr std::size_t kRun = 16;
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = std::min(lo + kRun, n);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      // An element moves only when it is strictly less than its left neighbour, so equal elements
      // keep their order.
      if (!less(v[i], v[i - 1])) continue;
      Dynamic x = std::move(v[i]);
      std::size_t j = i;
      do {
        v[j] = std::move(v[j - 1]);
        --j;
      } while (j > lo && less(x, v[j - 1]));
      v[j] = std::move(x);
    }
  }
  if (n <= kRun) return;
  Array buffer(n);
  Array* src = &v;
  Array* dst = &buffer;
  // With 40 elements the runs are 0-15, 16-31 and 32-39. Width 16 merges the first two and carries
  // the third over; width 32 merges the rest.
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t k = lo;
      while (i < mid && j < hi) (*dst)[k++] = std::move(less((*src)[j], (*src)[i]) ? (*src)[j++] : (*src)[i++]);
      while (i < mid) (*dst)[k++] = std::move((*src)[i++]);
      while (j < hi) (*dst)[k++] = std::move((*src)[j++]);
    }
    std::swap(src, dst);
  }
  // The two arrays change roles after each pass, so an odd number of passes (one for 20 elements)
  // leaves the sorted elements in the buffer.
  if (src != &v) v.swap(buffer);
}

template <class Key>
void sort_by_key(Array& v, bool descending, Key key) {
  if (descending) {
    // Descending order swaps the operands rather than reversing the result, which would also
    // reverse equal elements.
    merge_sort(v, [&](const Dynamic& a, const Dynamic& b) { return key(read_through(b)) < key(read_through(a)); });
  } else {
    merge_sort(v, [&](const Dynamic& a, const Dynamic& b) { return key(read_through(a)) < key(read_through(b)); });
  }
}

}  // namespace

EngineResult<void> sort_natural_order(Array& items, bool descending) {
  if (items.size() < 2) return {};
  const TypeWord type = type_word_of(items.front());
  for (const Dynamic& v : items) {
    if (type_word_of(v) != type) {
      return std::unexpected(
          eval_error_with(EvalErrorKind::ErrorFunctionNotFound, "elements of different types cannot be sorted"));
    }
  }
  if (type == kIntType) {
    sort_by_key(items, descending, [](const Dynamic& v) { return v.as_int(); });
  } else if (type == kFloatType) {
    sort_by_key(items, descending, [](const Dynamic& v) { return v.as_float(); });
  } else if (type == kDecimalType) {
    sort_by_key(items, descending, [](const Dynamic& v) -> const base::Decimal& { return v.as_decimal(); });
  } else if (type == kCharType) {
    sort_by_key(items, descending, [](const Dynamic& v) { return v.as_char(); });
  } else if (type == kStringType) {
    sort_by_key(items, descending, [](const Dynamic& v) { return v.as_string().view(); });
  } else if (type == kBoolType) {
    sort_by_key(items, descending, [](const Dynamic& v) { return v.as_bool(); });
  } else if (type != kUnitType) {
    return std::unexpected(eval_error_with(EvalErrorKind::ErrorFunctionNotFound,
                                           "elements of " + std::string(items.front().type_name()) +
                                               " cannot be sorted"));
  }
  return {};
}

EngineResult<void> sort_with_comparer(const CallContext& ctx, Array& items, FnPtr comparer, std::string_view caller) {
  KW_TRY(check_callback_arity(comparer, kComparerArity, caller));
  if (items.size() < 2) return {};
  EvalError stop;
  PointerCalls compare(ctx, std::move(comparer));
  merge_sort(items, [&](const Dynamic& a, const Dynamic& b) {
    // After a failure no more script code runs. Answering false lets the remaining merges finish,
    // so the elements all return to the array.
    if (stop) return false;
    EvalResult r = compare(std::span<const Dynamic>(&a, 1), b);
    if (r) {
      const Dynamic* answer = &*r;
      // One shared level is opened, and only while its borrow count is not negative; an answer
      // left unopened falls to the type order below.
      if (answer->tag() == DynamicTag::Shared && answer->as_shared().borrow >= 0) answer = &answer->as_shared().value;
      if (answer->tag() == DynamicTag::Int) return answer->as_int() < 0;
      if (answer->tag() == DynamicTag::Bool) return answer->as_bool();
    } else {
      // A failed call ends the sort and reaches the caller: a refusal or a
      // limit inside the comparer is never a mere ordering hint.
      stop = std::move(r.error());
      return false;
    }
    // Two values of one type compare as equal here and stay in their order.
    return type_word_of(a) < type_word_of(b);
  });
  if (stop) return std::unexpected(std::move(stop));
  return {};
}

void sort_entries_by_key(std::vector<std::pair<std::string, Dynamic>>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return std::string_view(a.first) < std::string_view(b.first); });
}

void sort_entries_by_key(std::vector<std::pair<std::string_view, const Dynamic*>>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace knotwarden::engine
