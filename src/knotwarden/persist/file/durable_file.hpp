// Replacing a file so that a crash or a failure leaves either the old file
// or the new complete one: the bytes go to a temporary file beside the
// target ("<target>.tmp-<16 hex digits>", created exclusively, no link
// followed, mode 0600), which is synced, renamed over the target, and then
// the directory is synced. Any failure removes the temporary file and leaves
// the target byte-identical.
//
// One call on one thread; the FileSystem must outlive it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/persist/file/file_system.hpp"

namespace knotwarden::persist {

template <typename T>
using PersistResult = std::expected<T, error::PersistError>;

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

// `fill` writes the new content; its error (or the first I/O failure,
// reported as Io with `context`, a gerund phrase) ends the replacement.
PersistResult<void> replace_file_durably(FileSystem& fs, const std::string& target, std::string_view context,
                                         const std::function<PersistResult<void>(FileWriter&)>& fill);

}  // namespace knotwarden::persist
