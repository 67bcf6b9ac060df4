#include "knotwarden/io/file_io.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>

#include "knotwarden/base/os/confined_dir.hpp"
#include "knotwarden/base/os/file_root.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/persist/file/confined_file_system.hpp"
#include "knotwarden/persist/file/durable_file.hpp"
#include "knotwarden/persist/file/file_system.hpp"

namespace knotwarden::io {

namespace {

using base::os::ConfinedRefusal;
using base::os::ConfinedRoot;
using base::os::UniqueFd;

Error read_error(std::string path, int code) {
  return error::box_io_error(
      error::GraphIoError::FileRead{std::move(path), error::OsError::from_errno(code)});
}

// A refusal of the root keeps its own text; a plain failure the system's.
error::OsError refusal_cause(ConfinedRefusal refusal) {
  if (refusal.text.empty()) return error::OsError::from_errno(refusal.code != 0 ? refusal.code : EIO);
  return error::OsError(refusal.code != 0 ? refusal.code : EACCES, std::move(refusal.text));
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The name messages give a file: under a root the path it resolves to
// there, since a relative path alone does not say which file was meant;
// the path as given where it cannot be resolved (the refusal says why).
std::string shown_name(std::string_view path, const std::optional<std::string>& root) {
  if (!root || has_nul(path)) return std::string(path);
  std::expected<std::string, std::string> resolved = base::os::resolve_in_root(*root, path);
  return resolved ? std::move(*resolved) : std::string(path);
}

}  // namespace

void FileCloser::operator()(std::FILE* f) const noexcept {
  if (f != nullptr) std::fclose(f);
}

Result<std::size_t> TextSource::read(char* out, std::size_t n) {
  const std::size_t k = n < text_.size() ? n : text_.size();
  text_.copy(out, k);
  text_.remove_prefix(k);
  return k;
}

Result<FileSource> FileSource::open(std::string_view path, const std::optional<std::string>& root) {
  std::string shown = shown_name(path, root);
  const auto refused = [&](ConfinedRefusal r) {
    return fail(error::box_io_error(error::GraphIoError::FileRead{std::move(shown), refusal_cause(std::move(r))}));
  };
  UniqueFd fd;
  if (has_nul(path)) return refused(ConfinedRefusal{EINVAL, {}});
  if (root) {
    auto confined = ConfinedRoot::open(*root);
    if (!confined) return refused(std::move(confined.error()));
    auto opened = confined->open_file(path, O_RDONLY | O_NONBLOCK);
    if (!opened) return refused(std::move(opened.error()));
    fd = std::move(*opened);
  } else {
    do {
      fd = UniqueFd(::open(shown.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    } while (!fd && errno == EINTR);
    if (!fd) return fail(read_error(std::move(shown), errno != 0 ? errno : EIO));
  }
  // Refused before a byte is read, as every other reader of a user's file
  // refuses it.
  if (auto not_regular = base::os::not_regular_descriptor(fd.get())) {
    return refused(ConfinedRefusal{not_regular->code, std::move(not_regular->reason)});
  }
  errno = 0;
  FilePtr f(::fdopen(fd.get(), "rb"));
  if (!f) return fail(read_error(std::move(shown), errno != 0 ? errno : EIO));
  (void)fd.release();
  std::setvbuf(f.get(), nullptr, _IOFBF, kFileBufferBytes);
  // A file that can seek tells its size; a pipe cannot, and has none.
  std::optional<std::uint64_t> size;
  if (std::fseek(f.get(), 0, SEEK_END) == 0) {
    if (const long end = std::ftell(f.get()); end >= 0) size = static_cast<std::uint64_t>(end);
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) return fail(read_error(std::move(shown), errno != 0 ? errno : EIO));
  }
  std::clearerr(f.get());
  return FileSource(std::move(f), std::move(shown), size);
}

Result<std::size_t> FileSource::read(char* out, std::size_t n) {
  const std::size_t got = std::fread(out, 1, n, file_.get());
  if (got < n && std::ferror(file_.get()) != 0) return fail(read_error(shown_, errno != 0 ? errno : EIO));
  read_ += got;
  // A file cut short in place while it is read would otherwise load as a
  // smaller graph, or fail as malformed where the cut fell (one replaced by
  // a rename is read to its end: the descriptor keeps the file that was
  // opened). A regular file gives fewer bytes than asked only at its end,
  // so the read that meets the cut says so, not the next one.
  if (got < n && size_ && read_ < *size_) {
    return fail(error::box_io_error(error::GraphIoError::FileRead{
        shown_, error::OsError(EIO, base::os::cut_short_text(read_, *size_))}));
  }
  return got;
}

namespace {

// The sink of a replacement: the writer's bytes go to the file layer's
// writer; its failure is kept for the answer.
class FileWriterSink final : public ByteSink {
 public:
  explicit FileWriterSink(persist::FileWriter& w) : writer_(w) {}
  Status write(std::string_view bytes) override {
    if (auto w = writer_.write(bytes); !w) {
      failure_ = std::move(w.error());
      return fail(error::box_io_error(error::GraphIoError::FileWrite{{}, error::OsError(EIO, "")}));
    }
    return {};
  }
  std::optional<error::PersistError>& failure() { return failure_; }

 private:
  persist::FileWriter& writer_;
  std::optional<error::PersistError> failure_;
};

// What the file layer says without the operation and path it puts first
// ("cannot create '<path>': ..."): the message names the file already.
error::OsError os_cause(const error::OsError& e) {
  const std::string message = e.message();
  std::string_view text = message;
  if (const std::size_t quote = text.find(" '"); quote != std::string_view::npos && text.find("': ", quote) != std::string_view::npos) {
    text.remove_prefix(text.find("': ", quote) + 3);
  }
  if (text == base::os::errno_text(e.code())) return error::OsError::from_errno(e.code());
  return error::OsError(e.code(), std::string(text));
}

}  // namespace

Status write_file_replacing(std::string_view path, const std::optional<std::string>& root,
                            const std::function<Status(ByteSink&)>& fill, persist::FileSystem* fs) {
  std::string shown = shown_name(path, root);
  const auto write_failed = [&](error::OsError cause) {
    return fail(error::box_io_error(error::GraphIoError::FileWrite{shown, std::move(cause)}));
  };
  if (has_nul(path)) return write_failed(error::OsError::from_errno(EINVAL));
  std::unique_ptr<persist::ConfinedFileSystem> confined;
  if (fs == nullptr && root) {
    auto opened = persist::ConfinedFileSystem::open(*root);
    if (!opened) return write_failed(std::move(opened.error()));
    confined = std::move(*opened);
    fs = confined.get();
  }
  if (fs == nullptr) fs = &persist::posix_file_system();
  // The caller's path: the confined file system walks it from the root.
  const std::string target(path);
  Status filled;
  auto replaced = persist::replace_file_durably(
      *fs, target, "writing the file", [&](persist::FileWriter& w) -> persist::PersistResult<void> {
        FileWriterSink sink(w);
        filled = fill(sink);
        if (filled.has_value()) return {};
        if (sink.failure()) return std::unexpected(std::move(*sink.failure()));
        // The content's own failure, answered below as it is.
        return std::unexpected(error::PersistError(error::PersistError::Io{"writing the file", error::OsError(ECANCELED, "")}));
      });
  if (!filled.has_value() && replaced.has_value()) return filled;
  if (replaced.has_value()) return {};
  const error::PersistError& e = replaced.error();
  if (const auto* io = e.get_if<error::PersistError::Io>()) {
    if (!filled.has_value() && io->source.code() == ECANCELED) return filled;
    return write_failed(os_cause(io->source));
  }
  return write_failed(error::OsError(EIO, e.message()));
}

}  // namespace knotwarden::io
