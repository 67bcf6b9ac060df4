// The members that every error record holding one std::variant of its
// alternatives declares (ValueOpError, GraphError, PersistError, ...): the
// implicit construction from an alternative, the copies and moves, the tag
// (the alternative's index) and the reads of the variant. The record names
// its `Variant` and holds it as `v_` before it writes the macro, and
// declares its destructor itself (with `override` where it is an
// ErrorCause).
//
// Copies, moves and destruction are declared here and defined out of line,
// once for every record, in error_records.cpp: only the error area then
// instantiates them for the whole variant.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#define KW_ERROR_RECORD_MEMBERS(Record)                                         \
  template <typename V>                                                         \
    requires std::is_constructible_v<Variant, V&&>                              \
  Record(V&& v) : v_(std::forward<V>(v)) {} /* NOLINT: implicit from a variant */ \
  Record(const Record&);                                                        \
  Record(Record&&) noexcept;                                                    \
  Record& operator=(const Record&);                                             \
  Record& operator=(Record&&) noexcept;                                         \
  std::size_t tag() const { return v_.index(); }                                \
  const Variant& variant() const { return v_; }                                 \
  template <typename T>                                                         \
  const T* get_if() const {                                                     \
    return std::get_if<T>(&v_);                                                 \
  }
