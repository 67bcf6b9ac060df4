#include "knotwarden/io/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>

#include "knotwarden/base/os/file_root.hpp"
#include "knotwarden/base/os/os_random.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::io {

namespace {

using base::os::ConfinedRefusal;
using base::os::ConfinedRoot;
using base::os::Dir;
using base::os::UniqueFd;

Error read_error(std::string path, int code) {
  return error::box_io_error(
      error::GraphIoError::FileRead{std::move(path), error::OsError::from_errno(code)});
}
Error write_error(std::string path, int code) {
  return error::box_io_error(
      error::GraphIoError::FileWrite{std::move(path), error::OsError::from_errno(code)});
}

// A refusal of the root keeps its own text; a plain failure the system's.
error::OsError refusal_cause(ConfinedRefusal refusal) {
  if (refusal.text.empty()) return error::OsError::from_errno(refusal.code != 0 ? refusal.code : EIO);
  return error::OsError(refusal.code != 0 ? refusal.code : EACCES, std::move(refusal.text));
}

std::string temp_name_for(std::string_view target) {
  std::uint8_t bytes[8] = {};
  (void)base::os::fill_os_random(bytes);
  std::string name(target);
  name += ".tmp-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name;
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

// The directory that is to hold `path` and the name there, with or without
// a root.
struct Target {
  Dir dir;
  std::string name;
};

// A device node, FIFO, socket or folder under the target's name is never
// replaced by the new file (a link is, as a name): refused before anything
// is written, and again just before the rename.
std::expected<void, ConfinedRefusal> replaceable(const Dir& dir, const std::string& name) {
  auto type = dir.entry_type(name);
  if (!type) {
    if (type.error() == ENOENT) return {};
    return std::unexpected(ConfinedRefusal{type.error(), {}});
  }
  if (auto refused = base::os::not_regular(*type, true)) {
    return std::unexpected(ConfinedRefusal{refused->code, std::move(refused->reason)});
  }
  return {};
}

std::expected<Target, ConfinedRefusal> target_of(std::string_view path, const std::optional<std::string>& root) {
  if (has_nul(path)) return std::unexpected(ConfinedRefusal{EINVAL, {}});
  if (root) {
    auto confined = ConfinedRoot::open(*root);
    if (!confined) return std::unexpected(std::move(confined.error()));
    auto at = confined->locate(path);
    if (!at) return std::unexpected(std::move(at.error()));
    if (at->missing_parent) return std::unexpected(ConfinedRefusal{ENOENT, {}});
    if (at->name.empty()) return std::unexpected(ConfinedRefusal{EISDIR, {}});
    if (auto ok = replaceable(at->dir, at->name); !ok) return std::unexpected(std::move(ok.error()));
    return Target{std::move(at->dir), std::move(at->name)};
  }
  const std::size_t slash = path.rfind('/');
  const std::string dir_path = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return std::unexpected(ConfinedRefusal{EISDIR, {}});
  auto dir = Dir::open(dir_path);
  if (!dir) return std::unexpected(ConfinedRefusal{dir.error(), {}});
  if (auto ok = replaceable(*dir, name); !ok) return std::unexpected(std::move(ok.error()));
  return Target{std::move(*dir), std::move(name)};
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
  // smaller graph (one replaced by a rename is read to its end: the
  // descriptor keeps the file that was opened).
  if (got == 0 && n != 0 && size_ && read_ < *size_) {
    return fail(error::box_io_error(error::GraphIoError::FileRead{
        shown_, error::OsError(EIO, "the file was cut short while it was read: it ended at byte " +
                                        std::to_string(read_) + " of " + std::to_string(*size_))}));
  }
  return got;
}

Result<AtomicFileOutput> AtomicFileOutput::create(std::string_view path, const std::optional<std::string>& root) {
  std::string shown = shown_name(path, root);
  auto target = target_of(path, root);
  if (!target) {
    return fail(error::box_io_error(error::GraphIoError::FileWrite{std::move(shown), refusal_cause(std::move(target.error()))}));
  }
  std::string temp = temp_name_for(target->name);
  // O_EXCL with O_NOFOLLOW: never reuse or follow whatever already has the
  // temporary name.
  auto fd = target->dir.open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fail(write_error(std::move(shown), fd.error()));
  AtomicFileOutput out(std::move(target->dir), std::move(*fd), std::move(target->name), std::move(temp),
                       std::move(shown));
  out.buffer_.reserve(kFileBufferBytes);
  return out;
}

AtomicFileOutput::~AtomicFileOutput() {
  if (done_ || temp_.empty() || !fd_) return;
  fd_ = UniqueFd();
  (void)dir_.unlink(temp_);
}

Status AtomicFileOutput::write_failed(int code) {
  return fail(write_error(shown_, code != 0 ? code : EIO));
}

Status AtomicFileOutput::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failed(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status AtomicFileOutput::flush_buffer() {
  if (buffer_.empty()) return {};
  KW_TRY(write_all(buffer_));
  buffer_.clear();
  return {};
}

Status AtomicFileOutput::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kFileBufferBytes) KW_TRY(flush_buffer());
  if (bytes.size() >= kFileBufferBytes) return write_all(bytes);
  buffer_.append(bytes);
  return {};
}

Status AtomicFileOutput::commit() {
  KW_TRY(flush_buffer());
  if (::fdatasync(fd_.get()) != 0) return write_failed(errno);
  if (::close(fd_.release()) != 0) {
    const int code = errno;
    (void)dir_.unlink(temp_);
    done_ = true;
    return write_failed(code);
  }
  if (auto ok = replaceable(dir_, target_); !ok) {
    (void)dir_.unlink(temp_);
    done_ = true;
    return fail(error::box_io_error(error::GraphIoError::FileWrite{shown_, refusal_cause(std::move(ok.error()))}));
  }
  if (auto renamed = dir_.rename(temp_, target_); !renamed) {
    (void)dir_.unlink(temp_);
    done_ = true;
    return write_failed(renamed.error());
  }
  done_ = true;
  if (auto synced = dir_.sync(); !synced) return write_failed(synced.error());
  return {};
}

}  // namespace knotwarden::io
