#include "knotwarden/io/graphson/graphson_line_ahead.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/io/labels.hpp"

namespace knotwarden::io::internal {

namespace {

// A region without a line feed reads on to one, but for a line longer than
// this, which it leaves cut (the reader scans that one itself).
constexpr std::size_t kMaxLineTail = std::size_t{64} << 20;
constexpr std::size_t kTailStep = std::size_t{64} << 10;

}  // namespace

GraphSONLineAhead::GraphSONLineAhead(ByteSource& source, std::uint64_t base, std::string_view read,
                                     const Options& options)
    : source_(source),
      options_(options),
      read_pos_(base),
      // The reader's bytes are copied before it reuses its buffer.
      carry_(read),
      next_base_(base) {
  options_.region_bytes = std::max<std::size_t>(options_.region_bytes, 1);
  workers_.start(
      options_.threads, [this](Region& r) { scan_or_leave(r); }, [this] { filler_.more_ahead(); });
  // A region scanned holds about half as much again as its bytes: one
  // each for the workers and two more keep them busy. The reads of the
  // input, a good part of the reader's time, go on while it reads the lines
  // before them.
  filler_.start(
      2, true, base,
      [this](Region& r) { return fill(r); }, [this](Region* r) { workers_.hand(r); });
}

GraphSONLineAhead::~GraphSONLineAhead() { filler_.stop(); }

void GraphSONLineAhead::scan_or_leave(Region& r) const {
  try {
    scan(r);
  } catch (...) {
    r.lines.clear();  // out of memory: the reader scans these lines itself
    r.edges.reset();
  }
}

namespace {

// The region's own numbers of the labels its edges name, in the order they
// first appear.
class AheadLabels {
 public:
  explicit AheadLabels(AheadNames& names) : names_(names) {}
  std::uint32_t number(std::string_view text) {
    // The edges of one group view the same key text: one lookup a group.
    if (text.data() == at_ && text.size() == size_) return last_;
    at_ = text.data();
    size_ = text.size();
    if (const auto it = index_.find(text); it != index_.end()) return last_ = it->second;
    last_ = static_cast<std::uint32_t>(names_.labels.size());
    names_.labels.emplace_back(text);
    index_.emplace(std::string(text), last_);
    return last_;
  }

 private:
  AheadNames& names_;
  std::unordered_map<std::string, std::uint32_t, value::ShortStringHash, std::equal_to<>> index_;
  const char* at_ = nullptr;
  std::size_t size_ = 0;
  std::uint32_t last_ = 0;
};

// Stores the edges of one map of a line as the reader's push would, and
// counts those without ids; answers the largest numbered id, `largest` if
// none is larger.
std::uint32_t store_ahead(PendingStore& store, AheadNames& names, AheadLabels& labels, std::uint32_t holder,
                          std::span<ScannedEdge> list, bool in_copies, std::uint32_t& without_id,
                          std::uint32_t largest) {
  std::uint16_t code = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    ScannedEdge& e = list[i];
    const bool as_before = i > 0 && e.has_number && e.number_key_as_before;
    code = store.append(names.keys, holder, labels.number(e.label), e.id, e.id_number, e.other, e.other_number,
                        e.has_number ? value::PropertyMap() : std::move(e.properties),
                        in_copies ? e.properties_text : std::string_view(),
                        e.has_number ? std::optional<std::string_view>(e.number_key) : std::nullopt, e.number,
                        as_before ? code : 0);
    if (!e.id) {
      ++without_id;
    } else if (e.id_number != kNoIdNumber && (largest == kNoIdNumber || e.id_number > largest)) {
      largest = e.id_number;
    }
  }
  return largest;
}

}  // namespace

void GraphSONLineAhead::scan(Region& r) const {
  // About a line in 256 bytes: the lists get their room at once (untouched
  // room costs nothing), and are the region's own.
  r.lines.reserve(r.bytes.size() / 256 + 16);
  r.records.reserve(r.bytes.size() / 256 + 16);
  // What the scan allocates beyond those lists is the reader's once it
  // takes the region's lines: records and stores.
  // The stores give back their spare room whoever scans: the reader's
  // own counters would see it where a region came to it unscanned, and a
  // budget would then measure more or less as the helpers kept up.
  const ScanAllocations held(options_.counted && workers_.on_helper());
  scan_lines(r, options_.counted);
  r.edges->held_bytes = held.bytes();
}

void GraphSONLineAhead::scan_lines(Region& r, bool fit) const {
  const std::string_view buf(r.bytes.data(), r.bytes.size());
  // About an edge copy in 64 bytes.
  r.edges = std::make_shared<AheadEdges>(buf.size() / 64 + 16);
  AheadEdges& edges = *r.edges;
  AheadLabels labels(*edges.names);
  std::uint32_t holders = 0;
  ScannedVertex v;
  std::size_t pos = 0;
  while (pos < buf.size()) {
    const void* lf = std::memchr(buf.data() + pos, '\n', buf.size() - pos);
    const std::size_t end = lf == nullptr ? buf.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data());
    // A line cut at the region's end is not whole: past the input's end
    // the region ends with the input, and a region stops mid-line only
    // at a line too long for it.
    if (lf == nullptr && (r.read_error || r.ends_in_line)) break;
    std::string_view text = buf.substr(pos, end - pos);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    const std::size_t start = pos;
    pos = end + 1;
    if (text.size() > options_.max_line_bytes || !base::is_valid_utf8(text)) continue;
    if (!scan_graphson_vertex_line_keeping_texts(text, v)) continue;
    const std::span<ScannedEdge> out(v.out.data(), v.out_count);
    const std::span<ScannedEdge> in(v.in.data(), v.in_count);
    // The out-copies' maps, which the graph keeps, are made here; a text
    // that does not build one leaves the line to the reader.
    bool maps_built = true;
    for (ScannedEdge& e : out) {
      if (e.properties_text.empty()) continue;
      if (!scan_graphson_edge_properties(e.properties_text, e.properties)) {
        maps_built = false;
        break;
      }
      e.properties_text = {};
    }
    if (!maps_built) continue;
    Region::Line line{.start = r.base + start,
                      .size = lf == nullptr || pos - start > UINT32_MAX ? 0 : static_cast<std::uint32_t>(pos - start),
                      .id = v.id,
                      .label = v.label,
                      .has_out = v.has_out,
                      .has_in = v.has_in,
                      .record = static_cast<std::uint32_t>(r.records.size()),
                      .edges = {},
                      .id_hash = plain_id_number(v.id) == kNoIdNumber ? graph::TraversalGraph::id_hash(v.id) : 0};
    // Holder numbers as the reader hands them out: one a line with maps.
    AheadLine& a = line.edges;
    if (v.has_out || v.has_in) a.holder = holders++;
    a.out_from = edges.out->end();
    a.out_largest = store_ahead(*edges.out, *edges.names, labels, a.holder, out, false, a.out_without_id, kNoIdNumber);
    a.out_to = edges.out->end();
    a.in_from = edges.in->end();
    a.in_largest = store_ahead(*edges.in, *edges.names, labels, a.holder, in, true, a.in_without_id, kNoIdNumber);
    a.in_to = edges.in->end();
    a.labels = static_cast<std::uint32_t>(edges.names->labels.size());
    // What the reader's add makes of the label and the properties.
    ScannedVertexRecord& rec = r.records.emplace_back();
    if (v.label) rec.labels = split_labels_dropping_empty(*v.label);
    rec.properties.reserve(v.properties.size());
    for (auto& [key, value] : v.properties) rec.properties.insert(value::ShortString(key), std::move(value));
    r.lines.push_back(line);
  }
  if (fit) {
    // Charged to the budget, the stores' spare room would count too.
    edges.out->fit();
    edges.in->fit();
  }
}

bool GraphSONLineAhead::fill(Region& region) {
  Region* const r = &region;
  r->base = next_base_;
  r->bytes.assign(carry_.begin(), carry_.end());
  carry_.clear();
  const auto read_more = [&](std::size_t want) {
    const std::size_t size = r->bytes.size();
    r->bytes.resize(size + want);
    std::size_t got_all = 0;
    while (got_all < want) {
      Result<std::size_t> got = source_.read(r->bytes.data() + size + got_all, want - got_all);
      if (!got.has_value()) {
        r->read_error.emplace(std::move(got).error());
        break;
      }
      if (*got == 0) break;
      got_all += *got;
    }
    r->bytes.resize(size + got_all);
    if (got_all < want) source_done_ = true;
  };
  if (r->bytes.size() < options_.region_bytes) read_more(options_.region_bytes - r->bytes.size());
  // The region ends after its last line feed, the rest starting the next;
  // where it holds none, it reads on to one.
  std::size_t searched = 0;
  while (!source_done_) {
    const std::string_view seen(r->bytes.data() + searched, r->bytes.size() - searched);
    const std::size_t lf = searched == 0 ? seen.rfind('\n') : seen.find('\n');
    if (lf != std::string_view::npos) {
      const std::size_t cut = searched + lf + 1;
      carry_.assign(r->bytes.data() + cut, r->bytes.size() - cut);
      r->bytes.resize(cut);
      break;
    }
    if (r->bytes.size() >= options_.region_bytes + kMaxLineTail) {
      r->ends_in_line = true;
      break;
    }
    searched = r->bytes.size();
    read_more(kTailStep);
  }
  next_base_ = r->base + r->bytes.size();
  return source_done_;
}

GraphSONLineAhead::Region* GraphSONLineAhead::region_to_read() { return filler_.reach(read_pos_); }

std::optional<std::string_view> GraphSONLineAhead::line_in_place(std::uint64_t cap) {
  // Which regions to read ahead changes only as reading enters another
  // region: within one, its lines are taken without looking again.
  if (reading_ == nullptr || read_pos_ < reading_->base || read_pos_ - reading_->base >= reading_->bytes.size()) {
    reading_ = region_to_read();
  }
  const Region* r = reading_;
  if (r == nullptr) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(read_pos_ - r->base);
  const char* const from = r->bytes.data() + at;
  // A line the workers scanned is no longer than the cap, and its end is
  // known: the line after the one the reader last asked for is most often
  // the next line the scan took.
  if (r == current_ && cursor_ + 1 < r->lines.size()) {
    const Region::Line& next = r->lines[cursor_ + 1];
    if (next.start == read_pos_ && next.size != 0 && next.size <= cap) {
      read_pos_ += next.size;
      return std::string_view(from, next.size);
    }
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r->bytes.size() - at, cap));
  const void* lf = std::memchr(from, '\n', n);
  if (lf == nullptr && n < cap) return std::nullopt;
  const std::size_t size = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1 : n;
  read_pos_ += size;
  return std::string_view(from, size);
}

Result<std::size_t> GraphSONLineAhead::read(char* out, std::size_t n) {
  Region* r = region_to_read();
  if (r == nullptr) {
    // Past the last region: the end of the input, or where the source
    // failed (the last region is read by now).
    const std::unique_lock lock = filler_.lock();
    for (const std::unique_ptr<Region>& each : filler_.regions()) {
      if (each->read_error) return fail(*std::exchange(each->read_error, std::nullopt));
    }
    return std::size_t{0};
  }
  const std::size_t at = static_cast<std::size_t>(read_pos_ - r->base);
  const std::size_t take = std::min(n, r->bytes.size() - at);
  std::memcpy(out, r->bytes.data() + at, take);
  read_pos_ += take;
  return take;
}

void GraphSONLineAhead::passed(std::uint64_t at) {
  // Once a line, and a region holds thousands: the list is looked at only
  // once the reader is past the first region.
  if (at < first_end_) return;
  const std::unique_lock lock = filler_.lock();
  std::deque<std::unique_ptr<Region>>& regions = filler_.regions();
  while (regions.size() > 1) {
    Region& front = *regions.front();
    if (front.base + front.bytes.size() > at) break;
    workers_.release(front);
    if (current_ == &front) current_ = nullptr;
    if (reading_ == &front) reading_ = nullptr;
    filler_.free_front();
  }
  // A region only ever follows the last: the first stays the first until
  // the reader frees it.
  first_end_ = regions.empty() ? 0 : regions.front()->end();
}

std::optional<ScannedLine> GraphSONLineAhead::vertex_at(std::uint64_t at) {
  if (workers_.empty()) return std::nullopt;
  Region* r = current_;
  if (r == nullptr || at < r->base || at - r->base >= r->bytes.size()) {
    const std::unique_lock lock = filler_.lock();
    r = filler_.region_of(at);
  }
  if (r == nullptr) return std::nullopt;
  if (r != current_) {
    workers_.wait_scanned(*r);
    current_ = r;
    cursor_ = 0;
  }
  while (cursor_ < r->lines.size() && r->lines[cursor_].start < at) ++cursor_;
  if (cursor_ == r->lines.size() || r->lines[cursor_].start != at) return std::nullopt;
  const Region::Line& l = r->lines[cursor_];
  // A vertex's check for a repeat looks its id up at random: started a
  // few lines early, the lookups' misses overlap.
  constexpr std::size_t kLinesAhead = 8;
  const std::uint64_t later = cursor_ + kLinesAhead < r->lines.size() ? r->lines[cursor_ + kLinesAhead].id_hash : 0;
  return ScannedLine{l.id, l.label, l.has_out, l.has_in, {}, {}, {}, &r->records[l.record], &l.edges, &r->edges,
                     l.id_hash, later};
}

}  // namespace knotwarden::io::internal
