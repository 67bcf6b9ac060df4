// The access checks of a plan: before a traversal runs, every request it
// implies (the source's own, each g.with() option, and what each step of the
// compiled pipeline will read or write, children included) is put to the
// host's Authorizer. The first refusal stops the run before anything ran,
// as a PermissionDenied error naming the step.
//
// The requests a step implies come from the access column of its identity
// (step/step_id.hpp), with the labels a creating step names. Within one run each distinct request
// is asked at most once: granted requests are kept in a plain list, searched in the order they were
// granted.
//
// Used on the run's thread only; the TraversalAccess itself is shared
// read-only by a source, its traversals and their runs.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/error/access_request.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal {

struct TraversalAccess {
  // The source's own requests, checked first in every run, each under its
  // step name (a source that declares with_side_effect asks Create on any
  // data under "with_side_effect").
  std::vector<std::pair<std::string, error::AccessRequestBuf>> pending_requests;
  std::shared_ptr<const access::Authorizer> authorizer;
  // The graph is the script's own: creating, changing and deleting its
  // data, schema and definitions need nobody's leave. Reading still does.
  bool private_graph = false;
};

// The requests an entry implies by itself (not its children's), in the
// order they are asked.
std::vector<error::AccessRequestBuf> entry_access_requests(const step::PipelineEntry& entry);

// One decision: granted (none), or PermissionDenied naming `step`.
std::optional<Error> check_step_access(const TraversalAccess& access, std::string_view step,
                                       const error::AccessRequestBuf& request);

// As check_step_access, unless an equal request was granted earlier in the
// run; a new grant is appended to `granted`.
std::optional<Error> check_access_request(const TraversalAccess& access,
                                          std::vector<error::AccessRequestBuf>& granted,
                                          std::string_view step,
                                          const error::AccessRequestBuf& request);

// Every entry in order, each before its child traversals; the first refusal.
std::optional<Error> check_pipeline_access(const TraversalAccess& access,
                                           std::span<const step::PipelineEntry> pipeline,
                                           std::vector<error::AccessRequestBuf>& granted);

// Whether the authorizer, asked afresh, refuses one of the entry's own
// requests: the test that finds a refused step again for its location.
bool step_access_refused(const TraversalAccess& access, const step::PipelineEntry& entry);

// Whether two requests ask for the same thing (file paths compared by their
// components).
bool same_access_request(const error::AccessRequestBuf& a, const error::AccessRequestBuf& b);

}  // namespace knotwarden::traversal
