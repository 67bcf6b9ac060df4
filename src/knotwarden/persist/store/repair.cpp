#include "knotwarden/persist/store/repair.hpp"

#include <algorithm>
#include <mutex>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/snapshot/segment_writer.hpp"
#include "knotwarden/persist/snapshot/snapshot_manifest.hpp"
#include "knotwarden/persist/snapshot/snapshot_replay.hpp"
#include "knotwarden/persist/store/backup.hpp"
#include "knotwarden/persist/store/create_store.hpp"
#include "knotwarden/persist/store/internal/backup_files.hpp"
#include "knotwarden/persist/store/internal/maintenance.hpp"
#include "knotwarden/persist/store/internal/store_shared.hpp"
#include "knotwarden/persist/store/root_file.hpp"
#include "knotwarden/persist/store/snapshot_dir.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// What the readable WAL after a snapshot gives: the last commit of the
// unbroken run of readable commit records that continues it.
struct ReadableRun {
  std::uint64_t last = 0;
  std::uint64_t highest_seen = 0;  // the highest commit any readable record names
  bool damaged = false;            // damage in a segment the run needs: what followed it is unknown
};

// The segments a replay after commit `base` reads: from the one holding the
// next commit on.
std::size_t first_needed_segment(const std::vector<WalSegment>& segments, std::uint64_t base) {
  const std::uint64_t next = base == kMaxCommit ? base : base + 1;
  std::size_t i = 0;
  while (i + 1 < segments.size() && segments[i + 1].first_commit <= next) ++i;
  return i;
}

ReadableRun readable_run(const std::vector<WalSegment>& segments, std::uint64_t base) {
  ReadableRun out{base, base, false};
  bool broken = false;
  for (std::size_t i = segments.empty() ? 0 : first_needed_segment(segments, base); i < segments.size(); ++i) {
    std::vector<error::VerifyProblem> found;
    auto scanned = scan_backup_segment(segments[i].path, segments[i], std::nullopt, i + 1 == segments.size(), found, true);
    if (!scanned) {
      broken = true;
      out.damaged = true;
      continue;
    }
    for (const auto& [offset, commit] : scanned->commits) {
      out.highest_seen = std::max(out.highest_seen, commit);
      if (broken || commit <= out.last) continue;
      if (commit != out.last + 1) {
        broken = true;
        continue;
      }
      out.last = commit;
    }
    // Damage ends the run: records after it cannot be applied in order.
    if (!found.empty()) broken = out.damaged = true;
  }
  return out;
}

// A damaged part of a snapshot, as the repaired or lost line names it.
struct DamagedPart {
  std::string text;
  bool range = false;  // an id range of one chunk
  bool edge = false;
  std::string first;
  std::string last;
};
DamagedPart whole_part(std::string text) { return DamagedPart{std::move(text), false, false, {}, {}}; }

// The parts of a snapshot that do not read back: each chunk whose frame or
// checksum fails (or whose segment file is missing or cut short), a segment
// file whose damage lies outside its chunks, the schema and the other
// files. A manifest that does not parse makes the whole snapshot one part.
std::vector<DamagedPart> damaged_parts_of(const DirPath& store, const SnapshotEntry& snap) {
  const std::string at = " of snapshot " + std::to_string(snap.commit);
  std::vector<DamagedPart> out;
  const DirPath manifest_path = snap.path.join("manifest");
  auto bytes = snap.path.dir->read(manifest_path.rel, kManifestLimit);
  std::optional<SnapshotManifest> m;
  if (bytes) {
    if (auto parsed = parse_snapshot_manifest(*bytes, manifest_path.display())) m = std::move(*parsed);
  }
  if (!m) return {whole_part("snapshot " + std::to_string(snap.commit))};
  auto schema = snap.path.dir->read(snap.path.join("schema.json").rel, kManifestLimit);
  if (!schema || schema->size() != m->schema_length || base::crc32c(*schema) != m->schema_crc) {
    out.push_back(whole_part("the schema" + at));
  }
  const DirPath snapshots = store.join("snapshots");
  for (std::size_t i = 0; i < m->segments.size(); ++i) {
    const SegmentEntry& e = m->segments[i];
    const auto path = check_relative_store_path(e.path.find('/') != std::string::npos ? snapshots : snap.path, e.path);
    std::optional<std::string> file;
    if (path) {
      if (auto b = path->dir->read(path->rel, e.length + 1)) file = std::move(*b);
    }
    const bool segment = e.kind == kVertexSegmentKind || e.kind == kEdgeSegmentKind;
    const bool whole = file && file->size() == e.length && base::crc32c(*file) == e.crc;
    if (whole) continue;
    if (!segment) {
      out.push_back(whole_part(e.path + at));
      continue;
    }
    bool chunk_damaged = false;
    for (const ChunkIndexEntry& c : m->chunks) {
      if (c.segment != i) continue;
      bool ok = false;
      if (file && c.offset <= file->size() && file->size() - c.offset >= kChunkHeaderBytes) {
        const char* h = file->data() + c.offset;
        const std::uint64_t stored = load_u32(h + 4);
        if (file->size() - c.offset - kChunkHeaderBytes >= stored) {
          const std::uint32_t crc = base::crc32c_extend(base::crc32c(std::string_view(h, 13)),
                                                        std::string_view(h + kChunkHeaderBytes, stored));
          ok = crc == load_u32(h + 13) && crc == c.crc;
        }
      }
      if (ok) continue;
      chunk_damaged = true;
      const bool edge = e.kind == kEdgeSegmentKind;
      out.push_back({std::string(edge ? "edge" : "vertex") + " ids " + c.first + "..=" + c.last + at, true, edge,
                     c.first, c.last});
    }
    if (!chunk_damaged) out.push_back(whole_part(e.path + at + " (its framing; the chunks are intact)"));
  }
  return out;
}

// The elements of the part's kind with ids in its range.
std::uint64_t count_in_range(const graph::TraversalGraph& g, const DamagedPart& p) {
  std::uint64_t n = 0;
  const auto inside = [&](std::string_view id) { return id >= p.first && id <= p.last; };
  if (p.edge) {
    for (const graph::ElementRef r : g.edges()) n += inside(g.edge(r)->id.view()) ? 1 : 0;
  } else {
    for (const graph::ElementRef r : g.vertices()) n += inside(g.vertex(r)->id.view()) ? 1 : 0;
  }
  return n;
}

struct Salvaged {
  graph::TraversalGraph graph;
  std::optional<std::uint64_t> snapshot;
  ReadableRun run;
  std::uint64_t highest_seen = 0;
  std::vector<std::string> repaired;
  std::vector<std::string> notes;
};

StoreResult<std::vector<std::unique_ptr<JournalSource>>> journals_after(const std::vector<WalSegment>& wal,
                                                                        std::uint64_t base) {
  std::vector<std::unique_ptr<JournalSource>> out;
  if (wal.empty()) return out;
  for (std::size_t i = first_needed_segment(wal, base); i < wal.size(); ++i) {
    KW_ASSIGN_OR_RETURN(auto source, open_segment_source(wal[i]));
    out.push_back(std::move(source));
  }
  return out;
}

// The newest snapshot as the base when it loads. When it does not, the
// newest older one that loads is the donor: rolled forward with the WAL to
// the base's commit it stands in for every damaged part of the base (each
// named in a repaired line); with the WAL between them broken, the state
// ends where the readable WAL does. No snapshot that loads: the WAL alone,
// when it starts at the first commit. Then the readable WAL after the base.
StoreResult<Salvaged> salvage(const DirPath& store, const std::optional<RootRecord>& root, const StoreOptions& options) {
  Salvaged out;
  ReadOptions read;
  read.memory_limit = options.memory_limit;
  read.max_value_depth = options.max_value_depth;
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(store));
  for (const SnapshotEntry& s : snapshots) out.highest_seen = std::max(out.highest_seen, s.commit);
  auto segments = list_wal_segments(store);
  std::vector<WalSegment> wal = segments ? std::move(*segments) : std::vector<WalSegment>();
  if (root && root->refused_record) {
    std::erase_if(wal, [&](const WalSegment& s) { return s.first_commit > root->refused_record->first; });
  }
  std::vector<LineageEntry> lineages;
  if (root) {
    for (const auto& [id, bound] : lineage_bounds(*root)) lineages.push_back({id, bound, 0});
  }
  // The checksums pick the snapshot to load (a full trial load would hold
  // a second graph in memory); the load itself checks the rest.
  std::optional<SnapshotEntry> loads;
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    if (check_snapshot_copy(store.join("snapshots"), it->path)) {
      loads = *it;
      break;
    }
  }
  const bool from_wal_alone = !loads && !wal.empty() && wal.front().first_commit <= 1;
  if (!loads && !from_wal_alone) return std::unexpected(PE(PE::NotAStore{store.display(), "no snapshot of it loads"}));
  const std::uint64_t start = loads ? loads->commit : 0;
  out.snapshot = loads ? std::optional<std::uint64_t>(start) : std::nullopt;
  out.run = readable_run(wal, start);
  out.highest_seen = std::max(out.highest_seen, out.run.highest_seen);
  if (from_wal_alone) out.notes.push_back("no snapshot is readable: the state is built from the WAL alone");

  const auto recover = [&](std::optional<graph::TraversalGraph> loaded, std::uint64_t from,
                           std::uint64_t to) -> StoreResult<graph::TraversalGraph> {
    RecoveryRequest request;
    if (loaded) {
      request.loaded = std::move(loaded);
    } else if (loads) {
      KW_ASSIGN_OR_RETURN(std::string image, pack_snapshot_dir(loads->path));
      request.image = std::move(image);
    }
    request.target = RecoveryTarget{RecoveryTarget::CommitSeq{to}};
    request.lineages = lineages;
    if (to > from) {
      KW_ASSIGN_OR_RETURN(auto journals, journals_after(wal, from));
      request.journals = std::move(journals);
    }
    request.read_options = read;
    KW_ASSIGN_OR_RETURN(Recovered rec, load_packed_snapshot_and_replay(std::move(request)));
    return std::move(rec.graph);
  };

  std::optional<graph::TraversalGraph> state;
  std::uint64_t reached = start;
  // The damaged base the donor stands in for, when the WAL reaches it.
  const SnapshotEntry* base = snapshots.empty() ? nullptr : &snapshots.back();
  if (base != nullptr && (!loads || base->commit != loads->commit) && out.run.last >= base->commit) {
    auto at_base = recover(std::nullopt, start, base->commit);
    if (at_base) {
      const std::string donor = loads ? "snapshot " + std::to_string(start) + " plus the WAL" : "the WAL";
      for (const DamagedPart& p : damaged_parts_of(store, *base)) {
        out.repaired.push_back(p.range ? p.text + " (" + std::to_string(count_in_range(*at_base, p)) +
                                             " elements) from " + donor
                                       : p.text + " from " + donor);
      }
      state = std::move(*at_base);
      reached = base->commit;
      out.snapshot = base->commit;
    }
  }
  auto replayed = recover(std::move(state), reached, out.run.last);
  if (!replayed) {
    out.notes.push_back("the WAL after commit " + std::to_string(reached) + " could not be replayed: " +
                        replayed.error().message());
    graph::TraversalGraph only;
    if (loads) KW_TRY(load_snapshot_dir(loads->path, read, only));
    out.graph = std::move(only);
    out.snapshot = loads ? std::optional<std::uint64_t>(start) : std::nullopt;
    return out;
  }
  out.graph = std::move(*replayed);
  return out;
}

std::string lost_commits_text(const LostCommits& l) {
  if (!l.last) return "commits from " + std::to_string(l.first) + " on (unknown count)";
  if (*l.last == l.first) return "commit " + std::to_string(l.first);
  return "commits " + std::to_string(l.first) + "..=" + std::to_string(*l.last);
}

std::string repair_report_text(const RepairOutcome& o, const DirPath& dest, U128 graph_id) {
  std::string out = "Repaired store " + dest.display() + " at commit " + std::to_string(o.commit_seq) + " (graph " +
                    std::string(value::format_uuid(graph_id).view()) + "): " +
                    (o.lossless ? "nothing lost" : "DATA LOST OR DIVERGED, see below") + "\n";
  for (const std::string& r : o.repaired) out += "  repaired  " + r + "\n";
  for (const LostCommits& l : o.lost_commit_ranges) out += "  lost      " + lost_commits_text(l) + "\n";
  for (const std::string& r : o.lost_id_ranges) out += "  lost      " + r + "\n";
  for (const auto& [id, edge] : o.lost_elements) out += std::string("  lost      ") + (edge ? "edge " : "vertex ") + id + "\n";
  for (const Mark& m : o.marks_not_carried) {
    out += "  mark not carried: " + m.name + " @ commit " + std::to_string(m.commit_seq) + "\n";
  }
  return out;
}

}  // namespace

StoreResult<RepairOutcome> repair_store_to(const DirPath& store, const DirPath& dest, const StoreOptions& options) {
  KW_TRY(check_new_store_dir(dest));
  const bool existed = dest.dir->kind(dest.rel).value_or(EntryKind::kMissing) != EntryKind::kMissing;
  RepairOutcome out;
  // The scan: verification reads every file and changes none; what it
  // finds is the damage list (the losses are worked out from what the
  // salvage could read, not from it).
  if (auto v = verify_store_dir(store, std::nullopt)) {
    out.damage = std::move(v->problems);
    out.last_known_commit = v->last_wal_commit;
  } else {
    out.damage.push_back(problem_from_error(store, v.error()));
  }
  std::optional<RootRecord> root;
  if (auto picked = read_root_file(store)) {
    root = std::move(picked->record);
    if (picked->note) out.repaired.push_back("the root file from its other copy");
  }
  KW_ASSIGN_OR_RETURN(Salvaged state, salvage(store, root, options));
  if (auto snaps = list_snapshots(store); snaps && !snaps->empty() && state.snapshot == snaps->back().commit) {
    std::vector<error::VerifyProblem> ignored;
    std::vector<std::string> one_copy;
    (void)check_manifest_fixed_part(store, snaps->back().path, true, ignored, one_copy);
    if (!one_copy.empty()) {
      out.repaired.insert(out.repaired.begin(),
                          "the manifest of snapshot " + std::to_string(snaps->back().commit) + " from its other copy");
    }
  }
  out.repaired.insert(out.repaired.end(), state.repaired.begin(), state.repaired.end());
  out.from_snapshot = state.snapshot;
  out.commit_seq = state.graph.last_commit_seq();
  out.last_known_commit = std::max({out.last_known_commit, state.highest_seen,
                                    root && root->clean_close_commit ? *root->clean_close_commit : 0});
  if (out.last_known_commit > out.commit_seq) {
    out.lost_commits = std::pair{out.commit_seq + 1, out.last_known_commit};
    out.lost_commit_ranges.push_back({out.commit_seq + 1, out.last_known_commit});
  } else if (state.run.damaged && out.commit_seq == state.run.last) {
    // Damage after the last readable commit, and nothing names a commit
    // after it: how many it hid is unknown.
    out.lost_commit_ranges.push_back({out.commit_seq + 1, std::nullopt});
  }
  out.notes = state.notes;
  const bool replay_failed = std::any_of(state.notes.begin(), state.notes.end(),
                                         [](const std::string& n) { return n.starts_with("the WAL after commit"); });
  out.lossless = out.lost_commit_ranges.empty() && out.lost_id_ranges.empty() && out.lost_elements.empty() && !replay_failed;
  for (std::string& n : state.notes) out.damage.push_back({".", std::nullopt, std::move(n)});

  std::vector<StoreLineage> lineages;
  if (root) {
    lineages = root->lineages;
  } else {
    out.lineage_approximate_before = out.commit_seq;
    lineages.push_back({state.graph.lineage_id(), 0, now_micros()});
  }
  StoreOptions made = options;
  made.chunk_size = std::max<std::uint32_t>(root ? root->chunk_size : options.chunk_size, 1);
  made.damage_continue = root ? root->damage_continue : options.damage_continue;
  SnapshotOptions writer;
  writer.name = "repaired";
  KW_TRY(create_store_dir(dest, state.graph, std::move(lineages), writer, made));
  auto check = verify_store_dir(dest, std::nullopt);
  if (!check || !check->ok()) {
    std::string why = check ? problem_text(check->problems.front()) : check.error().message();
    clear_dir(dest, existed);
    return std::unexpected(PE(PE::Store{"repair the store", error::StoreCause::kCopyDoesNotVerify,
                                        "the repaired store in " + dest.display() + " does not verify: " + why}));
  }
  auto marks = read_marks_file(store);
  if (marks && *marks) {
    for (const Mark& m : **marks) {
      if (m.commit_seq <= out.commit_seq) out.marks_not_carried.push_back(m);
    }
  }
  out.report = repair_report_text(out, dest, state.graph.lineage_id());
  return out;
}

StoreResult<RepairOutcome> Store::repair_to(const DirPath& target) {
  if (shared_->forked()) return std::unexpected(check_store_state("repair the store").error());
  if (target.dir == shared_->root.dir || path_inside_store(shared_->root.display(), target.display())) {
    return backup_refused("the repaired store " + target.display() + " would be inside the store " +
                          shared_->root.display() + ": repair into a directory outside it");
  }
  const std::lock_guard lock(shared_->store_mu);
  if (!shared_->closed.load()) (void)sync_wal(*shared_);
  return repair_store_to(shared_->root, target, shared_->options);
}

}  // namespace knotwarden::persist
