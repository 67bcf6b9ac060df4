#include "knotwarden/persist/journal/journal_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/os/native_thread.hpp"
#include "knotwarden/base/os/word_wait.hpp"
#include "knotwarden/persist/journal/commit_payload.hpp"
#include "knotwarden/persist/journal/internal/sync_places.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    const std::string_view w = e.what();
    return w.empty() ? std::string("(no message)") : std::string(w);
  } catch (...) {
    return "(no message)";
  }
}

constexpr std::size_t kKeptBufferBytes = 1 << 20;

std::uint64_t next_after(std::uint64_t last_commit) {
  return last_commit == std::numeric_limits<std::uint64_t>::max() ? last_commit : last_commit + 1;
}

}  // namespace

// A sequence lock without fences (ThreadSanitizer does not model them): the
// values are stored with release and loaded with acquire, so a reader that
// sees any value of a publish also sees that publish's odd version when it
// loads the version again after them.
void JournalEnd::publish(Position p) {
  version_.fetch_add(1, std::memory_order_acq_rel);
  segment_.store(p.segment, std::memory_order_release);
  offset_.store(p.offset, std::memory_order_release);
  last_commit_.store(p.last_commit, std::memory_order_release);
  version_.fetch_add(1, std::memory_order_release);
}

JournalEnd::Position JournalEnd::read() const {
  for (;;) {
    const std::uint64_t v = version_.load(std::memory_order_acquire);
    if ((v & 1) != 0) {
      base::os::cpu_pause();
      continue;
    }
    Position p{segment_.load(std::memory_order_acquire), offset_.load(std::memory_order_acquire),
               last_commit_.load(std::memory_order_acquire)};
    if (version_.load(std::memory_order_relaxed) == v) return p;
  }
}

struct JournalWriter::Group {
  std::mutex mu;
  // The turn let go, or tickets answered: `changed` for a synchronous
  // record waiting for the turn, `wakes` (its low half moves) for the
  // waiters of queued commits, which read `durable` without the mutex, so
  // that the threads one sync acknowledges do not wake one another in turn
  // through it.
  std::condition_variable changed;
  std::atomic<std::uint64_t> wakes{0};
  // Waiters asleep on `wakes`, or about to be: a wake with none asks the
  // kernel nothing (a single committing thread never sleeps there).
  std::atomic<std::uint32_t> sleepers{0};
  JournalWriter* writer = nullptr;  // null once the writer is gone
  bool turn = false;                // a thread writes or syncs the file
  // Records queued and not yet written; they go at pending_start.
  std::string pending;
  std::uint64_t pending_start = 0;
  std::uint64_t pending_records = 0;
  std::uint64_t pending_last_commit = 0;
  // Until when the waiters of the queued records leave the sync to the
  // thread whose record completes the group (gather, below).
  std::chrono::steady_clock::time_point gather_until{};
  // The ticket of the waiter that watches for that time (0: none).
  std::uint64_t gather_watcher = 0;
  // Tickets: one a queued record, in commit order.
  std::uint64_t queued = 0;
  std::atomic<std::uint64_t> durable{0};
  std::uint64_t refused_from = std::numeric_limits<std::uint64_t>::max();
  std::optional<std::string> poisoned;
  // Set with `poisoned`, never cleared: a commit reads it without the mutex
  // before it encodes its record.
  std::atomic<bool> stopped{false};
  bool unsynced = false;
  std::optional<std::chrono::steady_clock::time_point> last_sync;
  std::uint64_t end_offset = kJournalHeaderBytes;  // where the next record goes
  // The threads whose records are queued, those of the last two shared
  // syncs, and how long the last one took: while several threads commit,
  // the next sync waits (up to about that long) until each of them queued
  // again, so that they all share it.
  std::vector<std::thread::id> pending_threads;
  std::vector<std::thread::id> last_threads;
  std::size_t committers = 1;
  std::chrono::nanoseconds last_sync_took{0};
  // When the running shared sync, or the turn's holder, began.
  std::chrono::steady_clock::time_point sync_began{};
  // Where shared syncs end soonest (SyncPlaces says why), and the waiter
  // a sync was handed to there: it runs the sync as any waiter would, and
  // if it has not taken the turn by `handed_until`, another one does.
  // It is told by `handed_to` alone, which lookers read without the mutex:
  // a wake of every waiter would have them all queue on the mutex, and the
  // one handed the sync could be the one left asleep there.
  internal::SyncPlaces places;
  std::atomic<std::uint64_t> handed_to{0};  // its ticket (0: none); written under mu
  std::chrono::steady_clock::time_point handed_until{};
  // The change sets of the commits a failed shared sync refused, until a
  // waiter hands them to the owner's undo, and that undo.
  std::vector<graph::ChangeSet> refused_changes;
  std::function<void(std::vector<graph::ChangeSet>)> after_refusal;
};

namespace {

constexpr std::chrono::nanoseconds kLeastGather = std::chrono::microseconds(50);
constexpr std::chrono::nanoseconds kMostGather = std::chrono::milliseconds(2);
// About what it costs to put a sleeping thread back on a core (a futex wake
// and the sleeper's return: 5-50 us, more on a virtual machine whose idle
// processors halt). A sync shorter than that (a fast device, a tmpfs) is
// cheaper to run at once than to gather for, and cheaper to look out for
// than to sleep through.
constexpr std::chrono::nanoseconds kWakeCost = std::chrono::microseconds(30);

// Whether a waiter that finds nobody syncing should leave the sync to a
// thread still to queue: when the last two syncs carried the records of
// more threads than have queued now, those threads are likely to queue
// again within about a sync's time (counted from the group's first record),
// and the last of them, already running, syncs for all. A single
// committing thread never waits here, nor does any where a sync costs less
// than the wake of a gathering waiter.
bool gathering(const JournalWriter::Group& g, std::chrono::steady_clock::time_point now) {
  return g.pending_threads.size() < g.committers && !g.poisoned && now < g.gather_until &&
         g.last_sync_took >= kWakeCost;
}

// Until when a waiter that finds a sync running looks for its end before it
// sleeps: twice the last shared sync's time after this one began. A sleeper
// is put back on a core only after the wake (20-50 us later on a virtual
// machine whose idle processors halt), and by then the thread that ran the
// sync has queued its next commit and gathers for the others: every wake
// would lengthen the gap between two syncs by about its cost. A sync that
// takes longer than that look is slower than the device was; its waiters
// sleep, and its end wakes them.
std::chrono::steady_clock::time_point look_until(const JournalWriter::Group& g) {
  return g.sync_began + 2 * std::min(g.last_sync_took, kMostGather);
}

// Whether a looking waiter lets other threads have its core between looks:
// where a sync is long beside a wake, the look lasts as long, and the
// waiter must not hold back the threads whose work comes next (those
// queuing the next group's commits among them).
bool yields_while_looking(const JournalWriter::Group& g) { return g.last_sync_took >= kWakeCost; }

// The two ends order their word before the other's (sequentially
// consistent): a waiter that counted itself before the wake read `sleepers`
// is woken, and one that counted itself after finds `wakes` moved and does
// not sleep.
void wake_waiters(JournalWriter::Group& g) {
  g.changed.notify_all();
  g.wakes.fetch_add(1, std::memory_order_seq_cst);
  if (g.sleepers.load(std::memory_order_seq_cst) != 0) base::os::wake_all_on_low_half(g.wakes);
}

// Sleeps while the low half of `wakes` is `seen`.
void sleep_on_wakes(JournalWriter::Group& g, std::uint32_t seen) {
  g.sleepers.fetch_add(1, std::memory_order_seq_cst);
  base::os::wait_on_low_half(g.wakes, seen);
  g.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

std::uint32_t low_half(const std::atomic<std::uint64_t>& word) {
  return static_cast<std::uint32_t>(word.load(std::memory_order_acquire));
}

// Looks at the low half of `wakes` until it moves from `seen`, or until the
// sync is handed to `ticket` (0: no such look), at most until `until`,
// giving the core away between looks when `yielding`; true when either
// came.
bool look_for_wake(const JournalWriter::Group& g, std::uint32_t seen, std::chrono::steady_clock::time_point until,
                   bool yielding, std::uint64_t ticket = 0) {
  const auto came = [&] {
    return low_half(g.wakes) != seen || (ticket != 0 && g.handed_to.load(std::memory_order_acquire) == ticket);
  };
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (came()) return true;
      base::os::cpu_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return came();
    if (yielding) std::this_thread::yield();
  }
}

// How long a waiter that handed a group's sync to another waits for that
// one to take it: a looking waiter answers within a microsecond or two,
// and one that lost its processor meanwhile is not waited for much longer.
constexpr std::chrono::nanoseconds kHandOverFor = std::chrono::microseconds(6);

// The tickets of `g` still waiting for a sync.
internal::SyncPlaces::Waiting waiting_tickets(const JournalWriter::Group& g) {
  return {g.durable.load(std::memory_order_relaxed), std::min(g.queued, g.refused_from - 1)};
}

// The change sets of the commit records queued back to back in `frames`;
// none when one does not decode (they were encoded from the graph's own
// values, so that is a fault, and no partial list is ever reverted).
std::vector<graph::ChangeSet> refused_change_sets(std::string_view frames) {
  constexpr std::uint64_t kAnyDepth = 1 << 16;
  std::vector<graph::ChangeSet> out;
  std::uint64_t at = 0;
  while (at < frames.size()) {
    if (frames.size() - at < kFrameHeaderBytes) return {};
    const auto decoded = decode_frame_header(frames.substr(at, kFrameHeaderBytes));
    const FrameHeader* f = std::get_if<FrameHeader>(&decoded);
    if (f == nullptr || frames.size() - at - kFrameHeaderBytes < f->payload_length) return {};
    auto changes = decode_commit_payload(frames.substr(at + kFrameHeaderBytes, f->payload_length), kAnyDepth);
    if (!changes) return {};
    out.push_back(std::move(*changes));
    at += kFrameHeaderBytes + f->payload_length;
  }
  return out;
}

void add_distinct(std::vector<std::thread::id>& ids, std::thread::id id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

// The right to write and sync the file, held for one synchronous record.
class JournalWriter::Turn {
 public:
  explicit Turn(Group& g) : g_(g) {
    std::unique_lock lock(g_.mu);
    g_.changed.wait(lock, [&] { return !g_.turn; });
    g_.turn = true;
    g_.sync_began = std::chrono::steady_clock::now();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    {
      const std::lock_guard lock(g_.mu);
      g_.turn = false;
    }
    wake_waiters(g_);
  }

 private:
  Group& g_;
};

// A queued commit's acknowledgement: the waiter runs the shared sync when
// nobody else does.
class QueuedCommit final : public graph::CommitAcknowledgement {
 public:
  // `gather`: the waiter holds no graph lock, so it may leave the sync to
  // the commits of other threads (gathering).
  QueuedCommit(std::shared_ptr<JournalWriter::Group> g, std::uint64_t ticket, bool gather = true)
      : g_(std::move(g)), ticket_(ticket), gather_(gather) {}
  std::string_view hook() const override { return "journal"; }
  bool absorb(const graph::CommitAcknowledgement& newer) override {
    const auto* other = dynamic_cast<const QueuedCommit*>(&newer);
    if (other == nullptr || other->g_ != g_) return false;
    ticket_ = std::max(ticket_, other->ticket_);
    return true;
  }
  graph::HookStatus wait() override {
    JournalWriter::Group& g = *g_;
    for (;;) {
      if (g.durable.load(std::memory_order_acquire) >= ticket_) return {};
      std::unique_lock lock(g.mu);
      const std::uint32_t seen = low_half(g.wakes);
      if (g.durable.load(std::memory_order_relaxed) >= ticket_) return {};
      if (ticket_ >= g.refused_from) {
        auto refusal = std::unexpected(error::make_cause<PE>(PE::Poisoned{g.poisoned.value_or("the journal stopped")}));
        // A waiter under the graph's lock leaves the undo to the commit's
        // own waiter, which holds none.
        if (gather_ && !g.refused_changes.empty() && g.after_refusal) {
          const auto undo = g.after_refusal;
          std::vector<graph::ChangeSet> refused = std::exchange(g.refused_changes, {});
          lock.unlock();
          undo(std::move(refused));
        }
        return refusal;
      }
      if (!g.turn) {
        if (g.writer == nullptr || g.pending.empty()) {
          // Every ticket is answered before the turn is let go with
          // nothing queued, and before the writer goes.
          return std::unexpected(error::make_cause<PE>(
              PE::Poisoned{"the journal was closed before the commit was made durable"}));
        }
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t handed_to = g.handed_to.load(std::memory_order_relaxed);
        if (handed_to != 0 && handed_to != ticket_ && now < g.handed_until) {
          // Handed to another waiter (Group::places): look for it
          // to take the turn, or for the time it had to pass.
          const auto until = g.handed_until;
          lock.unlock();
          (void)look_for_wake(g, seen, until, false);
          continue;
        }
        // Handed here, or handed to a waiter that did not take it in time:
        // this waiter runs the sync, without handing it on (the one that
        // did not come may have lost its processor and be chosen again).
        const bool runs_here = handed_to != 0;
        g.handed_to.store(0, std::memory_order_relaxed);
        if (gather_ && !runs_here && gathering(g, now)) {
          // One waiter of the group watches the gathering's end, to run the
          // sync if the thread expected to complete the group does not
          // come; the others look on through the sync that thread runs
          // (awake at its end, as look_until says why).
          const bool watch = g.gather_watcher == 0;
          if (watch) g.gather_watcher = ticket_;
          const auto until = watch ? g.gather_until : g.gather_until + g.last_sync_took;
          g.places.add_looker(ticket_, base::os::current_cpu(), waiting_tickets(g));
          lock.unlock();
          (void)look_for_wake(g, seen, until, true, ticket_);
          if (watch) {
            lock.lock();
            if (g.gather_watcher == ticket_) g.gather_watcher = 0;
          }
          continue;
        }
        if (gather_ && !runs_here) {
          const std::uint64_t to = g.places.faster_looker(ticket_, base::os::current_cpu(), waiting_tickets(g));
          if (to != 0) {
            g.handed_until = now + kHandOverFor;
            g.handed_to.store(to, std::memory_order_release);
            continue;
          }
        }
        g.turn = true;
        (void)g.writer->run_shared_sync(lock, true);
        continue;
      }
      const auto until = look_until(g);
      const bool yielding = yields_while_looking(g);
      if (gather_) g.places.add_looker(ticket_, base::os::current_cpu(), waiting_tickets(g));
      lock.unlock();
      if (!look_for_wake(g, seen, until, yielding, gather_ ? ticket_ : 0)) {
        if (gather_) {
          // A sleeper is no one to hand a sync to (unless it was just
          // handed one).
          lock.lock();
          g.places.drop_looker(ticket_);
          if (g.handed_to.load(std::memory_order_relaxed) == ticket_) continue;
          lock.unlock();
        }
        sleep_on_wakes(g, seen);
      }
    }
  }

 private:
  std::shared_ptr<JournalWriter::Group> g_;
  std::uint64_t ticket_;
  bool gather_;
};

std::unique_ptr<graph::CommitAcknowledgement> JournalWriter::queued_through(const std::shared_ptr<Group>& group,
                                                                            const JournalEnd& end,
                                                                            std::uint64_t commit_seq, bool under_lock) {
  if (!group || end.read().last_commit >= commit_seq) return nullptr;
  const std::lock_guard lock(group->mu);
  if (group->durable >= group->queued || group->queued >= group->refused_from || group->poisoned) return nullptr;
  return std::make_unique<QueuedCommit>(group, group->queued, !under_lock);
}

JournalWriter::JournalWriter(std::unique_ptr<JournalFile> file, Durability durability)
    : file_(std::move(file)),
      durability_(durability),
      sync_hook_([](JournalFile& f) { return f.sync(); }),
      group_(std::make_shared<Group>()) {
  group_->writer = this;
}

JournalWriter::~JournalWriter() {
  std::unique_lock lock(group_->mu);
  group_->changed.wait(lock, [&] { return !group_->turn; });
  if (!group_->pending.empty()) {
    group_->turn = true;
    try {
      (void)run_shared_sync(lock, false);
    } catch (...) {
      // The records stay unacknowledged: their waiters hear the journal
      // closed.
      if (!lock.owns_lock()) lock.lock();
    }
    group_->turn = false;
  }
  group_->writer = nullptr;
  lock.unlock();
  wake_waiters(*group_);
}

bool JournalWriter::poisoned() const {
  const std::lock_guard lock(group_->mu);
  return group_->poisoned.has_value();
}

std::optional<std::string> JournalWriter::poisoned_reason() const {
  const std::lock_guard lock(group_->mu);
  return group_->poisoned;
}

bool JournalWriter::unsynced() const {
  const std::lock_guard lock(group_->mu);
  return group_->unsynced;
}

std::optional<std::chrono::steady_clock::time_point> JournalWriter::last_sync() const {
  const std::lock_guard lock(group_->mu);
  return group_->last_sync;
}

std::uint64_t JournalWriter::end_offset() const {
  const std::lock_guard lock(group_->mu);
  return group_->end_offset;
}

void JournalWriter::start(std::uint64_t segment, std::uint64_t end_offset, std::uint64_t last_commit) {
  segment_ = segment;
  last_commit_ = last_commit;
  {
    const std::lock_guard lock(group_->mu);
    group_->end_offset = end_offset;
    group_->last_sync = std::chrono::steady_clock::now();
  }
  publish(end_offset, last_commit);
}

void JournalWriter::publish(std::uint64_t offset, std::uint64_t last_commit) {
  end_->publish({segment_, offset, last_commit});
}

FsResult<void> JournalWriter::run_sync() {
  KW_TRY(file_->flush());
  return sync_hook_(*file_);
}

PE JournalWriter::poison_journal(std::string reason) {
  {
    const std::lock_guard lock(group_->mu);
    group_->poisoned = reason;
    group_->stopped.store(true, std::memory_order_release);
  }
  return PE::Poisoned{std::move(reason)};
}

PE JournalWriter::cut_refused_record(std::uint64_t record_start, std::string message) {
  std::optional<FsResult<void>> cut;
  try {
    if (backend_ != nullptr) {
      cut = backend_->cut_segment(*file_, segment_, record_start);
    } else if (truncate_hook_) {
      cut = truncate_hook_(*file_, record_start);
    }
  } catch (...) {
    cut = std::unexpected(error::OsError(0, "the cut panicked: " + exception_text()));
  }
  if (cut) {
    if (*cut) {
      {
        const std::lock_guard lock(group_->mu);
        group_->end_offset = record_start;
      }
      publish(record_start, end_->read().last_commit);
      message += " (the refused record was cut off again)";
    } else if (backend_ != nullptr) {
      message += "; cutting the refused record off failed too (" + cut->error().message() +
                 "), its position is recorded so a recovery never replays it";
    } else {
      // Without a backend nothing records the position, so the record's
      // sync marker is wiped instead: a reader stops there.
      message += "; cutting the refused record off failed too (" + cut->error().message() + ")";
      FsResult<void> wiped = std::unexpected(error::OsError(0, "(not tried)"));
      try {
        wiped = file_->write_at(record_start, std::string_view("\0\0\0\0", 4));
        if (wiped) wiped = sync_hook_(*file_);
      } catch (...) {
        wiped = std::unexpected(error::OsError(0, "the wipe panicked: " + exception_text()));
      }
      if (wiped) {
        message += ", so its sync marker was overwritten with zeros and a recovery stops before it";
      } else {
        message += ", and so did overwriting its sync marker (" + wiped.error().message() +
                   "): a recovery may replay it";
      }
    }
  }
  return poison_journal(std::move(message));
}

bool JournalWriter::run_shared_sync(std::unique_lock<std::mutex>& lock, bool let_go_turn) {
  Group& g = *group_;
  std::string bytes;
  bytes.swap(g.pending);
  const std::uint64_t start = g.pending_start;
  const std::uint64_t records = g.pending_records;
  const std::uint64_t last = g.pending_last_commit;
  const std::uint64_t upto = g.queued;
  g.pending_records = 0;
  g.gather_watcher = 0;
  g.handed_to.store(0, std::memory_order_relaxed);
  std::vector<std::thread::id> threads;
  threads.swap(g.pending_threads);
  const int cpu = base::os::current_cpu();
  const auto began = std::chrono::steady_clock::now();
  g.sync_began = began;
  lock.unlock();
  FsResult<void> done;
  bool written = false;
  try {
    if (plain_sync_) {
      done = file_->write_and_sync(start, bytes, written);
    } else {
      done = file_->write_at(start, bytes);
      if (done) done = file_->flush();
      if (done) {
        written = true;
        done = sync_hook_(*file_);
      }
    }
  } catch (...) {
    done = std::unexpected(error::OsError(0, "a panic while syncing the journal: " + exception_text()));
  }
  if (done) {
    publish(start + bytes.size(), last);
    if (backend_ != nullptr) backend_->record_written(bytes.size(), records);
    lock.lock();
    g.durable.store(upto, std::memory_order_release);
    g.unsynced = !g.pending.empty();
    g.last_sync = std::chrono::steady_clock::now();
    g.last_sync_took = *g.last_sync - began;
    g.places.note_sync(cpu, g.last_sync_took);
    std::size_t both = threads.size();
    for (const std::thread::id id : g.last_threads) {
      if (std::find(threads.begin(), threads.end(), id) == threads.end()) ++both;
    }
    g.committers = std::max<std::size_t>(both, 1);
    g.last_threads.swap(threads);
    // The group's buffers serve the next one, unless it began its own.
    threads.clear();
    if (g.pending_threads.empty()) g.pending_threads.swap(threads);
    bytes.clear();
    if (g.pending.empty() && bytes.capacity() <= kKeptBufferBytes) g.pending.swap(bytes);
    if (let_go_turn) g.turn = false;
    lock.unlock();
    wake_waiters(g);
    if (!let_go_turn) lock.lock();
    return true;
  }
  std::string message =
      (written ? "syncing the journal failed: " : "writing a journal record failed: ") + done.error().message();
  lock.lock();
  // Nothing is queued past the refused records any more: they would
  // follow a hole. Those records are commits final in the graph.
  bytes += g.pending;
  g.refused_changes = refused_change_sets(bytes);
  g.poisoned = message;
  g.stopped.store(true, std::memory_order_release);
  g.pending.clear();
  g.pending_records = 0;
  g.pending_threads.clear();
  lock.unlock();
  (void)cut_refused_record(start, std::move(message));
  lock.lock();
  g.refused_from = g.durable.load(std::memory_order_relaxed) + 1;
  if (let_go_turn) g.turn = false;
  lock.unlock();
  wake_waiters(g);
  if (!let_go_turn) lock.lock();
  return false;
}

void JournalWriter::set_after_refusal(std::function<void(std::vector<graph::ChangeSet>)> undo) {
  const std::lock_guard lock(group_->mu);
  group_->after_refusal = std::move(undo);
}

PersistResult<void> JournalWriter::flush_queued() {
  std::unique_lock lock(group_->mu);
  if (group_->poisoned) return std::unexpected(PE::Poisoned{*group_->poisoned});
  if (group_->pending.empty()) return {};
  if (!run_shared_sync(lock, false)) {
    return std::unexpected(PE::Poisoned{group_->poisoned.value_or("the journal stopped")});
  }
  return {};
}

PersistResult<void> JournalWriter::write_journal_record(std::uint64_t commit_seq, std::uint64_t next_first_commit) {
  const Turn turn(*group_);
  KW_TRY(flush_queued());
  std::uint64_t end_offset = this->end_offset();
  if (backend_ != nullptr) {
    auto started = backend_->start_next_segment_if_due(file_, end_offset, next_first_commit);
    if (!started) return std::unexpected(PE::Io{"starting the next journal segment", std::move(started.error())});
    if (*started) {
      segment_ = **started;
      end_offset = kJournalHeaderBytes;
      {
        const std::lock_guard lock(group_->mu);
        group_->end_offset = end_offset;
        group_->last_sync = std::chrono::steady_clock::now();
      }
      publish(end_offset, last_commit_);
    }
  }
  writing_ = true;
  record_start_ = end_offset;
  const std::uint64_t last = std::max(last_commit_, commit_seq);
  bool sync = true;
  if (durability_.kind == Durability::Kind::kOs) {
    sync = false;
  } else if (durability_.kind == Durability::Kind::kInterval) {
    const auto since = last_sync();
    sync = !since || std::chrono::steady_clock::now() - *since >= durability_.interval;
  }
  const auto refuse_record = [&](std::string message) {
    writing_ = false;
    return std::unexpected(cut_refused_record(record_start_, std::move(message)));
  };
  const auto wrote_to = [&](std::uint64_t end, bool synced) {
    const std::lock_guard lock(group_->mu);
    group_->end_offset = end;
    group_->unsynced = !synced;
    if (synced) group_->last_sync = std::chrono::steady_clock::now();
  };
  if (sync && plain_sync_) {
    // The record and its sync in one call, where the file can.
    bool written = false;
    if (auto done = file_->write_and_sync(end_offset, buffer_, written); !done) {
      return refuse_record((written ? "syncing the journal failed: " : "writing a journal record failed: ") +
                           done.error().message());
    }
    wrote_to(end_offset + buffer_.size(), true);
    publish(end_offset + buffer_.size(), last);
    writing_ = false;
    if (backend_ != nullptr) backend_->record_written(buffer_.size(), 1);
    return {};
  }
  auto wrote = file_->write_at(end_offset, buffer_);
  if (wrote) wrote = file_->flush();
  if (!wrote) return refuse_record("writing a journal record failed: " + wrote.error().message());
  if (!sync) {
    wrote_to(end_offset + buffer_.size(), false);
    publish(end_offset + buffer_.size(), last);
  } else {
    if (auto synced = run_sync(); !synced) {
      return refuse_record("syncing the journal failed: " + synced.error().message());
    }
    wrote_to(end_offset + buffer_.size(), true);
    publish(end_offset + buffer_.size(), last);
  }
  writing_ = false;
  if (backend_ != nullptr) backend_->record_written(buffer_.size(), 1);
  return {};
}

void JournalWriter::poison_on_exception(std::string_view context) {
  const std::string text = "a panic while " + std::string(context) + ": " + exception_text();
  const std::string message = "the journal is poisoned by " + text;
  base::emit_diagnostic({base::DiagnosticLevel::Error, "knotwarden::journal", message, {}});
  if (writing_) {
    writing_ = false;
    const Turn turn(*group_);
    (void)cut_refused_record(record_start_, text);
  } else {
    (void)poison_journal(text);
  }
}

graph::HookStatus JournalWriter::refused(PE e) {
  return std::unexpected(error::make_cause<PE>(std::move(e)));
}

graph::HookStatus JournalWriter::commit_record(const graph::ChangeSet& changes, graph::AcknowledgeAfterUnlock* later) {
  if (group_->stopped.load(std::memory_order_acquire)) {
    if (auto reason = poisoned_reason()) return refused(PE::Poisoned{std::move(*reason)});
  }
  writing_ = false;
  buffer_.clear();
  const std::size_t start = begin_record_frame(buffer_);
  if (auto payload = append_commit_payload(buffer_, body_, changes, compress_); !payload) {
    return refused(std::move(payload.error()));
  }
  if (auto framed = seal_record_frame(buffer_, start, RecordType::kCommit, changes.commit_seq); !framed) {
    return refused(std::move(framed.error()));
  }
  std::optional<std::uint64_t> ticket;
  PersistResult<void> wrote;
  if (later != nullptr && durability_.kind == Durability::Kind::kEveryCommit) {
    const std::lock_guard lock(group_->mu);
    Group& g = *group_;
    if (g.poisoned) {
      wrote = std::unexpected(PE::Poisoned{*g.poisoned});
    } else if (backend_ == nullptr || !backend_->next_segment_due(g.end_offset, changes.commit_seq)) {
      if (g.pending.empty()) {
        g.pending_start = g.end_offset;
        // A group of one committing thread never gathers (gathering).
        g.gather_until = g.committers > 1 ? std::chrono::steady_clock::now() +
                                                std::clamp(g.last_sync_took, kLeastGather, kMostGather)
                                          : std::chrono::steady_clock::time_point{};
      }
      g.pending.append(buffer_);
      g.pending_records += 1;
      g.pending_last_commit = changes.commit_seq;
      g.end_offset += buffer_.size();
      g.unsynced = true;
      ticket = ++g.queued;
      add_distinct(g.pending_threads, std::this_thread::get_id());
    }
  }
  if (!ticket && wrote) wrote = write_journal_record(changes.commit_seq, changes.commit_seq);
  // The buffers are kept for the next commit, unless a large one grew them.
  if (buffer_.capacity() > kKeptBufferBytes) std::string().swap(buffer_);
  if (body_.capacity() > kKeptBufferBytes) std::string().swap(body_);
  if (!wrote) return refused(std::move(wrote.error()));
  last_commit_ = changes.commit_seq;
  if (ticket) later->add(std::make_unique<QueuedCommit>(group_, *ticket));
  return {};
}

graph::HookStatus JournalWriter::write_commit_record(const graph::ChangeSet& changes) {
  try {
    return commit_record(changes, nullptr);
  } catch (...) {
    poison_on_exception("writing a commit record");
    throw;
  }
}

graph::HookStatus JournalWriter::queue_commit_record(const graph::ChangeSet& changes,
                                                     graph::AcknowledgeAfterUnlock& later) {
  try {
    return commit_record(changes, &later);
  } catch (...) {
    poison_on_exception("writing a commit record");
    throw;
  }
}

graph::HookStatus JournalWriter::write_mark_record(const graph::MarkRecord& mark) {
  try {
    if (mark_names_.contains(mark.name)) {
      return std::unexpected(error::make_cause<error::TextCause>("the mark '" + mark.name +
                                                                 "' already exists in this journal"));
    }
    writing_ = false;
    buffer_.clear();
    if (auto framed = encode_record_frame(buffer_, RecordType::kMark, mark.commit_seq, encode_mark_payload(mark));
        !framed) {
      return refused(std::move(framed.error()));
    }
    if (auto wrote = write_journal_record(mark.commit_seq, next_after(last_commit_)); !wrote) {
      return refused(std::move(wrote.error()));
    }
    mark_names_.insert(mark.name);
    if (backend_ != nullptr) backend_->append_mark(mark);
    return {};
  } catch (...) {
    poison_on_exception("writing a mark record");
    throw;
  }
}

graph::HookStatus JournalWriter::write_checkpoint_record(std::uint64_t commit_seq, std::uint64_t time) {
  try {
    writing_ = false;
    buffer_.clear();
    if (auto framed =
            encode_record_frame(buffer_, RecordType::kCheckpoint, commit_seq, checkpoint_payload(commit_seq, time));
        !framed) {
      return refused(std::move(framed.error()));
    }
    if (auto wrote = write_journal_record(commit_seq, next_after(last_commit_)); !wrote) {
      return refused(std::move(wrote.error()));
    }
    return {};
  } catch (...) {
    poison_on_exception("writing a checkpoint record");
    throw;
  }
}

graph::HookStatus JournalWriter::sync_journal() {
  try {
    writing_ = false;
    const Turn turn(*group_);
    if (auto flushed = flush_queued(); !flushed) return refused(std::move(flushed.error()));
    if (auto synced = run_sync(); !synced) {
      return refused(poison_journal("syncing the journal failed: " + synced.error().message()));
    }
    {
      const std::lock_guard lock(group_->mu);
      group_->unsynced = false;
      group_->last_sync = std::chrono::steady_clock::now();
    }
    publish(end_offset(), last_commit_);
    return {};
  } catch (...) {
    poison_on_exception("syncing the journal");
    throw;
  }
}

FsResult<void> JournalWriter::cut_growth_and_sync() {
  const Turn turn(*group_);
  if (auto flushed = flush_queued(); !flushed) return std::unexpected(error::OsError(EIO, flushed.error().message()));
  return file_->truncate_and_sync(end_offset());
}

}  // namespace knotwarden::persist
