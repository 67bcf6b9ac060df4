/*
 * Moves a modulator's payload (labels, endpoint traversal, by() projection or with() tokens) into
 * an earlier step while the pipeline is built. add_step saves the modulator's script form, empties
 * it through the take methods, picks a target index and offers the payload to the target's accept
 * methods. A refusal, or a payload with no target, swaps the entry's step for a
 * PlaceholderModulator, so building goes on and the error waits there until first_modulator_error
 * reads it through take_error.
 */
#include "knotwarden/traversal/step/modulator_step.hpp"

#include "knotwarden/error/token_text.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/spelling.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::step {
namespace {

// `modulator` must be one of the static texts "by()", "from()/to()", "with()".
Error invalid_modulator(std::string step, std::string_view modulator, std::uint64_t position,
                        std::string message) {
  return error::make_error(error::TraverserError::InvalidModulator{
      std::move(step), position, modulator, std::move(message)});
}

}  // namespace

// ---- by() ----

void ByModulator::display(std::string& out) const {
  if (!projection_) {
    out += "by()";
    return;
  }
  out += "by(";
  projection_->display(out);
  out += ')';
}

std::optional<ByProjection> ByModulator::take_by() {
  std::optional<ByProjection> p = std::move(projection_);
  // Moving from an optional leaves it engaged; without this reset a second take would hand on a
  // moved-from projection and display() would still try to write it.
  projection_.reset();
  return p;
}

std::vector<const ChildTraversal*> ByModulator::child_traversals() const {
  if (projection_ && projection_->child() != nullptr) return {projection_->child()};
  return {};
}

// ---- from() / to() ----

FromToModulator::FromToModulator(bool is_to, std::optional<FromToPayload> labels,
                                 EndpointPayload endpoint)
    : is_to_(is_to), labels_(std::move(labels)), endpoint_(std::move(endpoint)) {}

// The endpoint is held by a unique pointer, so the copy that clone() relies on must duplicate the
// whole ChildTraversal; taking the endpoint from one copy then leaves the other's in place.
FromToModulator::FromToModulator(const FromToModulator& other)
    : ModulatorStep(other),
      is_to_(other.is_to_),
      labels_(other.labels_),
      endpoint_(other.endpoint_ ? std::make_unique<ChildTraversal>(*other.endpoint_) : nullptr) {}

void FromToModulator::display(std::string& out) const {
  out += is_to_ ? "to(" : "from(";
  if (endpoint_) {
    write_child_traversal(out, endpoint_->steps);
  } else if (labels_) {
    out += value::render_str_list(labels_->labels, labels_->labels.size());
  }
  out += ')';
}

std::optional<FromToPayload> FromToModulator::take_from_to() {
  std::optional<FromToPayload> p = std::move(labels_);
  labels_.reset();
  return p;
}

// A moved-from unique pointer is null, so no reset is needed here, unlike for the labels.
EndpointPayload FromToModulator::take_endpoint() { return std::move(endpoint_); }

std::vector<const ChildTraversal*> FromToModulator::child_traversals() const {
  if (endpoint_) return {endpoint_.get()};
  return {};
}

// ---- with() ----

void WithModulator::display(std::string& out) const {
  if (tokens_.first == kNoWithToken) {
    out += "with()";
    return;
  }
  out += "with(";
  out += error::with_options_text(static_cast<WithOptions>(tokens_.first));
  if (tokens_.second != kNoWithToken) {
    out += ", ";
    out += error::with_options_text(static_cast<WithOptions>(tokens_.second));
  }
  out += ')';
}

WithTokens WithModulator::take_with() {
  const WithTokens t = tokens_;
  // Clearing the first token is enough: display() and add_step both read an empty first token as
  // no tokens at all.
  tokens_.first = kNoWithToken;
  return t;
}

// ---- placeholder ----

std::optional<Error> PlaceholderModulator::take_error() const {
  return invalid_modulator(step_, modulator_, position_, message_);
}

void PlaceholderModulator::rename_step(std::string_view step) {
  // step_ may change only while the message says that no step came before; after a refusal it
  // names the step that turned the modulator down, and message_ already contains that name.
  if (message_ == kByWithoutStep || message_ == kWithWithoutStep ||
      message_ == kFromToWithoutStep) {
    step_ = std::string(step);
  }
}

// ---- problem records ----

std::optional<Error> by_modulator_error(const ModulatorProblem& problem, std::string_view step) {
  if (!problem.message) return std::nullopt;
  return invalid_modulator(std::string(step), "by()", problem.position,
                           std::string(*problem.message));
}

std::optional<Error> from_to_modulator_error(const ModulatorProblem& problem,
                                             std::string_view step) {
  if (!problem.message) return std::nullopt;
  return invalid_modulator(std::string(step), "from()/to()", problem.position,
                           std::string(*problem.message));
}

// ---- add_step ----

namespace {

std::optional<std::size_t> plain_target(const Pipeline& p) {
  // Walks back past as() and other modulators: with out, as and by at indices 0 to 2, a further
  // by() still gets index 0.
  for (std::size_t i = p.size(); i-- > 0;) {
    const StepFamily f = p[i].family();
    if (f != StepFamily::kModulator && f != StepFamily::kAs) return i;
  }
  return std::nullopt;
}

// from()/to() written after add_e(...).property(...) belong to add_e.
std::optional<std::size_t> add_e_target(const Pipeline& p) {
  for (std::size_t i = p.size(); i-- > 0;) {
    const PipelineEntry& e = p[i];
    const StepFamily f = e.family();
    if (f == StepFamily::kAs || f == StepFamily::kModulator) continue;
    // A property() at index 0 has no add_e before it, so it is not skipped and the search ends
    // with none. With add_e, property and as at indices 0 to 2, the result is 0.
    if (f == StepFamily::kMutation && e.id() == StepId::kProperty && i != 0) continue;
    if (f == StepFamily::kMutation && e.id() == StepId::kAddE) return i;
    return std::nullopt;
  }
  return std::nullopt;
}

struct Problem {
  std::string message;
  std::string_view modulator;
};

}  // namespace

void add_step(Pipeline& pipeline, PipelineEntry entry, std::string_view source) {
  ModulatorStep* mod = entry.as<ModulatorStep>();
  if (mod == nullptr) {
    pipeline.push_back(std::move(entry));
    return;
  }

  // Its script form, kept before the takes below empty it.
  std::string shown;
  mod->display(shown);
  std::optional<FromToPayload> labels = mod->take_from_to();
  std::optional<ByProjection> by = mod->take_by();
  EndpointPayload endpoint = mod->take_endpoint();
  const WithTokens with = mod->take_with();
  const bool has_with = with.first != kNoWithToken;

  std::optional<std::size_t> target;
  if (labels || endpoint) target = add_e_target(pipeline);
  // Also the fallback for from()/to() when the search for an add_e found none, as after path().
  if (!target) target = plain_target(pipeline);

  if (!target) {
    std::optional<Problem> problem;
    if (has_with) {
      problem = Problem{std::string(kWithWithoutStep), "with()"};
    } else if (labels || endpoint) {
      problem = Problem{std::string(kFromToWithoutStep), "from()/to()"};
    } else if (by) {
      problem = Problem{std::string(kByWithoutStep), "by()"};
    }
    // When the takes yielded no payload there is no problem to report, and the entry is appended
    // unchanged.
    if (problem) {
      entry.replace_step(std::make_unique<PlaceholderModulator>(
          std::string(source), std::move(problem->message), problem->modulator, 1,
          std::move(shown)));
    }
    pipeline.push_back(std::move(entry));
    return;
  }

  std::uint64_t position = 1;
  // Counts modulators of the same id after the target, so the error can tell which one failed:
  // after select, by, as, by, a new by() gets position 3. from() and to() have different ids and
  // are counted apart.
  for (std::size_t i = *target + 1; i < pipeline.size(); ++i) {
    if (pipeline[i].is_modulator() && pipeline[i].id() == entry.id()) ++position;
  }

  PipelineEntry& tgt = pipeline[*target];
  const StepFamily family = tgt.family();
  const std::string name = user_facing_step_name(step_entry_name(tgt));
  const std::string name_call = name + "()";

  std::optional<Problem> from_to_refusal;
  std::optional<Problem> endpoint_refusal;
  std::optional<Problem> by_refusal;
  std::optional<Problem> with_refusal;

  if (labels) {
    // The family test comes first, so accept_from_to() is not called on a family that takes no
    // such modulators; a value in its answer means refusal.
    const bool refused = !family_takes_from_to_and_by(family) ||
                         tgt.step().accept_from_to(std::move(*labels), entry.id()).has_value();
    if (refused) {
      from_to_refusal =
          Problem{name_call + " does not take from()/to() modulators", "from()/to()"};
    }
  }
  if (by) {
    const bool refused = !family_takes_from_to_and_by(family) ||
                         tgt.step().accept_by(std::move(*by), entry.name()).has_value();
    if (refused) {
      // This local hides the outer `shown`: here it is the step's name for the message, while the
      // outer one keeps the modulator's script form for the placeholder.
      const std::string shown = tgt.id() == StepId::kSelect ? step_entry_name(tgt) : name_call;
      by_refusal = Problem{shown + " does not take by() modulators", "by()"};
    }
  }
  if (endpoint) {
    MutationStep* m = tgt.as<MutationStep>();
    // A target that is not a MutationStep counts as a refusal, and the endpoint is then not moved.
    const bool refused =
        m == nullptr || m->accept_endpoint(std::move(endpoint), entry.id()).has_value();
    if (refused) {
      endpoint_refusal =
          Problem{name_call + " does not take from()/to() modulators", "from()/to()"};
    }
  }
  if (has_with) {
    std::optional<std::string> reason;
    if (MapStep* m = tgt.as<MapStep>()) {
      reason = m->accept_with(with);
    } else {
      reason = std::string(kWithRefusal);
    }
    if (reason) with_refusal = Problem{name_call + ": " + *reason, "with()"};
  }

  std::optional<Problem>* kept = nullptr;
  // An entry holds one placeholder, so the first refusal in this order is the one reported.
  for (std::optional<Problem>* p :
       {&from_to_refusal, &endpoint_refusal, &by_refusal, &with_refusal}) {
    if (p->has_value()) {
      kept = p;
      break;
    }
  }
  if (kept != nullptr) {
    entry.replace_step(std::make_unique<PlaceholderModulator>(
        name, std::move((*kept)->message), (*kept)->modulator, position, std::move(shown)));
  }
  // An attached modulator is appended too, which lets the position count above see it when the
  // next one arrives.
  pipeline.push_back(std::move(entry));
}

std::optional<Error> first_modulator_error(const Pipeline& pipeline) {
  for (const PipelineEntry& e : pipeline) {
    if (const ModulatorStep* m = e.as<ModulatorStep>()) {
      // take_error() builds a new error each time, so the pipeline stays unchanged and can be
      // asked again.
      if (std::optional<Error> err = m->take_error()) return err;
    }
  }
  return std::nullopt;
}

}  // namespace knotwarden::traversal::step
