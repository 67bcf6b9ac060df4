#include "knotwarden/persist/file/fault_file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "knotwarden/base/os/confined_dir.hpp"

namespace knotwarden::persist {

namespace {

std::unexpected<error::OsError> injected(int code) {
  return std::unexpected(error::OsError(code, std::string("injected: ") + base::os::errno_text(code)));
}

// Entries of the directory `dir` (full paths beginning with "dir/").
bool in_directory(const std::string& path, const std::string& dir) {
  return parent_directory(path) == dir;
}

}  // namespace

std::optional<error::OsError> FaultyFileSystem::trip(FsOp op) {
  if (!op_ || *op_ != op || fired_) return std::nullopt;
  if (++seen_ != nth_) return std::nullopt;
  fired_ = true;
  return error::OsError(code_, std::string("injected: ") + base::os::errno_text(code_));
}

FsResult<FileHandle> FaultyFileSystem::create_exclusive(const std::string& path) {
  if (auto e = trip(FsOp::kCreate)) return std::unexpected(std::move(*e));
  return inner_.create_exclusive(path);
}
FsResult<void> FaultyFileSystem::write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) {
  if (auto e = trip(FsOp::kWrite)) {
    if (short_) {
      auto half = inner_.write_at(f, offset, bytes.substr(0, bytes.size() / 2));
      if (!half) return half;
    }
    return std::unexpected(std::move(*e));
  }
  if (!fired_) {
    last_write_offset_ = offset;
    last_write_start_.assign(bytes.substr(0, std::min<std::size_t>(bytes.size(), 64)));
  }
  return inner_.write_at(f, offset, bytes);
}
FsResult<void> FaultyFileSystem::sync(FileHandle f) {
  if (auto e = trip(FsOp::kSync)) return std::unexpected(std::move(*e));
  return inner_.sync(f);
}
FsResult<void> FaultyFileSystem::truncate(FileHandle f, std::uint64_t length) {
  if (auto e = trip(FsOp::kTruncate)) return std::unexpected(std::move(*e));
  return inner_.truncate(f, length);
}
FsResult<void> FaultyFileSystem::close(FileHandle f) {
  if (auto e = trip(FsOp::kClose)) {
    // The descriptor is released all the same, as close(2) does.
    (void)inner_.close(f);
    return std::unexpected(std::move(*e));
  }
  return inner_.close(f);
}
FsResult<void> FaultyFileSystem::rename(const std::string& from, const std::string& to) {
  if (auto e = trip(FsOp::kRename)) return std::unexpected(std::move(*e));
  return inner_.rename(from, to);
}
FsResult<void> FaultyFileSystem::link(const std::string& from, const std::string& to) {
  if (auto e = trip(FsOp::kLink)) return std::unexpected(std::move(*e));
  return inner_.link(from, to);
}
FsResult<void> FaultyFileSystem::unlink(const std::string& path) {
  if (auto e = trip(FsOp::kUnlink)) return std::unexpected(std::move(*e));
  return inner_.unlink(path);
}
FsResult<void> FaultyFileSystem::sync_directory(const std::string& dir) {
  if (auto e = trip(FsOp::kSyncDir)) return std::unexpected(std::move(*e));
  return inner_.sync_directory(dir);
}

// ---- CrashFileSystem ----------------------------------------------------------

void CrashFileSystem::Inode::mark_changed(std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  // Merge with every range that touches [from, to).
  auto it = changed.upper_bound(from);
  if (it != changed.begin() && std::prev(it)->second >= from) --it;
  while (it != changed.end() && it->first <= to) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = changed.erase(it);
  }
  changed.emplace(from, to);
}

void CrashFileSystem::seed(const std::string& path, std::string bytes) {
  auto inode = std::make_shared<Inode>();
  inode->bytes = bytes;
  inode->synced = std::move(bytes);
  live_[path] = inode;
  durable_[path] = inode;
}

std::optional<error::OsError> CrashFileSystem::powered_off() {
  ++calls_;
  if (budget_ && calls_ > *budget_) return error::OsError(EIO, "powered off");
  return std::nullopt;
}

CrashFileSystem::Inode* CrashFileSystem::handle(FileHandle f) {
  const auto it = open_.find(f);
  return it == open_.end() ? nullptr : it->second.get();
}

void CrashFileSystem::crash() {
  for (auto& [path, inode] : durable_) {
    std::string kept = inode->synced;
    if (inode->last_unsynced_write) {
      const auto& [offset, bytes] = *inode->last_unsynced_write;
      const std::string half = bytes.substr(0, bytes.size() / 2);
      if (offset <= kept.size()) {
        if (kept.size() < offset + half.size()) kept.resize(offset + half.size());
        kept.replace(offset, half.size(), half);
      }
    }
    inode->bytes = kept;
    inode->synced = std::move(kept);
    inode->changed.clear();
    inode->last_unsynced_write.reset();
  }
  live_ = durable_;
  open_.clear();
  direct_.clear();
  locks_.clear();
  budget_.reset();
}

std::optional<std::string> CrashFileSystem::read_file(const std::string& path) const {
  const auto it = live_.find(path);
  if (it == live_.end()) return std::nullopt;
  return it->second->bytes;
}

FsResult<FileHandle> CrashFileSystem::create_exclusive(const std::string& path) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  if (live_.contains(path)) return injected(EEXIST);
  auto inode = std::make_shared<Inode>();
  live_[path] = inode;
  open_[next_handle_] = inode;
  return next_handle_++;
}
FsResult<FileHandle> CrashFileSystem::open_for_reading(const std::string& path) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  const auto it = live_.find(path);
  if (it == live_.end()) return injected(ENOENT);
  open_[next_handle_] = it->second;
  return next_handle_++;
}
FsResult<void> CrashFileSystem::write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  Inode* inode = handle(f);
  if (inode == nullptr) return injected(EBADF);
  if (direct_.contains(f) && (offset % kDirectIoBlock != 0 || bytes.size() % kDirectIoBlock != 0 ||
                              reinterpret_cast<std::uintptr_t>(bytes.data()) % kDirectIoBlock != 0)) {
    return injected(EINVAL);
  }
  // A write past the end also fills the gap before it.
  inode->mark_changed(std::min<std::uint64_t>(offset, inode->bytes.size()), offset + bytes.size());
  if (inode->bytes.size() < offset + bytes.size()) inode->bytes.resize(offset + bytes.size());
  inode->bytes.replace(offset, bytes.size(), bytes);
  inode->last_unsynced_write.emplace(offset, std::string(bytes));
  return {};
}
FsResult<std::size_t> CrashFileSystem::read_at(FileHandle f, std::uint64_t offset, char* out, std::size_t n) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  Inode* inode = handle(f);
  if (inode == nullptr) return injected(EBADF);
  if (offset >= inode->bytes.size()) return std::size_t{0};
  const std::size_t got = std::min<std::size_t>(n, inode->bytes.size() - offset);
  std::memcpy(out, inode->bytes.data() + offset, got);
  return got;
}
FsResult<std::uint64_t> CrashFileSystem::size(FileHandle f) {
  Inode* inode = handle(f);
  if (inode == nullptr) return injected(EBADF);
  return inode->bytes.size();
}
FsResult<void> CrashFileSystem::sync(FileHandle f) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  Inode* inode = handle(f);
  if (inode == nullptr) return injected(EBADF);
  inode->synced.resize(inode->bytes.size());
  for (const auto& [from, to] : inode->changed) {
    if (from >= inode->bytes.size()) break;
    const std::uint64_t end = std::min<std::uint64_t>(to, inode->bytes.size());
    std::memcpy(inode->synced.data() + from, inode->bytes.data() + from, end - from);
  }
  inode->changed.clear();
  inode->last_unsynced_write.reset();
  return {};
}
FsResult<void> CrashFileSystem::truncate(FileHandle f, std::uint64_t length) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  Inode* inode = handle(f);
  if (inode == nullptr) return injected(EBADF);
  inode->mark_changed(std::min<std::uint64_t>(length, inode->bytes.size()),
                      std::max<std::uint64_t>(length, inode->bytes.size()));
  inode->bytes.resize(length);
  return {};
}
FsResult<void> CrashFileSystem::close(FileHandle f) {
  if (const auto it = open_.find(f); it != open_.end()) {
    const auto held = locks_.find(it->second.get());
    if (held != locks_.end() && held->second == f) locks_.erase(held);
  }
  open_.erase(f);
  direct_.erase(f);
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  return {};
}
FsResult<bool> CrashFileSystem::set_direct_io(FileHandle f, bool on) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  if (handle(f) == nullptr) return injected(EBADF);
  if (on) {
    direct_.insert(f);
  } else {
    direct_.erase(f);
  }
  return true;
}
FsResult<void> CrashFileSystem::rename(const std::string& from, const std::string& to) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  const auto it = live_.find(from);
  if (it == live_.end()) return injected(ENOENT);
  live_[to] = it->second;
  live_.erase(from);
  return {};
}
FsResult<void> CrashFileSystem::link(const std::string& from, const std::string& to) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  const auto it = live_.find(from);
  if (it == live_.end()) return injected(ENOENT);
  if (live_.contains(to)) return injected(EEXIST);
  live_[to] = it->second;
  return {};
}
FsResult<void> CrashFileSystem::unlink(const std::string& path) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  if (live_.erase(path) == 0) return injected(ENOENT);
  return {};
}
FsResult<void> CrashFileSystem::sync_directory(const std::string& dir) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  for (auto it = durable_.begin(); it != durable_.end();) {
    it = in_directory(it->first, dir) ? durable_.erase(it) : std::next(it);
  }
  for (const auto& [path, inode] : live_) {
    if (in_directory(path, dir)) durable_[path] = inode;
  }
  return {};
}
FsResult<std::vector<std::string>> CrashFileSystem::list(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& [path, inode] : live_) {
    if (in_directory(path, dir)) names.push_back(path.substr(dir.size() + 1));
  }
  return names;
}

FsResult<FileHandle> CrashFileSystem::open_for_update(const std::string& path) {
  return open_for_reading(path);
}
FsResult<bool> CrashFileSystem::try_lock_first_byte(FileHandle f) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  Inode* inode = handle(f);
  if (inode == nullptr) return injected(EBADF);
  const auto [it, granted] = locks_.emplace(inode, f);
  return granted || it->second == f;
}
FsResult<std::optional<FileSystem::PathStat>> CrashFileSystem::stat_path(const std::string& path) {
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  if (const auto it = live_.find(path); it != live_.end()) {
    return PathStat{true, false, 1, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(it->second.get()))};
  }
  for (const auto& [name, inode] : live_) {
    if (name.size() > path.size() && name.starts_with(path) && name[path.size()] == '/') {
      return PathStat{false, true, 1, 0};
    }
  }
  return std::optional<PathStat>();
}
FsResult<void> CrashFileSystem::create_directories(const std::string&) {
  // Directories here exist as the prefixes of their files' names.
  if (auto e = powered_off()) return std::unexpected(std::move(*e));
  return {};
}

}  // namespace knotwarden::persist
