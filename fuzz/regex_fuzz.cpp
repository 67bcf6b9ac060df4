// Regular expressions as TextP.regex and the schema's `pattern` build them
// from a script's text: the first bytes up to a NUL are the pattern, the rest
// a subject. Every pattern compiles or is refused with a reason (the same on
// both roads), and a compiled one searches any subject.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "knotwarden/value/predicate/compiled_pattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace knotwarden::value;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(input.find('\0'), input.size());
  const std::string_view pattern = input.substr(0, split);
  const std::string_view subject = split < input.size() ? input.substr(split + 1) : std::string_view();
  auto built = build_regex(pattern);
  auto compiled = compile_text_regex(pattern);
  if (built.has_value() != compiled.has_value()) std::abort();
  if (!built) {
    if (built.error().empty()) std::abort();
    return 0;
  }
  if ((*built)->pattern() != pattern) std::abort();
  if ((*built)->search(subject) != (*compiled)->search(subject)) std::abort();
  return 0;
}
