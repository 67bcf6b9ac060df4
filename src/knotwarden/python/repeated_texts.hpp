// RepeatedTexts: the Python str of each short text that one conversion to
// Python meets again and again, made once and shared by every place that
// uses it. The keys of dicts are such texts (a list of 10^5 value maps names
// the same few properties 10^5 times; a change set names the same fields in
// every mutation), and so are a few values by their nature (labels, a
// change's op). A str made once also keeps its hash, which every dict insert
// of a fresh str computes again.
//
// Sharing is not observable beyond `is`: a str is immutable. The table is
// bounded (kMaxEntries texts of at most kMaxTextBytes bytes): past that a
// text is made fresh each time, so a conversion of many distinct texts costs
// one probe more per text, never more memory than the bound.
//
// Owned by one conversion, on the Python thread with the interpreter lock
// held for its whole life (it drops its references when destroyed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/python/python_api.hpp"

namespace knotwarden::python {

// A new str of the UTF-8 `text`, or null with the Python error set when it
// is not UTF-8.
PyObject* text_to_python(std::string_view text);

class RepeatedTexts {
 public:
  static constexpr std::size_t kMaxEntries = 512;
  static constexpr std::size_t kMaxTextBytes = 64;

  RepeatedTexts() = default;
  RepeatedTexts(const RepeatedTexts&) = delete;
  RepeatedTexts& operator=(const RepeatedTexts&) = delete;
  ~RepeatedTexts();

  // The str of `text` (UTF-8), a new reference; null with the Python error
  // set (UnicodeDecodeError for bytes that are not UTF-8).
  PyObject* text(std::string_view text);

 private:
  // Twice the entries, so that a probe ends soon.
  static constexpr std::size_t kSlots = 2 * kMaxEntries;
  struct Slot {
    std::string text;
    PyObject* str = nullptr;  // owned; null: empty slot
  };
  // Made on the first text worth keeping: most conversions are of a scalar.
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace knotwarden::python
