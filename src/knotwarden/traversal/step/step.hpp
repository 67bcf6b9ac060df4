// StepBase: the operations that every step interface shares, whatever its
// family: the script form, the modulator payloads by() and from()/to(), child
// traversals and path requirements, and copying. Each family's abstract class
// (one header per family in this folder) derives from it and adds its own
// operations; a concrete step implements exactly one family.
//
// A step object is owned by its PipelineEntry. It is built by the compiler,
// receives its modulator payloads while the pipeline is built, may be rewritten
// by the optimizer, and is then run on the traversal's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/step/step_family.hpp"
#include "knotwarden/traversal/step/step_id.hpp"
#include "knotwarden/traversal/traverser.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal {
class TraversalContext;   // traversal_context.hpp
struct PathAnalysisState;  // step/path_analysis.hpp
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::step {

struct ChildTraversal;  // child_traversal.hpp
class ByProjection;     // by_projection.hpp

// The payload of from()/to() given step labels.
struct FromToPayload {
  std::vector<value::ShortString> labels;
};

// The payload of from()/to() given a traversal (an endpoint of add_e()).
using EndpointPayload = std::unique_ptr<ChildTraversal>;

// The WithOptions token pair of a with() modulator; kNoWithToken = none.
struct WithTokens {
  std::uint8_t first = 255;
  std::uint8_t second = 255;
};

// What a step answers when offered a modulator payload: nothing when it took
// it, its refusal when it does not take that modulator (the payload is then
// dropped and add_step names the refusal at the modulator).
struct ModulatorRefusal {};
using ModulatorAnswer = std::optional<ModulatorRefusal>;
inline constexpr ModulatorAnswer kTaken = std::nullopt;

class StepBase {
 public:
  virtual ~StepBase();

  // Writes the step's script form (snake_case names, no leading dot).
  virtual void display(std::string& out) const = 0;
  // The script form as a new text.
  virtual std::string describe() const;

  // Offers a from()/to() payload; `modulator` is StepId::kFrom or kTo. Refused
  // unless the step overrides it.
  virtual ModulatorAnswer accept_from_to(FromToPayload payload, StepId modulator);
  // Offers one by() payload. Refused unless the step overrides it.
  virtual ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator);

  virtual std::vector<const ChildTraversal*> child_traversals() const;
  virtual std::vector<ChildTraversal*> mutable_child_traversals();
  // Whether a child writes: changes the graph or fills side effects (the
  // flag the path analysis sets on each child). A count() right after the
  // step then still runs it, though the step yields one result per input or
  // one in all: skipping it would drop those writes.
  bool children_write() const;
  virtual PathRequirement path_requirement() const;
  // Runs the path analysis over the step's children, stores their plans and
  // answers what they need of the enclosing path.
  virtual PathRequirement analyze_child_paths(PathAnalysisState& state);

  // An independent copy, as the base of the same family.
  virtual std::unique_ptr<StepBase> clone_base() const = 0;

 protected:
  StepBase() = default;
  StepBase(const StepBase&) = default;
  StepBase& operator=(const StepBase&) = default;
};

// Helper for the family classes: `clone()` typed as the family, `clone_base()`
// forwarding to it.
#define KW_STEP_FAMILY_CLONE(Family)                                        \
  virtual std::unique_ptr<Family> clone() const = 0;                        \
  std::unique_ptr<StepBase> clone_base() const final { return clone(); }

}  // namespace knotwarden::traversal::step
