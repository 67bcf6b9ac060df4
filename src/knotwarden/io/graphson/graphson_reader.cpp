#include "knotwarden/io/graphson/graphson_reader.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knotwarden/base/os/helper_threads.hpp"
#include "knotwarden/base/os/pages_ahead.hpp"
#include "knotwarden/base/os/usable_cores.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/base/white_space.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graphson/graphson_values.hpp"
#include "knotwarden/io/import_budget.hpp"
#include "knotwarden/io/graphson/graphson_line_ahead.hpp"
#include "knotwarden/io/graphson/graphson_line_scan.hpp"
#include "knotwarden/io/graphson/graphson_pending.hpp"
#include "knotwarden/io/internal/imported_vertices.hpp"
#include "knotwarden/io/internal/io_error.hpp"
#include "knotwarden/io/labels.hpp"
#include "knotwarden/value/forms/json_reader.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::io {

namespace {

using graph::ElementRef;
using graph::TraversalGraph;
using value::JsonNode;
using value::PropertyMap;
using value::ShortString;
using value::Value;
using Kind = GraphSONReportKind;

constexpr std::string_view kTinkerPop2 = "this is the TinkerPop 2 (Blueprints) GraphSON format";

using internal::io_error;
Error parse_error(std::uint64_t line, std::string message) {
  return io_error(error::GraphIoError::GraphSONParse{line, std::move(message)});
}
Error unsupported(std::uint64_t line, std::string reason) {
  return io_error(error::GraphIoError::UnsupportedGraphSON{line, std::move(reason)});
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out.push_back('"');
  return out;
}

// The members a reader takes from an object: the last of each name wins.
JsonNode* last_member(value::JsonObject& members, std::string_view key) {
  JsonNode* found = nullptr;
  for (auto& m : members) {
    if (m.key.view() == key) found = &m.value;
  }
  return found;
}

bool is_graphson_document(const JsonNode& node) {
  const auto* members = node.as_object();
  if (members == nullptr) return false;
  bool vertices = false;
  for (const auto& m : *members) {
    const std::string_view k = m.key.view();
    if (k == "id" || k == "label" || k == "properties") return false;
    vertices = vertices || k == "vertices";
  }
  return vertices;
}

// Whether trimming would leave nothing, decided at the first character that
// is not white space rather than after walking the whole line.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const base::Utf8Char c = base::decode_utf8(s, i);
    if (!(c.valid && base::is_white_space(c.cp))) return false;
    i += c.len;
  }
  return true;
}

bool is_graphson_document_start(std::string_view line) {
  std::string_view t = base::trim_white_space(line);
  if (t.empty()) return false;
  if (t == "{") return true;
  if (t.front() != '{') return false;
  t = base::trim_white_space(t.substr(1));
  return t.starts_with("\"vertices\"");
}

using internal::same_text;

// Lines of at most a cap, from a ByteSource, through one 128 KiB buffer;
// from a scan ahead, in place in its regions where a line lies whole in one.
class LineReader {
 public:
  explicit LineReader(ByteSource& source) : source_(&source), buf_(kFileBufferBytes, '\0') {}

  // The next line's bytes (its line feed included), at most `cap` of them;
  // none at the end of the input. A line that stands whole in the buffer is
  // viewed there, another is gathered in `spill`: the view lasts until the
  // next call.
  Result<std::optional<std::string_view>> next(std::string& spill, std::uint64_t cap) {
    if (pos_ < end_) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, cap));
      const char* const at = buf_.data() + pos_;
      const void* lf = std::memchr(at, '\n', n);
      if (lf != nullptr || n == cap) {
        const std::size_t size = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - at) + 1 : n;
        pos_ += size;
        return std::string_view(at, size);
      }
    }
    // Copying every line into the buffer would cost the reader as much as
    // the read itself: a line a region holds is viewed where it lies.
    if (in_place_ != nullptr && pos_ == end_) {
      if (const std::optional<std::string_view> line = in_place_->line_in_place(cap)) return line;
    }
    KW_ASSIGN_OR_RETURN(const bool more, gather(spill, cap));
    if (!more) return std::optional<std::string_view>();
    return std::string_view(spill);
  }

  // The next line into `line` (as next() gives it); false at the end of the input.
  Result<bool> gather(std::string& line, std::uint64_t cap) {
    line.clear();
    for (;;) {
      if (pos_ == end_) {
        KW_TRY(refill());
        if (pos_ == end_) return !line.empty();
      }
      const std::uint64_t room = cap - line.size();
      std::size_t n = end_ - pos_;
      if (n > room) n = static_cast<std::size_t>(room);
      const void* lf = std::memchr(buf_.data() + pos_, '\n', n);
      if (lf != nullptr) n = static_cast<std::size_t>(static_cast<const char*>(lf) - (buf_.data() + pos_)) + 1;
      line.append(buf_.data() + pos_, n);
      pos_ += n;
      if (lf != nullptr || line.size() >= cap) return true;
    }
  }

  // The bytes read but not yet taken, and from then on `source` in place
  // of the first one (which it reads on from).
  std::string_view unread() const { return std::string_view(buf_.data() + pos_, end_ - pos_); }
  void read_from(ByteSource& source) {
    source_ = &source;
    pos_ = end_ = 0;
  }
  void read_from(internal::GraphSONLineAhead& ahead) {
    read_from(static_cast<ByteSource&>(ahead));
    in_place_ = &ahead;
  }

  // Appends the rest of the input, at most `cap` bytes.
  Status rest(std::string& out, std::uint64_t cap) {
    std::uint64_t taken = 0;
    for (;;) {
      if (pos_ == end_) {
        KW_TRY(refill());
        if (pos_ == end_) return {};
      }
      std::size_t n = end_ - pos_;
      if (n > cap - taken) n = static_cast<std::size_t>(cap - taken);
      out.append(buf_.data() + pos_, n);
      pos_ += n;
      taken += n;
      if (taken >= cap) return {};
    }
  }

 private:
  Status refill() {
    pos_ = 0;
    KW_ASSIGN_OR_RETURN(end_, source_->read(buf_.data(), buf_.size()));
    return {};
  }

  ByteSource* source_;
  internal::GraphSONLineAhead* in_place_ = nullptr;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

using internal::PendingEdge;
using internal::PendingStore;
using internal::plain_id_number;

// A pending edge as the edge pass reads it: its numbers where it was kept
// as numbers, its texts on demand (rendered into the view, which therefore
// is neither copied nor moved).
class PendingView {
 public:
  // The edge pass makes three views of each edge (two to read ahead): the
  // number form, nearly every edge of a file, is read in place.
  [[gnu::always_inline]] PendingView(const PendingEdge& e, std::string_view texts)
      : holder(e.holder), label(e.label & ~PendingEdge::kHasProperties) {
    if ((e.first & PendingEdge::kNumbers) != 0) {
      numbers_ = true;
      has_id_ = e.first != PendingEdge::kNoNumber;
      id_number_ = e.first & ~PendingEdge::kNumbers;
      other_number_ = e.second;
      return;
    }
    read_texts(e, texts);
  }
  PendingView(const PendingView&) = delete;
  PendingView& operator=(const PendingView&) = delete;

 private:
  [[gnu::noinline]] void read_texts(const PendingEdge& e, std::string_view texts) {
    std::size_t at = e.first;
    std::uint32_t id_length = e.second & 0xFFFF;
    std::uint32_t other_length = e.second >> 16;
    if (other_length == PendingEdge::kOtherNumber) {
      // An id's text and the other end's number: the id, as the number
      // form's, is rendered into the view on demand.
      other_numbered_ = true;
      std::memcpy(&other_number_, texts.data() + at, 4);
      has_id_ = true;
      id_ = texts.substr(at + 4, id_length);
      return;
    }
    if (id_length == PendingEdge::kLong) {
      std::memcpy(&id_length, texts.data() + at, 4);
      std::memcpy(&other_length, texts.data() + at + 4, 4);
      at += 8;
      has_id_ = id_length != PendingEdge::kNoNumber;
    } else {
      has_id_ = id_length != PendingEdge::kNoId;
    }
    if (has_id_) {
      id_ = texts.substr(at, id_length);
      at += id_length;
    }
    other_ = texts.substr(at, other_length);
    // Read once for the several asks of each view.
    other_number_ = plain_id_number(other_);
    id_number_ = has_id_ ? plain_id_number(id_) : internal::kNoIdNumber;
  }

 public:
  bool has_id() const { return has_id_; }
  // With has_id().
  std::string_view id() const {
    if (numbers_ && id_.empty()) id_ = render(id_number_, id_text_);
    return id_;
  }
  std::string_view other() const {
    if ((numbers_ || other_numbered_) && other_.empty()) other_ = render(other_number_, other_text_);
    return other_;
  }
  // The value of the id (with has_id()) as decimal_id_number reads it.
  std::optional<std::uint64_t> id_number() const {
    if (numbers_) return id_number_;
    // An id stored beside its other end's number is no number: an id that
    // is one would have stored both as numbers.
    if (other_numbered_ || id_number_ == internal::kNoIdNumber) return std::nullopt;
    return id_number_;
  }
  // The id's, as a plain number: kNoIdNumber for none, as below.
  std::uint32_t id_number_or_none() const {
    if (numbers_) return has_id_ ? id_number_ : internal::kNoIdNumber;
    return has_id_ && !other_numbered_ ? id_number_ : internal::kNoIdNumber;
  }
  // The other end's, as a plain number: kNoIdNumber for none (past the
  // end of every number table). The edge pass asks it of every edge
  // several times, and an optional handed on by value takes a trip
  // through memory each time.
  std::uint32_t other_number_or_none() const { return other_number_; }

  // The edge's properties, moved out of the pending edge: its map, or the
  // one its text makes; empty when it has none. False only if the text no
  // longer scans, which the scan of its line rules out.
  bool take_properties(PropertyMap& out) const {
    if (number_key != nullptr) {
      out = PropertyMap(1);
      out.insert(*number_key, Value::number(number));
      return true;
    }
    if (properties != nullptr) {
      out = std::move(*properties);
      return true;
    }
    out = PropertyMap();
    return properties_text.empty() || internal::scan_graphson_edge_properties(properties_text, out);
  }

  // The one number of an edge whose only property is a number.
  const ShortString* number_key = nullptr;
  value::Number number;
  // Its key's code in the pass's table, where the pass gave the keys
  // codes (PendingEdges::code_number_keys); 0 otherwise.
  std::uint16_t pass_code = 0;

  std::uint32_t holder = 0;
  std::uint32_t label = 0;
  // What a check ahead of the pass found (PendingEdges::check_in_parallel);
  // 0 where none was made.
  std::uint8_t checked = 0;
  PropertyMap* properties = nullptr;  // null when the edge has none as a map
  std::string_view properties_text;   // an in-copy's, from a scanned line

 private:
  static std::string_view render(std::uint32_t n, char (&text)[10]) {
    const auto r = std::to_chars(text, text + sizeof text, n);
    return std::string_view(text, static_cast<std::size_t>(r.ptr - text));
  }

  bool numbers_ = false;
  bool other_numbered_ = false;  // the id a text, the other end a number
  bool has_id_ = false;
  std::uint32_t id_number_ = 0;
  std::uint32_t other_number_ = 0;
  mutable std::string_view id_;
  mutable std::string_view other_;
  mutable char id_text_[10];
  mutable char other_text_[10];
};

// Frees, on a helper, the stores an edge pass is done with: each is
// unmapped, and an unmapping stops the other cores to drop their address
// caches, which the pass need not wait for. The stores go in batches; a
// batch no helper takes is freed by the pass at its next hand-over or at
// the end. Outside a budget only: a budget measures the reading thread's
// own frees.
class StoresFreedAside {
 public:
  StoresFreedAside() {
    batch_.reserve(kBatch);
    freeing_.reserve(kBatch);
  }
  ~StoresFreedAside() { wait(); }
  StoresFreedAside(const StoresFreedAside&) = delete;
  StoresFreedAside& operator=(const StoresFreedAside&) = delete;

  void hand(std::shared_ptr<PendingStore>&& store) noexcept {
    // The room was made at the start: the batch never grows past it.
    batch_.push_back(std::move(store));
    if (batch_.size() == kBatch) flush();
  }
  // Frees what is waiting (on a helper, or here), and waits for it.
  void wait() noexcept {
    if (offer_) {
      offer_->finish();
      offer_.reset();
    }
    free_once();
  }

 private:
  static constexpr std::size_t kBatch = 8;

  void flush() noexcept {
    wait();
    freeing_.swap(batch_);
    taken_.store(false, std::memory_order_relaxed);
    offer_.emplace(
        base::os::HelperTask{[](void* self, std::size_t) noexcept { static_cast<StoresFreedAside*>(self)->free_once(); },
                             this},
        1);
  }
  // The batch being freed, by whichever thread comes first.
  void free_once() noexcept {
    if (!taken_.exchange(true, std::memory_order_acq_rel)) freeing_.clear();
  }

  std::vector<std::shared_ptr<PendingStore>> batch_;
  std::vector<std::shared_ptr<PendingStore>> freeing_;
  std::atomic<bool> taken_{true};
  std::optional<base::os::HelperOffer> offer_;
};

// The pending edges in reading order, in stores of a bounded size, each
// with the bytes of its texts: growing never copies what is held nor
// reserves twice what is needed, and a store is released once its edges
// are added. Beside the reader's own stores, stretches of the stores the
// scan workers filled for their regions are taken whole (take_ahead).
bool plain_properties_text(const PropertyMap& m, std::string& out);

class PendingEdges {
 public:
  // `id` is none for an edge without one; `properties` empty for none.
  void push_back(std::uint32_t holder, std::uint32_t label, std::optional<std::string_view> id,
                 std::string_view other, PropertyMap properties, std::string_view properties_text = {}) {
    push_back(holder, label, id, id ? plain_id_number(*id) : internal::kNoIdNumber, other, plain_id_number(other),
              std::move(properties), properties_text);
  }
  // With what decimal_id_number makes of the id and the other end, where
  // the caller has it (PendingStore::append).
  void push_back(std::uint32_t holder, std::uint32_t label, std::optional<std::string_view> id,
                 std::uint32_t id_number, std::string_view other, std::uint32_t other_number,
                 PropertyMap properties, std::string_view properties_text = {},
                 std::optional<std::string_view> number_key = std::nullopt, value::Number number = {},
                 bool number_key_as_before = false) {
    const std::size_t text = PendingStore::text_size(id, id_number, other, other_number);
    if (own_ == nullptr || own_->edges.size() == own_->capacity() || !own_->fits(text, properties_text.size())) {
      // Stores double up to the full size, so that a small file takes
      // little and a large one soon takes full stores.
      const std::size_t capacity = own_ == nullptr ? kFirstBlock : std::min(kBlock, 2 * own_->capacity());
      // The store before is full: its pages are all backed.
      if (own_ != nullptr) own_->stop_backing();
      own_ = std::make_shared<PendingStore>(capacity, true);
    }
    if (blocks_.empty() || blocks_.back().store != own_) {
      // After a worker's stretch, the own store's edges go on in a stretch
      // of their own.
      Block& b = blocks_.emplace_back();
      b.store = own_;
      b.from = own_->end();
    }
    const std::uint16_t before = number_key && number_key_as_before ? last_number_code_ : 0;
    last_number_code_ = own_->append(number_keys_, holder, label, id, id_number, other, other_number,
                                     std::move(properties), properties_text, number_key, number, before);
    blocks_.back().to = own_->end().edge;
    ++count_;
    if (!id) ++without_id_;
    if (id && id_number != internal::kNoIdNumber) note_largest(id_number);
  }
  // Takes the edges of a scanned line from the store a worker filled
  // (`store`, one of a region's AheadEdges, named by `names`), the edges
  // between `from` and `to`; its holders are the region's plus
  // `holder_base`. A line that follows the last one taken from the same
  // store, with the same base, extends its stretch.
  void take_ahead(const std::shared_ptr<PendingStore>& store, const std::shared_ptr<internal::AheadNames>& names,
                  const internal::PendingCursor& from, const internal::PendingCursor& to, std::uint32_t holder_base,
                  std::uint32_t without_id, std::uint32_t largest) {
    if (to.edge == from.edge) return;
    if (blocks_.empty() || blocks_.back().store != store || blocks_.back().to != from.edge ||
        blocks_.back().holder_base != holder_base) {
      Block& b = blocks_.emplace_back();
      b.store = store;
      b.from = from;
      b.holder_base = holder_base;
      b.names = names;
      b.labels = names->label_numbers.data();
      b.keys = &names->keys;
    }
    blocks_.back().to = to.edge;
    count_ += to.edge - from.edge;
    without_id_ += without_id;
    if (largest != internal::kNoIdNumber) note_largest(largest);
    last_number_code_ = 0;
  }
  std::size_t size() const { return count_; }
  std::size_t without_id() const { return without_id_; }
  // The largest id written as a plain decimal number (decimal_id_number).
  std::optional<std::uint64_t> largest_number() const { return largest_number_; }
  // Hands the id of each edge that has one to `f`, in order.
  template <typename F>
  void for_each_id(F&& f) const {
    for (const Block& block : blocks_) {
      for (std::uint32_t i = block.from.edge; i < block.to; ++i) {
        if (const PendingView v(block.store->edges[i], block.store->texts); v.has_id()) f(v.id());
      }
    }
  }
  // Hands each edge to `f` in order, releasing each store once walked.
  // The lookups `f` makes land at random in large tables, and overlapped
  // they cost a fraction: `far` sees each edge (without its properties)
  // 2 * kAhead edges before `f` does, to start loading the places its
  // numbers lead to, and `near` kAhead edges before, to start loading what
  // those places lead to (loaded by then).
  // With `free_aside`, the stores walked are freed on a helper.
  template <typename Far, typename Near, typename F>
  Status drain(Far&& far, Near&& near, F&& f, bool free_aside = false) {
    own_.reset();
    std::optional<StoresFreedAside> aside;
    if (free_aside) aside.emplace();
    for (Block& block : blocks_) {
      internal::PendingCursor next = block.from;
      KW_TRY(walk(block, block.from.edge, block.to - block.from.edge, next, far, near,
                  [&](const PendingView& v, std::size_t, const internal::PendingCursor&) { return f(v); }));
      if (aside) aside->hand(std::move(block.store));
      Block().swap(block);
    }
    blocks_.clear();
    count_ = 0;
    without_id_ = 0;
    largest_number_.reset();
    return {};
  }

  // Gives each number key of the waiting edges the code `code(key)`
  // answers, for the views of the passes after (PendingView::pass_code):
  // a pass on several threads then names the keys without a table of
  // its own that they would share.
  template <typename Code>
  void code_number_keys(Code&& code) {
    const auto codes_of = [&](const internal::PendingNumberKeys& keys) {
      std::vector<std::uint16_t> codes(keys.size() + 1, 0);
      for (std::size_t c = 1; c <= keys.size(); ++c) codes[c] = code(keys.key(static_cast<std::uint16_t>(c)));
      return codes;
    };
    own_codes_ = codes_of(number_keys_);
    for (Block& block : blocks_) {
      if (block.keys != nullptr) block.codes = codes_of(*block.keys);
    }
  }

  // The waiting edges in reading order, a chunk of at most `chunk` at a
  // time (and of at most what `most()` answers before each, at least
  // one), each chunk cut into ranges of at least `least_per_range` edges
  // (fewer are not worth a wake) that up to `threads` threads (this one
  // among them) walk side by side, with `far` and `near` reading ahead as
  // in drain: `begin(n)` runs here before the `n` edges of a chunk are
  // walked, then `fill(v, i)` sees each edge of it with its place `i` in it
  // and answers whether it took the edge (an exception leaves the edge to
  // this thread). Then `take(n, left)` runs here for the chunk's `n`
  // edges, where `left(i, f)` hands the edge at place `i` that fill did not
  // take to `f` as a view (as drain would have, properties included) and
  // answers what `f` does. The stores a
  // chunk finished are released after its take (on a helper with
  // `free_aside`).
  template <typename Most, typename Far, typename Near, typename Begin, typename Fill, typename Take>
  Status drain_in_chunks(std::size_t chunk, Most&& most, unsigned threads, std::size_t least_per_range,
                         const Far& far, const Near& near, Begin&& begin, const Fill& fill, Take&& take,
                         bool free_aside = false) {
    least_per_range = std::max<std::size_t>(least_per_range, 1);
    own_.reset();
    chunk = std::max<std::size_t>(chunk, 1);
    threads = std::max(threads, 1u);
    std::optional<StoresFreedAside> aside;
    if (free_aside) aside.emplace();
    // A chunk's stretch of one block, from `from`.
    struct Piece {
      std::size_t block = 0;
      internal::PendingCursor from;
      std::uint32_t to = 0;
      std::size_t at = 0;  // the place of its first edge in the chunk
    };
    // Where an edge fill did not take lies.
    struct Left {
      std::size_t block = 0;
      internal::PendingCursor at;
    };
    std::vector<Piece> pieces;
    std::vector<Left> left(chunk);
    std::size_t b = 0;
    internal::PendingCursor at = blocks_.empty() ? internal::PendingCursor{} : blocks_[0].from;
    while (b < blocks_.size()) {
      pieces.clear();
      const std::size_t chunk_from = b;
      const std::size_t want = std::clamp<std::size_t>(most(), 1, chunk);
      std::size_t n = 0;
      bool mid_block = false;  // the chunk ends inside a block
      while (b < blocks_.size() && n < want) {
        const Block& block = blocks_[b];
        const auto to = static_cast<std::uint32_t>(std::min<std::size_t>(block.to, at.edge + (want - n)));
        pieces.push_back({b, at, to, n});
        n += to - at.edge;
        if (to == block.to) {
          if (++b < blocks_.size()) at = blocks_[b].from;
        } else {
          at.edge = to;  // the rest of the cursor comes from the range that ends the chunk
          mid_block = true;
        }
      }
      const std::size_t ranges = std::min<std::size_t>(threads, n / least_per_range + 1);
      internal::PendingCursor chunk_end;
      begin(n);
      base::os::run_parts(ranges, [&](std::size_t r) noexcept {
        const std::size_t lo = n * r / ranges;
        const std::size_t hi = n * (r + 1) / ranges;
        std::size_t k = 0;
        while (k < pieces.size() && pieces[k].at + (pieces[k].to - pieces[k].from.edge) <= lo) ++k;
        for (; k < pieces.size() && pieces[k].at < hi; ++k) {
          const Piece& piece = pieces[k];
          const Block& block = blocks_[piece.block];
          const std::size_t from = std::max(lo, piece.at);
          const std::size_t to = std::min<std::size_t>(hi, piece.at + (piece.to - piece.from.edge));
          const std::size_t first = piece.from.edge + (from - piece.at);
          const std::size_t count = to - from;
          internal::PendingCursor next = piece.from;
          skip_to(*block.store, next, static_cast<std::uint32_t>(first));
          (void)walk(block, first, count, next, far, near,
                     [&](const PendingView& v, std::size_t i, const internal::PendingCursor& at) -> Status {
                       bool taken = false;
                       try {
                         taken = fill(v, from + i);
                       } catch (...) {
                         taken = false;
                       }
                       if (!taken) left[from + i] = {piece.block, at};
                       return {};
                     });
          if (to == n) {
            chunk_end = next;
            chunk_end.edge = static_cast<std::uint32_t>(first + count);
          }
        }
      });
      if (mid_block) at = chunk_end;
      const auto left_at = [&](std::size_t i, auto&& f) -> Status {
        Block& block = blocks_[left[i].block];
        internal::PendingCursor next = left[i].at;
        const PendingEdge& e = block.store->edges[next.edge];
        PendingView v(e, block.store->texts);
        block.rebase(v);
        properties_of(block, e, next, v);
        return f(v);
      };
      KW_TRY(take(n, left_at));
      // The blocks the chunk walked to their ends are done with.
      for (std::size_t d = chunk_from; d < b; ++d) {
        if (aside) aside->hand(std::move(blocks_[d].store));
        Block().swap(blocks_[d]);
      }
    }
    blocks_.clear();
    count_ = 0;
    without_id_ = 0;
    largest_number_.reset();
    return {};
  }

  // Hands each edge (without its properties) to `check` on up to `threads`
  // threads, the calling one among them, and keeps the byte it answers:
  // drain's views then carry it as `checked`. The threads take pieces of a
  // block's edges in turn from a shared count, with `far` and `near`
  // reading ahead as in drain: one thread has only so many misses in
  // flight, several have that many each; and a thread the system holds
  // back (a busy machine) delays only the piece it took, where a share cut
  // in advance left the others waiting for its whole share. `far`, `near`
  // and `check` only read, and do not throw. A piece is `piece_edges`
  // edges (GraphSONImport::check_piece_edges), or a block's last ones.
  template <typename Far, typename Near, typename Check>
  void check_in_parallel(unsigned threads, std::size_t piece_edges, const Far& far, const Near& near,
                         const Check& check) {
    constexpr std::size_t kAhead = 8;
    const std::size_t edges_a_piece = std::max<std::size_t>(piece_edges, 1);
    threads = std::max(threads, 1u);
    // first_piece[b]: the number of block b's first piece.
    std::vector<std::size_t> first_piece(blocks_.size() + 1, 0);
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      Block& block = blocks_[b];
      block.checked.assign(block.to - block.from.edge, 0);
      first_piece[b + 1] = first_piece[b] + (block.checked.size() + edges_a_piece - 1) / edges_a_piece;
    }
    const std::size_t pieces = first_piece.back();
    const auto run = [&](std::size_t piece) {
      const auto b = static_cast<std::size_t>(
          std::upper_bound(first_piece.begin(), first_piece.end(), piece) - first_piece.begin() - 1);
      Block& block = blocks_[b];
      const PendingStore& store = *block.store;
      const std::string_view texts = store.texts;
      const std::size_t first = block.from.edge;
      const std::size_t from = (piece - first_piece[b]) * edges_a_piece;
      const std::size_t to = std::min(from + edges_a_piece, block.checked.size());
      const auto view = [&](const auto& f, std::size_t i) {
        PendingView v(store.edges[first + i], texts);
        block.rebase(v);
        return f(v);
      };
      const auto view_ahead = [&](const auto& f, std::size_t i) {
        if (i < to) view(f, i);
      };
      for (std::size_t i = from; i < std::min(from + 2 * kAhead, to); ++i) view_ahead(far, i);
      for (std::size_t i = from; i < std::min(from + kAhead, to); ++i) view_ahead(near, i);
      for (std::size_t i = from; i < to; ++i) {
        view_ahead(far, i + 2 * kAhead);
        view_ahead(near, i + kAhead);
        block.checked[i] = view(check, i);
      }
    };
    std::atomic<std::size_t> next{0};
    // Pieces no free helper takes run here.
    base::os::run_parts(std::min<std::size_t>(threads, pieces), [&](std::size_t) noexcept {
      for (std::size_t p = next.fetch_add(1, std::memory_order_relaxed); p < pieces;
           p = next.fetch_add(1, std::memory_order_relaxed)) {
        run(p);
      }
    });
  }

  // After check_in_parallel: takes out every stretch whose edges were all
  // found to answer `value` (their stores freed on a helper with
  // `free_aside`, as drain frees them), for a pass to which such edges are
  // nothing to do; answers how many edges went. The others wait for the
  // drain as they were.
  std::size_t drop_checked(std::uint8_t value, bool free_aside = false) {
    std::optional<StoresFreedAside> aside;
    std::size_t dropped = 0;
    std::size_t kept = 0;
    for (Block& block : blocks_) {
      const bool all = !block.checked.empty() &&
                       std::find_if(block.checked.begin(), block.checked.end(),
                                    [value](std::uint8_t c) { return c != value; }) == block.checked.end();
      if (!all) {
        if (&blocks_[kept] != &block) blocks_[kept].swap(block);
        ++kept;
        continue;
      }
      dropped += block.to - block.from.edge;
      if (free_aside) {
        if (!aside) aside.emplace();
        aside->hand(std::move(block.store));
      }
      Block().swap(block);
    }
    blocks_.resize(kept);
    count_ -= dropped;
    return dropped;
  }

 private:
  // The waiting edges are freed after the edge pass, between allocations
  // of the graph that stay: each store's lists are mapped (PendingStore),
  // and a full store's edges take more than 32 MiB.
  static constexpr std::size_t kMappedBytes = (std::size_t{32} << 20) + 4096;
  static constexpr std::size_t kBlock = kMappedBytes / sizeof(PendingEdge);
  static constexpr std::size_t kFirstBlock = 4096;

  // A stretch of a store's edges, in reading order.
  struct Block {
    std::shared_ptr<PendingStore> store;
    internal::PendingCursor from;
    std::uint32_t to = 0;  // past its last edge
    // A worker's store numbers holders, labels and number keys its own way.
    std::uint32_t holder_base = 0;
    std::shared_ptr<const internal::AheadNames> names;  // what the two below lie in
    const std::uint32_t* labels = nullptr;  // null: the reader's numbers
    const internal::PendingNumberKeys* keys = nullptr;
    // For each edge, what check_in_parallel found; empty until it runs.
    std::vector<std::uint8_t> checked;
    // The pass's code of each of `keys` (code_number_keys).
    std::vector<std::uint16_t> codes;

    void rebase(PendingView& v) const {
      v.holder += holder_base;
      if (labels != nullptr) v.label = labels[v.label];
    }
    void swap(Block& other) noexcept {
      store.swap(other.store);
      std::swap(from, other.from);
      std::swap(to, other.to);
      std::swap(holder_base, other.holder_base);
      names.swap(other.names);
      std::swap(labels, other.labels);
      std::swap(keys, other.keys);
      checked.swap(other.checked);
      codes.swap(other.codes);
    }
  };
  // Hands `v` (a view of `e`, an edge of `block` at `next`) its
  // properties, and moves `next` past them.
  [[gnu::always_inline]] void properties_of(const Block& block, const PendingEdge& e, internal::PendingCursor& next,
                                            PendingView& v) const {
    ++next.edge;
    if ((e.label & PendingEdge::kHasProperties) == 0) return;
    PendingStore& store = *block.store;
    const std::uint8_t form = store.forms[next.form++];
    if (form == PendingStore::kTextForm) {
      const std::uint32_t start = next.text == 0 ? 0 : store.property_text_ends[next.text - 1];
      v.properties_text = std::string_view(store.property_texts).substr(start, store.property_text_ends[next.text] - start);
      ++next.text;
    } else if (form == PendingStore::kMapForm) {
      v.properties = &store.properties[next.map++];
    } else {
      const internal::PendingNumberKeys& keys = block.keys != nullptr ? *block.keys : number_keys_;
      const std::uint16_t code = PendingStore::number_key_code(form);
      v.number_key = &keys.key(code);
      const std::vector<std::uint16_t>& codes = block.keys != nullptr ? block.codes : own_codes_;
      if (code < codes.size()) v.pass_code = codes[code];
      v.number = value::Number{PendingStore::number_kind(form), store.numbers[next.number++]};
    }
  }
  // Hands the `count` edges of `block` from `first` (`next` its cursor
  // there, moved past them) to `f(v, i, at)` in order, `i` from 0 and `at`
  // the edge's cursor, until `f` answers an error; `far` and `near` see
  // each edge 2 * kAhead and kAhead edges before (without its
  // properties), and each view carries what check_in_parallel found.
  template <typename Far, typename Near, typename F>
  Status walk(const Block& block, std::size_t first, std::size_t count, internal::PendingCursor& next, Far&& far,
              Near&& near, F&& f) const {
    constexpr std::size_t kAhead = 8;
    const PendingStore& store = *block.store;
    const std::string_view texts = store.texts;
    const std::size_t base = first - block.from.edge;
    const std::uint8_t* const checked = block.checked.empty() ? nullptr : block.checked.data() + base;
    const auto ahead = [&](auto& to, std::size_t i) {
      PendingView v(store.edges[first + i], texts);
      block.rebase(v);
      if (checked != nullptr) v.checked = checked[i];
      to(v);
    };
    for (std::size_t i = 0; i < std::min(2 * kAhead, count); ++i) ahead(far, i);
    for (std::size_t i = 0; i < std::min(kAhead, count); ++i) ahead(near, i);
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 2 * kAhead < count) ahead(far, i + 2 * kAhead);
      if (i + kAhead < count) ahead(near, i + kAhead);
      const PendingEdge& e = store.edges[first + i];
      PendingView v(e, texts);
      block.rebase(v);
      if (checked != nullptr) v.checked = checked[i];
      const internal::PendingCursor at = next;
      properties_of(block, e, next, v);
      KW_TRY(f(v, i, at));
    }
    return {};
  }
  // Moves `next` over the edges of `store` before `edge`.
  static void skip_to(const PendingStore& store, internal::PendingCursor& next, std::uint32_t edge) {
    for (; next.edge < edge; ++next.edge) {
      if ((store.edges[next.edge].label & PendingEdge::kHasProperties) == 0) continue;
      const std::uint8_t form = store.forms[next.form++];
      if (form == PendingStore::kTextForm) {
        ++next.text;
      } else if (form == PendingStore::kMapForm) {
        ++next.map;
      } else {
        ++next.number;
      }
    }
  }

  void note_largest(std::uint32_t n) {
    if (!largest_number_ || n > *largest_number_) largest_number_ = n;
  }

  std::vector<Block> blocks_;
  // The store the reader fills now.
  std::shared_ptr<PendingStore> own_;
  internal::PendingNumberKeys number_keys_;
  std::vector<std::uint16_t> own_codes_;  // the pass's code of each of number_keys_
  // The code of the edge pushed last, 0 where it waits with no number.
  std::uint16_t last_number_code_ = 0;
  std::size_t count_ = 0;
  std::size_t without_id_ = 0;
  std::optional<std::uint64_t> largest_number_;
};

// The ids of a run of waiting vertices that the number table does not
// take, by their places in the run: a flat table of places, cleared for
// each run, takes no block of its own for each id (a set of texts took one
// for each of a million text ids, and gave it back at the run's end). An
// entry holds the high half of the id's hash beside its place + 1.
class WaitingTexts {
 public:
  // The id at place `place` of the run, hashed `hash`; `id_at(place)`
  // answers the id at a place, every place added so far included.
  template <typename IdAt>
  void add(std::uint64_t hash, std::uint32_t place, const IdAt& id_at) {
    if (2 * (count_ + 1) > table_.size()) grow(id_at);
    put(hash, place);
    ++count_;
  }
  template <typename IdAt>
  bool contains(std::uint64_t hash, std::string_view id, const IdAt& id_at) const {
    if (count_ == 0) return false;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t e = table_[i];
      if (e == 0) return false;
      if ((e >> 32) == (hash >> 32) && id_at(static_cast<std::uint32_t>(e) - 1) == id) return true;
    }
  }
  void clear() {
    if (count_ != 0) std::fill(table_.begin(), table_.end(), 0);
    count_ = 0;
  }

 private:
  void put(std::uint64_t hash, std::uint32_t place) {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = hash & mask;
    while (table_[i] != 0) i = (i + 1) & mask;
    table_[i] = (hash >> 32 << 32) | (std::uint64_t{place} + 1);
  }
  template <typename IdAt>
  void grow(const IdAt& id_at) {
    std::vector<std::uint64_t> old(std::max<std::size_t>(64, 2 * table_.size()), 0);
    old.swap(table_);
    for (const std::uint64_t e : old) {
      if (e == 0) continue;
      const auto place = static_cast<std::uint32_t>(e) - 1;
      put(TraversalGraph::id_hash(id_at(place)), place);
    }
  }

  std::vector<std::uint64_t> table_;  // a power of two long, at most half full
  std::size_t count_ = 0;
};

// Edge labels as small numbers, each text kept once.
class LabelTable {
 public:
  std::uint32_t intern(std::string_view label) {
    if (!texts_.empty() && same_text(texts_[last_].view(), label)) return last_;
    if (const auto it = index_.find(label); it != index_.end()) return last_ = it->second;
    const auto n = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(label);
    index_.emplace(std::string(label), n);
    return last_ = n;
  }
  const ShortString& text(std::uint32_t i) const { return texts_[i]; }
  std::span<const ShortString> texts() const { return texts_; }
  std::size_t size() const { return texts_.size(); }

 private:
  std::vector<ShortString> texts_;
  std::unordered_map<std::string, std::uint32_t, value::ShortStringHash, std::equal_to<>> index_;
  std::uint32_t last_ = 0;
};

enum class Direction : std::uint8_t { kOut, kIn };

class GraphSONReader {
 public:
  GraphSONReader(const GraphSONImport& importer, TraversalGraph& graph, ImportBudget& budget)
      : importer_(importer),
        graph_(graph),
        budget_(budget),
        all_vertices_ours_(graph.live_vertex_count() == 0),
        all_edges_ours_(graph.live_edge_count() == 0),
        vertices_(graph, all_vertices_ours_) {}

  Result<GraphSONImportReport> run(ByteSource& source);

 private:
  // Every line, to the end of the input or the first error.
  Status read_lines(ByteSource& source);
  std::string location(std::uint64_t position) const {
    if (document_form_) return "vertices[" + std::to_string(position == 0 ? 0 : position - 1) + "]";
    return "line " + std::to_string(position);
  }
  static void mark(std::vector<bool>& bits, std::uint32_t slot) {
    if (bits.size() <= slot) bits.resize(std::size_t{slot} + 1, false);
    bits[slot] = true;
  }
  static bool marked(const std::vector<bool>& bits, std::uint32_t slot) {
    return slot < bits.size() && bits[slot];
  }
  // A vertex of this import with that id.
  std::optional<ElementRef> our_vertex(std::string_view id) const { return vertices_.find(id); }
  void report_outcome(const GraphSONDecodeOutcome& o, const std::string& sample) {
    if (o.kind == GraphSONDecodeOutcome::Kind::kDateTimeType) {
      report_.add(Kind::kDateTimeValues, o.type_name, [&] { return sample; });
    } else if (o.kind == GraphSONDecodeOutcome::Kind::kUnsupportedType) {
      report_.add(Kind::kUnsupportedType, o.type_name, [&] { return sample; });
    } else {
      report_.add(Kind::kMalformedValues, {}, [&] { return sample + " (" + std::string(o.message) + ")"; });
    }
  }

  // Whether a vertex object may be held back, and whether it was.
  enum class HoldBack : std::uint8_t { kAllowed, kNotAllowed };
  enum class Read : std::uint8_t { kDone, kHeldBack };
  // A document on the first line may be followed by vertex lines: the
  // places of its held-back objects go to `held_items` (the line is then
  // held back), since ids on the lines after it count as well.
  Result<Read> read_line_node(JsonNode&& node, std::uint64_t line, std::vector<std::size_t>& held_items);
  // Without `held_items` nothing follows the document, and its held-back
  // objects are read at its end.
  Status read_document(JsonNode&& node, std::vector<std::size_t>* held_items);
  // A vertex object without an id is held back when allowed (the caller
  // keeps it and reads it again, not allowed, once the others are in): the
  // id the graph would draw for it now may be one that a later object of
  // the file gives its own vertex, which would then be dropped as a
  // repeat. Once every given id is in, the graph's sequence is past them.
  Result<Read> read_vertex(JsonNode&& node, std::uint64_t position, HoldBack hold_back);
  Status read_held_back_lines();
  // The vertex of a line the quick scan read.
  Status add_scanned_vertex(const internal::ScannedLine& s, std::uint64_t position);
  // The edges a worker stored for a line, whose maps the reader gave the
  // holder number `holder`.
  void take_ahead_edges(const internal::AheadLine& line, const std::shared_ptr<internal::AheadEdges>& edges,
                        std::uint32_t holder);
  // The vertices of scanned lines wait and go into the graph in runs
  // (TraversalGraph::add_vertices: records filled on several threads,
  // tables grown once), as the adds one by one would put them. The holder
  // their edge maps got learns its vertex then. The run goes in when full
  // or, under a budget, where the budget next measures (so that it measures
  // after the same adds), before any vertex added on its own, and once the
  // lines end (at an error too, whose vertices before it the graph then
  // holds).
  bool vertices_wait() const { return !importer_.each_when_read; }
  bool waiting_run_full() const {
    return waiting_vertices_.size() >= importer_.vertex_run || budget_.run_reaches_measure(waiting_vertices_.size());
  }
  // `hash`, here and below: the id's TraversalGraph::id_hash where the
  // caller has it, else 0.
  void wait_vertex(std::string_view id, graph::LabelList labels, PropertyMap props, std::uint32_t holder,
                   bool has_out, std::uint64_t hash = 0);
  // Whether a vertex waiting has that id.
  bool is_waiting(std::string_view id, std::uint64_t hash = 0) const;
  Status add_waiting_vertices();
  // The vertex tables' backed room goes before adds that would outgrow it.
  void leave_vertex_room(std::size_t adding) {
    if (graph_.vertex_slot_count() + adding > vertex_room_ends_) vertex_room_.reset();
  }
  // Workers scanning the lines after the first ahead of the reader, on a
  // large input (graphson_line_ahead.hpp).
  std::unique_ptr<internal::GraphSONLineAhead> start_line_ahead(ByteSource& source, std::uint64_t at,
                                                                std::string_view unread) const;
  // Whether this import already added a vertex with the given id; such a
  // vertex is reported and skipped.
  bool is_duplicate_vertex(const std::optional<std::string_view>& id, std::uint64_t position,
                           std::uint64_t hash = 0);
  graph::LabelList vertex_labels(std::string_view text, std::uint64_t position, std::string_view shown_id);
  // The report of a label text that is cut into several.
  void report_labels_split(std::string_view text, std::uint64_t position, std::string_view shown_id);
  // What both readings share once a vertex's members are read: adds the
  // vertex and answers the holder number its edge maps get (kNoHolder when
  // it has none); `vertex_id` gets its id.
  static constexpr std::uint32_t kNoHolder = 0xFFFFFFFF;
  // The holder number of a vertex read at `position` whose maps hold
  // pending edges (has_out: an "outE" map among them); kNoHolder for none.
  std::uint32_t new_holder(ElementRef ref, std::uint64_t position, bool has_out, bool has_in);
  Result<std::uint32_t> add_read_vertex(std::optional<ShortString> id, graph::LabelList labels,
                                        PropertyMap props, std::uint64_t position, bool has_out,
                                        bool has_in, ShortString& vertex_id);
  void read_edge_list(JsonNode& node, Direction dir, std::uint32_t holder, const ShortString& vertex_id,
                      std::uint64_t position);
  Status add_edges();
  // The out-copies' pass on several threads, where it gives what the one
  // below gives: into a graph that never held an edge, outside a unit
  // (a new graph's load, with nothing to undo and no budget), with room
  // in the id table for every numbered id. An out-copy with a plain
  // numbered id is looked up and checked for a repeat here in reading
  // order, and waits in a stretch that the graph places together; any
  // other goes in on its own, after the stretch before it.
  bool out_copies_go_together() const;
  Status add_out_copies_together(unsigned threads);
  // The ids of a pending edge's ends: the vertex whose map held it, and the
  // other end by its text.
  std::string_view out_id(const PendingView& e, Direction dir) const {
    return dir == Direction::kOut ? graph_.vertex(holders_[e.holder].vertex)->id.view() : e.other();
  }
  std::string_view in_id(const PendingView& e, Direction dir) const {
    return dir == Direction::kIn ? graph_.vertex(holders_[e.holder].vertex)->id.view() : e.other();
  }
  std::string where(const PendingView& e) const { return location(holders_[e.holder].position); }
  Status add_edge(const PendingView& e, Direction dir, Kind duplicate_kind);
  bool agrees(ElementRef edge, const PendingView& e, Direction dir) const;
  // Whether `edge` runs from `out` to `in` under the file's label `label`
  // (0: none; else labels_.text(label - 1)).
  bool agrees(ElementRef edge, ElementRef out, ElementRef in, std::uint32_t label) const;
  // What the in-copy pass will find of an in-copy, where that can be told
  // before any in-copy goes in: it repeats an edge this import added from
  // an out-copy (one without an id: its out-vertex had an "outE" map).
  // `labels` holds the graph's number of each file label, or none where
  // the graph lacks the text. Reads only, so that threads may share it.
  enum InCheck : std::uint8_t { kInUnchecked = 0, kInStands, kInDisagrees };
  std::uint8_t check_in_copy(const PendingView& e, const std::vector<graph::EdgeLabelId>& labels) const;
  unsigned in_copy_checkers() const;
  // Whether an edge of the graph with that label has the file's label of
  // that number (the texts compare; no label is the empty text).
  bool same_label(graph::EdgeLabelId in_graph, std::uint32_t in_file) const;
  // The vertex with that id: this import's, else one the graph held before.
  std::optional<ElementRef> vertex_named(std::string_view id) const;
  // The vertex a pending edge names as its other end.
  std::optional<ElementRef> other_end(const PendingView& e) const {
    const ElementRef v = other_end_or_null(e);
    return v.is_null() ? std::nullopt : std::optional<ElementRef>(v);
  }
  // The same as a plain reference, null for none: the edge pass asks it
  // of every edge, and an optional built in parts and then copied whole
  // stalls on the copy.
  ElementRef other_end_or_null(const PendingView& e) const {
    std::optional<ElementRef> named;
    if (const std::uint32_t n = e.other_number_or_none(); n != internal::kNoIdNumber) {
      if (const ElementRef v = vertices_.numbered(n); !v.is_null()) return v;
      named = vertex_named(e.other());
    } else {
      // A text the view knows is no number: only the id indexes can hold it.
      named = vertices_.find_text(e.other());
      if (!named && !all_vertices_ours_) named = graph_.vertex_by_id(e.other());
    }
    return named ? *named : ElementRef{};
  }

  static constexpr std::uint64_t kLinesToMeasure = 1024;
  // The fewest out-copies the pass places together at a time.
  static constexpr std::size_t kLeastStretch = std::size_t{1} << 12;
  // The fewest ids a thread reads for a stretch (fewer are not worth a wake).
  static constexpr std::size_t kLeastPerPart = std::size_t{1} << 11;
  // Regions of at most this part of the input, and at least this many bytes
  // (below that the hand-overs would cost more than the scans).
  static constexpr std::uint64_t kFileBytesPerRegion = 256;
  static constexpr std::uint64_t kLeastRegionBytes = std::uint64_t{64} << 10;

  const GraphSONImport& importer_;
  TraversalGraph& graph_;
  ImportBudget& budget_;
  GraphSONImportReport report_;
  bool document_form_ = false;
  std::uint64_t input_bytes_ = 0;  // read by the end of the lines
  // The vertex tables' room for the vertices the first lines foretell, its
  // pages backed ahead while the adds stay within it (to vertex_room_ends_
  // slots).
  TraversalGraph::BackedVertexRoom vertex_room_;
  std::uint64_t vertex_room_ends_ = 0;
  // A graph that started without vertices (edges) holds only this import's;
  // otherwise these mark the slots this import filled.
  bool all_vertices_ours_;
  bool all_edges_ours_;
  internal::ImportedVertices vertices_;
  std::vector<bool> our_edges_;
  internal::ImportedEdgeSlots edge_slots_;
  std::vector<bool> vertices_with_out_e_;
  LabelTable labels_;
  // The graph's number of each file label, once found (same_label) or
  // taken by an added edge.
  mutable std::vector<graph::EdgeLabelId> graph_labels_;
  // The vertices whose maps hold pending edges, with where they were read.
  struct Holder {
    ElementRef vertex;
    std::uint64_t position = 0;
  };
  std::vector<Holder> holders_;
  PendingEdges out_edges_;
  PendingEdges in_edges_;
  internal::ScannedVertex scanned_;
  // The lines of vertex objects without an id, with their line numbers; for
  // a document line, the places of those objects in its "vertices".
  struct HeldBackLine {
    std::string text;
    std::uint64_t line = 0;
    std::vector<std::size_t> items;
  };
  std::vector<HeldBackLine> held_back_lines_;
  // The vertices waiting to go in (vertices_wait), with their holder
  // numbers; their ids by number where ImportedVertices would take them
  // in its table, else by text.
  std::vector<graph::NewVertex> waiting_vertices_;
  struct WaitingHolder {
    std::uint32_t holder = kNoHolder;
    bool has_out = false;
  };
  std::vector<WaitingHolder> waiting_holders_;
  std::vector<ElementRef> waiting_refs_;
  std::vector<bool> waiting_numbers_;
  WaitingTexts waiting_texts_;
  std::string_view waiting_id(std::uint32_t place) const { return waiting_vertices_[place].id.view(); }
};

Result<GraphSONReader::Read> GraphSONReader::read_line_node(JsonNode&& node, std::uint64_t line,
                                                           std::vector<std::size_t>& held_items) {
  if (is_graphson_document(node)) {
    document_form_ = true;
    KW_TRY(read_document(std::move(node), &held_items));
    return held_items.empty() ? Read::kDone : Read::kHeldBack;
  }
  return read_vertex(std::move(node), line, HoldBack::kAllowed);
}

Status GraphSONReader::read_held_back_lines() {
  for (HeldBackLine& held : held_back_lines_) {
    // The line was parsed once already, so it parses again.
    auto node = value::parse_json_text_borrowing(held.text, value::kGraphsonNestingLimit);
    if (!node) return fail(parse_error(held.line, node.error().display()));
    if (held.items.empty()) {
      KW_TRY(read_vertex(std::move(*node), held.line, HoldBack::kNotAllowed));
    } else {
      // Its members were read the first time; only the held-back objects
      // of its "vertices" remain.
      JsonNode* vertices = last_member(*node->as_object(), "vertices");
      for (const std::size_t i : held.items) {
        KW_TRY(read_vertex(std::move((*vertices->as_array())[i]), i + 1, HoldBack::kNotAllowed));
      }
    }
  }
  held_back_lines_.clear();
  return {};
}

Status GraphSONReader::read_document(JsonNode&& node, std::vector<std::size_t>* held_items) {
  JsonNode* vertices = nullptr;
  for (auto& m : *node.as_object()) {
    const std::string_view k = m.key.view();
    if (k == "vertices") {
      vertices = &m.value;
    } else if (k == "mode") {
      return fail(unsupported(1, std::string(kTinkerPop2)));
    } else if (k == "edges") {
      // Edges stand inside their vertices' "outE" and "inE" maps; a document
      // that lists them apart would lose them all without a word.
      return fail(unsupported(1,
                              "the document has a top-level \"edges\" member, which is not read; "
                              "write each edge in the \"outE\" map of its out-vertex"));
    } else {
      report_.add(Kind::kUnknownKey, k, [] { return std::string("top level"); });
    }
  }
  auto* items = vertices->as_array();
  if (items == nullptr) return fail(parse_error(1, "\"vertices\" must be an array of vertex objects"));
  // The document says how many vertices come: room for them at once.
  graph_.reserve(items->size(), 0);
  vertices_.reserve(items->size());
  std::vector<std::size_t> held_back;
  for (std::size_t i = 0; i < items->size(); ++i) {
    KW_ASSIGN_OR_RETURN(const Read read, read_vertex(std::move((*items)[i]), i + 1, HoldBack::kAllowed));
    if (read == Read::kHeldBack) held_back.push_back(i);
  }
  if (held_items != nullptr) {
    *held_items = std::move(held_back);
    return {};
  }
  for (const std::size_t i : held_back) {
    KW_TRY(read_vertex(std::move((*items)[i]), i + 1, HoldBack::kNotAllowed));
  }
  return {};
}

Result<GraphSONReader::Read> GraphSONReader::read_vertex(JsonNode&& node, std::uint64_t position,
                                                        HoldBack hold_back) {
  auto* members = node.as_object();
  if (members == nullptr) {
    return fail(parse_error(position, location(position) + ": a vertex must be a JSON object"));
  }
  JsonNode* id_node = nullptr;
  JsonNode* label_node = nullptr;
  JsonNode* props_node = nullptr;
  JsonNode* out_e = nullptr;
  JsonNode* in_e = nullptr;
  // Recorded once the object is known not to be held back.
  std::vector<std::string_view> unknown_keys;
  for (auto& m : *members) {
    const std::string_view k = m.key.view();
    if (k == "id") id_node = &m.value;
    else if (k == "label") label_node = &m.value;
    else if (k == "properties") props_node = &m.value;
    else if (k == "outE") out_e = &m.value;
    else if (k == "inE") in_e = &m.value;
    else if (k == "_id" || k == "_type") return fail(unsupported(position, std::string(kTinkerPop2)));
    else if (k == "@class") return fail(unsupported(position, "this is typed GraphSON 1.0 (@class)"));
    else unknown_keys.push_back(k);
  }
  std::optional<ShortString> id;
  if (id_node != nullptr) id = graphson_id_text(*id_node);
  if (!id && hold_back == HoldBack::kAllowed) return Read::kHeldBack;
  for (const std::string_view k : unknown_keys) {
    report_.add(Kind::kUnknownKey, k, [&] { return location(position); });
  }
  const std::string shown_id(id ? id->view() : std::string_view());
  if (is_duplicate_vertex(id ? std::optional<std::string_view>(id->view()) : std::nullopt, position)) {
    return Read::kDone;
  }

  graph::LabelList labels;
  if (label_node != nullptr) {
    if (const auto* text = label_node->as_string()) {
      labels = vertex_labels(text->view(), position, shown_id);
    } else {
      // Kept without it, as a vertex written with no label.
      report_.add(Kind::kMalformedEntries, {}, [&] {
        return location(position) + ": vertex " + quoted(shown_id) + ", label is not a string";
      });
    }
  }

  PropertyMap props;
  PropertyMap meta_collection;
  std::optional<Value> held_meta;
  if (props_node != nullptr && props_node->as_object() == nullptr) {
    report_.add(Kind::kMalformedEntries, {}, [&] {
      return location(position) + ": vertex " + quoted(shown_id) + ", properties are not an object";
    });
  }
  if (props_node != nullptr && props_node->as_object() != nullptr) {
    props.reserve(props_node->as_object()->size());
    for (auto& entry : *props_node->as_object()) {
      const std::string_view key = entry.key.view();
      const auto property_sample = [&] {
        return location(position) + ": vertex " + quoted(shown_id) + ", property " + quoted(key);
      };
      std::vector<JsonNode*> items;
      if (auto* a = entry.value.as_array()) {
        for (JsonNode& item : *a) items.push_back(&item);
      } else if (entry.value.as_object() != nullptr) {
        items.push_back(&entry.value);
      } else {
        report_.add(Kind::kMalformedEntries, {}, property_sample);
        continue;
      }
      std::vector<Value> kept;
      std::vector<PropertyMap> kept_meta;
      for (JsonNode* item : items) {
        auto* item_members = item->as_object();
        if (item_members == nullptr) {
          report_.add(Kind::kMalformedEntries, {}, property_sample);
          continue;
        }
        JsonNode* value_node = last_member(*item_members, "value");
        if (value_node == nullptr) {
          report_.add(Kind::kMalformedEntries, {}, [&] { return property_sample() + " (no value)"; });
          continue;
        }
        GraphSONDecodeOutcome o = decode_graphson_value_bounded(std::move(*value_node));
        if (!o.decoded()) {
          report_outcome(o, property_sample());
          continue;
        }
        PropertyMap meta;
        if (JsonNode* meta_node = last_member(*item_members, "properties");
            meta_node != nullptr && meta_node->as_object() != nullptr) {
          for (auto& mm : *meta_node->as_object()) {
            GraphSONDecodeOutcome mo = decode_graphson_value_bounded(std::move(mm.value));
            if (mo.decoded()) {
              meta.insert(ShortString(mm.key.view()), std::move(mo.value));
            } else {
              report_outcome(mo, location(position) + ": vertex " + quoted(shown_id) +
                                     ", meta-property " + quoted(mm.key.view()) + " of " + quoted(key));
            }
          }
        }
        kept.push_back(std::move(o.value));
        kept_meta.push_back(std::move(meta));
      }
      if (kept.empty()) continue;
      Value value;
      if (kept.size() == 1) {
        value = std::move(kept.front());
      } else {
        report_.add(Kind::kMultiValuedAsArrays, {}, property_sample);
        value = Value::list(value::ValueList(std::make_move_iterator(kept.begin()),
                                             std::make_move_iterator(kept.end())));
      }
      bool any_meta = false;
      for (const auto& m : kept_meta) any_meta = any_meta || !m.empty();
      if (any_meta) {
        if (kept_meta.size() == 1) {
          meta_collection.insert(ShortString(key), Value::object(std::move(kept_meta.front())));
        } else {
          value::ValueList per_value;
          per_value.reserve(kept_meta.size());
          for (auto& m : kept_meta) per_value.push_back(Value::object(std::move(m)));
          meta_collection.insert(ShortString(key), Value::list(std::move(per_value)));
        }
        report_.add(Kind::kMetaPropertiesImported, {}, property_sample);
      }
      if (key == "_meta") {
        held_meta = std::move(value);
      } else {
        props.insert(ShortString(key), std::move(value));
      }
    }
  }
  if (!meta_collection.empty()) {
    if (held_meta) {
      report_.add(Kind::kMetaPropertiesSkipped, {},
                  [&] { return location(position) + ": vertex " + quoted(shown_id); });
    }
    props.insert(ShortString("_meta"), Value::object(std::move(meta_collection)));
  } else if (held_meta) {
    props.insert(ShortString("_meta"), std::move(*held_meta));
  }

  ShortString vertex_id;
  KW_ASSIGN_OR_RETURN(const std::uint32_t holder,
                      add_read_vertex(std::move(id), std::move(labels), std::move(props), position,
                                      out_e != nullptr, in_e != nullptr, vertex_id));
  if (out_e != nullptr) read_edge_list(*out_e, Direction::kOut, holder, vertex_id, position);
  if (in_e != nullptr) read_edge_list(*in_e, Direction::kIn, holder, vertex_id, position);
  return Read::kDone;
}

bool GraphSONReader::is_duplicate_vertex(const std::optional<std::string_view>& id,
                                         std::uint64_t position, std::uint64_t hash) {
  if (!id || (!vertices_.find(*id, hash) && !is_waiting(*id, hash))) return false;
  report_.add(Kind::kDuplicateVertexId, {}, [&] { return location(position) + ": vertex " + quoted(*id); });
  return true;
}

graph::LabelList GraphSONReader::vertex_labels(std::string_view text, std::uint64_t position,
                                               std::string_view shown_id) {
  report_labels_split(text, position, shown_id);
  return split_labels_dropping_empty(text);
}

void GraphSONReader::report_labels_split(std::string_view text, std::uint64_t position, std::string_view shown_id) {
  if (text.find(kLabelDelimiter) != std::string_view::npos) {
    report_.add(Kind::kLabelsSplit, {}, [&] {
      return location(position) + ": vertex " + quoted(shown_id) + ", label " + quoted(text);
    });
  }
}

Result<std::uint32_t> GraphSONReader::add_read_vertex(std::optional<ShortString> id, graph::LabelList labels,
                                                      PropertyMap props, std::uint64_t position,
                                                      bool has_out, bool has_in, ShortString& vertex_id) {
  const bool id_given = id.has_value();
  // The vertices read before it go in before it.
  KW_TRY(add_waiting_vertices());
  leave_vertex_room(1);
  KW_ASSIGN_OR_RETURN(const ElementRef ref, graph_.add_vertex(std::move(id), std::move(labels), std::move(props)));
  vertex_id = graph_.vertex(ref)->id;
  if (!id_given) {
    report_.add(Kind::kVertexIdsGiven, {},
                [&] { return location(position) + ": given id " + quoted(vertex_id.view()); });
  }
  vertices_.add(vertex_id.view(), ref);
  ++report_.vertices;
  KW_TRY(budget_.note_added(graph_));
  return new_holder(ref, position, has_out, has_in);
}

std::uint32_t GraphSONReader::new_holder(ElementRef ref, std::uint64_t position, bool has_out, bool has_in) {
  if (!has_out && !has_in) return kNoHolder;
  const auto holder = static_cast<std::uint32_t>(holders_.size());
  holders_.push_back({ref, position});
  if (has_out && !ref.is_null()) mark(vertices_with_out_e_, ref.slot);
  return holder;
}

void GraphSONReader::wait_vertex(std::string_view id, graph::LabelList labels, PropertyMap props,
                                 std::uint32_t holder, bool has_out, std::uint64_t hash) {
  bool as_text = true;  // the run's texts take it
  if (const std::optional<std::uint64_t> n = internal::decimal_id_number(id);
      n && internal::fits_number_table(*n, report_.vertices + waiting_vertices_.size() + 1)) {
    if (*n >= waiting_numbers_.size()) waiting_numbers_.resize(static_cast<std::size_t>(*n) + 1, false);
    waiting_numbers_[static_cast<std::size_t>(*n)] = true;
    as_text = false;
  }
  // The whole run's room at once (grown by doubling, its copies would
  // take more than the run); a run under a budget is at most its interval.
  if (waiting_vertices_.capacity() == 0) {
    const std::size_t most = budget_.mode == ImportBudget::Mode::kOff
                                 ? importer_.vertex_run
                                 : std::min<std::size_t>(importer_.vertex_run, kBudgetCheckInterval);
    waiting_vertices_.reserve(std::max<std::size_t>(most, 1));
  }
  waiting_vertices_.push_back(graph::NewVertex{ShortString(id), std::move(labels), std::move(props)});
  waiting_holders_.push_back({holder, has_out});
  if (as_text) {
    waiting_texts_.add(hash != 0 ? hash : TraversalGraph::id_hash(id),
                       static_cast<std::uint32_t>(waiting_vertices_.size() - 1),
                       [this](std::uint32_t place) { return waiting_id(place); });
  }
}

bool GraphSONReader::is_waiting(std::string_view id, std::uint64_t hash) const {
  if (waiting_vertices_.empty()) return false;
  if (const std::optional<std::uint64_t> n = internal::decimal_id_number(id);
      n && *n < waiting_numbers_.size() && waiting_numbers_[static_cast<std::size_t>(*n)]) {
    return true;
  }
  return waiting_texts_.contains(hash != 0 ? hash : TraversalGraph::id_hash(id), id,
                                 [this](std::uint32_t place) { return waiting_id(place); });
}

Status GraphSONReader::add_waiting_vertices() {
  if (waiting_vertices_.empty()) return {};
  leave_vertex_room(waiting_vertices_.size());
  waiting_refs_.resize(waiting_vertices_.size());
  std::size_t added = 0;
  const unsigned threads = importer_.vertex_insert_threads != 0 ? importer_.vertex_insert_threads : budget_.run_threads();
  Status s = graph_.add_vertices(waiting_vertices_, threads, waiting_refs_, added);
  // The ids moved into the graph's records: the table reads them there.
  for (std::size_t i = 0; i < added; ++i) {
    const ElementRef ref = waiting_refs_[i];
    vertices_.add(graph_.vertex(ref)->id.view(), ref);
    ++report_.vertices;
    if (const WaitingHolder h = waiting_holders_[i]; h.holder != kNoHolder) {
      holders_[h.holder].vertex = ref;
      if (h.has_out) mark(vertices_with_out_e_, ref.slot);
    }
  }
  waiting_vertices_.clear();
  waiting_holders_.clear();
  waiting_numbers_.assign(waiting_numbers_.size(), false);
  waiting_texts_.clear();
  KW_TRY(std::move(s));
  return budget_.note_added_run(graph_, added);
}

Status GraphSONReader::add_scanned_vertex(const internal::ScannedLine& s, std::uint64_t position) {
  if (s.ahead_edges != nullptr && !(*s.ahead_edges)->charged) {
    // What the worker built for this region is the import's from here on.
    (*s.ahead_edges)->charged = true;
    KW_TRY(budget_.note_held(graph_, (*s.ahead_edges)->held_bytes));
  }
  if (s.later_id_hash != 0) vertices_.prefetch_text(s.later_id_hash);
  if (is_duplicate_vertex(s.id, position, s.id_hash)) return {};
  graph::LabelList labels;
  PropertyMap props;
  if (s.record != nullptr) {
    // Built by the worker that scanned the line, as below.
    if (s.label) report_labels_split(*s.label, position, s.id);
    labels = std::move(s.record->labels);
    props = std::move(s.record->properties);
  } else {
    if (s.label) labels = vertex_labels(*s.label, position, s.id);
    props.reserve(s.properties.size());
    for (auto& [key, value] : s.properties) props.insert(ShortString(key), std::move(value));
  }
  std::uint32_t holder = kNoHolder;
  if (vertices_wait()) {
    holder = new_holder(ElementRef{}, position, s.has_out, s.has_in);
    wait_vertex(s.id, std::move(labels), std::move(props), holder, s.has_out, s.id_hash);
    if (waiting_run_full()) KW_TRY(add_waiting_vertices());
  } else {
    ShortString vertex_id;
    KW_ASSIGN_OR_RETURN(holder, add_read_vertex(ShortString(s.id), std::move(labels), std::move(props), position,
                                                s.has_out, s.has_in, vertex_id));
  }
  if (s.ahead != nullptr) {
    if (holder != kNoHolder) take_ahead_edges(*s.ahead, *s.ahead_edges, holder);
    return {};
  }
  // The edges of one group view the same key text: one lookup a group.
  const char* label_at = nullptr;
  std::size_t label_size = 0;
  std::uint32_t label = 0;
  const auto label_number = [&](std::string_view text) {
    if (text.data() != label_at || text.size() != label_size) {
      label = labels_.intern(text);
      label_at = text.data();
      label_size = text.size();
    }
    return label;
  };
  for (internal::ScannedEdge& e : s.out) {
    out_edges_.push_back(holder, label_number(e.label), e.id, e.id_number, e.other, e.other_number,
                         e.has_number ? PropertyMap() : std::move(e.properties), {},
                         e.has_number ? std::optional<std::string_view>(e.number_key) : std::nullopt, e.number,
                         &e != s.out.data() && e.number_key_as_before);
  }
  for (internal::ScannedEdge& e : s.in) {
    in_edges_.push_back(holder, label_number(e.label), e.id, e.id_number, e.other, e.other_number,
                        e.has_number ? PropertyMap() : std::move(e.properties), e.properties_text,
                        e.has_number ? std::optional<std::string_view>(e.number_key) : std::nullopt, e.number,
                        &e != s.in.data() && e.number_key_as_before);
  }
  return {};
}

void GraphSONReader::take_ahead_edges(const internal::AheadLine& line, const std::shared_ptr<internal::AheadEdges>& edges,
                                      std::uint32_t holder) {
  internal::AheadNames& names = *edges->names;
  // Its labels by this reader's numbers, as the lines that name them come:
  // the room is made once, as the stretches taken read the list in place.
  if (names.label_numbers.empty()) names.label_numbers.reserve(names.labels.size());
  while (names.label_numbers.size() < line.labels) {
    names.label_numbers.push_back(labels_.intern(names.labels[names.label_numbers.size()].view()));
  }
  const std::uint32_t base = holder - line.holder;
  out_edges_.take_ahead(edges->out, edges->names, line.out_from, line.out_to, base, line.out_without_id,
                        line.out_largest);
  in_edges_.take_ahead(edges->in, edges->names, line.in_from, line.in_to, base, line.in_without_id,
                       line.in_largest);
}

void GraphSONReader::read_edge_list(JsonNode& node, Direction dir, std::uint32_t holder,
                                    const ShortString& vertex_id, std::uint64_t position) {
  const std::string_view map_key = dir == Direction::kOut ? "outE" : "inE";
  const std::string_view end_key = dir == Direction::kOut ? "inV" : "outV";
  auto* labels = node.as_object();
  if (labels == nullptr) {
    report_.add(Kind::kMalformedEntries, {}, [&] {
      return location(position) + ": vertex " + quoted(vertex_id.view()) + ", " + std::string(map_key) +
             " is not an object";
    });
    return;
  }
  for (auto& group : *labels) {
    const auto label_sample = [&] {
      return location(position) + ": vertex " + quoted(vertex_id.view()) + ", edge label " +
             quoted(group.key.view());
    };
    auto* edges = group.value.as_array();
    if (edges == nullptr) {
      report_.add(Kind::kMalformedEntries, {}, label_sample);
      continue;
    }
    for (JsonNode& edge : *edges) {
      auto* members = edge.as_object();
      if (members == nullptr) {
        report_.add(Kind::kMalformedEntries, {}, label_sample);
        continue;
      }
      std::optional<ShortString> edge_id;
      if (const JsonNode* id_node = last_member(*members, "id")) edge_id = graphson_id_text(*id_node);
      const std::string_view shown_edge = edge_id ? edge_id->view() : std::string_view();
      std::optional<ShortString> other;
      if (const JsonNode* end = last_member(*members, end_key)) other = graphson_id_text(*end);
      if (!other) {
        report_.add(Kind::kMalformedEntries, {}, [&] {
          return location(position) + ": edge " + quoted(shown_edge) + " has no " + std::string(end_key);
        });
        continue;
      }
      PropertyMap properties;
      JsonNode* props = last_member(*members, "properties");
      if (props != nullptr && props->as_object() == nullptr) {
        report_.add(Kind::kMalformedEntries, {}, [&] {
          return location(position) + ": edge " + quoted(shown_edge) + ", properties are not an object";
        });
      }
      if (props != nullptr && props->as_object() != nullptr) {
        properties.reserve(props->as_object()->size());
        for (auto& p : *props->as_object()) {
          GraphSONDecodeOutcome o = decode_graphson_value_bounded(std::move(p.value));
          if (o.decoded()) {
            properties.insert(ShortString(p.key.view()), std::move(o.value));
          } else {
            report_outcome(o, location(position) + ": edge " + quoted(shown_edge) + ", property " +
                                  quoted(p.key.view()));
          }
        }
      }
      // An in-copy's map nearly always goes unused (its out-copy stands):
      // as on a scanned line, it waits as text where a text gives it back
      // exactly, and the map built here is freed at once.
      // An only number waits as that number, whichever the copy.
      std::string text;
      const bool only_number = properties.size() == 1 && properties.entry_at(0).value().as_number() != nullptr;
      if (dir == Direction::kIn && !only_number && plain_properties_text(properties, text)) properties = PropertyMap();
      (dir == Direction::kOut ? out_edges_ : in_edges_)
          .push_back(holder, labels_.intern(group.key.view()),
                     edge_id ? std::optional<std::string_view>(edge_id->view()) : std::nullopt,
                     other->view(), std::move(properties), text);
    }
  }
}

std::optional<ElementRef> GraphSONReader::vertex_named(std::string_view id) const {
  std::optional<ElementRef> v = our_vertex(id);
  if (!v && !all_vertices_ours_) v = graph_.vertex_by_id(id);
  return v;
}

// Ids name one vertex each, so the ends compare by slot: the vertex whose
// map held the copy is at hand, and only the other end is looked up.
bool GraphSONReader::agrees(ElementRef edge, const PendingView& e, Direction dir) const {
  const std::optional<ElementRef> other = other_end(e);
  if (!other) return false;
  const ElementRef holder = holders_[e.holder].vertex;
  return agrees(edge, dir == Direction::kOut ? holder : *other, dir == Direction::kOut ? *other : holder,
                labels_.text(e.label).empty() ? 0 : e.label + 1);
}

bool GraphSONReader::agrees(ElementRef edge, ElementRef out, ElementRef in, std::uint32_t label) const {
  const graph::EdgeRecord* rec = graph_.edge(edge);
  if (label == 0 ? rec->label != graph::kNoEdgeLabel : !same_label(rec->label, label - 1)) return false;
  return rec->source == out.slot && rec->target == in.slot;
}

std::uint8_t GraphSONReader::check_in_copy(const PendingView& e,
                                           const std::vector<graph::EdgeLabelId>& labels) const {
  // An edge found here stays as it is through the pass: in-copies only
  // add, and a table entry once made is never made again. Whatever else
  // an in-copy meets (an id the graph lacks, an edge an earlier in-copy
  // adds, an end the file lacks) the pass finds out itself. An id that is
  // not a number is looked up in the graph's id index, as the pass would
  // (the first thread to look settles it; the others wait for it); an end
  // named by its text is found as the pass finds it (nothing adds a
  // vertex while the threads look).
  const std::uint32_t n = e.id_number_or_none();
  std::optional<ElementRef> existing;
  if (n != internal::kNoIdNumber) {
    const internal::ImportedEdgeSlots::Known known = edge_slots_.find_number(n);
    if (!known.added) return kInUnchecked;
    existing = graph_.edge_at(known.slot);
  } else if (e.has_id()) {
    existing = graph_.edge_by_id(e.id());
  } else {
    // Without an id it stands where its out-vertex of this import had an
    // "outE" map (as the pass decides): which vertices had one is known
    // once every vertex is in.
    const ElementRef other = other_end_or_null(e);
    return !other.is_null() && marked(vertices_with_out_e_, other.slot) ? kInStands : kInUnchecked;
  }
  if (!existing || !(all_edges_ours_ || marked(our_edges_, existing->slot))) return kInUnchecked;
  const ElementRef other = other_end_or_null(e);
  if (other.is_null()) return kInUnchecked;
  const graph::EdgeRecord* rec = graph_.edge(*existing);
  // As same_label decides, from numbers found before the pass: a text the
  // graph lacks now it may intern during the pass, but under a number no
  // edge found here can have.
  const bool label_agrees = rec->label == graph::kNoEdgeLabel
                                ? labels_.text(e.label).empty()
                                : labels[e.label] != graph::kNoEdgeLabel && rec->label == labels[e.label];
  const bool ends_agree = rec->source == other.slot && rec->target == holders_[e.holder].vertex.slot;
  return label_agrees && ends_agree ? kInStands : kInDisagrees;
}

unsigned GraphSONReader::in_copy_checkers() const {
  if (importer_.check_workers) return *importer_.check_workers;
  // Threads cost more to start than a small file's in-copies take. The
  // scans ahead are over by now: every core may take a part.
  if (in_edges_.size() < (std::size_t{1} << 16)) return 0;
  const unsigned cores = base::os::usable_cores();
  return cores >= 2 ? std::min(cores, 8u) : 0;
}

bool GraphSONReader::same_label(graph::EdgeLabelId in_graph, std::uint32_t in_file) const {
  const ShortString& text = labels_.text(in_file);
  if (in_graph == graph::kNoEdgeLabel) return text.empty();
  if (in_file >= graph_labels_.size()) graph_labels_.resize(std::size_t{in_file} + 1, graph::kNoEdgeLabel);
  graph::EdgeLabelId& known = graph_labels_[in_file];
  // The graph's numbers never change, but a text it lacks now it may
  // intern later: only a number found is kept.
  if (known == graph::kNoEdgeLabel) known = graph_.find_edge_label(text.view());
  return known != graph::kNoEdgeLabel && in_graph == known;
}

Status GraphSONReader::add_edge(const PendingView& e, Direction dir, Kind duplicate_kind) {
  // The vertex whose map held the edge is in; only the other end is looked up.
  const ElementRef other = other_end_or_null(e);
  if (other.is_null()) {
    report_.add(Kind::kEdgeToMissingVertex, {}, [&] {
      return where(e) + ": edge " + quoted(e.has_id() ? e.id() : std::string_view()) + " from " +
             quoted(out_id(e, dir)) + " to " + quoted(in_id(e, dir));
    });
    return {};
  }
  const ElementRef holder = holders_[e.holder].vertex;
  const ElementRef out = dir == Direction::kOut ? holder : other;
  const ElementRef in = dir == Direction::kIn ? holder : other;
  std::optional<ShortString> label;
  if (const ShortString& text = labels_.text(e.label); !text.empty()) label = text;
  // The number the graph interned the label as, once an edge has taken it.
  const graph::EdgeLabelId label_id =
      label && e.label < graph_labels_.size() ? graph_labels_[e.label] : graph::kNoEdgeLabel;
  const auto repeated = [&](ElementRef existing) {
    // A copy that says what the edge already says is the same edge written
    // again, and is dropped silently; one that differs is reported.
    if (!agrees(existing, e, dir)) {
      report_.add(duplicate_kind, {}, [&] { return where(e) + ": edge " + quoted(e.id()); });
    }
  };
  // In a graph that held no edges, the table of this import's ids tells
  // whether an id is free, and the graph need not look it up again.
  bool id_free = false;
  if (e.has_id() && all_edges_ours_) {
    const internal::ImportedEdgeSlots::Known known = edge_slots_.find(e.id_number());
    if (known.added) {
      if (const auto existing = graph_.edge_at(known.slot)) {
        repeated(*existing);
        return {};
      }
    }
    id_free = known.absent;
  }
  Result<ElementRef> added = ElementRef{};
  if (e.number_key != nullptr) {
    // Filled in place and handed over by reference: its parts, copied
    // through the stack as arguments, stalled on their way back.
    graph::NumberedEdge edge;
    if (e.has_id()) {
      edge.id.emplace(e.id());
      // A plain decimal id's number is the one the graph's sequence reads
      // in it; any other spelling the graph parses itself.
      if (const std::optional<std::uint64_t> n = e.id_number()) {
        edge.id_number = *n;
        edge.id_number_known = true;
      }
    }
    edge.label = std::move(label);
    edge.out = out;
    edge.in = in;
    edge.number = graph::EdgeNumber{e.number_key, e.number};
    edge.id_free = id_free;
    edge.label_id = label_id;
    added = graph_.add_edge_with_number(edge);
  } else {
    std::optional<ShortString> id;
    if (e.has_id()) id.emplace(e.id());
    PropertyMap properties;
    if (!e.take_properties(properties)) {
      return fail(parse_error(holders_[e.holder].position, where(e) + ": the properties of edge " +
                                                               quoted(e.has_id() ? e.id() : std::string_view()) +
                                                               " could not be read again"));
    }
    added = id_free ? graph_.add_edge_with_free_id(std::move(*id), std::move(label), out, in, std::move(properties))
                    : graph_.add_edge(std::move(id), std::move(label), out, in, std::move(properties));
  }
  if (!added.has_value()) {
    // Ids repeat within a file far less often than they are unique, so the
    // graph's own id check finds the repeats the table does not hold.
    if (e.has_id()) {
      const auto existing = graph_.edge_by_id(e.id());
      if (existing && (all_edges_ours_ || marked(our_edges_, existing->slot))) {
        repeated(*existing);
        return {};
      }
    }
    return fail(std::move(added).error());
  }
  if (!all_edges_ours_) mark(our_edges_, added->slot);
  if (label && label_id == graph::kNoEdgeLabel) {
    if (e.label >= graph_labels_.size()) graph_labels_.resize(std::size_t{e.label} + 1, graph::kNoEdgeLabel);
    graph_labels_[e.label] = graph_.edge(*added)->label;
  }
  edge_slots_.add(e.has_id() ? e.id_number() : internal::decimal_id_number(graph_.edge(*added)->id.view()),
                  added->slot);
  ++report_.edges;
  return budget_.note_added(graph_);
}

Status GraphSONReader::add_edges() {
  // An edge without an id draws one from the graph's sequence, which must
  // not be an id that a later edge of the file is given: that edge would be
  // taken for a repeat and dropped. Raised past the file's largest numbered
  // id before any edge goes in, the sequence draws none of them.
  if (out_edges_.without_id() + in_edges_.without_id() > 0) {
    std::uint64_t top = graph_.edge_sequence();
    const auto note = [&top](std::string_view id) {
      if (const auto n = graph::parse_sequence_number(id); n && *n > top) top = *n;
    };
    out_edges_.for_each_id(note);
    in_edges_.for_each_id(note);
    graph_.set_edge_sequence(top);
  }
  // The out-copies are nearly all the edges there will be: room for them at
  // once spares the edge table the copy each doubling makes. That room and
  // the slot table come to hundreds of MiB in a large file, taken before
  // the first edge goes in: a budget that counts them measures them before
  // their pages are backed, rather than 4096 adds later with the room
  // backed (an estimate from element counts sees no room).
  graph_.reserve(0, out_edges_.size());
  {
    std::optional<std::uint64_t> largest = out_edges_.largest_number();
    if (const auto in = in_edges_.largest_number(); in && (!largest || *in > *largest)) largest = in;
    edge_slots_.reserve(out_edges_.size() + in_edges_.size(), largest);
  }
  if (budget_.mode == ImportBudget::Mode::kAllocator) KW_TRY(budget_.check(graph_));
  base::os::PagesAhead edge_room = graph_.reserve_edges_backed(out_edges_.size());
  // An out-copy's add checks that its other end lives, in a table the
  // edge pass pushes out of the cache.
  const auto other_live = [&](const PendingView& e) {
    if (const std::uint32_t n = e.other_number_or_none(); n != internal::kNoIdNumber) {
      if (const ElementRef v = vertices_.numbered(n); !v.is_null()) graph_.prefetch_vertex_live(v);
    }
  };
  if (out_copies_go_together()) {
    KW_TRY(add_out_copies_together(importer_.place_workers.value_or(0)));  // 0: by the machine
  } else {
    KW_TRY(out_edges_.drain(
        [&](const PendingView& e) {
          vertices_.prefetch_numbered(e.other_number_or_none());
          if (e.has_id()) {
            edge_slots_.prefetch(e.id_number());
            if (!all_edges_ours_) graph_.prefetch_edge_id(e.id());
          }
        },
        other_live, [&](const PendingView& e) { return add_edge(e, Direction::kOut, Kind::kDuplicateEdgeId); },
        budget_.mode == ImportBudget::Mode::kOff));
  }
  // The in-copies added may grow the table past that room.
  edge_room.reset();
  // An in-copy nearly always repeats an out-copy: its check reads the table
  // entry of its id, then the edge record that entry names.
  // An id that is no number is found through the graph's id index: its
  // place there, then the record it names.
  const auto far = [&](const PendingView& e) {
    if (const std::uint32_t n = e.other_number_or_none(); n != internal::kNoIdNumber) {
      vertices_.prefetch_numbered(n);
    } else {
      vertices_.prefetch_text(TraversalGraph::id_hash(e.other()));
    }
    if (const std::uint32_t n = e.id_number_or_none(); n != internal::kNoIdNumber) {
      edge_slots_.prefetch_number(n);
    } else if (e.has_id()) {
      graph_.prefetch_edge_id(e.id());
    }
  };
  const auto near = [&](const PendingView& e) {
    if (const std::uint32_t n = e.id_number_or_none(); n != internal::kNoIdNumber) {
      if (const auto known = edge_slots_.find_number(n); known.added) graph_.prefetch_edge_record(known.slot);
    } else if (e.has_id()) {
      graph_.prefetch_edge_id_candidate(TraversalGraph::id_hash(e.id()));
    }
    // The check of an edge found compares its ends: an end named by a
    // text is found by the record its index place names.
    if (e.other_number_or_none() == internal::kNoIdNumber) {
      vertices_.prefetch_text_record(TraversalGraph::id_hash(e.other()));
    }
  };
  // The checks read the edge records at random (in-copies come in their
  // targets' order), and threads overlap more of those misses than one
  // can: they find where an in-copy repeats an out-copy, and the pass
  // below acts on what they found in reading order, as it would have.
  if (const unsigned checkers = in_copy_checkers(); checkers > 0) {
    std::vector<graph::EdgeLabelId> labels(labels_.size(), graph::kNoEdgeLabel);
    for (std::uint32_t i = 0; i < labels.size(); ++i) {
      labels[i] = i < graph_labels_.size() && graph_labels_[i] != graph::kNoEdgeLabel
                      ? graph_labels_[i]
                      : graph_.find_edge_label(labels_.text(i).view());
    }
    // The out-copies' held-back ids go into the index here, before the
    // threads read it.
    graph_.settle_held_back();
    in_edges_.check_in_parallel(checkers, importer_.check_piece_edges, far, near,
                                [&](const PendingView& e) { return check_in_copy(e, labels); });
    // An in-copy found standing is nothing to the pass: a stretch of
    // nothing else skips it.
    const std::size_t stood = in_edges_.drop_checked(kInStands, budget_.mode == ImportBudget::Mode::kOff);
    if (importer_.in_copies_checked_ahead_for_testing != nullptr) {
      *importer_.in_copies_checked_ahead_for_testing += stood;
    }
  }
  const auto far_unchecked = [&](const PendingView& e) {
    if (e.checked == kInUnchecked) far(e);
  };
  const auto near_unchecked = [&](const PendingView& e) {
    if (e.checked == kInUnchecked) near(e);
  };
  return in_edges_.drain(far_unchecked, near_unchecked, [&](const PendingView& e) -> Status {
    if (e.checked != kInUnchecked && importer_.in_copies_checked_ahead_for_testing != nullptr) {
      ++*importer_.in_copies_checked_ahead_for_testing;
    }
    if (e.checked == kInStands) return {};
    if (e.checked == kInDisagrees) {
      report_.add(Kind::kInECopyDisagrees, {}, [&] { return where(e) + ": edge " + quoted(e.id()); });
      return {};
    }
    if (e.has_id()) {
      const internal::ImportedEdgeSlots::Known known = edge_slots_.find(e.id_number());
      std::optional<ElementRef> existing;
      if (known.added) {
        existing = graph_.edge_at(known.slot);
      } else if (!known.absent || !all_edges_ours_) {
        existing = graph_.edge_by_id(e.id());
      }
      if (existing && (all_edges_ours_ || marked(our_edges_, existing->slot))) {
        if (!agrees(*existing, e, Direction::kIn)) {
          report_.add(Kind::kInECopyDisagrees, {}, [&] {
            return where(e) + ": edge " + quoted(e.id());
          });
        }
        return {};
      }
    } else if (const auto v = other_end(e); v && marked(vertices_with_out_e_, v->slot)) {
      return {};  // its out-vertex's "outE" map is where it stands
    }
    return add_edge(e, Direction::kIn, Kind::kInECopyDisagrees);
  }, budget_.mode == ImportBudget::Mode::kOff);
}

bool GraphSONReader::out_copies_go_together() const {
  if (graph_.depth() > 0 || graph_.edge_slot_count() != 0 || importer_.each_when_read) {
    return false;
  }
  if (importer_.place_workers) {
    if (*importer_.place_workers < 2) return false;
  } else if (input_bytes_ < importer_.scan_ahead_from || base::os::usable_cores() < 2) {
    // As for the scans ahead: a smaller input goes faster alone.
    return false;
  }
  // A numbered id the table lacks then names no edge of the import.
  const std::optional<std::uint64_t> largest = out_edges_.largest_number();
  return !largest || internal::fits_number_table(*largest, out_edges_.size() + in_edges_.size());
}

Status GraphSONReader::add_out_copies_together(unsigned threads) {
  // The out-copies go through in chunks of a small part of the edges,
  // each walked by several threads side by side: they look up each
  // edge's other end and whether the table holds its plain number, and
  // fill what the graph places; this thread then places the chunk's
  // stretches in reading order, noting their numbers as it goes (a repeat
  // of an earlier edge of the chunk ends a stretch), and takes itself the
  // few edges the threads left. A chunk waits as records of several times
  // an edge's size in the graph: a small part of the edges at a time keeps
  // it small beside them.
  //
  // Under a budget a chunk ends where the budget next measures, and what
  // it placed is counted before the next goes in: the budget then
  // measures after the same adds as one by one (a chunk places at most
  // its edges), and an error of the graph inside a chunk comes first.
  const bool budgeted = budget_.mode != ImportBudget::Mode::kOff;
  std::size_t chunk_edges = std::max<std::size_t>(
      std::min(importer_.place_stretch_edges, std::max(out_edges_.size() / 64, kLeastStretch)), 1);
  if (budgeted) chunk_edges = std::min<std::size_t>(chunk_edges, kBudgetCheckInterval);
  if (threads == 0) threads = budgeted ? std::max(budget_.run_threads(), 1u) : std::min(base::os::usable_cores(), 16u);
  // The edges the threads fill for a chunk, by place; what each is; the
  // holder of the map each came from.
  std::vector<graph::FreeIdEdge> free_run(std::min(chunk_edges, out_edges_.size()));
  std::vector<graph::GivenIdEdge> given_run(free_run.size());
  // Edges without ids: the graph draws theirs as it places them.
  std::vector<graph::IdLessEdge> id_less_run(free_run.size());
  std::vector<std::uint32_t> run_holders(free_run.size());
  std::vector<std::uint8_t> kinds(free_run.size());
  // Filled with a plain numbered id that the table lacked as the chunk
  // began (kFree), with any other id (kGiven), without one (kIdLess);
  // kLeft: left to this thread.
  enum : std::uint8_t { kLeft = 0, kGiven = 1, kFree = 2, kIdLess = 3 };
  // The edges this thread takes itself wait in these stretches: those
  // with plain numbered ids (their slots known before they are placed:
  // into a graph without vacant slots every add takes the next) and those
  // with other ids.
  std::vector<graph::FreeIdEdge> stretch;
  std::uint32_t next_slot = graph_.edge_slot_count();
  // The numbers' keys as the stretches name them (1 on).
  std::vector<ShortString> keys;
  out_edges_.code_number_keys([&](const ShortString& key) -> std::uint16_t {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].view() == key.view()) return static_cast<std::uint16_t>(i + 1);
    }
    keys.push_back(key);
    return static_cast<std::uint16_t>(keys.size());
  });
  const graph::IdLessEdgeTexts texts{labels_.texts(), keys};
  std::uint64_t top = 0;  // the largest id number placed
  // The edges whose ids are not plain numbers go in by the graph's id
  // index, which tells a repeat (which the file's rule drops, reported
  // where it differs from the edge that has the id).
  const auto place_given_edges = [&](std::span<graph::GivenIdEdge> edges, const auto& holder_of) -> Status {
    const std::uint32_t first_slot = graph_.edge_slot_count();
    Status added = graph_.add_edges_with_ids(edges, texts, threads, [&](std::size_t i, ElementRef holder) -> Status {
      const graph::GivenIdEdge& f = edges[i];
      if (!agrees(holder, f.edge.out, f.edge.in, f.edge.label)) {
        report_.add(Kind::kDuplicateEdgeId, {}, [&] {
          return location(holders_[holder_of(i)].position) + ": edge " + quoted(graph_.edge(holder)->id.view());
        });
      }
      return {};
    });
    // Each slot the edges took: no plain number, the table only counts it.
    edge_slots_.add_unnumbered(graph_.edge_slot_count() - first_slot);
    report_.edges += graph_.edge_slot_count() - first_slot;
    next_slot = graph_.edge_slot_count();
    if (!added.has_value()) return fail(std::move(added).error());
    return budget_.note_added_run(graph_, graph_.edge_slot_count() - first_slot);
  };
  std::vector<graph::GivenIdEdge> given;
  std::vector<std::uint32_t> given_holders;
  const auto place_given = [&]() -> Status {
    if (given.empty()) return {};
    // What the stretch's ids say as numbers and their hashes, worked out
    // on the threads that place it: this one only keeps their order.
    const std::size_t parts = std::min<std::size_t>(threads, given.size() / kLeastPerPart + 1);
    base::os::run_parts(parts, [&](std::size_t part) noexcept {
      for (std::size_t i = given.size() * part / parts; i < given.size() * (part + 1) / parts; ++i) {
        graph::GivenIdEdge& f = given[i];
        const std::optional<std::uint64_t> number = graph::parse_sequence_number(f.id.view());
        f.id_number = number.value_or(0);
        f.id_is_number = number.has_value();
        f.id_hash = graph::TraversalGraph::id_hash(f.id.view());
      }
    });
    KW_TRY(place_given_edges(given, [&](std::size_t i) { return given_holders[i]; }));
    given.clear();
    given_holders.clear();
    return {};
  };
  // The parts an edge waits with in either stretch: false where its
  // properties no longer read.
  const auto fill = [&](graph::IdLessEdge& edge, const PendingView& e, ElementRef other) -> bool {
    edge.out = holders_[e.holder].vertex;
    edge.in = other;
    edge.label = labels_.text(e.label).empty() ? 0 : e.label + 1;
    edge.properties = PropertyMap();
    edge.number_key = 0;
    if (e.number_key != nullptr) {
      edge.number_key = e.pass_code;
      edge.number_bits = e.number.bits;
      edge.number_kind = e.number.kind;
      return true;
    }
    return e.take_properties(edge.properties);
  };
  const auto fill_or_fail = [&](graph::IdLessEdge& edge, const PendingView& e, ElementRef other) -> Status {
    if (fill(edge, e, other)) return {};
    return fail(parse_error(holders_[e.holder].position, where(e) + ": the properties of edge " + quoted(e.id()) +
                                                             " could not be read again"));
  };
  // Places the edges with plain numbered ids in `edges`, those the graph
  // does not take together as add_edge puts them, which refuses what the
  // graph refuses (its error ends the import).
  const auto place_free_edges = [&](std::span<graph::FreeIdEdge> edges) -> Status {
    const std::span<graph::FreeIdEdge> runs[] = {edges};
    const std::size_t placed = graph_.add_edge_records_together(runs, texts, threads);
    if (importer_.out_copies_placed_together_for_testing != nullptr) {
      *importer_.out_copies_placed_together_for_testing += placed;
    }
    report_.edges += placed;
    for (std::size_t i = placed; i < edges.size(); ++i) {
      graph::FreeIdEdge& f = edges[i];
      std::optional<ShortString> label;
      if (f.edge.label != 0) label = labels_.text(f.edge.label - 1);
      Result<ElementRef> added = ElementRef{};
      if (f.edge.number_key != 0) {
        graph::NumberedEdge edge;
        edge.id.emplace(std::move(f.id));
        edge.id_number = f.id_number;
        edge.id_number_known = true;
        edge.label = std::move(label);
        edge.out = f.edge.out;
        edge.in = f.edge.in;
        edge.number = graph::EdgeNumber{&keys[f.edge.number_key - 1], f.edge.number()};
        edge.id_free = true;
        added = graph_.add_edge_with_number(edge);
      } else {
        added = graph_.add_edge_with_free_id(std::move(f.id), std::move(label), f.edge.out, f.edge.in,
                                             std::move(f.edge.properties));
      }
      if (!added.has_value()) return fail(std::move(added).error());
      ++report_.edges;
    }
    return budget_.note_added_run(graph_, edges.size());
  };
  // Edges without ids in `edges`, placed as their adds would place them:
  // the ids the graph draws lie past every number an id of the file
  // spells (the sequence was raised past them), so the table, which only
  // the file's ids are looked up in, need not hold them.
  const auto place_id_less_edges = [&](std::span<graph::IdLessEdge> edges) -> Status {
    const std::uint32_t first_slot = graph_.edge_slot_count();
    const std::span<graph::IdLessEdge> runs[] = {edges};
    Status added = graph_.add_id_less_edges(runs, texts, threads);
    const std::uint32_t placed = graph_.edge_slot_count() - first_slot;
    edge_slots_.add_unnumbered(placed);
    report_.edges += placed;
    next_slot = graph_.edge_slot_count();
    if (!added.has_value()) return fail(std::move(added).error());
    return budget_.note_added_run(graph_, placed);
  };
  const auto place_free = [&]() -> Status {
    if (stretch.empty()) return {};
    KW_TRY(place_free_edges(stretch));
    stretch.clear();
    return {};
  };
  // At most one of the two waits at a time: each goes in before the other
  // takes an edge, in the file's order.
  const auto place = [&]() -> Status {
    KW_TRY(place_given());
    return place_free();
  };
  // The other end of an out-copy, or null where the file lacks it (said).
  const auto other_end_or_report = [&](const PendingView& e) -> ElementRef {
    const ElementRef other = other_end_or_null(e);
    if (other.is_null()) {
      report_.add(Kind::kEdgeToMissingVertex, {}, [&] {
        return where(e) + ": edge " + quoted(e.id()) + " from " + quoted(out_id(e, Direction::kOut)) + " to " +
               quoted(in_id(e, Direction::kOut));
      });
    }
    return other;
  };
  // A repeat of an id: the edge it names went in first, so that a copy
  // that says the same is told from one that differs (reported).
  const auto repeated = [&](std::uint32_t slot, ElementRef out, ElementRef in, std::uint32_t label,
                            const auto& where_and_id) {
    const std::optional<ElementRef> existing = graph_.edge_at(slot);
    if (!existing || !agrees(*existing, out, in, label)) {
      report_.add(Kind::kDuplicateEdgeId, {}, where_and_id);
    }
  };
  // An edge the threads left, as it goes in alone.
  const auto take_left = [&](const PendingView& e) -> Status {
    const std::uint32_t n = e.id_number_or_none();
    const internal::ImportedEdgeSlots::Known known =
        n != internal::kNoIdNumber ? edge_slots_.find_number(n) : internal::ImportedEdgeSlots::Known{};
    if (n == internal::kNoIdNumber && e.has_id()) {
      // Not a plain number: the graph's index checks it in its stretch.
      const ElementRef other = other_end_or_report(e);
      if (other.is_null()) return {};
      KW_TRY(place_free());
      graph::GivenIdEdge& f = given.emplace_back();
      given_holders.push_back(e.holder);
      KW_TRY(fill_or_fail(f.edge, e, other));
      f.id = ShortString(e.id());
      if (given.size() >= chunk_edges) KW_TRY(place_given());
      return {};
    }
    if (n == internal::kNoIdNumber || !(known.added || known.absent)) {
      // Not a plain number, or one the table cannot tell about: the edge
      // goes in on its own, in its place after the stretch before it.
      KW_TRY(place());
      KW_TRY(add_edge(e, Direction::kOut, Kind::kDuplicateEdgeId));
      next_slot = graph_.edge_slot_count();
      return {};
    }
    const ElementRef other = other_end_or_report(e);
    if (other.is_null()) return {};
    const ElementRef out = holders_[e.holder].vertex;
    if (known.added) {
      KW_TRY(place());
      next_slot = graph_.edge_slot_count();
      repeated(known.slot, out, other, labels_.text(e.label).empty() ? 0 : e.label + 1,
               [&] { return where(e) + ": edge " + quoted(e.id()); });
      return {};
    }
    KW_TRY(place_given());
    graph::FreeIdEdge& f = stretch.emplace_back();
    KW_TRY(fill_or_fail(f.edge, e, other));
    // Made where it stays: a text built aside and then copied in is read
    // back whole after being written in parts.
    std::destroy_at(&f.id);
    std::construct_at(&f.id, e.id());
    f.id_number = n;
    f.id_is_number = true;
    top = std::max<std::uint64_t>(top, n);
    edge_slots_.add_number(n, next_slot++);
    if (stretch.size() >= chunk_edges) KW_TRY(place());
    return {};
  };
  // What the threads do with each edge of a chunk: only reads of what
  // this thread leaves alone while they run, and writes to the edge's own
  // place in the chunk. The other end is found by its number, else by its
  // text (the import's table of texts or the graph's id index, which
  // nothing changes while the threads run). An edge whose other end is
  // missing, or whose id is a number the table already holds or cannot
  // tell about, is left to this thread; so is one without an id under a
  // budget, whose runs the graph would give room of their own between
  // measures, past what the adds one by one reach.
  const auto fill_ahead = [&](const PendingView& e, std::size_t at) -> bool {
    const ElementRef other = other_end_or_null(e);
    if (!e.has_id()) {
      if (budgeted || other.is_null() || !fill(id_less_run[at], e, other)) return false;
      kinds[at] = kIdLess;
      return true;
    }
    const std::uint32_t n = e.id_number_or_none();
    if (n == internal::kNoIdNumber) {
      if (other.is_null()) return false;
      graph::GivenIdEdge& f = given_run[at];
      f.id = ShortString(e.id());
      const std::optional<std::uint64_t> number = graph::parse_sequence_number(f.id.view());
      f.id_number = number.value_or(0);
      f.id_is_number = number.has_value();
      f.id_hash = graph::TraversalGraph::id_hash(f.id.view());
      if (!fill(f.edge, e, other)) return false;
      run_holders[at] = e.holder;
      kinds[at] = kGiven;
      return true;
    }
    const internal::ImportedEdgeSlots::Known known = edge_slots_.find_number(n);
    if (known.added || !known.absent) return false;
    if (other.is_null()) return false;
    graph::FreeIdEdge& f = free_run[at];
    f.id = ShortString(e.id());
    f.id_number = n;
    f.id_is_number = true;
    if (!fill(f.edge, e, other)) return false;
    run_holders[at] = e.holder;
    kinds[at] = kFree;
    return true;
  };
  const auto far = [&](const PendingView& e) {
    if (const std::uint32_t n = e.other_number_or_none(); n != internal::kNoIdNumber) {
      vertices_.prefetch_numbered(n);
    } else {
      vertices_.prefetch_text(TraversalGraph::id_hash(e.other()));
    }
    edge_slots_.prefetch_number(e.id_number_or_none());
  };
  const auto near = [&](const PendingView& e) {
    if (const std::uint32_t n = e.other_number_or_none(); n != internal::kNoIdNumber) {
      if (const ElementRef v = vertices_.numbered(n); !v.is_null()) graph_.prefetch_vertex_live(v);
    } else {
      vertices_.prefetch_text_record(TraversalGraph::id_hash(e.other()));
    }
  };
  // This thread's part of a chunk, in reading order: its stretches
  // placed, each plain number noted in the table (an edge before it in the
  // chunk may have had it: a repeat ends the stretch), and its left edges
  // taken.
  const auto take = [&](std::size_t n, const auto& left) -> Status {
    constexpr std::size_t kAhead = 16;
    if (budget_.mode == ImportBudget::Mode::kAllocator) {
      // The texts of long ids the threads made: this thread frees them
      // with the records, or below.
      std::uint64_t made = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (kinds[k] == kGiven) made += given_run[k].id.heap_capacity();
        if (kinds[k] == kFree) made += free_run[k].id.heap_capacity();
      }
      budget_.note_made_elsewhere(made);
    }
    std::size_t i = 0;
    while (i < n) {
      const std::uint8_t kind = kinds[i];
      if (kind == kLeft) {
        KW_TRY(left(i, take_left));
        ++i;
        continue;
      }
      KW_TRY(place());
      std::size_t j = i;
      if (kind == kGiven) {
        while (j < n && kinds[j] == kGiven) ++j;
        KW_TRY(place_given_edges(std::span(given_run).subspan(i, j - i),
                                 [&](std::size_t k) { return run_holders[i + k]; }));
        i = j;
        continue;
      }
      if (kind == kIdLess) {
        while (j < n && kinds[j] == kIdLess) ++j;
        KW_TRY(place_id_less_edges(std::span(id_less_run).subspan(i, j - i)));
        i = j;
        continue;
      }
      // Into a graph without vacant slots every add takes the next.
      const std::uint32_t first_slot = graph_.edge_slot_count();
      for (; j < n && kinds[j] == kFree; ++j) {
        if (j + kAhead < n && kinds[j + kAhead] == kFree) edge_slots_.prefetch_number(free_run[j + kAhead].id_number);
        const std::uint64_t number = free_run[j].id_number;
        if (edge_slots_.find_number(number).added) break;
        edge_slots_.add_number(number, static_cast<std::uint32_t>(first_slot + (j - i)));
        top = std::max(top, number);
      }
      if (j > i) KW_TRY(place_free_edges(std::span(free_run).subspan(i, j - i)));
      next_slot = graph_.edge_slot_count();
      if (j < n && kinds[j] == kFree) {
        // An edge before it in the chunk had its number.
        const graph::FreeIdEdge& f = free_run[j];
        repeated(edge_slots_.find_number(f.id_number).slot, f.edge.out, f.edge.in, f.edge.label,
                 [&] { return location(holders_[run_holders[j]].position) + ": edge " + quoted(f.id.view()); });
        ++j;
      }
      i = j;
    }
    if (!budgeted) return {};
    // Nothing waits past the chunk: the next measure falls inside the next.
    KW_TRY(place());
    if (budget_.mode == ImportBudget::Mode::kAllocator) {
      // What the chunk's places still hold (copies the graph did not take)
      // is freed here, where the budget counted it, not by the threads
      // that fill the places again.
      for (std::size_t k = 0; k < n; ++k) {
        given_run[k] = graph::GivenIdEdge();
        free_run[k] = graph::FreeIdEdge();
        id_less_run[k] = graph::IdLessEdge();
      }
    }
    return {};
  };
  KW_TRY(out_edges_.drain_in_chunks(
      free_run.size(),
      [&]() -> std::size_t { return budgeted ? std::max<std::uint32_t>(budget_.countdown, 1) : free_run.size(); },
      threads, importer_.place_range_edges, far, near,
      [&](std::size_t n) {
        std::fill(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(n), kLeft);
      },
      [&](const PendingView& e, std::size_t at) { return fill_ahead(e, at); }, take, !budgeted));
  KW_TRY(place());
  // The one-by-one adds raise the sequence to each id's number (a plain
  // number, read the same by the sequence); the records placed did not.
  if (top > graph_.edge_sequence()) graph_.set_edge_sequence(top);
  // The graph's numbers of the labels the placed edges took.
  graph_labels_.resize(labels_.size(), graph::kNoEdgeLabel);
  for (std::uint32_t i = 0; i < labels_.size(); ++i) {
    if (graph_labels_[i] == graph::kNoEdgeLabel && !labels_.text(i).empty()) {
      graph_labels_[i] = graph_.find_edge_label(labels_.text(i).view());
    }
  }
  return {};
}

std::unique_ptr<internal::GraphSONLineAhead> GraphSONReader::start_line_ahead(ByteSource& source, std::uint64_t at,
                                                                              std::string_view unread) const {
  if (!importer_.scan_lines) return nullptr;
  unsigned workers = 0;
  if (importer_.scan_workers) {
    workers = *importer_.scan_workers;
  } else if (const auto size = source.size_hint(); size && *size >= importer_.scan_ahead_from) {
    // A worker for each core the reader leaves: a region's scan costs
    // several times what the reader then does with its lines, so that four
    // workers on six cores were what the reader waited for (on files of long
    // ids, most of the scan's time). Eight at most: the reader, busy a third
    // of its time beside four, keeps up with about that many. What the
    // workers hold beside the regions in flight (a few of 2 MiB each) is
    // what the edge pass takes anyway.
    const unsigned cores = base::os::usable_cores();
    workers = cores > 2 ? std::min(cores - 1, 8u) : 0;
  }
  if (workers == 0) return nullptr;
  // Each region in flight holds its bytes and about as much again of what
  // its scan found, and a few are in flight for each worker: regions of a
  // fixed size would hold as much as the whole graph of a file just large
  // enough to scan ahead. A small part of the file each keeps them
  // within a small part of the graph it makes.
  std::size_t region_bytes = importer_.scan_region_bytes;
  if (const auto size = source.size_hint()) {
    region_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(region_bytes, std::max<std::uint64_t>(*size / kFileBytesPerRegion, kLeastRegionBytes)));
  }
  return std::make_unique<internal::GraphSONLineAhead>(
      source, at, unread,
      internal::GraphSONLineAhead::Options{
          .threads = workers,
          .region_bytes = region_bytes,
          .max_line_bytes = importer_.max_text_bytes,
          .counted = budget_.mode == ImportBudget::Mode::kAllocator});
}

// The longest properties text an in-copy waits as (a longer one keeps its map).
constexpr std::size_t kPlainTextLimit = std::size_t{1} << 16;

// Whether `a` and `b` hold the same keys in the same order with values of
// the same kinds and bits (value equality takes 1 and 1.0 for one).
bool same_exactly(const PropertyMap& a, const PropertyMap& b) {
  if (a.size() != b.size()) return false;
  auto j = b.begin();
  for (auto i = a.begin(); i != a.end(); ++i, ++j) {
    if (i->key().view() != j->key().view() || i->value().kind() != j->value().kind()) return false;
    const value::Number* x = i->value().as_number();
    const value::Number* y = j->value().as_number();
    if (x != nullptr && (y == nullptr || x->kind != y->kind || x->bits != y->bits)) return false;
    if (x == nullptr && !(i->value() == j->value())) return false;
  }
  return true;
}

// Writes `m` as the text of a properties object that the line scan reads
// back (scan_graphson_edge_properties) to a map exactly like it: strings
// without escapes, booleans, null, integers and finite floats. False, with
// `out` empty, for a map that has anything else or does not come back so.
bool plain_properties_text(const PropertyMap& m, std::string& out) {
  out.clear();
  if (m.empty()) return false;
  const auto plain = [](std::string_view t) {
    for (const char c : t) {
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
  };
  out.push_back('{');
  std::size_t left = m.size();
  for (const auto& e : m) {
    if (!plain(e.key().view())) break;
    if (out.size() > 1) out.push_back(',');
    out += '"';
    out += e.key().view();
    out += "\":";
    const Value& v = e.value();
    if (v.is_null()) {
      out += "null";
    } else if (const std::optional<bool> b = v.as_bool()) {
      out += *b ? "true" : "false";
    } else if (const ShortString* str = v.as_string(); str != nullptr && plain(str->view())) {
      out += '"';
      out += str->view();
      out += '"';
    } else if (const value::Number* n = v.as_number(); n != nullptr) {
      char buf[32];
      const double f = n->float_value();
      if (!n->is_int() && !std::isfinite(f)) break;
      const auto r = n->is_int() ? std::to_chars(buf, buf + sizeof buf, n->int_value()) : std::to_chars(buf, buf + sizeof buf, f);
      if (r.ec != std::errc()) break;
      if (!n->is_int()) out += "{\"@type\":\"g:Double\",\"@value\":";
      out.append(buf, r.ptr);
      if (!n->is_int()) out += '}';
    } else {
      break;
    }
    if (--left == 0) {
      out.push_back('}');
      PropertyMap back;
      if (out.size() <= kPlainTextLimit && internal::scan_graphson_edge_properties(out, back) && same_exactly(back, m)) {
        return true;
      }
      break;
    }
  }
  out.clear();
  return false;
}

Result<GraphSONImportReport> GraphSONReader::run(ByteSource& source) {
  Status read = read_lines(source);
  // The vertices still waiting were read before whatever ended the lines:
  // they go in first, and an error of theirs is the first.
  KW_TRY(add_waiting_vertices());
  KW_TRY(read);
  KW_TRY(read_held_back_lines());
  KW_TRY(add_edges());
  return std::move(report_);
}

Status GraphSONReader::read_lines(ByteSource& source) {
  LineReader lines(source);
  const std::uint64_t max = importer_.max_text_bytes;
  std::string spill;
  std::uint64_t n = 0;
  std::uint64_t bytes_read = 0;
  const std::optional<std::uint64_t> size_hint = source.size_hint();
  bool first_stage = true;
  bool ahead_tried = false;
  std::unique_ptr<internal::GraphSONLineAhead> ahead;
  for (;;) {
    if (!first_stage && !ahead_tried) {
      ahead_tried = true;
      ahead = start_line_ahead(source, bytes_read, lines.unread());
      if (ahead) lines.read_from(*ahead);
    }
    KW_ASSIGN_OR_RETURN(const std::optional<std::string_view> got, lines.next(spill, max + 2));
    if (!got) break;
    std::string_view line = *got;
    ++n;
    const std::uint64_t line_start = bytes_read;
    if (ahead) ahead->passed(line_start);
    bytes_read += line.size();
    if (n == kLinesToMeasure && size_hint && *size_hint > bytes_read) {
      // A vertex a line: the lines so far tell about how many the rest of
      // the file holds, and the vertex tables get that room now rather than
      // doubling their way there.
      const std::uint64_t rest = (*size_hint - bytes_read) / std::max<std::uint64_t>(bytes_read / n, 1);
      const std::uint64_t more = rest + rest / 64 + 64;
      if (budget_.reserve_guess(graph_, more, 0)) {
        vertices_.reserve(static_cast<std::size_t>(n + more));
        // Their pages are backed on helpers ahead of the adds, for as long
        // as the room holds what is added.
        vertex_room_ = graph_.reserve_vertices_backed(static_cast<std::size_t>(more));
        vertex_room_ends_ = graph_.vertex_slot_count() + more;
      }
    }
    // A line the workers scanned is a vertex object no longer than the
    // limit and valid UTF-8 (they checked it), never blank: its bytes,
    // which the reader would otherwise read only for those checks, are
    // not touched here (in a large file each line is a miss or two).
    const std::optional<internal::ScannedLine> v =
        !first_stage && importer_.scan_lines && ahead ? ahead->vertex_at(line_start) : std::nullopt;
    if (v) {
      if (importer_.lines_scanned_ahead_for_testing != nullptr) ++*importer_.lines_scanned_ahead_for_testing;
      KW_TRY(add_scanned_vertex(*v, n));
      continue;
    }
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (!v) {
      if (line.size() > max) return fail(io_error(error::GraphIoError::InputTooLarge{n, max}));
      if (!base::is_valid_utf8(line)) return fail(parse_error(n, "the line is not valid UTF-8"));
    }
    std::string_view text = line;
    if (first_stage && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (is_blank(text)) continue;
    if (!first_stage && importer_.scan_lines) {
      if (internal::scan_graphson_vertex_line(text, scanned_)) {
        KW_TRY(add_scanned_vertex(internal::ScannedLine::of(scanned_), n));
        continue;
      }
    }
    auto node = value::parse_json_text_borrowing(text, value::kGraphsonNestingLimit);
    if (!first_stage || node) {
      if (!node) return fail(parse_error(n, node.error().display()));
      std::vector<std::size_t> held_items;
      KW_ASSIGN_OR_RETURN(const Read read, first_stage ? read_line_node(std::move(*node), n, held_items)
                                                       : read_vertex(std::move(*node), n, HoldBack::kAllowed));
      if (read == Read::kHeldBack) held_back_lines_.push_back({std::string(text), n, std::move(held_items)});
      first_stage = false;
      continue;
    }
    first_stage = false;
    if (!is_graphson_document_start(text)) return fail(parse_error(n, node.error().display()));
    // A document over several lines: the rest of the input in one piece.
    std::string document(text);
    document.push_back('\n');
    const std::uint64_t allowance = document.size() >= max ? 0 : max - document.size();
    const std::size_t head = document.size();
    KW_TRY(lines.rest(document, allowance + 1));
    if (document.size() - head > allowance) {
      return fail(io_error(error::GraphIoError::InputTooLarge{n, max}));
    }
    if (!base::is_valid_utf8(std::string_view(document).substr(head))) {
      return fail(parse_error(n, "the input is not valid UTF-8"));
    }
    bytes_read += document.size() - head;
    auto whole = value::parse_json_text_borrowing(document, value::kGraphsonNestingLimit);
    if (!whole) return fail(parse_error(n, whole.error().display()));
    if (is_graphson_document(*whole)) {
      document_form_ = true;
      KW_TRY(read_document(std::move(*whole), nullptr));
    } else {
      KW_TRY(read_vertex(std::move(*whole), n, HoldBack::kNotAllowed));
    }
    break;
  }
  input_bytes_ = bytes_read;
  vertex_room_.reset();
  // The regions scanned ahead (a few MiB each, with what their scans
  // found) are not read again: they go before the edge pass grows the
  // graph to its full size.
  ahead.reset();
  return {};
}

}  // namespace

Result<GraphSONImportReport> read_graphson(const GraphSONImport& importer, TraversalGraph& graph,
                                           ByteSource& source, ImportBudget& budget) {
  GraphSONReader reader(importer, graph, budget);
  return reader.run(source);
}

}  // namespace knotwarden::io
