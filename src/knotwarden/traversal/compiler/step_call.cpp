#include "knotwarden/traversal/compiler/step_call.hpp"

#include <array>
#include <type_traits>

#include "knotwarden/base/assert.hpp"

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
  KW_ASSERT(static_cast<std::size_t>(kind) < kStepCallKindCount && payload_.index() == payload_shape_of(kind),
            "step call recorded with the payload of another kind");
}

// ---- StepList ------------------------------------------------------------------

// Unlinks the chain behind this node while each next node is held by this
// chain alone, so a long chain dies in a loop instead of one destructor
// frame per node. A node another list still holds stops the walk; that list
// releases the rest in its turn. (Two threads releasing the last two holders
// of one node at the same moment may both stop; the node then dies through
// its count, recursing once per node the race left: never in practice, and
// bounded by the chain anyway.)
void StepList::Node::release_children(StepCall& c, Pending& out) {
  const auto take = [&out](std::vector<ScriptGraphTraversalSource>& sources) {
    for (ScriptGraphTraversalSource& s : sources) {
      if (s.calls.tail_ != nullptr) out.push_back(std::move(s.calls.tail_));
    }
  };
  if (auto* a = std::get_if<ChildArgs>(&c.payload_)) take(a->children);
  if (auto* a = std::get_if<ByArgs>(&c.payload_)) take(a->by.child);
  if (auto* a = std::get_if<MergeArgs>(&c.payload_)) take(a->child);
  if (auto* a = std::get_if<OptionArgs>(&c.payload_)) take(a->branch);
}

StepList::Node::~Node() {
  // The nodes whose last owner let go while an outer node is being
  // destroyed: the outermost destructor frees them one at a time, so that
  // neither a long list nor deeply nested children recurse.
  static thread_local Pending* pending_nodes = nullptr;
  Pending mine;
  const bool outermost = pending_nodes == nullptr;
  if (outermost) pending_nodes = &mine;
  if (prev != nullptr) pending_nodes->push_back(std::move(prev));
  release_children(call, *pending_nodes);
  if (!outermost) return;
  while (!mine.empty()) {
    std::shared_ptr<Node> next = std::move(mine.back());
    mine.pop_back();
    next.reset();  // a last owner's node adds its own to `mine`
  }
  pending_nodes = nullptr;
}

StepList::~StepList() = default;

StepList& StepList::operator=(StepList&& other) noexcept {
  if (this != &other) tail_ = std::move(other.tail_);
  return *this;
}

void StepList::clear() { tail_.reset(); }

const StepCall& StepList::operator[](std::size_t i) const {
  const Node* n = tail_.get();
  for (std::size_t k = size(); k > i + 1; --k) n = n->prev.get();
  return n->call;
}

std::vector<const StepCall*> StepList::spine() const {
  std::vector<const StepCall*> out(size());
  std::size_t i = out.size();
  for (const Node* n = tail_.get(); n != nullptr; n = n->prev.get()) out[--i] = &n->call;
  return out;
}

std::vector<StepCall> StepList::to_vector() const {
  std::vector<StepCall> out;
  out.reserve(size());
  for (const StepCall* c : spine()) out.push_back(*c);
  return out;
}

StepList::const_iterator StepList::begin() const {
  if (size() <= const_iterator::kWalkedSize) return const_iterator(tail_.get(), 0);
  return const_iterator(std::make_shared<const std::vector<const StepCall*>>(spine()), 0);
}

StepList::const_iterator StepList::end() const { return const_iterator(nullptr, size()); }

}  // namespace knotwarden::traversal::compiler
