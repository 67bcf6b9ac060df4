/*
 * Takes the payload of one expected kind out of a Dynamic, or ends the process when the value
 * holds another kind. The kinds whose payload is an object of its own go through
 * take_checked_payload, which moves that object out, while the scalar kinds and unit use the
 * checked value directly. Both paths meet in DynamicCasts::checked, so the tag is compared before
 * a payload is touched.
 */
#include "knotwarden/engine/types/dynamic_casts.hpp"

#include <string>

#include "knotwarden/engine/types/position.hpp"

namespace knotwarden::engine {

void dynamic_cast_failed(std::string_view from, std::string_view to) {
  const std::string message = "cannot cast " + std::string(from) + " to " + std::string(to);
  engine_invariant_failed(message.c_str());
}

Dynamic DynamicCasts::checked(Dynamic v, DynamicTag tag, std::string_view target) {
  // Read before the move below, which gives the value away; a shared handle is therefore reported
  // as <shared>, not by the type inside its cell.
  const std::string_view from = name_before_cast(v);
  Dynamic flat = flatten_dynamic(std::move(v));
  // Flattening leaves a value shared while a writer holds its cell, so even a matching type inside
  // fails here, as in "cannot cast <shared> to i64".
  if (flat.tag() != tag) dynamic_cast_failed(from, target);
  return flat;
}

namespace {

template <class P>
P take_checked_payload(Dynamic v, DynamicTag tag, std::string_view target) {
  // Kept as a named value because take works on a reference and leaves it as unit.
  Dynamic d = DynamicCasts::checked(std::move(v), tag, target);
  return DynamicCasts::take<P>(d);
}

}  // namespace

// The target names are the payload types' internal names.
Array dynamic_cast_to_array(Dynamic v) { return take_checked_payload<Array>(std::move(v), DynamicTag::Array, "array"); }
Blob dynamic_cast_to_blob(Dynamic v) { return take_checked_payload<Blob>(std::move(v), DynamicTag::Blob, "blob"); }
Map dynamic_cast_to_map(Dynamic v) { return take_checked_payload<Map>(std::move(v), DynamicTag::Map, "map"); }
FnPtr dynamic_cast_to_fn_ptr(Dynamic v) {
  return take_checked_payload<FnPtr>(std::move(v), DynamicTag::FnPtr, "vesk::types::fn_ptr::FnPtr");
}
base::Decimal dynamic_cast_to_decimal(Dynamic v) {
  return take_checked_payload<base::Decimal>(std::move(v), DynamicTag::Decimal, "decimal");
}
Instant dynamic_cast_to_timestamp(Dynamic v) {
  return take_checked_payload<Instant>(std::move(v), DynamicTag::Timestamp, "Instant");
}
bool dynamic_cast_to_bool(Dynamic v) {
  return DynamicCasts::checked(std::move(v), DynamicTag::Bool, "bool").as_bool();
}
char32_t dynamic_cast_to_char(Dynamic v) {
  return DynamicCasts::checked(std::move(v), DynamicTag::Char, "char").as_char();
}
double dynamic_cast_to_float(Dynamic v) {
  return DynamicCasts::checked(std::move(v), DynamicTag::Float, "f64").as_float();
}
std::int64_t dynamic_cast_to_int(Dynamic v) {
  return DynamicCasts::checked(std::move(v), DynamicTag::Int, "i64").as_int();
}
void dynamic_cast_to_unit(Dynamic v) { (void)DynamicCasts::checked(std::move(v), DynamicTag::Unit, "()"); }

}  // namespace knotwarden::engine
