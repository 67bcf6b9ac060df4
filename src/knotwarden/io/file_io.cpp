#include "knotwarden/io/file_io.hpp"

#include <cerrno>
#include <cinttypes>

#include "knotwarden/base/os/file_root.hpp"
#include "knotwarden/base/os/os_random.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::io {

namespace {

Error read_error(std::string path, int code) {
  return error::box_io_error(
      error::GraphIoError::FileRead{std::move(path), error::OsError::from_errno(code)});
}
Error write_error(std::string path, int code) {
  return error::box_io_error(
      error::GraphIoError::FileWrite{std::move(path), error::OsError::from_errno(code)});
}

std::string temp_name_for(const std::string& target) {
  std::uint8_t bytes[8] = {};
  (void)base::os::fill_os_random(bytes);
  std::string name = target + ".tmp-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name;
}

}  // namespace

void FileCloser::operator()(std::FILE* f) const noexcept {
  if (f != nullptr) std::fclose(f);
}

Result<std::string> confine_path(std::string_view path, const std::optional<std::string>& root,
                                 bool for_write) {
  if (!root) return std::string(path);
  auto real = base::os::resolve_in_root(*root, path);
  if (real) return std::move(*real);
  const error::OsError refusal(EACCES, std::move(real.error()));
  if (for_write) return fail(error::box_io_error(error::GraphIoError::FileWrite{std::string(path), refusal}));
  return fail(error::box_io_error(error::GraphIoError::FileRead{std::string(path), refusal}));
}

Result<std::size_t> TextSource::read(char* out, std::size_t n) {
  const std::size_t k = n < text_.size() ? n : text_.size();
  text_.copy(out, k);
  text_.remove_prefix(k);
  return k;
}

Result<FileSource> FileSource::open(const std::string& real_path, std::string shown_path) {
  errno = 0;
  FilePtr f(std::fopen(real_path.c_str(), "rb"));
  if (!f) return fail(read_error(std::move(shown_path), errno != 0 ? errno : EIO));
  std::setvbuf(f.get(), nullptr, _IOFBF, kFileBufferBytes);
  // A file that can seek tells its size; a pipe cannot, and has none.
  std::optional<std::uint64_t> size;
  if (std::fseek(f.get(), 0, SEEK_END) == 0) {
    if (const long end = std::ftell(f.get()); end >= 0) size = static_cast<std::uint64_t>(end);
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) return fail(read_error(std::move(shown_path), errno != 0 ? errno : EIO));
  }
  std::clearerr(f.get());
  return FileSource(std::move(f), std::move(shown_path), size);
}

Result<std::size_t> FileSource::read(char* out, std::size_t n) {
  const std::size_t got = std::fread(out, 1, n, file_.get());
  if (got < n && std::ferror(file_.get()) != 0) return fail(read_error(shown_, errno != 0 ? errno : EIO));
  return got;
}

Result<AtomicFileOutput> AtomicFileOutput::create(std::string real_path, std::string shown_path) {
  std::string temp = temp_name_for(real_path);
  errno = 0;
  // "x": never reuse or follow whatever already has the temporary name.
  FilePtr f(std::fopen(temp.c_str(), "wbx"));
  if (!f) return fail(write_error(std::move(shown_path), errno != 0 ? errno : EIO));
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  AtomicFileOutput out(std::move(f), std::move(real_path), std::move(temp), std::move(shown_path));
  out.buffer_.reserve(kFileBufferBytes);
  return out;
}

AtomicFileOutput::~AtomicFileOutput() {
  if (done_ || temp_.empty()) return;
  file_.reset();
  std::remove(temp_.c_str());
}

Status AtomicFileOutput::write_failed(int code) {
  return fail(write_error(shown_, code != 0 ? code : EIO));
}

Status AtomicFileOutput::flush_buffer() {
  if (buffer_.empty()) return {};
  errno = 0;
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_.get()) != buffer_.size()) {
    return write_failed(errno);
  }
  buffer_.clear();
  return {};
}

Status AtomicFileOutput::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kFileBufferBytes) KW_TRY(flush_buffer());
  if (bytes.size() >= kFileBufferBytes) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
      return write_failed(errno);
    }
    return {};
  }
  buffer_.append(bytes);
  return {};
}

Status AtomicFileOutput::commit() {
  KW_TRY(flush_buffer());
  errno = 0;
  std::FILE* f = file_.release();
  if (std::fclose(f) != 0) return write_failed(errno);
  errno = 0;
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) return write_failed(errno);
  done_ = true;
  return {};
}

}  // namespace knotwarden::io
