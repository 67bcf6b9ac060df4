#include "knotwarden/persist/file/durable_file.hpp"

#include <array>
#include <cerrno>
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

thread_local const std::function<bool(bool)>* current_check = nullptr;

std::unexpected<error::PersistError> interrupted(std::string_view context) {
  return io_fail(context, error::OsError(EINTR, "interrupted; the previous file is left as it was"));
}

std::string_view name_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Removes what killed replacements of `target` left. Best effort: a
// temporary that cannot be examined, locked or removed is left alone, and
// the replacement goes on; only a regular file under the exact pattern
// that no live replacement holds locked is removed.
void remove_stale_temporaries(FileSystem& fs, const std::string& target) {
  const std::string dir = parent_directory(target);
  const std::string_view target_name = name_part(target);
  auto names = fs.list(dir);
  if (!names) return;
  const std::string prefix = target.substr(0, target.size() - target_name.size());
  for (const std::string& name : *names) {
    if (!is_temporary_name_of(target_name, name)) continue;
    const std::string path = prefix + name;
    auto st = fs.stat_path(path);
    if (!st || !*st || !(*st)->regular) continue;
    auto f = fs.open_to_lock(path);
    if (!f) continue;
    auto locked = fs.try_lock_first_byte(*f);
    if (locked.has_value() && *locked) (void)fs.unlink(path);
    (void)fs.close(*f);
  }
}

}  // namespace

InterruptCheck::InterruptCheck(std::function<bool(bool)> check) : check_(std::move(check)) { current_check = &check_; }
InterruptCheck::~InterruptCheck() { current_check = nullptr; }
bool InterruptCheck::requested(bool at_commit) { return current_check != nullptr && (*current_check)(at_commit); }

bool is_temporary_name_of(std::string_view target_name, std::string_view name) {
  constexpr std::size_t kHexDigits = 16;
  constexpr std::string_view kMiddle = ".tmp-";
  if (name.size() != target_name.size() + kMiddle.size() + kHexDigits) return false;
  if (!name.starts_with(target_name) || name.substr(target_name.size(), kMiddle.size()) != kMiddle) return false;
  for (const char c : name.substr(target_name.size() + kMiddle.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

PersistResult<void> FileWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kWriteBuffer) {
    if (auto f = flush(); !f) return f;
    if (bytes.size() >= kWriteBuffer) {
      if (InterruptCheck::requested(false)) return interrupted(context_);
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
  // Between writes a stop leaves nothing half-replaced.
  if (InterruptCheck::requested(false)) return interrupted(context_);
  auto w = fs_.write_at(file_, offset_, buffer_);
  if (!w) return io_fail(context_, std::move(w.error()));
  offset_ += buffer_.size();
  buffer_.clear();
  return {};
}

PersistResult<void> replace_file_durably(FileSystem& fs, const std::string& target, std::string_view context,
                                         const std::function<PersistResult<void>(FileWriter&)>& fill) {
  if (auto refused = check_replaceable(fs, target); !refused) return io_fail(kCreatingFile, std::move(refused.error()));
  remove_stale_temporaries(fs, target);
  const std::string temp = temporary_name(target);
  auto created = fs.create_exclusive(temp);
  // The temporary is this call's own business: the failure names the file
  // the caller asked for.
  if (!created) {
    if (created.error().message().find(temp) == std::string::npos) {
      return io_fail(kCreatingFile, std::move(created.error()));
    }
    return io_fail(kCreatingFile, path_error(created.error().code(), "cannot create", target).error());
  }
  const FileHandle f = *created;
  // Held while the temporary lives, so that another replacement of the
  // same target never takes it for a stale one. A file system without
  // locks has none to hold.
  (void)fs.try_lock_first_byte(f);
  auto fail = [&](error::PersistError e) -> PersistResult<void> {
    (void)fs.close(f);
    (void)fs.unlink(temp);
    return std::unexpected(std::move(e));
  };
  {
    FileWriter writer(fs, f, context);
    if (auto r = fill(writer); !r) return fail(std::move(r.error()));
    if (auto r = writer.flush(); !r) return fail(std::move(r.error()));
  }
  if (auto s = fs.sync(f); !s) return fail(error::PersistError::Io{context, std::move(s.error())});
  // The last point where the old file can still stay: a stop asked for
  // now, or a target swapped for a device or a folder meanwhile, ends here.
  if (InterruptCheck::requested(true)) return fail(interrupted(context).error());
  if (auto refused = check_replaceable(fs, target); !refused) {
    return fail(error::PersistError::Io{kCreatingFile, std::move(refused.error())});
  }
  // Renamed while still open and locked: no other replacement of the
  // target can take the temporary for a stale one before it has its name.
  if (auto r = fs.rename(temp, target); !r) return fail(error::PersistError::Io{context, std::move(r.error())});
  // Its bytes are synced: a failed close loses nothing.
  (void)fs.close(f);
  // The new file is in place; a failed directory sync is reported (its
  // rename may not survive a power loss) but nothing is left to remove.
  if (auto d = fs.sync_directory(parent_directory(target)); !d) {
    return io_fail(context, error::OsError(d.error().code(), "the new file is in place, but " + d.error().message() +
                                                                 ": it may not survive a power loss"));
  }
  return {};
}

}  // namespace knotwarden::persist
