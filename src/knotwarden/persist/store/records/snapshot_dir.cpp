/*
 * Turns a packed snapshot stream into a directory of separate files and packs such a directory
 * back into one image. On the way in, a splitting state machine cuts the encoder's bytes into
 * files and holds their writers open until the stream is whole; the temporary directory is then
 * synced, read back against its manifest and renamed to its commit name. On the way out, the
 * manifest's entry list decides which segment files are read and in what order, and the rebuilt
 * image goes to the packed loader. Both directions share one entry parser and one fixed-block
 * check, so their byte offsets must stay in step with the manifest encoder. Callers create the
 * directory, fill it, then finish it; dropping it earlier removes it.
 */
#include "knotwarden/persist/store/records/snapshot_dir.hpp"

#include <cerrno>
#include <cstring>

#include <algorithm>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/file/durable_file.hpp"
#include "knotwarden/persist/snapshot/snapshot_manifest.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// The splitter demands these eight bytes and pack_snapshot_dir writes them, so both ends change
// together.
constexpr std::string_view kImageMagic = "KNWDPACK";
constexpr std::size_t kManifestBlock = 4096;
// The most that content() gathers before it writes; a piece at least this long that does not fit
// goes to the file directly.
constexpr std::size_t kSnapshotWriteBuffer = std::size_t{1} << 20;
// Upper bound of the read buffer in check_snapshot_files, which checks a segment of any length in
// pieces of at most this size.
constexpr std::size_t kCheckBuffer = 1048576;

std::string hex128(unsigned __int128 v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  // Fills from the last digit backwards: 0x1f puts 'f' at index 31 and '1' at index 30, and the
  // thirty digits before them stay '0', so the result has a fixed width.
  for (int i = 31; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[static_cast<unsigned>(v & 0xf)];
    v >>= 4;
  }
  return out;
}

// The names of a manifest's entries in order (the sections of segments
// follow them one for one).
std::expected<std::vector<std::pair<std::uint8_t, std::string>>, std::string> manifest_entries(
    std::string_view manifest) {
  // With at least 8,192 bytes present, the fixed loads at offsets 148 to 167 need no further
  // bounds check.
  if (manifest.size() < 2 * kManifestBlock) return std::unexpected("the manifest is shorter than its two fixed blocks");
  const std::uint32_t count = load_u32(manifest.data() + 148);
  const std::uint64_t offset = load_u64(manifest.data() + 152);
  const std::uint64_t length = load_u64(manifest.data() + 160);
  // Written as a subtraction because offset + length could wrap around in 64 bits: offset 100 with
  // a length of 2^64 - 50 would add up to 50 and look valid.
  if (offset > manifest.size() || length > manifest.size() - offset) {
    return std::unexpected("the manifest's variable part lies outside it");
  }
  ByteReader r(manifest.substr(offset, length));
  // The options text is not used here; it is read to bring the reader to the first entry.
  if (!r.read_str()) return std::unexpected("the manifest's options text is damaged");
  std::vector<std::pair<std::uint8_t, std::string>> out;
  // The count is not used to reserve memory, so a damaged, huge count ends at the first read that
  // fails instead of asking for a huge allocation.
  for (std::uint32_t i = 0; i < count; ++i) {
    auto kind = r.read_u8();
    auto path = r.read_str();
    // The order of these reads is the entry's layout: after kind and path come two strings, two
    // u64 and one u32. They are dropped, but must be consumed for the next entry to start at the
    // right byte.
    if (!kind || !path || !r.read_str() || !r.read_str() || !r.read_u64() || !r.read_u64() || !r.read_u32()) {
      return std::unexpected("the manifest's entry " + std::to_string(i) + " is damaged");
    }
    // An own copy of the name, so that the result does not depend on how long the manifest's bytes
    // live.
    out.emplace_back(*kind, std::string(*path));
  }
  return out;
}

// Reads fixed offsets up to byte 431 without checking any bounds, so the block must have passed
// block_problem first, as it has at both calls.
SnapshotListing listing_of_block(const char* p) {
  SnapshotListing l;
  l.commit_seq = load_u64(p + 56);
  l.created_at = static_cast<std::int64_t>(load_u64(p + 64));
  l.last_commit_at = static_cast<std::int64_t>(load_u64(p + 72));
  l.vertex_count = load_u64(p + 96);
  l.edge_count = load_u64(p + 104);
  // Two bytes, low one first: 05 00 gives 5. The casts to unsigned char keep a byte such as 0xff
  // from being widened to a negative number.
  const std::uint16_t name_len = static_cast<std::uint16_t>(static_cast<unsigned char>(p[168]) |
                                                            (static_cast<unsigned char>(p[169]) << 8));
  // The bound keeps the copy within bytes 170 to 424 of the block, before the chunk size at 428.
  l.name.assign(p + 170, std::min<std::size_t>(name_len, 255));
  l.chunk_size = load_u32(p + 428);
  return l;
}

// Why a fixed block cannot be used, or nothing.
std::optional<std::string> block_problem(std::string_view b) {
  // The size is tested first because all later tests read at fixed offsets. The checksum comes
  // before magic and version, so a damaged block is reported as damaged and not as some other
  // format.
  if (b.size() != kManifestBlock) return "the manifest's fixed block is truncated";
  // The last four bytes hold the checksum of the 4,092 before them.
  if (base::crc32c(b.substr(0, 4092)) != load_u32(b.data() + 4092)) return "checksum mismatch of the fixed block";
  if (b.substr(0, 8) != "KNWDMANI") return "not a manifest (bad magic)";
  if (load_u32(b.data() + 8) != kFormatVersion) return "unsupported manifest version " + std::to_string(load_u32(b.data() + 8));
  const std::uint16_t name_len = static_cast<std::uint16_t>(static_cast<unsigned char>(b[168]) |
                                                            (static_cast<unsigned char>(b[169]) << 8));
  if (name_len > 255) return "the snapshot name is longer than 255 bytes";
  return std::nullopt;
}

// Splits the packed snapshot stream into the directory's files as it comes:
// the 16-byte header, then sections (kind, u64 length, content), then the
// trailer, which belongs to the image and goes nowhere. Each file is created
// new, written through a buffer and synced when its section ends.
class SplittingSink final : public SnapshotSink {
 public:
  explicit SplittingSink(const DirPath& dir) : dir_(dir) {}

  // A call may bring any slice of the stream, from part of a header to several whole sections, so
  // the loop moves through the states until the slice is used up. What a slice leaves incomplete
  // waits in head_ or left_ for the next call.
  PersistResult<void> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      switch (state_) {
        case State::kHeader:
        case State::kSectionHeader: {
          // Bytes still missing from the current header. With 4 of a section header's 9 bytes in
          // head_, 5 are needed; if the slice brings 3, they are kept and the state stays. The
          // completion methods clear head_, so this cannot go below zero.
          const std::size_t need = (state_ == State::kHeader ? 16 : 9) - head_.size();
          const std::size_t take = std::min(need, bytes.size());
          head_.append(bytes.substr(0, take));
          bytes.remove_prefix(take);
          if (take == need) KW_TRY(state_ == State::kHeader ? header_complete() : section_header_complete());
          break;
        }
        case State::kContent: {
          // The minimum is taken in 64 bits and narrowed afterwards, so a section length beyond
          // size_t is not cut off before the comparison.
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
          KW_TRY(content(bytes.substr(0, take)));
          bytes.remove_prefix(take);
          left_ -= take;
          if (left_ == 0) KW_TRY(end_file());
          break;
        }
        // Whatever follows the last section is dropped unread, along with the rest of this slice.
        case State::kTrailer:
          return {};
      }
    }
    return {};
  }

  // Syncs every file written, in order: a file's sync waits until the
  // whole snapshot is written, so the disk takes the earlier files while
  // the encoder makes the later ones instead of stopping it at each end.
  PersistResult<void> done() {
    // The trailer state is reached when the header's count of sections has been used up, so a
    // stream that stops inside a header or between two sections is refused here as well.
    if (state_ != State::kTrailer) return fail_encode("the snapshot ended inside a file");
    for (std::unique_ptr<StoreFileWriter>& w : written_) {
      // The writer is released right after its sync, so open files go down one by one. If a sync
      // fails, the remaining writers stay until the sink itself is destroyed.
      if (auto s = w->sync(); !s) return fail_io(std::move(s).error());
      w.reset();
    }
    written_.clear();
    return {};
  }

 private:
  // kHeader is left once for good, kSectionHeader and kContent take turns for each section, and
  // kTrailer is final.
  enum class State : std::uint8_t { kHeader, kSectionHeader, kContent, kTrailer };

  static std::unexpected<PE> fail_encode(std::string reason) {
    return std::unexpected(PE(PE::Encode{"a snapshot", std::move(reason)}));
  }
  static std::unexpected<PE> fail_io(error::OsError e) {
    return std::unexpected(io_error("writing a snapshot file", std::move(e)));
  }

  PersistResult<void> header_complete() {
    if (std::string_view(head_).substr(0, 8) != kImageMagic) return fail_encode("not a packed snapshot stream");
    // The count follows eight bytes of magic and four of version. It includes the manifest and
    // schema.json: a snapshot with three segments has 5 here.
    sections_left_ = load_u32(head_.data() + 12);
    head_.clear();
    state_ = sections_left_ == 0 ? State::kTrailer : State::kSectionHeader;
    return {};
  }

  // Kinds 1 and 2 have fixed file names; any other kind takes the next name from the manifest's
  // list. The manifest section must therefore come before the first segment, or the list is still
  // empty and the segment is refused.
  PersistResult<void> section_header_complete() {
    kind_ = static_cast<std::uint8_t>(head_[0]);
    left_ = load_u64(head_.data() + 1);
    head_.clear();
    if (kind_ == 1) {
      name_ = "manifest";
    } else if (kind_ == 2) {
      name_ = "schema.json";
    } else {
      if (next_entry_ >= entries_.size()) return fail_encode("more segments than the manifest lists");
      name_ = entries_[next_entry_++].second;
      // The name comes out of the stream, so it is checked before it becomes a path: a '/' would
      // lead to another directory, and an empty name would join to the directory itself.
      if (name_.empty() || name_.find('/') != std::string::npos || !is_store_name(name_)) {
        return fail_encode("a segment name that is not a file name: " + name_);
      }
    }
    // Created as a new file: a name that the manifest lists twice fails here instead of
    // overwriting the first file.
    auto w = dir_.dir->create(dir_.join(name_).rel, true);
    if (!w) return fail_io(std::move(w).error());
    writer_ = std::move(*w);
    buffer_.clear();
    state_ = State::kContent;
    // An empty section is ended at once. Left in kContent, its file would stay open until some
    // later write brought more bytes.
    if (left_ == 0) return end_file();
    return {};
  }

  PersistResult<void> content(std::string_view bytes) {
    // The manifest is also kept in memory, since end_file() takes the segment names from it.
    if (kind_ == 1) manifest_.append(bytes);
    // What is buffered goes out first, so the bytes keep their order in the file. With 1,000,000
    // buffered, a piece of 100,000 would pass 1,048,576: the buffer is flushed and then holds the
    // new piece alone. A piece of 2 MiB is flushed past and written directly.
    if (buffer_.size() + bytes.size() > kSnapshotWriteBuffer) {
      KW_TRY(flush());
      if (bytes.size() >= kSnapshotWriteBuffer) {
        if (auto w = writer_->write_all(bytes); !w) return fail_io(std::move(w).error());
        return {};
      }
    }
    buffer_.append(bytes);
    return {};
  }

  PersistResult<void> flush() {
    if (buffer_.empty()) return {};
    if (auto w = writer_->write_all(buffer_); !w) return fail_io(std::move(w).error());
    buffer_.clear();
    return {};
  }

  // Closes the section but not the file: the writer moves to written_ unsynced, to be synced by
  // done().
  PersistResult<void> end_file() {
    KW_TRY(flush());
    written_.push_back(std::move(writer_));
    // The names must be known before the next section header is read, as that may already be a
    // segment's.
    if (kind_ == 1) {
      auto e = manifest_entries(manifest_);
      if (!e) return fail_encode(std::move(e).error());
      entries_ = std::move(*e);
    }
    // Cannot wrap below zero: a count of 0 goes straight to kTrailer in header_complete(), so at
    // least one section is left whenever a file ends.
    state_ = --sections_left_ == 0 ? State::kTrailer : State::kSectionHeader;
    return {};
  }

  // Held by reference: the caller's DirPath must outlive the sink.
  const DirPath& dir_;
  State state_ = State::kHeader;
  std::string head_;
  std::uint32_t sections_left_ = 0;
  std::uint8_t kind_ = 0;
  // Content bytes still to come in the current section.
  std::uint64_t left_ = 0;
  std::string name_;
  std::string manifest_;
  std::vector<std::pair<std::uint8_t, std::string>> entries_;
  std::size_t next_entry_ = 0;
  std::unique_ptr<StoreFileWriter> writer_;
  std::vector<std::unique_ptr<StoreFileWriter>> written_;  // synced by done()
  std::string buffer_;
};

}  // namespace

PersistResult<NewSnapshotDir> NewSnapshotDir::create(const DirPath& store, std::uint64_t commit) {
  const DirPath snapshots = store.join("snapshots");
  const DirPath final_dir = snapshots.join(commit_name(commit));
  // Asked before anything is created, so a repeated commit leaves no temporary directory behind.
  if (auto k = store.dir->kind(final_dir.rel); k && *k != EntryKind::kMissing) {
    return std::unexpected(PE(PE::Store{"write the snapshot", error::StoreCause::kSnapshotExists,
                                        "a snapshot at commit " + std::to_string(commit) + " already exists"}));
  }
  // A fresh id gives each attempt its own directory. remove_temporary_snapshots() finds leftovers
  // by the "tmp-" prefix, so the two must agree.
  const DirPath tmp = snapshots.join("tmp-" + hex128(value::new_uuid_v7()));
  if (auto r = store.dir->create_dir_all(tmp.rel); !r) {
    // A make whose sync failed leaves the folder made: it goes again.
    (void)store.dir->remove_all(tmp.rel);
    return std::unexpected(io_error("creating a snapshot directory", std::move(r).error()));
  }
  return NewSnapshotDir(snapshots, tmp, final_dir);
}

NewSnapshotDir::NewSnapshotDir(NewSnapshotDir&& o) noexcept
    : snapshots_(std::move(o.snapshots_)), tmp_(std::move(o.tmp_)), final_(std::move(o.final_)), done_(o.done_) {
  // The source counts as finished from now on, so its destructor leaves the directory to the new
  // object.
  o.done_ = true;
}

NewSnapshotDir::~NewSnapshotDir() {
  // A destructor cannot report a failed removal; what stays behind is picked up by
  // remove_temporary_snapshots().
  if (!done_ && tmp_.dir) (void)tmp_.dir->remove_all(tmp_.rel);
}

PersistResult<std::pair<DirPath, SnapshotListing>> NewSnapshotDir::finish() {
  // The files' contents were synced by the sink; this makes their names in the temporary directory
  // durable before the directory gets its final name.
  KW_TRY(sync_store_dir(tmp_));
  KW_ASSIGN_OR_RETURN(SnapshotListing listing, check_snapshot_files(tmp_));
  // A caller that may be told to stop (Ctrl-C) is asked before the
  // snapshot takes its name: stopped there, nothing of it stays.
  if (InterruptCheck::requested(true)) {
    return std::unexpected(io_error("writing the snapshot", error::OsError(EINTR, "interrupted; the store is left as it was")));
  }
  if (auto r = tmp_.dir->rename(tmp_.rel, final_.rel); !r) {
    return std::unexpected(io_error("renaming the new snapshot", std::move(r).error()));
  }
  // Set before the last sync: the directory now bears its final name, so a failure below is
  // reported but the snapshot stays in place.
  done_ = true;
  KW_TRY(sync_store_dir(snapshots_));
  return std::pair{final_, std::move(listing)};
}

PersistResult<SnapshotSummary> write_snapshot_files(const DirPath& dir, const graph::TraversalGraph& g,
                                                  const SnapshotOptions& options) {
  SplittingSink split(dir);
  KW_ASSIGN_OR_RETURN(SnapshotSummary summary, write_packed_snapshot(g, split, options));
  // The files are not synced until this call, so a summary returned without it would promise too
  // much.
  KW_TRY(split.done());
  return summary;
}

// Keeps SplittingSink, which lives in this file's unnamed namespace, out of the header.
struct SnapshotFilesSink::Split {
  explicit Split(const DirPath& dir) : sink(dir) {}
  SplittingSink sink;
};

SnapshotFilesSink::SnapshotFilesSink(const DirPath& dir) : split_(std::make_unique<Split>(dir)) {}
// Defined here because unique_ptr needs the complete Split to delete it.
SnapshotFilesSink::~SnapshotFilesSink() = default;
PersistResult<void> SnapshotFilesSink::write(std::string_view bytes) { return split_->sink.write(bytes); }
PersistResult<void> SnapshotFilesSink::done() { return split_->sink.done(); }

PersistResult<void> HeldSnapshotImage::write(std::string_view bytes) {
  // The bytes are copied, so the encoder may reuse its buffer after the call.
  pieces_.emplace_back(bytes);
  return {};
}

PersistResult<void> HeldSnapshotImage::write_files(const DirPath& dir) {
  SplittingSink split(dir);
  for (std::string& piece : pieces_) {
    KW_TRY(split.write(piece));
    // Swapping with an empty string gives the memory back at once, where clear() could keep it
    // allocated. The pieces already written are gone after a failure too, so the call cannot be
    // repeated.
    std::string().swap(piece);
  }
  pieces_.clear();
  return split.done();
}

PersistResult<std::pair<DirPath, SnapshotListing>> write_snapshot_dir(const DirPath& store,
                                                                    const graph::TraversalGraph& g,
                                                                    const SnapshotOptions& options) {
  // From here on an early return destroys `fresh`, which removes the temporary directory.
  KW_ASSIGN_OR_RETURN(NewSnapshotDir fresh, NewSnapshotDir::create(store, g.last_commit_seq()));
  KW_TRY(write_snapshot_files(fresh.temporary(), g, options));
  return fresh.finish();
}

PersistResult<SnapshotListing> read_manifest_listing(const DirPath& snapshot) {
  const DirPath manifest = snapshot.join("manifest");
  auto length = snapshot.dir->len(manifest.rel);
  if (!length) return std::unexpected(io_error("reading a snapshot manifest", std::move(length).error()));
  // If both copies fail, the error names what was wrong with the head copy.
  std::string first_failure;
  auto head = snapshot.dir->read_exact_at(manifest.rel, 0, kManifestBlock);
  if (head) {
    if (auto problem = block_problem(*head); !problem) return listing_of_block(head->data());
    else first_failure = *problem;
  } else {
    first_failure = head.error().message();
  }
  // Below 4,096 bytes the subtraction would wrap around. For a manifest of 10,000 bytes the tail
  // copy is read from offset 5,904.
  if (*length >= kManifestBlock) {
    if (auto tail = snapshot.dir->read_exact_at(manifest.rel, *length - kManifestBlock, kManifestBlock);
        tail && !block_problem(*tail)) {
      return listing_of_block(tail->data());
    }
  }
  return std::unexpected(PE(PE::Corrupt{manifest.display(), 0, first_failure}));
}

PersistResult<std::string> pack_snapshot_dir(const DirPath& snapshot) {
  const DirPath manifest_path = snapshot.join("manifest");
  auto manifest = snapshot.dir->read(manifest_path.rel, kManifestLimit);
  if (!manifest) return std::unexpected(io_error("reading a snapshot manifest", std::move(manifest).error()));
  auto entries = manifest_entries(*manifest);
  if (!entries) return std::unexpected(PE(PE::Corrupt{manifest_path.display(), 0, std::move(entries).error()}));
  std::string image(kImageMagic);
  write_u32(image, kFormatVersion);
  // Two more than the entries, for the manifest and schema.json.
  write_u32(image, static_cast<std::uint32_t>(entries->size() + 2));
  // Writes the same nine-byte section header that SplittingSink reads: one byte of kind, eight of
  // length.
  const auto section = [&](std::uint8_t kind, std::string_view bytes) {
    write_u8(image, kind);
    write_u64(image, bytes.size());
    image.append(bytes);
  };
  section(1, *manifest);
  auto schema = snapshot.dir->read(snapshot.join("schema.json").rel, kManifestLimit);
  if (!schema) return std::unexpected(io_error("reading a snapshot's schema.json", std::move(schema).error()));
  section(2, *schema);
  for (const auto& [kind, name] : *entries) {
    // The names come from a file on disk, so they are checked before being opened; one with a '/'
    // would point outside this directory.
    auto path = check_relative_store_path(snapshot, name);
    if (!path || name.find('/') != std::string::npos) {
      return std::unexpected(PE(PE::Corrupt{snapshot.join(name).display(), 0, "unsafe segment path"}));
    }
    auto bytes = snapshot.dir->read(path->rel, kNoLimit);
    if (!bytes) return std::unexpected(io_error("reading a snapshot segment", std::move(bytes).error()));
    // Entry kinds 1 and 2 become section kinds 3 and 4. Any other entry becomes kind 5, with its
    // name written ahead of the file's bytes.
    if (kind == 1 || kind == 2) {
      section(kind == 1 ? 3 : 4, *bytes);
    } else {
      std::string named;
      write_str(named, name);
      section(5, named + *bytes);
    }
  }
  // The argument is computed before write_u32 appends to the image, so the checksum covers all
  // that precedes it and not itself.
  write_u32(image, base::crc32c(image));
  return image;
}

PersistResult<void> load_snapshot_dir(const DirPath& snapshot, const ReadOptions& options,
                                    graph::TraversalGraph& target) {
  KW_ASSIGN_OR_RETURN(const std::string image, pack_snapshot_dir(snapshot));
  return load_packed_snapshot(image, options, target);
}

PersistResult<SnapshotListing> check_snapshot_dir(const DirPath& snapshot, const ReadOptions& options) {
  // The graph is thrown away: loading it is the check, at the cost of holding the image and the
  // decoded graph in memory.
  graph::TraversalGraph scratch;
  KW_TRY(load_snapshot_dir(snapshot, options, scratch));
  return read_manifest_listing(snapshot);
}

PersistResult<SnapshotListing> check_snapshot_files(const DirPath& snapshot) {
  const DirPath manifest_path = snapshot.join("manifest");
  auto manifest = snapshot.dir->read(manifest_path.rel, kManifestLimit);
  if (!manifest) return std::unexpected(io_error("reading a snapshot manifest", std::move(manifest).error()));
  KW_ASSIGN_OR_RETURN(const SnapshotManifest m, parse_snapshot_manifest(*manifest, manifest_path.display()));
  // The loader falls back on either fixed copy; a new snapshot has both.
  if (manifest->size() < 2 * kManifestBlock) {
    return std::unexpected(PE(PE::Corrupt{manifest_path.display(), 0, "the manifest is shorter than its two fixed blocks"}));
  }
  const std::string_view head = std::string_view(*manifest).substr(0, kManifestBlock);
  const std::string_view tail = std::string_view(*manifest).substr(manifest->size() - kManifestBlock);
  if (auto problem = block_problem(head)) return std::unexpected(PE(PE::Corrupt{manifest_path.display(), 0, *problem}));
  // Two copies can both be valid and still differ, for instance with different commit numbers;
  // that case has no block problem and gets the fallback text.
  if (auto problem = block_problem(tail); problem || head != tail) {
    return std::unexpected(PE(PE::Corrupt{manifest_path.display(), manifest->size() - kManifestBlock,
                                          problem.value_or("the manifest's two fixed copies differ")}));
  }
  const DirPath schema_path = snapshot.join("schema.json");
  auto schema = snapshot.dir->read(schema_path.rel, kManifestLimit);
  if (!schema) return std::unexpected(io_error("reading a snapshot's schema.json", std::move(schema).error()));
  if (schema->size() != m.schema_length || base::crc32c(*schema) != m.schema_crc) {
    return std::unexpected(PE(PE::Corrupt{schema_path.display(), 0, "length or checksum differs from the manifest"}));
  }
  // A byte more than the longest segment should have, so that a longer
  // one shows, up to a block: a small store's segments are far shorter.
  std::uint64_t longest = 0;
  for (const SegmentEntry& e : m.segments) longest = std::max(longest, e.length);
  // A longest segment of 5,000 gives a buffer of 5,001 bytes, one of 3,000,000 is capped at
  // 1,048,576, and a manifest without segments gives 1. The size is never 0, which would make a
  // read look like the end of the file.
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kCheckBuffer, longest + 1)), '\0');
  for (const SegmentEntry& e : m.segments) {
    auto path = check_relative_store_path(snapshot, e.path);
    if (!path || e.path.find('/') != std::string::npos) {
      return std::unexpected(PE(PE::Corrupt{snapshot.join(e.path).display(), 0, "unsafe segment path"}));
    }
    auto reader = snapshot.dir->open_read(path->rel);
    if (!reader) return std::unexpected(io_error("reading a snapshot segment", std::move(reader).error()));
    std::uint64_t seen = 0;
    std::uint32_t crc = 0;
    for (;;) {
      auto got = (*reader)->read(piece.data(), piece.size());
      if (!got) {
        if (got.error().code() == EINTR) continue;
        return std::unexpected(io_error("reading a snapshot segment", std::move(got).error()));
      }
      if (*got == 0) break;
      seen += *got;
      // Stops at the first excess byte instead of reading an overlong file to its end; `seen` then
      // differs from the recorded length, so the test below refuses it.
      if (seen > e.length) break;
      // The checksum is carried from piece to piece and ends equal to that of the whole segment.
      crc = base::crc32c_extend(crc, std::string_view(piece.data(), *got));
    }
    if (seen != e.length || crc != e.crc) {
      return std::unexpected(PE(PE::Corrupt{path->display(), 0, "length or checksum differs from the manifest"}));
    }
  }
  return read_manifest_listing(snapshot);
}

std::optional<std::string> manifest_block_problem(std::string_view block) { return block_problem(block); }

// Returns the names as the manifest has them, without the path check that pack_snapshot_dir makes,
// so a caller must check them before opening one.
PersistResult<std::vector<std::string>> snapshot_manifest_files(const DirPath& snapshot) {
  const DirPath manifest = snapshot.join("manifest");
  auto bytes = snapshot.dir->read(manifest.rel, kManifestLimit);
  if (!bytes) return std::unexpected(io_error("reading a snapshot manifest", std::move(bytes).error()));
  auto entries = manifest_entries(*bytes);
  if (!entries) return std::unexpected(PE(PE::Corrupt{manifest.display(), 0, std::move(entries).error()}));
  std::vector<std::string> out;
  for (auto& e : *entries) out.push_back(std::move(e.second));
  return out;
}

PersistResult<std::vector<SnapshotListing>> read_snapshot_listings(const DirPath& store) {
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(store));
  std::vector<SnapshotListing> out;
  for (const SnapshotEntry& s : snapshots) {
    // One unreadable manifest fails the whole listing; no partial result is returned.
    KW_ASSIGN_OR_RETURN(SnapshotListing l, read_manifest_listing(s.path));
    out.push_back(std::move(l));
  }
  return out;
}

PersistResult<std::uint64_t> remove_temporary_snapshots(const DirPath& store) {
  std::uint64_t removed = 0;
  const DirPath snapshots = store.join("snapshots");
  auto snaps = store.dir->list(snapshots.rel);
  if (!snaps) return std::unexpected(io_error("listing snapshots", std::move(snaps).error()));
  for (const DirListEntry& e : *snaps) {
    if (e.name.size() >= 4 && e.name.starts_with("tmp-")) {
      if (auto r = store.dir->remove_all(snapshots.join(e.name).rel); !r) {
        return std::unexpected(io_error("removing a temporary snapshot", std::move(r).error()));
      }
      ++removed;
    }
  }
  auto root = store.dir->list(store.rel);
  if (!root) return std::unexpected(io_error("listing the store", std::move(root).error()));
  for (const DirListEntry& e : *root) {
    // Folders are passed over, so a directory at the root whose name ends in ".tmp" stays.
    if (!e.is_dir && e.name.size() >= 4 && e.name.ends_with(".tmp")) {
      if (auto r = store.dir->remove_all(store.join(e.name).rel); !r) {
        return std::unexpected(io_error("removing a temporary file", std::move(r).error()));
      }
      ++removed;
    }
  }
  const DirPath attic = store.join("attic");
  // Unlike the two listings above, a failure here is not reported: an attic that cannot be listed,
  // or an entry that cannot be removed, is left and not counted.
  if (auto entries = store.dir->list(attic.rel)) {
    for (const DirListEntry& e : *entries) {
      if (e.name.size() >= 9 && e.name.starts_with("removing-") && store.dir->remove_all(attic.join(e.name).rel)) {
        ++removed;
      }
    }
  }
  // Nothing removed means nothing to make durable, so an ordinary call does no sync.
  if (removed > 0) {
    KW_TRY(sync_store_dir(snapshots));
    KW_TRY(sync_store_dir(store));
  }
  return removed;
}

std::vector<std::string> check_manifest_copies(const DirPath& store) {
  auto snapshots = list_snapshots(store);
  if (!snapshots) {
    return {"the snapshots could not be listed again to check their manifest copies: " +
            snapshots.error().message()};
  }
  if (snapshots->empty()) return {};
  const SnapshotEntry& newest = snapshots->back();
  auto bytes = store.dir->read(newest.path.join("manifest").rel, 268435456);
  if (!bytes) {
    return {"snapshot " + std::to_string(newest.commit) +
            ": its manifest could not be read again to check its two fixed copies (" + bytes.error().message() +
            "); run store.verify()"};
  }
  // Too short to hold two separate copies, so there is nothing to compare and no note is given.
  if (bytes->size() < 2 * kManifestBlock) return {};
  const std::string_view head = std::string_view(*bytes).substr(0, kManifestBlock);
  const std::string_view tail = std::string_view(*bytes).substr(bytes->size() - kManifestBlock);
  // Equality is asked for as well, since two copies may each have a correct checksum and still
  // disagree.
  if (!block_problem(head) && !block_problem(tail) && head == tail) return {};
  return {"snapshot " + std::to_string(newest.commit) +
          ": one copy of the manifest's fixed part is damaged (the other one was used); run store.verify() "
          "and plan a repair"};
}

}  // namespace knotwarden::persist
