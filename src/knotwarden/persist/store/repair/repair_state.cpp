// The repaired state built from what the damage scan found intact: the
// base's intact chunks, donors for its damaged id ranges, then the WAL
// replayed change by change with what does not apply reported as diverged.
#include <algorithm>
#include <set>

#include "knotwarden/graph/compression.hpp"
#include "knotwarden/graph/replay.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/commit_payload.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/snapshot/segment_writer.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/repair/internal/repair_scan.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// No segment is larger than this; the re-read has no other limit.
constexpr std::uint64_t kRereadLimit = std::uint64_t{1} << 40;

// Commit records read again from their segments, one segment held at a
// time: entries are taken in index order, so each segment is read once per
// pass.
class WalRereader {
 public:
  WalRereader(const DamageScan& scan, std::uint64_t depth) : scan_(scan), depth_(depth) {}

  std::expected<graph::ChangeSet, std::string> read(const WalRecordEntry& r) {
    // The optional index is empty at first, so the first call reads a file. It changes only after
    // a successful read, so a failed read leaves index and bytes matching each other. Going back
    // to an earlier segment costs a new read.
    if (segment_ != r.segment) {
      const DirPath& p = scan_.wal[r.segment].path;
      auto bytes = p.dir->read(p.rel, kRereadLimit);
      if (!bytes) return std::unexpected(bytes.error().message());
      bytes_ = std::move(*bytes);
      segment_ = r.segment;
    }
    // The offset is tested first because the sizes are unsigned: with 100 bytes and an offset of
    // 120, the subtraction would wrap to a huge number and let the record through.
    if (r.offset > bytes_.size() || bytes_.size() - r.offset < kFrameHeaderBytes + r.length) {
      return std::unexpected(std::string("a WAL segment shrank while it was read"));
    }
    auto decoded = decode_commit_payload(std::string_view(bytes_).substr(r.offset + kFrameHeaderBytes, r.length), depth_);
    if (!decoded) return std::unexpected(decoded.error().reason);
    return std::move(*decoded);
  }

 private:
  const DamageScan& scan_;
  std::uint64_t depth_;
  std::optional<std::size_t> segment_;
  std::string bytes_;
};

// The vertex or edge a change names; none for schema and catalog changes.
std::optional<std::pair<std::string, bool>> element_of(const graph::Mutation& m) {
  // The bool in the result is true for an edge. Property changes carry it in their element
  // reference; the last branch takes every kind not listed above it as a vertex change, so a new
  // edge or catalog mutation must get its own branch.
  return std::visit(
      [](const auto& x) -> std::optional<std::pair<std::string, bool>> {
        using T = std::decay_t<decltype(x)>;
        namespace mu = graph::mutation;
        if constexpr (std::is_same_v<T, mu::SetSchema> || std::is_same_v<T, mu::SetDefinition>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, mu::SetProperty> || std::is_same_v<T, mu::RemoveProperty>) {
          return std::pair{x.element.id, x.element.kind == ElementKind::kEdge};
        } else if constexpr (std::is_same_v<T, mu::AddEdge> || std::is_same_v<T, mu::DropEdge> ||
                             std::is_same_v<T, mu::SetEdgeLabel>) {
          return std::pair{x.id, true};
        } else {
          return std::pair{x.id, false};
        }
      },
      m);
}

// Both ends are inclusive and ids compare as text, not as numbers: "v10" lies in v1..=v9, which is
// why that range can hold all of v1 to v20.
bool in_range(std::string_view id, const IdRange& r) { return id >= r.first && id <= r.last; }

// Installs a schema whatever the state holds: a recorded schema change is
// kept even when the state's elements no longer satisfy it.
void force_schema(graph::TraversalGraph& g, const graph::GraphSchema* schema) {
  // The schema is replaced under the state's exclusive lock. It is cloned, so the graph shares
  // nothing with the change set it came from; a null schema installs an empty one.
  graph::ExclusiveGuard guard(g.schema_state()->lock);
  g.schema_state()->schema = schema != nullptr ? graph::clone_schema(*schema) : graph::GraphSchema();
}

// Builds one RepairedState in a single run. It also writes to the scan it works from: donors,
// reasons, notes, newly found damage and lost commits are recorded there while the state takes
// shape.
class StateBuilder {
 public:
  StateBuilder(DamageScan& scan, const StoreOptions& options)
      : scan_(scan), depth_(options.max_value_depth), wal_(scan, options.max_value_depth) {}

  // The order matters. The base fixes b_, which the later steps compare against; end_of_wal needs
  // the commit that the replay reached and may add lost ranges, so these are copied out only after
  // it. The result is moved from out_, so a builder can run once.
  RepairedState run() {
    if (scan_.snapshots.empty()) {
      scan_.notes.push_back("no snapshot is readable: the state is built from the WAL alone");
      if (!scan_.lineages_seen.empty()) out_.state.set_lineage_id(scan_.lineages_seen.front().first);
    } else {
      build_base();
    }
    not_needed();
    replay();
    end_of_wal();
    // Lost commits that end at or before the base are already contained in it. With the base at
    // 20, a loss of 12..15 is dropped, while 18..22 and any range without a known end stay.
    std::erase_if(scan_.lost_commits, [&](const CommitSpan& l) { return l.last && *l.last <= b_; });
    out_.lost_commits = scan_.lost_commits;
    identity();
    return std::move(out_);
  }

 private:
  // Whether the WAL carries a snapshot at `d` forward to `b`: no lost range
  // crosses the span and the good commits count up without a gap.
  bool wal_carries(std::uint64_t d, std::uint64_t b) const {
    // Both spans leave out d, whose effect the snapshot already holds: a loss ending exactly at d
    // does no harm, one ending at d + 1 does.
    for (const CommitSpan& l : scan_.lost_commits) {
      if (l.first <= b && (!l.last || *l.last > d)) return false;
    }
    std::uint64_t next = d + 1;
    // For d = 10 and b = 12, next goes from 11 to 12 to 13 and the span is complete. If 11 is
    // missing, next stays at 11 and the result is false. A repeated record is passed over, and d
    // equal to b needs no record.
    for (const WalRecordEntry& r : scan_.records) {
      if (next > b) break;
      if (!r.damaged_item && r.commit_seq == next) ++next;
    }
    return next > b;
  }

  // Applies every good commit in (d, b] in index order, each change that
  // `wanted` accepts; false with the reason at the first read failure.
  template <typename Apply>
  std::optional<std::string> roll_forward(std::uint64_t d, std::uint64_t b, Apply&& apply) {
    std::uint64_t last = d;
    for (const WalRecordEntry& r : scan_.records) {
      // Skipping anything at or below `last` applies a commit once even if the index lists it
      // twice. Gaps are not noticed here, so callers check wal_carries first.
      if (r.damaged_item || r.commit_seq <= last || r.commit_seq > b) continue;
      auto changes = wal_.read(r);
      if (!changes) return changes.error();
      last = r.commit_seq;
      if (auto failed = apply(*changes)) return failed;
    }
    // An empty result means success; a string is the reason for stopping. Changes applied before a
    // failure stay in the caller's graph, so the caller has to discard that graph.
    return std::nullopt;
  }

  // The newest snapshot older than the base with its schema (or catalog)
  // intact, rolled forward with the WAL's schema (or catalog) changes.
  std::optional<std::pair<graph::TraversalGraph, std::uint64_t>> catalog_donor(bool schema) {
    // The decrement inside the condition skips the base, which is the last entry: with three
    // snapshots the loop visits index 1, then 0.
    for (std::size_t i = scan_.snapshots.size() - 1; i-- > 0;) {
      const ScannedSnapshot& s = scan_.snapshots[i];
      if (schema ? !s.schema_text : !s.definitions_intact) continue;
      const std::uint64_t d = s.base.commit;
      // Trying an older snapshot would not help, because its span to the base includes this one
      // and so the same gap.
      if (!wal_carries(d, b_)) return std::nullopt;
      graph::TraversalGraph g;
      SnapshotManifest m = s.base.manifest;
      // The donor needs only the wanted half intact. The other half is replaced by an empty one,
      // so that its damage does not keep the donor from loading.
      if (!s.definitions_intact) m.definitions.clear();
      ReadOptions read;
      read.max_value_depth = depth_;
      read.workers = 1;
      const std::string text = s.schema_text ? *s.schema_text : empty_schema_text();
      if (!load_packed_snapshot(empty_snapshot_image(m, text), read, g)) return std::nullopt;
      const auto failed = roll_forward(d, b_, [&](const graph::ChangeSet& c) -> std::optional<std::string> {
        // Only changes of the wanted kind are applied. The donor graph is loaded without elements,
        // so element changes would have nothing to act on.
        for (const graph::Mutation& mu : c.mutations) {
          if (schema && std::holds_alternative<graph::mutation::SetSchema>(mu)) {
            const auto& x = std::get<graph::mutation::SetSchema>(mu);
            force_schema(g, x.after.get());
          } else if (!schema && std::holds_alternative<graph::mutation::SetDefinition>(mu)) {
            (void)graph::apply_recorded_change(g, mu);
          }
        }
        return std::nullopt;
      });
      if (failed) return std::nullopt;
      return std::pair{std::move(g), d};
    }
    return std::nullopt;
  }

  static std::string empty_schema_text() {
    const graph::TraversalGraph none;
    return snapshot_schema_text(none).value_or("");
  }

  void build_base() {
    // The last snapshot in the scan is the base. References to it and its chunks stay valid below
    // because only scan_.items grows; items are therefore addressed by index.
    ScannedSnapshot& base = scan_.snapshots.back();
    b_ = base.base.commit;
    out_.base = b_;
    SnapshotManifest m = base.base.manifest;
    std::string schema_text;
    // The schema comes from the base itself, else from a donor carried forward to b_, else it is
    // empty. The last case leaves a note rather than failing the repair.
    if (base.schema_text) {
      schema_text = *base.schema_text;
    } else if (auto donor = catalog_donor(true)) {
      schema_text = snapshot_schema_text(donor->first).value_or(empty_schema_text());
      if (base.schema_item) scan_.items[*base.schema_item].item.donor = Donor{Donor::SnapshotPlusWal{donor->second, b_}};
      out_.repaired.push_back("the schema of snapshot " + std::to_string(b_) + " from snapshot " +
                              std::to_string(donor->second) + " plus the WAL");
    } else {
      scan_.notes.push_back("the schema of snapshot " + std::to_string(b_) +
                            " is lost: the state has no schema until the WAL sets one");
      schema_text = empty_schema_text();
    }
    // The manifest copy's definitions are cleared before a donor is sought, so without one the
    // base still loads, with an empty catalog.
    if (!base.definitions_intact) {
      m.definitions.clear();
      if (auto donor = catalog_donor(false)) {
        if (auto records = snapshot_definition_records(donor->first)) m.definitions = std::move(*records);
        if (base.definitions_item) {
          scan_.items[*base.definitions_item].item.donor = Donor{Donor::SnapshotPlusWal{donor->second, b_}};
        }
        out_.repaired.push_back("the definitions of snapshot " + std::to_string(b_) + " from snapshot " +
                                std::to_string(donor->second) + " plus the WAL");
      } else {
        scan_.notes.push_back("the definitions of snapshot " + std::to_string(b_) +
                              " are lost: the catalog holds only what the WAL defines after it");
      }
    }
    ReadOptions read;
    read.max_value_depth = depth_;
    read.workers = 1;
    // This loads schema and catalog only; the elements follow chunk by chunk, so one bad chunk
    // does not cost the others.
    if (auto loaded = load_packed_snapshot(empty_snapshot_image(m, schema_text), read, out_.state); !loaded) {
      // A catalog that does not load beside the schema: the elements are
      // worth more than either.
      scan_.notes.push_back("snapshot " + std::to_string(b_) + ": its schema and catalog did not load: " +
                            loaded.error().message());
      // The failed load may have left something behind, so the second attempt starts from a new
      // graph, with both schema and catalog empty.
      out_.state = graph::TraversalGraph();
      m.definitions.clear();
      (void)load_packed_snapshot(empty_snapshot_image(m, empty_schema_text()), read, out_.state);
    }
    // Vertices come first, including those repaired from a donor, because an edge whose ends are
    // not yet there counts as lost. Within a kind, intact chunks are loaded before ranges are
    // repaired, since loading may itself find a chunk damaged.
    for (const std::uint8_t kind : {kVertexSegmentKind, kEdgeSegmentKind}) {
      load_intact(base, kind);
      for (ChunkStatus& c : base.chunks) {
        if (c.segment_kind == kind && c.damaged()) repair_range(c);
      }
    }
    out_.state.rebuild_compression_catalog();
    scan_.notes.push_back("built on snapshot " + std::to_string(b_) + " (" + base.rel + ")");
    // A manifest chunk size of zero is raised to one, so the state does not hand on a zero size.
    out_.chunk_size = m.chunk_size == 0 ? 1 : m.chunk_size;
  }

  // A vertex unless the state has it; an edge when it is new and both its
  // ends are there, else it is lost.
  void take(graph::TraversalGraph& g, DecodedElement& e, bool edge) {
    // The element already present wins, and the record's contents are moved out, so callers must
    // not use `e` afterwards.
    if (!edge) {
      if (!g.vertex_by_id(e.id.view())) g.add_vertex_record(e.id.view(), std::move(e.labels), std::move(e.properties));
      return;
    }
    // This test precedes the one for the ends, so a repeated edge is not reported as lost.
    if (g.edge_by_id(e.id.view())) return;
    const auto source = g.vertex_by_id(e.source.view());
    const auto target = g.vertex_by_id(e.target.view());
    if (!source || !target) {
      // Only the repaired state reports losses. The same method also fills donor graphs, where a
      // dropped edge says nothing about the result.
      if (&g == &out_.state) out_.lost_elements.emplace_back(e.id.str(), true);
      return;
    }
    std::optional<value::ShortString> label;
    if (e.has_label) label = std::move(e.labels.front());
    g.add_edge_record(std::move(e.id), std::move(label), std::move(e.properties), *source, *target);
  }

  void load_intact(ScannedSnapshot& base, std::uint8_t kind) {
    const bool edges = kind == kEdgeSegmentKind;
    for (ChunkStatus& c : base.chunks) {
      if (c.segment_kind != kind || c.damaged()) continue;
      // The chunk is decoded as a whole before any element is taken, so one that fails leaves
      // nothing half-loaded in the state.
      auto records = read_base_chunk(base.base, c.entry, depth_);
      if (!records) {
        // A chunk whose checksums pass but which does not decode is damaged
        // like one whose checksum fails: its range comes from a donor when
        // one holds it (repair_range, which the caller runs next).
        c.item = damaged_chunk(base, c, "the chunk's checksums hold but it does not decode: " + records.error().message());
        continue;
      }
      for (DecodedElement& e : *records) take(out_.state, e, edges);
    }
  }

  // The scan item of a chunk found damaged while the state is built.
  std::size_t damaged_chunk(const ScannedSnapshot& snap, const ChunkStatus& c, std::string reason) {
    ScanItem it;
    it.kind = DamageKind::kChunk;
    it.item.kind = presented_kind(DamageKind::kChunk);
    const auto& segments = snap.base.manifest.segments;
    // A damaged entry may name a segment the manifest does not have; the bounds test turns that
    // into "?" instead of reading past the list.
    it.item.path = snap.rel + "/" + (c.entry.segment < segments.size() ? segments[c.entry.segment].path : std::string("?"));
    it.item.reason = std::move(reason);
    it.item.offset = c.entry.offset;
    it.item.ids = IdRange{c.segment_kind != kVertexSegmentKind, c.entry.first, c.entry.last};
    it.snapshot_commit = snap.base.commit;
    scan_.items.push_back(std::move(it));
    // The index is returned, not a reference, because later additions to the vector may move its
    // elements.
    return scan_.items.size() - 1;
  }

  // Expects a chunk that already has a scan item, as both outcomes write to it: a donor on
  // success, a longer reason on failure. The range is restored whole or reported lost whole.
  void repair_range(ChunkStatus& c) {
    const IdRange range{c.segment_kind != kVertexSegmentKind, c.entry.first, c.entry.last};
    const bool edges = range.edges;
    std::string reason;
    std::optional<std::size_t> donor;
    for (std::size_t i = scan_.snapshots.size() - 1; i-- > 0;) {
      const auto& older = scan_.snapshots[i].chunks;
      // Two inclusive ranges overlap when each starts no later than the other ends: a05..a09
      // overlaps a08..a12 because a05 <= a12 and a09 >= a08. Damage elsewhere in an older snapshot
      // does not rule it out. A snapshot without chunks qualifies too; the range then comes
      // entirely from the WAL.
      const bool overlaps = std::any_of(older.begin(), older.end(), [&](const ChunkStatus& o) {
        return o.damaged() && o.segment_kind == c.segment_kind && o.entry.first <= range.last &&
               o.entry.last >= range.first;
      });
      if (!overlaps) {
        donor = i;
        break;
      }
    }
    std::vector<DecodedElement> taken;
    if (!donor) {
      reason = "no older snapshot holds the range intact";
    } else {
      const ScannedSnapshot& s = scan_.snapshots[*donor];
      const std::uint64_t d = s.base.commit;
      // Only the newest suitable snapshot is tried. If the WAL has a gap after it, an older one
      // would meet the same gap.
      if (!wal_carries(d, b_)) {
        reason = "the WAL between snapshot " + std::to_string(d) + " and snapshot " + std::to_string(b_) +
                 " is incomplete";
      } else if (auto r = donor_range(s, range); !r) {
        reason = r.error();
      } else {
        taken = std::move(*r);
      }
      // An empty reason marks success. `taken` is filled only when the donor delivered the full
      // range, so no partial range reaches the state.
      if (reason.empty()) {
        const std::uint64_t count = taken.size();
        for (DecodedElement& e : taken) take(out_.state, e, edges);
        scan_.items[*c.item].item.donor = Donor{Donor::SnapshotPlusWal{d, b_}};
        out_.repaired.push_back(id_range_text(range) + " of snapshot " + std::to_string(b_) + " (" +
                                std::to_string(count) + " elements) from snapshot " + std::to_string(d) +
                                " plus the WAL");
        return;
      }
    }
    scan_.items[*c.item].item.reason += "; " + reason;
    // Vertices in the range are reported through the range alone. Edges that hang on them are
    // found later, one by one, when take misses an end.
    out_.lost_id_ranges.push_back(range);
  }

  // The elements of `range` as the donor holds them, carried forward to
  // the base's commit with the WAL's changes to them.
  std::expected<std::vector<DecodedElement>, std::string> donor_range(const ScannedSnapshot& s, const IdRange& range) {
    const bool edges = range.edges;
    const std::uint8_t kind = edges ? kEdgeSegmentKind : kVertexSegmentKind;
    // The range is rebuilt in a scratch graph, so a replay that fails leaves the repaired state
    // untouched.
    graph::TraversalGraph g;
    const auto bare = [&g](const std::string& id) {
      if (!g.vertex_by_id(id)) g.add_vertex_record(id, {}, {});
    };
    for (const ChunkStatus& o : s.chunks) {
      if (o.segment_kind != kind || o.entry.first > range.last || o.entry.last < range.first) continue;
      auto records = read_base_chunk(s.base, o.entry, depth_);
      if (!records) return std::unexpected(records.error().message());
      for (DecodedElement& e : *records) {
        if (!in_range(e.id.view(), range)) continue;
        if (edges) {
          bare(e.source.str());
          bare(e.target.str());
        }
        take(g, e, edges);
      }
    }
    std::optional<std::string> first_failure;
    const auto failed = roll_forward(s.base.commit, b_, [&](const graph::ChangeSet& changes) -> std::optional<std::string> {
      for (const graph::Mutation& m : changes.mutations) {
        const auto element = element_of(m);
        if (!element || element->second != edges || !in_range(element->first, range)) continue;
        if (const auto* add = std::get_if<graph::mutation::AddEdge>(&m)) {
          bare(add->out_id);
          bare(add->in_id);
        }
        // Each change is its own unit, so a failed one is rolled back alone and the graph stays
        // usable for the next. Even so, a single failure rejects the range after the loop.
        const std::uint64_t start = g.begin_unit();
        Status applied = graph::apply_recorded_change(g, m);
        if (!applied) {
          g.rollback_unit(start, graph::RollbackReason::failed(graph::error_display_text(applied.error())));
          if (!first_failure) first_failure = graph::error_display_text(applied.error());
        } else {
          (void)g.commit_unit(start);
        }
      }
      return std::nullopt;
    });
    if (failed) return std::unexpected(*failed);
    if (first_failure) {
      return std::unexpected("replaying the WAL onto donor snapshot " + std::to_string(s.base.commit) + " failed: " +
                             *first_failure);
    }
    std::vector<DecodedElement> out;
    if (!edges) {
      for (const graph::ElementRef r : g.vertices()) {
        const graph::VertexRecord* v = g.vertex(r);
        if (v == nullptr || !in_range(v->id.view(), range)) continue;
        DecodedElement e;
        e.id = v->id;
        e.labels.assign(v->labels.begin(), v->labels.end());
        // The properties are cloned because the scratch graph that owns them is destroyed on
        // return.
        e.properties = value::clone_object_map(v->properties);
        out.push_back(std::move(e));
      }
    } else {
      for (const graph::ElementRef r : g.edges()) {
        const graph::EdgeRecord* x = g.edge(r);
        if (x == nullptr || !in_range(x->id.view(), range)) continue;
        DecodedElement e;
        e.id = x->id;
        if (auto label = g.edge_label_text(x->label)) {
          e.has_label = true;
          e.labels.emplace_back(*label);
        }
        // The ends are passed on as ids, since references into the scratch graph mean nothing in
        // the repaired state; take looks them up again there.
        e.source = g.vertex(g.edge_source(r))->id;
        e.target = g.vertex(g.edge_target(r))->id;
        const graph::EdgeProperties props = g.edge_properties(*x);
        e.properties = value::clone_object_map(*props);
        out.push_back(std::move(e));
      }
    }
    std::sort(out.begin(), out.end(), [](const DecodedElement& a, const DecodedElement& b) { return a.id.view() < b.id.view(); });
    return out;
  }

  // Marks damage that the base makes irrelevant: items of older snapshots, and WAL losses that end
  // by b_. With the base at 20, a damaged record of commit 15 is not needed, while a loss with no
  // known end stays open. Items that already have a donor keep it.
  void not_needed() {
    if (!out_.base) return;
    for (ScanItem& it : scan_.items) {
      if (it.item.donor) continue;
      const bool older = it.snapshot_commit && *it.snapshot_commit < b_;
      const bool covered = (it.kind == DamageKind::kWalRecord || it.kind == DamageKind::kMissingCommits) &&
                           it.item.commits && it.item.commits->second && *it.item.commits->second <= b_;
      if (older || covered) it.item.donor = Donor{Donor::NotNeeded{b_}};
    }
  }

  // Unlike the donor replay, this one does not demand an unbroken WAL: commits after a gap are
  // still applied, and what no longer fits is reported. Without a base, b_ is 0 and the replay
  // starts with the first commit.
  void replay() {
    std::set<std::pair<std::string, bool>> diverged;
    graph::TraversalGraph& g = out_.state;
    std::uint64_t last = b_;
    for (const WalRecordEntry& r : scan_.records) {
      if (r.damaged_item || r.commit_seq <= last) continue;
      auto changes = wal_.read(r);
      if (!changes) {
        // The commits replayed so far are kept; an unreadable segment ends the replay but does not
        // fail the repair.
        scan_.notes.push_back("the WAL replay stopped: " + changes.error());
        break;
      }
      last = r.commit_seq;
      lineage_ = lineage_at(r.commit_seq);
      std::vector<std::pair<std::optional<std::pair<std::string, bool>>, std::string>> candidates;
      const std::uint64_t start = g.begin_unit();
      for (const graph::Mutation& m : changes->mutations) {
        const auto element = element_of(m);
        // The check has to precede the apply, which changes the very state being compared. A
        // change that mismatches but still applies is kept and reported all the same.
        if (auto mismatch = graph::check_recorded_change(g, m, true)) candidates.emplace_back(element, *mismatch);
        Status applied = graph::apply_recorded_change(g, m);
        if (applied) continue;
        candidates.emplace_back(element, graph::error_display_text(applied.error()));
        // Schema and definition changes that were refused are installed directly, because later
        // commits may build on them. Refused element changes are left out.
        if (const auto* s = std::get_if<graph::mutation::SetSchema>(&m)) {
          force_schema(g, s->after.get());
        } else if (const auto* d = std::get_if<graph::mutation::SetDefinition>(&m)) {
          if (d->after) {
            // The displaced definition is handed to the rebuild, so that a compression rule is
            // rebuilt with both its old and new form at hand.
            std::optional<graph::Definition> displaced = g.insert_loaded_definition(*d->after);
            if (graph::is_compression_kind(d->kind)) {
              (void)g.rebuild_compression_rule(displaced ? &*displaced : nullptr, d->name);
            }
          }
        }
      }
      // As in a journal replay, the commit time is the record's, not the
      // repair's clock that the unit's commit stamps.
      const std::int64_t time_before = g.last_commit_time();
      (void)g.commit_unit(start);
      // Taking the maximum keeps the counters from moving backwards. The commit number can still
      // jump over a gap: when 27 is the next readable record after 24, the state ends at 27.
      g.set_vertex_sequence(std::max(g.vertex_sequence(), changes->node_sequence));
      g.set_edge_sequence(std::max(g.edge_sequence(), changes->edge_sequence));
      g.set_last_commit(std::max(g.last_commit_seq(), changes->commit_seq),
                        std::max(time_before, changes->committed_at));
      for (auto& [element, text] : candidates) {
        if (!element) {
          // Changes without an element have no id to list under diverged, so they become notes.
          scan_.notes.push_back("commit " + std::to_string(r.commit_seq) +
                                ": a schema or catalog change did not apply as recorded and was stored anyway: " + text);
        } else if (diverged.insert(*element).second) {
          // The set lives across the whole replay, so an element is listed once, with its first
          // failure: a missing vertex changed at commits 3 and 4 appears only for 3. The bool in
          // the key keeps a vertex and an edge with the same id apart.
          out_.diverged.push_back({element->first, element->second, std::move(text), r.commit_seq});
        }
      }
    }
    if (lineage_ && *lineage_ != g.lineage_id()) g.set_lineage_id(*lineage_);
  }

  // The last entry that starts at or before the commit wins. With A from 0 and B from 15, commit
  // 10 gives A and commit 20 gives B; a commit before the first entry gives none.
  std::optional<U128> lineage_at(std::uint64_t commit) const {
    std::optional<U128> out;
    for (const auto& [id, first] : scan_.lineages_seen) {
      if (first <= commit) out = id;
    }
    return out;
  }

  void end_of_wal() {
    // Without a readable root there is no record of the newest segment or of a clean close to
    // compare the WAL with.
    if (!scan_.root) return;
    const std::uint64_t reached = out_.state.last_commit_seq();
    std::vector<WalSegment> segments;
    for (const ScannedWal& w : scan_.wal) segments.push_back({w.first_commit, w.path});
    // The scan reads a damaged store: a header it cannot read is one more
    // damaged item.
    auto found = wal_header_problem(segments, scan_.root->newest_segment);
    // A failed header check is itself turned into a problem, under the path "wal", so the tail
    // counts as lost instead of complete.
    const auto problem = found ? *found
                               : std::optional<std::pair<std::string, std::string>>{
                                     std::pair{std::string("wal"), found.error().message()}};
    if (problem) {
      ScanItem it;
      it.kind = DamageKind::kMissingCommits;
      it.item.kind = presented_kind(it.kind);
      it.item.path = problem->first;
      it.item.reason = problem->second;
      // The end is left open because nothing here tells how many commits followed.
      it.item.commits = std::pair{reached + 1, std::optional<std::uint64_t>()};
      scan_.items.push_back(std::move(it));
      scan_.lost_commits.push_back({reached + 1, std::nullopt});
    }
    const auto clean = scan_.root->clean_close_commit;
    if (clean && *clean >= reached + 1) {
      // The clean close gives the exact end: closed at 30 and reached 29, the loss is 30..30.
      ScanItem it;
      it.kind = DamageKind::kMissingCommits;
      it.item.kind = presented_kind(it.kind);
      it.item.path = "wal";
      it.item.reason = "the store was closed cleanly at commit " + std::to_string(*clean) + ", but its files end at commit " +
                       std::to_string(reached);
      it.item.commits = std::pair{reached + 1, std::optional<std::uint64_t>(*clean)};
      scan_.items.push_back(std::move(it));
      // A range already named from its first commit on says it already.
      const bool named = std::any_of(scan_.lost_commits.begin(), scan_.lost_commits.end(),
                                     [&](const CommitSpan& l) { return l.first <= reached + 1 && !l.last; });
      // If the header problem above already added an open range from the same commit, a second
      // entry would report the loss twice.
      if (!named) scan_.lost_commits.push_back({reached + 1, *clean});
    }
  }

  void identity() {
    if (scan_.root) {
      // A readable root already lists the lineages, so nothing is approximate and the
      // reconstruction below is skipped.
      out_.lineages = scan_.root->lineages;
      return;
    }
    // Rebuilt from the base's manifest and the WAL headers, oldest first.
    if (out_.base) {
      out_.lineage_approximate_before = b_;
    } else if (!scan_.lineages_seen.empty()) {
      out_.lineage_approximate_before = scan_.lineages_seen.front().second;
    } else {
      out_.lineage_approximate_before = out_.state.last_commit_seq();
    }
    std::vector<StoreLineage> chain;
    const auto has = [&](U128 id) {
      return std::any_of(chain.begin(), chain.end(), [&](const StoreLineage& l) { return l.lineage == id; });
    };
    if (out_.base) chain.push_back({scan_.snapshots.back().base.manifest.lineage, 0, 0});
    for (const auto& [id, first] : scan_.lineages_seen) {
      // A lineage first seen at commit 21 is recorded as starting from 20. The test for zero keeps
      // the unsigned subtraction from wrapping.
      if (!has(id)) chain.push_back({id, first == 0 ? 0 : first - 1, 0});
    }
    // Guarantees at least one entry, which the call to front() below relies on.
    if (chain.empty()) chain.push_back({out_.state.lineage_id(), 0, 0});
    std::reverse(chain.begin(), chain.end());
    out_.state.set_lineage_id(chain.front().lineage);
    out_.lineages = std::move(chain);
  }

  DamageScan& scan_;
  std::uint64_t depth_;
  WalRereader wal_;
  RepairedState out_;
  // Commit of the base snapshot, or 0 when there is none, so comparisons with it also work for a
  // state built from the WAL alone.
  std::uint64_t b_ = 0;
  // Lineage of the last commit replayed; it stays empty when nothing was replayed, and the state
  // then keeps the one it has.
  std::optional<U128> lineage_;
};

}  // namespace

// The scan is changed along the way and afterwards holds the donors, notes and further damage
// found, so the caller should report from it only after this call.
RepairedState build_repaired_state(DamageScan& scan, const StoreOptions& options) {
  return StateBuilder(scan, options).run();
}

}  // namespace knotwarden::persist
