// Values built from fuzz input: null, booleans, integers, floats (any bit
// pattern), ASCII strings, lists and objects nested a few levels. Strings
// are kept to ASCII because every way into the system validates UTF-8
// before it builds a value.
#pragma once

#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::fuzz {

inline std::string ascii(std::string_view bytes) {
  std::string s(bytes);
  for (char& c : s) c = static_cast<char>(static_cast<unsigned char>(c) & 0x7f);
  return s;
}

inline value::Value fuzz_value(FuzzInput& in, int depth = 3) {
  switch (in.pick(depth > 0 ? 8 : 6)) {
    case 0: return value::Value::null();
    case 1: return value::Value::boolean((in.byte() & 1) != 0);
    case 2: return value::Value::integer(static_cast<std::int64_t>(in.u64()));
    case 3: return value::Value::integer(static_cast<std::int8_t>(in.byte()));
    case 4: return value::Value::float64(in.f64());
    case 5: return value::string_value_from_text(ascii(in.text()));
    case 6: {
      value::ValueList items;
      for (std::size_t n = in.pick(5); n > 0; --n) items.push_back(fuzz_value(in, depth - 1));
      return value::Value::list(std::move(items));
    }
    default: {
      value::PropertyMap m;
      for (std::size_t n = in.pick(5); n > 0; --n) {
        const std::string key = ascii(in.text());
        m.insert(value::ShortString(key), fuzz_value(in, depth - 1));
      }
      return value::Value::object(std::move(m));
    }
  }
}

}  // namespace knotwarden::fuzz
