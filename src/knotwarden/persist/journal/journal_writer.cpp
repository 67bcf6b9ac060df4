#include "knotwarden/persist/journal/journal_writer.hpp"

#include <exception>
#include <limits>
#include <utility>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/persist/journal/commit_payload.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

void pause() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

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
      pause();
      continue;
    }
    Position p{segment_.load(std::memory_order_acquire), offset_.load(std::memory_order_acquire),
               last_commit_.load(std::memory_order_acquire)};
    if (version_.load(std::memory_order_relaxed) == v) return p;
  }
}

JournalWriter::JournalWriter(std::unique_ptr<JournalFile> file, Durability durability)
    : file_(std::move(file)), durability_(durability), sync_hook_([](JournalFile& f) { return f.sync(); }) {}

void JournalWriter::start(std::uint64_t segment, std::uint64_t end_offset, std::uint64_t last_commit) {
  segment_ = segment;
  end_offset_ = end_offset;
  last_commit_ = last_commit;
  last_sync_ = std::chrono::steady_clock::now();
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
  poisoned_ = reason;
  return PE::Poisoned{std::move(reason)};
}

PE JournalWriter::cut_refused_record(std::uint64_t record_start, std::string message) {
  writing_ = false;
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
      end_offset_ = record_start;
      publish(record_start, last_commit_);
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

PersistResult<void> JournalWriter::write_journal_record(std::uint64_t commit_seq, std::uint64_t next_first_commit) {
  if (poisoned_) return std::unexpected(PE::Poisoned{*poisoned_});
  if (backend_ != nullptr) {
    auto started = backend_->start_next_segment_if_due(file_, end_offset_, next_first_commit);
    if (!started) return std::unexpected(PE::Io{"starting the next journal segment", std::move(started.error())});
    if (*started) {
      segment_ = **started;
      end_offset_ = kJournalHeaderBytes;
      last_sync_ = std::chrono::steady_clock::now();
      publish(end_offset_, last_commit_);
    }
  }
  writing_ = true;
  record_start_ = end_offset_;
  const std::uint64_t last = std::max(last_commit_, commit_seq);
  bool sync = true;
  if (durability_.kind == Durability::Kind::kOs) {
    sync = false;
  } else if (durability_.kind == Durability::Kind::kInterval) {
    sync = !last_sync_ || std::chrono::steady_clock::now() - *last_sync_ >= durability_.interval;
  }
  if (sync && plain_sync_) {
    // The record and its sync in one call, where the file can.
    bool written = false;
    if (auto done = file_->write_and_sync(end_offset_, buffer_, written); !done) {
      return std::unexpected(cut_refused_record(
          record_start_,
          (written ? "syncing the journal failed: " : "writing a journal record failed: ") + done.error().message()));
    }
    end_offset_ += buffer_.size();
    unsynced_ = false;
    last_sync_ = std::chrono::steady_clock::now();
    publish(end_offset_, last);
    writing_ = false;
    if (backend_ != nullptr) backend_->record_written(buffer_.size());
    return {};
  }
  auto wrote = file_->write_at(end_offset_, buffer_);
  if (wrote) wrote = file_->flush();
  if (!wrote) {
    return std::unexpected(
        cut_refused_record(record_start_, "writing a journal record failed: " + wrote.error().message()));
  }
  end_offset_ += buffer_.size();
  unsynced_ = true;
  if (!sync) {
    publish(end_offset_, last);
  } else {
    if (auto synced = run_sync(); !synced) {
      end_offset_ = record_start_;
      return std::unexpected(
          cut_refused_record(record_start_, "syncing the journal failed: " + synced.error().message()));
    }
    unsynced_ = false;
    last_sync_ = std::chrono::steady_clock::now();
    publish(end_offset_, last);
  }
  writing_ = false;
  if (backend_ != nullptr) backend_->record_written(buffer_.size());
  return {};
}

void JournalWriter::poison_on_exception(std::string_view context) {
  const std::string text = "a panic while " + std::string(context) + ": " + exception_text();
  const std::string message = "the journal is poisoned by " + text;
  base::emit_diagnostic({base::DiagnosticLevel::Error, "knotwarden::journal", message, {}});
  if (writing_) {
    (void)cut_refused_record(record_start_, text);
  } else {
    (void)poison_journal(text);
  }
}

graph::HookStatus JournalWriter::refused(PE e) {
  return std::unexpected(error::make_cause<PE>(std::move(e)));
}

graph::HookStatus JournalWriter::write_commit_record(const graph::ChangeSet& changes) {
  try {
    if (poisoned_) return refused(PE::Poisoned{*poisoned_});
    writing_ = false;
    buffer_.clear();
    const std::size_t start = begin_record_frame(buffer_);
    if (auto payload = append_commit_payload(buffer_, body_, changes, compress_); !payload) {
      return refused(std::move(payload.error()));
    }
    if (auto framed = seal_record_frame(buffer_, start, RecordType::kCommit, changes.commit_seq); !framed) {
      return refused(std::move(framed.error()));
    }
    auto wrote = write_journal_record(changes.commit_seq, changes.commit_seq);
    // The buffers are kept for the next commit, unless a large one grew them.
    if (buffer_.capacity() > kKeptBufferBytes) std::string().swap(buffer_);
    if (body_.capacity() > kKeptBufferBytes) std::string().swap(body_);
    if (!wrote) return refused(std::move(wrote.error()));
    last_commit_ = changes.commit_seq;
    return {};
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
    if (poisoned_) return refused(PE::Poisoned{*poisoned_});
    if (auto synced = run_sync(); !synced) {
      return refused(poison_journal("syncing the journal failed: " + synced.error().message()));
    }
    unsynced_ = false;
    last_sync_ = std::chrono::steady_clock::now();
    publish(end_offset_, last_commit_);
    return {};
  } catch (...) {
    poison_on_exception("syncing the journal");
    throw;
  }
}

}  // namespace knotwarden::persist
