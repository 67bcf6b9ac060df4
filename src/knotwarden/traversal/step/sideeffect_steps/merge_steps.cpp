/*
 * Resolves a merge step's maps and options, searches the graph for fitting elements, and either
 * passes those on or creates one. MergeStep::mutate raises a stored error first, settles the main
 * map, then hands over to merge_vertex or merge_edge. Both gather their full list of matches
 * before anything is written, so the writes of pass_matches cannot disturb the search. With an
 * empty list they build the creation map, run the remaining checks and write last. The building
 * functions at the end append the step and feed later options into it, and these options must be
 * in place before the step runs.
 */
#include "knotwarden/traversal/step/sideeffect_steps/merge_steps.hpp"

#include "knotwarden/error/token_text.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/shared/option_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/mutation_support.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

using graph::ElementRef;
using value::ShortString;
using value::TraverserValue;
using value::Value;

namespace {

// A vertex may carry more labels than the map asks for: one labelled person and admin fits a map
// that names person. The map's id is not compared here, because find_vertex_matches has already
// used it to pick the candidate.
bool vertex_fits(const graph::VertexRecord& v, const MergeMap& map) {
  if (map.label) {
    bool carries = false;
    for (const ShortString& l : v.labels) carries = carries || l == *map.label;
    if (!carries) return false;
  }
  return merge_properties_fit(&v.properties, map);
}

// The vertices that fit `map`: through the id index, the label index, or a
// scan of every vertex, in that index's order.
std::vector<ElementRef> find_vertex_matches(const graph::TraversalGraph& g, const MergeMap& map) {
  std::vector<ElementRef> out;
  // An index only proposes candidates. Each is tested against the whole map, so a vertex found by
  // id must still have the map's label and properties, and a reference without a record is
  // dropped.
  auto consider = [&](ElementRef ref) {
    const graph::VertexRecord* v = g.vertex(ref);
    if (v != nullptr && vertex_fits(*v, map)) out.push_back(ref);
  };
  // The id goes first because it leaves at most one candidate. If that vertex has the wrong label
  // or properties the list stays empty, and merge_vertex goes on to its creating branch.
  if (map.id) {
    if (std::optional<ElementRef> ref = g.vertex_by_id(*map.id)) consider(*ref);
  } else if (map.label) {
    graph::LabelMembers members = g.vertices_with_label(*map.label);
    while (std::optional<ElementRef> ref = members.next()) consider(*ref);
  } else {
    for (const ElementRef ref : g.vertices()) consider(ref);
  }
  return out;
}

// An entry without a cardinality passes. The first one that names something other than single ends
// the check with an error.
Status check_vertex_cardinalities(const MergeMap& map) {
  for (const PropertyEntry& e : map.properties) {
    if (e.cardinality && *e.cardinality != Cardinality::kSingle) {
      return fail(error::make_error(
          error::TraverserError::UnsupportedCardinality{"merge_v", *e.cardinality, false}));
    }
  }
  return {};
}

// Only keys and values are carried over. An entry's cardinality is lost here, so merge_vertex has
// to check the cardinalities before it calls this.
value::PropertyMap properties_of(const MergeMap& map) {
  value::PropertyMap props;
  for (const PropertyEntry& e : map.properties) insert_spec_property(props, e.key, e.value);
  return props;
}

Error unresolved(bool out, std::string reason) {
  return error::make_error(error::TraverserError::MergeVertexUnresolved{
      out ? Direction::kOut : Direction::kIn, std::move(reason)});
}

// What resolving one end of an edge gives.
struct EndResolution {
  enum class State : std::uint8_t { kVertex, kNotNamed, kMissing };
  // A default-built value means that the map does not name this end, which is what resolve_end
  // returns for an absent one. The vertex field counts only in state kVertex, and the id only in
  // kMissing, where it goes into the error text.
  State state = State::kNotNamed;
  ElementRef vertex;
  ShortString id;
};

// An id that names no live vertex is an answer here, not an error. The edge search can then be
// skipped, and require_end reports the id when creation needs the vertex.
EndResolution by_id(const graph::TraversalGraph& g, const ShortString& id) {
  EndResolution r;
  if (const std::optional<ElementRef> ref = g.vertex_by_id(id); ref && g.vertex_live(*ref)) {
    r.state = EndResolution::State::kVertex;
    r.vertex = *ref;
  } else {
    r.state = EndResolution::State::kMissing;
    r.id = id;
  }
  return r;
}

// Used just before an edge is created, when both ends must be real vertices. During the search an
// unnamed end is acceptable and simply does not narrow the matches.
Result<ElementRef> require_end(const EndResolution& r, bool out) {
  switch (r.state) {
    case EndResolution::State::kVertex:
      return r.vertex;
    case EndResolution::State::kNotNamed:
      return fail(unresolved(out, std::string(out ? "Out" : "In") + " Vertex not specified"));
    case EndResolution::State::kMissing:
      break;
  }
  return fail(unresolved(out, "Vertex id could not be resolved from mergeE: " + r.id.str()));
}

// Tests every condition again whichever index supplied the edge, so the caller may choose any
// starting point. An empty `out` or `in` puts no condition on that end.
bool edge_fits(const graph::TraversalGraph& g, ElementRef ref, const MergeMap& map,
               std::optional<ElementRef> out, std::optional<ElementRef> in) {
  const graph::EdgeRecord* e = g.edge(ref);
  if (e == nullptr) return false;
  if (map.id && e->id != *map.id) return false;
  if (map.label) {
    const std::optional<std::string_view> label = g.edge_label_text(e->label);
    if (!label || *label != map.label->view()) return false;
  }
  if (out && g.edge_source(ref) != *out) return false;
  if (in && g.edge_target(ref) != *in) return false;
  // The properties stay in a local so that the pointer from get() remains valid for the whole
  // comparison.
  const graph::EdgeProperties props = g.edge_properties(*e);
  return merge_properties_fit(props.get(), map);
}

// The nearest step that is neither as() nor a modulator decides. In merge_v(..).as("a").option(..)
// the walk reaches merge_v, while another writing step in between makes the cast give null, even
// if a merge step stands further back.
MergeStep* merge_step_before(Pipeline& pipeline) {
  // The index is lowered inside the test, so an unsigned counter can run down to 0 without
  // wrapping. A pipeline of three steps is read as 2, 1, 0, and an empty one not at all.
  for (std::size_t i = pipeline.size(); i-- > 0;) {
    PipelineEntry& e = pipeline[i];
    const StepFamily f = e.family();
    if (f == StepFamily::kAs || f == StepFamily::kModulator) continue;
    if (f != StepFamily::kMutation) return nullptr;
    return dynamic_cast<MergeStep*>(e.as<MutationStep>());
  }
  return nullptr;
}

}  // namespace

// ---- the step ---------------------------------------------------------------------

std::optional<MergeMapError> MergeStep::first_pending() const {
  // The order decides which error is reported when several arguments are bad, with the main map
  // first. Both pending_error and mutate ask here, so the report before the run and the failure
  // during it agree.
  if (merge_.error) return merge_.error;
  if (on_create_ && on_create_->error) return on_create_->error;
  if (on_match_ && on_match_->error) return on_match_->error;
  if (option_error_) return option_error_;
  if (out_v_ && out_v_->error) return out_v_->error;
  if (in_v_ && in_v_->error) return in_v_->error;
  // The override check needs both maps, so it can run early only when both are constant. If either
  // comes from a traversal, creation_map makes the check during the call.
  if (!merge_.dynamic() && on_create_ && !on_create_->dynamic()) {
    return check_merge_override(kind_, merge_.map, on_create_->map);
  }
  return std::nullopt;
}

std::optional<Error> MergeStep::pending_error() const {
  if (std::optional<MergeMapError> e = first_pending()) return e->to_error();
  return std::nullopt;
}

void MergeStep::accept_merge_option(Merge token, MergeMapSource source,
                                    std::optional<Cardinality> cardinality) {
  const bool vertex_end = token == Merge::kOutV || token == Merge::kInV;
  // The refusal is stored, not returned, and surfaces through first_pending. Returning here keeps
  // the bad option out of out_v_ and in_v_.
  if (kind_ == MergeKind::kVertex && vertex_end) {
    MergeMapError e;
    e.kind = kind_;
    e.reason = "merge_v() takes only option(Merge.onCreate, ..) and option(Merge.onMatch, ..); "
               "option(Merge." + std::string(merge_token_name(token)) +
               ", ..) resolves an edge vertex of merge_e()";
    e.argument = "option(" + std::string(merge_token_name(token)) + ")";
    option_error_ = std::move(e);
    return;
  }
  const MergeMapRole role = token == Merge::kOnCreate  ? MergeMapRole::kOnCreate
                            : token == Merge::kOnMatch ? MergeMapRole::kOnMatch
                                                       : MergeMapRole::kEndpoint;
  MergeArgument arg = build_merge_argument(std::move(source), kind_, role, cardinality);
  // An error from building the map is kept in preference to this one. Since it is stored in the
  // argument, a later option of the same token replaces it together with the map, whereas
  // option_error_ stays once set.
  if (kind_ == MergeKind::kEdge && cardinality && !arg.error) {
    MergeMapError e;
    e.form = MergeMapError::Form::kCardinality;
    e.kind = kind_;
    e.cardinality = *cardinality;
    arg.error = std::move(e);
  }
  switch (token) {
    case Merge::kOnCreate:
      on_create_ = std::move(arg);
      break;
    case Merge::kOnMatch:
      on_match_ = std::move(arg);
      break;
    case Merge::kOutV:
      out_v_ = std::move(arg);
      break;
    case Merge::kInV:
      in_v_ = std::move(arg);
      break;
  }
}

// The order must match the branches of merge_edge and find_vertex_matches, or the displayed lookup
// would be untrue. An edge map with an out end, an id and a label shows "out-edges", because the
// walk starts there and the rest only filters.
std::string_view MergeStep::lookup_name(const MergeMap& map) const {
  if (kind_ == MergeKind::kEdge) {
    if (!map.out.absent()) return "out-edges";
    if (!map.in.absent()) return "in-edges";
  }
  if (map.id) return "id";
  if (map.label) return "label";
  return "scan";
}

void MergeStep::display(std::string& out) const {
  out += merge_step_name(kind_);
  out += "(";
  write_merge_argument(out, merge_);
  out += ")";
  // Absent options print nothing. The calls below fix the order as onCreate, onMatch, outV, inV,
  // whatever order the script used.
  auto option = [&out](const std::optional<MergeArgument>& arg, Merge token) {
    if (!arg) return;
    out += ".option(Merge.";
    out += merge_token_name(token);
    out += ", ";
    write_merge_argument(out, *arg);
    if (arg->cardinality && token != Merge::kOutV && token != Merge::kInV) {
      out += ", Cardinality.";
      out += error::cardinality_text(*arg->cardinality);
    }
    out += ")";
  };
  option(on_create_, Merge::kOnCreate);
  option(on_match_, Merge::kOnMatch);
  option(out_v_, Merge::kOutV);
  option(in_v_, Merge::kInV);
  out += " [lookup: ";
  // A map that a traversal produces is unknown until the step runs, so no lookup can be named for
  // it.
  out += merge_.dynamic() ? std::string_view("dynamic") : lookup_name(merge_.map);
  out += "]";
}

std::vector<const ChildTraversal*> MergeStep::child_traversals() const {
  std::vector<const ChildTraversal*> out;
  // Absent options become null entries and are skipped below. The addresses are those of the
  // step's own arguments, so the returned pointers are good only while the step lives and its
  // options are not replaced.
  for (const MergeArgument* a : {&merge_, on_create_ ? &*on_create_ : nullptr,
                                 on_match_ ? &*on_match_ : nullptr, out_v_ ? &*out_v_ : nullptr,
                                 in_v_ ? &*in_v_ : nullptr}) {
    if (a != nullptr && a->traversal) out.push_back(a->traversal.get());
  }
  return out;
}

std::vector<ChildTraversal*> MergeStep::mutable_child_traversals() {
  std::vector<ChildTraversal*> out;
  // Same arguments in the same order as the const version. An argument added to the step must be
  // added to both lists.
  for (MergeArgument* a : {&merge_, on_create_ ? &*on_create_ : nullptr,
                           on_match_ ? &*on_match_ : nullptr, out_v_ ? &*out_v_ : nullptr,
                           in_v_ ? &*in_v_ : nullptr}) {
    if (a != nullptr && a->traversal) out.push_back(a->traversal.get());
  }
  return out;
}

std::vector<ShortString> MergeStep::created_labels() const {
  // With a traversal as the main map nothing is reported, since its label is known only after it
  // has run.
  if (merge_.dynamic() || !merge_.map.label) return {};
  return {*merge_.map.label};
}

Result<TraverserBatch> MergeStep::mutate(TraversalContext& ctx, TraverserBatch input) const {
  // A stored error is raised even when no traverser arrives, so this test has to stay ahead of the
  // empty-input return.
  if (std::optional<MergeMapError> e = first_pending()) return fail(e->to_error());
  if (input.empty() && !starts_traversal_) return input;
  // A step that starts the traversal has no incoming traverser, so its child traversals run on the
  // placeholder. Otherwise `t` refers into `input`, which must therefore stay unchanged until the
  // merge is done.
  const Traverser start = input.empty() ? placeholder_traverser(ctx) : Traverser{};
  const Traverser& t = input.empty() ? start : input.front();

  if (merge_.dynamic()) {
    KW_ASSIGN_OR_RETURN(std::optional<MergeMap> map,
                        evaluate_merge_traversal(ctx, merge_, t, kind_, MergeMapRole::kMain));
    // The main map is required, so getting none is an error. For onCreate and onMatch the same
    // result merely means that there is nothing to add.
    if (!map) {
      return fail(error::make_error(error::TraverserError::InvalidMergeMap{
          std::string(merge_step_name(kind_)), "the merge() map",
          std::string(merge_step_name(kind_)) + "() traversal produced no map"}));
    }
    return kind_ == MergeKind::kVertex ? merge_vertex(ctx, t, input, *map)
                                       : merge_edge(ctx, t, input, *map);
  }
  return kind_ == MergeKind::kVertex ? merge_vertex(ctx, t, input, merge_.map)
                                     : merge_edge(ctx, t, input, merge_.map);
}

Result<TraverserBatch> MergeStep::pass_matches(TraversalContext& ctx, const TraverserBatch& given,
                                               const std::vector<ElementRef>& matches) const {
  // Each match becomes a traverser of its own: three fitting vertices give three results, in the
  // order the search found them.
  TraverserBatch out;
  out.reserve(matches.size());
  for (const ElementRef ref : matches) {
    TraverserValue v = kind_ == MergeKind::kVertex ? TraverserValue::vertex(graph::to_vertex_ref(ref))
                                                   : TraverserValue::edge(graph::to_edge_ref(ref));
    // The traverser is built before the option is resolved, because an onMatch traversal runs on
    // the matched element and not on the incoming traverser.
    Traverser found = created_traverser(ctx, given, std::move(v));
    KW_ASSIGN_OR_RETURN(std::optional<MergeMap> update,
                        resolve_merge_option(ctx, on_match_, found, kind_, MergeMapRole::kOnMatch));
    // Reading on_match_ below relies on resolve_merge_option giving a map only when that option is
    // set.
    if (update) {
      KW_TRY(apply_merge_updates(ctx, found.value, update->properties, on_match_->cardinality,
                                 merge_step_name(kind_)));
    }
    out.push_back(std::move(found));
  }
  return out;
}

Result<MergeMap> MergeStep::creation_map(TraversalContext& ctx, const Traverser& t,
                                         const MergeMap& map) const {
  // There is no new element yet, so an onCreate traversal runs on the incoming traverser, unlike
  // onMatch.
  KW_ASSIGN_OR_RETURN(std::optional<MergeMap> extra,
                      resolve_merge_option(ctx, on_create_, t, kind_, MergeMapRole::kOnCreate));
  if (!extra) return map;
  // A map from a traversal is seen here for the first time, so the check that first_pending makes
  // for two constant maps has to be made here too.
  if (std::optional<MergeMapError> e = check_merge_override(kind_, map, *extra)) {
    return fail(e->to_error());
  }
  return merge_creation_map(map, *extra);
}

Result<TraverserBatch> MergeStep::merge_vertex(TraversalContext& ctx, const Traverser& t,
                                               const TraverserBatch& given,
                                               const MergeMap& map) const {
  const std::vector<ElementRef> matches = find_vertex_matches(*ctx.graph, map);
  if (!matches.empty()) return pass_matches(ctx, given, matches);
  // Reached only without a match, so an onCreate traversal does not run when a fitting vertex
  // exists.
  KW_ASSIGN_OR_RETURN(const MergeMap creation, creation_map(ctx, t, map));
  // Must come before create_vertex, so that a refused cardinality leaves no new vertex behind. It
  // covers the entries of both maps, since they are combined by now.
  KW_TRY(check_vertex_cardinalities(creation));
  CreatedElementSpec spec;
  spec.properties = properties_of(creation);
  spec.id = creation.id;
  // The list holds one label at most, and stays empty when the combined map names none.
  graph::LabelList labels;
  if (creation.label) labels.push_back(*creation.label);
  return create_vertex(ctx, given, spec, std::move(labels));
}

Result<TraverserBatch> MergeStep::merge_edge(TraversalContext& ctx, const Traverser& t,
                                             const TraverserBatch& given,
                                             const MergeMap& map) const {
  // One end of the edge for this call: by id, or through the option that
  // stands for its placeholder.
  auto resolve_end = [&](const MergeEndpoint& end, bool out) -> Result<EndResolution> {
    const graph::TraversalGraph& g = *ctx.graph;
    switch (end.state) {
      case MergeEndpoint::State::kAbsent:
        return EndResolution{};
      case MergeEndpoint::State::kId:
        return by_id(g, end.id);
      case MergeEndpoint::State::kPlaceholder:
        break;
    }
    // Only a placeholder gets this far. Without its option the call fails even if a fitting edge
    // exists, because the ends are resolved before the search.
    const std::optional<MergeArgument>& option = out ? out_v_ : in_v_;
    const std::string token(out ? "outV" : "inV");
    if (!option) {
      return fail(unresolved(out, std::string(out ? "Out" : "In") +
                                      " Vertex not specified: the map names Merge." + token +
                                      " but there is no option(Merge." + token + ", ..)"));
    }
    std::string shown;
    write_merge_argument(shown, *option);
    // A constant option map goes through the same search as merge_v, but here exactly one vertex
    // must fit. With none there is no end to use, and with two the choice would be arbitrary.
    if (!option->dynamic()) {
      const std::vector<ElementRef> found = find_vertex_matches(g, option->map);
      if (found.empty()) {
        return fail(unresolved(out, "Vertex id could not be resolved from mergeE: option(Merge." +
                                        token + ", " + shown + ") matched no vertex"));
      }
      if (found.size() > 1) {
        return fail(unresolved(out, "option(Merge." + token + ", " + shown + ") matched " +
                                        std::to_string(found.size()) +
                                        " vertices; it must identify exactly one vertex"));
      }
      EndResolution r;
      r.state = EndResolution::State::kVertex;
      r.vertex = found.front();
      return r;
    }
    KW_ASSIGN_OR_RETURN(std::optional<Traverser> first,
                        child_first_result(ctx, *option->traversal, t));
    if (!first) {
      return fail(unresolved(out, "Vertex id could not be resolved from mergeE: option(Merge." +
                                      token + ", " + shown + ") produced no vertex"));
    }
    // A vertex is taken as it is, without the liveness test that by_id makes. The edge search
    // tests it before walking its edges.
    if (const value::VertexRef* v = first->value.as_vertex()) {
      EndResolution r;
      r.state = EndResolution::State::kVertex;
      r.vertex = graph::to_element_ref(*v);
      return r;
    }
    KW_ASSIGN_OR_RETURN(const Value plain, graph::resolve_plain_value(g, first->value));
    std::optional<ShortString> id;
    // A vertex may also come as a plain record, whose "id" member then names it. A record without
    // that member leaves `id` empty and ends in the error below.
    if (const value::PropertyMap* record = plain.as_vertex()) {
      if (const Value* v = record->find("id")) id = merge_id_from_value(*v);
    } else {
      id = merge_id_from_value(plain);
    }
    if (!id) {
      return fail(unresolved(out, "option(Merge." + token + ", ..) must yield a vertex or a vertex id, got " +
                                      std::string(value::value_type_name(plain))));
    }
    // An id that names nothing gives kMissing and no error yet, just like an id written directly
    // in the map.
    return by_id(g, *id);
  };

  // The out end is resolved first, so when both ends fail, the out end's error is the one
  // reported.
  KW_ASSIGN_OR_RETURN(const EndResolution out_end, resolve_end(map.out, true));
  KW_ASSIGN_OR_RETURN(const EndResolution in_end, resolve_end(map.in, false));

  const graph::TraversalGraph& g = *ctx.graph;
  std::vector<ElementRef> matches;
  // No edge can hang on a vertex that does not exist, so the search is skipped. Creation is still
  // entered and must fail, at the latest in require_end, but errors from the onCreate map come
  // first.
  const bool missing = out_end.state == EndResolution::State::kMissing ||
                       in_end.state == EndResolution::State::kMissing;
  if (!missing) {
    std::optional<ElementRef> o;
    std::optional<ElementRef> i;
    if (out_end.state == EndResolution::State::kVertex) o = out_end.vertex;
    if (in_end.state == EndResolution::State::kVertex) i = in_end.vertex;
    auto consider = [&](ElementRef ref) {
      if (edge_fits(g, ref, map, o, i)) matches.push_back(ref);
    };
    // One end is enough to start from. If both are named, only the out vertex's edges are walked
    // and edge_fits compares their targets: of three out-edges with one leading to the in vertex,
    // at most that one matches.
    if (o) {
      if (g.vertex_live(*o)) {
        for (const graph::AdjacentEdge& a : g.out_edges(*o)) consider(a.edge());
      }
    } else if (i) {
      if (g.vertex_live(*i)) {
        for (const graph::AdjacentEdge& a : g.in_edges(*i)) consider(a.edge());
      }
    } else if (map.id) {
      if (std::optional<ElementRef> ref = g.edge_by_id(*map.id)) consider(*ref);
    } else if (map.label) {
      graph::LabelMembers members = g.edges_with_label(*map.label);
      while (std::optional<ElementRef> ref = members.next()) consider(*ref);
    } else {
      for (const ElementRef ref : g.edges()) consider(ref);
    }
  }

  if (!matches.empty()) return pass_matches(ctx, given, matches);
  KW_ASSIGN_OR_RETURN(const MergeMap creation, creation_map(ctx, t, map));
  EndResolution out_final = out_end;
  EndResolution in_final = in_end;
  // The test is on the main map, not the creation map. An end it names keeps the vertex already
  // found, so its option traversal is not run twice, and only a missing end is taken from what
  // onCreate added. If that names none either, require_end fails.
  if (map.out.absent()) {
    KW_ASSIGN_OR_RETURN(out_final, resolve_end(creation.out, true));
  }
  if (map.in.absent()) {
    KW_ASSIGN_OR_RETURN(in_final, resolve_end(creation.in, false));
  }
  KW_ASSIGN_OR_RETURN(const ElementRef source, require_end(out_final, true));
  KW_ASSIGN_OR_RETURN(const ElementRef target, require_end(in_final, false));
  // Write access is requested only once both ends are known, so a call that finds an edge and has
  // no onMatch writes never asks for it.
  KW_ASSIGN_OR_RETURN(graph::TraversalGraph * w, ctx.graph_mut());
  KW_ASSIGN_OR_RETURN(const ElementRef ref, w->add_edge(creation.id, creation.label, source, target,
                                                        properties_of(creation)));
  TraverserBatch result;
  result.push_back(created_traverser(ctx, given, TraverserValue::edge(graph::to_edge_ref(ref))));
  return result;
}

// ---- building ---------------------------------------------------------------------

void push_merge_step(Pipeline& pipeline, MergeKind kind, MergeMapSource source, bool root) {
  // Has to be read before the step is appended, since the pipeline is no longer empty afterwards.
  // Only a step built with this set runs on an empty batch.
  const bool starts = root && pipeline.empty();
  MergeArgument arg = build_merge_argument(std::move(source), kind, MergeMapRole::kMain, std::nullopt);
  add_step(pipeline,
           PipelineEntry::make<MutationStep>(
               kind == MergeKind::kVertex ? StepId::kMergeV : StepId::kMergeE,
               std::make_unique<MergeStep>(kind, std::move(arg), starts)),
           "__");
}

void attach_merge_option(Pipeline& pipeline, Merge token, MergeMapSource source,
                         std::optional<Cardinality> cardinality) {
  // The merge step is changed in place and nothing is appended, so a second option directly after
  // the first still finds the same step.
  if (MergeStep* step = merge_step_before(pipeline)) {
    step->accept_merge_option(token, std::move(source), cardinality);
    return;
  }
  // Shown as written; the map is resolved only to show it.
  const MergeArgument shown =
      build_merge_argument(std::move(source), MergeKind::kVertex, MergeMapRole::kMain, std::nullopt);
  std::string text = "option(Merge." + std::string(merge_token_name(token)) + ", ";
  write_merge_argument(text, shown);
  text += ")";
  pipeline.push_back(PipelineEntry::make<FlatMapStep>(
      StepId::kOption, std::make_unique<UnattachedOptionStep>(std::move(text))));
}

}  // namespace knotwarden::traversal::step
