// Writes the seed inputs of the store's file targets with the store's own
// writers: stores, backups and rollbacks made on in-memory directories (and
// a single-file store on the crash file system), each operation also cut
// off by a power loss after every one of its changes, so that the seeds
// hold the INTENT and half-done directories a crash leaves. Not part of the
// test run; run it after a format changes:
//
//   build/test/fuzz/kw_fuzz_seeds fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/persist/file/fault_file_system.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/dir/single_file_container.hpp"
#include "knotwarden/persist/store/dir/single_file_dir.hpp"
#include "knotwarden/persist/store/lineage/rollback.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "store_input.hpp"

namespace {

namespace p = knotwarden::persist;
namespace si = knotwarden::fuzz::store_input;
namespace fs = std::filesystem;

fs::path g_out;
std::set<std::string> g_written;

void seed(const std::string& target, const std::string& bytes) {
  if (!g_written.insert(target + '\0' + bytes).second) return;
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  char name[32];
  std::snprintf(name, sizeof name, "seed-%08x", knotwarden::base::crc32c(bytes));
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

std::string flagged(std::uint8_t flags, const std::string& bytes) { return std::string(1, static_cast<char>(flags)) + bytes; }

p::StoreOptions options() {
  p::StoreOptions o;
  o.wal_grow_bytes = 4096;
  o.wal_segment_limit = 300;
  o.checkpoint_threshold = 0;
  return o;
}

bool add_vertex(p::Store& s, const std::string& id) {
  knotwarden::graph::WriteGuard g(*s.graph());
  const std::uint64_t start = g->begin_unit();
  if (!g->add_vertex(knotwarden::value::ShortString(id), {}, {})) return false;
  return g->commit_unit(start).has_value();
}

// Commits from..to, one vertex each, a mark after every fourth and a
// snapshot after every sixth.
bool grow(p::Store& s, int from, int to) {
  for (int i = from; i <= to; ++i) {
    if (!add_vertex(s, "v" + std::to_string(i))) return false;
    if (i % 4 == 0 && !s.mark("m" + std::to_string(i))) return false;
    if (i % 6 == 0 && !s.checkpoint("")) return false;
  }
  return true;
}

std::shared_ptr<p::SimulatedStoreDir> copy_of(const p::SimulatedStoreDir& d) {
  return si::unpacked_dir(si::packed_dir(d), false);
}

// The files of one directory as the single-file targets take them.
void seed_files(const p::SimulatedStoreDir& d) {
  for (const char* root : {"GRAPH", "GRAPH.copy"}) {
    if (auto b = d.peek(root)) seed("root_file", flagged(3, *b));
  }
  if (auto g = d.peek("GRAPH"), c = d.peek("GRAPH.copy"); g && c) {
    std::string two(2, '\0');
    two[0] = static_cast<char>(g->size() & 0xff);
    two[1] = static_cast<char>(g->size() >> 8);
    seed("root_file", flagged(7, two + *g + *c));
  }
  if (auto m = d.peek("marks")) seed("marks_file", flagged(3, *m));
  if (auto i = d.peek("INTENT")) seed("intent_file", *i);
  if (auto a = d.list("attic")) {
    for (const auto& e : *a) {
      if (auto r = d.peek("attic/" + e.name + "/ATTIC")) seed("intent_file", *r);
    }
  }
}

// `op` on a fresh copy of `base`, cut off after each of its changes in
// turn (and once whole); a few of the directories left, spread over the
// operation and its end among them, are handed to `keep`.
void every_cut(const std::function<std::shared_ptr<p::SimulatedStoreDir>()>& base,
               const std::function<bool(const std::shared_ptr<p::SimulatedStoreDir>&)>& op,
               const std::function<void(const p::SimulatedStoreDir&)>& keep) {
  constexpr std::size_t kKept = 6;
  std::vector<std::shared_ptr<p::SimulatedStoreDir>> left;
  for (std::uint64_t n = 1; n < 400; ++n) {
    auto d = base();
    d->power_off_after(d->changes() + n);
    const bool done = op(d);
    d->crash();
    d->power_off_after(std::nullopt);
    left.push_back(d);
    if (done) break;
  }
  for (std::size_t i = 0; i < kKept && !left.empty(); ++i) {
    const auto& d = left[(left.size() - 1) * i / (kKept - 1)];
    keep(*d);
    seed_files(*d);
  }
}

void stores_and_backups() {
  auto store = p::SimulatedStoreDir::make();
  auto s = p::Store::create(p::DirPath{store, ""}, options());
  if (!s || !grow(**s, 1, 9)) std::abort();
  seed_files(*store);
  auto backup = p::SimulatedStoreDir::make("/mem/backup");
  if (!(*s)->backup(p::DirPath{backup, ""}, true, false)) std::abort();
  seed_files(*backup);
  seed("backup_dir", flagged(1, si::packed_dir(*backup)));
  seed("backup_dir", flagged(3, si::packed_dir(*backup)));
  if (!grow(**s, 10, 15)) std::abort();
  // An increment into the backup, cut off at every step.
  every_cut([&] { return copy_of(*backup); },
            [&](const std::shared_ptr<p::SimulatedStoreDir>& b) { return (*s)->backup(p::DirPath{b, ""}, false, false).has_value(); },
            [](const p::SimulatedStoreDir& b) { seed("backup_dir", flagged(1, si::packed_dir(b))); });
  // The same from memory.
  every_cut([&] { return copy_of(*backup); },
            [&](const std::shared_ptr<p::SimulatedStoreDir>& b) { return (*s)->backup(p::DirPath{b, ""}, false, true).has_value(); },
            [](const p::SimulatedStoreDir& b) { seed("backup_dir", flagged(1, si::packed_dir(b))); });
  if (!(*s)->close()) std::abort();
  seed_files(*store);
}

void rollbacks() {
  const auto scripted = [] {
    auto d = p::SimulatedStoreDir::make();
    auto s = p::Store::create(p::DirPath{d, ""}, options());
    if (!s || !grow(**s, 1, 14) || !(*s)->close()) std::abort();
    return d;
  };
  const auto open = [](const std::shared_ptr<p::SimulatedStoreDir>& d) {
    auto s = p::Store::open(p::DirPath{d, ""}, options());
    if (!s) std::abort();
    return *s;
  };
  for (const std::uint64_t target : {std::uint64_t{3}, std::uint64_t{6}, std::uint64_t{10}}) {
    // The rollback, cut off at every step; its store opened before the cut.
    std::shared_ptr<p::Store> s;
    every_cut(
        [&] {
          auto d = scripted();
          s = open(d);
          return d;
        },
        [&](const std::shared_ptr<p::SimulatedStoreDir>&) {
          const bool done = s->rollback(p::RecoveryTarget{p::RecoveryTarget::CommitSeq{target}}, false).has_value();
          s.reset();
          return done;
        },
        [](const p::SimulatedStoreDir& d) { seed("attic", flagged(3, si::packed_dir(d))); });
    // The attic restore after it, cut off at every step.
    std::string id;
    every_cut(
        [&] {
          auto d = scripted();
          s = open(d);
          auto r = s->rollback(p::RecoveryTarget{p::RecoveryTarget::CommitSeq{target}}, false);
          if (!r || !r->attic) std::abort();
          id = *r->attic;
          return d;
        },
        [&](const std::shared_ptr<p::SimulatedStoreDir>&) {
          const bool done = s->attic_restore(id).has_value();
          s.reset();
          return done;
        },
        [](const p::SimulatedStoreDir& d) { seed("attic", flagged(7, si::packed_dir(d))); });
  }
}

void single_file_stores() {
  p::CrashFileSystem cfs;
  const std::string path = "/crash/seed.kvault";
  seed("sf_container", flagged(3, p::new_container_image()));
  {
    auto d = p::open_single_file_dir(path, true, cfs);
    if (!d) std::abort();
    auto s = p::Store::create(p::DirPath{*d, ""}, options());
    if (!s || !grow(**s, 1, 8)) std::abort();
    if (auto b = cfs.read_file(path)) seed("sf_container", flagged(1, *b));
    if (!(*s)->close()) std::abort();
  }
  auto bytes = cfs.read_file(path);
  if (!bytes) std::abort();
  for (const std::uint8_t flags : {3, 7, 15}) seed("sf_container", flagged(flags, *bytes));
  {
    auto d = p::open_single_file_dir(path, false, cfs);
    if (!d || !p::container_of(**d)->compact()) std::abort();
  }
  if (auto b = cfs.read_file(path)) seed("sf_container", flagged(7, *b));
}

}  // namespace

int main(int argc, char** argv) {
  g_out = argc > 1 ? argv[1] : "fuzz/corpus";
  stores_and_backups();
  rollbacks();
  single_file_stores();
  std::cout << g_written.size() << " seeds written below " << g_out << "\n";
  return 0;
}
