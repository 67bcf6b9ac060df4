/*
 * Puts numbers, compressed texts and map key orders into the form the script engine holds, each
 * through an independent function that leaves its input unchanged.
 */
#include "knotwarden/value/engine_form.hpp"

#include <algorithm>
#include <cstddef>

#include "knotwarden/value/compressed.hpp"

namespace knotwarden::value {

Number engine_number(Number n) noexcept {
  return !n.is_int() && n.float_value() == 0.0 ? Number::from_float(0.0) : n;
}

ShortString engine_text(const CompressedText& text) {
  auto plain = decompress_property_text(text);
  if (!plain) return ShortString(compressed_damage_message(plain.error()));
  return std::move(*plain);
}

bool engine_key_order(const PropertyMap& m, std::vector<std::uint32_t>& order) {
  const auto key = [&](std::size_t i) { return m.entry_at(i).key().view(); };
  bool ordered = true;
  for (std::size_t i = 1; i < m.size() && ordered; ++i) ordered = key(i - 1) < key(i);
  if (ordered) return false;
  // Only the part appended from here on is sorted, so positions already in `order` keep their
  // place. Keys "b", "a" append 1, 0.
  const std::size_t at = order.size();
  for (std::size_t i = 0; i < m.size(); ++i) order.push_back(static_cast<std::uint32_t>(i));
  std::sort(order.begin() + static_cast<std::ptrdiff_t>(at), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  return true;
}

}  // namespace knotwarden::value
