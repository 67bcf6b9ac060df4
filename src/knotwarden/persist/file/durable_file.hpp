// Replacing a file so that a crash or a failure leaves either the old file
// or the new complete one: the bytes go to a temporary file beside the
// target ("<target>.tmp-<16 hex digits>", created exclusively, no link
// followed, mode 0600), which is synced, renamed over the target, and then
// the directory is synced. Any failure removes the temporary file and leaves
// the target byte-identical. A target that exists and is not a regular file
// (a device node, FIFO, socket or directory) is refused before anything is
// written, and again just before the rename. Temporaries of this target
// that a killed replacement left behind (its exact name pattern, a regular
// file nobody holds) are removed first; a live replacement holds a lock on
// its own temporary, so it is never taken for a stale one.
//
// One call on one thread; the FileSystem must outlive it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/persist/file/file_system.hpp"

namespace knotwarden::persist {


// Appends to an open file through a buffer, at increasing offsets.
class FileWriter {
 public:
  FileWriter(FileSystem& fs, FileHandle f, std::string_view context) : fs_(fs), file_(f), context_(context) {}
  PersistResult<void> write(std::string_view bytes);
  PersistResult<void> flush();
  std::uint64_t written() const { return offset_ + buffer_.size(); }

 private:
  FileSystem& fs_;
  FileHandle file_;
  std::string_view context_;
  std::uint64_t offset_ = 0;
  std::string buffer_;
};

// The context of a failure to create the temporary file or of a refused
// target: the target itself could not be written, nothing was.
inline constexpr std::string_view kCreatingFile = "creating the file";

// What a long replacement asks between its writes (`at_commit` false) and
// once more before the new file takes the old one's place (true): true
// stops it (Io with EINTR), the target left as it was. A check that must
// not run while the caller's locks are held answers false until the last
// ask, which comes after the content is written. Set for the calling thread
// while it lives; one per thread at a time.
class InterruptCheck {
 public:
  explicit InterruptCheck(std::function<bool(bool at_commit)> check);
  ~InterruptCheck();
  InterruptCheck(const InterruptCheck&) = delete;
  InterruptCheck& operator=(const InterruptCheck&) = delete;
  // Whether the calling thread's check (if any) asks to stop.
  static bool requested(bool at_commit);

 private:
  std::function<bool(bool)> check_;
};

// The names in `dir` that are temporaries of `target`'s replacements:
// "<target name>.tmp-" and 16 lower-case hex digits.
bool is_temporary_name_of(std::string_view target_name, std::string_view name);

// `fill` writes the new content; its error (or the first I/O failure,
// reported as Io with `context`, a gerund phrase) ends the replacement.
PersistResult<void> replace_file_durably(FileSystem& fs, const std::string& target, std::string_view context,
                                         const std::function<PersistResult<void>(FileWriter&)>& fill);

}  // namespace knotwarden::persist
