#include "knotwarden/persist/file/durable_file.hpp"

#include <array>
#include <cstdio>

#include "knotwarden/base/os/os_random.hpp"

namespace knotwarden::persist {

namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;

std::string temporary_name(const std::string& target) {
  std::array<std::uint8_t, 8> random{};
  (void)base::os::fill_os_random(random);
  std::string name = target + ".tmp-";
  char hex[3];
  for (std::uint8_t b : random) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  return name;
}

std::unexpected<error::PersistError> io_fail(std::string_view context, error::OsError e) {
  return std::unexpected(error::PersistError(error::PersistError::Io{context, std::move(e)}));
}

}  // namespace

PersistResult<void> FileWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kWriteBuffer) {
    if (auto f = flush(); !f) return f;
    if (bytes.size() >= kWriteBuffer) {
      auto w = fs_.write_at(file_, offset_, bytes);
      if (!w) return io_fail(context_, std::move(w.error()));
      offset_ += bytes.size();
      return {};
    }
  }
  buffer_.append(bytes);
  return {};
}

PersistResult<void> FileWriter::flush() {
  if (buffer_.empty()) return {};
  auto w = fs_.write_at(file_, offset_, buffer_);
  if (!w) return io_fail(context_, std::move(w.error()));
  offset_ += buffer_.size();
  buffer_.clear();
  return {};
}

PersistResult<void> replace_file_durably(FileSystem& fs, const std::string& target, std::string_view context,
                                         const std::function<PersistResult<void>(FileWriter&)>& fill) {
  const std::string temp = temporary_name(target);
  auto created = fs.create_exclusive(temp);
  if (!created) return io_fail(context, std::move(created.error()));
  const FileHandle f = *created;
  bool open = true;
  auto fail = [&](error::PersistError e) -> PersistResult<void> {
    if (open) (void)fs.close(f);
    (void)fs.unlink(temp);
    return std::unexpected(std::move(e));
  };
  {
    FileWriter writer(fs, f, context);
    if (auto r = fill(writer); !r) return fail(std::move(r.error()));
    if (auto r = writer.flush(); !r) return fail(std::move(r.error()));
  }
  if (auto s = fs.sync(f); !s) return fail(error::PersistError::Io{context, std::move(s.error())});
  open = false;
  if (auto c = fs.close(f); !c) return fail(error::PersistError::Io{context, std::move(c.error())});
  if (auto r = fs.rename(temp, target); !r) return fail(error::PersistError::Io{context, std::move(r.error())});
  // The new file is in place; a failed directory sync is reported (its
  // rename may not survive a power loss) but nothing is left to remove.
  if (auto d = fs.sync_directory(parent_directory(target)); !d) {
    return io_fail(context, std::move(d.error()));
  }
  return {};
}

}  // namespace knotwarden::persist
