// ImmutableString: the engine's shared text (script strings, names, map
// keys). A handle to a reference-counted cell; copies share the cell. The
// count is a plain integer: engine values never leave the thread that made
// them. Equality and hashing are by text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace knotwarden::engine {

class ImmutableString {
 public:
  ImmutableString() : ImmutableString(std::string_view{}) {}
  explicit ImmutableString(std::string_view text) : cell_(new Cell{1, std::string(text)}) {}
  explicit ImmutableString(std::string&& text) : cell_(new Cell{1, std::move(text)}) {}
  explicit ImmutableString(const char* text) : ImmutableString(std::string_view(text)) {}
  ImmutableString(const ImmutableString& o) noexcept : cell_(o.cell_) { ++cell_->holders; }
  ImmutableString(ImmutableString&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
  ImmutableString& operator=(ImmutableString o) noexcept {
    std::swap(cell_, o.cell_);
    return *this;
  }
  ~ImmutableString() {
    if (cell_ != nullptr && --cell_->holders == 0) delete cell_;
  }

  std::string_view view() const { return cell_->text; }
  const std::string& str() const { return cell_->text; }
  bool empty() const { return cell_->text.empty(); }
  std::uint32_t holders() const { return cell_->holders; }
  bool same_cell(const ImmutableString& o) const { return cell_ == o.cell_; }

  // Copy-on-write access: the handle owns its cell alone afterwards.
  std::string& make_mut() {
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
    std::uint32_t holders;
    std::string text;
  };
  Cell* cell_;
};

}  // namespace knotwarden::engine
