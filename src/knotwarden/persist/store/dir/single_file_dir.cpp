#include "knotwarden/persist/store/dir/single_file_dir.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/persist/store/dir/fs_dir.hpp"
#include "knotwarden/persist/store/dir/internal/dir_check.hpp"

namespace knotwarden::persist {

namespace {

// A writer whose every write is one Append record at its position; the
// records become durable at sync().
class SingleFileWriter final : public StoreFileWriter {
 public:
  SingleFileWriter(std::shared_ptr<SingleFileContainer> c, std::string name, std::uint64_t end)
      : c_(std::move(c)), name_(std::move(name)), end_(end) {}
  FsResult<void> write_all(std::string_view bytes) override {
    KW_TRY(c_->write_at(name_, end_, bytes));
    end_ += bytes.size();
    return {};
  }
  FsResult<void> sync() override { return c_->sync(); }
  FsResult<void> truncate(std::uint64_t length) override {
    KW_TRY(c_->set_file_length(name_, length));
    end_ = length;
    return {};
  }
  std::uint64_t position() const override { return end_; }
  void seek(std::uint64_t offset) override { end_ = offset; }

 private:
  std::shared_ptr<SingleFileContainer> c_;
  std::string name_;
  std::uint64_t end_;
};

void key_again(const std::shared_ptr<SingleFileContainer>& c);

class SingleFileDir final : public StoreDir {
 public:
  // `file`: the device and inode the path named when it was opened.
  SingleFileDir(std::shared_ptr<SingleFileContainer> c, std::pair<std::uint64_t, std::uint64_t> file)
      : c_(std::move(c)), file_(file) {}
  const std::shared_ptr<SingleFileContainer>& container() const { return c_; }

  std::string describe() const override { return c_->path(); }
  // The file the path named when this directory was opened, not what it
  // names by the time of the hold.
  std::unique_ptr<RootHold> hold_root() override { return c_->hold_file(file_); }
  FsResult<EntryKind> kind(const std::string& name) const override {
    KW_DIR_CHECK(name);
    return c_->kind(name);
  }
  FsResult<std::vector<DirListEntry>> list(const std::string& name) const override {
    KW_DIR_CHECK(name);
    return c_->list(name);
  }
  FsResult<std::uint64_t> len(const std::string& name) const override {
    KW_DIR_CHECK(name);
    return c_->len(name);
  }
  FsResult<std::string> read(const std::string& name, std::uint64_t limit) const override {
    KW_DIR_CHECK(name);
    return c_->read_file(name, limit);
  }
  FsResult<std::string> read_exact_at(const std::string& name, std::uint64_t offset,
                                       std::uint64_t n) const override {
    KW_DIR_CHECK(name);
    return c_->read_exact_at(name, offset, n);
  }
  FsResult<std::unique_ptr<StoreFileReader>> open_read(const std::string& name) const override {
    KW_DIR_CHECK(name);
    return c_->open_read(name);
  }
  FsResult<void> create_dir_all(const std::string& name) override {
    KW_DIR_CHECK(name);
    return c_->create_dir_all(name);
  }
  FsResult<std::unique_ptr<StoreFileWriter>> create(const std::string& name, bool exclusive) override {
    KW_DIR_CHECK(name);
    KW_TRY(c_->create(name, exclusive));
    return std::unique_ptr<StoreFileWriter>(std::make_unique<SingleFileWriter>(c_, name, 0));
  }
  FsResult<std::unique_ptr<StoreFileWriter>> open_write_at(const std::string& name,
                                                            std::uint64_t offset) override {
    KW_DIR_CHECK(name);
    KW_TRY(c_->check_file(name));
    return std::unique_ptr<StoreFileWriter>(std::make_unique<SingleFileWriter>(c_, name, offset));
  }
  FsResult<void> append_synced(const std::string& name, std::string_view bytes) override {
    KW_DIR_CHECK(name);
    return c_->append_synced(name, bytes);
  }
  FsResult<void> write_atomic(const std::string& name, std::string_view bytes) override {
    KW_DIR_CHECK(name);
    return c_->write_atomic(name, bytes);
  }
  FsResult<void> rename(const std::string& from, const std::string& to) override {
    KW_DIR_CHECK(from);
    KW_DIR_CHECK(to);
    return c_->rename(from, to);
  }
  FsResult<void> truncate(const std::string& name, std::uint64_t length) override {
    KW_DIR_CHECK(name);
    return c_->set_file_length(name, length);
  }
  FsResult<void> remove_file(const std::string& name) override {
    KW_DIR_CHECK(name);
    return c_->remove_file(name);
  }
  FsResult<void> remove_all(const std::string& name) override {
    KW_DIR_CHECK(name);
    return c_->remove_all(name);
  }
  FsResult<void> sync_dir(const std::string& name) override {
    KW_DIR_CHECK(name);
    return c_->sync();
  }
  FsResult<std::unique_ptr<DirLockGuard>> lock(LockMode mode) override { return c_->lock(mode); }
  std::pair<std::vector<std::string>, std::vector<std::string>> problems() const override { return c_->problems(); }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> usage() const override {
    const auto u = c_->usage();
    if (!u) return std::nullopt;
    return std::pair{u->now, u->after_compaction};
  }
  bool grow_ahead_pays() const override { return false; }
  std::optional<std::uint64_t> free_space() const override {
    // The new file is made beside the container.
    auto f = c_->file_system().free_space(parent_directory(c_->path()));
    return f ? *f : std::nullopt;
  }
  FsResult<std::optional<std::pair<std::uint64_t, std::uint64_t>>> compact() override {
    const auto before = c_->loaded_file();
    auto r = c_->compact();
    if (c_->loaded_file() != before) key_again(c_);
    return r;
  }

 private:
  std::shared_ptr<SingleFileContainer> c_;
  std::pair<std::uint64_t, std::uint64_t> file_;
};

// Containers in use, by file system and the file's identity. Entries expire
// with their last directory.
struct ContainerRegistry {
  std::mutex mu;
  std::map<std::tuple<const FileSystem*, std::uint64_t, std::uint64_t>, std::weak_ptr<SingleFileContainer>> open;
};

ContainerRegistry& container_registry() {
  static ContainerRegistry* const r = [] {
    auto* made = new ContainerRegistry();
    // A child must not start with the registry locked by a parent's thread.
    base::os::hold_across_fork(made->mu);
    return made;
  }();
  return *r;
}

// A compaction puts a new file (a new inode) at the path: the container is
// found under that one from now on, and the old inode, which the system may
// give to any later file, no longer leads to it.
void key_again(const std::shared_ptr<SingleFileContainer>& c) {
  const auto file = c->loaded_file();
  ContainerRegistry& reg = container_registry();
  const std::lock_guard lock(reg.mu);
  for (auto it = reg.open.begin(); it != reg.open.end();) {
    const auto held = it->second.lock();
    it = !held || held == c ? reg.open.erase(it) : std::next(it);
  }
  if (file) reg.open[std::tuple{static_cast<const FileSystem*>(&c->file_system()), file->first, file->second}] = c;
}

}  // namespace

FsResult<std::shared_ptr<StoreDir>> open_single_file_dir(const std::string& path, bool create, FileSystem& fs) {
  std::string abs = absolute_path(path);
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  if (abs.empty()) return std::unexpected(error::OsError(EINVAL, "a single-file store needs a file name"));
  KW_ASSIGN_OR_RETURN(auto st, fs.stat_path(abs));
  if (!st) {
    if (!create) return std::unexpected(error::OsError(ENOENT, abs + ": no such store file"));
    SingleFileContainer maker(fs, abs);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> made;
    KW_TRY(maker.create_file(&made));
    KW_ASSIGN_OR_RETURN(st, fs.stat_path(abs));
    if (!st) return std::unexpected(error::OsError(EIO, abs + ": the file disappeared"));
    // The path must still name the file just made: what it names instead
    // is someone else's.
    if (made && (st->device != made->first || st->inode != made->second)) {
      return std::unexpected(error::OsError(ESTALE, abs + " was replaced while it was created"));
    }
  }
  if (!st->regular) return std::unexpected(error::OsError(EINVAL, abs + " is not a file"));
  ContainerRegistry& reg = container_registry();
  const std::lock_guard lock(reg.mu);
  const auto key = std::tuple{static_cast<const FileSystem*>(&fs), st->device, st->inode};
  std::shared_ptr<SingleFileContainer> c = reg.open[key].lock();
  if (c) {
    // The container's own path must still lead to this file: once it was
    // replaced (another process's compaction), moved or removed, the
    // inode may be another file's, which this container must not serve.
    const auto now = fs.stat_path(c->path());
    if (!now || !*now || (*now)->device != st->device || (*now)->inode != st->inode) c.reset();
  }
  if (!c) {
    for (auto it = reg.open.begin(); it != reg.open.end();) {
      it = it->second.expired() ? reg.open.erase(it) : std::next(it);
    }
    c = std::make_shared<SingleFileContainer>(fs, abs);
    reg.open[key] = c;
  }
  return std::shared_ptr<StoreDir>(std::make_shared<SingleFileDir>(std::move(c), std::pair{st->device, st->inode}));
}

std::shared_ptr<SingleFileContainer> container_of(const StoreDir& dir) {
  if (const auto* s = dynamic_cast<const SingleFileDir*>(&dir)) return s->container();
  return nullptr;
}

}  // namespace knotwarden::persist
