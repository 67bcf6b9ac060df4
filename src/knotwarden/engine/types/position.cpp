#include "knotwarden/engine/types/position.hpp"

#include <cstdio>
#include <cstdlib>

namespace knotwarden::engine {

void engine_invariant_failed(const char* message) {
  std::fprintf(stderr, "knotwarden engine: %s\n", message);
  std::abort();
}

void Position::rewind() {
  if (is_none()) engine_invariant_failed("cannot rewind Position::NONE");
  if (pos_ == 0) engine_invariant_failed("cannot rewind at position 0");
  --pos_;
}

std::string Position::debug() const {
  if (is_none()) return "none";
  if (pos_ == 0) return std::to_string(line_);
  return std::to_string(line_) + ":" + std::to_string(pos_);
}

std::string Position::display() const {
  if (is_none()) return "none";
  return "line " + std::to_string(line_) + ", position " + std::to_string(pos_);
}

std::string Span::text() const {
  const bool has_start = !start.is_none();
  const bool has_end = !end.is_none();
  if (has_start && has_end) {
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
