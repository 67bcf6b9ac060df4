// The packed snapshot's reader: the file walked section by section and
// checked against its manifest, each segment's chunks decoded on the
// process's helper threads (the loader's job pool) while the calling thread
// inserts the elements decoded before them in file order, then the totals
// and the trailer checked. The writer is packed_snapshot.cpp, the manifest
// packed_manifest.cpp; the format is docs/formats/.

#include "knotwarden/persist/snapshot/packed_snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <limits>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/os/helper_threads.hpp"
#include "knotwarden/base/os/usable_cores.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/persist/snapshot/internal/packed_format.hpp"

namespace knotwarden::persist {

namespace {

using internal::corrupt;
using internal::definition_from_record;
using internal::fail;
using internal::kEdgeKind;
using internal::kMaxSection;
using internal::kPackMagic;
using internal::kVertexKind;
using internal::Manifest;
using internal::ManifestSegment;
using internal::parse_manifest;
using internal::PE;
using value::ShortString;

enum class JobState : std::uint8_t { kQueued, kRunning, kDone };

// The workers of one load: the process's helper threads, offered the
// pool's queue once a second job comes (so small work asks for none) and
// holding it until the pool ends. Jobs run in the order they come, each by
// `Run` on a helper, or on the calling thread when it waits for one that no
// helper took yet; while no helper has joined, a job runs on the calling
// thread as it is submitted. Few jobs wait at a time, so that their inputs
// never pile up. `Run` must not throw. A job's `state` is guarded by the
// pool; the rest of it belongs to the caller except while it runs.
template <typename Job, void (*Run)(Job&)>
class JobPool {
 public:
  explicit JobPool(unsigned threads) : wanted_(threads) {}
  ~JobPool() {
    {
      const std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (offer_) offer_->finish();
  }
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // The helpers it may ask for.
  unsigned threads() const { return wanted_; }

  void submit(Job& job) {
    if (submitted_++ > 0 && wanted_ > 0 && !offer_) {
      const base::os::HelperTask task{[](void* pool, std::size_t) noexcept { static_cast<JobPool*>(pool)->work(); },
                                      this};
      offer_.emplace(task, wanted_, base::os::OfferKind::kParks);
    }
    std::unique_lock lock(mu_);
    job.state = JobState::kQueued;
    if (joined_ == 0) {
      job.state = JobState::kRunning;
      lock.unlock();
      Run(job);
      lock.lock();
      job.state = JobState::kDone;
      return;
    }
    moved_.wait(lock, [&] { return queue_.size() < joined_ * 2; });
    queue_.push_back(&job);
    ++unfinished_;
    lock.unlock();
    wake_.notify_one();
  }

  // Waits until `job` is done; one no helper has taken yet runs here.
  void wait(Job& job) {
    std::unique_lock lock(mu_);
    if (job.state == JobState::kQueued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
      job.state = JobState::kRunning;
      lock.unlock();
      moved_.notify_all();
      Run(job);
      lock.lock();
      job.state = JobState::kDone;
      --unfinished_;
      return;
    }
    moved_.wait(lock, [&] { return job.state == JobState::kDone; });
  }

  void wait_all() {
    std::unique_lock lock(mu_);
    moved_.wait(lock, [&] { return unfinished_ == 0; });
  }

 private:
  // A helper's share: jobs from the queue until the pool ends. Joined
  // helpers stay counted until then, so a queued job always has one.
  void work() noexcept {
    std::unique_lock lock(mu_);
    ++joined_;
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Job* job = queue_.front();
      queue_.pop_front();
      job->state = JobState::kRunning;
      lock.unlock();
      moved_.notify_all();
      Run(*job);
      lock.lock();
      job->state = JobState::kDone;
      --unfinished_;
      moved_.notify_all();
    }
  }

  unsigned wanted_;
  std::size_t submitted_ = 0;  // the calling thread's, as is offer_
  std::optional<base::os::HelperOffer> offer_;
  std::mutex mu_;
  std::condition_variable wake_;   // a job waits, or the pool stops
  std::condition_variable moved_;  // a job was taken or finished
  std::deque<Job*> queue_;         // KW_GUARDED_BY(mu_)
  std::size_t joined_ = 0;         // KW_GUARDED_BY(mu_)
  std::size_t unfinished_ = 0;     // KW_GUARDED_BY(mu_)
  bool stop_ = false;              // KW_GUARDED_BY(mu_)
};

}  // namespace

// ---- Reading ----------------------------------------------------------------------

namespace {

// The file as the loader walks it, front to back: position, running
// checksum and the section rules.
class SectionReader {
 public:
  explicit SectionReader(TrackedReader& in) : in_(in) {}
  std::uint64_t position() const { return in_.position(); }
  std::uint32_t crc() const { return in_.crc(); }
  TrackedReader& tracked() { return in_; }

  PersistResult<std::string> bytes(std::uint64_t n, std::string_view name) {
    std::string out;
    KW_ASSIGN_OR_RETURN(std::optional<DecodeError> short_read, in_.read_exact_tracked(n, out, name));
    if (short_read) return corrupt("packed snapshot", short_read->offset, std::move(short_read->reason));
    return out;
  }
  PersistResult<std::uint32_t> u32(std::string_view name) {
    KW_ASSIGN_OR_RETURN(const std::string b, bytes(4, name));
    return load_u32(b.data());
  }
  // The header of a section of `kind`: (content offset, content length).
  PersistResult<std::pair<std::uint64_t, std::uint64_t>> section_header(std::uint8_t kind, std::uint64_t max,
                                                                        std::string_view name) {
    const std::uint64_t p = position();
    KW_ASSIGN_OR_RETURN(const std::string k, bytes(1, "section header"));
    if (static_cast<std::uint8_t>(k[0]) != kind) {
      return corrupt("packed snapshot", p,
                     "section kind " + std::to_string(static_cast<std::uint8_t>(k[0])) + " where the " +
                         std::string(name) + " (kind " + std::to_string(kind) + ") belongs");
    }
    KW_ASSIGN_OR_RETURN(const std::string len, bytes(8, "section header"));
    const std::uint64_t length = load_u64(len.data());
    if (length > max) {
      return corrupt("packed snapshot", p + 1,
                     std::string(name) + " section of " + std::to_string(length) + " bytes exceeds the limit of " +
                         std::to_string(max));
    }
    return std::pair{position(), length};
  }
  // A whole section: (content offset, content).
  PersistResult<std::pair<std::uint64_t, std::string>> section(std::uint8_t kind, std::uint64_t max,
                                                               std::string_view name) {
    KW_ASSIGN_OR_RETURN(const auto header, section_header(kind, max, name));
    KW_ASSIGN_OR_RETURN(std::string content, bytes(header.second, name));
    return std::pair{header.first, std::move(content)};
  }

 private:
  TrackedReader& in_;
};

// What a decoder thread works in while it decodes one chunk (the body
// decompressed, the ends to look up and their references), handed on to
// the next chunk decoded.
struct DecodeScratch {
  MappedVector<char> body;
  MappedVector<std::string_view> ends;
  MappedVector<graph::ElementRef> refs;
};

// Memory lent from chunk to chunk: a decoder thread takes what it needs as
// it starts a chunk, and it comes back when that chunk no longer needs it
// (the scratch when it is decoded, the records when they are inserted), so
// only the chunks at work hold any. All of it is mapped, so that nothing a
// decoder allocates stays in its malloc arena after the load.
template <typename T>
class LentPool {
 public:
  explicit LentPool(std::size_t most) : most_(most) {}
  T take() {
    const std::lock_guard hold(mu_);
    if (kept_.empty()) return {};
    T r = std::move(kept_.back());
    kept_.pop_back();
    return r;
  }
  void give(T&& r) {
    const std::lock_guard hold(mu_);
    if (kept_.size() < most_) kept_.push_back(std::move(r));
  }
  void clear() {
    const std::lock_guard hold(mu_);
    std::vector<T>().swap(kept_);
  }
  // Keeps nothing from now on, until reopen(): what comes back once the
  // last chunks are under way goes at once instead of waiting for the end.
  void close() {
    const std::lock_guard hold(mu_);
    most_ = 0;
    std::vector<T>().swap(kept_);
  }
  void reopen(std::size_t most) {
    const std::lock_guard hold(mu_);
    most_ = most;
  }

 private:
  std::size_t most_;
  std::mutex mu_;
  std::vector<T> kept_;  // KW_GUARDED_BY(mu_)
};

// A chunk's edges as the graph's bulk insert takes them.
using FreeIdEdges = MappedVector<graph::FreeIdEdge>;

struct DecodeRooms {
  explicit DecodeRooms(std::size_t most) : most(most), records(most), scratch(most), edges(most) {}
  std::size_t most;
  LentPool<ChunkRecords> records;
  LentPool<DecodeScratch> scratch;
  LentPool<FreeIdEdges> edges;
  void clear() {
    records.clear();
    scratch.clear();
    edges.clear();
  }
  void close() {
    records.close();
    scratch.close();
    edges.close();
  }
  void reopen() {
    records.reopen(most);
    scratch.reopen(most);
    edges.reopen(most);
  }
};

// What one chunk holds while it is decoded and waits to go in, beside the
// stored bytes: its body and its records; an edge's two ends looked up and
// the form the bulk insert takes. An edge chunk that does not check out
// goes in as records instead (EdgeInsertSink): a refused load or
// a graph of thousands of labels, not counted.
std::uint64_t decoded_bytes(const SegmentChunk& c, bool edges) {
  const std::uint64_t per_element =
      edges ? 2 * (sizeof(std::string_view) + sizeof(graph::ElementRef)) + sizeof(graph::FreeIdEdge)
            : sizeof(DecodedElement);
  return std::uint64_t{c.raw_length} + std::uint64_t{c.count} * per_element;
}

// The labels and number keys of a load's edges, numbered (from 1, as
// IdLessEdge takes them) as the decoder threads meet them. A snapshot has
// few: the room is taken once and never moves, so that the inserting thread
// reads the numbered ones while decoders number more after them. A chunk
// whose texts do not fit goes in as its records. Each segment of a load has
// one of these and most number nothing (every vertex segment, a load
// refused early), so the room is taken at the first text and holds only the
// strings made: a room of 8,192 made strings cost a small load more than
// decoding its chunks.
class EdgeTexts {
 public:
  static constexpr std::size_t kMost = 4096;
  EdgeTexts() = default;
  EdgeTexts(const EdgeTexts&) = delete;
  EdgeTexts& operator=(const EdgeTexts&) = delete;
  ~EdgeTexts() {
    labels_.release();
    keys_.release();
  }

  // The number of `text`, given it if it is new; 0 where the room is full.
  std::uint32_t label(std::string_view text) { return number(labels_, text); }
  std::uint32_t key(std::string_view text) { return number(keys_, text); }

  // Those numbered so far: every one a decoded chunk uses, once the chunk
  // was waited for.
  graph::IdLessEdgeTexts texts() const { return {labels_.numbered(), keys_.numbered()}; }

 private:
  struct Room {
    // Taken under mu_ before the first count that shows an entry, so a
    // reader that saw a count above 0 sees it.
    ShortString* items = nullptr;
    std::atomic<std::size_t> count{0};
    // Each text's number, by the text as `items` holds it (which never
    // moves): a chunk of a load of thousands of labels looks each of its
    // own up, and a scan of the room made such loads quadratic.
    std::unordered_map<std::string_view, std::uint32_t> numbers;  // KW_GUARDED_BY(mu_)
    std::span<const ShortString> numbered() const {
      const std::size_t n = count.load(std::memory_order_acquire);
      return n == 0 ? std::span<const ShortString>() : std::span<const ShortString>(items, n);
    }
    void release() {
      if (items == nullptr) return;
      std::destroy_n(items, count.load(std::memory_order_relaxed));
      std::allocator<ShortString>().deallocate(items, kMost);
      items = nullptr;
    }
  };

  std::uint32_t number(Room& room, std::string_view text) {
    const std::lock_guard hold(mu_);
    if (const auto found = room.numbers.find(text); found != room.numbers.end()) return found->second;
    const std::size_t n = room.count.load(std::memory_order_relaxed);
    if (n == kMost) return 0;
    if (room.items == nullptr) room.items = std::allocator<ShortString>().allocate(kMost);
    std::construct_at(room.items + n, text);
    const auto number = static_cast<std::uint32_t>(n + 1);
    try {
      room.numbers.emplace(room.items[n].view(), number);
    } catch (...) {
      std::destroy_at(room.items + n);
      throw;
    }
    room.count.store(n + 1, std::memory_order_release);
    return number;
  }

  std::mutex mu_;
  // Entries below a count are made once, under mu_, before the count that
  // shows them.
  Room labels_;
  Room keys_;
};

// One chunk on its way through a load: read on the calling thread, decoded
// (and its ends resolved, and the checks that need nothing beyond the chunk
// made) on a decoder thread, inserted on the calling thread.
struct ChunkJob {
  SegmentChunk chunk;
  bool edges = false;
  std::uint64_t depth = 0;
  // The vertices an edge chunk's ends are looked up among, taken once the
  // vertex segments are in: the decoder reads its own copy, never the
  // graph that the loading thread writes meanwhile.
  graph::TraversalGraph::VertexIdLookup ends;
  JobState state = JobState::kQueued;
  DecodeRooms* rooms = nullptr;
  std::vector<ShortString> table;  // the chunk's string table
  std::optional<Decoded<ChunkRecords>> records;
  // The first element whose id does not rise above the one before it in the
  // chunk, and the first one that is bad on its own (a repeated label, a
  // missing end) with the reason: npos when there is none.
  std::size_t order_break = std::string::npos;
  std::size_t bad_element = std::string::npos;
  std::string bad_reason;
  bool range_matches = false;
  // An edge chunk that checks out on its own, as the bulk insert takes it
  // (`converted`, by EdgeInsertSink): no records are made for it,
  // and what the inserting thread still checks of it is kept here.
  EdgeTexts* texts = nullptr;
  bool converted = false;
  FreeIdEdges free_edges;
  std::uint64_t free_edge_properties = 0;
};

bool ends_found(const DecodedElement& e) {
  return e.source_ref.slot != graph::kNoSlot && e.target_ref.slot != graph::kNoSlot;
}
bool ends_found(const graph::FreeIdEdge& e) {
  return e.edge.out.slot != graph::kNoSlot && e.edge.in.slot != graph::kNoSlot;
}
// A record and an edge in the insert's form keep their id and its number
// under the same names.
template <typename Element>
std::string_view element_id(const Element& e) {
  return e.id.view();
}
template <typename Element>
void note_id_number(Element& e) {
  const std::optional<std::uint64_t> n = graph::parse_sequence_number(e.id.view());
  e.id_is_number = n.has_value();
  e.id_number = n.value_or(0);
}

// The checks of a decoded chunk that need nothing beyond it, made on the
// decoder thread whichever form its elements took (an edge's ends already
// looked up): ids that do not rise, an id range off the chunk index, and
// the first element that is bad on its own. An edge id's number is worked
// out here too, once, for the insert.
template <typename Elements>
void check_chunk(ChunkJob& job, Elements& elements) {
  if (job.edges) {
    for (auto& e : elements) note_id_number(e);
  }
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (!(element_id(elements[i - 1]) < element_id(elements[i]))) {
      job.order_break = i;
      break;
    }
  }
  job.range_matches = !elements.empty() && element_id(elements.front()) == job.chunk.index->first &&
                      element_id(elements.back()) == job.chunk.index->last;
  for (std::size_t i = 0; i < elements.size() && job.bad_element == std::string::npos; ++i) {
    const auto& e = elements[i];
    if (job.edges) {
      if (!ends_found(e)) {
        job.bad_element = i;
        job.bad_reason = "edge '" + std::string(element_id(e)) + "' names a missing endpoint";
      }
      continue;
    }
    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, DecodedElement>) {
      for (std::size_t a = 1; a < e.labels.size() && job.bad_element == std::string::npos; ++a) {
        for (std::size_t b = 0; b < a; ++b) {
          if (e.labels[a] == e.labels[b]) {
            job.bad_element = i;
            job.bad_reason = "vertex '" + e.id.str() + "' repeats the label '" + e.labels[a].str() + "'";
            break;
          }
        }
      }
    }
  }
}

bool checks_out(const ChunkJob& job) {
  return job.order_break == std::string::npos && job.bad_element == std::string::npos && job.range_matches;
}

// An edge chunk's edges as the decode hands them over, in the form the
// bulk insert takes (about half what the chunk's records would hold, so
// that twice as many chunks decode ahead within the load's memory share):
// their labels and number keys get the load's numbers as they come. Where
// one finds no room (a load past EdgeTexts::kMost distinct labels or keys)
// the edges so far become records and the rest of the chunk is decoded as
// records, in the same pass; so does a chunk the checks find fault with,
// whose records then name the fault as a one-by-one load does. Without
// texts (none lent) every edge is a record from the start.
class EdgeInsertSink final : public EdgeSink {
 public:
  EdgeInsertSink(ChunkJob& job, MappedVector<std::string_view>& ends)
      : job_(job), ends_(ends), records_sink_(records_, true, &ends) {
    if (job.texts == nullptr) {
      take_records();
    } else if (job.rooms != nullptr) {
      edges_ = job.rooms->edges.take();
    }
  }
  EdgeInsertSink(const EdgeInsertSink&) = delete;
  EdgeInsertSink& operator=(const EdgeInsertSink&) = delete;
  // What was not handed on goes back to be lent again.
  ~EdgeInsertSink() {
    if (job_.rooms != nullptr) {
      if (job_.texts != nullptr && !edges_given_) {
        edges_.clear();
        job_.rooms->edges.give(std::move(edges_));
      }
      if (as_records_ && !records_given_) {
        records_.clear();
        job_.rooms->records.give(std::move(records_));
      }
    }
  }

  void begin(std::uint32_t count, const std::vector<ShortString>& table) override {
    table_ = &table;
    count_ = count;
    ends_.clear();
    if (as_records_) {
      records_sink_.begin(count, table);
      return;
    }
    edges_.clear();
    edges_.reserve(count);
    ends_.reserve(std::size_t{count} * 2);
    labels_.assign(table.size(), kUnset);
    keys_.assign(table.size(), kUnset);
  }

  void edge(std::string_view id, std::uint64_t label, std::string_view source, std::string_view target,
            const OnlyNumber* only, value::PropertyMap&& properties) override {
    if (!as_records_) {
      const std::uint32_t label_number = label > 0 ? numbered(labels_, label - 1, true) : 0;
      const bool label_fits = label == 0 || label_number != 0;
      const std::uint32_t key_number = label_fits && only != nullptr ? numbered(keys_, only->key, false) : 0;
      if (!label_fits || (only != nullptr && key_number == 0)) {
        to_records();
      } else {
        graph::FreeIdEdge& f = edges_.emplace_back();
        f.id = ShortString(id);
        f.edge.label = label_number;
        ends_.push_back(source);
        ends_.push_back(target);
        if (only != nullptr) {
          f.edge.number_key = static_cast<std::uint16_t>(key_number);
          f.edge.number_kind = only->number.kind;
          f.edge.number_bits = only->number.bits;
          ++properties_;
        } else {
          properties_ += properties.size();
          f.edge.properties = std::move(properties);
        }
        return;
      }
    }
    records_sink_.edge(id, label, source, target, only, std::move(properties));
  }

  bool as_records() const { return as_records_; }
  FreeIdEdges& edges() { return edges_; }
  // The edges, handed on in the insert's form.
  FreeIdEdges take_edges() {
    edges_given_ = true;
    return std::move(edges_);
  }
  std::uint64_t properties() const { return properties_; }

  // The edges so far as records, in order, with what the decoder thread
  // worked out of them (their ends, their ids' numbers) kept.
  void to_records() {
    take_records();
    records_sink_.begin(count_, *table_);
    const auto places = [](const std::vector<std::uint32_t>& numbers) {
      std::vector<std::uint32_t> at(EdgeTexts::kMost + 1, DecodedElement::kNoText);
      for (std::size_t k = 0; k < numbers.size(); ++k) {
        if (numbers[k] != kUnset && numbers[k] != 0) at[numbers[k]] = static_cast<std::uint32_t>(k);
      }
      return at;
    };
    const std::vector<std::uint32_t> label_at = places(labels_);
    const std::vector<std::uint32_t> key_at = places(keys_);
    for (graph::FreeIdEdge& f : edges_) {
      DecodedElement& e = records_.emplace_back();
      e.id = std::move(f.id);
      if (f.edge.label != 0) {
        e.has_label = true;
        e.label_text = label_at[f.edge.label];
      }
      if (f.edge.number_key != 0) {
        e.number_key = key_at[f.edge.number_key];
        e.number_kind = f.edge.number_kind;
        e.number_bits = f.edge.number_bits;
      } else {
        e.properties = std::move(f.edge.properties);
      }
      e.source_ref = f.edge.out;
      e.target_ref = f.edge.in;
      e.id_is_number = f.id_is_number;
      e.id_number = f.id_number;
    }
    edges_.clear();
    properties_ = 0;
  }

  // The records, handed on (to_records first, or decoded as records).
  ChunkRecords take_decoded_records() {
    records_given_ = true;
    return std::move(records_);
  }

 private:
  static constexpr std::uint32_t kUnset = ~std::uint32_t{0};

  void take_records() {
    if (as_records_) return;
    as_records_ = true;
    if (job_.rooms != nullptr) records_ = job_.rooms->records.take();
    records_.clear();
  }

  // The load's number of the chunk's string `at`, numbered at its first use.
  std::uint32_t numbered(std::vector<std::uint32_t>& seen, std::uint64_t at, bool label) {
    if (seen[at] == kUnset) {
      const std::string_view text = (*table_)[at].view();
      seen[at] = label ? job_.texts->label(text) : job_.texts->key(text);
    }
    return seen[at] <= std::numeric_limits<std::uint16_t>::max() ? seen[at] : 0;
  }

  ChunkJob& job_;
  MappedVector<std::string_view>& ends_;
  FreeIdEdges edges_;
  bool edges_given_ = false;
  ChunkRecords records_;
  bool records_given_ = false;
  EdgeRecordSink records_sink_;
  const std::vector<ShortString>* table_ = nullptr;
  std::uint32_t count_ = 0;
  bool as_records_ = false;
  // The load's number of each string of the chunk's table that is used.
  std::vector<std::uint32_t> labels_;
  std::vector<std::uint32_t> keys_;
  std::uint64_t properties_ = 0;
};

// Everything the load needs of one decoded chunk beyond the bytes
// themselves; a throw becomes "a decoder thread panicked".
void run_chunk_job(ChunkJob& job) {
  try {
    DecodeScratch scratch;
    if (job.rooms != nullptr) scratch = job.rooms->scratch.take();
    ChunkRoom room;
    room.body = std::move(scratch.body);
    room.ends = std::move(scratch.ends);
    // The ends are views into the body and the stored bytes: looked up
    // before the body goes back.
    const auto done = [&] {
      job.table = std::move(room.table);
      scratch.body = std::move(room.body);
      scratch.ends = std::move(room.ends);
      if (job.rooms != nullptr) job.rooms->scratch.give(std::move(scratch));
    };
    if (!job.edges) {
      if (job.rooms != nullptr) room.records = job.rooms->records.take();
      job.records.emplace(decode_segment_chunk(job.chunk, false, job.depth, true, &room));
      done();
      if (*job.records) check_chunk(job, **job.records);
      return;
    }
    EdgeInsertSink sink(job, room.ends);
    const Decoded<void> read = decode_edge_chunk(job.chunk, job.depth, true, room, sink);
    if (!read) {
      job.records.emplace(std::unexpected(read.error()));
      done();
      return;
    }
    MappedVector<graph::ElementRef>& refs = scratch.refs;
    refs.resize(room.ends.size());
    job.ends.find(room.ends, refs);
    if (!sink.as_records()) {
      FreeIdEdges& edges = sink.edges();
      for (std::size_t i = 0; i < edges.size(); ++i) {
        edges[i].edge.out = refs[2 * i];
        edges[i].edge.in = refs[2 * i + 1];
      }
      check_chunk(job, edges);
      if (checks_out(job)) {
        job.free_edges = sink.take_edges();
        job.free_edge_properties = sink.properties();
        job.converted = true;
        done();
        return;
      }
      // The inserting thread names the fault from the records.
      sink.to_records();
      job.records.emplace(sink.take_decoded_records());
      done();
      return;
    }
    job.records.emplace(sink.take_decoded_records());
    ChunkRecords& records = **job.records;
    for (std::size_t i = 0; i < records.size() && 2 * i + 1 < refs.size(); ++i) {
      records[i].source_ref = refs[2 * i];
      records[i].target_ref = refs[2 * i + 1];
    }
    done();
    check_chunk(job, records);
  } catch (...) {
    job.records.emplace(std::unexpected(DecodeError{"a decoder thread panicked", std::nullopt, 0}));
  }
}

// The decoder threads of one load: chunks go in in file order and are
// waited for in that order, so that the calling thread inserts one chunk
// while the threads decode those after it.
using DecoderPool = JobPool<ChunkJob, run_chunk_job>;

unsigned decoder_threads(const ReadOptions& o) {
  const unsigned cpus = o.workers != 0 ? o.workers : base::os::usable_cores();
  return std::max(cpus, 1u);
}

std::string segment_label(const ManifestSegment& s, std::size_t p) {
  return std::string(s.kind == kVertexKind ? "vertex segment " : "edge segment ") + std::to_string(p) + " (" +
         s.path + ")";
}

}  // namespace

namespace {

// The room reserved for the elements a manifest announces, and the threads
// backing its pages ahead of the inserts.
struct BackedRooms {
  std::uint64_t vertices = 0;
  graph::TraversalGraph::BackedVertexRoom vertex_pages;
  std::uint64_t edges = 0;
  base::os::PagesAhead edge_pages;
  void reset() {
    vertex_pages.reset();
    edge_pages.reset();
  }
};

// Feeds the chunks of one segment through the decoder pool and inserts
// their elements in file order, checking ids, labels and endpoints. At most
// a window of chunks is in flight: enough to keep the decoders busy while
// this thread inserts, little enough not to hold a segment.
class SegmentLoader {
 public:
  // The rooms back the tables' room for the elements the manifest
  // announced, and are dropped before more go in.
  // `decoded_budget`: the most the chunks in flight may hold decoded
  // (decoded_bytes), one chunk at least.
  SegmentLoader(graph::TraversalGraph& target, const ReadOptions& options, DecoderPool& pool, bool edges,
                std::string label, std::optional<std::string>& previous, BackedRooms& backed, DecodeRooms& rooms,
                std::uint64_t decoded_budget)
      : target_(target),
        options_(options),
        pool_(pool),
        edges_(edges),
        label_(std::move(label)),
        previous_(previous),
        window_(std::max<std::size_t>(pool.threads(), 1) * 2),
        backed_(backed),
        rooms_(rooms),
        ends_(edges ? target.vertex_id_lookup() : graph::TraversalGraph::VertexIdLookup()),
        decoded_budget_(decoded_budget) {
    rooms_.reopen();
  }

  // Chunks still in flight (after an error) are waited for, since their
  // decoders read the graph and the jobs.
  ~SegmentLoader() {
    for (auto& job : in_flight_) pool_.wait(*job);
  }
  SegmentLoader(const SegmentLoader&) = delete;
  SegmentLoader& operator=(const SegmentLoader&) = delete;

  PersistResult<void> take(SegmentChunk& c) {
    const std::uint64_t decoded = decoded_bytes(c, edges_);
    while (!in_flight_.empty() && (in_flight_.size() >= window_ || in_flight_bytes_ >= (std::uint64_t{64} << 20) ||
                                   in_flight_decoded_ + decoded > decoded_budget_)) {
      KW_TRY(insert_oldest());
    }
    in_flight_decoded_ += decoded;
    auto job = std::make_unique<ChunkJob>();
    job->chunk = std::move(c);
    job->edges = edges_;
    job->depth = options_.max_value_depth;
    if (edges_) {
      job->ends = ends_;
      job->texts = &texts_;
    }
    job->rooms = &rooms_;
    in_flight_bytes_ += job->chunk.stored.size();
    pool_.submit(*job);
    in_flight_.push_back(std::move(job));
    return {};
  }

  // After the segment's last chunk: what the chunks give back is freed
  // as they go in, not kept for chunks that will not come.
  PersistResult<void> flush() {
    rooms_.close();
    while (!in_flight_.empty()) KW_TRY(insert_oldest());
    return {};
  }

  std::uint64_t inserted() const { return inserted_; }
  std::uint64_t properties() const { return properties_; }

 private:
  PersistResult<void> insert_oldest() {
    ChunkJob& job = *in_flight_.front();
    pool_.wait(job);
    if (job.converted) return insert_converted();
    PersistResult<void> done = insert(job);
    if (done) {
      ChunkRecords& records = **job.records;
      records.clear();
      rooms_.records.give(std::move(records));
    }
    in_flight_bytes_ -= job.chunk.stored.size();
    in_flight_decoded_ -= decoded_bytes(job.chunk, edges_);
    in_flight_.pop_front();
    return done;
  }

  // The converted edge chunks at the front of the window, half of those
  // in flight at most (the others decode meanwhile), go in as one bulk
  // insert: a chunk alone is too short a run for the insert's threads to
  // pay for themselves. Each is checked as insert() checks it, and those
  // before the first that fails go in before its error is answered.
  PersistResult<void> insert_converted() {
    const std::size_t most = std::max<std::size_t>(1, in_flight_.size() / 2);
    std::size_t taken = 0;
    std::uint64_t edges = 0;
    PersistResult<void> failed;
    for (; taken < std::min(most, in_flight_.size()); ++taken) {
      ChunkJob& job = *in_flight_[taken];
      if (taken > 0) pool_.wait(job);
      if (!job.converted) break;
      const FreeIdEdges& e = job.free_edges;
      const std::uint64_t at = job.chunk.offset;
      if (!e.empty() && previous_ && !(std::string_view(*previous_) < e.front().id.view())) {
        failed = corrupt(label_, at, "element ids out of order at '" + e.front().id.str() + "'");
        break;
      }
      if (!e.empty()) previous_ = e.back().id.str();
      edges += e.size();
    }
    if (target_.live_edge_count() + edges > backed_.edges) backed_.edge_pages.reset();
    runs_.clear();
    for (std::size_t k = 0; k < taken; ++k) runs_.push_back(std::span<graph::FreeIdEdge>(in_flight_[k]->free_edges));
    target_.add_edge_records_with_free_ids(runs_, texts_.texts(), options_.workers);
    for (std::size_t k = 0; k < taken; ++k) {
      ChunkJob& job = *in_flight_.front();
      inserted_ += job.free_edges.size();
      properties_ += job.free_edge_properties;
      job.free_edges.clear();
      rooms_.edges.give(std::move(job.free_edges));
      in_flight_bytes_ -= job.chunk.stored.size();
      in_flight_decoded_ -= decoded_bytes(job.chunk, edges_);
      in_flight_.pop_front();
    }
    return failed;
  }

  PersistResult<void> insert(ChunkJob& job) {
    if (!*job.records) return fail(to_persist_error(job.records->error(), label_));
    ChunkRecords& records = **job.records;
    const std::uint64_t at = job.chunk.offset;
    if (!records.empty() && previous_ && !(std::string_view(*previous_) < records.front().id.view())) {
      return corrupt(label_, at, "element ids out of order at '" + records.front().id.str() + "'");
    }
    if (job.order_break != std::string::npos) {
      return corrupt(label_, at, "element ids out of order at '" + records[job.order_break].id.str() + "'");
    }
    if (!records.empty()) previous_ = records.back().id.str();
    if (!job.range_matches) return corrupt(label_, at, "chunk id range differs from the manifest's chunk index");
    if (job.bad_element != std::string::npos) return corrupt(label_, at, job.bad_reason);
    if (edges_ && target_.live_edge_count() + records.size() > backed_.edges) {
      // More edges than the manifest announced: the table may grow.
      backed_.edge_pages.reset();
    }
    if (!edges_ && target_.live_vertex_count() + records.size() > backed_.vertices) backed_.vertex_pages.reset();
    // A few records ahead, their lines (written on a decoder's core) and
    // what an edge add reads of its ends (the liveness of each) start
    // their way here, so that the adds do not wait for one after another.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i + kAhead < records.size()) {
        const DecodedElement& next = records[i + kAhead];
        const char* const at = reinterpret_cast<const char*>(&next);
        for (std::size_t line = 0; line < sizeof(DecodedElement); line += 64) base::prefetch_for_read(at + line);
        if (edges_) {
          target_.prefetch_vertex_live(next.source_ref);
          target_.prefetch_vertex_live(next.target_ref);
        }
      }
      DecodedElement& e = records[i];
      const bool has_number = e.number_key != DecodedElement::kNoText;
      properties_ += e.properties.size() + (has_number ? 1 : 0);
      if (!edges_) {
        // The ids of a kind rise strictly through the file (checked above)
        // and the graph was empty: no vertex can have this one yet.
        target_.add_vertex_record_with_free_id(e.id.view(), std::move(e.labels), std::move(e.properties));
      } else {
        std::optional<ShortString> edge_label;
        if (e.has_label) edge_label = job.table[e.label_text];
        const graph::EdgeNumber number =
            has_number ? graph::EdgeNumber{&job.table[e.number_key], value::Number{e.number_kind, e.number_bits}}
                       : graph::EdgeNumber{};
        target_.add_edge_record_with_free_id(std::move(e.id), std::move(edge_label), std::move(e.properties),
                                             e.source_ref, e.target_ref,
                                             e.id_is_number ? std::optional<std::uint64_t>(e.id_number) : std::nullopt,
                                             number);
      }
    }
    inserted_ += records.size();
    return {};
  }

  graph::TraversalGraph& target_;
  const ReadOptions& options_;
  DecoderPool& pool_;
  bool edges_;
  std::string label_;
  std::optional<std::string>& previous_;
  std::size_t window_;
  BackedRooms& backed_;
  DecodeRooms& rooms_;
  // Taken as the segment starts: the segments before it are inserted.
  const graph::TraversalGraph::VertexIdLookup ends_;
  EdgeTexts texts_;
  std::vector<std::span<graph::FreeIdEdge>> runs_;
  std::deque<std::unique_ptr<ChunkJob>> in_flight_;
  std::uint64_t in_flight_bytes_ = 0;
  std::uint64_t decoded_budget_;
  std::uint64_t in_flight_decoded_ = 0;
  std::uint64_t inserted_ = 0;
  std::uint64_t properties_ = 0;
};

// The loader over a byte source of `size` bytes (bounds reservations).
PersistResult<void> load_packed_stream(SnapshotByteSource& source, std::uint64_t size, const ReadOptions& options,
                                       graph::TraversalGraph& target, std::vector<DefinitionRecord>* definitions) {
  if (target.live_vertex_count() != 0 || target.live_edge_count() != 0) {
    return fail(PE(error::GraphError::Unsupported{"loading a snapshot into a storage that holds elements"}));
  }
  TrackedReader tracked(source);
  SectionReader in(tracked);
  KW_ASSIGN_OR_RETURN(const std::string magic, in.bytes(8, "header"));
  if (magic != kPackMagic) return corrupt("packed snapshot", 0, "not a packed snapshot (bad magic)");
  KW_ASSIGN_OR_RETURN(const std::uint32_t version, in.u32("header"));
  if (version != kFormatVersion) return fail(PE::UnsupportedVersion{"packed snapshot", version, kFormatVersion});
  KW_ASSIGN_OR_RETURN(const std::uint32_t sections, in.u32("header"));
  KW_ASSIGN_OR_RETURN(const auto manifest_section, in.section(1, kMaxSection, "manifest"));
  auto parsed = parse_manifest(manifest_section.second);
  if (!parsed) return fail(to_persist_error(parsed.error(), "manifest"));
  const Manifest& m = *parsed;
  if (sections != m.f.segments.size() + 2) {
    return corrupt("packed snapshot", 12,
                   std::to_string(sections) + " sections, but the manifest lists " + std::to_string(m.f.segments.size()) +
                       " segments");
  }
  if (options.memory_limit) {
    const std::uint64_t needed = m.f.memory_estimate > UINT64_MAX - options.room_above_estimate
                                     ? UINT64_MAX
                                     : m.f.memory_estimate + options.room_above_estimate;
    if (*options.memory_limit < needed) return fail(PE::MemoryBudget{needed, *options.memory_limit, {}});
  }
  KW_ASSIGN_OR_RETURN(const auto schema, in.section(2, kMaxSection, "schema.json"));
  if (schema.second.size() != m.f.schema_length || base::crc32c(schema.second) != m.f.schema_crc) {
    return corrupt("schema.json", schema.first, "length or checksum differs from the manifest");
  }
  if (!base::is_valid_utf8(schema.second)) return corrupt("schema.json", schema.first, "not UTF-8");
  auto parsed_schema = graph::schema::parse_schema_text(schema.second);
  if (!parsed_schema) {
    return corrupt("schema.json", schema.first, "invalid schema: " + parsed_schema.error().message());
  }
  // Installing the schema commits a unit at the load's own time; the
  // graph keeps the commit and the time its snapshot records.
  const std::uint64_t commit_before_schema = target.last_commit_seq();
  const std::int64_t time_before_schema = target.last_commit_time();
  if (!parsed_schema->is_empty()) {
    Status installed = target.with_write_unit(
        [&](graph::TraversalGraph& g) -> Status { return g.replace_schema(std::move(*parsed_schema)); });
    if (!installed) return corrupt("schema.json", schema.first, "invalid schema: " + installed.error()->message());
  }
  if (definitions != nullptr) *definitions = m.f.definitions;

  std::uint64_t vertex_props = 0;
  std::uint64_t edge_props = 0;
  std::optional<std::string> previous[2];
  std::uint64_t reserve_vertices = 0;
  std::uint64_t reserve_edges = 0;
  // Reservations are bounded by what the file could hold: an element takes
  // at least 3 bytes.
  const std::uint64_t most = size / 3;
  for (const ManifestSegment& s : m.f.segments) {
    (s.kind == kVertexKind ? reserve_vertices : reserve_edges) += s.count;
  }
  // The tables the load fills front to back have their pages faulted in on
  // threads of their own ahead of the inserts.
  BackedRooms backed;
  backed.vertices = std::min(reserve_vertices, most);
  backed.vertex_pages = target.reserve_vertices_backed(static_cast<std::size_t>(backed.vertices));
  backed.edges = std::min(reserve_edges, most);
  backed.edge_pages = target.reserve_edges_backed(static_cast<std::size_t>(backed.edges));
  const SnapshotReadContext context{m.f.lineage, m.f.segments, m.f.chunks};
  // Edge segments follow the vertex segments they need: each segment is
  // inserted whole before the next one's chunks are decoded, so decoders
  // resolving edge ends read vertex tables that no longer change.
  // One worker asked, or segments of one chunk each, are decoded here:
  // threads only pay for themselves beside other chunks, and a chunk only
  // ever has those of its own segment beside it.
  std::vector<std::size_t> segment_chunks(m.f.segments.size(), 0);
  for (const ChunkIndexEntry& e : m.f.chunks) {
    if (e.segment < segment_chunks.size()) ++segment_chunks[e.segment];
  }
  const std::size_t widest = segment_chunks.empty() ? 0 : *std::max_element(segment_chunks.begin(), segment_chunks.end());
  const std::size_t threads = decoder_threads(options);
  // Declared first: the rooms outlive the threads that take them.
  DecodeRooms rooms(std::max<std::size_t>(std::min(threads, widest), 1) * 2);
  DecoderPool pool(threads <= 1 || widest <= 1 ? 0 : static_cast<unsigned>(std::min(threads, widest)));
  // The chunks decoded ahead of the inserts hold memory beside the graph
  // as it fills, the most near its end: held to what the graph will take.
  // An edge waits in about the room it takes once in, so chunks ahead stand
  // in for the graph still to come and a load peaks near the graph's size
  // (a manifest's estimate too high only lets more chunks through).
  const std::uint64_t decoded_budget = m.f.memory_estimate;
  for (std::size_t p = 0; p < m.f.segments.size(); ++p) {
    const ManifestSegment& s = m.f.segments[p];
    if (s.kind > kEdgeKind) {
      std::string name;
      write_str(name, s.path);
      const std::uint64_t limit = s.length > UINT64_MAX - name.size() ? UINT64_MAX : s.length + name.size();
      KW_ASSIGN_OR_RETURN(const auto extra, in.section_header(5, limit, "named extra file"));
      if (extra.second < name.size()) {
        return corrupt("packed snapshot", extra.first,
                       "the named extra file does not carry the name " + s.path + " of its manifest row");
      }
      KW_ASSIGN_OR_RETURN(const std::string carried, in.bytes(name.size(), "named extra file"));
      if (carried != name) {
        return corrupt("packed snapshot", extra.first,
                       "the named extra file does not carry the name " + s.path + " of its manifest row");
      }
      // Its content is summed as it goes by, never held.
      std::uint32_t crc = 0;
      std::string piece;
      for (std::uint64_t left = extra.second - name.size(); left > 0;) {
        const std::uint64_t step = std::min<std::uint64_t>(left, 65536);
        KW_ASSIGN_OR_RETURN(piece, in.bytes(step, "named extra file"));
        crc = base::crc32c_extend(crc, piece);
        left -= step;
      }
      if (extra.second - name.size() != s.length || crc != s.crc) {
        return corrupt("packed snapshot", extra.first,
                       "the named extra file " + s.path + ": length or checksum differs from the manifest");
      }
      continue;
    }
    const bool edges = s.kind == kEdgeKind;
    KW_ASSIGN_OR_RETURN(const auto section,
                        in.section_header(edges ? 4 : 3, s.length, edges ? "edge segment" : "vertex segment"));
    const std::string label = segment_label(s, p);
    if (section.second != s.length) return corrupt(label, 0, "segment length or checksum differs from the manifest");
    // The vertices are in once the edges begin.
    if (edges) backed.vertex_pages.reset();
    SegmentLoader loader(target, options, pool, edges, label, previous[edges ? 1 : 0], backed, rooms, decoded_budget);
    KW_TRY(read_segment_file(context, static_cast<std::uint32_t>(p), in.tracked(), label,
                             [&](SegmentChunk& c) { return loader.take(c); }, options.memory_limit));
    KW_TRY(loader.flush());
    (edges ? edge_props : vertex_props) += loader.properties();
    const ChunkIndexEntry* first = nullptr;
    const ChunkIndexEntry* last = nullptr;
    for (const ChunkIndexEntry& e : m.f.chunks) {
      if (e.segment != p) continue;
      if (first == nullptr) first = &e;
      last = &e;
    }
    if (loader.inserted() != s.count || first == nullptr || first->first != s.first || last->last != s.last) {
      return corrupt(label, 0, "element count or id range differs from the manifest");
    }
  }
  backed.reset();
  // The rooms go before the graph packs its adjacency, the peak of a load.
  rooms.clear();
  if (target.live_vertex_count() != m.f.vertex_count || target.live_edge_count() != m.f.edge_count ||
      vertex_props != m.f.vertex_props || edge_props != m.f.edge_props) {
    return corrupt("manifest", 96, "element or property counts differ from the segments");
  }
  const std::uint32_t crc = in.crc();
  const std::uint64_t trailer_at = in.position();
  KW_ASSIGN_OR_RETURN(const std::uint32_t trailer, in.u32("trailer"));
  if (trailer != crc) return corrupt("packed snapshot", trailer_at, "trailer checksum mismatch");

  for (const DefinitionRecord& r : m.f.definitions) {
    auto d = definition_from_record(r, options.max_value_depth);
    if (!d) {
      return corrupt("manifest", 0,
                     "the definition '" + r.name + "' (" + error::definition_kind_text(r.kind) + "): " + d.error());
    }
    if (std::optional<std::string> clash = graph::loaded_rule_conflict(target.definition_catalog(), *d)) {
      return corrupt("manifest", 0, "the definition '" + r.name + "' (" + error::definition_kind_text(r.kind) +
                                        "): " + *clash);
    }
    target.insert_loaded_definition(std::move(*d));
  }
  target.finish_bulk_load();
  // Stored values come plain; the rules compress them again, each against
  // a dictionary sampled from the loaded values.
  target.rebuild_compression_catalog();
  target.set_lineage_id(m.f.lineage);
  target.set_last_commit(std::max(commit_before_schema, m.f.commit_seq), std::max(time_before_schema, m.f.last_commit_at));
  if (m.f.vertex_sequence > target.vertex_sequence() || m.f.edge_sequence > target.edge_sequence()) {
    target.set_vertex_sequence(std::max(target.vertex_sequence(), m.f.vertex_sequence));
    target.set_edge_sequence(std::max(target.edge_sequence(), m.f.edge_sequence));
  }
  return {};
}

}  // namespace

PersistResult<ManifestListing> read_snapshot_manifest(std::string_view bytes) {
  auto parsed = parse_manifest(bytes);
  if (!parsed) return fail(to_persist_error(parsed.error(), "manifest"));
  return ManifestListing{parsed->f.name,          parsed->f.commit_seq,    parsed->f.vertex_count,
                         parsed->f.edge_count,    parsed->f.segments.size(), parsed->f.chunks.size(),
                         parsed->f.definitions.size()};
}

PersistResult<void> load_packed_snapshot(std::string_view file, const ReadOptions& options,
                                         graph::TraversalGraph& target, std::vector<DefinitionRecord>* definitions) {
  StringByteSource source(file);
  return load_packed_stream(source, file.size(), options, target, definitions);
}

PersistResult<graph::TraversalGraph> load_packed_snapshot_file(FileSystem& fs, const std::string& path,
                                                               const ReadOptions& options) {
  auto opened = fs.open_for_reading(path);
  if (!opened) return fail(PE::Io{kOpeningSnapshot, std::move(opened.error())});
  const FileHandle f = *opened;
  auto size = fs.size(f);
  if (!size) {
    (void)fs.close(f);
    return fail(PE::Io{"reading the snapshot", std::move(size.error())});
  }
  graph::TraversalGraph g;
  FileByteSource source(fs, f, *size);
  PersistResult<void> loaded = load_packed_stream(source, *size, options, g, nullptr);
  (void)fs.close(f);
  if (!loaded) return fail(std::move(loaded.error()));
  return g;
}

}  // namespace knotwarden::persist
