// A single-file store's container file: its header page, HEAD slots, table
// and records. The first byte chooses the fixes and the work (bit 0: every
// record's and HEAD's checksums, bit 1: the newest HEAD pointed at the last
// table record, bit 2: write to it, bit 3: compact it), the rest is the
// file. What a load reads must read again the same after the writes, the
// compaction and a reopen of the bytes they leave, unless the load found
// damage (the container is then read-only and nothing may change).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "knotwarden/persist/file/fault_file_system.hpp"
#include "knotwarden/persist/store/dir/single_file_container.hpp"
#include "knotwarden/persist/store/dir/single_file_dir.hpp"
#include "store_input.hpp"

namespace {

namespace p = knotwarden::persist;

const std::string kPath = "/crash/fuzz.kvault";
constexpr std::uint64_t kReadLimit = 1 << 20;

using Files = std::map<std::string, std::string>;

// The files that read whole; at most a few hundred, a few levels deep.
void walk(p::StoreDir& d, const std::string& rel, Files& out, int depth) {
  auto entries = d.list(rel);
  if (!entries || depth > 6) return;
  for (const auto& e : *entries) {
    if (out.size() > 256) return;
    const std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir) {
      walk(d, name, out, depth + 1);
      continue;
    }
    (void)d.len(name);
    if (auto bytes = d.read(name, kReadLimit)) {
      out[name] = std::move(*bytes);
      if (out[name].size() > 8) (void)d.read_exact_at(name, out[name].size() / 2, out[name].size() / 4);
    }
  }
}

Files reopened(const std::string& bytes) {
  p::CrashFileSystem fs;
  fs.seed_directory("/crash");
  fs.seed(kPath, bytes);
  auto d = p::open_single_file_dir(kPath, false, fs);
  if (!d) std::abort();
  Files out;
  walk(**d, "", out, 0);
  if (!(*d)->problems().first.empty()) std::abort();
  return out;
}

void expect_holds(const Files& expected, const Files& now) {
  for (const auto& [name, bytes] : expected) {
    const auto it = now.find(name);
    if (it == now.end() || it->second != bytes) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = knotwarden::fuzz::store_input::flagged(data, size, knotwarden::fuzz::store_input::fix_container);
  if (!in) return 0;
  const std::uint8_t flags = in->flags;
  const std::string& bytes = in->bytes;
  p::CrashFileSystem fs;
  fs.seed_directory("/crash");
  fs.seed(kPath, bytes);
  Files expected;
  {
    auto d = p::open_single_file_dir(kPath, false, fs);
    if (!d) return 0;
    walk(**d, "", expected, 0);
    if (!(*d)->list("")) return 0;  // no container
    const auto [problems, notes] = (*d)->problems();
    if (!problems.empty()) {
      // Read-only: a write must fail and leave the file as it was.
      if ((*d)->append_synced("fuzz/log", "x")) std::abort();
      (*d).reset();
      if (fs.read_file(kPath) != bytes) std::abort();
      return 0;
    }
    const auto ours = (*d)->kind("fuzz");
    if ((flags & 4) && ours && *ours == p::EntryKind::kMissing) {
      if (!(*d)->create_dir_all("fuzz/dir") || !(*d)->append_synced("fuzz/log", "one") ||
          !(*d)->append_synced("fuzz/log", "two") || !(*d)->write_atomic("fuzz/whole", "content") ||
          !(*d)->rename("fuzz/whole", "fuzz/moved") || !(*d)->sync_dir("fuzz")) {
        std::abort();
      }
      expected["fuzz/log"] = "onetwo";
      expected["fuzz/moved"] = "content";
      Files now;
      walk(**d, "", now, 0);
      expect_holds(expected, now);
    }
    if (flags & 8) {
      auto c = p::container_of(**d);
      if (!c) std::abort();
      if (c->compact()) {
        Files now;
        walk(**d, "", now, 0);
        expect_holds(expected, now);
      }
    }
  }
  const auto after = fs.read_file(kPath);
  if (!after) std::abort();
  if (flags & 12) expect_holds(expected, reopened(*after));
  return 0;
}
