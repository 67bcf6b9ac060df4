#include "knotwarden/persist/store/core/internal/store_core.hpp"

#include <atomic>
#include <cstring>
#include <mutex>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/journal/journal_writer.hpp"
#include "knotwarden/persist/journal/refused_commits.hpp"
#include "knotwarden/persist/journal/snapshot_replay.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/root_change.hpp"
#include "knotwarden/persist/store/dir/single_file_container.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::StoreCause;

}  // namespace

std::unexpected<PE> store_refusal(std::string_view operation, StoreCause cause, std::string reason) {
  return std::unexpected(PE(PE::Store{operation, cause, std::move(reason)}));
}

namespace {

std::string wal_name(std::uint64_t first_commit) { return "wal/" + commit_name(first_commit) + ".wal"; }

// A segment read through the store's directory, a window at a time: a
// reader asks for each record's header and then its payload, and a call
// of the directory per ask (an open, a read and a close of the file) cost
// a replay more than decoding its commits. The bytes below `size` are the
// segment's acknowledged records or what a reopen cuts, so a window never
// goes stale while the source reads it.
class StoreDirSource final : public JournalSource {
 public:
  StoreDirSource(DirPath path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
  FsResult<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) override {
    if (offset >= size_) return 0;
    const std::uint64_t take = std::min<std::uint64_t>(n, size_ - offset);
    if (offset < window_at_ || offset + take > window_at_ + window_.size()) {
      const std::uint64_t len = std::max<std::uint64_t>(take, std::min<std::uint64_t>(kWindowBytes, size_ - offset));
      auto bytes = path_.dir->read_exact_at(path_.rel, offset, len);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      window_ = std::move(*bytes);
      window_at_ = offset;
    }
    std::memcpy(out, window_.data() + (offset - window_at_), take);
    return take;
  }
  FsResult<std::uint64_t> size() override { return size_; }

 private:
  static constexpr std::uint64_t kWindowBytes = 256 << 10;
  DirPath path_;
  std::uint64_t size_;
  std::string window_;
  std::uint64_t window_at_ = 0;
};

}  // namespace

PersistResult<std::unique_ptr<JournalSource>> open_segment_source(const WalSegment& s,
                                                                std::optional<std::uint64_t> limit) {
  auto len = s.path.dir->len(s.path.rel);
  if (!len) return std::unexpected(io_error("opening a WAL segment", std::move(len).error()));
  const std::uint64_t size = limit ? std::min(*limit, *len) : *len;
  return std::unique_ptr<JournalSource>(std::make_unique<StoreDirSource>(s.path, size));
}

namespace {

// The journal writer's file: one WAL segment open for writing, grown ahead
// of its records (GrowAhead) so that a commit's sync writes data only.
class SegmentFile final : public JournalFile {
 public:
  SegmentFile(std::unique_ptr<StoreFileWriter> w, std::uint64_t length, std::uint64_t grow)
      : w_(std::move(w)), grow_(length, grow) {}
  FsResult<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    // The record first, then the zeros after it: a write never starts past
    // the end of what the file holds, which a single-file store would read
    // as a lost record.
    const std::uint64_t end = offset + bytes.size();
    const std::uint64_t zeros = grow_.zeros_after(end);
    w_->seek(offset);
    KW_TRY(w_->write_all(bytes));
    if (zeros == 0) return {};
    zeros_.assign(static_cast<std::size_t>(zeros), '\0');
    w_->seek(end);
    return w_->write_all(zeros_);
  }
  FsResult<void> sync() override { return w_->sync(); }
  // A record over space grown ahead is written and made durable by one
  // call; one that grows the file goes the long way (its zeros first).
  FsResult<void> write_and_sync(std::uint64_t offset, std::string_view bytes, bool& written) override {
    if (offset + bytes.size() > grow_.length()) return JournalFile::write_and_sync(offset, bytes, written);
    w_->seek(offset);
    return w_->write_and_sync(bytes, written);
  }
  FsResult<void> truncate_and_sync(std::uint64_t length) override {
    KW_TRY(w_->truncate(length));
    grow_.set_length(length);
    return {};
  }

 private:
  std::unique_ptr<StoreFileWriter> w_;
  GrowAhead grow_;
  std::string zeros_;
};

// Creates a segment with its synced header and syncs wal/ after it.
FsResult<std::unique_ptr<StoreFileWriter>> start_wal_segment(const DirPath& store, U128 lineage,
                                                              std::uint64_t first_commit) {
  const DirPath seg = store.join(wal_name(first_commit));
  auto w = store.dir->create(seg.rel, true);
  if (!w) return std::unexpected(std::move(w).error());
  FsResult<void> r = (*w)->write_all(encode_journal_header(lineage, first_commit, now_micros()));
  if (r) r = (*w)->sync();
  if (!r) {
    w->reset();
    (void)store.dir->remove_file(seg.rel);
    return std::unexpected(std::move(r).error());
  }
  if (auto d = store.dir->sync_dir(store.join("wal").rel); !d) {
    return std::unexpected(error::OsError(EIO, io_error("syncing a store directory", std::move(d).error()).message()));
  }
  return std::move(*w);
}

}  // namespace

PersistResult<std::vector<WalSegment>> list_wal_segments(const DirPath& store) {
  const DirPath wal = store.join("wal");
  auto entries = store.dir->list(wal.rel);
  if (!entries) return std::unexpected(io_error("listing the WAL", std::move(entries).error()));
  std::vector<WalSegment> out;
  for (const DirListEntry& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".wal")) continue;
    if (auto first = parse_commit_name(std::string_view(e.name).substr(0, e.name.size() - 4))) {
      out.push_back({*first, wal.join(e.name)});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const WalSegment& a, const WalSegment& b) { return a.first_commit < b.first_commit; });
  return out;
}

// ---- The shared block ---------------------------------------------------------

std::unexpected<PE> forked_refusal(std::string_view operation) {
  return store_refusal(operation, StoreCause::kClosed,
                       "the store belongs to the process that opened it; a process made by fork() cannot use it "
                       "(open the store again in this process once the parent closed it)");
}

namespace {

// The open checks the segments against the newest one GRAPH records (a
// durable segment gone or cut short is damage, not a torn tail), so a new
// segment takes no commit before GRAPH names it.
FsResult<void> record_newest_segment(StoreShared& s, std::uint64_t first_commit) {
  const std::lock_guard lock(s.state_mu);
  if (s.root_record.newest_segment == first_commit) return {};
  const std::optional<std::uint64_t> before = s.root_record.newest_segment;
  s.root_record.newest_segment = first_commit;
  if (auto w = RootChange::without_intent(s.root).publish({}, &s.root_record); !w) {
    s.root_record.newest_segment = before;
    return std::unexpected(error::OsError(EIO, "recording the new WAL segment " + std::to_string(first_commit) +
                                                   " in GRAPH failed: " + w.error().message()));
  }
  return {};
}

// A container keeps no zeros ahead of its segments (see grow_ahead_pays).
std::uint64_t wal_grow_bytes(const StoreShared& s) {
  return s.root.dir->grow_ahead_pays() ? s.options.wal_grow_bytes : 0;
}

}  // namespace

class StoreWalFiles final : public WalFiles {
 public:
  StoreWalFiles(StoreShared& s, U128 lineage, std::uint64_t current) : s_(s), lineage_(lineage), current_(current) {}

  FsResult<std::optional<std::uint64_t>> start_next_segment_if_due(std::unique_ptr<JournalFile>& file,
                                                                   std::uint64_t end_offset,
                                                                   std::uint64_t next_first_commit) override {
    if (s_.closed.load()) return std::unexpected(error::OsError(EIO, "the store is closed"));
    if (s_.forked()) return std::unexpected(error::OsError(EIO, "the store belongs to the process that opened it"));
    if (start_failed_) {
      return std::unexpected(error::OsError(EIO, "an earlier WAL segment could not be started; reopen the store"));
    }
    if (next_first_commit == current_ ||
        (end_offset <= s_.options.wal_segment_limit && !s_.rotate_segment.load())) {
      return std::optional<std::uint64_t>();
    }
    // The segment being left is made durable, without the zeros grown ahead
    // of its records, before the next one exists: only the last segment can
    // end in zeros.
    if (auto r = file->truncate_and_sync(end_offset); !r) return std::unexpected(std::move(r).error());
    auto started = start_wal_segment(s_.root, lineage_, next_first_commit);
    if (!started) {
      if (started.error().code() != EEXIST) {
        const DirPath seg = s_.root.join(wal_name(next_first_commit));
        if (seg.exists() && !s_.root.dir->remove_file(seg.rel)) start_failed_ = true;
      }
      return std::unexpected(std::move(started).error());
    }
    if (auto recorded = record_newest_segment(s_, next_first_commit); !recorded) {
      // The commit fails, and so does every later one until a reopen: GRAPH
      // or its copy may name the new segment already, so it stays (empty,
      // its header durable), which either record opens cleanly.
      start_failed_ = true;
      return std::unexpected(std::move(recorded).error());
    }
    file = std::make_unique<SegmentFile>(std::move(*started), kJournalHeaderBytes, wal_grow_bytes(s_));
    current_ = next_first_commit;
    s_.rotate_segment.store(false);
    return std::optional<std::uint64_t>(next_first_commit);
  }

  bool next_segment_due(std::uint64_t end_offset, std::uint64_t next_first_commit) const override {
    if (s_.closed.load() || s_.forked() || start_failed_) return true;
    return next_first_commit != current_ &&
           (end_offset > s_.options.wal_segment_limit || s_.rotate_segment.load());
  }

  void record_written(std::uint64_t bytes, std::uint64_t records) override {
    s_.wal_bytes.fetch_add(bytes);
    s_.wal_records.fetch_add(records);
    if (s_.checkpoint_due()) s_.wake_checkpoint_thread();
  }

  void append_mark(const graph::MarkRecord& mark) override {
    // The mark is durable in the WAL already. The marks file lists every
    // mark or is missing, and the next open rebuilds a missing one from the
    // WAL: so no file is started here (it would list only the later marks),
    // and one that missed this mark is removed, durably, since the open
    // trusts one it finds.
    const DirPath marks = s_.root.join("marks");
    if (auto k = s_.root.dir->kind(marks.rel); k && *k == EntryKind::kMissing) return;
    if (append_mark_entry(s_.root, mark)) return;
    FsResult<void> removed = s_.root.dir->remove_file(marks.rel);
    if (removed) removed = s_.root.dir->sync_dir(s_.root.rel);
    if (!removed) {
      base::emit_diagnostic({base::DiagnosticLevel::Error, "knotwarden::store",
                             "the marks file of " + s_.root.display() + " misses the mark " + mark.name +
                                 " and could not be removed (" + removed.error().message() +
                                 "); remove it before the next open, which then rebuilds it",
                             {}});
    }
  }

  FsResult<void> cut_segment(JournalFile& file, std::uint64_t segment, std::uint64_t record_start) override {
    FsResult<void> cut = s_.options.fault_hooks && s_.options.fault_hooks->fail_truncate
                             ? FsResult<void>(std::unexpected(error::OsError(EIO, "injected truncate failure")))
                             : file.truncate_and_sync(record_start);
    if (cut) return cut;
    std::unique_lock lock(s_.state_mu);
    s_.root_record.refused_record = std::pair{segment, record_start};
    if (auto w = RootChange::without_intent(s_.root).publish({}, &s_.root_record); !w) {
      base::emit_diagnostic({base::DiagnosticLevel::Error, "knotwarden::store",
                             "the refused WAL record at segment " + std::to_string(segment) + ", offset " +
                                 std::to_string(record_start) + " could neither be cut off (" + cut.error().message() +
                                 ") nor recorded (" + w.error().message() +
                                 "); do not reopen the store before checking it",
                             {}});
    }
    return cut;
  }

 private:
  StoreShared& s_;
  U128 lineage_;
  std::uint64_t current_;
  bool start_failed_ = false;
};

StoreShared::StoreShared() = default;
StoreShared::~StoreShared() = default;

namespace {

// How old a look at the LOCK file made ahead of a commit (while its writer
// waited for the graph's lock behind other commits) may be when the commit
// takes it for its own: about one sync of a disk, the time a commit's
// record waits queued, unwritten, for the shared sync that writes it. A
// hold longer than that (a long traversal, a wait behind an atomic run)
// looks again under the lock.
constexpr std::uint64_t kCheckAheadFor = 100'000;  // ns

// The graph's journal: every commit and mark goes to the WAL under the WAL
// lock. A commit is durable before it returns, or, when its caller waits
// for it after letting the graph's lock go, before that wait returns: it
// is then queued for a sync other threads' commits share.
class StoreJournal final : public graph::CommitHook {
 public:
  // Weak: the store's block holds the graph, and the graph its journal.
  // Made after the writer it serves (a new one gets a new journal).
  explicit StoreJournal(const std::shared_ptr<StoreShared>& s) : s_(s) {
    const std::lock_guard lock(s->wal_mu);
    if (s->writer) {
      group_ = s->writer->shared_group();
      end_ = s->writer->shared_end();
    }
  }
  std::string_view name() const override { return "journal"; }

  graph::HookStatus before_commit(const graph::ChangeSet& changes) override {
    return locked([&](StoreShared& s) {
      if (graph::AcknowledgeAfterUnlock* later = graph::AcknowledgeAfterUnlock::current()) {
        return s.writer->queue_commit_record(changes, *later);
      }
      return s.writer->write_commit_record(changes);
    });
  }
  // Nothing to wait for under the graph's lock: the record was written, or
  // queued, under the WAL lock in before_commit, and a queued commit hears
  // how its sync went through the writer's group, whoever runs that sync
  // (a writer dropped meanwhile syncs what is queued before it goes).
  void after_commit(const graph::ChangeSet&) override {}
  void after_rollback(const graph::RollbackReason&) override {}
  graph::HookStatus mark(const graph::MarkRecord& m) override {
    return locked([&](StoreShared& s) { return s.writer->write_mark_record(m); });
  }
  graph::HookStatus checkpoint(std::uint64_t commit_seq, std::uint64_t time) override {
    const auto s = s_.lock();
    if (!s) return {};
    const std::lock_guard lock(s->wal_mu);
    if (!s->writer) return {};
    return s->writer->write_checkpoint_record(commit_seq, time);
  }
  graph::HookStatus sync() override {
    const auto s = s_.lock();
    if (!s) return {};
    const std::lock_guard lock(s->wal_mu);
    if (!s->writer) return {};
    return s->writer->sync_journal();
  }
  void wait_until_durable(std::uint64_t commit_seq) override {
    if (!end_) return;
    if (auto queued = JournalWriter::queued_through(group_, *end_, commit_seq, true)) (void)queued->wait();
  }
  void acknowledge_seen(std::uint64_t commit_seq, graph::AcknowledgeAfterUnlock& later) override {
    if (!end_) return;
    if (auto queued = JournalWriter::queued_through(group_, *end_, commit_seq, false)) later.add(std::move(queued));
  }

 private:
  template <typename Op>
  graph::HookStatus locked(Op&& op) {
    const auto s = s_.lock();
    if (!s) return refuse(store_refusal("journal a commit", StoreCause::kClosed, "the store is closed").error());
    const std::lock_guard lock(s->wal_mu);
    if (s->forked()) return refuse(forked_refusal("journal a commit").error());
    if (s->has_stop_reason.load()) {
      const std::lock_guard failure(s->failure_mu);
      if (s->stop_reason) return refuse(store_refusal("journal a commit", StoreCause::kStopped, *s->stop_reason).error());
    }
    if (s->closed.load()) {
      return refuse(store_refusal("journal a commit", StoreCause::kClosed, "the store is closed").error());
    }
    if (!s->writer) {
      return refuse(store_refusal("journal a commit", StoreCause::kClosed,
                                  "the store's journal is detached (a rollback or restore failed, or the store "
                                  "went read-only): reopen the store")
                        .error());
    }
    if (!graph::take_check_ahead(*s->graph, kCheckAheadFor)) {
      if (std::optional<std::string> why = stop_if_lock_taken(*s)) {
        return refuse(store_refusal("journal a commit", StoreCause::kStopped, *why).error());
      }
    }
    return op(*s);
  }
  static graph::HookStatus refuse(PE e) {
    return std::unexpected(error::CausePtr(std::make_unique<PE>(std::move(e))));
  }
  std::weak_ptr<StoreShared> s_;
  std::shared_ptr<JournalWriter::Group> group_;
  std::shared_ptr<JournalEnd> end_;
};

}  // namespace

std::unique_ptr<graph::CommitHook> make_store_journal(const std::shared_ptr<StoreShared>& s) {
  return std::make_unique<StoreJournal>(s);
}

namespace {

// Passes only where the look finds the LOCK file still the store's; what
// else it finds (the file taken, a failed look, a stopped or closed store)
// it leaves to the journal's own look under the lock, which stops the
// store and words the refusal.
class StoreCheckAhead final : public graph::CheckAhead {
 public:
  explicit StoreCheckAhead(const std::shared_ptr<StoreShared>& s) : s_(s) {}
  bool passes() noexcept override {
    try {
      const auto s = s_.lock();
      if (!s || s->closed.load() || s->has_stop_reason.load() || s->forked()) return false;
      const std::lock_guard held(s->held_lock_mu);
      if (s->held_lock == nullptr) return false;
      const auto ours = s->held_lock->still_ours();
      return ours.has_value() && *ours;
    } catch (...) {
      return false;
    }
  }

 private:
  std::weak_ptr<StoreShared> s_;  // the store's block holds the graph, and the graph this
};

}  // namespace

std::unique_ptr<graph::CheckAhead> make_store_check_ahead(const std::shared_ptr<StoreShared>& s) {
  return std::make_unique<StoreCheckAhead>(s);
}

// The problems of the segments' headers against the root file's newest
// segment (first one only is reported). A header that cannot be read is an
// error, not a short segment: a read that fails may pass.
PersistResult<std::optional<std::pair<std::string, std::string>>> wal_header_problem(
    const std::vector<WalSegment>& segs, std::optional<std::uint64_t> newest) {
  using Problem = std::optional<std::pair<std::string, std::string>>;
  for (const WalSegment& s : segs) {
    auto read_len = s.path.dir->len(s.path.rel);
    if (!read_len) return std::unexpected(io_error("reading a WAL segment's header", std::move(read_len).error()));
    const std::uint64_t len = *read_len;
    if (len >= kJournalHeaderBytes) {
      auto head = s.path.dir->read_exact_at(s.path.rel, 0, kJournalHeaderBytes);
      if (!head) return std::unexpected(io_error("reading a WAL segment's header", std::move(head).error()));
      auto h = read_journal_header(*head);
      if (h && h->first_commit_seq != s.first_commit) {
        return Problem{std::pair{s.path.rel, "its header names first commit " + std::to_string(h->first_commit_seq) +
                                                 ", its file name " + std::to_string(s.first_commit) +
                                                 ": the file holds another segment's bytes, its own records are lost"}};
      }
    } else if (newest && s.first_commit <= *newest) {
      return Problem{std::pair{s.path.rel, "the segment is shorter than its header (" + std::to_string(len) +
                                               " bytes), but it was started and made durable before (GRAPH records "
                                               "segment " +
                                               std::to_string(*newest) + " as the newest): its records are lost"}};
    }
  }
  if (newest && std::none_of(segs.begin(), segs.end(), [&](const WalSegment& s) { return s.first_commit == *newest; })) {
    return Problem{std::pair{wal_name(*newest), "the newest WAL segment GRAPH records (first commit " +
                                                    std::to_string(*newest) + ") is missing: the commits from " +
                                                    std::to_string(*newest) + " on are lost"}};
  }
  return Problem{};
}

namespace {

// The replay names a damaged journal by its place in the list it was
// given; the store's own message names the segment file.
PE locate_in_segments(PE e, const std::vector<WalSegment>& segments) {
  const auto* c = e.get_if<PE::Corrupt>();
  if (c == nullptr || !c->location.starts_with("journal ")) return e;
  const std::string_view digits = std::string_view(c->location).substr(8);
  std::size_t n = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9' || n > segments.size()) return e;
    n = n * 10 + static_cast<std::size_t>(ch - '0');
  }
  if (digits.empty() || n >= segments.size()) return e;
  return PE(PE::Corrupt{segments[n].path.display(), c->offset, c->reason});
}

}  // namespace

PersistResult<Recovery> recover_wal_tail(const DirPath& store, const StoreOptions& options, const RootRecord& root,
                                       OpenReport& report) {
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(store));
  if (snapshots.empty()) return std::unexpected(PE(PE::NotAStore{store.display(), "it has no snapshot"}));
  const SnapshotEntry& base = snapshots.back();
  KW_ASSIGN_OR_RETURN(std::vector<WalSegment> segments, list_wal_segments(store));
  KW_ASSIGN_OR_RETURN(const auto problem, wal_header_problem(segments, root.newest_segment));
  if (problem) return std::unexpected(PE(PE::Corrupt{problem->first, 0, problem->second}));
  if (!segments.empty() && (!root.newest_segment || segments.back().first_commit > *root.newest_segment)) {
    auto len = store.dir->len(segments.back().path.rel);
    if (!len) return std::unexpected(io_error("reading the last WAL segment", std::move(len).error()));
    if (*len < kJournalHeaderBytes) {
      if (auto r = store.dir->remove_all(segments.back().path.rel); !r) {
        return std::unexpected(io_error("removing a torn WAL segment", std::move(r).error()));
      }
      KW_TRY(sync_store_dir(store.join("wal")));
      report.torn_tail = WalTornTail{segments.back().first_commit, 0, *len};
      segments.pop_back();
    }
  }
  const std::uint64_t after = base.commit == ~std::uint64_t{0} ? base.commit : base.commit + 1;
  std::size_t from = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].first_commit <= after) from = i;
  }
  std::vector<WalSegment> replayed(segments.begin() + static_cast<std::ptrdiff_t>(from), segments.end());

  RecoveryRequest request;
  KW_ASSIGN_OR_RETURN(std::string image, pack_snapshot_dir(base.path));
  request.image = std::move(image);
  request.target = RecoveryTarget{RecoveryTarget::Latest{}};
  for (const auto& [id, bound] : lineage_bounds(root)) request.lineages.push_back({id, bound, 0});
  for (const WalSegment& s : replayed) {
    KW_ASSIGN_OR_RETURN(auto source, open_segment_source(s));
    request.journals.push_back(std::move(source));
  }
  request.read_options.memory_limit = options.memory_limit;
  request.read_options.max_value_depth = options.max_value_depth;
  auto loaded = load_packed_snapshot_and_replay(std::move(request));
  if (!loaded) return std::unexpected(locate_in_segments(std::move(loaded).error(), replayed));
  Recovered rec = std::move(*loaded);
  if (rec.graph.lineage_id() != root.lineage) {
    return std::unexpected(
        PE(PE::Corrupt{store.display(), 16, "the snapshot and the WAL end in another lineage than the store's GRAPH file"}));
  }
  const std::uint64_t end = rec.graph.last_commit_seq();
  if (root.closed_cleanly && root.clean_close_commit && end < *root.clean_close_commit) {
    return std::unexpected(PE(PE::Corrupt{store.join("wal").display(), 0,
                                          "the store was closed cleanly at commit " +
                                              std::to_string(*root.clean_close_commit) + ", but its files end at commit " +
                                              std::to_string(end) + ": the WAL after it is lost"}));
  }
  report.snapshot_commit = rec.report.snapshot_commit_seq;
  report.commit_seq = end;
  report.commits_replayed = rec.report.commits_replayed;
  if (rec.report.torn_tail && rec.report.torn_tail->journal < replayed.size()) {
    const WalSegment& seg = replayed[rec.report.torn_tail->journal];
    if (auto r = store.dir->truncate(seg.path.rel, rec.report.torn_tail->offset); !r) {
      return std::unexpected(io_error("cutting the torn WAL tail", std::move(r).error()));
    }
    // Zeros laid ahead of the records are cut but are no torn record.
    if (!rec.report.torn_tail->zeros) {
      report.torn_tail = WalTornTail{seg.first_commit, rec.report.torn_tail->offset, rec.report.torn_tail->length};
    }
  }
  return Recovery{std::move(segments), std::move(replayed), std::move(rec.report.marks), std::move(rec.graph),
                  rec.report.commits_replayed};
}

PersistResult<RefusedCut> cut_refused_records(const DirPath& store, std::uint64_t segment, std::uint64_t offset) {
  KW_ASSIGN_OR_RETURN(const auto segments, list_wal_segments(store));
  RefusedCut out{false, segment, offset, 0};
  for (const WalSegment& s : segments) {
    if (s.first_commit < segment) continue;
    if (s.first_commit == segment) {
      auto len = store.dir->len(s.path.rel);
      if (!len) return std::unexpected(io_error("reading a WAL segment", std::move(len).error()));
      if (offset < *len) {
        if (auto r = store.dir->truncate(s.path.rel, offset); !r) {
          return std::unexpected(io_error("cutting a refused WAL record", std::move(r).error()));
        }
        out.cut = true;
        out.bytes = *len - offset;
      }
    } else if (auto r = store.dir->remove_all(s.path.rel); !r) {
      return std::unexpected(io_error("removing a refused WAL segment", std::move(r).error()));
    }
  }
  KW_TRY(sync_store_dir(store.join("wal")));
  return out;
}

namespace {

// Every mark record of the segments. Damage ends a segment's scan (what
// is readable counts); a failed read is an error, so that no rebuild of
// `marks` ever rests on a read that may pass.
PersistResult<std::vector<Mark>> scan_wal_marks(const std::vector<WalSegment>& segments, std::uint64_t depth) {
  std::vector<Mark> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    KW_ASSIGN_OR_RETURN(auto source, open_segment_source(segments[i]));
    auto reader = WalReader::open(std::move(source), i, depth);
    if (!reader) {
      if (reader.error().get_if<PE::Io>()) return std::unexpected(std::move(reader).error());
      continue;
    }
    while (true) {
      auto rec = reader->next();
      if (!rec) {
        if (rec.error().get_if<PE::Io>()) return std::unexpected(std::move(rec).error());
        break;
      }
      if (!*rec) break;
      if (const auto* m = std::get_if<MarkEntry>(&(*rec)->entry)) out.push_back(m->mark);
    }
  }
  return out;
}

}  // namespace

PersistResult<std::vector<Mark>> load_or_rebuild_marks(const DirPath& store, const std::vector<WalSegment>& segments,
                                                     const std::vector<Mark>& met, std::uint64_t depth,
                                                     OpenReport& report) {
  std::vector<Mark> marks;
  KW_ASSIGN_OR_RETURN(auto read, read_marks_file(store));
  if (read) {
    marks = std::move(*read);
  } else {
    report.marks_rebuilt = true;
    KW_ASSIGN_OR_RETURN(marks, scan_wal_marks(segments, depth));
    KW_TRY(write_marks_file(store, marks));
  }
  for (const Mark& m : met) {
    if (std::any_of(marks.begin(), marks.end(), [&](const Mark& k) { return k.name == m.name; })) continue;
    if (auto r = append_mark_entry(store, m); !r) {
      return std::unexpected(io_error("writing the marks file", std::move(r).error()));
    }
    marks.push_back(m);
  }
  return marks;
}

PersistResult<std::vector<Mark>> load_marks(const DirPath& store) {
  KW_ASSIGN_OR_RETURN(auto read, read_marks_file(store));
  if (read) return std::move(*read);
  KW_ASSIGN_OR_RETURN(const auto segments, list_wal_segments(store));
  return scan_wal_marks(segments, 128);
}

PersistResult<std::vector<Mark>> marks_in_history(const DirPath& store) {
  KW_ASSIGN_OR_RETURN(std::vector<Mark> marks, load_marks(store));
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(store));
  if (!snapshots.empty()) {
    const std::uint64_t oldest = snapshots.front().commit;
    std::erase_if(marks, [&](const Mark& m) { return m.commit_seq < oldest; });
  }
  return marks;
}

// Builds the WAL writer over the last segment of the graph's lineage, or a
// new segment after the graph's last commit.
PersistResult<void> start_wal_writer(StoreShared& s, const graph::TraversalGraph& g, const Recovery& rec,
                                   const std::vector<Mark>& marks) {
  std::uint64_t bytes = 0;
  for (const WalSegment& seg : rec.replayed) {
    const std::uint64_t len = seg.path.dir->len(seg.path.rel).value_or(0);
    if (len >= kJournalHeaderBytes) bytes += len - kJournalHeaderBytes;
  }
  s.wal_bytes.store(bytes);
  s.wal_records.store(rec.commits_replayed);
  const std::uint64_t last = g.last_commit_seq();
  if (last == ~std::uint64_t{0}) {
    return std::unexpected(PE(error::GraphError::SequenceOverflow{"commit sequence number"}));
  }
  std::unique_ptr<StoreFileWriter> file;
  std::uint64_t segment = 0;
  std::uint64_t position = kJournalHeaderBytes;
  if (!rec.segments.empty()) {
    const WalSegment& tail = rec.segments.back();
    KW_ASSIGN_OR_RETURN(auto source, open_segment_source(tail));
    auto reader = WalReader::open(std::move(source), rec.segments.size() - 1, s.options.max_value_depth);
    if (!reader && reader.error().get_if<PE::Io>()) return std::unexpected(std::move(reader).error());
    if (reader && reader->header().lineage_id == g.lineage_id()) {
      auto len = s.root.dir->len(tail.path.rel);
      if (!len) return std::unexpected(io_error("opening the last WAL segment", std::move(len).error()));
      auto w = s.root.dir->open_write_at(tail.path.rel, *len);
      if (!w) return std::unexpected(io_error("opening the last WAL segment", std::move(w).error()));
      file = std::move(*w);
      segment = tail.first_commit;
      position = *len;
      const std::lock_guard lock(s.state_mu);
      s.root_record.newest_segment = segment;
    }
  }
  if (!file) {
    segment = last + 1;
    auto w = start_wal_segment(s.root, g.lineage_id(), segment);
    if (!w) return std::unexpected(io_error("starting a WAL segment", std::move(w).error()));
    file = std::move(*w);
    // Made durable by the open's own write of GRAPH, before any commit.
    const std::lock_guard lock(s.state_mu);
    s.root_record.newest_segment = segment;
  }
  auto writer = std::make_unique<JournalWriter>(
      std::make_unique<SegmentFile>(std::move(file), position, wal_grow_bytes(s)), Durability::every_commit());
  s.wal_files = std::make_unique<StoreWalFiles>(s, g.lineage_id(), segment);
  writer->set_backend(s.wal_files.get());
  writer->set_compress(s.options.compress);
  if (s.options.fault_hooks) {
    writer->set_sync_hook([hooks = s.options.fault_hooks](JournalFile& f) -> FsResult<void> {
      if (hooks->fail_fsync) return std::unexpected(error::OsError(EIO, "injected fsync failure"));
      return f.sync();
    });
  }
  for (const Mark& m : marks) writer->add_mark_name(m.name);
  writer->set_after_refusal(revert_refused_in(s.graph, "knotwarden::store", "the WAL"));
  writer->start(segment, position, last);
  s.end = writer->shared_end();
  const std::lock_guard lock(s.wal_mu);
  s.writer = std::move(writer);
  return {};
}


// ---- Reloading and stopping ------------------------------------------------------

PersistResult<void> reload_store_graph(const std::shared_ptr<StoreShared>& s, graph::TraversalGraph& g) {
  {
    const std::lock_guard lock(s->wal_mu);
    s->writer.reset();
  }
  // A failed reload leaves an empty graph, never a half-loaded one, and
  // that graph keeps the store's journal: with the writer gone it refuses
  // every commit, which the bare graph would take and lose.
  const auto fail = [&](PE e) -> PersistResult<void> {
    g = graph::TraversalGraph();
    (void)g.register_journal(std::make_unique<StoreJournal>(s));
    return std::unexpected(std::move(e));
  };
  auto picked = read_root_file(s->root);
  if (!picked) return fail(std::move(picked).error());
  RootRecord record = std::move(picked->record);
  OpenReport report;
  auto rec = recover_wal_tail(s->root, s->options, record, report);
  if (!rec) return fail(std::move(rec).error());
  auto marks = load_or_rebuild_marks(s->root, rec->segments, rec->marks_met, s->options.max_value_depth, report);
  if (!marks) return fail(std::move(marks).error());
  {
    const std::lock_guard state(s->state_mu);
    s->root_record = std::move(record);
  }
  g = std::move(rec->graph);
  if (auto w = start_wal_writer(*s, g, *rec, *marks); !w) return fail(std::move(w).error());
  // The store's own hooks are the graph's only ones; the new state gets
  // them again.
  if (!g.register_journal(std::make_unique<StoreJournal>(s))) {
    return fail(PE(error::GraphError::Unsupported{"a second journal on one graph"}));
  }
  g.add_commit_hook(make_damage_hook(s));
  s->rotate_segment.store(false);
  return {};
}

void stop_store(StoreShared& s, std::string reason) {
  {
    const std::lock_guard lock(s.failure_mu);
    s.stop_reason = std::move(reason);
    s.has_stop_reason.store(true);
  }
  s.closed.store(true);
  const std::lock_guard lock(s.wal_mu);
  s.writer.reset();
}

std::optional<std::string> stop_if_lock_taken(StoreShared& s) {
  if (s.held_lock == nullptr) return std::nullopt;
  const auto ours = s.held_lock->still_ours();
  if (ours.has_value() && *ours) return std::nullopt;
  std::string why = "the store's LOCK file was removed or replaced while the store was open";
  why += ours.has_value() ? std::string() : " (or could not be checked: " + ours.error().message() + ")";
  why += ": another process may be writing the store; nothing more is written, close it and reopen";
  {
    const std::lock_guard failure(s.failure_mu);
    if (!s.stop_reason) s.stop_reason = why;
    s.has_stop_reason.store(true);
  }
  s.closed.store(true);
  s.writer.reset();
  return why;
}

PersistResult<void> refuse_if_lock_taken(StoreShared& s, std::string_view operation) {
  const std::lock_guard wal(s.wal_mu);
  if (std::optional<std::string> why = stop_if_lock_taken(s)) {
    return store_refusal(operation, StoreCause::kStopped, *why);
  }
  return {};
}

PersistResult<void> begin_intent(StoreShared& s, const IntentRecord& r, std::string_view operation) {
  auto w = write_intent_file(s.root, r);
  if (w) return {};
  // Only a record that is certainly absent leaves the store writable: a
  // rename that went through before its directory sync failed, or a probe
  // that fails, may leave it for the next open to act on.
  const auto k = s.root.dir->kind(s.root.join("INTENT").rel);
  if (k && *k == EntryKind::kMissing) return w;
  return std::unexpected(stop_after_intent(s, operation, std::move(w).error()));
}

PE stop_after_intent(StoreShared& s, std::string_view operation, PE e) {
  return stop_after_step(s, operation, "its INTENT record was written", std::move(e));
}

PE stop_after_step(StoreShared& s, std::string_view operation, std::string_view step, PE e) {
  stop_store(s, "the " + std::string(operation) + " failed after " + std::string(step) + " (" + e.message() +
                    "); close and reopen the store, which completes or undoes it");
  return e;
}

PersistResult<void> sync_wal(StoreShared& s) {
  const std::lock_guard lock(s.wal_mu);
  if (!s.writer) return {};
  auto r = s.writer->sync_journal();
  if (!r) {
    if (const auto* pe = dynamic_cast<const PE*>(r.error().get())) return std::unexpected(*pe);
    return std::unexpected(PE(PE::Poisoned{r.error()->message()}));
  }
  return {};
}

}  // namespace knotwarden::persist
