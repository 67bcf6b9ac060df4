// TextWalk: the work list of the writers that turn a value into text (the
// script form, the text form) without recursion, so that a value of any depth
// is written on a bounded native stack. The writer is handed one value at a
// time: it appends a scalar, or a container's opening, and pushes the
// container's members and closing, which are then written in the order
// pushed (the list is a stack; `members` pushes in reverse for the caller).
//
// Owned by one writing call; the values walked must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/value/value.hpp"

namespace knotwarden::value::internal {

class TextWalk {
 public:
  // Pushes text to append; written after whatever is pushed later.
  void text(std::string t) { items_.push_back(Item{nullptr, std::move(t)}); }
  void value(const Value& v) { items_.push_back(Item{&v, {}}); }
  // Pushes members 0..n-1 so that they are written in that order with `sep`
  // between them; `push_member(i)` pushes member i (last first).
  template <typename PushMember>
  void members(std::size_t n, std::string_view sep, PushMember&& push_member) {
    for (std::size_t i = n; i-- > 0;) {
      push_member(i);
      if (i > 0) text(std::string(sep));
    }
  }

  // Writes `root` through `write(value, out, walk)` and everything it pushes.
  template <typename Write>
  void run(std::string& out, const Value& root, Write&& write) {
    value(root);
    drain(out, write);
  }
  // Writes what is pushed so far, and everything that pushes in turn.
  template <typename Write>
  void drain(std::string& out, Write&& write) {
    while (!items_.empty()) {
      Item item = std::move(items_.back());
      items_.pop_back();
      if (item.value == nullptr) {
        out += item.text;
      } else {
        write(*item.value, out, *this);
      }
    }
  }

 private:
  struct Item {
    const Value* value;  // a value to write, or none for `text`
    std::string text;
  };
  std::vector<Item> items_;
};

}  // namespace knotwarden::value::internal
