// The damage scan of a repair: every file of a store read once, each
// damaged item recorded where it lies, nothing written.
#include <algorithm>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/error/definition_error.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/persist/journal/commit_payload.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/snapshot/segment_writer.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/persist/store/repair/internal/repair_scan.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// Segment and WAL files are read whole, up to this much.
constexpr std::uint64_t kScanFileLimit = std::uint64_t{16} << 30;
// Size of the fixed block at each end of a manifest that check_manifest_copies compares, head
// against tail.
constexpr std::uint64_t kManifestCopyBytes = 4096;

// The prefix is matched with its trailing slash, so a sibling whose name merely starts the same is
// not cut. With a store at "data/g", "data/g/wal/x" becomes "wal/x", while "data/g2/x" comes back
// whole.
std::string relative_to(const DirPath& store, const DirPath& p) {
  if (store.rel.empty()) return p.rel;
  if (p.rel.starts_with(store.rel + "/")) return p.rel.substr(store.rel.size() + 1);
  return p.rel;
}

// Holds the state of one scan. Each step appends to out_, and later steps read what earlier ones
// left there, so the order in run() matters. An object serves for a single run, because run()
// moves the result out.
class Scanner {
 public:
  Scanner(const DirPath& store, const StoreOptions& options) : store_(store), depth_(options.max_value_depth) {}

  // The root comes first because scan_wal takes the refused record and the lineages from it.
  // Snapshots come before the WAL because begins_the_last_write compares against the newest usable
  // one. Lost commits need the full record list, and donors need the lost commits. An older root
  // format or a failed listing ends the scan with an error; damage met on the way becomes an item
  // and the scan goes on.
  PersistResult<DamageScan> run() {
    const auto [problems, notes] = store_.dir->problems();
    for (const std::string& p : problems) add(DamageKind::kContainerProblem, ".", p);
    for (const std::string& n : notes) out_.notes.push_back(n);
    KW_TRY(scan_root());
    KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(store_));
    for (const SnapshotEntry& s : snapshots) scan_snapshot(s);
    KW_ASSIGN_OR_RETURN(auto segments, list_wal_segments(store_));
    scan_wal(segments);
    scan_marks();
    find_lost_commits();
    donors_for_unusable_snapshots();
    return std::move(out_);
  }

 private:
  // Returns an index and not a reference, since a later push_back may move the items. Snapshots,
  // chunks and record entries keep such indexes, so items must not be reordered or erased during
  // the scan.
  std::size_t add(DamageKind kind, std::string location, std::string reason) {
    ScanItem it;
    it.kind = kind;
    it.item.path = std::move(location);
    it.item.reason = std::move(reason);
    it.item.kind = presented_kind(kind);
    out_.items.push_back(std::move(it));
    return out_.items.size() - 1;
  }
  // The reference holds until the next add().
  ScanItem& at(std::size_t i) { return out_.items[i]; }

  PersistResult<void> scan_root() {
    auto picked = read_root_file(store_);
    if (!picked) {
      // A store in an older format is not a damaged one: the error goes back to the caller, and no
      // item is made.
      if (picked.error().get_if<PE::OlderFormat>()) return std::unexpected(std::move(picked.error()));
      // With no readable root, out_.root stays empty, and the steps that depend on it (refused
      // record, lineage check, clean close) are skipped.
      const std::size_t i =
          add(DamageKind::kRootFile, "GRAPH", picked.error().message() + "; the identity is rebuilt from the snapshots and WAL headers");
      at(i).item.donor = Donor{Donor::IntactData{}};
      return {};
    }
    // The root was read but came with a note: the fault is recorded with the other copy as donor,
    // and the record is still used below.
    if (picked->note) {
      const std::size_t i = add(DamageKind::kRootFile, "GRAPH", *picked->note);
      at(i).item.donor = Donor{Donor::OtherCopy{}};
    }
    out_.root = std::move(picked->record);
    return {};
  }

  // A snapshot joins out_.snapshots once its manifest reads, parses and names the right commit.
  // Damage found after that, in the schema, definitions or chunks, is recorded as items and leaves
  // the snapshot in the list. The listing order is kept, because later steps take snapshots.back()
  // as the newest usable one.
  void scan_snapshot(const SnapshotEntry& s) {
    ScannedSnapshot snap;
    snap.base.commit = s.commit;
    snap.base.dir = s.path;
    snap.rel = relative_to(store_, s.path);
    const std::string manifest_at = snap.rel + "/manifest";
    const auto unusable = [&](std::string reason, std::optional<std::uint64_t> offset) {
      const std::size_t i = add(DamageKind::kSnapshotUnusable, manifest_at, std::move(reason));
      at(i).item.offset = offset;
      at(i).snapshot_commit = s.commit;
    };
    auto bytes = s.path.dir->read(s.path.join("manifest").rel, kManifestLimit);
    if (!bytes) {
      unusable(bytes.error().message(), std::nullopt);
      return;
    }
    // Runs before the parse, so a damaged copy is recorded whether or not the manifest as a whole
    // can still be parsed.
    check_manifest_copies(*bytes, manifest_at, s.commit);
    auto parsed = parse_snapshot_manifest(*bytes, manifest_at);
    if (!parsed) {
      const auto* c = parsed.error().get_if<PE::Corrupt>();
      unusable((c != nullptr ? c->reason : parsed.error().message()) + " (the snapshot is unusable)",
               c != nullptr ? std::optional<std::uint64_t>(c->offset) : std::nullopt);
      return;
    }
    snap.base.manifest = std::move(*parsed);
    // The directory name and the manifest must agree on the commit. A directory named for commit 2
    // that holds the manifest of commit 3 is unusable, even though the manifest itself is intact.
    if (snap.base.manifest.commit_seq != s.commit) {
      unusable("it says commit " + std::to_string(snap.base.manifest.commit_seq) + ", the directory " +
                   std::to_string(s.commit) + " (the snapshot is unusable)",
               std::nullopt);
      return;
    }
    scan_schema(snap);
    scan_definitions(snap);
    scan_segments(snap);
    out_.snapshots.push_back(std::move(snap));
  }

  void check_manifest_copies(std::string_view bytes, const std::string& location, std::uint64_t commit) {
    // Manifests of 8195 bytes or fewer are not compared, so head and tail cannot overlap in the
    // code below.
    if (bytes.size() <= 2 * kManifestCopyBytes + 3) return;
    const std::string_view head = bytes.substr(0, kManifestCopyBytes);
    const std::string_view tail = bytes.substr(bytes.size() - kManifestCopyBytes);
    const auto head_problem = manifest_block_problem(head);
    const auto tail_problem = manifest_block_problem(tail);
    std::optional<std::size_t> i;
    // One item at most comes out of this. If both copies pass on their own but differ, the item
    // points at offset 0; if one fails, it points at that copy, so a bad tail in a 10000-byte
    // manifest is at 5904. If both fail nothing is added here, and the parse that follows decides.
    if (!head_problem && !tail_problem) {
      if (head != tail) {
        i = add(DamageKind::kManifestCopy, location, "the two copies of the fixed part differ");
        at(*i).item.offset = 0;
      }
    } else if (head_problem && !tail_problem) {
      i = add(DamageKind::kManifestCopy, location, "head copy: " + *head_problem);
      at(*i).item.offset = 0;
    } else if (!head_problem && tail_problem) {
      i = add(DamageKind::kManifestCopy, location, "tail copy: " + *tail_problem);
      at(*i).item.offset = bytes.size() - kManifestCopyBytes;
    }
    if (i) {
      at(*i).item.donor = Donor{Donor::OtherCopy{}};
      at(*i).snapshot_commit = commit;
    }
  }

  // The checks form a chain, and the first to fail gives the reason, so length and checksum are
  // settled before the text is decoded or parsed. schema_text is filled when all of them pass;
  // otherwise schema_item holds the index of the item.
  void scan_schema(ScannedSnapshot& snap) {
    auto text = snap.base.dir.dir->read(snap.base.dir.join("schema.json").rel, kManifestLimit);
    std::optional<std::string> reason;
    if (!text) {
      reason = text.error().message();
    } else if (text->size() != snap.base.manifest.schema_length || base::crc32c(*text) != snap.base.manifest.schema_crc) {
      reason = "length or checksum differs from the manifest";
    } else if (!base::is_valid_utf8(*text)) {
      reason = "not UTF-8";
    } else if (auto schema = graph::schema::parse_schema_text(*text); !schema) {
      reason = "invalid schema: " + schema.error().message();
    }
    if (!reason) {
      snap.schema_text = std::move(*text);
      return;
    }
    const std::size_t i = add(DamageKind::kSnapshotSchema, snap.rel + "/schema.json", std::move(*reason));
    at(i).snapshot_commit = snap.base.commit;
    snap.schema_item = i;
  }

  // Stops at the first definition that fails to decode: one item stands for the snapshot's
  // definitions as a whole, and definitions_intact turns false.
  void scan_definitions(ScannedSnapshot& snap) {
    for (const DefinitionRecord& r : snap.base.manifest.definitions) {
      if (!definition_kind_known(r.kind)) continue;  // kept as bytes by a load, never decoded
      auto d = definition_of_record(r, depth_);
      if (d) continue;
      const std::size_t i = add(DamageKind::kSnapshotDefinitions, snap.rel + "/manifest",
                                "definition '" + r.name + "' of kind " + error::definition_kind_text(r.kind) + ": " +
                                    d.error());
      at(i).snapshot_commit = snap.base.commit;
      snap.definitions_intact = false;
      snap.definitions_item = i;
      return;
    }
  }

  // Checks each segment chunk by chunk first, so that damage is tied to the narrowest range of
  // ids, and then as a whole file for damage that lies outside the chunks.
  void scan_segments(ScannedSnapshot& snap) {
    const DirPath snapshots = store_.join("snapshots");
    for (std::size_t k = 0; k < snap.base.manifest.segments.size(); ++k) {
      const SegmentEntry& e = snap.base.manifest.segments[k];
      const std::string location = snap.rel + "/" + e.path;
      std::optional<std::string> unreadable;
      std::string file;
      // A path with a slash is resolved from the store's snapshots directory, a bare name from
      // this snapshot's own directory. That lets a manifest name a segment kept under another
      // snapshot.
      const auto path = check_relative_store_path(e.path.find('/') != std::string::npos ? snapshots : snap.base.dir, e.path);
      if (!path) {
        unreadable = "unsafe segment path";
      } else if (auto bytes = path->dir->read(path->rel, kScanFileLimit)) {
        file = std::move(*bytes);
      } else {
        unreadable = bytes.error().message();
      }
      bool any_damaged = false;
      bool any_chunk = false;
      for (const ChunkIndexEntry& c : snap.base.manifest.chunks) {
        // Chunks of all segments share one list in the manifest and name their segment by its
        // position, so k must stay the index into manifest.segments.
        if (c.segment != k) continue;
        any_chunk = true;
        ChunkStatus status;
        status.entry = c;
        status.segment_kind = e.kind;
        std::optional<std::string> reason;
        // When the file cannot be read, each of its chunks still gets an item of its own, because
        // the item carries the range of ids that is affected.
        if (unreadable) {
          reason = "the segment file is unreadable (" + *unreadable + ")";
        } else {
          reason = check_chunk(file, c);
        }
        if (reason) {
          const std::size_t i = add(DamageKind::kChunk, location, std::move(*reason));
          at(i).item.offset = c.offset;
          at(i).snapshot_commit = snap.base.commit;
          // The first field says whether the ids are edge ids; it is true for any kind other than
          // the vertex kind.
          at(i).item.ids = IdRange{e.kind != kVertexSegmentKind, c.first, c.last};
          status.item = i;
          any_damaged = true;
        }
        // Intact chunks are listed too, with status.item left unset, so the snapshot's list covers
        // every chunk that belongs to a segment.
        snap.chunks.push_back(std::move(status));
      }
      if (any_damaged || (unreadable && !any_chunk)) continue;
      if (unreadable || file.size() != e.length || base::crc32c(file) != e.crc) {
        // Vertex and edge segments that get here had no damaged chunk, so the fault is in the
        // framing around the data. Their item can therefore name the intact data as donor, with
        // the id range of the whole segment.
        const bool elements = e.kind == kVertexSegmentKind || e.kind == kEdgeSegmentKind;
        const std::size_t i =
            add(DamageKind::kSegmentFile, location,
                unreadable ? *unreadable
                : elements ? "the segment's header, footer or length is damaged; every chunk is intact"
                           : "the file's length or checksum differs from the manifest");
        at(i).snapshot_commit = snap.base.commit;
        if (elements && !unreadable) {
          at(i).item.donor = Donor{Donor::IntactData{}};
          at(i).item.ids = IdRange{e.kind != kVertexSegmentKind, e.first, e.last};
        }
      }
    }
  }

  // The marks file is an index the open rebuilds from the WAL's mark
  // records: damage to it loses nothing the WAL still holds.
  void scan_marks() {
    const DirPath marks = store_.join("marks");
    // A store without a marks file is not damaged, and a lookup that fails is treated the same
    // way.
    if (store_.dir->kind(marks.rel).value_or(EntryKind::kMissing) == EntryKind::kMissing) return;
    auto bytes = store_.dir->read(marks.rel, kMarksFileLimit);
    std::optional<std::string> reason;
    if (!bytes) {
      reason = bytes.error().message();
    } else if (!parse_marks_file(*bytes)) {
      reason = "an entry is damaged or cut short";
    }
    if (!reason) return;
    const std::size_t i = add(DamageKind::kMarksFile, "marks", std::move(*reason));
    at(i).item.donor = Donor{Donor::WalMarkRecords{}};
  }

  // Reads the segments in order and hands the bytes of each to scan_records. A refused record,
  // held as a segment's first commit and an end offset, cuts the WAL there. With {5, 300} and
  // segments starting at 1, 5 and 9, the one at 9 is dropped and the one at 5 is read up to byte
  // 300.
  void scan_wal(const std::vector<WalSegment>& listed) {
    std::vector<WalSegment> segments = listed;
    const auto& root = out_.root;
    if (root && root->refused_record) {
      std::erase_if(segments, [&](const WalSegment& s) { return s.first_commit > root->refused_record->first; });
    }
    for (std::size_t n = 0; n < segments.size(); ++n) {
      const WalSegment& s = segments[n];
      // Worked out after the erase above, so a segment cut at the refused record counts as the
      // last one.
      const bool last = n + 1 == segments.size();
      const std::string location = relative_to(store_, s.path);
      auto bytes = s.path.dir->read(s.path.rel, kScanFileLimit);
      if (!bytes) {
        add(DamageKind::kWalSegment, location, bytes.error().message());
        continue;
      }
      std::uint64_t end = bytes->size();
      if (root && root->refused_record && root->refused_record->first == s.first_commit) {
        end = std::min(end, root->refused_record->second);
      }
      if (end < kJournalHeaderBytes) {
        // A last segment too short for its header is passed over without an item; anywhere earlier
        // it is damage.
        if (!last) add(DamageKind::kWalSegment, location, "the segment is shorter than its header");
        continue;
      }
      // A damaged header does not stop the reading, since each frame carries its own checksums.
      // The lineage is then unknown, so neither the chain check nor lineages_seen applies to this
      // segment.
      auto header = read_journal_header(std::string_view(*bytes).substr(0, kJournalHeaderBytes));
      if (!header) {
        const std::size_t i =
            add(DamageKind::kWalSegment, location, header.error().reason + "; the records are read without it");
        at(i).item.offset = header.error().offset;
        at(i).item.donor = Donor{Donor::IntactData{}};
      } else {
        if (root && std::none_of(root->lineages.begin(), root->lineages.end(),
                                 [&](const StoreLineage& l) { return l.lineage == header->lineage_id; })) {
          const std::size_t i = add(DamageKind::kForeignLineage, location,
                                    "a lineage that is not on the store's chain; its records are ignored");
          at(i).item.offset = 12;
          continue;
        }
        // Neighbouring segments of one lineage share an entry, which keeps the first commit of the
        // earliest of them. Segments at 1 and 5 of lineage A and at 9 of B give (A, 1) and (B, 9).
        if (out_.lineages_seen.empty() || out_.lineages_seen.back().first != header->lineage_id) {
          out_.lineages_seen.emplace_back(header->lineage_id, s.first_commit);
        }
      }
      // Pushed before the records are read, because they refer to their segment by its index in
      // out_.wal. Segments skipped above have no entry, so this index can differ from n.
      out_.wal.push_back({s.first_commit, s.path});
      scan_records(std::string_view(*bytes).substr(0, end), out_.wal.size() - 1, location, last);
    }
  }

  // A frame at `pos` whose header, extent and payload all check.
  static bool valid_frame(std::string_view b, std::uint64_t pos) {
    // Needs pos to be within b, or the unsigned subtraction wraps. The length test below subtracts
    // as well, so that a huge payload_length cannot overflow a sum.
    if (b.size() - pos < kFrameHeaderBytes) return false;
    const auto h = decode_frame_header(b.substr(pos, kFrameHeaderBytes));
    const auto* f = std::get_if<FrameHeader>(&h);
    if (f == nullptr) return false;
    if (b.size() - pos - kFrameHeaderBytes < f->payload_length) return false;
    return base::crc32c(b.substr(pos + kFrameHeaderBytes, f->payload_length)) == f->payload_crc;
  }

  // Whether the bytes from `pos` on are what an interrupted last write
  // leaves: zeros, the start of a frame, or a whole header whose record
  // runs past the end.
  static bool interrupted_tail(std::string_view b, std::uint64_t pos) {
    const std::string_view rest = b.substr(pos);
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c == 0; })) return true;
    std::string marker;
    write_u32(marker, kSyncMarker);
    // With less than a whole header left, at most the first four bytes are compared with the sync
    // marker. Two bytes pass if they equal the marker's first two.
    if (rest.size() < kFrameHeaderBytes) return marker.starts_with(rest.substr(0, std::min<std::size_t>(rest.size(), 4)));
    const auto h = decode_frame_header(rest.substr(0, kFrameHeaderBytes));
    const auto* f = std::get_if<FrameHeader>(&h);
    // A whole record with a wrong payload checksum gives false here: its bytes are all present, so
    // it is not a write that was cut short.
    return f != nullptr && rest.size() - kFrameHeaderBytes < f->payload_length;
  }

  // Walks the frames from the end of the segment header. A frame that checks moves pos on by its
  // full length. One that does not is either a torn end (a note, then stop), the start of an
  // unfinished write (a damaged entry, then stop), or damage to step over by searching for the
  // next valid frame.
  void scan_records(std::string_view b, std::size_t segment, const std::string& location, bool last) {
    std::uint64_t pos = kJournalHeaderBytes;
    while (pos < b.size()) {
      std::optional<std::string> reason;
      FrameHeader f;
      if (b.size() - pos < kFrameHeaderBytes) {
        reason = "an incomplete record frame";
      } else {
        const auto h = decode_frame_header(b.substr(pos, kFrameHeaderBytes));
        if (const auto* ok = std::get_if<FrameHeader>(&h)) {
          f = *ok;
          if (b.size() - pos - kFrameHeaderBytes < f.payload_length) {
            reason = "the record runs past the end of the segment";
          } else if (base::crc32c(b.substr(pos + kFrameHeaderBytes, f.payload_length)) != f.payload_crc) {
            reason = "record checksum mismatch";
          }
        } else {
          reason = "record header damaged (sync marker or header checksum)";
        }
      }
      if (!reason) {
        const std::string_view payload = b.substr(pos + kFrameHeaderBytes, f.payload_length);
        if (f.type == static_cast<std::uint8_t>(RecordType::kCommit)) {
          auto decoded = decode_commit_payload(payload, depth_);
          // The commit number in the payload must match the one in the frame header. The frame's
          // checksum has already passed, so its length still leads to the next record whatever the
          // payload holds.
          if (!decoded || decoded->commit_seq != f.commit_seq) {
            damaged_entry(location, pos, "a commit record whose payload does not decode");
          } else {
            out_.records.push_back({std::nullopt, f.commit_seq, segment, pos, f.payload_length});
          }
        } else if (f.type == static_cast<std::uint8_t>(RecordType::kMark)) {
          auto mark = decode_mark_payload(payload);
          if (!mark || mark->name.empty()) {
            // It holds no commit, so it costs no changes; only the mark is gone.
            out_.notes.push_back(location + ": a mark record at byte " + std::to_string(pos) +
                                 " does not decode and is left out of the marks");
          } else {
            out_.wal_marks.push_back(std::move(*mark));
          }
        } else if (f.type != static_cast<std::uint8_t>(RecordType::kCheckpoint)) {
          // An unknown type might have carried a commit, so it is entered as damage. If the
          // commits on either side of it turn out consecutive, find_lost_commits assigns no loss
          // to it.
          damaged_entry(location, pos, "unknown record type " + std::to_string(f.type));
        }
        pos += kFrameHeaderBytes + f.payload_length;
        continue;
      }
      // Tested before the in-flight case below, so a plain torn end stays a note and does not
      // become a damaged item.
      if (last && interrupted_tail(b, pos)) {
        out_.notes.push_back(location + ": an interrupted last write at byte " + std::to_string(pos) + " (" +
                             std::to_string(b.size() - pos) + " bytes) is ignored");
        return;
      }
      if (last && begins_the_last_write()) {
        // The hole of a write that never finished: what follows it in the
        // segment was written by the same write, so none of it was
        // acknowledged, and replayed over the hole it would give a history
        // that never existed. The state ends before it.
        damaged_entry(location, pos, *reason + "; the " + std::to_string(b.size() - pos) +
                                         " bytes from here to the end of the last segment are the write it began, "
                                         "never acknowledged, and part of no state");
        return;
      }
      std::optional<std::uint64_t> next;
      // Tries every byte after pos, since a damaged header gives no length to jump by. Marker
      // bytes can turn up inside a payload, so a match counts only when the whole frame checks.
      // The p + 3 bound keeps the four-byte load inside b.
      for (std::uint64_t p = pos + 1; p + 3 < b.size(); ++p) {
        if (load_u32(b.data() + p) == kSyncMarker && valid_frame(b, p)) {
          next = p;
          break;
        }
      }
      const std::uint64_t skipped = (next ? *next : b.size()) - pos;
      damaged_entry(location, pos, *reason + "; " + std::to_string(skipped) + " bytes up to the next valid record");
      if (!next) return;
      pos = *next;
    }
  }

  // Whether damage met in the last segment now can be the start of the
  // write in flight at a power loss: the store was not closed cleanly (a
  // clean close comes after its last write finished), and no usable
  // snapshot holds a commit after the last readable one (a snapshot is
  // written only from commits the WAL made durable, so one past the damage
  // proves it older).
  bool begins_the_last_write() const {
    // Without a readable root a clean close is not known, so the decision rests on the snapshots
    // alone.
    if (out_.root && out_.root->closed_cleanly) return false;
    std::uint64_t readable = 0;
    for (auto r = out_.records.rbegin(); r != out_.records.rend(); ++r) {
      if (!r->damaged_item) {
        readable = r->commit_seq;
        break;
      }
    }
    // If the last readable commit is 5 and the newest usable snapshot is at 3, the damage can be
    // the last write. With a snapshot at 7 it cannot, and the scan looks for records beyond it.
    return out_.snapshots.empty() || out_.snapshots.back().base.commit <= readable;
  }

  void damaged_entry(const std::string& location, std::uint64_t pos, std::string reason) {
    const std::size_t i = add(DamageKind::kWalRecord, location, std::move(reason));
    at(i).item.offset = pos;
    // The entry takes the damaged record's place in the sequence, which is how find_lost_commits
    // knows the commits on either side. The zeros are fillers: readers must test damaged_item
    // before using the other fields.
    out_.records.push_back({i, 0, 0, 0, 0});
  }

  // Turns gaps between good commit numbers into lost ranges and ties them to the damage lying in
  // the gap. For good records 1 to 4, a damaged entry, then 6, the entry waits in pending, 5 is
  // expected at 6, and the range 5..5 goes to that item.
  void find_lost_commits() {
    const std::uint64_t b = out_.snapshots.empty() ? 0 : out_.snapshots.back().base.commit;
    std::vector<std::size_t> pending;
    std::optional<std::uint64_t> last_good;
    const auto lose = [&](std::uint64_t first, std::optional<std::uint64_t> last) {
      // A gap with no damaged entry in it, as when a segment file is gone, gets an item of its own
      // so that the loss is still reported.
      if (pending.empty() && last) {
        const std::size_t i = add(DamageKind::kMissingCommits, "wal",
                                  "commits " + std::to_string(first) + "..=" + std::to_string(*last) +
                                      " are missing");
        at(i).item.commits = std::pair{first, last};
      }
      // Several damaged entries in one gap all get the full range, as nothing tells which of them
      // held which commit.
      for (const std::size_t i : pending) at(i).item.commits = std::pair{first, last};
      out_.lost_commits.push_back({first, last});
    };
    for (const WalRecordEntry& r : out_.records) {
      if (r.damaged_item) {
        pending.push_back(*r.damaged_item);
        continue;
      }
      // Repeated or older commit numbers fill no gap and do not move last_good back.
      if (last_good && r.commit_seq <= *last_good) continue;
      // Before the first good record, the newest usable snapshot b sets the expectation. With b at
      // 3, a WAL starting at 6 has lost 4..5, while one starting at 1 or 4 has lost nothing.
      const std::uint64_t expected = last_good ? *last_good + 1 : std::min(b + 1, r.commit_seq);
      if (expected < r.commit_seq) lose(expected, r.commit_seq - 1);
      pending.clear();
      last_good = r.commit_seq;
    }
    // Damage with no good record after it has no known end, so the range stays open: after a last
    // good commit of 5 it starts at 6.
    if (!pending.empty()) lose(last_good ? *last_good + 1 : b + 1, std::nullopt);
  }

  // Whether the good commit entries run without a gap from `from` to `to`.
  bool wal_unbroken(std::uint64_t from, std::uint64_t to) const {
    // next advances on an exact match alone, so repeats are harmless. From 4 to 6, the entries 4,
    // 4, 5, 6 bring next to 7 and give true. An empty range is true as well.
    std::uint64_t next = from;
    for (const WalRecordEntry& r : out_.records) {
      if (next > to) break;
      if (!r.damaged_item && r.commit_seq == next) ++next;
    }
    return next > to;
  }

  // An unusable snapshot at s can be made again from the newest usable one at b plus the commits
  // b+1 to s. Those at or below b get no donor here.
  void donors_for_unusable_snapshots() {
    if (out_.snapshots.empty()) return;
    const std::uint64_t b = out_.snapshots.back().base.commit;
    for (ScanItem& it : out_.items) {
      if (it.kind != DamageKind::kSnapshotUnusable || !it.snapshot_commit || *it.snapshot_commit <= b) continue;
      const std::uint64_t s = *it.snapshot_commit;
      // A lost range matters if it touches b+1 to s. With b at 3 and s at 6, losing 5..5 rules the
      // donor out and losing 2..2 does not. wal_unbroken is needed as well, because a WAL that
      // simply ends before s leaves no lost range.
      const bool crossed = std::any_of(out_.lost_commits.begin(), out_.lost_commits.end(), [&](const CommitSpan& l) {
        return l.first <= s && (!l.last || *l.last > b);
      });
      if (!crossed && wal_unbroken(b + 1, s)) it.item.donor = Donor{Donor::SnapshotPlusWal{b, s}};
    }
  }

  // The chunk's frame against its index entry; the reason it fails.
  static std::optional<std::string> check_chunk(std::string_view file, const ChunkIndexEntry& c) {
    // The offset is compared first so that the subtraction after it cannot wrap.
    if (c.offset > file.size() || file.size() - c.offset < kChunkHeaderBytes) {
      return "the chunk lies past the end of the file";
    }
    const char* h = file.data() + c.offset;
    const std::uint64_t length = load_u32(h + 4);
    if (file.size() - c.offset - kChunkHeaderBytes < length) return "the chunk runs past the end of the file";
    // Covers the 13 header bytes before the stored checksum, then the payload; the checksum field
    // itself is left out.
    const std::uint32_t crc =
        base::crc32c_extend(base::crc32c(std::string_view(h, 13)), std::string_view(h + kChunkHeaderBytes, length));
    // Must equal both the manifest's value and the one in the chunk header. A chunk that is sound
    // in itself but not the one the manifest indexed fails here.
    if (crc != c.crc || crc != load_u32(h + 13)) return "chunk checksum mismatch";
    return std::nullopt;
  }

  // A reference, so the caller's DirPath must outlive the scanner.
  const DirPath& store_;
  // Nesting limit for values, applied to snapshot definitions and commit payloads alike.
  std::uint64_t depth_;
  DamageScan out_;
};

}  // namespace

// Maps the scan's finer kinds to those shown to users, so several share one. A kind without a case
// of its own is presented as a snapshot item, so a new kind that is not about snapshots needs its
// own case.
DamagedItemKind presented_kind(DamageKind k) {
  switch (k) {
    case DamageKind::kRootFile:
      return DamagedItemKind::kRootFile;
    case DamageKind::kWalSegment:
      return DamagedItemKind::kWalSegmentHeader;
    case DamageKind::kWalRecord:
      return DamagedItemKind::kWalRecordPayload;
    case DamageKind::kMissingCommits:
    case DamageKind::kForeignLineage:
      return DamagedItemKind::kWalRecord;
    case DamageKind::kContainerProblem:
      return DamagedItemKind::kStore;
    case DamageKind::kMarksFile:
      return DamagedItemKind::kMarks;
    default:
      return DamagedItemKind::kSnapshot;
  }
}

// Both ends are included: "vertex ids a0..=a2" covers a0 and a2.
std::string id_range_text(const IdRange& r) {
  return std::string(r.edges ? "edge" : "vertex") + " ids " + r.first + "..=" + r.last;
}

PersistResult<DamageScan> scan_store_damage(const DirPath& store, const StoreOptions& options) {
  return Scanner(store, options).run();
}

}  // namespace knotwarden::persist
