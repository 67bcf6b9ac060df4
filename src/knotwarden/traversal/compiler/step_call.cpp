#include "knotwarden/traversal/compiler/step_call.hpp"

#include <array>
#include <stdexcept>
#include <type_traits>

namespace knotwarden::traversal::compiler {

namespace {

// The index of `Shape` among the alternatives of StepCallPayload; a shape
// that is not one of them does not compile.
template <typename Shape, std::size_t I = 0>
consteval std::uint8_t shape_index() {
  static_assert(I < std::variant_size_v<StepCallPayload>, "not a payload shape");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, StepCallPayload>, Shape>) {
    return static_cast<std::uint8_t>(I);
  } else {
    return shape_index<Shape, I + 1>();
  }
}

constexpr std::array<std::uint8_t, kStepCallKindCount> kShapes = {
#define KW_STEP_CALL_KIND_SHAPE(kind, name, shape) shape_index<shape>(),
    KW_STEP_CALL_KINDS(KW_STEP_CALL_KIND_SHAPE)
#undef KW_STEP_CALL_KIND_SHAPE
};

}  // namespace

std::size_t payload_shape_of(StepCallKind kind) {
  return kShapes[static_cast<std::size_t>(kind)];
}

StepCall::StepCall(StepCallKind kind, StepCallPayload payload)
    : kind_(kind), payload_(std::move(payload)) {
  if (static_cast<std::size_t>(kind) >= kStepCallKindCount ||
      payload_.index() != payload_shape_of(kind)) {
    throw std::invalid_argument("step call recorded with the payload of another kind");
  }
}

}  // namespace knotwarden::traversal::compiler
