/*
 * Builds, nests and inspects the boxed errors of traversals. The factories move a record into a
 * heap box owned by Error, and step_failed_error takes a record out of its box to nest it in a new
 * StepFailed, so repeated wrapping grows a chain with the latest wrapper outermost. wrapped() is
 * the single link that source() and root_cause() build on. The locating functions at the end
 * follow StepFailed links alone and read step numbers and frames from them.
 */
#include "knotwarden/error/traverser_error.hpp"

#include <array>

#include "knotwarden/error/internal/text.hpp"

namespace knotwarden {

Error::Error(std::unique_ptr<error::TraverserError> rec) : rec_(std::move(rec)) {}
// The moves and the destructor are defaulted here, where TraverserError is a complete type,
// because unique_ptr needs the full type to delete its record.
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;
// Works on an rvalue alone, so giving up the record is visible at the call; the Error holds null
// afterwards.
std::unique_ptr<error::TraverserError> Error::release() && { return std::move(rec_); }

}  // namespace knotwarden

namespace knotwarden::error {

using internal::dec;

// The pointer is borrowed from the box inside this record and is valid no longer than that box.
const TraverserError* TraverserError::wrapped() const {
  if (const auto* s = get_if<StepFailed>()) return s->source.get();
  if (const auto* s = get_if<Spelled>()) return s->source.get();
  return nullptr;
}

TraverserError* TraverserError::wrapped() {
  if (auto* s = get_if<StepFailed>()) return s->source.get();
  if (auto* s = get_if<Spelled>()) return s->source.get();
  return nullptr;
}

// For graph and graph file errors the family error is not returned as a link of its own. This
// record already gives its message, so the chain continues with the family's own cause.
const ErrorCause* TraverserError::source() const {
  if (const auto* inner = wrapped()) return inner;
  if (const auto* g = get_if<GraphError>()) return g->source();
  if (const auto* io = get_if<GraphIoError>()) return io->source();
  return nullptr;
}

// Returns the argument itself when it wraps nothing. The result refers into the argument's chain,
// so it must not outlive it.
const TraverserError& root_cause(const TraverserError& error) {
  const TraverserError* at = &error;
  while (const TraverserError* inner = at->wrapped()) at = inner;
  return *at;
}

// ---- Constructors ----------------------------------------------------------

Error make_error(TraverserError record) {
  return Error(std::make_unique<TraverserError>(std::move(record)));
}
// The family converts implicitly to a TraverserError, and its type selects the variant alternative
// and thereby the kind tag.
Error box_value_error(ValueOpError error) { return make_error(std::move(error)); }
Error box_graph_error(GraphError error) { return make_error(std::move(error)); }
Error box_io_error(GraphIoError error) { return make_error(std::move(error)); }
Error box_script_error(ScriptError error) { return make_error(std::move(error)); }
Error box_schema_error(SchemaError error) { return make_error(std::move(error)); }

Error step_failed_error(Error source, std::string step_name,
                        std::optional<std::uint64_t> step_index,
                        std::optional<std::uint64_t> child_index, Boxed<StepFrame> frame,
                        std::optional<std::string> element_id) {
  TraverserError::StepFailed rec;
  rec.step_name = std::move(step_name);
  rec.step_index = step_index;
  rec.child_index = child_index;
  rec.frame = std::move(frame);
  rec.element_id = std::move(element_id);
  // Moves the record itself out of the old box, so source must not be empty. The spent box is
  // freed when the parameter goes out of scope.
  rec.source = Boxed<TraverserError>(std::move(*source));
  return make_error(std::move(rec));
}

std::string join_expected_kinds(std::span<const std::string_view> expected) {
  std::string out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i != 0) out.append(" or ");
    out.append(expected[i]);
  }
  return out;
}

std::string_view traverser_value_kind_name(TraverserValueKind kind) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "computed", "vertexProperty", "vertex", "edge",  "edgeProperty", "pathProperty", "path",
      "record",   "object",         "entry",  "array", "schema",       "graph"};
  // The enum's number is the index, so the table must keep the enum's order. A number past the end
  // gives "unknown" instead of reading outside the array.
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

Error type_mismatch_error(std::span<const std::string_view> expected, std::string actual) {
  return box_value_error(ValueOpError::CastException{
      join_expected_kinds(expected), std::move(actual), std::nullopt, nullptr});
}
// Lets callers pass a braced list. The span only views the list's array, which is enough because
// the names are joined into a string before the call returns.
Error type_mismatch_error(std::initializer_list<std::string_view> expected, std::string actual) {
  return type_mismatch_error(std::span(expected.begin(), expected.size()), std::move(actual));
}
Error type_mismatch_error_for_kind(std::span<const std::string_view> expected,
                                   TraverserValueKind kind) {
  return type_mismatch_error(expected, std::string(traverser_value_kind_name(kind)));
}
Error type_mismatch_error_for_kind(std::initializer_list<std::string_view> expected,
                                   TraverserValueKind kind) {
  return type_mismatch_error_for_kind(std::span(expected.begin(), expected.size()), kind);
}
Error type_mismatch_error_with_context(std::span<const std::string_view> expected,
                                       std::string actual, std::string value,
                                       std::optional<ValueOrigin> origin) {
  // A missing origin becomes an empty box, so readers test the box before using it.
  return box_value_error(ValueOpError::CastException{
      join_expected_kinds(expected), std::move(actual), std::move(value),
      origin ? Boxed<ValueOrigin>(std::move(*origin)) : Boxed<ValueOrigin>()});
}

Error bulk_overflow_error(std::string_view step) {
  return make_error(TraverserError::BulkOverflow{std::string(step)});
}

Error bulk_expansion_limit_error(std::uint64_t limit, std::uint64_t requested,
                                 std::string_view step) {
  // Both counts have the same type, so the compiler cannot notice a swap: the parameters come as
  // limit then requested, the record takes requested then limit.
  return make_error(TraverserError::BulkExpansionLimit{std::string(step), requested, limit});
}

Error resource_limit_error(std::string_view key, std::optional<std::uint64_t> max,
                           std::optional<std::uint64_t> observed) {
  return make_error(TraverserError::ResourceLimitExceeded{std::string(key), max, observed});
}

GraphError immutable_graph_error() {
  return GraphError::InvalidElementState{"Cannot mutate immutable graph reference"};
}

// ---- Locating a failure ----------------------------------------------------

namespace {

// The run of consecutive StepFailed records starting at `error`, outermost
// first; empty when `error` is not StepFailed.
std::vector<const TraverserError::StepFailed*> step_failed_run(const TraverserError& error) {
  std::vector<const TraverserError::StepFailed*> run;
  const TraverserError* at = &error;
  while (at != nullptr) {
    const auto* rec = at->get_if<TraverserError::StepFailed>();
    // A Spelled record also ends the run, so StepFailed records beneath one are not collected.
    if (rec == nullptr) break;
    run.push_back(rec);
    at = rec->source.get();
  }
  return run;
}

std::vector<const StepFrame*> run_frames(const TraverserError& error) {
  std::vector<const StepFrame*> frames;
  for (const auto* rec : step_failed_run(error)) {
    // Records without a frame are skipped, so front and back of the result are the outermost and
    // innermost frames present, not necessarily the ends of the run.
    if (rec->frame) frames.push_back(rec->frame.get());
  }
  return frames;
}

std::string join_dotted(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.push_back('.');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

// Builds one growing list of numbers from the outside in. Step 3 gives "3"; a step 0 in its child
// 1 then adds 1 and 0, giving "3.1.0".
std::optional<StepFailureTrail> step_failure_trail(const TraverserError& error) {
  std::vector<std::string> indexes;
  StepFailureTrail trail;
  for (const auto* rec : step_failed_run(error)) {
    // A record without a step index adds nothing, not even its child index.
    if (!rec->step_index) continue;
    if (rec->child_index && !indexes.empty()) indexes.push_back(dec(*rec->child_index));
    indexes.push_back(dec(*rec->step_index));
    trail.steps.emplace_back(join_dotted(indexes), rec->step_name);
  }
  if (trail.steps.empty()) return std::nullopt;
  trail.address = trail.steps.back().first;
  return trail;
}

// Reports the outermost frame, whereas failed_traversal_prefix reads the innermost one.
std::optional<std::vector<std::string>> failed_traversal_steps(const TraverserError& error) {
  const auto frames = run_frames(error);
  if (frames.empty()) return std::nullopt;
  const StepFrame& outer = *frames.front();
  return outer.logical ? outer.logical->steps : outer.steps;
}

std::optional<std::string> failed_traversal_prefix(const TraverserError& error) {
  const auto frames = run_frames(error);
  if (frames.empty()) return std::nullopt;
  const StepFrame& inner = *frames.back();
  const std::vector<std::string>& names = inner.logical ? inner.logical->steps : inner.steps;
  std::uint64_t count = inner.position;
  // The logical steps need a logical position, since the frame's own position counts in the other
  // list. With no position recorded, the prefix holds no steps.
  if (inner.logical) count = inner.logical->positions.empty() ? 0 : inner.logical->positions[0];
  // Clamped to the list, so a position of 9 with four names takes four. The comparison comes
  // before the cast, so a large count is not cut down first.
  const std::size_t n = count < names.size() ? static_cast<std::size_t>(count) : names.size();
  // A single frame means the failing pipeline is the outermost known one and starts at "g."; with
  // more, the innermost is a nested traversal and starts at "__.".
  std::string out = frames.size() == 1 ? "g." : "__.";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out.push_back('.');
    out.append(names[i]);
  }
  return out;
}

}  // namespace knotwarden::error
