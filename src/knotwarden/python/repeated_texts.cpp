/*
 * Interns short texts in an open-addressing table of owned references. A lookup hands back a new
 * reference to a stored str, or decodes the text and keeps it while there is room.
 */
#include "knotwarden/python/repeated_texts.hpp"

#include "knotwarden/base/word_hash.hpp"

namespace knotwarden::python {

PyObject* text_to_python(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

RepeatedTexts::~RepeatedTexts() {
  for (Slot& s : slots_) Py_XDECREF(s.str);
}

PyObject* RepeatedTexts::text(std::string_view text) {
  if (text.size() > kMaxTextBytes) return text_to_python(text);
  if (slots_.empty()) slots_.resize(kSlots);
  // Linear probing from the hash's high bits; slots are never emptied.
  std::size_t at = static_cast<std::size_t>(base::word_hash(text) >> 32) & (kSlots - 1);
  for (;; at = (at + 1) & (kSlots - 1)) {
    Slot& s = slots_[at];
    if (s.str == nullptr) break;
    if (s.text == text) return Py_NewRef(s.str);
  }
  PyObject* made = text_to_python(text);
  // With at most 512 of 1024 slots filled, a probe always meets an empty slot.
  if (made == nullptr || used_ == kMaxEntries) return made;
  Slot& s = slots_[at];
  s.text.assign(text);
  s.str = Py_NewRef(made);
  ++used_;
  return made;
}

}  // namespace knotwarden::python
