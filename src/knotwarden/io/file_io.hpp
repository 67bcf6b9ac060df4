// The files of imports and exports: a buffered reader over a file, and an
// output file that is written under a temporary name beside its target and
// renamed over the target only when complete, so that a failed export
// leaves the previous file as it was and nothing behind. With a file root
// (the caller's access policy's) a path is walked from the root by
// descriptor (base/os/confined_dir.hpp) and the file is opened, created and
// renamed relative to the directory found, so nothing outside the root is
// ever opened, whatever is swapped in meanwhile.
//
// Reads use the C library's streams; each object has one owner on one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/base/os/confined_dir.hpp"
#include "knotwarden/error/result.hpp"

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

// Collects the output in a 128 KiB buffer and writes it to a temporary file
// beside the target (created new, mode 0600); commit() syncs it, renames it
// over the target and syncs the directory. Destroyed without a commit, it
// removes the temporary file. Without a root a link named by the path is
// replaced, not followed; under a root it is followed as far as it stays
// inside.
class AtomicFileOutput final : public ByteSink {
 public:
  static Result<AtomicFileOutput> create(std::string_view path,
                                         const std::optional<std::string>& root = std::nullopt);
  AtomicFileOutput(AtomicFileOutput&&) noexcept = default;
  AtomicFileOutput& operator=(AtomicFileOutput&&) noexcept = delete;
  ~AtomicFileOutput();

  Status write(std::string_view bytes) override;
  // Flushes, syncs, closes and renames over the target.
  Status commit();

 private:
  AtomicFileOutput(base::os::Dir dir, base::os::UniqueFd fd, std::string target, std::string temp,
                   std::string shown)
      : dir_(std::move(dir)), fd_(std::move(fd)), target_(std::move(target)), temp_(std::move(temp)),
        shown_(std::move(shown)) {}
  Status write_failed(int code);
  Status write_all(std::string_view bytes);
  Status flush_buffer();

  base::os::Dir dir_;
  base::os::UniqueFd fd_;
  // Names in dir_.
  std::string target_;
  std::string temp_;
  std::string shown_;
  std::string buffer_;
  bool done_ = false;
};

}  // namespace knotwarden::io
