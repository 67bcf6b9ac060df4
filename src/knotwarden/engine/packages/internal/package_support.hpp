// Small helpers the text, blob, map, time and core packages share: reading
// arguments, the shared empty string, character positions in UTF-8 text.
// Arguments reach package functions unshared (signature_rows.hpp), so the
// helpers read a value's payload directly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine::internal {

inline EvalResult unit_result() { return Dynamic(); }
inline EvalResult fail_with(EvalError e) { return std::unexpected(std::move(e)); }

// The thread's one empty string: handing it out costs a count increment.
inline ImmutableString empty_string() {
  thread_local const ImmutableString empty;
  return empty;
}

inline std::string_view text_of(const Dynamic* v) { return v->as_string().view(); }

// Replaces a value in place, keeping the script's tag on it.
inline void replace_value(Dynamic& slot, Dynamic v) {
  const std::int32_t tag = slot.user_tag();
  slot = std::move(v);
  slot.set_user_tag(tag);
}

inline void set_string(Dynamic& slot, ImmutableString s) { replace_value(slot, Dynamic::from_string(std::move(s))); }

// The number of characters (Unicode scalar values) of valid UTF-8 text:
// every byte that is not a continuation byte starts one.
inline std::size_t char_count(std::string_view s) { return base::count_utf8_starts(s); }

// The byte offset of character `index` (the text's size when it has fewer).
inline std::size_t byte_offset_of_char(std::string_view s, std::uint64_t index) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (index == 0) return i;
      --index;
    }
  }
  return s.size();
}

// The magnitude of a negative integer as unsigned, exact for the minimum.
inline std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

inline std::string utf8_of(char32_t c) {
  std::string out;
  base::append_utf8(out, c);
  return out;
}

// The calls packages make back into the engine for a value's parts (the
// text of each element, the equality of each map entry) nest as deep as the
// value does, and each level costs native stack: they count against the
// engine's call levels, held to a bound the stack always affords, and a
// call beyond it is not made.
class NestedCallGuard {
 public:
  static constexpr std::uint64_t kMaxLevels = 64;

  explicit NestedCallGuard(const Engine& engine)
      : allowed_(depth() < std::min<std::uint64_t>(engine.max_call_levels, kMaxLevels)) {
    ++depth();
  }
  ~NestedCallGuard() { --depth(); }
  NestedCallGuard(const NestedCallGuard&) = delete;
  NestedCallGuard& operator=(const NestedCallGuard&) = delete;

  bool too_deep() const { return !allowed_; }

 private:
  static std::uint64_t& depth() {
    thread_local std::uint64_t levels = 0;
    return levels;
  }
  bool allowed_;
};

}  // namespace knotwarden::engine::internal
