// Position and Span: where a token, a syntax node or an error sits in a
// script's text. Lines count from 1, columns count characters (Unicode scalar
// values) from 1, and both saturate at 65535 so that a huge script can never
// wrap a position back to "none". Plain values; relies on nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace knotwarden::engine {

// Stops the process with a fixed message: the front end's invariant
// violations are programming errors that no script can reach.
[[noreturn]] void engine_invariant_failed(const char* message);

class Position {
 public:
  static constexpr std::uint16_t kMax = 65535;

  constexpr Position() = default;
  constexpr Position(std::uint16_t line, std::uint16_t pos) : line_(line), pos_(pos) {}
  static constexpr Position none() { return Position(); }

  constexpr std::uint16_t line() const { return line_; }
  constexpr std::uint16_t pos() const { return pos_; }
  constexpr bool is_none() const { return line_ == 0 && pos_ == 0; }

  // Invariants: never called on a none position (programming errors, which
  // the tokenizer cannot reach since it starts at line 1). Inline: the
  // tokenizer moves a position at every character it reads.
  void advance() {
    if (is_none()) [[unlikely]] engine_invariant_failed("cannot advance Position::NONE");
    if (pos_ < kMax) ++pos_;
  }
  void rewind();
  void new_line() {
    if (is_none()) [[unlikely]] engine_invariant_failed("cannot advance Position::NONE");
    if (line_ < kMax) ++line_;
    pos_ = 0;
  }
  // The column `column` of the same line, saturating as advance() does
  // (for a reader that counts the columns of a run itself).
  constexpr void set_column(std::size_t column) { pos_ = column < kMax ? static_cast<std::uint16_t>(column) : kMax; }

  // "none", "3" (column 0) or "3:14".
  std::string debug() const;
  // "none" or "line 3, position 14".
  std::string display() const;
  // The same, appended to `out`: a message that ends in its position is
  // made in one string.
  void append_display(std::string& out) const;

  friend constexpr bool operator==(Position a, Position b) = default;

 private:
  std::uint16_t line_ = 0;
  std::uint16_t pos_ = 0;
};

struct Span {
  Position start;
  Position end;

  bool is_none() const { return start.is_none() && end.is_none(); }
  // "3:5-12", "3:5-7:1", "3:5", "..7:1" or "none".
  std::string text() const;
  friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace knotwarden::engine
