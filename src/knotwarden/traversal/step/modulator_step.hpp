// ModulatorStep: by(), from(), to(), with() and the placeholder that stands
// for a modulator that could not be attached. A modulator does not run: while
// the pipeline is built, add_step moves its payloads into the step before it;
// the entry then stays in the pipeline only to be shown (and, for a
// placeholder, to fail the run before the modulated step produces anything).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/step.hpp"

namespace knotwarden::traversal::step {

class ModulatorStep : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kModulator;

  // Each take leaves none behind, so a payload is handed on at most once.
  virtual std::optional<FromToPayload> take_from_to() { return std::nullopt; }
  virtual std::optional<ByProjection> take_by() { return std::nullopt; }
  virtual WithTokens take_with() { return {}; }
  virtual EndpointPayload take_endpoint() { return nullptr; }
  // The error a placeholder carries (a new copy each time), else none.
  virtual std::optional<Error> take_error() const { return std::nullopt; }
  virtual void rename_step(std::string_view) {}

  KW_STEP_FAMILY_CLONE(ModulatorStep)
};

// by(): entry name "by".
class ByModulator final : public ModulatorStep {
 public:
  explicit ByModulator(std::optional<ByProjection> projection)
      : projection_(std::move(projection)) {}
  void display(std::string& out) const override;
  std::optional<ByProjection> take_by() override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::unique_ptr<ModulatorStep> clone() const override {
    return std::make_unique<ByModulator>(*this);
  }

 private:
  std::optional<ByProjection> projection_;
};

// from() and to(): entry names "from" and "to". The compiler fills exactly one
// of the label list and the endpoint traversal.
class FromToModulator final : public ModulatorStep {
 public:
  FromToModulator(bool is_to, std::optional<FromToPayload> labels, EndpointPayload endpoint);
  FromToModulator(const FromToModulator& other);
  void display(std::string& out) const override;
  std::optional<FromToPayload> take_from_to() override;
  EndpointPayload take_endpoint() override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::unique_ptr<ModulatorStep> clone() const override {
    return std::make_unique<FromToModulator>(*this);
  }

 private:
  bool is_to_;
  std::optional<FromToPayload> labels_;
  EndpointPayload endpoint_;
};

// with(WithOptions..): entry name "with"; two one-byte tokens, 255 = none.
class WithModulator final : public ModulatorStep {
 public:
  explicit WithModulator(WithTokens tokens) : tokens_(tokens) {}
  void display(std::string& out) const override;
  WithTokens take_with() override;
  std::unique_ptr<ModulatorStep> clone() const override {
    return std::make_unique<WithModulator>(*this);
  }

 private:
  WithTokens tokens_;
};

// Stands for a modulator that add_step could not attach; carries the
// InvalidModulator error that fails the run.
class PlaceholderModulator final : public ModulatorStep {
 public:
  // `shown`: the script form of the modulator it stands for, such as
  // by("x"); empty shows the modulator's name alone.
  PlaceholderModulator(std::string step, std::string message, std::string_view modulator,
                       std::uint64_t position, std::string shown = {})
      : step_(std::move(step)),
        message_(std::move(message)),
        modulator_(modulator),
        position_(position),
        shown_(std::move(shown)) {}
  void display(std::string& out) const override { out += shown_.empty() ? modulator_ : shown_; }
  std::optional<Error> take_error() const override;
  void rename_step(std::string_view step) override;
  std::unique_ptr<ModulatorStep> clone() const override {
    return std::make_unique<PlaceholderModulator>(*this);
  }

  const std::string& step_text() const { return step_; }
  const std::string& message() const { return message_; }
  std::string_view modulator() const { return modulator_; }
  std::uint64_t position() const { return position_; }

 private:
  std::string step_;
  std::string message_;
  std::string_view modulator_;  // "by()", "from()/to()" or "with()"
  std::uint64_t position_;
  std::string shown_;
};

// A modulator problem a step remembers while it is built and reports when it
// is checked or run. Only the first problem of each kind is kept.
struct ModulatorProblem {
  std::uint64_t position = 0;
  std::optional<std::string_view> message;  // static text

  void record(std::uint64_t pos, std::string_view msg) {
    if (!message) {
      position = pos;
      message = msg;
    }
  }
};

// InvalidModulator for "by()" / "from()/to()" naming `step`, or none when the
// record holds no problem.
std::optional<Error> by_modulator_error(const ModulatorProblem& problem, std::string_view step);
std::optional<Error> from_to_modulator_error(const ModulatorProblem& problem,
                                             std::string_view step);

// The three messages of a modulator with no step before it.
inline constexpr std::string_view kByWithoutStep =
    "by() modulates the step before it, and there is none";
inline constexpr std::string_view kWithWithoutStep =
    "with() configures the step before it, and there is none";
inline constexpr std::string_view kFromToWithoutStep =
    "from()/to() modulates the step before it, and there is none";

// Appends `entry` to `pipeline`; a modulator first hands its payloads to the
// step before it. A modulator that cannot be attached becomes a placeholder
// entry (never fails). `source` names the traversal's source in a placeholder
// when no step precedes the modulator ("__" from the compiler).
void add_step(Pipeline& pipeline, PipelineEntry entry, std::string_view source);

// The error of the first placeholder in pipeline order.
std::optional<Error> first_modulator_error(const Pipeline& pipeline);

}  // namespace knotwarden::traversal::step
