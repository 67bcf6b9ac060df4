// Compiled (not linked) by the error area's tests: with KW_DROP_RESULT=0 it
// must build; with 1 (a Result dropped) or 2 (a Status dropped) it must be
// refused, because a failure that nobody looks at is a failure nobody sees.
#include "knotwarden/error/result.hpp"

namespace {

knotwarden::Result<int> count() { return 1; }
knotwarden::Status check() { return {}; }

}  // namespace

int use_results() {
#if KW_DROP_RESULT == 1
  count();
  return 0;
#elif KW_DROP_RESULT == 2
  check();
  return 0;
#else
  const auto n = count();
  const knotwarden::Status s = check();
  return s.has_value() && n.has_value() ? *n : 0;
#endif
}
