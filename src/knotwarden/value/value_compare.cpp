#include "knotwarden/value/value_compare.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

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

}  // namespace

namespace {

using ValuePair = std::pair<const Value*, const Value*>;

bool shallow_eq(const Value& a, const Value& b, std::vector<ValuePair>& pending);

// Compares two members: scalars in place, containers queued on `pending`.
bool member_eq(const Value& x, const Value& y, std::vector<ValuePair>& pending) {
  if (x.is_container() || y.is_container()) {
    pending.emplace_back(&x, &y);
    return true;
  }
  return shallow_eq(x, y, pending);  // scalars: never descends
}

bool shallow_property_map_eq(const PropertyMap& x, const PropertyMap& y,
                             std::vector<ValuePair>& pending) {
  if (x.size() != y.size()) return false;
  for (const auto& e : x) {
    const Value* other = y.find(e.key().view());
    if (other == nullptr || !member_eq(e.value(), *other, pending)) return false;
  }
  return true;
}

bool shallow_value_map_eq(const ValueMap& x, const ValueMap& y, std::vector<ValuePair>& pending) {
  if (x.size() != y.size()) return false;
  for (const auto& e : x) {
    const Value* other = y.find(e.key());
    if (other == nullptr || !member_eq(e.value(), *other, pending)) return false;
  }
  return true;
}

// Compares the queued pairs until one differs or none is left.
bool drain_eq(std::vector<ValuePair>& pending) {
  while (!pending.empty()) {
    const ValuePair next = pending.back();
    pending.pop_back();
    if (!shallow_eq(*next.first, *next.second, pending)) return false;
  }
  return true;
}

// Compares one level: scalars in place, nested pairs queued on `pending`.
bool shallow_eq(const Value& a, const Value& b, std::vector<ValuePair>& pending) {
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
    case ValueKind::Edge:
      return shallow_property_map_eq(*a.as_property_map(), *b.as_property_map(), pending);
    case ValueKind::List: {
      const ValueList& x = *a.as_list();
      const ValueList& y = *b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!member_eq(x[i], y[i], pending)) return false;
      }
      return true;
    }
    case ValueKind::Map: return shallow_value_map_eq(*a.as_map(), *b.as_map(), pending);
    case ValueKind::Compressed: return compressed_text_eq(a, b);
  }
  return false;
}

// One pair of containers under comparison in total_order_values, with the
// position of the next pair of members to compare.
struct OrderFrame {
  const Value* a;
  const Value* b;
  std::size_t next = 0;
  // Vertices and edges compare their ids first when both have one.
  bool ids_pending = false;
};

// The members at `f.next` of both containers, or none when one has run out
// (the caller then orders by size). Object keys are compared here: a key
// difference is the result, given in `decided`.
std::optional<ValuePair> next_members(OrderFrame& f, std::weak_ordering& decided) {
  if (f.ids_pending) {
    f.ids_pending = false;
    return ValuePair{f.a->as_property_map()->find("id"), f.b->as_property_map()->find("id")};
  }
  const std::size_t i = f.next;
  switch (f.a->kind()) {
    case ValueKind::List: {
      const ValueList& x = *f.a->as_list();
      const ValueList& y = *f.b->as_list();
      if (i >= x.size() || i >= y.size()) return std::nullopt;
      ++f.next;
      return ValuePair{&x[i], &y[i]};
    }
    case ValueKind::Object:
    case ValueKind::Vertex:
    case ValueKind::Edge: {
      const PropertyMap& x = *f.a->as_property_map();
      const PropertyMap& y = *f.b->as_property_map();
      if (i >= x.size() || i >= y.size()) return std::nullopt;
      ++f.next;
      const auto& ex = x.entry_at(i);
      const auto& ey = y.entry_at(i);
      decided = ex.key().view() <=> ey.key().view();
      return ValuePair{&ex.value(), &ey.value()};
    }
    case ValueKind::Map: {
      // Key, then value, of each entry in turn.
      const ValueMap& x = *f.a->as_map();
      const ValueMap& y = *f.b->as_map();
      if (i / 2 >= x.size() || i / 2 >= y.size()) return std::nullopt;
      ++f.next;
      const auto& ex = x.entry_at(i / 2);
      const auto& ey = y.entry_at(i / 2);
      return i % 2 == 0 ? ValuePair{&ex.key(), &ey.key()} : ValuePair{&ex.value(), &ey.value()};
    }
    default: return std::nullopt;
  }
}

std::weak_ordering size_order(const Value& a, const Value& b) noexcept {
  switch (a.kind()) {
    case ValueKind::List: return a.as_list()->size() <=> b.as_list()->size();
    case ValueKind::Map: return a.as_map()->size() <=> b.as_map()->size();
    default: return a.as_property_map()->size() <=> b.as_property_map()->size();
  }
}

// The order of two values as far as one level decides it; containers of one
// rank are equivalent here and their members are compared by the caller.
std::weak_ordering shallow_order(const Value& a, const Value& b) noexcept {
  const int ra = total_rank(a.kind()), rb = total_rank(b.kind());
  if (ra != rb) return ra <=> rb;
  switch (a.kind()) {
    case ValueKind::Bool: return *a.as_bool() <=> *b.as_bool();
    case ValueKind::Number: return number_total(*a.as_number(), *b.as_number());
    case ValueKind::String:
    case ValueKind::Compressed: return compare_texts(a, b);
    case ValueKind::Uuid: return *a.as_uuid() <=> *b.as_uuid();
    default: return std::weak_ordering::equivalent;
  }
}

}  // namespace

// An explicit stack of the container pairs still to compare: values of any
// depth compare without recursion. (A map key is found through value_eq
// afresh, so only keys nested inside keys add native stack.)
bool value_eq(const Value& a, const Value& b) noexcept {
  std::vector<ValuePair> pending;
  return shallow_eq(a, b, pending) && drain_eq(pending);
}

bool property_map_eq(const PropertyMap& a, const PropertyMap& b) noexcept {
  std::vector<ValuePair> pending;
  return shallow_property_map_eq(a, b, pending) && drain_eq(pending);
}

bool value_map_eq(const ValueMap& a, const ValueMap& b) noexcept {
  std::vector<ValuePair> pending;
  return shallow_value_map_eq(a, b, pending) && drain_eq(pending);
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
  // Lexicographic at every level, so the first member pair that differs
  // decides the whole order; an explicit stack holds the containers entered.
  std::vector<OrderFrame> stack;
  auto enter = [&stack](const Value& x, const Value& y) {
    if (auto c = shallow_order(x, y); c != 0) return c;
    if (x.is_container()) {
      const bool both_ids = (x.is_vertex() || x.is_edge()) &&
                            x.as_property_map()->find("id") != nullptr &&
                            y.as_property_map()->find("id") != nullptr;
      stack.push_back(OrderFrame{&x, &y, 0, both_ids});
    }
    return std::weak_ordering::equivalent;
  };
  if (auto c = enter(a, b); c != 0) return c;
  while (!stack.empty()) {
    OrderFrame& top = stack.back();
    std::weak_ordering decided = std::weak_ordering::equivalent;
    const auto members = next_members(top, decided);
    if (!members) {
      if (auto c = size_order(*top.a, *top.b); c != 0) return c;
      stack.pop_back();
      continue;
    }
    if (decided != 0) return decided;
    if (auto c = enter(*members->first, *members->second); c != 0) return c;
  }
  return std::weak_ordering::equivalent;
}

}  // namespace knotwarden::value
