// The checked writes: every vertex and edge that enters or leaves a graph,
// and every property and label change, goes through these. Each checks its
// arguments, asks the schema, makes the change and, while a unit is open,
// records what rollback and change capture need.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "knotwarden/base/os/pages_ahead.hpp"
#include "knotwarden/base/os/usable_cores.hpp"

#include "knotwarden/graph/internal/graph_errors.hpp"
#include "knotwarden/graph/internal/interior.hpp"
#include "knotwarden/graph/internal/on_threads.hpp"
#include "knotwarden/graph/internal/property_ops.hpp"
#include "knotwarden/graph/internal/schema_checks.hpp"
#include "knotwarden/graph/label_rules.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {

namespace {
bool table_exhausted(std::size_t size, std::uint32_t free_head) {
  return free_head == kNoSlot && size >= kNoSlot;
}

// The most labels a run's texts may hold for its edges to go in on several
// threads: each thread keeps a word per label.
constexpr std::size_t kMostLabelsTogether = 4096;

// The decimal text of a number that a run draws after another: counting in
// the text costs a digit or two where formatting the number costs a pass
// of divisions.
class CountingText {
 public:
  std::uint64_t number() const { return number_; }
  std::string_view text() const { return {buf_ + sizeof buf_ - len_, len_}; }
  void set(std::uint64_t n) {
    const auto [end, ec] = std::to_chars(buf_, buf_ + sizeof buf_, n);
    (void)ec;
    len_ = static_cast<std::size_t>(end - buf_);
    std::memmove(buf_ + sizeof buf_ - len_, buf_, len_);
    number_ = n;
  }
  // Not past the largest 64-bit number (its caller stops there).
  void increment() {
    ++number_;
    std::size_t i = sizeof buf_;
    while (i > sizeof buf_ - len_ && buf_[i - 1] == '9') buf_[--i] = '0';
    if (i == sizeof buf_ - len_) {
      buf_[sizeof buf_ - ++len_] = '1';
    } else {
      ++buf_[i - 1];
    }
  }

 private:
  std::uint64_t number_ = 0;
  std::size_t len_ = 0;
  char buf_[24] = {};
};

}  // namespace

Result<ElementRef> TraversalGraph::add_vertex(std::optional<ShortString> id, LabelList labels,
                                              PropertyMap properties) {
  KW_ASSIGN_OR_RETURN(labels, normalize_labels(std::move(labels)));
  KW_TRY(check_property_values(properties));
  {
    SharedGuard g(schema_->lock);
    KW_TRY(internal::check_new_vertex_against_schema(schema_->schema, labels, properties));
  }
  encode_new_properties(ElementKind::kVertex, labels, properties);
  if (table_exhausted(vertices_.size(), free_vertex_head_)) {
    return fail(internal::resource_limit("vertex insertion", "vertex slots", kNoSlot - 1,
                                         std::nullopt));
  }
  ShortString vid;
  const std::uint64_t seq_before = vertex_seq_;
  bool indexed = false;
  std::uint64_t id_hash = 0;
  std::uint32_t id_slot = kNoSlot;
  if (id) {
    const auto n = parse_sequence_number(*id);
    // A number above the ceiling is no live id (a drawn id was checked by
    // its draw). Any other id is checked by the index's insert, under the
    // slot the vertex is about to take: one probe of the table, not a
    // lookup that misses and then an insert.
    if (!(n && *n > vertex_id_ceiling_)) {
      id_slot = free_vertex_head_ != kNoSlot ? free_vertex_head_ : static_cast<std::uint32_t>(vertices_.size());
      const std::string_view text = id->view();
      id_hash = internal::IdIndex::hash(text);
      if (vertex_ids_.find_or_append(id_hash, id_slot, [&](std::uint32_t s) {
            return vertices_[s].record->id.view() == text;
          }) != internal::IdIndex::kNone) {
        return fail(internal::vertex_id_taken(*id));
      }
      indexed = true;
    }
    if (n && *n > vertex_seq_) vertex_seq_ = *n;
    vid = std::move(*id);
  } else {
    KW_ASSIGN_OR_RETURN(vid, next_vertex_auto_id());
  }
  std::uint32_t slot = kNoSlot;
  try {
    make_undo_room();
    slot = take_vertex_slot(kNoSlot);
  } catch (...) {
    give_back_refused_id(vertex_ids_, indexed, id_hash, id_slot, vertex_seq_, seq_before);
    throw;
  }
  ElementRef ref;
  try {
    ref = place_vertex(slot, vid, std::move(labels), std::move(properties), kNoSlot, nullptr, false, indexed);
  } catch (...) {
    // Refused before the slot changed: it goes back to the free list, and
    // the id that went in under it goes again.
    give_back_vertex_slot(slot);
    give_back_refused_id(vertex_ids_, indexed, id_hash, id_slot, vertex_seq_, seq_before);
    throw;
  }
  record_added<undo::VertexAdded>(ref.slot, seq_before);
  return ref;
}

Result<ElementRef> TraversalGraph::add_edge(std::optional<ShortString> id,
                                            std::optional<ShortString> label, ElementRef out,
                                            ElementRef in, PropertyMap properties) {
  return add_edge_checked(std::move(id), std::move(label), out, in, std::move(properties), false);
}

Result<ElementRef> TraversalGraph::add_edge_with_free_id(ShortString id, std::optional<ShortString> label,
                                                         ElementRef out, ElementRef in,
                                                         PropertyMap properties) {
  return add_edge_checked(std::move(id), std::move(label), out, in, std::move(properties), true);
}

Result<ElementRef> TraversalGraph::add_edge_with_number(std::optional<ShortString> id, bool id_free,
                                                        std::optional<ShortString> label, ElementRef out,
                                                        ElementRef in, EdgeNumber number,
                                                        std::optional<std::uint64_t> id_number,
                                                        EdgeLabelId label_id) {
  NumberedEdge edge{std::move(id), std::move(label), out, in, number, id_number.value_or(0), id_number.has_value(),
                    id_free, label_id};
  return add_edge_with_number(edge);
}

Result<ElementRef> TraversalGraph::add_edge_with_number(NumberedEdge& edge) {
  bool without_map = false;
  {
    SharedGuard g(schema_->lock);
    without_map = takes_edge_numbers_without_map();
  }
  if (!without_map) {
    PropertyMap properties(1);
    properties.insert(*edge.number.key, Value::number(edge.number.number));
    return add_edge_checked(std::move(edge.id), std::move(edge.label), edge.out, edge.in, std::move(properties),
                            edge.id_free);
  }
  if (!holds_back_adds()) {
    if (edge.out.slot < adjacency_.size()) __builtin_prefetch(&adjacency_[edge.out.slot], 1);
    if (edge.in.slot < adjacency_.size()) __builtin_prefetch(&adjacency_[edge.in.slot], 1);
  }
  KW_TRY(check_new_edge_arguments(edge.out, edge.in, PropertyMap()));
  KW_TRY(check_property_value(edge.number.key->view(), Value::number(edge.number.number)));
  return place_new_edge(std::move(edge.id), std::move(edge.label), edge.out, edge.in, PropertyMap(), edge.id_free,
                        edge.number, edge.id_number_known ? &edge.id_number : nullptr, edge.label_id);
}

Result<ElementRef> TraversalGraph::add_edge_checked(std::optional<ShortString> id,
                                                    std::optional<ShortString> label, ElementRef out,
                                                    ElementRef in, PropertyMap properties, bool id_free) {
  // In a unit the endpoints' adjacency headers are written at the end (an
  // add outside a unit, or in a bulk unit, holds its entries back), and
  // each is a cache miss in a large graph: start both loads now, beside the
  // misses of the liveness checks below, instead of one after another.
  if (!holds_back_adds()) {
    if (out.slot < adjacency_.size()) __builtin_prefetch(&adjacency_[out.slot], 1);
    if (in.slot < adjacency_.size()) __builtin_prefetch(&adjacency_[in.slot], 1);
  }
  KW_TRY(check_new_edge_arguments(out, in, properties));
  {
    SharedGuard g(schema_->lock);
    KW_TRY(check_new_edge_schema(label, out, in, properties));
  }
  return place_new_edge(std::move(id), std::move(label), out, in, std::move(properties), id_free);
}

Status TraversalGraph::add_vertices(std::span<NewVertex> vertices, unsigned threads, std::span<ElementRef> refs,
                                    std::size_t& added) {
  added = 0;
  if (vertices.empty()) return {};
  // The room the one-by-one adds would grow to, made once: the tables
  // double at least, so that a loader handing in many runs does not grow
  // them by each run. The vertex tables remap their pages to grow, but the
  // id index builds its hash table again each time, and doubling does that
  // about once per id in all where growing by half did it twice.
  if (free_vertex_head_ == kNoSlot && vertices_.size() + vertices.size() < kNoSlot) {
    try {
      grow_vertex_tables_for(vertices.size());
    } catch (const std::bad_alloc&) {
      // The tables grow as the adds fill them.
    } catch (const std::length_error&) {
    }
  }
  added = place_vertices_together(vertices, threads, refs);
  for (std::size_t i = added; i < vertices.size(); ++i) {
    NewVertex& v = vertices[i];
    KW_ASSIGN_OR_RETURN(const ElementRef ref, add_vertex(v.id, std::move(v.labels), std::move(v.properties)));
    if (!refs.empty()) refs[i] = ref;
    ++added;
  }
  return {};
}

std::size_t TraversalGraph::place_vertices_together(std::span<NewVertex> vertices, unsigned threads,
                                                    std::span<ElementRef> refs) {
  const std::size_t total = vertices.size();
  constexpr std::size_t kLeastPerThread = std::size_t{1} << 13;
  if (threads == 0) threads = std::min<std::size_t>(std::min(base::os::usable_cores(), 16u), total / kLeastPerThread);
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, total));
  {
    SharedGuard g(schema_->lock);
    if (schema_->schema.mode != SchemaMode::kNone) return 0;
  }
  // What the one-by-one adds would place into new slots at the table's
  // end with nothing asked of a schema, a rule or a freeze; anything else
  // goes in one by one.
  // The tables have their room (add_vertices made it): nothing below
  // fails for want of memory once the index takes the first id.
  const auto room = [&](const auto& table) { return table.capacity() - table.size() >= total; };
  if (threads < 2 || !compression_.empty() || free_vertex_head_ != kNoSlot || frozen_ != nullptr ||
      vertices_.size() + total >= kNoSlot || adjacency_.size() != vertices_.size() || !room(vertices_) ||
      !room(adjacency_) || vertex_state_.capacity() < vertices_.size() + total ||
      live_at_stamp_one_.capacity() * 64 < vertices_.size() + total ||
      !vertex_ids_.has_room_for(total)) {
    return 0;
  }
  const auto range = [&](unsigned t) {
    return std::pair<std::size_t, std::size_t>{total * t / threads, total * (t + 1) / threads};
  };

  // First every vertex is checked as its add would check it (but for its
  // id), and its id hashed and read as a number; the first that fails ends
  // the stretch, and the one-by-one adds take it from there.
  struct IdFacts {
    std::uint64_t hash = 0;
    std::uint64_t number = 0;
    bool is_number = false;
  };
  std::vector<IdFacts> facts;
  try {
    facts.resize(total);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  std::vector<std::size_t> stops(threads, 0);
  internal::on_threads(threads, [&](unsigned t) {
    const auto [lo, hi] = range(t);
    std::size_t i = lo;
    try {
      for (; i < hi; ++i) {
        NewVertex& v = vertices[i];
        if (!v.labels.empty()) {
          Result<LabelList> labels = normalize_labels(v.labels);
          if (!labels) break;
          v.labels = std::move(*labels);
        }
        if (!check_property_values(v.properties).has_value()) break;
        IdFacts& f = facts[i];
        f.hash = internal::IdIndex::hash(v.id.view());
        if (const std::optional<std::uint64_t> n = parse_sequence_number(v.id.view())) {
          f.number = *n;
          f.is_number = true;
        }
      }
    } catch (...) {
      // A refusal's error is made only to be dropped here; out of memory
      // for it, the vertex is left to the one-by-one adds.
    }
    stops[t] = i;
  });
  std::size_t good = total;
  for (unsigned t = 0; t < threads; ++t) {
    if (stops[t] < range(t).second) {
      good = stops[t];
      break;
    }
  }
  if (good == 0) return 0;

  // Then the ids go into the index in order, on this thread: an id that
  // may be taken (one that is not a number above every number an id has
  // denoted) is looked for among the live ones and those of the stretch
  // before it, and one found ends the stretch there. The places of the
  // ids a few ahead are loaded meanwhile.
  const auto first_slot = static_cast<std::uint32_t>(vertices_.size());
  const std::uint64_t seq_before = vertex_seq_;
  std::uint64_t seq = vertex_seq_;
  std::uint64_t ceiling = vertex_id_ceiling_;
  const auto id_of = [&](std::uint32_t s) -> std::string_view {
    return s >= first_slot ? vertices[s - first_slot].id.view() : vertices_[s].record->id.view();
  };
  const std::uint32_t first_pos = static_cast<std::uint32_t>(vertex_ids_.size());
  constexpr std::size_t kAhead = 16;
  std::size_t placed = 0;
  for (; placed < good; ++placed) {
    if (placed + kAhead < good) vertex_ids_.prefetch(facts[placed + kAhead].hash);
    const IdFacts& f = facts[placed];
    const bool above = f.is_number && f.number > ceiling;
    const auto slot = static_cast<std::uint32_t>(first_slot + placed);
    if (above) {
      vertex_ids_.append(f.hash, slot);
    } else {
      // The check is the insert itself: one probe, which leaves the table
      // as it was where the id is taken.
      const std::string_view id = vertices[placed].id.view();
      if (vertex_ids_.find_or_append(f.hash, slot, [&](std::uint32_t s) { return id_of(s) == id; }) !=
          internal::IdIndex::kNone) {
        break;
      }
    }
    if (f.is_number) {
      seq = std::max(seq, f.number);
      ceiling = std::max(ceiling, f.number);
    }
  }
  good = placed;
  if (good == 0) return 0;

  // The slots, their states and their adjacency, made at once; then each
  // thread fills its records, which nothing else shares.
  vertices_.resize_in_parts(vertices_.size() + good, threads, [&](std::size_t, const auto& make) {
    internal::on_threads(threads, [&](unsigned t) { make(t); });
  });
  if (vertex_state_.size() < vertices_.size()) vertex_state_.resize(vertices_.size(), 1u);
  adjacency_.resize(vertices_.size());
  internal::on_threads(threads, [&](unsigned t) {
    const auto [lo, hi] = range(t);
    for (std::size_t i = lo; i < std::min(hi, good); ++i) {
      NewVertex& v = vertices[i];
      vertices_[first_slot + i].record.emplace(VertexRecord{std::move(v.labels), std::move(v.properties),
                                                            std::move(v.id), static_cast<std::uint32_t>(first_pos + i)});
    }
  });

  // What the adds count and list, in slot order.
  ++record_epochs_[0];
  live_vertices_ += good;
  stats_.vertex_count += good;
  vertex_seq_ = seq;
  vertex_id_ceiling_ = ceiling;
  std::uint64_t undo_seq = seq_before;
  for (std::size_t i = 0; i < good; ++i) {
    const auto slot = static_cast<std::uint32_t>(first_slot + i);
    const std::uint32_t stamp = vertex_stamp(slot);
    set_vertex_state(slot, live_state(stamp));
    const ElementRef ref{slot, stamp};
    if (!refs.empty()) refs[i] = ref;
    const VertexRecord& rec = *vertices_[slot].record;
    if (!rec.labels.empty()) {
      for (const auto& l : rec.labels) stats_.vertex_labels.increment(l);
      stats_.primary_vertex_labels.increment(rec.labels.front());
      for (std::size_t k = 0; k < rec.labels.size(); ++k) {
        // Normalized labels do not repeat: every one is new to its set.
        vertex_labels_.find_or_insert(rec.labels[k], [] { return internal::LabelSet(); }).append_new(ref);
      }
    }
    record_added<undo::VertexAdded>(slot, undo_seq);
    if (facts[i].is_number) undo_seq = std::max(undo_seq, facts[i].number);
  }
  vertices_placed_together_ += good;
  return good;
}

Status TraversalGraph::add_id_less_edges(std::span<IdLessEdge> edges, const IdLessEdgeTexts& texts) {
  const std::span<IdLessEdge> runs[] = {edges};
  return add_id_less_edges(runs, texts, 0);
}

Status TraversalGraph::add_id_less_edges(std::span<const std::span<IdLessEdge>> runs, const IdLessEdgeTexts& texts,
                                         unsigned threads) {
  // The liveness words of endpoints some edges ahead: a run's endpoints
  // are spread over the whole vertex table.
  constexpr std::size_t kAhead = 8;
  SharedGuard g(schema_->lock);
  const bool without_map = takes_edge_numbers_without_map();
  std::size_t skip = place_edges_together(runs, texts, threads);
  std::size_t rest = 0;
  for (const std::span<IdLessEdge> run : runs) rest += run.size();
  rest -= skip;
  // Once the sequence stands at or above every number an edge id denotes
  // (the ceiling), each draw is the next number and free: no live id
  // denotes a number above the ceiling, and each add raises the ceiling to
  // its own. Such draws count on in decimal text and hand the index the
  // number, instead of formatting, probing and parsing each id; anything
  // else (a taken number ahead, the sequence's end, a full table) goes
  // through place_new_edge's own draw and errors.
  CountingText next;
  // A long run into a table without vacant slots fills its room from the
  // end: the room is made for the whole run at once (as the run would grow
  // it) and its pages backed ahead of the adds.
  base::os::PagesAhead pages;
  if (rest > 0 && free_edge_head_ == kNoSlot && edges_.size() + rest < kNoSlot) {
    try {
      // A load that goes in as many runs (a budget measuring between them)
      // grows the table by half at least, not by each run's edges.
      if (edges_.capacity() - edges_.size() < rest) {
        reserve(0, std::max(rest, edges_.capacity() / 2));
      }
      pages = base::os::PagesAhead(edges_.data() + edges_.size(), rest * sizeof(EdgeRecord));
    } catch (const std::bad_alloc&) {
      // The table grows as the run fills it.
    }
  }
  for (std::span<IdLessEdge> edges : runs) {
    if (skip >= edges.size()) {
      skip -= edges.size();
      continue;
    }
    edges = edges.subspan(skip);
    skip = 0;
    for (std::size_t i = 0; i < edges.size(); ++i) {
      if (i + kAhead < edges.size()) {
        prefetch_vertex_live(edges[i + kAhead].out);
        prefetch_vertex_live(edges[i + kAhead].in);
      }
      IdLessEdge& e = edges[i];
      std::optional<ShortString> label;
      if (e.label != 0) label = texts.labels[e.label - 1];
      EdgeNumber number;
      if (e.number_key != 0) {
        const ShortString& key = texts.keys[e.number_key - 1];
        if (without_map) {
          number = {&key, e.number()};
        } else {
          // The schema (or a rule) reads the map on the way in.
          e.properties = PropertyMap(1);
          e.properties.insert(key, Value::number(e.number()));
        }
      }
      KW_TRY(check_new_edge_arguments(e.out, e.in, e.properties));
      if (number.key != nullptr) KW_TRY(check_property_value(number.key->view(), Value::number(number.number)));
      KW_TRY(check_new_edge_schema(label, e.out, e.in, e.properties));
      const bool counted = edge_seq_ >= edge_id_ceiling_ && edge_seq_ != ~std::uint64_t{0} &&
                           !table_exhausted(edges_.size(), free_edge_head_);
      if (!counted) {
        KW_TRY(place_new_edge(std::nullopt, std::move(label), e.out, e.in, std::move(e.properties), false, number));
        continue;
      }
      if (next.number() != edge_seq_ + 1) next.set(edge_seq_ + 1);
      const std::uint64_t seq_before = edge_seq_;
      edge_seq_ = edge_drawn_ = next.number();
      EdgeIdFacts facts;
      facts.free = true;
      facts.parsed = true;
      facts.number = next.number();
      place_checked_edge(ShortString(next.text()), std::move(label), e.out, e.in, std::move(e.properties), facts,
                         seq_before, number);
      if (next.number() != ~std::uint64_t{0}) next.increment();
    }
  }
  return {};
}

namespace {
// Calls add(edge) for each edge of `runs` after the first `skip` (those a
// stretch placed), in order, until one fails, loading the liveness of the
// ends a few edges ahead: a run's ends are spread over the whole vertex
// table.
template <typename Edge, typename Add>
Status add_each_after(const TraversalGraph& graph, std::span<const std::span<Edge>> runs, std::size_t skip,
                      Add&& add) {
  constexpr std::size_t kAhead = 8;
  for (std::span<Edge> edges : runs) {
    if (skip >= edges.size()) {
      skip -= edges.size();
      continue;
    }
    edges = edges.subspan(skip);
    skip = 0;
    for (std::size_t i = 0; i < edges.size(); ++i) {
      if (i + kAhead < edges.size()) {
        graph.prefetch_vertex_live(edges[i + kAhead].edge.out);
        graph.prefetch_vertex_live(edges[i + kAhead].edge.in);
      }
      KW_TRY(add(edges[i]));
    }
  }
  return {};
}

// add_edge(id, ...) of one such edge, its number, where it has one, as
// its only property; its id, label and map moved from.
Result<ElementRef> add_given_edge(TraversalGraph& graph, GivenIdEdge& f, const IdLessEdgeTexts& texts) {
  IdLessEdge& e = f.edge;
  std::optional<ShortString> label;
  if (e.label != 0) label = texts.labels[e.label - 1];
  PropertyMap properties = std::move(e.properties);
  if (e.number_key != 0) {
    properties = PropertyMap(1);
    properties.insert(texts.keys[e.number_key - 1], Value::number(e.number()));
  }
  return graph.add_edge(std::move(f.id), std::move(label), e.out, e.in, std::move(properties));
}
}  // namespace

void TraversalGraph::add_edge_records_with_free_ids(std::span<const std::span<FreeIdEdge>> runs,
                                                    const IdLessEdgeTexts& texts, unsigned threads) {
  const std::size_t skip = place_edges_together(runs, texts, threads);
  (void)add_each_after(*this, runs, skip, [&](FreeIdEdge& f) -> Status {
    IdLessEdge& e = f.edge;
    std::optional<ShortString> label;
    if (e.label != 0) label = texts.labels[e.label - 1];
    EdgeNumber number;
    if (e.number_key != 0) number = {&texts.keys[e.number_key - 1], e.number()};
    (void)add_edge_record_with_free_id(std::move(f.id), std::move(label), std::move(e.properties), e.out, e.in,
                                       f.id_is_number ? std::optional<std::uint64_t>(f.id_number) : std::nullopt,
                                       number);
    return {};
  });
}

std::size_t TraversalGraph::add_edge_records_together(std::span<const std::span<FreeIdEdge>> runs,
                                                     const IdLessEdgeTexts& texts, unsigned threads) {
  if (depth_ > 0) return 0;
  return place_edges_together(runs, texts, threads);
}

Status TraversalGraph::add_edges_with_ids(std::span<const std::span<GivenIdEdge>> runs, const IdLessEdgeTexts& texts,
                                          unsigned threads) {
  const std::size_t skip = place_edges_together(runs, texts, threads);
  return add_each_after(*this, runs, skip, [&](GivenIdEdge& f) -> Status {
    KW_TRY(add_given_edge(*this, f, texts));
    return {};
  });
}

Status TraversalGraph::add_edges_with_ids(std::span<GivenIdEdge> edges, const IdLessEdgeTexts& texts,
                                          unsigned threads,
                                          const std::function<Status(std::size_t, ElementRef)>& taken) {
  constexpr std::size_t kAhead = 8;
  std::size_t at = 0;
  bool together = true;
  while (at < edges.size()) {
    std::size_t one_by_one_to = edges.size();
    if (together) {
      const std::span<GivenIdEdge> rest = edges.subspan(at);
      const std::span<GivenIdEdge> runs[] = {rest};
      const std::size_t placed = place_edges_together(std::span<const std::span<GivenIdEdge>>(runs), texts, threads);
      at += placed;
      if (at == edges.size()) break;
      // The edge the stretch stopped at goes in alone; the stretch is tried
      // again after it only where this one placed a quarter of its edges,
      // so that what is surveyed stays within a few times what is placed.
      together = placed > 0 && placed >= rest.size() / 4;
      if (together) one_by_one_to = at + 1;
    }
    for (; at < one_by_one_to; ++at) {
      if (at + kAhead < edges.size()) {
        prefetch_vertex_live(edges[at + kAhead].edge.out);
        prefetch_vertex_live(edges[at + kAhead].edge.in);
      }
      const ShortString id = edges[at].id;
      Result<ElementRef> added = add_given_edge(*this, edges[at], texts);
      if (added.has_value()) continue;
      const std::optional<ElementRef> holder = edge_by_id(id.view());
      if (!holder) return fail(std::move(added).error());
      KW_TRY(taken(at, *holder));
    }
  }
  return {};
}

namespace {
IdLessEdge& bare_edge(IdLessEdge& e) { return e; }
const IdLessEdge& bare_edge(const IdLessEdge& e) { return e; }
IdLessEdge& bare_edge(FreeIdEdge& e) { return e.edge; }
const IdLessEdge& bare_edge(const FreeIdEdge& e) { return e.edge; }
IdLessEdge& bare_edge(GivenIdEdge& e) { return e.edge; }
const IdLessEdge& bare_edge(const GivenIdEdge& e) { return e.edge; }
}  // namespace

template <typename Edge>
std::size_t TraversalGraph::place_edges_together(std::span<const std::span<Edge>> runs, const IdLessEdgeTexts& texts,
                                                 unsigned threads) {
  // Edges with ids vouched free go in as raw records: no sequence drawn or
  // raised, no undo, and their maps kept as the record add keeps them.
  // Edges with ids that may be taken go in as their adds would: each id
  // checked, the sequence raised, undo recorded.
  constexpr bool kRawRecords = std::is_same_v<Edge, FreeIdEdge>;
  constexpr bool kCheckedIds = std::is_same_v<Edge, GivenIdEdge>;
  constexpr bool kOwnIds = kRawRecords || kCheckedIds;
  std::vector<std::size_t> offsets{0};
  offsets.reserve(runs.size() + 1);
  for (const std::span<Edge> run : runs) offsets.push_back(offsets.back() + run.size());
  const std::size_t total = offsets.back();
#ifndef NDEBUG
  // The numbers handed in are checked where checks are cheap to pay for,
  // before anything is placed and whichever road the edges then take, so
  // that every build takes the same road; the one-by-one add throws the
  // same for a wrong one.
  if constexpr (kOwnIds) {
    for (const std::span<Edge> run : runs) {
      for (const Edge& f : run) {
        if (parse_sequence_number(f.id.view()) !=
            (f.id_is_number ? std::optional<std::uint64_t>(f.id_number) : std::nullopt)) {
          throw std::logic_error("an edge id's number said to be known is not its own");
        }
        if constexpr (kCheckedIds) {
          if (f.id_hash != internal::IdIndex::hash(f.id.view())) {
            throw std::logic_error("an edge id's hash said to be known is not its own");
          }
        }
      }
    }
  }
#endif
  // Threads pay for themselves only over long stretches, unless the
  // caller chose their number.
  constexpr std::size_t kLeastPerThread = std::size_t{1} << 15;
  if (threads == 0) threads = std::min<std::size_t>(std::min(base::os::usable_cores(), 16u), total / kLeastPerThread);
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, total));
  // The stretch takes only what the one-by-one adds would place (by
  // counting ids, or with the edges' own) into new slots at the table's
  // end, holding their ids and adjacency back, with nothing asked of a
  // schema, a rule or a freeze; anything else goes in one by one.
  const bool counts_ids = !kOwnIds && edge_seq_ >= edge_id_ceiling_ && edge_seq_ < ~std::uint64_t{0} - total - 1;
  if (threads < 2 || !takes_edge_numbers_without_map() || free_edge_head_ != kNoSlot || frozen_ != nullptr ||
      !interior_->pinned.empty() || !holds_back_adds() || (!kOwnIds && !counts_ids) ||
      edges_.size() + total >= kNoSlot || texts.labels.size() > kMostLabelsTogether) {
    return 0;
  }
  // Calls f(i, edge) for the edges lo..hi in order until it answers false.
  const auto each = [&](std::size_t lo, std::size_t hi, auto&& f) {
    std::size_t r = static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), lo) - offsets.begin()) - 1;
    for (std::size_t i = lo; i < hi && r < runs.size(); ++r) {
      const std::span<Edge> run = runs[r];
      for (const std::size_t end = std::min(hi, offsets[r + 1]); i < end; ++i) {
        if (!f(i, run[i - offsets[r]])) return;
      }
    }
  };
  const auto range = [&](unsigned t) {
    return std::pair<std::size_t, std::size_t>{total * t / threads, total * (t + 1) / threads};
  };
  // Each thread's stretch in turn, the first on this one.
  const auto on_threads = [&](auto&& work) { internal::on_threads(threads, work); };

  // First every edge is checked as its add would check it, and what the
  // placing needs is gathered: the first use and count of each label, and
  // the (key, kind) of each number the compact columns take. An edge that
  // fails or falls outside that shape ends the stretch; the one-by-one
  // adds take it from there (and report its error).
  struct NumberKey {
    ShortString key;
    value::NumberKind kind = value::NumberKind::Int64;
    std::size_t first = 0;
    std::uint8_t code = 0;
  };
  constexpr std::size_t kMostKeys = 16;
  constexpr std::size_t kUnused = ~std::size_t{0};
  struct Survey {
    std::size_t stop = 0;
    std::vector<std::size_t> label_first;
    std::vector<NumberKey> keys;
  };
  std::vector<Survey> surveys(threads);
  for (Survey& s : surveys) s.label_first.assign(texts.labels.size(), kUnused);
  const auto key_of = [](std::vector<NumberKey>& keys, const ShortString& key, value::NumberKind kind,
                         std::size_t at) -> bool {
    for (const NumberKey& k : keys) {
      if (k.kind == kind && k.key.view() == key.view()) return true;
    }
    if (keys.size() >= kMostKeys) return false;
    try {
      keys.push_back({key, kind, at, 0});
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  };
  // Whether edge i is checked as its add would pass it, and noted.
  const auto fits_together = [&](std::size_t i, const IdLessEdge& e, Survey& s) -> bool {
    if (!vertex_live(e.out) || !vertex_live(e.in)) return false;
    if (e.label > texts.labels.size()) return false;
    if (e.number_key != 0) {
      if (e.number_key > texts.keys.size() || !e.properties.empty()) return false;
      const ShortString& key = texts.keys[e.number_key - 1];
      if (!check_property_value(key.view(), Value::number(e.number())).has_value()) return false;
      if (!key_of(s.keys, key, e.number_kind, i)) return false;
    } else if (!e.properties.empty()) {
      if (!check_property_values(e.properties).has_value()) return false;
      const PropertyMap::Entry& only = e.properties.entry_at(0);
      const value::Number* n = e.properties.size() == 1 ? only.value().as_number() : nullptr;
      if (n != nullptr && !key_of(s.keys, only.key(), n->kind, i)) return false;
    }
    return true;
  };
  on_threads([&](unsigned t) {
    const auto [lo, hi] = range(t);
    Survey& s = surveys[t];
    s.stop = hi;
    each(lo, hi, [&](std::size_t i, const Edge& whole) {
      const IdLessEdge& e = bare_edge(whole);
      // A refusal's error is made only to be dropped here; out of memory
      // for it, the edge is left to the one-by-one adds.
      const bool fits = [&]() noexcept {
        try {
          return fits_together(i, e, s);
        } catch (...) {
          return false;
        }
      }();
      if (!fits) {
        s.stop = i;
        return false;
      }
      if (e.label != 0 && s.label_first[e.label - 1] == kUnused) s.label_first[e.label - 1] = i;
      return true;
    });
  });
  std::size_t good = total;
  unsigned surveyed = threads;  // the surveys that cover edges below `good`
  for (unsigned t = 0; t < threads; ++t) {
    if (surveys[t].stop < range(t).second) {
      good = surveys[t].stop;
      surveyed = t + 1;
      break;
    }
  }
  if (good == 0) return 0;

  // Ids that may be taken are checked in order, each by the index's insert
  // under the slot its edge takes (an id a live edge or an earlier edge of
  // the stretch has ends the stretch there, the table as it was), the
  // inserts shared out to the threads by the part of the table each id
  // falls in.
  const std::uint32_t checked_pos = static_cast<std::uint32_t>(edge_ids_.size());
  const auto edge_at = [&](std::size_t i) -> Edge& {
    const std::size_t r =
        static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), i) - offsets.begin()) - 1;
    return runs[r][i - offsets[r]];
  };
  // Takes the checked ids out again (each the last of the order), for a
  // stretch that ends before anything is placed.
  const auto give_back_checked_ids = [&]() -> std::size_t {
    if constexpr (kCheckedIds) {
      const auto first = static_cast<std::uint32_t>(edges_.size());
      for (std::size_t i = good; i-- > 0;) {
        edge_ids_.erase(edge_at(i).id_hash, static_cast<std::uint32_t>(first + i),
                        static_cast<std::uint32_t>(checked_pos + i));
      }
    }
    return 0;
  };
  if constexpr (kCheckedIds) {
    settle_edge_ids();
    const auto first = static_cast<std::uint32_t>(edges_.size());
    const auto id_of = [&](std::uint32_t s) -> std::string_view {
      return s >= first ? edge_at(s - first).id.view() : edges_[s].id.view();
    };
    good = edge_ids_.find_or_append_together(
        good, [&](std::size_t i) { return edge_at(i).id_hash; },
        [&](std::size_t i) { return static_cast<std::uint32_t>(first + i); },
        [&](std::size_t i, std::uint32_t s) { return id_of(s) == edge_at(i).id.view(); }, threads, on_threads);
    if (good == 0) return 0;
  }

  // Labels are interned and numbers coded in the order the one-by-one
  // adds would meet them.
  std::vector<std::pair<std::size_t, std::size_t>> label_order;  // (first use, label number - 1)
  std::vector<NumberKey> keys;
  for (unsigned t = 0; t < surveyed; ++t) {
    for (const NumberKey& k : surveys[t].keys) {
      if (k.first >= good) continue;
      bool known = false;
      for (NumberKey& seen : keys) {
        if (seen.kind == k.kind && seen.key.view() == k.key.view()) {
          seen.first = std::min(seen.first, k.first);
          known = true;
        }
      }
      if (!known) keys.push_back(k);
    }
  }
  // (The ids already checked stand at the end of the index for the edges
  // about to be placed: nothing below may end the stretch.)
  if (keys.size() > kMostKeys) return give_back_checked_ids();
  std::sort(keys.begin(), keys.end(), [](const NumberKey& a, const NumberKey& b) { return a.first < b.first; });
  for (NumberKey& k : keys) {
    k.code = compact_edges_.code_for(k.key, k.kind);
    // A number the columns refuse keeps a map of its own, which the one
    // -by-one adds make.
    if (k.code == 0) return give_back_checked_ids();
  }
  std::vector<EdgeLabelId> label_ids(texts.labels.size(), kNoEdgeLabel);
  for (std::size_t l = 0; l < texts.labels.size(); ++l) {
    std::size_t first = kUnused;
    for (unsigned t = 0; t < surveyed; ++t) first = std::min(first, surveys[t].label_first[l]);
    if (first < good) label_order.emplace_back(first, l);
  }
  std::sort(label_order.begin(), label_order.end());
  for (const auto& [first, l] : label_order) label_ids[l] = intern_edge_label(texts.labels[l].view());

  // The room the one-by-one adds of the whole call would make.
  if (edges_.capacity() - edges_.size() < total) reserve(0, std::max(total, edges_.capacity() / 2));
  const auto first_slot = static_cast<std::uint32_t>(edges_.size());
  edges_.resize_in_parts(edges_.size() + good, threads, [&](std::size_t, const auto& make) {
    on_threads([&](unsigned t) { make(t); });
  });
  if (!keys.empty()) {
    compact_edges_.cover_in_parts(std::size_t{first_slot} + good, edges_.capacity(), threads,
                                  [&](std::size_t, const auto& make) { on_threads([&](unsigned t) { make(t); }); });
  }
  const std::uint32_t first_pos =
      kCheckedIds ? checked_pos : edge_ids_.append_unhashed_run(first_slot, static_cast<std::uint32_t>(good));
  const std::uint64_t seq_before = edge_seq_;

  // Then each thread fills its edges' records, which nothing else shares:
  // no allocation is made here (ids are short texts, maps are moved). Each
  // counts the edges of each of the graph's labels it fills (two texts of
  // the call may name one), by the label's place among those the stretch
  // uses.
  std::vector<EdgeLabelId> used_labels;  // by place
  std::vector<std::uint32_t> place_of_label;  // by the graph's number
  std::vector<std::uint32_t> label_place(texts.labels.size(), kNoSlot);  // by the call's number
  for (const auto& [first, l] : label_order) {
    const EdgeLabelId label = label_ids[l];
    if (label >= place_of_label.size()) place_of_label.resize(std::size_t{label} + 1, kNoSlot);
    if (place_of_label[label] == kNoSlot) {
      place_of_label[label] = static_cast<std::uint32_t>(used_labels.size());
      used_labels.push_back(label);
    }
    label_place[l] = place_of_label[label];
  }
  const std::size_t places = used_labels.size();
  std::vector<std::uint32_t> label_counts(std::size_t{threads} * places, 0);
  std::vector<std::size_t> numbers(threads, 0);
  // The highest number the edges' own ids denote, per thread.
  std::vector<std::uint64_t> ceilings(threads, 0);
  on_threads([&](unsigned t) {
    const auto [lo, hi] = range(t);
    if (lo >= good) return;
    CountingText id;
    if constexpr (!kOwnIds) id.set(seq_before + 1 + lo);
    std::uint64_t ceiling = 0;
    std::size_t placed_numbers = 0;
    const auto code_of = [&](const ShortString& key, value::NumberKind kind) -> std::uint8_t {
      for (const NumberKey& k : keys) {
        if (k.kind == kind && k.key.view() == key.view()) return k.code;
      }
      return 0;
    };
    each(lo, std::min(hi, good), [&](std::size_t i, Edge& whole) {
      IdLessEdge& e = bare_edge(whole);
      const auto slot = static_cast<std::uint32_t>(first_slot + i);
      EdgeRecord& r = edges_[slot];
      if (e.number_key != 0) {
        compact_edges_.put_coded(slot, code_of(texts.keys[e.number_key - 1], e.number_kind), e.number_bits);
        ++placed_numbers;
        // A record add keeps the (empty) map it is handed.
        if constexpr (kRawRecords) r.own_properties = std::move(e.properties);
      } else if (e.properties.size() == 1 && e.properties.entry_at(0).value().as_number() != nullptr) {
        const PropertyMap::Entry& only = e.properties.entry_at(0);
        const value::Number n = *only.value().as_number();
        compact_edges_.put_coded(slot, code_of(only.key(), n.kind), n.bits);
        ++placed_numbers;
        e.properties = PropertyMap();
      } else if (kRawRecords || !e.properties.empty()) {
        r.own_properties = std::move(e.properties);
      }
      if constexpr (kOwnIds) {
        r.id = std::move(whole.id);
        if (whole.id_is_number) ceiling = std::max(ceiling, whole.id_number);
      } else {
        r.id = ShortString(id.text());
        id.increment();
      }
      r.label = e.label != 0 ? label_ids[e.label - 1] : kNoEdgeLabel;
      if (e.label != 0) ++label_counts[std::size_t{t} * places + label_place[e.label - 1]];
      r.source = e.out.slot;
      r.target = e.in.slot;
      r.id_pos = static_cast<std::uint32_t>(first_pos + i);
      return true;
    });
    numbers[t] = placed_numbers;
    ceilings[t] = ceiling;
  });

  // What the adds count and list, in slot order.
  ++record_epochs_[1];
  live_edges_ += good;
  stats_.edge_count += good;
  std::size_t placed_numbers = 0;
  for (const std::size_t n : numbers) placed_numbers += n;
  compact_edges_.count_put(placed_numbers);
  pending_adjacency_.push_run(first_slot, static_cast<std::uint32_t>(good));
  held_back_.set();
  if (places != 0) {
    // Each label's members take the stretch's slots in slot order, as the
    // adds one by one push them: the room is made here, then each thread
    // writes its edges' members from where the threads before it end.
    std::vector<std::uint32_t> label_next(label_counts.size());
    for (std::size_t d = 0; d < places; ++d) {
      const EdgeLabelId label = used_labels[d];
      std::size_t added = 0;
      for (unsigned t = 0; t < threads; ++t) added += label_counts[std::size_t{t} * places + d];
      const auto first = static_cast<std::uint32_t>(make_edge_member_room(label, added));
      std::uint32_t next = first;
      for (unsigned t = 0; t < threads; ++t) {
        label_next[std::size_t{t} * places + d] = next;
        next += label_counts[std::size_t{t} * places + d];
      }
      if (label >= held_back_label_counts_.size()) held_back_label_counts_.resize(std::size_t{label} + 1, 0);
      held_back_label_counts_[label] += added;
    }
    on_threads([&](unsigned t) {
      const auto [lo, hi] = range(t);
      std::uint32_t* const next = label_next.data() + std::size_t{t} * places;
      for (std::size_t i = lo; i < std::min(hi, good); ++i) {
        const auto slot = static_cast<std::uint32_t>(first_slot + i);
        EdgeRecord& r = edges_[slot];
        if (r.label == kNoEdgeLabel) continue;
        const std::uint32_t pos = next[place_of_label[r.label]]++;
        edge_label_members_[r.label][pos] = slot;
        r.label_pos = pos;
      }
    });
  }
  if constexpr (kRawRecords) {
    for (const std::uint64_t c : ceilings) edge_id_ceiling_ = std::max(edge_id_ceiling_, c);
  } else if constexpr (kCheckedIds) {
    for (const std::uint64_t c : ceilings) {
      edge_id_ceiling_ = std::max(edge_id_ceiling_, c);
      edge_seq_ = std::max(edge_seq_, c);
    }
    record_added_edge_run(first_slot, static_cast<std::uint32_t>(good), seq_before);
  } else {
    edge_seq_ = edge_drawn_ = seq_before + good;
    edge_id_ceiling_ = std::max(edge_id_ceiling_, edge_seq_);
    record_added_edge_run(first_slot, static_cast<std::uint32_t>(good), seq_before);
  }
  edges_placed_together_ += good;
  return good;
}

Status TraversalGraph::check_new_edge_arguments(ElementRef out, ElementRef in,
                                                const PropertyMap& properties) const {
  // Liveness comes from the state tables; the records themselves (each a
  // cache miss in a large graph) are read only for a schema's labels.
  if (!vertex_live(out) || !vertex_live(in)) return fail(internal::element_removed(ElementKind::kVertex));
  return check_property_values(properties);
}

Status TraversalGraph::check_new_edge_schema(const std::optional<ShortString>& label, ElementRef out,
                                             ElementRef in, PropertyMap& properties) const {
  if (schema_->schema.mode == SchemaMode::kNone) return {};
  return internal::check_new_edge_against_schema(schema_->schema, label, vertices_[out.slot].record->labels,
                                                 vertices_[in.slot].record->labels, properties);
}

Result<ElementRef> TraversalGraph::place_new_edge(std::optional<ShortString>&& id,
                                                  std::optional<ShortString>&& label, ElementRef out, ElementRef in,
                                                  PropertyMap properties, bool id_free, const EdgeNumber& number,
                                                  const std::uint64_t* id_number, EdgeLabelId label_id) {
  if (table_exhausted(edges_.size(), free_edge_head_)) {
    return fail(internal::resource_limit("edge insertion", "edge slots", kNoSlot - 1,
                                         std::nullopt));
  }
  ShortString eid;
  const std::uint64_t seq_before = edge_seq_;
  EdgeIdFacts facts;
  facts.free = id_free;
#ifndef NDEBUG
  if (label_id != kNoEdgeLabel && (!label || find_edge_label(label->view()) != label_id)) {
    throw std::logic_error("an edge label's number said to be known is not its own");
  }
#endif
  facts.label = label_id;
  if (!id) {
    KW_ASSIGN_OR_RETURN(eid, next_edge_auto_id());
  } else {
#ifndef NDEBUG
    if (id_number && parse_sequence_number(*id) != *id_number) {
      throw std::logic_error("an edge id's number said to be known is not its own");
    }
#endif
    const std::optional<std::uint64_t> n = id_number ? std::optional<std::uint64_t>(*id_number)
                                                     : parse_sequence_number(*id);
    facts.parsed = true;
    facts.number = n;
    if (!id_free && !(n && *n > edge_id_ceiling_)) {
      // The check is the index's insert, under the slot the edge is about
      // to take: an id that is not a number, as most files give, costs one
      // probe of the table, not a lookup that misses and then an insert.
      settle_edge_ids();
      const std::uint32_t slot = free_edge_head_ != kNoSlot ? free_edge_head_
                                                            : static_cast<std::uint32_t>(edges_.size());
      const std::string_view text = id->view();
      if (edge_ids_.find_or_append(internal::IdIndex::hash(text), slot,
                                   [&](std::uint32_t s) { return edges_[s].id.view() == text; }) !=
          internal::IdIndex::kNone) {
        return fail(internal::edge_id_taken(*id));
      }
      facts.indexed = true;
    }
#ifndef NDEBUG
    if (id_free && find_edge_slot_for_write(*id) != kNoSlot) {
      throw std::logic_error("an edge id said to be free is taken");
    }
#endif
    if (n && *n > edge_seq_) edge_seq_ = *n;
    eid = std::move(*id);
  }
  return place_checked_edge(std::move(eid), std::move(label), out, in, std::move(properties), facts, seq_before,
                            number);
}

ElementRef TraversalGraph::place_checked_edge(ShortString&& id, std::optional<ShortString>&& label, ElementRef out,
                                              ElementRef in, PropertyMap&& properties, const EdgeIdFacts& facts,
                                              std::uint64_t seq_before, const EdgeNumber& number) {
  // An edge created with no properties carries no map at all, not even
  // the room a caller reserved.
  if (properties.empty()) {
    properties = PropertyMap();
  } else {
    const ShortString* label_text = label ? &*label : nullptr;
    encode_new_properties(ElementKind::kEdge, std::span<const ShortString>(label_text, label ? 1 : 0),
                          properties);
  }
  std::uint32_t slot = kNoSlot;
  try {
    make_undo_room();
    slot = take_edge_slot(kNoSlot);
  } catch (...) {
    // The id went in under the slot the edge was about to take.
    const std::uint32_t id_slot = free_edge_head_ != kNoSlot ? free_edge_head_ : static_cast<std::uint32_t>(edges_.size());
    give_back_refused_id(edge_ids_, facts.indexed, facts.indexed ? internal::IdIndex::hash(id.view()) : 0, id_slot,
                         edge_seq_, seq_before);
    throw;
  }
  ElementRef ref;
  try {
    ref = place_edge(slot, std::move(id), std::move(label), std::move(properties), out, in, nullptr, facts,
                     &number);
  } catch (...) {
    // Refused before the record changed: the slot goes back to the free
    // list, and the id that went in under it goes again.
    give_back_edge_slot(slot);
    give_back_refused_id(edge_ids_, facts.indexed, facts.indexed ? internal::IdIndex::hash(id.view()) : 0, slot,
                         edge_seq_, seq_before);
    throw;
  }
  record_added<undo::EdgeAdded>(ref.slot, seq_before);
  return ref;
}

Status TraversalGraph::remove_edge(ElementRef ref) {
  if (!edge_live(ref)) return {};
  auto removed = remove_edge_slot(ref.slot, depth_ > 0);
  if (removed && depth_ > 0) {
    record_undo(undo::EdgeDropped{std::make_unique<RemovedEdge>(std::move(*removed))});
  }
  return {};
}

Status TraversalGraph::remove_vertex(ElementRef ref) {
  auto dropped = remove_vertex_record(ref, depth_ > 0);
  if (dropped) {
    record_undo(undo::VertexDropped{std::make_unique<VertexDroppedPayload>(std::move(*dropped))});
  }
  return {};
}

// ---- Properties -------------------------------------------------------------------

Status TraversalGraph::set_vertex_property(ElementRef ref, ShortString key, Value value) {
  KW_TRY(check_property_value(key, value));
  if (!vertex_live(ref)) return fail(internal::element_removed(ElementKind::kVertex));
  VertexRecord& v = vertex_mut(ref);
  {
    SharedGuard g(schema_->lock);
    KW_ASSIGN_OR_RETURN(value, internal::check_property_write_against_schema(
                                   schema_->schema, ElementKind::kVertex, v.labels, key,
                                   std::move(value)));
  }
  encode_written_value(ElementKind::kVertex, v.labels, key.view(), value);
  const auto pos = v.properties.index_of(key);
  if (depth_ > 0) {
    auto old = v.properties.insert(key, std::move(value));
    record_undo(undo::VertexPropertyWritten{v.id, std::move(key),
                                            pos ? *pos : v.properties.size() - 1,
                                            std::move(old)});
  } else {
    v.properties.insert(std::move(key), std::move(value));
  }
  return {};
}

Status TraversalGraph::set_edge_property(ElementRef ref, ShortString key, Value value) {
  KW_TRY(check_property_value(key, value));
  if (!edge_live(ref)) return fail(internal::element_removed(ElementKind::kEdge));
  EdgeRecord& e = edge_mut(ref);
  {
    SharedGuard g(schema_->lock);
    KW_ASSIGN_OR_RETURN(value, internal::check_property_write_against_schema(
                                   schema_->schema, ElementKind::kEdge, edge_label_list(e),
                                   key, std::move(value)));
  }
  encode_written_value(ElementKind::kEdge, edge_label_list(e), key.view(), value);
  PropertyMap& props = edge_properties_mut(ref.slot);
  const bool created = props.capacity() == 0;
  const auto pos = props.index_of(key);
  if (depth_ > 0) {
    auto old = props.insert(key, std::move(value));
    record_undo(undo::EdgePropertyWritten{created, e.id, std::move(key),
                                          pos ? *pos : props.size() - 1,
                                          std::move(old)});
  } else {
    props.insert(std::move(key), std::move(value));
  }
  return {};
}

// A property whose owner is gone is gone with it: removing it again is the
// no-op that drop() expects when an earlier traverser removed the owner.
Status TraversalGraph::remove_vertex_property(ElementRef ref, std::string_view key) {
  if (!vertex_live(ref)) return {};
  VertexRecord& v = vertex_mut(ref);
  const auto pos = v.properties.index_of(key);
  if (!pos) return {};
  {
    SharedGuard g(schema_->lock);
    KW_TRY(internal::check_property_removal_against_schema(schema_->schema, ElementKind::kVertex,
                                                           v.labels, key));
  }
  auto old = v.properties.erase(key);
  if (depth_ > 0) record_undo(undo::VertexPropertyWritten{v.id, ShortString(key), *pos, std::move(old)});
  return {};
}

Status TraversalGraph::remove_edge_property(ElementRef ref, std::string_view key) {
  if (!edge_live(ref)) return {};
  EdgeRecord& e = edge_mut(ref);
  std::optional<std::size_t> pos;
  {
    const EdgeProperties props = edge_properties(e);
    pos = props->index_of(key);
  }
  if (!pos) return {};
  {
    SharedGuard g(schema_->lock);
    KW_TRY(internal::check_property_removal_against_schema(
        schema_->schema, ElementKind::kEdge, edge_label_list(e), key));
  }
  auto old = edge_properties_mut(ref.slot).erase(key);
  if (depth_ > 0) {
    record_undo(undo::EdgePropertyWritten{false, e.id, ShortString(key), *pos, std::move(old)});
  }
  return {};
}

// ---- Labels -------------------------------------------------------------------------

Result<bool> TraversalGraph::add_vertex_label(ElementRef ref, ShortString label) {
  KW_TRY(check_label(label));
  if (!vertex_live(ref)) return fail(internal::element_removed(ElementKind::kVertex));
  VertexRecord& v = vertex_mut(ref);
  for (const auto& l : v.labels) {
    if (l == label) return false;
  }
  LabelList next = v.labels;
  next.push_back(label);
  {
    SharedGuard g(schema_->lock);
    KW_TRY(internal::check_vertex_labels_against_schema(schema_->schema, next, v.properties));
    KW_TRY(internal::check_incident_edges_against_schema(*this, schema_->schema, ref, next));
  }
  KW_ASSIGN_OR_RETURN(std::optional<PropertyMap> encoded,
                      relabelled_properties(ElementKind::kVertex, v.id.view(), next, v.properties));
  stats_.relabel(v.labels, next);
  LabelList old = std::exchange(v.labels, std::move(next));
  if (depth_ > 0) {
    record_undo(undo::VertexLabelsChanged{v.id, std::make_unique<LabelList>(std::move(old))});
  }
  link_vertex_label(label, ref);
  adopt_relabelled_vertex(ref, std::move(encoded));
  return true;
}

Result<bool> TraversalGraph::drop_vertex_label(ElementRef ref, std::string_view label) {
  if (!vertex_live(ref)) return fail(internal::element_removed(ElementKind::kVertex));
  VertexRecord& v = vertex_mut(ref);
  LabelList next;
  next.reserve(v.labels.size());
  bool found = false;
  for (const auto& l : v.labels) {
    if (l == label) {
      found = true;
    } else {
      next.push_back(l);
    }
  }
  if (!found) return false;
  {
    SharedGuard g(schema_->lock);
    KW_TRY(internal::check_vertex_labels_against_schema(schema_->schema, next, v.properties));
    KW_TRY(internal::check_incident_edges_against_schema(*this, schema_->schema, ref, next));
  }
  KW_ASSIGN_OR_RETURN(std::optional<PropertyMap> encoded,
                      relabelled_properties(ElementKind::kVertex, v.id.view(), next, v.properties));
  stats_.relabel(v.labels, next);
  LabelList old = std::exchange(v.labels, std::move(next));
  const std::uint32_t member_pos = unlink_vertex_label(label, ref);
  if (depth_ > 0) {
    record_undo(undo::VertexLabelsChanged{v.id, std::make_unique<LabelList>(std::move(old)),
                                          member_pos});
  }
  adopt_relabelled_vertex(ref, std::move(encoded));
  return true;
}

Result<bool> TraversalGraph::set_edge_label(ElementRef ref, ShortString label) {
  if (!edge_live(ref)) return fail(internal::element_removed(ElementKind::kEdge));
  settle_adjacency();
  EdgeRecord& e = edges_[ref.slot];
  const std::optional<std::string_view> current = edge_label_text(e.label);
  if (current && *current == label.view()) return false;
  {
    SharedGuard g(schema_->lock);
    if (schema_->schema.mode != SchemaMode::kNone) {
      const VertexRecord* src = vertex(edge_source(ref));
      const VertexRecord* dst = vertex(edge_target(ref));
      if (src == nullptr || dst == nullptr) {
        return fail(internal::element_removed(ElementKind::kVertex));
      }
      const EdgeProperties props = edge_properties(e);
      KW_TRY(internal::check_edge_relabel_against_schema(schema_->schema, label, src->labels,
                                                          dst->labels, props.get()));
    }
  }
  std::optional<PropertyMap> encoded;
  {
    const EdgeProperties props = edge_properties(e);
    KW_ASSIGN_OR_RETURN(encoded, relabelled_properties(ElementKind::kEdge, e.id.view(), std::span(&label, 1), *props));
  }
  before_edge_change(ref.slot);
  std::optional<ShortString> old;
  std::uint32_t member_pos = kNoSlot;
  if (current) {
    old = ShortString(*current);
    stats_.edge_labels.decrement(*current);
    member_pos = unlink_edge_member(e.label, ref.slot);
  }
  stats_.edge_labels.increment(label);
  e.label = intern_edge_label(label);
  e.label_pos = link_edge_member(e.label, ref.slot, kNoSlot);
  relabel_adjacency(ref.slot);
  if (depth_ > 0) record_undo(undo::EdgeLabelChanged{e.id, std::move(old), member_pos});
  if (encoded) {
    edge_properties_mut(ref.slot) = std::move(*encoded);
  } else {
    (void)reencode_edge(ref, false);
  }
  return true;
}

}  // namespace knotwarden::graph
