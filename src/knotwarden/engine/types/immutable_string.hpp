// ImmutableString: the engine's shared text (script strings, names, map
// keys). A handle to a reference-counted cell of (count, small string); the
// small string keeps up to 23 bytes inside the cell, so a name costs one
// allocation and a copy costs a count increment. The count is a plain
// integer: engine values never leave the thread that made them. Equality
// and hashing are by text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "knotwarden/base/small_string.hpp"

namespace knotwarden::engine {

class ImmutableString {
 public:
  ImmutableString() : ImmutableString(std::string_view{}) {}
  explicit ImmutableString(std::string_view text) : cell_(new Cell{1, base::SmallString(text)}) {}
  // The owned string's buffer is released here; the text moves into the cell.
  explicit ImmutableString(std::string&& text) : ImmutableString(std::string_view(text)) {
    std::string().swap(text);
  }
  explicit ImmutableString(const char* text) : ImmutableString(std::string_view(text)) {}
  // The two texts one after the other, written once into the new cell.
  static ImmutableString concat(std::string_view a, std::string_view b) {
    ImmutableString out;
    out.cell_->text.reserve(a.size() + b.size());
    out.cell_->text.append(a);
    out.cell_->text.append(b);
    return out;
  }
  ImmutableString(const ImmutableString& o) noexcept : cell_(o.cell_) { ++cell_->holders; }
  ImmutableString(ImmutableString&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
  ImmutableString& operator=(ImmutableString o) noexcept {
    std::swap(cell_, o.cell_);
    return *this;
  }
  ~ImmutableString() {
    if (cell_ != nullptr && --cell_->holders == 0) delete cell_;
  }

  std::string_view view() const { return cell_->text.view(); }
  std::string str() const { return cell_->text.str(); }
  bool empty() const { return cell_->text.empty(); }
  std::size_t holders() const { return cell_->holders; }
  // Whether the text sits inside the cell (up to 23 bytes).
  bool text_inline() const { return cell_->text.is_inline(); }
  bool same_cell(const ImmutableString& o) const { return cell_ == o.cell_; }

  // Copy-on-write access: the handle owns its cell alone afterwards.
  base::SmallString& make_mut() {
    if (cell_->holders != 1) {
      Cell* fresh = new Cell{1, cell_->text};
      --cell_->holders;
      cell_ = fresh;
    }
    return cell_->text;
  }

  friend bool operator==(const ImmutableString& a, const ImmutableString& b) {
    return a.cell_ == b.cell_ || a.view() == b.view();
  }
  friend bool operator==(const ImmutableString& a, std::string_view b) { return a.view() == b; }

 private:
  struct Cell {
    std::size_t holders;
    base::SmallString text;
  };
  Cell* cell_;
};

}  // namespace knotwarden::engine
