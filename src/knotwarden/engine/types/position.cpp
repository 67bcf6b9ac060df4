#include "knotwarden/engine/types/position.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace knotwarden::engine {

void engine_invariant_failed(const char* message) {
  std::fprintf(stderr, "knotwarden engine: %s\n", message);
  std::abort();
}

void Position::rewind() {
  if (is_none()) engine_invariant_failed("cannot rewind Position::NONE");
  // new_line() leaves column 0; going back past it would need the previous line's length, which a
  // Position does not hold.
  if (pos_ == 0) engine_invariant_failed("cannot rewind at position 0");
  --pos_;
}

std::string Position::debug() const {
  if (is_none()) return "none";
  if (pos_ == 0) return std::to_string(line_);
  return std::to_string(line_) + ":" + std::to_string(pos_);
}

std::string Position::display() const {
  std::string out;
  append_display(out);
  return out;
}

void Position::append_display(std::string& out) const {
  if (is_none()) {
    out += "none";
    return;
  }
  // Both numbers fit five digits.
  char digits[2][8];
  const auto line_size = static_cast<std::size_t>(std::to_chars(digits[0], digits[0] + 8, line_).ptr - digits[0]);
  const auto pos_size = static_cast<std::size_t>(std::to_chars(digits[1], digits[1] + 8, pos_).ptr - digits[1]);
  // 16 is "line " (5) plus ", position " (11), so the appends below fit without another growth.
  out.reserve(out.size() + 16 + line_size + pos_size);
  out += "line ";
  out.append(digits[0], line_size);
  out += ", position ";
  out.append(digits[1], pos_size);
}

std::string Span::text() const {
  const bool has_start = !start.is_none();
  const bool has_end = !end.is_none();
  if (has_start && has_end) {
    // On one line the end gives only its column: 3:5-12.
    if (start.line() == end.line()) {
      return std::to_string(start.line()) + ":" + std::to_string(start.pos()) + "-" +
             std::to_string(end.pos());
    }
    return start.debug() + "-" + end.debug();
  }
  if (has_start) return start.debug();
  if (has_end) return ".." + end.debug();
  return "none";
}

}  // namespace knotwarden::engine
