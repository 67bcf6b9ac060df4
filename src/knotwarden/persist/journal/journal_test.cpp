// The file journal on a graph: commits, marks and recovery; every fault of
// a commit's write, sync and cut; a power loss at every file operation of a
// run, also while several threads share its syncs; every byte of a small
// journal changed; a journal of a newer version.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/persist/file/fault_file_system.hpp"
#include "knotwarden/persist/journal/commit_payload.hpp"
#include "knotwarden/persist/journal/file_journal.hpp"
#include "knotwarden/persist/journal/snapshot_replay.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::persist {
namespace {

using graph::TraversalGraph;
using value::ShortString;
using value::Value;
constexpr const char* kJournalAt = "/j/graph.journal";

Status add_numbered(TraversalGraph& g, std::int64_t n, std::size_t body = 0) {
  return g.with_write_unit([&](TraversalGraph& t) -> Status {
    value::PropertyMap props;
    props.insert(ShortString("n"), Value::integer(n));
    if (body > 0) props.insert(ShortString("body"), Value::string(ShortString(std::string(body, 'b'))));
    KW_TRY(t.add_vertex(std::nullopt, {ShortString("x")}, std::move(props)));
    return {};
  });
}

// The n values of the graph, sorted.
std::vector<std::int64_t> numbers_of(const TraversalGraph& g) {
  std::vector<std::int64_t> out;
  for (graph::ElementRef r : g.vertices()) {
    const Value* v = g.vertex(r)->properties.find("n");
    if (v != nullptr) out.push_back(v->as_int().value_or(-1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::int64_t> first_numbers(std::int64_t k) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < k; ++i) out.push_back(i);
  return out;
}

std::string text_of(const JournalStartError& e) {
  if (const auto* g = std::get_if<Error>(&e)) return graph::error_display_text(*g);
  if (const auto* p = std::get_if<error::PersistError>(&e)) return p->message();
  return std::get<std::string>(e);
}

PersistResult<Recovered> recover_bytes(std::optional<std::string> snapshot, std::vector<std::string> journals,
                                       RecoveryTarget target = {}) {
  RecoveryRequest request;
  request.image = std::move(snapshot);
  request.target = std::move(target);
  for (std::string& j : journals) request.journals.push_back(journal_source_of_bytes(std::move(j)));
  return load_packed_snapshot_and_replay(std::move(request));
}

void start_or_fail(TraversalGraph& g, FileSystem& fs, Durability d = Durability::every_commit(),
                   std::uint64_t grow = kJournalGrowBytes) {
  auto started = start_file_journal(g, fs, kJournalAt, d, grow);
  ASSERT_TRUE(started.has_value()) << text_of(started.error());
}

TEST(FileJournalTest, CommitsMarksAndRecoveryTargets) {
  CrashFileSystem fs;
  fs.seed_directory("/j");
  TraversalGraph g;
  start_or_fail(g, fs);
  EXPECT_EQ(fs.read_file(kJournalAt)->size(), 64u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_numbered(g, i).has_value());
  auto m = g.mark_graph("three");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->commit_seq, 3u);
  auto again = g.mark_graph("three");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(graph::error_display_text(again.error()).find("the mark 'three' already exists in this journal"),
            std::string::npos);
  ASSERT_TRUE(add_numbered(g, 3).has_value());
  const std::string journal = *fs.read_file(kJournalAt);

  struct Case {
    const char* name;
    RecoveryTarget target;
    std::int64_t vertices;
    bool reached_end;
  };
  const std::vector<Case> cases = {
      {"latest", {}, 4, true},
      {"commit 2", {RecoveryTarget::CommitSeq{2}}, 2, false},
      {"mark", {RecoveryTarget::Mark{"three"}}, 3, false},
      {"time before everything", {RecoveryTarget::Time{0}}, 0, false},
  };
  for (const Case& k : cases) {
    auto r = recover_bytes(std::nullopt, {journal}, k.target);
    ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().message();
    EXPECT_EQ(numbers_of(r->graph), first_numbers(k.vertices)) << k.name;
    EXPECT_EQ(r->report.reached_end, k.reached_end) << k.name;
    EXPECT_EQ(r->report.commit_seq, static_cast<std::uint64_t>(k.vertices)) << k.name;
  }
  auto beyond = recover_bytes(std::nullopt, {journal}, {RecoveryTarget::CommitSeq{9}});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "Recovery target commit 9 not reached: the journals end at commit 4");
  auto no_mark = recover_bytes(std::nullopt, {journal}, {RecoveryTarget::Mark{"nope"}});
  ASSERT_FALSE(no_mark.has_value());
  EXPECT_EQ(no_mark.error().message(), "Recovery target mark nope not reached: no such mark in the journals");
}

TEST(FileJournalTest, AResetGraphKeepsItsJournal) {
  CrashFileSystem fs;
  fs.seed_directory("/j");
  TraversalGraph g;
  start_or_fail(g, fs);
  ASSERT_TRUE(add_numbered(g, 0).has_value());
  g.reset_keeping_hooks();
  EXPECT_EQ(g.live_vertex_count(), 0u);
  // The journal is still there: a second one is refused, a mark is written.
  EXPECT_FALSE(start_file_journal(g, fs, "/j/other", Durability::every_commit()).has_value());
  EXPECT_TRUE(g.mark_graph("after-reset").has_value());
}

TEST(FileJournalTest, StartRefusals) {
  CrashFileSystem fs;
  fs.seed_directory("/j");
  fs.seed(kJournalAt, "old commits");
  TraversalGraph g;
  auto over = start_file_journal(g, fs, kJournalAt, Durability::every_commit());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(text_of(over.error()).rfind("Error: cannot create '/j/graph.journal': the file exists and is not empty", 0),
            0u);
  EXPECT_EQ(*fs.read_file(kJournalAt), "old commits");

  fs.seed("/j/empty", "");
  ASSERT_TRUE(start_file_journal(g, fs, "/j/empty", Durability::every_commit()).has_value());
  auto second = start_file_journal(g, fs, "/j/empty", Durability::every_commit());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(text_of(second.error()), "This graph storage does not support a second journal on one graph");
  EXPECT_EQ(fs.read_file("/j/empty")->size(), 64u);

  TraversalGraph open_unit;
  const Status inside = open_unit.with_write_unit([&](TraversalGraph& t) -> Status {
    auto refused = start_file_journal(t, fs, "/j/other", Durability::every_commit());
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(text_of(refused.error()),
                "This graph storage does not support attaching a journal while a unit is open");
    }
    return {};
  });
  EXPECT_TRUE(inside.has_value());
  EXPECT_FALSE(fs.read_file("/j/other").has_value());
}

TEST(FileJournalTest, DurabilityDecidesTheSyncs) {
  struct Case {
    const char* name;
    Durability durability;
    int syncs_for_three_commits;
  };
  const std::vector<Case> cases = {
      {"every commit", Durability::every_commit(), 3},
      {"os", Durability::os(), 0},
      {"a minute", Durability::every(std::chrono::seconds(60)), 0},
  };
  for (const Case& k : cases) {
    CrashFileSystem fs;
    fs.seed_directory("/j");
    TraversalGraph g;
    start_or_fail(g, fs, k.durability);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_numbered(g, i).has_value()) << k.name;
    // What a power loss keeps tells how many commits were synced.
    fs.crash();
    auto r = recover_bytes(std::nullopt, {*fs.read_file(kJournalAt)});
    ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().message();
    EXPECT_EQ(static_cast<int>(r->report.commits_replayed), k.syncs_for_three_commits) << k.name;
  }
}

// The interval timer syncs from its own thread while commits go on (a case
// of the ThreadSanitizer run too); dropping the journal syncs the rest.
TEST(FileJournalTest, TheIntervalTimerAndCommitsShareTheWriter) {
  CrashFileSystem fs;
  fs.seed_directory("/j");
  {
    TraversalGraph g;
    start_or_fail(g, fs, Durability::every(std::chrono::microseconds(200)));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(add_numbered(g, i).has_value());
  }
  fs.crash();
  auto r = recover_bytes(std::nullopt, {*fs.read_file(kJournalAt)});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(numbers_of(r->graph), first_numbers(300));
}

struct FaultCase {
  const char* name;
  FsOp op;
  int nth;
  std::optional<FsOp> second_op;  // a second fault, in the cut
  bool throws;
  std::string reason;  // the poisoned reason
};

// Passes every call to the file system it wraps; the test file systems
// below change the calls they are about.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}
  FsResult<FileHandle> create_exclusive(const std::string& p) override { return inner_.create_exclusive(p); }
  FsResult<FileHandle> open_for_reading(const std::string& p) override { return inner_.open_for_reading(p); }
  FsResult<void> write_at(FileHandle f, std::uint64_t o, std::string_view b) override { return inner_.write_at(f, o, b); }
  FsResult<std::size_t> read_at(FileHandle f, std::uint64_t o, char* out, std::size_t n) override {
    return inner_.read_at(f, o, out, n);
  }
  FsResult<std::uint64_t> size(FileHandle f) override { return inner_.size(f); }
  FsResult<void> sync(FileHandle f) override { return inner_.sync(f); }
  FsResult<void> truncate(FileHandle f, std::uint64_t l) override { return inner_.truncate(f, l); }
  FsResult<void> close(FileHandle f) override { return inner_.close(f); }
  FsResult<void> rename(const std::string& a, const std::string& b) override { return inner_.rename(a, b); }
  FsResult<void> link(const std::string& a, const std::string& b) override { return inner_.link(a, b); }
  FsResult<void> unlink(const std::string& p) override { return inner_.unlink(p); }
  FsResult<void> sync_directory(const std::string& d) override { return inner_.sync_directory(d); }
  FsResult<std::vector<std::string>> list(const std::string& d) override { return inner_.list(d); }

 protected:
  FileSystem& inner_;
};

// A file system whose n-th write throws, as a fault deep in the hook would.
class ThrowingFileSystem final : public ForwardingFileSystem {
 public:
  ThrowingFileSystem(FileSystem& inner, int nth) : ForwardingFileSystem(inner), nth_(nth) {}
  FsResult<void> write_at(FileHandle f, std::uint64_t o, std::string_view b) override {
    if (++seen_ == nth_) throw std::runtime_error("disk driver fault");
    return inner_.write_at(f, o, b);
  }

 private:
  int nth_;
  int seen_ = 0;
};

TEST(FileJournalTest, EveryFaultOfACommitPoisonsAndLosesNothingAcknowledged) {
  // Writes: header 1; commit 1 grows the file (2) and writes its frame
  // (3); commit 2 writes frame 4. Syncs: header 1, commit 1 is 2, commit 2
  // is 3.
  const std::string eio = "injected: Input/output error";
  const std::vector<FaultCase> cases = {
      {"frame write", FsOp::kWrite, 4, std::nullopt, false,
       "writing a journal record failed: " + eio + " (the refused record was cut off again)"},
      {"frame sync", FsOp::kSync, 3, std::nullopt, false,
       "syncing the journal failed: " + eio + " (the refused record was cut off again)"},
      {"sync, then the cut's truncate", FsOp::kSync, 3, FsOp::kTruncate, false,
       "syncing the journal failed: " + eio + "; cutting the refused record off failed too (" + eio +
           "), so its sync marker was overwritten with zeros and a recovery stops before it"},
      {"a fault inside the hook", FsOp::kWrite, 4, std::nullopt, true,
       "a panic while writing a commit record: disk driver fault (the refused record was cut off again)"},
  };
  {
    for (const FaultCase& k : cases) {
      CrashFileSystem disk;
      disk.seed_directory("/j");
      FaultyFileSystem cut_fault(disk);
      if (k.second_op) cut_fault.fail(*k.second_op, 1, EIO);
      FaultyFileSystem faulty(static_cast<FileSystem&>(cut_fault));  // not a copy of it
      ThrowingFileSystem throwing(faulty, k.throws ? k.nth : -1);
      if (!k.throws) faulty.fail(k.op, k.nth, EIO);
      TraversalGraph g;
      start_or_fail(g, throwing);
      ASSERT_TRUE(add_numbered(g, 0).has_value()) << k.name;
      auto refused = add_numbered(g, 1);
      ASSERT_FALSE(refused.has_value()) << k.name;
      EXPECT_TRUE(!k.second_op || cut_fault.fired()) << k.name;
      EXPECT_TRUE(k.throws || faulty.fired()) << k.name;
      EXPECT_EQ(numbers_of(g), first_numbers(1)) << k.name;
      const std::string poisoned = "The journal is poisoned by an earlier failure: " + k.reason;
      if (!k.throws) {
        EXPECT_EQ(graph::error_display_text(refused.error()),
                  "The commit was rejected by the commit hook 'journal': " + poisoned)
            << k.name;
      }
      auto later = add_numbered(g, 2);
      ASSERT_FALSE(later.has_value()) << k.name;
      EXPECT_EQ(graph::error_display_text(later.error()),
                "The commit was rejected by the commit hook 'journal': " + poisoned)
          << k.name;
      auto mark = g.mark_graph("m");
      ASSERT_FALSE(mark.has_value()) << k.name;
      EXPECT_NE(graph::error_display_text(mark.error()).find(poisoned), std::string::npos) << k.name;

      const std::string bytes = *disk.read_file(kJournalAt);
      auto r = recover_bytes(std::nullopt, {bytes});
      ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().message();
      EXPECT_EQ(numbers_of(r->graph), first_numbers(1)) << k.name;
    }
  }
}

// Records only ever go after the last one: a write may cover bytes written
// before only where they are the zeros grown ahead, never a byte of a
// record already acknowledged (a write torn there could destroy it), even
// on a file system that offers direct I/O, whatever the records' sizes.
class OverwriteWatch final : public ForwardingFileSystem {
 public:
  explicit OverwriteWatch(FileSystem& inner) : ForwardingFileSystem(inner) {}
  FsResult<bool> set_direct_io(FileHandle, bool) override { return true; }
  FsResult<void> truncate(FileHandle f, std::uint64_t l) override {
    std::string& shadow = shadow_[f];
    if (shadow.size() > l) shadow.resize(static_cast<std::size_t>(l));
    return inner_.truncate(f, l);
  }
  FsResult<void> write_at(FileHandle f, std::uint64_t offset, std::string_view bytes) override {
    std::string& shadow = shadow_[f];
    for (std::uint64_t i = offset; i < std::min<std::uint64_t>(offset + bytes.size(), shadow.size()); ++i) {
      if (shadow[static_cast<std::size_t>(i)] != '\0') {
        overwritten_ = true;
        break;
      }
    }
    if (shadow.size() < offset + bytes.size()) shadow.resize(static_cast<std::size_t>(offset + bytes.size()), '\0');
    shadow.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
    return inner_.write_at(f, offset, bytes);
  }
  FsResult<void> write_and_sync_at(FileHandle f, std::uint64_t offset, std::string_view bytes,
                                   bool& written) override {
    return FileSystem::write_and_sync_at(f, offset, bytes, written);
  }
  bool overwritten() const { return overwritten_; }

 private:
  std::map<FileHandle, std::string> shadow_;
  bool overwritten_ = false;
};

// A source that gives fewer bytes than it says it holds: the read failed,
// so what follows is unknown. That is an error, never a torn tail to stop
// quietly at.
class ShortReadingSource final : public JournalSource {
 public:
  ShortReadingSource(std::string bytes, std::size_t cut) : bytes_(std::move(bytes)), cut_(cut) {}
  FsResult<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) override {
    if (offset >= cut_) return std::size_t{0};
    const std::size_t k = std::min<std::size_t>(n, cut_ - static_cast<std::size_t>(offset));
    std::memcpy(out, bytes_.data() + offset, k);
    return k;
  }
  FsResult<std::uint64_t> size() override { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t cut_;
};

TEST(FileJournalTest, AReadThatEndsBeforeTheFileDoesIsAnError) {
  CrashFileSystem fs;
  fs.seed_directory("/j");
  {
    TraversalGraph g;
    start_or_fail(g, fs, Durability::every_commit(), 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_numbered(g, i).has_value());
  }
  const std::string bytes = *fs.read_file(kJournalAt);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{30}, std::size_t{70}, bytes.size() - 5}) {
    RecoveryRequest request;
    request.journals.push_back(std::make_unique<ShortReadingSource>(bytes, cut));
    auto r = load_packed_snapshot_and_replay(std::move(request));
    ASSERT_FALSE(r.has_value()) << cut;
    const auto* io = r.error().get_if<error::PersistError::Io>();
    ASSERT_NE(io, nullptr) << cut << ": " << r.error().message();
    EXPECT_NE(io->source.message().find("before the end of the file"), std::string::npos) << io->source.message();
  }
}

TEST(FileJournalTest, AcknowledgedBytesAreNeverWrittenAgain) {
  for (const std::uint64_t grow : {std::uint64_t{0}, std::uint64_t{4096}, kJournalGrowBytes}) {
    CrashFileSystem disk;
    disk.seed_directory("/j");
    OverwriteWatch watch(disk);
    {
      TraversalGraph g;
      start_or_fail(g, watch, Durability::every_commit(), grow);
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(add_numbered(g, i, i % 7 == 3 ? 5000 : 0).has_value()) << grow;
      ASSERT_TRUE(g.mark_graph("m").has_value());
    }
    EXPECT_FALSE(watch.overwritten()) << grow;
    auto r = recover_bytes(std::nullopt, {*disk.read_file(kJournalAt)});
    ASSERT_TRUE(r.has_value()) << grow << ": " << r.error().message();
    EXPECT_EQ(numbers_of(r->graph), first_numbers(40)) << grow;
  }
}

// The open flags of this process's descriptor of `path` (none: not open).
std::optional<unsigned> open_flags_of(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  return std::nullopt;
}

// Direct I/O writes whole blocks, so a journal written that way would
// write the last block's acknowledged records again with every record: no
// journal asks for it, whatever its durability.
TEST(FileJournalTest, OnARealFileSystemNoJournalWritesPastThePageCache) {
  char dir_template[] = "/tmp/kw_journal_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  FileSystem& fs = posix_file_system();
  for (const bool every : {true, false}) {
    const std::string path = dir + (every ? "/every.journal" : "/os.journal");
    {
      TraversalGraph g;
      auto started = start_file_journal(g, fs, path, every ? Durability::every_commit() : Durability::os());
      ASSERT_TRUE(started.has_value()) << text_of(started.error());
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_numbered(g, i, i == 1 ? 9000 : 0).has_value());
      const auto flags = open_flags_of(path);
      ASSERT_TRUE(flags.has_value()) << path;
      EXPECT_EQ(*flags & O_DIRECT, 0u) << path;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto r = recover_bytes(std::nullopt, {bytes.str()});
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().message();
    EXPECT_EQ(numbers_of(r->graph), first_numbers(3)) << path;
    EXPECT_FALSE(r->report.torn_tail.has_value()) << path;
    ASSERT_TRUE(fs.unlink(path).has_value());
  }
  ::rmdir(dir.c_str());
}

TEST(FileJournalTest, PowerLossAtEveryOperationLosesNoAcknowledgedCommit) {
  constexpr int kCommits = 4;
  for (std::uint64_t n = 0;; ++n) {
    CrashFileSystem fs;
    fs.seed_directory("/j");
    fs.power_off_after(n);
    std::int64_t acknowledged = 0;
    bool started = false;
    {
      TraversalGraph g;
      started = start_file_journal(g, fs, kJournalAt, Durability::every_commit()).has_value();
      for (int i = 0; started && i < kCommits; ++i) {
        if (!add_numbered(g, i, i == 2 ? 5000 : 0).has_value()) break;
        acknowledged = i + 1;
      }
    }
    const bool ran_through = acknowledged == kCommits && fs.changes() <= n;
    fs.crash();
    std::vector<std::string> journals;
    if (auto bytes = fs.read_file(kJournalAt)) journals.push_back(*bytes);
    if (started) {
      ASSERT_FALSE(journals.empty()) << "power off after " << n;
    }
    auto r = recover_bytes(std::nullopt, journals);
    ASSERT_TRUE(r.has_value()) << "power off after " << n << ": " << r.error().message();
    const std::vector<std::int64_t> got = numbers_of(r->graph);
    const auto k = static_cast<std::int64_t>(got.size());
    EXPECT_TRUE(k == acknowledged || k == acknowledged + 1) << "power off after " << n;
    EXPECT_EQ(got, first_numbers(k)) << "power off after " << n;
    if (ran_through) break;
  }
}

// The grow-ahead step of the sweeps below over a journal's bytes: like the
// default 1 MiB, one step outgrows all they write, so the file is their
// records and one step of zeros, which every case copies and reads.
constexpr std::uint64_t kSweptJournalGrowBytes = 16384;

TEST(FileJournalTest, EveryChangedByteIsDetected) {
  CrashFileSystem fs;
  fs.seed_directory("/j");
  std::string journal;
  {
    TraversalGraph g;
    start_or_fail(g, fs, Durability::every_commit(), kSweptJournalGrowBytes);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_numbered(g, i).has_value());
    ASSERT_TRUE(g.mark_graph("m").has_value());
    ASSERT_TRUE(add_numbered(g, 3).has_value());
    // The file as a crash leaves it: the records and the grown zeros.
    journal = *fs.read_file(kJournalAt);
  }
  const std::uint64_t used = fs.read_file(kJournalAt)->size();
  ASSERT_GT(journal.size(), used);
  ASSERT_EQ(journal.size(), kSweptJournalGrowBytes);
  for (std::size_t i = 0; i < used + 64; ++i) {
    for (const unsigned char flip : {0x01, 0x80, 0xFF}) {
      // Built in place: a braced list would copy the grown file once more.
      std::vector<std::string> damaged(1, journal);
      damaged[0][i] = static_cast<char>(damaged[0][i] ^ flip);
      auto r = recover_bytes(std::nullopt, std::move(damaged));
      if (!r) {
        EXPECT_NE(r.error().message().find("journal 0"), std::string::npos) << i << ": " << r.error().message();
        continue;
      }
      // Read as a torn tail, the change must lie in the zeros after the
      // last record, and the graph is whole.
      ASSERT_TRUE(r->report.torn_tail.has_value()) << "byte " << i << " gave a silently different graph";
      EXPECT_GE(i, used) << "byte " << i;
      EXPECT_EQ(numbers_of(r->graph), first_numbers(4)) << i;
    }
  }
}

// A crash can leave any prefix of what was written, followed either by the
// zeros the file was grown by or by nothing (the file grows only after its
// header is synced, so a zero tail always follows a whole header). At every
// such cut, recovery gives the commits whose records lie wholly before it,
// never an error; the two kinds of tail give the same graph, and every
// commit appears at some cut, in order.
TEST(FileJournalTest, EveryCutOfTheJournalRecoversTheCommitsBeforeIt) {
  constexpr int kCommits = 5;
  CrashFileSystem fs;
  fs.seed_directory("/j");
  std::string grown;
  {
    TraversalGraph g;
    start_or_fail(g, fs, Durability::every_commit(), kSweptJournalGrowBytes);
    for (int i = 0; i < kCommits; ++i) ASSERT_TRUE(add_numbered(g, i, i == 3 ? 5000 : 0).has_value());
    grown = *fs.read_file(kJournalAt);
  }
  const std::string used = *fs.read_file(kJournalAt);
  ASSERT_GT(grown.size(), used.size());
  ASSERT_EQ(grown.size(), kSweptJournalGrowBytes);
  ASSERT_EQ(grown.substr(0, used.size()), used);
  // The file ends at the cut: the commits before it, and a torn tail
  // unless the cut falls at the end of the header or of a record.
  std::vector<std::int64_t> kept;
  std::int64_t before = 0;
  int steps = 0;
  for (std::size_t cut = 0; cut <= used.size(); ++cut) {
    auto bare = recover_bytes(std::nullopt, {used.substr(0, cut)});
    ASSERT_TRUE(bare.has_value()) << "cut at " << cut << ": " << bare.error().message();
    const std::vector<std::int64_t> got = numbers_of(bare->graph);
    const auto k = static_cast<std::int64_t>(got.size());
    EXPECT_EQ(got, first_numbers(k)) << "cut at " << cut;
    EXPECT_GE(k, before) << "cut at " << cut;
    const bool at_an_end = cut == kJournalHeaderBytes || k > before;
    EXPECT_EQ(bare->report.torn_tail.has_value(), !at_an_end) << "cut at " << cut;
    if (k > before) ++steps;
    if (cut < used.size() && k == kCommits) ADD_FAILURE() << "all commits before the end, at " << cut;
    before = k;
    kept.push_back(k);
  }
  // The grown zeros after the cut: the same, except where the bytes cut
  // off were zeros themselves, which the tail then gives back.
  for (std::size_t cut = kJournalHeaderBytes; cut <= used.size(); ++cut) {
    auto tailed = recover_bytes(std::nullopt, {used.substr(0, cut) + std::string(grown.size() - cut, '\0')});
    ASSERT_TRUE(tailed.has_value()) << "cut at " << cut << " with zeros: " << tailed.error().message();
    std::size_t same = cut;
    while (same < used.size() && used[same] == '\0') ++same;
    EXPECT_EQ(numbers_of(tailed->graph), first_numbers(kept[same])) << "cut at " << cut;
    // Zeros after the records are always a torn tail, never damage.
    EXPECT_TRUE(tailed->report.torn_tail.has_value()) << "cut at " << cut;
  }
  EXPECT_EQ(before, kCommits);
  EXPECT_EQ(steps, kCommits);
}

// A long record cut short at any page of it leaves zeros to the end of the
// file, and some byte of what was written nearly always squares with the
// checksum by chance (about one cut in twenty for a megabyte): such a cut
// is still a torn tail, and recovery keeps the commits before it.
TEST(FileJournalTest, ALongRecordCutShortAtAnyPageIsATornTail) {
  constexpr std::uint64_t kGrow = 4 << 20;
  CrashFileSystem fs;
  fs.seed_directory("/j");
  std::string grown;
  {
    TraversalGraph g;
    start_or_fail(g, fs, Durability::every_commit(), kGrow);
    ASSERT_TRUE(add_numbered(g, 0).has_value());
    ASSERT_TRUE(add_numbered(g, 1).has_value());
    // Letters no compression shortens, so that the record is as long.
    std::string body(1 << 20, 'a');
    std::uint64_t x = 88;
    for (char& c : body) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      c = static_cast<char>('a' + (x >> 59));
    }
    ASSERT_TRUE(g.with_write_unit([&](TraversalGraph& t) -> Status {
                   value::PropertyMap props;
                   props.insert(ShortString("n"), Value::integer(2));
                   props.insert(ShortString("body"), Value::string(ShortString(body)));
                   KW_TRY(t.add_vertex(std::nullopt, {ShortString("x")}, std::move(props)));
                   return {};
                 }).has_value());
    grown = *fs.read_file(kJournalAt);
  }
  ASSERT_EQ(grown.size(), kGrow);
  // Every page of the last megabyte lies inside the long record.
  const std::uint64_t end = fs.read_file(kJournalAt)->size();
  ASSERT_GT(end, std::uint64_t{1} << 20);
  // The file as a cut left it, zeros from the cut to its end, read from
  // the one copy of its bytes: a copy of the file's 4 MB per cut was
  // most of the test's time under the sanitizers.
  class CutFile final : public JournalSource {
   public:
    CutFile(const std::string& bytes, std::uint64_t cut) : bytes_(bytes), cut_(cut) {}
    FsResult<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) override {
      if (offset >= bytes_.size()) return 0;
      const std::size_t k = std::min<std::uint64_t>(n, bytes_.size() - offset);
      const std::size_t kept = offset >= cut_ ? 0 : std::min<std::uint64_t>(k, cut_ - offset);
      std::memcpy(out, bytes_.data() + offset, kept);
      std::memset(out + kept, 0, k - kept);
      return k;
    }
    FsResult<std::uint64_t> size() override { return bytes_.size(); }

   private:
    const std::string& bytes_;
    std::uint64_t cut_;
  };
  for (std::uint64_t cut = ((end - (1 << 20)) / 4096 + 1) * 4096; cut < end; cut += 4096) {
    RecoveryRequest request;
    request.journals.push_back(std::make_unique<CutFile>(grown, cut));
    auto r = load_packed_snapshot_and_replay(std::move(request));
    ASSERT_TRUE(r.has_value()) << "cut at " << cut << ": " << r.error().message();
    EXPECT_TRUE(r->report.torn_tail.has_value()) << "cut at " << cut;
    EXPECT_EQ(numbers_of(r->graph), first_numbers(2)) << "cut at " << cut;
  }
}

TEST(FileJournalTest, NewerVersionIsRefusedAndLeftAsItIs) {
  CrashFileSystem fs;
  fs.seed_directory("/j");
  {
    TraversalGraph g;
    start_or_fail(g, fs);
    ASSERT_TRUE(add_numbered(g, 0).has_value());
  }
  std::string bytes = *fs.read_file(kJournalAt);
  store_u32(bytes.data() + 8, 2);
  store_u32(bytes.data() + 60, base::crc32c(std::string_view(bytes).substr(0, 60)));
  const std::string before = bytes;
  fs.seed("/j/newer", bytes);
  auto f = fs.open_for_reading("/j/newer");
  ASSERT_TRUE(f.has_value());
  RecoveryRequest request;
  request.journals.push_back(journal_source_of_file(fs, *f));
  auto r = load_packed_snapshot_and_replay(std::move(request));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Unsupported format version 2 of the journal 0: written by a newer Knotwarden (this build reads up to "
            "version 1)");
  EXPECT_EQ(*fs.read_file("/j/newer"), before);
}

TEST(FileJournalTest, TornStartAndTornTailAreReported) {
  struct Case {
    const char* name;
    std::string journal;
    std::uint64_t tail_offset;
    std::uint64_t tail_length;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0, 0},
      {"zeros", std::string(40, '\0'), 0, 40},
      {"half a header", encode_journal_header(1, 1, 0).substr(0, 32), 0, 32},
      {"header and zeros", encode_journal_header(1, 1, 0) + std::string(30, '\0'), 64, 30},
  };
  for (const Case& k : cases) {
    auto r = recover_bytes(std::nullopt, {k.journal});
    ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().message();
    ASSERT_TRUE(r->report.torn_tail.has_value()) << k.name;
    EXPECT_EQ(r->report.torn_tail->offset, k.tail_offset) << k.name;
    EXPECT_EQ(r->report.torn_tail->length, k.tail_length) << k.name;
    EXPECT_EQ(r->graph.live_vertex_count(), 0u);
  }
  // Not in the last journal: damage.
  auto first = recover_bytes(std::nullopt, {encode_journal_header(1, 1, 0) + "WW", encode_journal_header(1, 1, 0)});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(),
            "Corrupt journal 0 at byte 64: incomplete record in a journal that is not the last one");
}

TEST(FileJournalTest, TwoGraphsFromOneSnapshotHaveJournalsThatDoNotMix) {
  CrashFileSystem fs;
  fs.seed_directory("/j");
  TraversalGraph base;
  ASSERT_TRUE(add_numbered(base, 0).has_value());
  ASSERT_TRUE(save_packed_snapshot_file(fs, base, "/j/s.kpack", {}).has_value());
  const std::string snapshot = *fs.read_file("/j/s.kpack");
  std::vector<std::string> journals;
  for (const char* path : {"/j/a", "/j/b"}) {
    auto g = load_packed_snapshot_file(fs, "/j/s.kpack", {});
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE(start_file_journal(*g, fs, path, Durability::every_commit()).has_value());
    ASSERT_TRUE(add_numbered(*g, 1).has_value());
    // As a crash leaves it: with the zeros grown ahead of the records.
    journals.push_back(*fs.read_file(path));
  }
  for (const std::string& j : journals) {
    auto one = recover_bytes(snapshot, {j});
    ASSERT_TRUE(one.has_value()) << one.error().message();
    EXPECT_EQ(numbers_of(one->graph), first_numbers(2));
  }
  auto mixed = recover_bytes(snapshot, journals);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_NE(mixed.error().message().find("Journal 1 belongs to graph"), std::string::npos) << mixed.error().message();
}

}  // namespace
}  // namespace knotwarden::persist

namespace knotwarden::persist {
namespace {

// A journal of `lineage` holding commits first..last (each adds vertex
// "v{i}" with n = i at time 100 * i), and a mark after `mark_after`.
std::string handmade_journal(U128 lineage, std::uint64_t header_first, std::uint64_t first, std::uint64_t last,
                             std::optional<std::pair<std::string, std::uint64_t>> mark = std::nullopt,
                             std::uint64_t mark_after = 0) {
  std::string out = encode_journal_header(lineage, header_first, 0);
  for (std::uint64_t i = first; i <= last; ++i) {
    graph::ChangeSet c;
    c.commit_seq = i;
    c.committed_at = static_cast<std::int64_t>(100 * i);
    value::PropertyMap props;
    props.insert(ShortString("n"), Value::integer(static_cast<std::int64_t>(i)));
    c.mutations.emplace_back(graph::mutation::AddVertex{"v" + std::to_string(i), {"x"}, std::move(props)});
    auto payload = encode_commit_payload(c, true);
    EXPECT_TRUE(payload.has_value());
    EXPECT_TRUE(encode_record_frame(out, RecordType::kCommit, i, *payload).has_value());
    if (mark && i == mark_after) {
      EXPECT_TRUE(encode_record_frame(out, RecordType::kMark, mark->second,
                                      encode_mark_payload({mark->first, mark->second, 1}))
                      .has_value());
    }
  }
  return out;
}

TEST(JournalReplayTest, TargetsGapsAndLineages) {
  constexpr U128 kLineage = 77;
  // A snapshot at commit 5 of lineage 77.
  TraversalGraph five;
  five.set_lineage_id(kLineage);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(add_numbered(five, i).has_value());
  CrashFileSystem fs;
  fs.seed_directory("/j");
  ASSERT_TRUE(save_packed_snapshot_file(fs, five, "/s.kpack", {}).has_value());
  const std::string snapshot = *fs.read_file("/s.kpack");
  const std::string one_to_nine = handmade_journal(kLineage, 1, 1, 9, std::pair<std::string, std::uint64_t>{"m", 9}, 9);
  struct Case {
    const char* name;
    std::optional<std::string> snapshot;
    std::vector<std::string> journals;
    RecoveryTarget target;
    std::string error;  // empty: succeeds
    std::uint64_t replayed = 0;
    std::uint64_t commit = 0;
  };
  const std::vector<Case> cases = {
      {"skips what the snapshot holds", snapshot, {one_to_nine}, {}, "", 4, 9},
      {"target the snapshot's own commit reads nothing", snapshot, {"not even a header"},
       {RecoveryTarget::CommitSeq{5}}, "", 0, 5},
      {"target before the snapshot", snapshot, {one_to_nine}, {RecoveryTarget::CommitSeq{3}},
       "Recovery target commit 3 not reached: the snapshot is at commit 5, after the target"},
      {"time before the snapshot", snapshot, {one_to_nine}, {RecoveryTarget::Time{-1}},
       "Recovery target time 1969-12-31T23:59:59.999999Z not reached: the snapshot's last commit is at "},
      {"time equal to a commit's applies it", std::nullopt, {one_to_nine}, {RecoveryTarget::Time{700}}, "", 7, 7},
      {"mark", std::nullopt, {one_to_nine}, {RecoveryTarget::Mark{"m"}}, "", 9, 9},
      {"mark at another commit", std::nullopt,
       {handmade_journal(kLineage, 1, 1, 9, std::pair<std::string, std::uint64_t>{"m", 8}, 9)},
       {RecoveryTarget::Mark{"m"}}, "the mark points at commit 8, but the journal is at commit 9"},
      {"gap between journals", std::nullopt,
       {handmade_journal(kLineage, 1, 1, 10), handmade_journal(kLineage, 12, 12, 20)}, {},
       "Journal 1 at byte 64: expected commit 11, found commit 12"},
      {"first journal after commit 1", std::nullopt, {handmade_journal(kLineage, 6, 6, 7)}, {},
       "Journal 0 at byte 0: expected commit 1, found commit 6"},
      {"another lineage", snapshot, {handmade_journal(78, 1, 1, 9)}, {}, "Journal 0 belongs to graph "},
      {"beyond the journals", std::nullopt, {one_to_nine}, {RecoveryTarget::CommitSeq{12}},
       "Recovery target commit 12 not reached: the journals end at commit 9"},
  };
  for (const Case& k : cases) {
    auto r = recover_bytes(k.snapshot, k.journals, k.target);
    if (!k.error.empty()) {
      ASSERT_FALSE(r.has_value()) << k.name;
      EXPECT_NE(r.error().message().find(k.error), std::string::npos) << k.name << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().message();
    EXPECT_EQ(r->report.commits_replayed, k.replayed) << k.name;
    EXPECT_EQ(r->report.commit_seq, k.commit) << k.name;
    EXPECT_EQ(r->graph.last_commit_seq(), k.commit) << k.name;
  }
}

// Four threads commit to one graph with a journal, each commit waited for
// after the graph's lock (as a script job does), so that their commits share
// syncs. With the power cut part-way, the recovered graph holds every
// acknowledged commit, and nothing but whole commits.
TEST(FileJournalTest, CommitsOfSeveralThreadsShareSyncsAndSurviveAPowerLoss) {
  constexpr int kThreads = 4;
  constexpr int kCommits = 30;
  for (const std::uint64_t power_off : {std::uint64_t{25}, std::uint64_t{60}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE("power off after " + std::to_string(power_off));
    CrashFileSystem fs;
    fs.seed_directory("/j");
    std::mutex mu;
    std::set<std::int64_t> acknowledged;
    {
      auto shared = graph::SharedGraph::make();
      {
        graph::WriteGuard g(*shared);
        start_or_fail(g.graph(), fs);
      }
      fs.power_off_after(power_off);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kCommits; ++i) {
            const std::int64_t n = t * 1000 + i;
            graph::AcknowledgeAfterUnlock later;
            Status made;
            {
              graph::WriteGuard g(*shared);
              made = add_numbered(g.graph(), n);
            }
            if (made && later.wait()) {
              const std::lock_guard lock(mu);
              acknowledged.insert(n);
            }
          }
        });
      }
      for (auto& th : threads) th.join();
    }
    fs.crash();
    auto r = recover_bytes(std::nullopt, {*fs.read_file(kJournalAt)});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::vector<std::int64_t> got = numbers_of(r->graph);
    for (const std::int64_t n : acknowledged) {
      EXPECT_TRUE(std::binary_search(got.begin(), got.end(), n)) << "acknowledged " << n << " lost";
    }
    if (power_off > 1000) {
      EXPECT_EQ(acknowledged.size(), std::size_t{kThreads * kCommits});
    }
  }
}

}  // namespace
}  // namespace knotwarden::persist
