// Reading journals back. WalReader takes the records of one segment file in
// order (a store's scans use it directly); read_journal_records replays an
// ordered list of journal files onto a graph up to a RecoveryTarget,
// checking each file's header, lineage and commit numbering, and answers a
// RecoveryReport. A damaged record is never skipped: the first damage ends
// the replay. Only an incomplete record at the very end of the last
// journal is accepted, as its torn tail (docs/formats/journal.md says how
// a torn write is told from damage).
//
// Single-threaded: the caller holds the graph exclusively for the replay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"

namespace knotwarden::persist {

class WalReader {
 public:
  // The header read and checked; errors are located at "journal {n}".
  static PersistResult<WalReader> open(std::unique_ptr<JournalSource> file, std::uint64_t journal,
                                       std::uint64_t max_value_depth);

  // The next record, nothing once finished (clean end, torn tail, damage).
  PersistResult<std::optional<JournalRecord>> next();

  // In the last segment of a journal a record that was being written when
  // the writer stopped may be left damaged rather than cut short: damage
  // that no valid frame follows and that is not one changed byte of an
  // otherwise whole frame then ends the segment as its torn tail.
  void set_last_segment(bool last) { last_segment_ = last; }

  // Commit records checked by their frame and payload checksums only, their
  // changes not decoded (an empty CommitEntry): enough for a reader that
  // copies records rather than applies them.
  void set_frames_only(bool frames_only) { frames_only_ = frames_only; }

  // The reader's memory budget: a commit whose body declares more bytes
  // decompressed than it is refused (MemoryBudget) before any is allocated.
  void set_memory_limit(std::optional<std::uint64_t> limit) { memory_limit_ = limit; }

  const JournalHeader& header() const { return header_; }
  const std::optional<TornTail>& torn_tail() const { return torn_tail_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t journal() const { return journal_; }
  bool finished() const { return finished_; }

 private:
  WalReader(std::unique_ptr<JournalSource> file, JournalHeader header, std::uint64_t journal,
            std::uint64_t max_value_depth)
      : file_(std::move(file)), header_(header), journal_(journal), max_value_depth_(max_value_depth) {}

  error::PersistError damage(std::uint64_t offset, std::string reason);
  // Damage of the frame at the current offset that a torn write can explain.
  PersistResult<std::optional<JournalRecord>> frame_damage(std::uint64_t offset, std::string reason);
  FsResult<bool> valid_frame_after(std::uint64_t offset);
  FsResult<std::uint64_t> file_size();

  std::unique_ptr<JournalSource> file_;
  JournalHeader header_;
  std::uint64_t journal_ = 0;
  std::uint64_t max_value_depth_ = 128;
  std::uint64_t offset_ = kJournalHeaderBytes;
  std::optional<TornTail> torn_tail_;
  bool finished_ = false;
  bool last_segment_ = false;
  bool frames_only_ = false;
  std::optional<std::uint64_t> memory_limit_;
  std::string buffer_;
};

PersistResult<WalReader> open_journal_file(std::unique_ptr<JournalSource> file, std::uint64_t journal,
                                           std::uint64_t max_value_depth);
inline PersistResult<std::optional<JournalRecord>> read_wal_record(WalReader& r) { return r.next(); }

struct RecoveryTarget {
  struct Latest {};
  struct CommitSeq {
    std::uint64_t n = 0;
  };
  struct Time {
    std::int64_t micros = 0;
  };
  struct Mark {
    std::string name;
  };
  std::variant<Latest, CommitSeq, Time, Mark> v;
};
// "latest", "commit 7", "time 2023-11-14T22:13:20.000001Z", "mark name".
std::string recovery_target_text(const RecoveryTarget& t);

struct LineageEntry {
  U128 lineage_id = 0;
  std::uint64_t branch_point = 0;
  std::uint64_t extra = 0;
};

struct RecoveryReport {
  std::optional<TornTail> torn_tail;
  std::vector<graph::MarkRecord> marks;
  std::uint64_t snapshot_commit_seq = 0;
  std::uint64_t commit_seq = 0;
  std::int64_t last_commit_time = 0;
  std::uint64_t commits_replayed = 0;
  bool reached_end = true;
};

struct ReplayOptions {
  std::uint64_t max_value_depth = 128;
  std::optional<std::uint64_t> memory_limit;
  std::vector<LineageEntry> lineages;
  bool check_before_images = false;
};

// `journals` are consumed (each closed when its turn is over). Commits
// applied before an error stay in the graph.
PersistResult<RecoveryReport> read_journal_records(graph::TraversalGraph& g, bool state_loaded,
                                                   std::vector<std::unique_ptr<JournalSource>> journals,
                                                   const RecoveryTarget& target, const ReplayOptions& options);

}  // namespace knotwarden::persist
