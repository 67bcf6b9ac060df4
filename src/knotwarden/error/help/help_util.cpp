/*
 * Fills placeholders in help-text templates and computes the larger limit such texts can suggest,
 * keeping no state between calls.
 */
#include "knotwarden/error/help/internal/help_util.hpp"

#include <limits>

namespace knotwarden::error::internal {

std::string fill(std::string_view tmpl, std::initializer_list<Slot> slots) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t lt = tmpl.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, lt - i));
    const std::string_view rest = tmpl.substr(lt);
    const Slot* hit = nullptr;
    for (const Slot& s : slots) {
      if (rest.starts_with(s.key)) {
        hit = &s;
        break;
      }
    }
    if (hit != nullptr) {
      out.append(hit->value);
      i = lt + hit->key.size();
    } else {
      // Only the bracket is consumed, so the scan resumes right behind it: in "<<step>" the second
      // bracket can still match "<step>".
      out.push_back('<');
      i = lt + 1;
    }
  }
  return out;
}

uint64_t doubled_limit(uint64_t v) {
  // Checked before multiplying, since 2^63 * 2 would wrap to 0; 2^63 - 1 still doubles to 2^64 -
  // 2.
  if (v >= (uint64_t{1} << 63)) return std::numeric_limits<uint64_t>::max();
  return v == 0 ? 1 : v * 2;
}

}  // namespace knotwarden::error::internal
