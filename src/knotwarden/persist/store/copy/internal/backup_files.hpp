// What the backup's files share: the bounded streaming copies every byte a
// backup takes from a store passes through, the scan of one WAL segment
// (records checked, commits and marks collected), the checks of a snapshot
// as it is copied, and the names and texts every backup shares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/snapshot/snapshot_manifest.hpp"
#include "knotwarden/persist/store/core/open_report.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"

namespace knotwarden::persist {

// The first `length` bytes of `source`; a source that ends before is Store
// ("back up the store", ChangedConcurrently, "{source} shrank while it was
// copied"), a longer one is copied up to `length`. The caller syncs.
PersistResult<void> copy_file_to_backup(const DirPath& source, std::uint64_t length, StoreFileWriter& out);
// Bytes [start, end) of `source`; a source shorter than `end` is
// BackupRefused with the same text.
PersistResult<void> copy_file_range_to_backup(const DirPath& source, std::uint64_t start, std::uint64_t end,
                                            StoreFileWriter& out);

struct ScannedSegment {
  std::uint64_t first_commit = 0;
  DirPath path;
  U128 lineage = 0;
  std::uint64_t end = 0;  // where the last whole record ends
  std::vector<std::pair<std::uint64_t, std::uint64_t>> commits;  // (frame offset, commit) of commit records
  std::optional<std::uint64_t> last_frame;  // offset of the last record of any kind
  std::vector<Mark> marks;
};

// Where a file's bytes go as a backup reads them: the copy's writer, fed
// in large blocks (the pieces a check reads are small: frames, records),
// and asked every few MiB to start writing to the disk. flush() before the
// writer is synced, cut or closed. Write failures are Io "copying a file to
// the backup".
class CopySink {
 public:
  explicit CopySink(StoreFileWriter& out) : out_(out) {}
  CopySink(const CopySink&) = delete;
  CopySink& operator=(const CopySink&) = delete;
  PersistResult<void> write(std::string_view bytes);
  PersistResult<void> flush();
  // Bytes taken, flushed or not.
  std::uint64_t written() const { return written_; }

 private:
  PersistResult<void> write_out(std::string_view bytes);
  StoreFileWriter& out_;
  std::string block_;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
  std::uint64_t started_ = 0;  // flushed_ when the last start was asked
};

// Reads the segment up to `limit` bytes, every record decoded and checked.
// Damage is a problem (located relative to `base`), never an error; only a
// failed read is. A record cut short ends the scan: in the `last` segment
// that is its torn tail, elsewhere a problem.
// With `frames_only` a commit record is checked by its checksums and not
// decoded: what a copy of the segment needs, at the cost of reading it.
// With `copy`, every byte read is written there as it is read: the copy
// then holds at least the segment's first `end` bytes (more when the scan
// read past its last whole record), nothing read twice.
PersistResult<ScannedSegment> scan_backup_segment(const DirPath& base, const WalSegment& seg,
                                                std::optional<std::uint64_t> limit, bool last,
                                                std::vector<error::VerifyProblem>& problems, bool frames_only = false,
                                                CopySink* copy = nullptr);

// A snapshot directory checked for copying: the manifest parsed with all
// its checks, schema.json and every other file against the length and
// CRC-32C the manifest records, each segment's frames, chunk checksums,
// chunk index and footer; chunks are not decoded. Names with a slash are
// files of older snapshots under `snapshots`. Damage is Corrupt.
PersistResult<void> check_snapshot_copy(const DirPath& snapshots, const DirPath& snapshot);
// The pieces of that check, for a caller that copies the files as they are
// checked. Where the manifest's file `name` lies: in `snapshot`, or for a
// name with a slash under `snapshots` (Corrupt "unsafe segment path" for a
// name that leaves it).
PersistResult<DirPath> snapshot_file_source(const DirPath& snapshots, const DirPath& snapshot, std::string_view name);
// schema.json's bytes against the length and CRC-32C the manifest records.
PersistResult<void> check_snapshot_schema(const SnapshotManifest& m, const DirPath& schema, std::string_view bytes);
// The manifest's file `i` at `path`, read once; with `copy`, each block read
// is written there.
PersistResult<void> check_snapshot_file(const SnapshotManifest& m, std::size_t i, const DirPath& path, CopySink* copy);

inline constexpr std::uint64_t kMaxCommit = ~std::uint64_t{0};

// The snapshots or WAL segments of a store, a backup or an attic entry;
// none when it has no such folder.
PersistResult<std::vector<SnapshotEntry>> listed_snapshots_of(const DirPath& d);
PersistResult<std::vector<WalSegment>> listed_segments_of(const DirPath& d);

// BackupRefused with `reason`.
std::unexpected<error::PersistError> backup_refused(std::string reason);
// Asked right before a backup's root file makes it the new backup: a
// caller that may be told to stop (Ctrl-C) stops there (Io, EINTR), and
// the backup's failure path undoes what it copied.
PersistResult<void> stop_before_the_backup_root();
// "<first commit as 20 digits>.wal".
std::string wal_segment_file_name(std::uint64_t first_commit);
error::PersistError backup_damage(const DirPath& store, const DirPath& backup, error::BackupDamage::Side side,
                                  std::vector<error::VerifyProblem> problems);

// One planned copy: `length` bytes of `source` to `target` (relative to
// the backup).
struct BackupFileCopy {
  std::string target;
  DirPath source;
  std::uint64_t length = 0;
  // Written instead of the source's bytes: a manifest whose damaged copy
  // of its fixed part was replaced by the intact one.
  std::optional<std::string> content;
};

// The two copies of a snapshot manifest's fixed part (its first and last
// 4,096 bytes), for copying. Both intact and equal: nothing. One damaged
// and `replace`: the manifest with the intact copy in both places, and a
// note. Otherwise a problem (located relative to `base`) and nothing.
PersistResult<std::optional<std::string>> check_manifest_fixed_part(const DirPath& base, const DirPath& snapshot,
                                                                  bool replace,
                                                                  std::vector<error::VerifyProblem>& problems,
                                                                  std::vector<std::string>& notes);
// The same on the manifest's bytes as read, located at `where`.
std::optional<std::string> check_manifest_bytes(const std::string& where, std::string_view bytes, bool replace,
                                                std::vector<error::VerifyProblem>& problems,
                                                std::vector<std::string>& notes);


// Lowercase hexadecimal, two digits a byte, and back (none for anything
// else).
std::string hex_bytes(std::string_view bytes);
std::optional<std::string> unhex_bytes(std::string_view text);

}  // namespace knotwarden::persist
