// Tokens of the traversal dialect that only the step framework and the steps
// read: Order and WithOptions, with their script-form names. Declaration order
// is the token code (codes are shown and compared, so values are only added).
#pragma once

#include <cstdint>
#include <string_view>

namespace knotwarden::traversal::step {

enum class Order : std::uint8_t { kAsc = 0, kDesc = 1, kShuffle = 2 };

inline constexpr std::string_view order_text(Order o) {
  switch (o) {
    case Order::kAsc: return "Order.asc";
    case Order::kDesc: return "Order.desc";
    case Order::kShuffle: return "Order.shuffle";
  }
  return "Order.asc";
}

// WithOptions codes 0..9; 255 stands for "no token" in a with() modulator.
inline constexpr std::uint8_t kNoWithToken = 255;

inline constexpr std::string_view with_option_name(std::uint8_t code) {
  constexpr std::string_view kNames[] = {"tokens", "none", "ids",     "labels", "keys",
                                         "values", "all",  "indexer", "list",   "map"};
  return code < 10 ? kNames[code] : std::string_view("?");
}

}  // namespace knotwarden::traversal::step
