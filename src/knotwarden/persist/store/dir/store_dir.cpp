/*
 * Checks store names, builds and takes apart paths inside a store, and turns the file layer's
 * OsErrors into PersistErrors. DirPath holds no file state of its own: its queries and the free
 * helpers ask the shared StoreDir, passing it the relative name. Snapshot listing ties these
 * together: it lists a directory, parses commit numbers out of the names, and probes each
 * candidate for a manifest. Failures there, and in writing or syncing, pass through io_error.
 */
#include "knotwarden/persist/store/dir/store_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "knotwarden/persist/store/dir/single_file_container.hpp"


namespace knotwarden::persist {

bool is_store_name(std::string_view name) {
  if (name.empty()) return true;
  if (name.front() == '/') return false;
  for (const char c : name) {
    if (c == '\\' || c == '\0' || c == ':') return false;
  }
  // Each round takes one component. A doubled or trailing slash shows up as an empty part: for
  // "a/" the second round starts at 2, the end of the name, where substr still gives an empty view
  // rather than throwing.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

FsResult<void> check_store_name(std::string_view name) {
  if (is_store_name(name)) return {};
  return std::unexpected(error::OsError(EINVAL, "not a store name: " + std::string(name)));
}

// Reads into a scratch buffer of at most 64 KiB, so a large n costs reads, not memory. An
// interrupted read is retried with n unchanged, and reaching the end early is success.
FsResult<void> StoreFileReader::skip(std::uint64_t n) {
  std::string dropped(static_cast<std::size_t>(std::min<std::uint64_t>(n, 65536)), '\0');
  while (n > 0) {
    auto got = read(dropped.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, dropped.size())));
    if (!got) {
      if (got.error().code() == EINTR) continue;
      return std::unexpected(std::move(got).error());
    }
    if (*got == 0) return {};
    n -= *got;
  }
  return {};
}

std::unique_ptr<RootHold> hold_target(const DirPath& target) {
  if (!target.rel.empty() || !target.dir) return std::make_unique<RootHold>();
  return target.dir->hold_root();
}

// Does not check `name`. The two empty cases keep a stray slash out of the result, which
// is_store_name would reject: root joined with "wal" is "wal", not "/wal".
DirPath DirPath::join(std::string_view name) const {
  if (rel.empty()) return {dir, std::string(name)};
  if (name.empty()) return *this;
  return {dir, rel + "/" + std::string(name)};
}

std::string DirPath::display() const {
  std::string s = dir->describe();
  if (!rel.empty()) s += "/" + rel;
  return s;
}

// "a/b" gives "a", "a" gives the root (an empty rel), and the root itself has no parent.
std::optional<DirPath> DirPath::parent() const {
  if (rel.empty()) return std::nullopt;
  const std::size_t slash = rel.rfind('/');
  return DirPath{dir, slash == std::string::npos ? std::string() : rel.substr(0, slash)};
}

// A failed probe answers false here and in the two below, just like a missing entry; call kind
// directly where the difference matters.
bool DirPath::exists() const {
  auto k = dir->kind(rel);
  return k.has_value() && *k != EntryKind::kMissing;
}
bool DirPath::is_dir() const {
  auto k = dir->kind(rel);
  return k.has_value() && *k == EntryKind::kDir;
}
bool DirPath::is_file() const {
  auto k = dir->kind(rel);
  return k.has_value() && *k == EntryKind::kFile;
}

std::string_view last_component(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string strip_dir_prefix(std::string_view name, std::string_view prefix) {
  if (prefix.empty()) return std::string(name);
  if (name == prefix) return {};
  // The slash test keeps the match on whole components: prefix "a/b" turns "a/b/c" into "c" but
  // leaves "a/bc" as it is.
  if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '/') {
    return std::string(name.substr(prefix.size() + 1));
  }
  return std::string(name);
}

std::optional<DirPath> check_relative_store_path(const DirPath& base, std::string_view name) {
  // The empty name passes is_store_name as the root, so it needs its own test; otherwise the
  // result would be `base` itself.
  if (name.empty() || !is_store_name(name)) return std::nullopt;
  return base.join(name);
}

bool is_nonempty_dir(const DirPath& p) {
  auto k = p.dir->kind(p.rel);
  if (!k) return k.error().code() == kNotAStoreFile || k.error().code() == kNewerStoreFile;
  if (*k == EntryKind::kMissing) return false;
  auto entries = p.dir->list(p.rel);
  if (!entries) return true;
  return !entries->empty();
}

// Every failure is dropped, so a caller that needs the directory empty must look again afterwards.
void clear_dir(const DirPath& p, bool keep_dir) {
  if (auto entries = p.dir->list(p.rel)) {
    for (const DirListEntry& e : *entries) (void)p.dir->remove_all(p.join(e.name).rel);
  }
  if (!keep_dir) (void)p.dir->remove_all(p.rel);
}

error::PersistError io_error(std::string_view context, error::OsError e) {
  if (e.code() == kNewerStoreFile) {
    // The code tells the kind; the text carries the version found.
    const std::string text = e.message();
    constexpr std::string_view kVersion = "container version ";
    // Stays 0 when the text has no version number; from_chars leaves it untouched if no digits
    // follow the phrase.
    std::uint32_t found = 0;
    if (const auto at = text.find(kVersion); at != std::string::npos) {
      const char* first = text.data() + at + kVersion.size();
      (void)std::from_chars(first, text.data() + text.size(), found);
    }
    return error::PersistError(
        error::PersistError::UnsupportedVersion{"single-file store", found, static_cast<std::uint32_t>(kContainerVersion)});
  }
  return error::PersistError(error::PersistError::Io{context, std::move(e)});
}

PersistResult<void> write_store_file(const DirPath& store, std::string_view name, std::string_view bytes) {
  if (auto r = store.dir->write_atomic(store.join(name).rel, bytes); !r) {
    return std::unexpected(io_error("writing a store file", std::move(r).error()));
  }
  return {};
}

PersistResult<void> sync_store_dir(const DirPath& p) {
  if (auto r = p.dir->sync_dir(p.rel); !r) {
    return std::unexpected(io_error("syncing a store directory", std::move(r).error()));
  }
  return {};
}

std::string commit_name(std::uint64_t commit) {
  std::string digits = std::to_string(commit);
  // The largest 64-bit value has exactly 20 digits, so the subtraction cannot wrap. The padding
  // makes name order equal commit order: 9 sorts before 10.
  return std::string(20 - digits.size(), '0') + digits;
}

std::optional<std::uint64_t> parse_commit_name(std::string_view name) {
  if (name.size() != 20) return std::nullopt;
  // Twenty digits can exceed 64 bits, so the sum is kept wider and checked at the end:
  // "18446744073709551615" is accepted, one more is refused.
  unsigned __int128 v = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > ~std::uint64_t{0}) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

namespace {

PersistResult<std::vector<SnapshotEntry>> snapshot_dirs(const DirPath& store, bool finished) {
  const DirPath snapshots = store.join("snapshots");
  auto entries = store.dir->list(snapshots.rel);
  if (!entries) return std::unexpected(io_error("listing snapshots", std::move(entries).error()));
  std::vector<SnapshotEntry> out;
  for (const DirListEntry& e : *entries) {
    // Plain files and directories whose names are not commit numbers are passed over without an
    // error.
    if (!e.is_dir) continue;
    if (auto commit = parse_commit_name(e.name)) out.push_back({*commit, snapshots.join(e.name)});
  }
  std::sort(out.begin(), out.end(),
            [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.commit < b.commit; });
  // A probe that fails is an error, never "no manifest": a snapshot that
  // could not be looked at is not skipped for an older one.
  std::vector<SnapshotEntry> kept;
  for (SnapshotEntry& s : out) {
    auto k = store.dir->kind(s.path.join("manifest").rel);
    if (!k) return std::unexpected(io_error("listing snapshots", std::move(k).error()));
    // One test serves both lists: with `finished` true it keeps entries whose manifest exists,
    // with false those where it is missing. Order is kept from the sort.
    if ((*k != EntryKind::kMissing) == finished) kept.push_back(std::move(s));
  }
  return kept;
}

}  // namespace

PersistResult<std::vector<SnapshotEntry>> list_snapshots(const DirPath& store) {
  return snapshot_dirs(store, true);
}

PersistResult<std::vector<SnapshotEntry>> list_incomplete_snapshots(const DirPath& store) {
  return snapshot_dirs(store, false);
}

}  // namespace knotwarden::persist
