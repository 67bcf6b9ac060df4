/*
 * Turns pipeline entries into the permission requests they imply and puts those to an authorizer,
 * stopping at the first refusal. check_pipeline_access drives this: the location walk hands over
 * one entry at a time, append_entry_access_requests lists what it asks for, and
 * check_access_request skips a request equal to one already granted before check_step_access
 * decides. The `granted` list belongs to the caller and carries over between calls, so a list
 * filled under one TraversalAccess would bring its grants into another. step_access_refused
 * bypasses that list and asks again.
 */
#include "knotwarden/traversal/plan/access_checks.hpp"

#include <array>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/plan/step_location.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"

namespace knotwarden::traversal {

using error::AccessRequestBuf;
using error::AccessResource;
using error::ActionKind;
using step::PipelineEntry;
using step::StepAccess;

namespace {

AccessRequestBuf data_request(ActionKind action, std::optional<ElementKind> element,
                              std::optional<std::string> label = std::nullopt) {
  return AccessRequestBuf{action, {}, AccessResource{AccessResource::Data{element, std::move(label)}}};
}

// A path as Rust-like components: whether it is rooted, then its parts with
// empty and "." parts dropped (a leading "." of a relative path kept).
std::pair<bool, std::vector<std::string_view>> path_components(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // After a trailing slash i equals the size: find gives npos, substr an empty part, and nothing
  // is pushed, so "/a/b/c/" yields the same parts as "/a/b/c". The parts are views into `path`, so
  // the result must not outlive it.
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    // Restricted to offset 0 of an unrooted path: "./a" gives "." and "a" and so differs from "a",
    // while "a/./b" gives just "a" and "b". A ".." is an ordinary part and stays.
    const bool leading_dot = part == "." && !rooted && parts.empty() && i == 0;
    if (!part.empty() && (part != "." || leading_dot)) parts.push_back(part);
    i = end + 1;
  }
  return {rooted, std::move(parts)};
}

bool same_resource(const AccessResource& a, const AccessResource& b) {
  // Equal indexes mean both variants hold the same alternative, which is what keeps the std::get
  // calls on b from throwing.
  if (a.v.index() != b.v.index()) return false;
  using R = AccessResource;
  if (const auto* x = std::get_if<R::Data>(&a.v)) {
    const auto& y = std::get<R::Data>(b.v);
    // An absent element or label equals only another absent one. A grant for a whole kind
    // therefore does not cover a request for one label of it; that request is decided on its own.
    return x->element == y.element && x->label == y.label;
  }
  if (const auto* x = std::get_if<R::Definition>(&a.v)) {
    const auto& y = std::get<R::Definition>(b.v);
    return x->kind == y.kind && x->name == y.name;
  }
  if (const auto* x = std::get_if<R::File>(&a.v)) {
    return path_components(x->path) == path_components(std::get<R::File>(b.v).path);
  }
  if (const auto* x = std::get_if<R::Option>(&a.v)) return x->key == std::get<R::Option>(b.v).key;
  if (const auto* x = std::get_if<R::Custom>(&a.v)) {
    const auto& y = std::get<R::Custom>(b.v);
    return x->kind == y.kind && x->name == y.name;
  }
  return true;  // Schema has no detail
}

// Appends the requests an entry implies by itself to `out`.
void append_entry_access_requests(const PipelineEntry& entry, std::vector<AccessRequestBuf>& out);

}  // namespace

bool same_access_request(const AccessRequestBuf& a, const AccessRequestBuf& b) {
  if (a.action != b.action) return false;
  // For actions other than kCustom the custom_action text is ignored.
  if (a.action == ActionKind::kCustom && a.custom_action != b.custom_action) return false;
  return same_resource(a.resource, b.resource);
}

std::vector<AccessRequestBuf> entry_access_requests(const PipelineEntry& entry) {
  std::vector<AccessRequestBuf> out;
  append_entry_access_requests(entry, out);
  return out;
}

namespace {

void append_entry_access_requests(const PipelineEntry& entry, std::vector<AccessRequestBuf>& out) {
  constexpr auto kVertex = ElementKind::kVertex;
  constexpr auto kEdge = ElementKind::kEdge;
  const auto create = [&](ElementKind kind) {
    // Creating steps ask per label they name; one without a fixed label asks
    // for the whole kind.
    const step::MutationStep* m = entry.as<step::MutationStep>();
    // An entry that is not a MutationStep gets an empty list here and so falls through to the
    // request for the whole kind.
    const std::vector<value::ShortString> labels =
        m != nullptr ? m->created_labels() : std::vector<value::ShortString>{};
    for (const value::ShortString& l : labels) {
      out.push_back(data_request(ActionKind::kCreate, kind, std::string(l.view())));
    }
    if (labels.empty()) out.push_back(data_request(ActionKind::kCreate, kind));
  };
  const auto merge = [&](ElementKind kind) {
    // A merge answers the elements it found, so it reads them too; the read
    // comes last, so a full refusal still names the create.
    out.push_back(data_request(ActionKind::kCreate, kind));
    out.push_back(data_request(ActionKind::kUpdate, kind));
    out.push_back(data_request(ActionKind::kRead, kind));
  };
  // The order of the pushes is the order of the questions, so it decides which request a refusal
  // names when several would be refused. Child traversals are not looked at here; the walk brings
  // their steps as entries of their own.
  switch (step::step_id_access(entry.id())) {
    case StepAccess::kNone:
      break;
    case StepAccess::kReadVertices:
      out.push_back(data_request(ActionKind::kRead, kVertex));
      break;
    case StepAccess::kReadEdges:
      out.push_back(data_request(ActionKind::kRead, kEdge));
      break;
    case StepAccess::kReadEdgesAndVertices:
      out.push_back(data_request(ActionKind::kRead, kEdge));
      out.push_back(data_request(ActionKind::kRead, kVertex));
      break;
    case StepAccess::kReadSchema:
      out.push_back(
          AccessRequestBuf{ActionKind::kRead, {}, AccessResource{AccessResource::Schema{}}});
      break;
    case StepAccess::kDeleteData:
      out.push_back(data_request(ActionKind::kDelete, std::nullopt));
      break;
    case StepAccess::kCreateVertices:
      create(kVertex);
      break;
    case StepAccess::kCreateEdges:
      create(kEdge);
      break;
    case StepAccess::kMergeVertices:
      merge(kVertex);
      break;
    case StepAccess::kMergeEdges:
      merge(kEdge);
      // merge_e looks its end vertices up by id.
      out.push_back(data_request(ActionKind::kRead, kVertex));
      break;
    case StepAccess::kUpdateVertices:
      out.push_back(data_request(ActionKind::kUpdate, kVertex));
      break;
    case StepAccess::kUpdateEdges:
      out.push_back(data_request(ActionKind::kUpdate, kEdge));
      break;
    case StepAccess::kUpdateData:
      out.push_back(data_request(ActionKind::kUpdate, std::nullopt));
      break;
  }
}

}  // namespace

std::optional<Error> check_step_access(const TraversalAccess& access, std::string_view step,
                                       const AccessRequestBuf& request) {
  if (access.private_graph) {
    // The waiver needs both a create, update or delete action and a data, schema or definition
    // resource. Reads, custom actions and requests on files, options or custom resources go on to
    // the authorizer even for a private graph.
    const bool writes = request.action == ActionKind::kCreate ||
                        request.action == ActionKind::kUpdate || request.action == ActionKind::kDelete;
    const error::ResourceKind r = request.resource.kind();
    if (writes && (r == error::ResourceKind::kData || r == error::ResourceKind::kSchema ||
                   r == error::ResourceKind::kDefinition)) {
      return std::nullopt;
    }
  }
  // Checks without anyone to decide them fail closed.
  std::optional<std::string> refused =
      access.authorizer != nullptr ? access.authorizer->authorize(request)
                                   : std::optional<std::string>("no authorizer decides this request");
  // The optional holds the reason for a refusal, so an empty one means granted.
  if (!refused) return std::nullopt;
  return error::make_error(error::TraverserError::PermissionDenied{
      std::string(step), error::Boxed<AccessRequestBuf>(request), std::move(*refused)});
}

std::optional<Error> check_access_request(const TraversalAccess& access,
                                          std::vector<AccessRequestBuf>& granted,
                                          std::string_view step, const AccessRequestBuf& request) {
  for (const AccessRequestBuf& g : granted) {
    if (same_access_request(g, request)) return std::nullopt;
  }
  if (std::optional<Error> refused = check_step_access(access, step, request)) return refused;
  // Recorded after the decision, so a refused request is not taken for granted later and would be
  // asked again.
  granted.push_back(request);
  return std::nullopt;
}

std::optional<Error> check_pipeline_access(const TraversalAccess& access,
                                           std::span<const PipelineEntry> pipeline,
                                           std::vector<AccessRequestBuf>& granted) {
  // One pointer for the test to hold (the function keeps it in place) and
  // one list of requests for every entry: a run's checks allocate little.
  struct Walk {
    const TraversalAccess& access;
    std::vector<AccessRequestBuf>& granted;
    std::vector<AccessRequestBuf> requests;
    // Carries the error out of the test, which can itself answer only true or false.
    std::optional<Error> refusal;
  } walk{access, granted, {}, std::nullopt};
  // The location walk visits entries in exactly the order the checks ask
  // them: each entry, then its children, then the next entry.
  const StepTest refuses = [w = &walk](const PipelineEntry& entry) {
    w->requests.clear();
    append_entry_access_requests(entry, w->requests);
    for (const AccessRequestBuf& r : w->requests) {
      w->refusal = check_access_request(w->access, w->granted, entry.name(), r);
      // True ends the walk, so the entry's remaining requests, its children and later entries go
      // unasked. With edge reads refused, v().out() is granted the vertex read at v(), then asks
      // for the edge at out() and stops.
      if (w->refusal) return true;
    }
    return false;
  };
  (void)find_step_location(pipeline, nullptr, refuses);
  return std::move(walk.refusal);
}

bool step_access_refused(const TraversalAccess& access, const PipelineEntry& entry) {
  // No granted list is consulted, so requests the run was already granted are decided again.
  // Finding the same step a second time depends on the authorizer answering as it did before.
  for (const AccessRequestBuf& r : entry_access_requests(entry)) {
    if (check_step_access(access, entry.name(), r)) return true;
  }
  return false;
}

}  // namespace knotwarden::traversal
