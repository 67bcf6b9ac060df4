// StoreDir: the one interface through which a store reaches its files, and
// DirPath, the (directory, store name) value store code passes around. A
// store lives in a directory of a FileSystem (FsDir, fs_dir.hpp: the real
// disk, or in tests the crash simulator under the fault injector, see
// simulated_store_dir.hpp) or in one container file (single_file_dir.hpp,
// over a FileSystem too); everything above this interface is the same for
// all of them.
//
// Store names are '/'-separated relative names: the empty name is the root;
// no leading '/', no backslash, NUL or ':', no empty, "." or ".." component.
// Every implementation checks every name it receives before anything else
// ("not a store name: {name}", EINVAL).
//
// Errors are OsErrors whose code tells the kind: ENOENT not found, EINVAL
// invalid input, EBADMSG invalid data, ENODATA unexpected end of file,
// kNotAStoreFile a file that holds no store at all, EWOULDBLOCK would
// block, EXDEV crosses devices, EEXIST already exists, anything else as the
// system gave it.
//
// A StoreDir is shared (std::shared_ptr) by the store, its threads and every
// DirPath made from it, and may be called from several threads at once.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/error/error_cause.hpp"
#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/persist/file/file_system.hpp"

namespace knotwarden::persist {


// The error kinds callers tell apart.

// The kind of a file that is no store (no container header at all): an
// open tells it from a damaged or unreadable store by this code, never by
// the text. The system's "wrong medium type" is the code nothing else here
// gives.
inline constexpr int kNotAStoreFile = EMEDIUMTYPE;
// The kind of a single-file store that a newer build wrote (a container
// version above the one this build reads): neither damage nor an I/O
// failure. Its text begins "a single-file store of container version N".
inline constexpr int kNewerStoreFile = EPROTONOSUPPORT;

enum class EntryKind : std::uint8_t { kFile = 0, kDir = 1, kMissing = 2 };

struct DirListEntry {
  std::string name;
  bool is_dir = false;
};

// What create and open_write_at give; closed when destroyed. Not buffered.
class StoreFileWriter {
 public:
  virtual ~StoreFileWriter() = default;
  virtual FsResult<void> write_all(std::string_view bytes) = 0;
  // Everything written so far made durable.
  virtual FsResult<void> sync() = 0;
  // write_all then sync, in one call where the file system has one (a
  // record written over space the file already has). `written` as
  // FileSystem::write_and_sync_at says.
  virtual FsResult<void> write_and_sync(std::string_view bytes, bool& written) {
    written = false;
    if (auto wrote = write_all(bytes); !wrote) return wrote;
    written = true;
    return sync();
  }
  // Asks for what was written so far to go to the disk now, without
  // waiting, so that a later sync mostly waits for writes already under
  // way. Durable only after sync; by default nothing is asked.
  virtual void start_sync() {}
  // Cuts (or extends) the file to `length`, goes on writing there, and makes
  // the new length durable.
  virtual FsResult<void> truncate(std::uint64_t length) = 0;
  virtual std::uint64_t position() const = 0;
  // The next write goes to `offset`.
  virtual void seek(std::uint64_t offset) = 0;
};

// A reader from the start of a file.
class StoreFileReader {
 public:
  virtual ~StoreFileReader() = default;
  // Up to n bytes; 0 at the end.
  virtual FsResult<std::size_t> read(char* out, std::size_t n) = 0;
  // Passes over the next n bytes (past the end: the next read gives 0). By
  // default they are read and dropped; a file can move its offset instead.
  virtual FsResult<void> skip(std::uint64_t n);
};

// A granted lock; released when destroyed.
class DirLockGuard {
 public:
  virtual ~DirLockGuard() = default;
  // Whether what was locked is still what others would lock: false once
  // the lock's file was removed or replaced under the holder.
  virtual FsResult<bool> still_ours() const { return true; }
};

// A hold on a directory's root (see StoreDir::hold_root); let go when
// destroyed.
class RootHold {
 public:
  virtual ~RootHold() = default;
};

// Lock modes: LOCK exclusive without waiting; BACKUP shared, waiting;
// BACKUP exclusive without waiting.
enum class LockMode : std::uint8_t { kStore = 0, kBackupShared = 1, kBackupExclusive = 2 };

inline constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

class StoreDir {
 public:
  virtual ~StoreDir() = default;
  // The location for messages.
  virtual std::string describe() const = 0;
  // kMissing when nothing has the name; every other failure is an error.
  virtual FsResult<EntryKind> kind(const std::string& name) const = 0;
  virtual FsResult<std::vector<DirListEntry>> list(const std::string& name) const = 0;
  virtual FsResult<std::uint64_t> len(const std::string& name) const = 0;
  // The whole file; more than `limit` bytes is "{name} is larger than
  // {limit} bytes" (invalid data), found by reading at most limit + 1.
  virtual FsResult<std::string> read(const std::string& name, std::uint64_t limit) const = 0;
  virtual FsResult<std::string> read_exact_at(const std::string& name, std::uint64_t offset,
                                               std::uint64_t n) const = 0;
  virtual FsResult<std::unique_ptr<StoreFileReader>> open_read(const std::string& name) const = 0;
  virtual FsResult<void> create_dir_all(const std::string& name) = 0;
  // exclusive: the file must not exist; else it is created or emptied.
  virtual FsResult<std::unique_ptr<StoreFileWriter>> create(const std::string& name, bool exclusive) = 0;
  // An existing file, positioned at `offset`; never creates.
  virtual FsResult<std::unique_ptr<StoreFileWriter>> open_write_at(const std::string& name,
                                                                    std::uint64_t offset) = 0;
  // Appends (creating the file when missing) and makes the bytes durable.
  virtual FsResult<void> append_synced(const std::string& name, std::string_view bytes) = 0;
  // Replaces the whole content all or nothing, durable on return (the
  // parent directory synced too).
  virtual FsResult<void> write_atomic(const std::string& name, std::string_view bytes) = 0;
  // An existing target file is replaced; a directory onto an existing
  // directory fails with EEXIST.
  virtual FsResult<void> rename(const std::string& from, const std::string& to) = 0;
  virtual FsResult<void> truncate(const std::string& name, std::uint64_t length) = 0;
  virtual FsResult<void> remove_file(const std::string& name) = 0;
  // A file or a whole tree (links removed, never entered); missing is fine.
  virtual FsResult<void> remove_all(const std::string& name) = 0;
  virtual FsResult<void> sync_dir(const std::string& name) = 0;
  // None when another holder has it (modes 0 and 2); mode 1 waits.
  virtual FsResult<std::unique_ptr<DirLockGuard>> lock(LockMode mode) = 0;
  // From here until the hold goes, the root is reached through one handle,
  // never by its path again: the root as its path names it now, or, for a
  // root not there yet, as its creation makes it below the nearest folder
  // there now (whose handle is kept, so a parent swapped for a link later
  // changes nothing). An operation that writes into a target it was given
  // holds it first, so that a target swapped while it runs never leads its
  // writes elsewhere. Nothing to hold for a container, which holds its file.
  virtual std::unique_ptr<RootHold> hold_root() { return std::make_unique<RootHold>(); }
  // What the implementation itself found wrong (a container) and remarks.
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> problems() const { return {}; }
  // A container's own accounting: (bytes it holds now, bytes a compaction
  // would leave); none for a directory of the file system.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> usage() const { return std::nullopt; }
  // Whether zeros laid ahead of a growing file save its syncs work (the file
  // system allocates the blocks before the commit that fills them). A
  // container that appends every write to its log gains nothing by them,
  // and keeps them as garbage once the file is cut.
  virtual bool grow_ahead_pays() const { return true; }
  // Free bytes where a compaction writes its new file, when known.
  virtual std::optional<std::uint64_t> free_space() const { return std::nullopt; }
  // Rewrites a container without its garbage: (bytes before, bytes after);
  // none when there is nothing of the kind to rewrite.
  virtual FsResult<std::optional<std::pair<std::uint64_t, std::uint64_t>>> compact() {
    return std::optional<std::pair<std::uint64_t, std::uint64_t>>();
  }
};

// "not a store name: {name}" (EINVAL) when `name` breaks a rule.
FsResult<void> check_store_name(std::string_view name);
bool is_store_name(std::string_view name);

struct DirPath {
  std::shared_ptr<StoreDir> dir;
  std::string rel;

  DirPath join(std::string_view name) const;
  std::string display() const;
  std::optional<DirPath> parent() const;
  bool exists() const;
  bool is_dir() const;
  bool is_file() const;
};

// The hold of `target`'s root when `target` is the root of its directory;
// a hold of nothing otherwise.
std::unique_ptr<RootHold> hold_target(const DirPath& target);

std::string_view last_component(std::string_view name);
std::string strip_dir_prefix(std::string_view name, std::string_view prefix);
// None when the name is empty or not a store name (names read from files).
std::optional<DirPath> check_relative_store_path(const DirPath& base, std::string_view name);
// A file, a directory with entries and an unreadable one count as non-empty;
// so does a file that holds no store, or a newer build's store.
bool is_nonempty_dir(const DirPath& p);
// Removes every entry (and the directory unless keep_dir); never fails.
void clear_dir(const DirPath& p, bool keep_dir);
// write_atomic; Io "writing a store file".
PersistResult<void> write_store_file(const DirPath& store, std::string_view name, std::string_view bytes);
// `dir`'s sync; Io "syncing a store directory".
PersistResult<void> sync_store_dir(const DirPath& p);

// The 20 zero-padded decimal digits of a commit (snapshot and WAL names).
std::string commit_name(std::uint64_t commit);
// The value of exactly 20 ASCII digits that fit 64 bits.
std::optional<std::uint64_t> parse_commit_name(std::string_view name);

struct SnapshotEntry {
  std::uint64_t commit = 0;
  DirPath path;
};
// The snapshot directories holding a manifest (finished), oldest first; Io
// "listing snapshots".
PersistResult<std::vector<SnapshotEntry>> list_snapshots(const DirPath& store);
// Those without one (an interrupted write), oldest first.
PersistResult<std::vector<SnapshotEntry>> list_incomplete_snapshots(const DirPath& store);

// An Io error with a static gerund-phrase context; a newer build's
// single-file store (kNewerStoreFile) is UnsupportedVersion instead.
error::PersistError io_error(std::string_view context, error::OsError e);

}  // namespace knotwarden::persist
