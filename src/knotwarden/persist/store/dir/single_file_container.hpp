// The single-file store's container: a whole store directory kept in one
// file (conventionally `.kvault`). The file is a log: a 12,288-byte header
// page with two HEAD slots that point at the newest table of names, then
// records back to back, each one file operation (append, create, replace,
// truncate, directory, rename, remove) or a full table. The layout is
// docs/formats/single-file-store.md.
//
// A SingleFileContainer is the in-process object of one container file,
// shared by every SingleFileDir (single_file_dir.hpp) of that file. It
// reaches the disk only through a FileSystem (persist/file), so that crash
// and fault tests run it on the simulators.
//
// Durability: records are written without a flush; an operation is durable
// once the file is next flushed (the "synced" operations flush at once).
// Every record carries the synced position of its moment, so that a reopen
// can tell a torn last write (cut off quietly) from damage inside the log
// (reported; the container turns read-only).
//
// Thread-safe: one mutex guards the state; content is read outside it from
// a copy of the extents (records are never overwritten), and a flush runs
// outside it too. Between processes, an exclusive lock of byte 0 admits one
// writer: the process that holds it while its store is open trusts its
// state, every other one re-checks the file at each operation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/persist/file/file_system.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

inline constexpr std::uint64_t kContainerHeaderBytes = 12288;
// How a file that holds no container says so, under kNotAStoreFile.
inline constexpr std::string_view kNotASingleFileStore = "not a single-file store";
inline constexpr std::uint64_t kContainerVersion = 1;
inline constexpr std::uint64_t kHeadSlot0 = 4096;
inline constexpr std::uint64_t kHeadSlot1 = 8192;
inline constexpr std::uint64_t kHeadBlockBytes = 64;
inline constexpr std::uint64_t kRecordFixedBytes = 36;
inline constexpr std::uint32_t kMaxRecordNames = 16384;
// The largest Append record compaction writes.
inline constexpr std::uint64_t kCompactChunk = 67108864;

// ---- the table of names ---------------------------------------------------

struct SfExtent {
  std::uint64_t file_offset = 0;
  std::uint64_t container_offset = 0;  // 0: a hole, read as zeros
  std::uint64_t length = 0;
};

struct SfFileEntry {
  std::vector<SfExtent> extents;  // in file order, covering 0..length
  std::uint64_t length = 0;
};

struct SfTable {
  std::set<std::string> directories;  // ancestors included, the root never
  std::map<std::string, SfFileEntry> files;
  std::uint64_t live_bytes = 0;  // extents with data
};

// The stored order of kinds; never renumber.
enum class SfRecordKind : std::uint8_t {
  kAppend = 1,
  kCreate = 2,
  kReplace = 3,
  kTruncate = 4,
  kDirectory = 5,
  kRename = 6,
  kRemove = 7,
  kTable = 8,
};

struct SfRecordBody {
  SfRecordKind kind = SfRecordKind::kTable;
  std::string name;      // the from name of a rename
  std::string to;        // a rename's target
  std::uint64_t number = 0;  // an append's position, a truncate's length
};

std::string sf_record_display(const SfRecordBody& b);

struct HeadBlock {
  std::uint64_t generation = 0;
  std::uint64_t table_offset = 0;
  std::uint64_t table_length = 0;
  std::uint64_t sequence = 0;
};
std::string encode_head_block(const HeadBlock& h);

std::string encode_sf_table(const SfTable& t);
// `limit`: no extent may reach past it (the table record's own offset).
std::expected<SfTable, std::string> decode_sf_table(std::string_view payload, std::uint64_t limit);

// Applies one record to the table; answers a damage note when the record
// cannot have been written by a sound writer (a lost record, an append to a
// directory).
std::optional<std::string> apply_sf_record(SfTable& t, const SfRecordBody& b, std::uint64_t payload_offset,
                                           std::uint64_t payload_length);

// The header and table bytes of a record (its payload follows).
std::string encode_sf_record_header(const SfRecordBody& b, std::uint64_t sequence, std::uint64_t durable_mark,
                                    std::string_view payload);

// ---- the container --------------------------------------------------------

// A container file handle shared by the state and readers; closed with the
// last of them (never in a process forked after it was opened, where the
// number may name another file).
struct SfHandle {
  FileSystem* fs = nullptr;
  FileHandle fd = -1;
  std::uint64_t generation = 0;
  SfHandle(FileSystem* f, FileHandle h);
  ~SfHandle();
  SfHandle(const SfHandle&) = delete;
  SfHandle& operator=(const SfHandle&) = delete;
};

struct ContainerState {
  std::vector<std::string> damage;
  std::vector<std::string> repaired;
  std::shared_ptr<SfHandle> file;
  bool read_only_handle = false;
  // The file the handle has open: a path replaced by another process's
  // compaction is loaded again.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t identity = 0;
  std::uint64_t end = 0;
  std::uint64_t append_position = 0;
  std::uint64_t synced_position = 0;
  std::uint64_t next_sequence = 1;
  std::uint64_t generation = 0;
  std::uint64_t table_offset = 0;
  std::uint64_t table_length = 0;
  std::uint64_t bytes_since_table = 0;
  SfTable table;
  // Bytes after the log's end; a torn tail when any of them is not zero.
  std::uint64_t tail_garbage = 0;
  bool torn_tail = false;
  // The newest header slot, of a generation above the table in use, that
  // names a table inside the file, and that table's offset: every byte
  // before it was durable when the header was written.
  std::optional<std::pair<int, std::uint64_t>> durable_table;
  bool table_dirty = false;
  // A compaction put this file at the path, but syncing the directory
  // failed: a crash could bring the old file back, so every flush syncs
  // the directory first.
  bool directory_unsynced = false;
};

struct ContainerUsage {
  std::uint64_t now = 0;
  std::uint64_t after_compaction = 0;
};

class SingleFileContainer : public std::enable_shared_from_this<SingleFileContainer> {
 public:
  // `path` is absolute; `fs` outlives the container.
  SingleFileContainer(FileSystem& fs, std::string path);
  ~SingleFileContainer();
  SingleFileContainer(const SingleFileContainer&) = delete;
  SingleFileContainer& operator=(const SingleFileContainer&) = delete;

  const std::string& path() const { return path_; }
  FileSystem& file_system() const { return fs_; }

  // Makes sure a complete container file exists at the path (an existing
  // file is used as it is). `made`, when given, is set to the device and
  // inode of the file this call made (untouched when it made none).
  FsResult<void> create_file(std::optional<std::pair<std::uint64_t, std::uint64_t>>* made = nullptr);

  // The store-directory operations (names already checked by the caller).
  FsResult<EntryKind> kind(const std::string& name);
  FsResult<std::vector<DirListEntry>> list(const std::string& name);
  FsResult<std::uint64_t> len(const std::string& name);
  FsResult<std::string> read_file(const std::string& name, std::uint64_t limit);
  FsResult<std::string> read_exact_at(const std::string& name, std::uint64_t offset, std::uint64_t n);
  FsResult<std::unique_ptr<StoreFileReader>> open_read(const std::string& name);
  FsResult<void> create_dir_all(const std::string& name);
  // A Create record (exclusive: an existing file fails).
  FsResult<void> create(const std::string& name, bool exclusive);
  // The file must exist (open for writing at a position).
  FsResult<void> check_file(const std::string& name);
  // A writer's bytes at `position` (an Append record; not flushed).
  FsResult<void> write_at(const std::string& name, std::uint64_t position, std::string_view bytes);
  // Append at the current length (creating the file), flushed.
  FsResult<void> append_synced(const std::string& name, std::string_view bytes);
  // A Replace record, flushed.
  FsResult<void> write_atomic(const std::string& name, std::string_view bytes);
  FsResult<void> rename(const std::string& from, const std::string& to);
  // Cuts (or extends with zeros) to `length`, flushed.
  FsResult<void> set_file_length(const std::string& name, std::uint64_t length);
  FsResult<void> remove_file(const std::string& name);
  FsResult<void> remove_all(const std::string& name);
  // Flushes when records were written since the last flush.
  FsResult<void> sync();
  FsResult<std::unique_ptr<DirLockGuard>> lock(LockMode mode);
  std::optional<ContainerUsage> usage();
  // None when there is no container; (bytes before, bytes after).
  FsResult<std::optional<std::pair<std::uint64_t, std::uint64_t>>> compact();
  std::pair<std::vector<std::string>, std::vector<std::string>> problems();
  // The device and inode of the file loaded (none before a load).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> loaded_file();
  // While held, the container is the file `file` (device, inode; what the
  // path named when it was opened): a load that finds another file there
  // (or none) refuses, and the file is removed only while the path still
  // names it. Otherwise the container follows its path, as it must when
  // another process's compaction replaced the file. Holds nest; the first
  // one's file counts.
  std::unique_ptr<RootHold> hold_file(std::pair<std::uint64_t, std::uint64_t> file);

  // The state as it is (tests look at positions and notes).
  std::optional<ContainerState> state_for_testing();

  // Called by the lock guard.
  void release_lock(LockMode mode, std::uint64_t generation);

 private:
  struct LockHandle;
  // The per-operation writer lock taken by a writing prologue.
  struct WriteScope {
    std::unique_ptr<LockHandle> temporary;
  };

  FsResult<void> ensure_loaded(bool trust_backup_holders);
  FsResult<void> full_load();
  FsResult<std::unique_ptr<LockHandle>> try_lock();
  FsResult<WriteScope> writing_prologue();
  FsResult<void> prepare_for_write();
  FsResult<void> apply_operation(const SfRecordBody& b, std::string_view payload);
  FsResult<std::uint64_t> write_record(const SfRecordBody& b, std::string_view payload);
  FsResult<void> write_table();
  void maybe_write_table();
  FsResult<void> flush_step();
  FsResult<void> settle_directory();
  FsResult<void> replay(std::uint64_t start, std::uint64_t next_sequence);
  FsResult<std::unique_ptr<StoreFileReader>> reader_locked(const SfFileEntry& e) const;
  void remove_stale_temporaries();
  std::string temporary_name(std::string_view what, std::uint64_t number) const;
  // Whether a hold is on and `st` (what the path names, none: nothing) is
  // not the file held. Called with mu_ held.
  bool names_other_than_held(const std::optional<FileSystem::PathStat>& st) const;

  FileSystem& fs_;
  const std::string path_;
  std::mutex mu_;
  std::condition_variable backup_waiters_;
  std::unique_ptr<LockHandle> lock_handle_;  // KW_GUARDED_BY(mu_)
  std::optional<ContainerState> state_;       // KW_GUARDED_BY(mu_)
  std::uint64_t backup_holders_ = 0;
  bool writer_lock_held_ = false;
  bool exclusive_backup_ = false;
  // The file held by hold_file (device, inode) and the holds on it.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> held_file_;  // KW_GUARDED_BY(mu_)
  int file_holds_ = 0;                                                 // KW_GUARDED_BY(mu_)

  friend class SfFileHold;
};

// The bytes of a new, empty container (header page, empty table, HEAD 1).
std::string new_container_image();

// Removes nothing; tells whether the path is, or would be, a single-file
// store: an existing regular file, or a missing path ending in ".kvault"
// (any case).
bool is_single_file_path(FileSystem& fs, const std::string& path);

}  // namespace knotwarden::persist
