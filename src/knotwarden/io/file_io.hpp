// The files of imports and exports: a buffered reader over a file, and the
// write of an export's file through the stores' file layer (persist/file),
// the one layer every durable write and its fault tests go through. With a
// file root (the caller's access policy's) a path is walked from the root
// by descriptor (base/os/confined_dir.hpp), so nothing outside the root is
// ever opened, whatever is swapped in meanwhile.
//
// Reads use the C library's streams; each object has one owner on one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/error/result.hpp"

namespace knotwarden::persist {
class FileSystem;
}  // namespace knotwarden::persist

namespace knotwarden::io {

inline constexpr std::size_t kFileBufferBytes = 131072;
// Writers hand their output to a sink in pieces of about this size.
inline constexpr std::size_t kSinkChunkBytes = 65536;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept;
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Where a reader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `n` bytes into `out`; 0 at the end of the input.
  virtual Result<std::size_t> read(char* out, std::size_t n) = 0;
  // The whole input's size in bytes when known beforehand (a reader may
  // size its tables from it; nothing depends on it being right).
  virtual std::optional<std::uint64_t> size_hint() const { return std::nullopt; }
};

// The bytes of a text held in memory (which must outlive the source).
class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string_view text) : text_(text), size_(text.size()) {}
  Result<std::size_t> read(char* out, std::size_t n) override;
  std::optional<std::uint64_t> size_hint() const override { return size_; }

 private:
  std::string_view text_;
  std::uint64_t size_;
};

// Reads a regular file in chunks: anything else (a FIFO, socket, device or
// directory) is refused at open, before a byte is read. A file cut short
// while it is read is an error, not a smaller input. Errors name the path as
// the caller gave it.
class FileSource final : public ByteSource {
 public:
  // `path` is taken from `root` when there is one (and must stay in it).
  static Result<FileSource> open(std::string_view path, const std::optional<std::string>& root = std::nullopt);
  Result<std::size_t> read(char* out, std::size_t n) override;
  // The size of a regular file when it was opened.
  std::optional<std::uint64_t> size_hint() const override { return size_; }

 private:
  FileSource(FilePtr f, std::string shown, std::optional<std::uint64_t> size)
      : file_(std::move(f)), shown_(std::move(shown)), size_(size) {}
  FilePtr file_;
  std::string shown_;
  std::optional<std::uint64_t> size_;
  std::uint64_t read_ = 0;
};

// Where a writer puts its bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// Appends to a string (tests, and callers that want the text).
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Status write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

// Writes the file `path` (taken from `root` when there is one, and kept in
// it) as every other file a user names is replaced: through the stores'
// file layer (persist/file's replace_file_durably), a temporary file beside
// the target that is synced, renamed over the target and followed by a sync
// of the directory, so that a failure at any call leaves the old file
// byte-identical and no temporary behind. A device node, FIFO, socket or
// folder under the name is refused before anything is written (a link there
// is replaced as a name). `fill` writes the content into the sink; its own
// error ends the write and is answered as it is; a failure of the file
// layer is FileWrite with the path. `fs` replaces the real file system (a
// fault test's); a root then does not apply.
Status write_file_replacing(std::string_view path, const std::optional<std::string>& root,
                            const std::function<Status(ByteSink&)>& fill, persist::FileSystem* fs = nullptr);

}  // namespace knotwarden::io
