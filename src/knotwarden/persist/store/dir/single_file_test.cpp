// Single-file stores: the container's layout and loading, its records and
// replay, the store-directory operations on it, and whole stores kept in
// one file under power loss and injected faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/file/fault_file_system.hpp"
#include "knotwarden/persist/store/dir/single_file_container.hpp"
#include "knotwarden/persist/store/dir/single_file_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/maintenance/compaction.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"

namespace knotwarden::persist {
namespace {

const std::string kSfPath = "/crash/store.kvault";

std::shared_ptr<StoreDir> sf_open(FileSystem& fs, bool create = true, const std::string& path = kSfPath) {
  auto d = open_single_file_dir(path, create, fs);
  EXPECT_TRUE(d.has_value()) << d.error().message();
  return d.has_value() ? *d : nullptr;
}

std::string sf_bytes(CrashFileSystem& fs) { return fs.read_file(kSfPath).value_or(""); }

void sf_put(CrashFileSystem& fs, std::string bytes) { fs.seed(kSfPath, std::move(bytes)); }

// `bytes` with garbage after its end, as a torn write leaves it, and with a
// newer HEAD naming a table inside that garbage when `head` is set: what
// no power loss leaves, since a HEAD is written only once its table and
// everything before it are durable.
std::uint64_t sf_next_generation(const std::string& bytes) {
  return std::max(load_u64(bytes.data() + kHeadSlot0 + 8), load_u64(bytes.data() + kHeadSlot1 + 8)) + 1;
}
std::string sf_next_head_slot(const std::string& bytes) { return sf_next_generation(bytes) % 2 == 1 ? "1" : "0"; }

std::string sf_with_garbage_tail(std::string bytes, bool head) {
  const std::uint64_t end = bytes.size();
  const std::uint64_t g = sf_next_generation(bytes);
  for (std::uint64_t at = end; at < end + 600; ++at) bytes.push_back(CrashFileSystem::torn_byte(at));
  if (head) bytes.replace(g % 2 == 1 ? kHeadSlot1 : kHeadSlot0, kHeadBlockBytes, encode_head_block({g, end + 100, 46, 1000}));
  return bytes;
}

TEST(SingleFileContainerTest, ANewContainerIsItsHeaderPageAndAnEmptyTable) {
  const std::string image = new_container_image();
  ASSERT_EQ(image.size(), 12334u);
  EXPECT_EQ(image.substr(0, 8), "KNWDFILE");
  EXPECT_EQ(load_u64(image.data() + 8), 1u);
  EXPECT_EQ(image.substr(4096, 64), std::string(64, '\0'));  // slot 0 empty
  EXPECT_EQ(image.substr(8192, 8), "KNWDHEAD");
  EXPECT_EQ(load_u64(image.data() + 8192 + 8), 1u);       // generation
  EXPECT_EQ(load_u64(image.data() + 8192 + 16), 12288u);  // table offset
  EXPECT_EQ(load_u64(image.data() + 8192 + 24), 46u);     // 44-byte header + 2-byte table
  EXPECT_EQ(load_u32(image.data() + 8192 + 60), base::crc32c(image.substr(8192, 60)));
  EXPECT_EQ(image.substr(12288, 4), "KNFR");
  EXPECT_EQ(image.substr(12332), std::string("\0\0", 2));

  CrashFileSystem fs;
  fs.seed_directory("/crash");
  sf_put(fs, "not a container, left alone");
  auto c = std::make_shared<SingleFileContainer>(fs, kSfPath);
  ASSERT_TRUE(c->create_file().has_value());
  EXPECT_EQ(sf_bytes(fs), "not a container, left alone");
  EXPECT_EQ(*fs.list("/crash"), std::vector<std::string>{"store.kvault"});  // no temporary left
}

TEST(SingleFileContainerTest, FilesThatAreNoContainerAreRefusedWithTheirText) {
  std::string newer = new_container_image();
  store_u64(newer.data() + 8, 2);
  std::string no_head = new_container_image();
  std::fill(no_head.begin() + 8192, no_head.begin() + 8256, '\0');
  const struct {
    std::string bytes;
    std::string expected;
    // No store at all, or a store this build cannot read.
    int code;
  } cases[] = {
      {std::string(100, 'x'), "not a single-file store: 100 bytes, shorter than its header", kNotAStoreFile},
      {std::string(12288, '\0'), "not a single-file store: no header", kNotAStoreFile},
      {no_head, "not a single-file store: no header", kNotAStoreFile},
      {newer, "a single-file store of container version 2, written by a newer Knotwarden (this build reads up to "
              "version 1)", kNewerStoreFile},
  };
  for (const auto& c : cases) {
    CrashFileSystem fs;
    fs.seed_directory("/crash");
    sf_put(fs, c.bytes);
    auto d = sf_open(fs, false);
    auto k = d->kind("GRAPH");
    ASSERT_FALSE(k.has_value()) << c.expected;
    EXPECT_EQ(k.error().message(), c.expected);
    EXPECT_EQ(k.error().code(), c.code) << c.expected;
    EXPECT_EQ(sf_bytes(fs), c.bytes);
  }
  CrashFileSystem fs;
  fs.seed_directory("/crash");
  EXPECT_EQ(open_single_file_dir(kSfPath, false, fs).error().message(), kSfPath + ": no such store file");
  EXPECT_FALSE(fs.read_file(kSfPath).has_value());
}

// A container with a few files, as a store leaves it.
std::string sf_sample(CrashFileSystem& fs) {
  auto d = sf_open(fs);
  EXPECT_TRUE(d->create_dir_all("snapshots").has_value());
  EXPECT_TRUE(d->create_dir_all("wal").has_value());
  EXPECT_TRUE(d->write_atomic("GRAPH", "root").has_value());
  EXPECT_TRUE(d->append_synced("wal/1", "first").has_value());
  EXPECT_TRUE(d->append_synced("wal/1", "second").has_value());
  return sf_bytes(fs);
}

void sf_expect_sample(StoreDir& d) {
  EXPECT_EQ(*d.read("GRAPH", 100), "root");
  EXPECT_EQ(*d.read("wal/1", 100), "firstsecond");
  EXPECT_EQ(*d.kind("snapshots"), EntryKind::kDir);
}

TEST(SingleFileContainerTest, ADamagedHeadSlotOrTableFallsBackAndSaysSo) {
  CrashFileSystem fs;
  fs.seed_directory("/crash");
  std::string bytes = sf_sample(fs);
  // Slot 1 holds generation 1, the only table: garbage there means the
  // names are rebuilt from every record.
  std::string harmed = bytes;
  harmed.replace(8192, 8, "GARBAGE!");
  sf_put(fs, harmed);
  {
    auto d = sf_open(fs, false);
    sf_expect_sample(*d);
    const auto [problems, notes] = d->problems();
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(notes, (std::vector<std::string>{"header slot 1 is damaged (bad magic)",
                                               "no usable table: the names were rebuilt from every record of the file"}));
    ASSERT_TRUE(d->append_synced("wal/1", "third").has_value());  // still writable
  }
  // With a second table written, damage to the newest one's payload falls
  // back to the older table and the records after it.
  auto c = container_of(*sf_open(fs, false));
  {
    auto guard = *c->lock(LockMode::kStore);  // its release writes a table
  }
  // Generation 1 replaced the damaged slot 1 at the first write, the
  // release wrote generation 2.
  auto st = *c->state_for_testing();
  ASSERT_EQ(st.generation, 2u);
  std::string two_tables = sf_bytes(fs);
  two_tables[st.table_offset + st.table_length - 1] ^= 0x55;
  c.reset();
  sf_put(fs, two_tables);
  auto d = sf_open(fs, false);
  EXPECT_EQ(*d->read("wal/1", 100), "firstsecondthird");
  const auto notes = d->problems().second;
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front(), "the table of generation 2 is damaged (checksum mismatch); an older one and the records "
                           "after it were used");
}

// The offset of the n-th record (0-based) after the first table.
std::uint64_t sf_record_offset(const std::string& bytes, int n) {
  std::uint64_t at = 12288;
  for (int i = 0; i <= n; ++i) {
    const std::uint32_t m = load_u32(bytes.data() + at + 24);
    at += 44 + m + load_u64(bytes.data() + at + 28);
  }
  return at;
}

TEST(SingleFileContainerTest, ReplayTellsATornTailFromDamage) {
  // Records after the first table: directory snapshots, directory wal,
  // replace GRAPH, append wal/1 "first", append wal/1 "second" (each
  // append flushed before the next record).
  CrashFileSystem fs;
  fs.seed_directory("/crash");
  const std::string base = sf_sample(fs);
  const std::uint64_t fourth = sf_record_offset(base, 3);
  const std::uint64_t fifth = sf_record_offset(base, 4);
  const auto payload_of = [&](std::uint64_t at) { return at + 44 + load_u32(base.data() + at + 24); };
  const struct {
    const char* what;
    std::string bytes;
    std::string wal;  // what wal/1 reads afterwards
    std::vector<std::string> damage;
  } cases[] = {
      {"a torn last record", base.substr(0, base.size() - 3), "first", {}},
      {"zeros after the last record", base + std::string(100, '\0'), "firstsecond", {}},
      {"a final append failing its checksum is a torn tail",
       [&] {
         std::string b = base;
         b[payload_of(fifth)] ^= 1;
         return b;
       }(),
       "first", {}},
      {"a flushed append failing its checksum before a later record",
       [&] {
         std::string b = base;
         b[payload_of(fourth)] ^= 1;
         return b;
       }(),
       "girstsecond",
       {"record 5 at offset " + std::to_string(fourth) + " (append to wal/1 at 0): its data fails its checksum"}},
      {"a non-zero byte after the last record is a torn tail", base + std::string(10, '\0') + "x" + std::string(40, '\0'),
       "firstsecond", {}},
      {"garbage after the last record is a torn tail", sf_with_garbage_tail(base, false), "firstsecond", {}},
      {"garbage where a newer HEAD names a table is damage", sf_with_garbage_tail(base, true), "firstsecond",
       {"bytes " + std::to_string(base.size()) + ".." + std::to_string(base.size() + 100) +
        " are not records, but header slot " + sf_next_head_slot(base) + " names a table at byte " + std::to_string(base.size() + 100) +
        ", written after they were made durable: the records they held are lost"}},
      {"a gap in the sequence numbers",
       [&] {
         // The last record renumbered from 6 to 7, its checksum made anew.
         std::string b = base;
         store_u64(b.data() + fifth + 8, 7);
         const std::uint32_t m = load_u32(b.data() + fifth + 24);
         store_u32(b.data() + fifth + 36 + m, base::crc32c(std::string_view(b).substr(fifth, 36 + m)));
         return b;
       }(),
       "firstsecond", {"records 6..6 are missing before offset " + std::to_string(fifth)}},
  };
  for (const auto& c : cases) {
    sf_put(fs, c.bytes);
    auto d = sf_open(fs, false);
    EXPECT_EQ(*d->read("wal/1", 100), c.wal) << c.what;
    EXPECT_EQ(d->problems().first, c.damage) << c.what;
    const std::vector<std::string> notes = d->problems().second;
    const bool torn = c.damage.empty() && std::string_view(c.what).find("torn") != std::string_view::npos;
    EXPECT_EQ(!notes.empty() && notes.back().find("are a torn tail") != std::string::npos, torn) << c.what;
    if (c.damage.empty()) {
      ASSERT_TRUE(d->append_synced("wal/1", "!").has_value()) << c.what;
      EXPECT_EQ(*d->read("wal/1", 100), c.wal + "!") << c.what;
      // What loaded clean, with the write it acknowledged, reopens clean
      // in a fresh process.
      CrashFileSystem again;
      again.seed_directory("/crash");
      again.seed(kSfPath, sf_bytes(fs));
      auto reopened = sf_open(again, false);
      EXPECT_EQ(reopened->problems().first, std::vector<std::string>{}) << c.what;
      EXPECT_EQ(*reopened->read("wal/1", 100), c.wal + "!") << c.what;
    } else {
      auto w = d->append_synced("wal/1", "!");
      ASSERT_FALSE(w.has_value()) << c.what;
      EXPECT_NE(w.error().message().find("is damaged ("), std::string::npos) << w.error().message();
      EXPECT_NE(w.error().message().find("it is read-only"), std::string::npos);
    }
  }
}

TEST(SingleFileContainerTest, TableDecodingRefusesWhatNoWriterMakes) {
  const auto table_with = [](const std::string& name, std::uint64_t length, std::vector<std::pair<std::uint64_t, std::uint64_t>> extents) {
    std::string t;
    write_varint(t, 0);
    write_varint(t, 1);
    write_str(t, name);
    write_varint(t, length);
    write_varint(t, extents.size());
    for (auto [c, n] : extents) {
      write_varint(t, c);
      write_varint(t, n);
    }
    return t;
  };
  EXPECT_EQ(decode_sf_table(table_with("f", 10, {{100, 10}}), 20000).error(), "f: an extent outside the container's data");
  EXPECT_EQ(decode_sf_table(table_with("f", 10, {{12288, 10}}), 12290).error(), "f: an extent outside the container's data");
  EXPECT_EQ(decode_sf_table(table_with("f", 11, {{12288, 10}}), 20000).error(), "f: the extents do not add up to its length");
  EXPECT_EQ(decode_sf_table(table_with("a/../b", 0, {}), 20000).error(), "a file name \"a/../b\" that is not a store name");
  EXPECT_EQ(decode_sf_table(table_with("f", 0, {}) + "x", 20000).error(), "bytes after the table");
  auto ok = decode_sf_table(table_with("f", 15, {{0, 5}, {12288, 10}}), 20000);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->files.at("f").extents[1].file_offset, 5u);
  EXPECT_EQ(ok->live_bytes, 10u);
  EXPECT_EQ(encode_sf_table(*ok), table_with("f", 15, {{0, 5}, {12288, 10}}));
}

TEST(SingleFileDirTest, OperationsOnTheContainer) {
  CrashFileSystem fs;
  fs.seed_directory("/crash");
  EXPECT_FALSE(open_single_file_dir("/crash/missing.kvault", false, fs).has_value());
  auto absent = std::make_shared<SingleFileContainer>(fs, "/crash/none.kvault");
  EXPECT_EQ(*absent->kind(""), EntryKind::kMissing);
  EXPECT_TRUE(absent->remove_all("x").has_value());
  EXPECT_FALSE(fs.read_file("/crash/none.kvault").has_value());  // nothing created

  auto d = sf_open(fs);
  EXPECT_EQ(*d->kind(""), EntryKind::kDir);
  ASSERT_TRUE(d->create_dir_all("wal").has_value());
  ASSERT_TRUE(d->create_dir_all("snapshots").has_value());
  ASSERT_TRUE(d->append_synced("wal/1", "x").has_value());
  ASSERT_TRUE(d->write_atomic("GRAPH", "g").has_value());
  const auto listing = *d->list("");
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[0].name, "GRAPH");
  EXPECT_FALSE(listing[0].is_dir);
  EXPECT_EQ(listing[1].name, "snapshots");
  EXPECT_EQ(listing[2].name, "wal");
  ASSERT_TRUE((*d->create("empty", true)).get() != nullptr);
  EXPECT_EQ(*d->read_exact_at("empty", 0, 0), "");
  EXPECT_EQ(d->read_exact_at("empty", 0, 1).error().message(), "empty is shorter than 0 + 1 bytes");
  EXPECT_EQ(d->create("empty", true).error().message(), "empty exists");
  ASSERT_TRUE(d->create_dir_all("a").has_value());
  EXPECT_EQ(d->rename("a", "a/b").error().message(), "a/b is inside a");
  ASSERT_TRUE(d->write_atomic("a/b", "file").has_value());
  EXPECT_EQ(d->create_dir_all("a/b/c").error().message(), "a/b is a file");
  EXPECT_EQ(d->append_synced("nodir/x", "y").error().message(), "nodir/x: the directory does not exist");
  EXPECT_EQ(d->read("nothing", 10).error().message(), "nothing: no such file");
  // A writer's appends: at a position below the length, the file is cut
  // there first; a hole never appears.
  auto w = *d->open_write_at("wal/1", 1);
  ASSERT_TRUE(w->write_all("bc").has_value());
  w->seek(2);
  ASSERT_TRUE(w->write_all("Z").has_value());
  ASSERT_TRUE(w->sync().has_value());
  EXPECT_EQ(*d->read("wal/1", 10), "xbZ");
  ASSERT_TRUE(w->truncate(5).has_value());
  EXPECT_EQ(*d->read("wal/1", 10), std::string("xbZ\0\0", 5));
  EXPECT_TRUE(d->problems().first.empty());

  // Backup locks live in the process: exclusive waits for no shared one.
  auto shared = *d->lock(LockMode::kBackupShared);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(*d->lock(LockMode::kBackupExclusive), nullptr);
  shared.reset();
  auto exclusive = *d->lock(LockMode::kBackupExclusive);
  EXPECT_NE(exclusive, nullptr);
  exclusive.reset();
  // The writer lock: one holder; a second directory of the same file is
  // the same container and is refused too.
  auto writer = *d->lock(LockMode::kStore);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(*sf_open(fs)->lock(LockMode::kStore), nullptr);
  EXPECT_EQ(d->remove_all("").error().message(), kSfPath + ": the store is open");
  writer.reset();
  ASSERT_TRUE(d->remove_all("").has_value());
  EXPECT_FALSE(fs.read_file(kSfPath).has_value());
}

TEST(SingleFileDirTest, AnotherProcessSeesAppendedRecordsWithoutReloading) {
  CrashFileSystem fs;
  fs.seed_directory("/crash");
  (void)sf_sample(fs);
  // Two container objects of one file stand for two processes.
  auto a = std::make_shared<SingleFileContainer>(fs, kSfPath);
  auto b = std::make_shared<SingleFileContainer>(fs, kSfPath);
  EXPECT_EQ(*b->read_file("GRAPH", 100), "root");
  const std::uint64_t identity = b->state_for_testing()->identity;
  ASSERT_TRUE(a->append_synced("wal/1", "+more").has_value());
  EXPECT_EQ(*b->read_file("wal/1", 100), "firstsecond+more");
  EXPECT_EQ(b->state_for_testing()->identity, identity);
  // While one holds the writer lock, the other's writes are refused.
  auto held = *a->lock(LockMode::kStore);
  ASSERT_NE(held, nullptr);
  auto refused = b->append_synced("wal/1", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), EWOULDBLOCK);
  EXPECT_EQ(refused.error().message(), kSfPath + " is in use by another process (it holds the writer lock)");
  EXPECT_EQ(b->compact().error().message(), kSfPath + " is in use by another process");
}

TEST(SingleFileDirTest, CompactionKeepsTheContentAndStartsTheLogAfresh) {
  CrashFileSystem fs;
  fs.seed_directory("/crash");
  (void)sf_sample(fs);
  {
    auto d = sf_open(fs, false);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(d->write_atomic("GRAPH", "root" + std::to_string(i)).has_value());
    ASSERT_TRUE(d->write_atomic("GRAPH", "root").has_value());
    ASSERT_TRUE(d->create("empty", true).has_value());
    auto c = container_of(*d);
    const auto usage = *c->usage();
    auto r = c->compact();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->first, usage.now);
    EXPECT_LT((*r)->second, (*r)->first);
    EXPECT_LE((*r)->second, usage.after_compaction + 64);
    sf_expect_sample(*d);
  }
  const std::string bytes = sf_bytes(fs);
  EXPECT_EQ(load_u64(bytes.data() + 12288 + 8), 1u);  // the first record's sequence
  EXPECT_EQ(bytes.substr(4096, 64), std::string(64, '\0'));
  EXPECT_EQ(load_u64(bytes.data() + 8192 + 8), 1u);
  auto d = sf_open(fs, false);
  sf_expect_sample(*d);
  EXPECT_EQ(*d->kind("empty"), EntryKind::kFile);
  EXPECT_TRUE(d->problems().second.empty());
  EXPECT_EQ(fs.list("/crash")->size(), 1u);

  // A damaged container is refused and left as it is.
  std::string harmed = sf_with_garbage_tail(bytes, true);
  d.reset();
  sf_put(fs, harmed);
  auto c = container_of(*sf_open(fs, false));
  EXPECT_EQ(c->compact().error().message(), "the single-file store " + kSfPath + " is damaged; repair it before compacting");
  EXPECT_EQ(sf_bytes(fs), harmed);
}

// ---- whole stores in one file ------------------------------------------------

StoreOptions sf_small_segments() {
  StoreOptions o;
  o.wal_segment_limit = 300;
  return o;
}

// The scripted run's and the compaction fault sweep's: a grow-ahead step
// well under the default 1 MiB, but over the 64 KiB past which the
// container writes a record's header and payload in two calls, as it does
// the default's zeros. Traced, the run then makes the same calls as with
// the default, and a compaction the same calls but for the reads of the
// second 1 MiB piece (its reading unit) of the files the default grows
// past it: the fault sweep, which fails no reads, reaches the same states;
// the power-loss sweep over a compaction, which cuts at reads too, keeps
// the default.
StoreOptions sf_scripted_options() {
  StoreOptions o = sf_small_segments();
  o.wal_grow_bytes = 131072;
  return o;
}

struct SfAcknowledged {
  bool created = false;
  std::uint64_t commits = 0;
  std::vector<std::string> marks;
  bool closed = false;
};

SfAcknowledged sf_scripted_run(FileSystem& fs) {
  SfAcknowledged ack;
  auto d = open_single_file_dir(kSfPath, true, fs);
  if (!d) return ack;
  auto s = Store::create(DirPath{*d, ""}, sf_scripted_options());
  if (!s) return ack;
  ack.created = true;
  for (int i = 0; i < 12; ++i) {
    if (!store_testing::add_vertex(**s, "v" + std::to_string(i))) return ack;
    ack.commits = static_cast<std::uint64_t>(i) + 1;
    if (i % 5 == 2) {
      const std::string name = "m" + std::to_string(i);
      if (!(*s)->mark(name)) return ack;
      ack.marks.push_back(name);
    }
  }
  ack.closed = (*s)->close().has_value();
  return ack;
}

void sf_expect_kept(FileSystem& fs, const SfAcknowledged& ack, const std::string& where) {
  if (!ack.created) return;
  auto d = open_single_file_dir(kSfPath, false, fs);
  ASSERT_TRUE(d.has_value()) << where << ": " << d.error().message();
  auto s = Store::open(DirPath{*d, ""}, sf_scripted_options());
  ASSERT_TRUE(s.has_value()) << where << ": " << s.error().message();
  EXPECT_FALSE((*s)->maintenance().has_value()) << where << ": " << (*s)->maintenance()->items.front().reason;
  EXPECT_GE(store_testing::vertex_count(**s), ack.commits) << where;
  auto marks = (*s)->marks();
  ASSERT_TRUE(marks.has_value());
  for (const std::string& m : ack.marks) {
    EXPECT_TRUE(std::any_of(marks->begin(), marks->end(), [&](const Mark& k) { return k.name == m; }))
        << where << " lost mark " << m;
  }
  EXPECT_TRUE((*d)->problems().first.empty()) << where << ": " << ((*d)->problems().first.empty() ? "" : (*d)->problems().first.front());
  std::string why;
  EXPECT_TRUE(store_testing::add_vertex(**s, "after " + where, &why)) << where << ": " << why;
}

TEST(SingleFileStoreTest, CommitsMarksAndACleanCloseComeBack) {
  CrashFileSystem fs;
  fs.seed_directory("/crash");
  const SfAcknowledged ack = sf_scripted_run(fs);
  ASSERT_TRUE(ack.created);
  ASSERT_EQ(ack.commits, 12u);
  auto d = *open_single_file_dir(kSfPath, false, fs);
  EXPECT_GT(d->list("wal")->size(), 2u);  // segments rotated inside the file
  auto s = Store::open(DirPath{d, ""}, sf_small_segments());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE((*s)->open_report().clean_close);
  EXPECT_EQ(store_testing::vertex_count(**s), 12u);
  EXPECT_EQ((*s)->marks()->size(), 2u);
  // One writer: a second open of the same file is refused.
  auto again = Store::open(DirPath{*open_single_file_dir(kSfPath, false, fs), ""}, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().get_if<error::PersistError::Locked>(), nullptr) << again.error().message();
  EXPECT_TRUE(store_testing::add_vertex(**s, "still"));
}

TEST(SingleFileStoreTest, PowerLossAtEveryOperationLosesNoAcknowledgedCommit) {
  std::uint64_t total = 0;
  {
    CrashFileSystem fs;
    fs.seed_directory("/crash");
    (void)sf_scripted_run(fs);
    total = fs.changes();
  }
  ASSERT_GT(total, 50u);
  // The write in flight is torn at sectors, its torn sector garbage: half
  // of its sectors land first, or none (garbage from its first byte).
  for (const std::optional<std::uint64_t> keep : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
    for (std::uint64_t n = 0; n <= total; ++n) {
      CrashFileSystem fs;
      fs.seed_directory("/crash");
      fs.tear_keeping(keep);
      fs.power_off_after(n);
      const SfAcknowledged ack = sf_scripted_run(fs);
      fs.crash();
      sf_expect_kept(fs, ack, "power off after " + std::to_string(n) + (keep ? ", no sector landing" : ""));
    }
  }
}

// The syncs whose failure reaches no caller, each of something the next
// open rebuilds: the table of names and a HEAD slot pointing at it (the
// open falls back to the other slot and replays the records after the
// older table), and a record of the marks file (the mark is in the WAL,
// and a marks file that missed it is removed, so the open rebuilds it).
bool sf_sync_may_pass(const FaultyFileSystem& fs) {
  const std::string& bytes = fs.last_write_start();
  if (fs.last_write_offset() == kHeadSlot0 || fs.last_write_offset() == kHeadSlot1) return true;
  if (bytes.size() > 4 && bytes[4] == static_cast<char>(SfRecordKind::kTable)) return true;
  return bytes.find("marks") != std::string::npos;
}

TEST(SingleFileStoreTest, EveryInjectedFaultSurfacesAndTheNextOpenLosesNothing) {
  for (FsOp op : {FsOp::kCreate, FsOp::kWrite, FsOp::kSync, FsOp::kRename, FsOp::kTruncate, FsOp::kLink,
                  FsOp::kUnlink, FsOp::kSyncDir}) {
    for (int nth = 1; nth <= 60; ++nth) {
      CrashFileSystem inner;
      inner.seed_directory("/crash");
      FaultyFileSystem fs(inner);
      fs.fail(op, nth, EIO);
      const SfAcknowledged ack = sf_scripted_run(fs);
      if (!fs.fired()) break;
      if (op == FsOp::kSync && ack.created && ack.commits == 12 && ack.marks.size() == 2 && ack.closed) {
        EXPECT_TRUE(sf_sync_may_pass(fs)) << "sync #" << nth << " failed and the run reported success";
      }
      sf_expect_kept(fs, ack, "fault " + std::to_string(static_cast<int>(op)) + " #" + std::to_string(nth));
      // And after a power loss on top of it.
      inner.crash();
      sf_expect_kept(inner, ack, "crash after fault " + std::to_string(static_cast<int>(op)) + " #" +
                                     std::to_string(nth));
    }
  }
}

// A store with garbage to give back: commits over several segments, two
// checkpoints (so the prune has a snapshot and segments to remove), a mark.
std::shared_ptr<Store> sf_store_to_compact(FileSystem& fs, const StoreOptions& options = sf_small_segments()) {
  auto d = open_single_file_dir(kSfPath, true, fs);
  if (!d) return nullptr;
  auto s = Store::create(DirPath{*d, ""}, options);
  if (!s) return nullptr;
  for (int i = 0; i < 24; ++i) {
    if (!store_testing::add_vertex(**s, "v" + std::to_string(i))) return nullptr;
    if (i == 4 && !(*s)->mark("early")) return nullptr;
    if ((i == 9 || i == 14 || i == 19) && !(*s)->checkpoint("")) return nullptr;
  }
  return *s;
}

TEST(SingleFileStoreTest, CompactionRewritesTheFileAndKeysItAgain) {
  CrashFileSystem fs;
  fs.seed_directory("/crash");
  auto s = sf_store_to_compact(fs);
  ASSERT_NE(s, nullptr);
  const CompactionThresholds any{0.0, 1, 0};
  auto advice = s->compaction_advice(any);
  ASSERT_TRUE(advice.has_value()) << advice.error().message();
  EXPECT_TRUE(advice->compactable);
  EXPECT_TRUE(advice->recommended) << advice->reason;
  EXPECT_GT(advice->garbage_bytes, 0u);
  EXPECT_EQ(advice->total_bytes, fs.read_file(kSfPath)->size());
  EXPECT_TRUE(advice->reason.starts_with("a compaction would give back ")) << advice->reason;
  EXPECT_FALSE(advice->free_space.has_value());  // the crash simulator cannot tell
  const auto inode_before = container_of(*s->root().dir)->loaded_file();

  auto r = s->compact();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->rewritten.has_value());
  EXPECT_LT(r->rewritten->second, r->rewritten->first);
  EXPECT_EQ(r->rewritten->second, fs.read_file(kSfPath)->size());
  EXPECT_FALSE(r->prune.snapshots_removed.empty());
  // The path leads to the same container under the new file's identity: a
  // second open is refused as before, and commits go on into the new file.
  EXPECT_NE(container_of(*s->root().dir)->loaded_file(), inode_before);
  auto other = sf_open(fs, false);
  EXPECT_EQ(container_of(*other), container_of(*s->root().dir));
  auto refused = Store::open(DirPath{other, ""}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().get_if<error::PersistError::Locked>(), nullptr) << refused.error().message();
  ASSERT_TRUE(store_testing::add_vertex(*s, "after"));
  auto again = s->compaction_advice(any);
  EXPECT_LT(again->garbage_bytes, advice->garbage_bytes);
  ASSERT_TRUE(s->close().has_value());
  s.reset();
  other.reset();
  auto reopened = Store::open(DirPath{sf_open(fs, false), ""}, sf_small_segments());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(store_testing::vertex_count(**reopened), 25u);
  EXPECT_TRUE((*reopened)->verify()->ok());
}

// The power is cut after every file system call of a compaction; the calls
// are dealt round-robin over a few tests so that the runner spreads them
// over its cores.
constexpr std::uint64_t kCompactionPowerLossShards = 4;

class SingleFileCompactionPowerLossTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SingleFileCompactionPowerLossTest, PowerLossAtEveryStepOfACompactionLosesNothing) {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  {
    CrashFileSystem fs;
    fs.seed_directory("/crash");
    auto s = sf_store_to_compact(fs);
    ASSERT_NE(s, nullptr);
    from = fs.changes();
    ASSERT_TRUE(s->compact().has_value());
    to = fs.changes();
  }
  ASSERT_GT(to, from + 5);
  for (std::uint64_t n = from + GetParam(); n <= to; n += kCompactionPowerLossShards) {
    const std::string where = "power off after call " + std::to_string(n);
    CrashFileSystem fs;
    fs.seed_directory("/crash");
    auto s = sf_store_to_compact(fs);
    ASSERT_NE(s, nullptr) << where;
    fs.power_off_after(n);
    // Past the rename only closing handles and reading the new identity
    // are left, whose failures change nothing.
    const bool compacted = s->compact().has_value();
    if (n == to) {
      EXPECT_TRUE(compacted) << where;
    }
    s.reset();
    fs.crash();
    auto d = sf_open(fs, false);
    ASSERT_NE(d, nullptr) << where;
    auto reopened = Store::open(DirPath{d, ""}, sf_small_segments());
    ASSERT_TRUE(reopened.has_value()) << where << ": " << reopened.error().message();
    EXPECT_EQ(store_testing::vertex_count(**reopened), 24u) << where;
    EXPECT_TRUE(d->problems().first.empty()) << where;
    auto report = (*reopened)->verify();
    ASSERT_TRUE(report.has_value()) << where;
    EXPECT_TRUE(report->ok()) << where << ": " << problem_text(report->problems.front());
    EXPECT_TRUE(store_testing::add_vertex(**reopened, "after")) << where;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, SingleFileCompactionPowerLossTest,
                         ::testing::Range<std::uint64_t>(0, kCompactionPowerLossShards));

TEST(SingleFileStoreTest, AFaultDuringACompactionSurfacesAndLosesNothing) {
  for (FsOp op : {FsOp::kCreate, FsOp::kWrite, FsOp::kSync, FsOp::kRename, FsOp::kSyncDir}) {
    for (int nth = 1; nth <= 40; ++nth) {
      const std::string where = "fault " + std::to_string(static_cast<int>(op)) + " #" + std::to_string(nth);
      CrashFileSystem inner;
      inner.seed_directory("/crash");
      FaultyFileSystem fs(inner);
      auto s = sf_store_to_compact(fs, sf_scripted_options());
      ASSERT_NE(s, nullptr) << where;
      fs.fail(op, nth, EIO);
      auto compacted = s->compact();
      if (!fs.fired()) break;
      // Only a directory sync that failed once is retried, so then the
      // compaction may still succeed.
      EXPECT_TRUE(op == FsOp::kSyncDir || !compacted.has_value()) << where;
      // Whichever file holds the path, a commit acknowledged now is in it.
      const bool after = store_testing::add_vertex(*s, "after");
      s.reset();
      inner.crash();
      auto reopened = Store::open(DirPath{sf_open(inner, false), ""}, sf_scripted_options());
      ASSERT_TRUE(reopened.has_value()) << where << ": " << reopened.error().message();
      EXPECT_GE(store_testing::vertex_count(**reopened), after ? 25u : 24u) << where;
      EXPECT_TRUE((*reopened)->verify()->ok()) << where;
    }
  }
}

TEST(SingleFileStoreTest, CommitsAfterACompactionWhoseDirectorySyncFailedGoToTheNewFile) {
  // Both tries of the directory sync after the rename fail: the outer
  // wrapper fails the first, the inner one the retry.
  CrashFileSystem disk;
  disk.seed_directory("/crash");
  FaultyFileSystem retry(disk);
  FaultyFileSystem fs(static_cast<FileSystem&>(retry));
  auto s = sf_store_to_compact(fs);
  ASSERT_NE(s, nullptr);
  fs.fail(FsOp::kSyncDir, 1, EIO);
  retry.fail(FsOp::kSyncDir, 1, EIO);
  auto r = s->compact();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<error::PersistError::Io>(), nullptr) << r.error().message();
  // The commit syncs the directory before it is acknowledged.
  ASSERT_TRUE(store_testing::add_vertex(*s, "after"));
  s.reset();
  disk.crash();
  auto reopened = Store::open(DirPath{sf_open(disk, false), ""}, sf_small_segments());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(store_testing::vertex_count(**reopened), 25u);
  EXPECT_TRUE((*reopened)->verify()->ok());
}

TEST(SingleFileStoreTest, ADamagedContainerOpensInMaintenanceModeAndStaysAsItWas) {
  CrashFileSystem fs;
  fs.seed_directory("/crash");
  ASSERT_EQ(sf_scripted_run(fs).commits, 12u);
  const std::string harmed = sf_with_garbage_tail(sf_bytes(fs), true);
  sf_put(fs, harmed);
  {
    auto s = Store::open(DirPath{sf_open(fs, false), ""}, sf_small_segments());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE((*s)->maintenance().has_value());
    const DamageReport& report = *(*s)->maintenance();
    ASSERT_EQ(report.items.size(), 1u);
    EXPECT_EQ(report.items[0].path, ".");
    EXPECT_FALSE(report.items[0].offset.has_value());
    EXPECT_TRUE(report.items[0].reason.starts_with("the container is damaged: bytes ")) << report.items[0].reason;
    EXPECT_EQ(store_testing::vertex_count(**s), 12u);  // everything before the damage
    EXPECT_EQ((*s)->marks()->size(), 2u);
    std::string why;
    EXPECT_FALSE(store_testing::add_vertex(**s, "late", &why));
    EXPECT_NE(why.find("maintenance"), std::string::npos) << why;
    EXPECT_NE((*s)->compact().error().get_if<error::PersistError::Maintenance>(), nullptr);
    auto second = Store::open(DirPath{sf_open(fs, false), ""}, {});
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().get_if<error::PersistError::Locked>(), nullptr) << second.error().message();
    ASSERT_TRUE((*s)->close().has_value());
  }
  EXPECT_EQ(sf_bytes(fs), harmed);
}

TEST(SingleFileDirTest, AContainerWhoseFileMovedAwayServesNoOtherPath) {
  CrashFileSystem fs;
  fs.seed_directory("/crash");
  const std::string moved = "/crash/moved.kvault";
  auto first = sf_open(fs);
  ASSERT_TRUE(first->write_atomic("GRAPH", "first").has_value());
  ASSERT_TRUE(fs.rename(kSfPath, moved).has_value());
  // The inode the first container was found by is the moved file's now.
  auto second = sf_open(fs, false, moved);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(container_of(*second), container_of(*first));
  EXPECT_EQ(container_of(*second)->path(), moved);
  EXPECT_EQ(*second->read("GRAPH", 100), "first");
  ASSERT_TRUE(second->write_atomic("GRAPH", "second").has_value());
  EXPECT_EQ(*sf_open(fs, false, moved)->read("GRAPH", 100), "second");
}

TEST(SingleFileStoreTest, TwoPathsToOneFileRefuseEachOther) {
  namespace stdfs = std::filesystem;
  std::string tmpl = (stdfs::temp_directory_path() / "kw-sf-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  {
    auto d = *open_single_file_dir(dir + "/a.kvault", true);
    auto s = Store::create(DirPath{d, ""}, {});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_EQ(::link((dir + "/a.kvault").c_str(), (dir + "/b.kvault").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/a.kvault").c_str(), (dir + "/c.kvault").c_str()), 0);
    auto other = *open_single_file_dir(dir + "/b.kvault", false);
    EXPECT_EQ(container_of(*other), container_of(*d));
    auto refused = Store::open(DirPath{other, ""}, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().get_if<error::PersistError::Locked>(), nullptr) << refused.error().message();
    EXPECT_EQ(open_single_file_dir(dir + "/c.kvault", false).error().message(), dir + "/c.kvault is not a file");
    EXPECT_TRUE(store_testing::add_vertex(**s, "unharmed"));
    ASSERT_TRUE((*s)->close().has_value());
  }
  auto d = *open_single_file_dir(dir + "/b.kvault", false);
  auto s = Store::open(DirPath{d, ""}, {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(store_testing::vertex_count(**s), 1u);
  s->reset();
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

}  // namespace
}  // namespace knotwarden::persist
