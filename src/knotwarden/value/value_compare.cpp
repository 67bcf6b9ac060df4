#include "knotwarden/value/value_compare.hpp"

#include <cmath>

#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {
namespace {

bool number_eq(const Number& a, const Number& b) noexcept {
  if (a.kind != b.kind) return false;
  if (a.is_int()) return a.bits == b.bits;
  const double x = a.float_value(), y = b.float_value();
  return (std::isnan(x) && std::isnan(y)) || x == y;
}

std::partial_ordering number_partial(const Number& a, const Number& b) noexcept {
  if (a.is_int() && b.is_int()) return a.int_value() <=> b.int_value();
  // An integer meets a float as the nearest double; a NaN is unordered.
  return a.to_double() <=> b.to_double();
}

// IEEE order with NaN above everything and equal to itself, and 0.0 == -0.0.
std::weak_ordering number_total(const Number& a, const Number& b) noexcept {
  if (a.is_int() && b.is_int()) return a.int_value() <=> b.int_value();
  const double x = a.to_double(), y = b.to_double();
  const bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) {
    if (xn && yn) return std::weak_ordering::equivalent;
    return xn ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (x < y) return std::weak_ordering::less;
  if (x > y) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

int total_rank(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::Null: return 0;
    case ValueKind::Bool: return 1;
    case ValueKind::Number: return 2;
    case ValueKind::String:
    case ValueKind::Compressed: return 3;
    case ValueKind::Uuid: return 4;
    case ValueKind::List: return 5;
    case ValueKind::Object: return 6;
    case ValueKind::Map: return 7;
    case ValueKind::Vertex: return 8;
    case ValueKind::Edge: return 9;
  }
  return 0;
}

std::weak_ordering object_total(const PropertyMap& a, const PropertyMap& b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& ea = a.entry_at(i);
    const auto& eb = b.entry_at(i);
    if (auto c = ea.key().view() <=> eb.key().view(); c != 0) return c;
    if (auto c = total_order_values(ea.value(), eb.value()); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

bool property_map_eq(const PropertyMap& a, const PropertyMap& b) noexcept {
  if (a.size() != b.size()) return false;
  for (const auto& e : a) {
    const Value* other = b.find(e.key().view());
    if (other == nullptr || !value_eq(e.value(), *other)) return false;
  }
  return true;
}

bool value_map_eq(const ValueMap& a, const ValueMap& b) noexcept {
  if (a.size() != b.size()) return false;
  for (const auto& e : a) {
    const Value* other = b.find(e.key());
    if (other == nullptr || !value_eq(e.value(), *other)) return false;
  }
  return true;
}

bool value_eq(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) {
    if (a.is_text() && b.is_text()) return compressed_text_eq(a, b);
    return false;
  }
  switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::String: return *a.as_string() == *b.as_string();
    case ValueKind::Number: return number_eq(*a.as_number(), *b.as_number());
    case ValueKind::Bool: return *a.as_bool() == *b.as_bool();
    case ValueKind::Uuid: return *a.as_uuid() == *b.as_uuid();
    case ValueKind::Object:
    case ValueKind::Vertex:
    case ValueKind::Edge: return property_map_eq(*a.as_property_map(), *b.as_property_map());
    case ValueKind::List: {
      const ValueList& x = *a.as_list();
      const ValueList& y = *b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!value_eq(x[i], y[i])) return false;
      }
      return true;
    }
    case ValueKind::Map: return value_map_eq(*a.as_map(), *b.as_map());
    case ValueKind::Compressed: return compressed_text_eq(a, b);
  }
  return false;
}

bool operator==(const Value& a, const Value& b) noexcept { return value_eq(a, b); }

std::partial_ordering compare_values(const Value& a, const Value& b) noexcept {
  if (a.is_text() && b.is_text()) return compare_texts(a, b);
  if (a.kind() != b.kind()) return std::partial_ordering::unordered;
  switch (a.kind()) {
    case ValueKind::Number: return number_partial(*a.as_number(), *b.as_number());
    case ValueKind::Bool: return *a.as_bool() <=> *b.as_bool();
    case ValueKind::Uuid: return *a.as_uuid() <=> *b.as_uuid();
    default: return std::partial_ordering::unordered;
  }
}

std::weak_ordering total_order_values(const Value& a, const Value& b) noexcept {
  const int ra = total_rank(a.kind()), rb = total_rank(b.kind());
  if (ra != rb) return ra <=> rb;
  switch (a.kind()) {
    case ValueKind::Null: return std::weak_ordering::equivalent;
    case ValueKind::Bool: return *a.as_bool() <=> *b.as_bool();
    case ValueKind::Number: return number_total(*a.as_number(), *b.as_number());
    case ValueKind::String:
    case ValueKind::Compressed: return compare_texts(a, b);
    case ValueKind::Uuid: return *a.as_uuid() <=> *b.as_uuid();
    case ValueKind::List: {
      const ValueList& x = *a.as_list();
      const ValueList& y = *b.as_list();
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (auto c = total_order_values(x[i], y[i]); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case ValueKind::Object: return object_total(*a.as_object(), *b.as_object());
    case ValueKind::Map: {
      const ValueMap& x = *a.as_map();
      const ValueMap& y = *b.as_map();
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        const auto& ex = x.entry_at(i);
        const auto& ey = y.entry_at(i);
        if (auto c = total_order_values(ex.key(), ey.key()); c != 0) return c;
        if (auto c = total_order_values(ex.value(), ey.value()); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case ValueKind::Vertex:
    case ValueKind::Edge: {
      const PropertyMap& x = *a.as_property_map();
      const PropertyMap& y = *b.as_property_map();
      const Value* ix = x.find("id");
      const Value* iy = y.find("id");
      if (ix != nullptr && iy != nullptr) {
        if (auto c = total_order_values(*ix, *iy); c != 0) return c;
      }
      return object_total(x, y);
    }
  }
  return std::weak_ordering::equivalent;
}

}  // namespace knotwarden::value
