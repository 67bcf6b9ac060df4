// JsonPathError: refusals of writing a value through a JSON path. Nested in
// GraphError's InvalidPropertyPath.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "knotwarden/error/record_members.hpp"

namespace knotwarden::error {

class JsonPathError {
 public:
  struct FirstSegmentNotName {};
  struct KeyOnNonObject {
    std::string at;
    std::string found;  // a value kind name
  };
  struct IndexOnNonArray {
    std::string at;
    std::string found;
  };
  struct IndexOutOfRange {
    std::string at;
    std::int64_t index = 0;
    std::uint64_t len = 0;
  };
  struct MissingArray {
    std::string at;
  };
  struct CardinalityWithPath {};

  // Alternatives in tag order.
  using Variant = std::variant<FirstSegmentNotName, KeyOnNonObject, IndexOnNonArray,
                               IndexOutOfRange, MissingArray, CardinalityWithPath>;

  KW_ERROR_RECORD_MEMBERS(JsonPathError)
  ~JsonPathError();

  // The refusal's text.
  std::string message() const;

 private:
  Variant v_;
};

}  // namespace knotwarden::error
