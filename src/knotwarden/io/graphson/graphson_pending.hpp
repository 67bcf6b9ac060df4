// The GraphSON reader's waiting edges, as they are stored: an edge read from
// a vertex's "outE" or "inE" map is kept until every vertex is in. A file
// names each edge twice and millions may wait, so an edge takes 16 bytes:
// the vertex whose map held it by its holder number, its label by number,
// and its id and other end. Where both are written as plain decimal numbers
// (decimal_id_number; the exports write them so), they stand as those
// numbers; else the id's text goes to the store's bytes, with the other
// end's number where it has one (vertices are numbered far more often than
// edges), else its text. The few property maps wait beside, in order; an
// in-copy's properties from a scanned line wait as the text of their
// object, built into a map only for an in-copy that is added.
//
// The reader fills stores of its own, and each worker that scans lines ahead
// of it (graphson_line_ahead.hpp) fills one for the lines of its region, with
// holder, label and number-key numbers of the region's own: the reader takes
// a region's stretch of lines whole and reads those numbers through its
// own tables. A store is written by one thread, then read by the reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/base/os/mapped_blocks.hpp"
#include "knotwarden/base/os/pages_ahead.hpp"
#include "knotwarden/io/graphson/graphson_line_scan.hpp"
#include "knotwarden/io/internal/imported_vertices.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::io::internal {

// Whether two texts are the same, short ones compared in line: an edge's
// property key and label are compared with the last ones seen for every
// copy of a file, a few bytes each, and a call to memcmp for each took
// more than the compare.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

struct PendingEdge {
  static constexpr std::uint16_t kNoId = 0xFFFF;
  // Both lengths stand as four bytes each before the texts.
  static constexpr std::uint16_t kLong = 0xFFFE;
  // In place of the other end's length: its number stands in four bytes
  // before the id's text.
  static constexpr std::uint16_t kOtherNumber = 0xFFFF;
  static constexpr std::uint32_t kHasProperties = 0x80000000;
  // In `first`: the number form. A text start stays below it, as a store
  // takes more texts only while it holds under 4 MiB (a region's, under a
  // region's bytes).
  static constexpr std::uint32_t kNumbers = 0x80000000;
  static constexpr std::uint32_t kNoNumber = 0xFFFFFFFF;

  std::uint32_t holder = 0;
  std::uint32_t label = 0;  // with kHasProperties when a map waits
  // Text form: where the texts start in the store, and their lengths (the
  // id's kNoId for none, kLong for the long form) in the low and high half
  // of `second`. Number form: kNumbers with the id's number (kNoNumber for
  // none), and the other end's number.
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};

// What decimal_id_number makes of `text`, as the plain 32-bit number the
// pending edges and the tables hold (kNoIdNumber for none). Its nine digits
// at most stay below kNoIdNumber: a longer number, one past 32 bits among
// them, is no id number and is never cut to one. Read here rather than
// through the optional: the edge passes ask it of text ends millions of
// times, and an optional handed back through memory stalls on each.
[[gnu::always_inline]] inline std::uint32_t plain_id_number(std::string_view text) {
  static_assert(999'999'999 < kNoIdNumber);
  if (text.empty() || text.size() > 9 || (text[0] == '0' && text.size() > 1)) return kNoIdNumber;
  std::uint32_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kNoIdNumber;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

// The keys of the waiting numbers, by code (1 on).
class PendingNumberKeys {
 public:
  // 0 when the table is full: that edge keeps a map.
  std::uint16_t code(std::string_view key) {
    if (last_ != 0 && same_text(keys_[last_ - 1].view(), key)) return last_;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i].view() == key) return last_ = static_cast<std::uint16_t>(i + 1);
    }
    if (keys_.size() >= kMostKeys) return 0;
    keys_.emplace_back(key);
    return last_ = static_cast<std::uint16_t>(keys_.size());
  }
  // Stable while the table lives: the keys sit in a deque.
  const value::ShortString& key(std::uint16_t code) const { return keys_[code - 1]; }
  std::size_t size() const { return keys_.size(); }

  // Searched in turn: a file's edges name a few.
  static constexpr std::size_t kMostKeys = 64;

 private:
  std::deque<value::ShortString> keys_;
  std::uint16_t last_ = 0;
};

// Where a stretch of a store's edges begins: its first edge, and the first
// entry of each list their properties take from.
struct PendingCursor {
  std::uint32_t edge = 0;
  std::uint32_t form = 0;
  std::uint32_t map = 0;
  std::uint32_t text = 0;
  std::uint32_t number = 0;
  bool operator==(const PendingCursor&) const = default;
};

// One store of waiting edges. Its lists are mapped blocks: a store a worker
// fills and the reader frees leaves nothing in the worker's heap, and one
// freed after the edge pass, between allocations of the graph that stay,
// leaves no hole the heap would keep resident.
class PendingStore {
 public:
  template <typename T>
  using List = std::vector<T, base::os::MappedAllocator<T>>;
  using Text = std::basic_string<char, std::char_traits<char>, base::os::MappedAllocator<char>>;

  // Room for `capacity` edges (grown past it only by a worker's store);
  // `back_ahead`: the room of a full store's lists is backed ahead of the
  // thread that fills them.
  explicit PendingStore(std::size_t capacity, bool back_ahead = false) : capacity_(capacity), back_ahead_(back_ahead) {
    edges.reserve(capacity);
    if (back_ahead_) pages_ = base::os::PagesAhead(edges.data(), capacity * sizeof(PendingEdge));
  }
  PendingStore(const PendingStore&) = delete;
  PendingStore& operator=(const PendingStore&) = delete;

  // The bound of each text store: offsets stay 32-bit.
  std::size_t text_bytes() const { return std::max(capacity_ * kTextBytesPerEdge, kBlockTextBytes); }
  std::size_t capacity() const { return capacity_; }
  PendingCursor end() const {
    return {static_cast<std::uint32_t>(edges.size()), static_cast<std::uint32_t>(forms.size()),
            static_cast<std::uint32_t>(properties.size()), static_cast<std::uint32_t>(property_text_ends.size()),
            static_cast<std::uint32_t>(numbers.size())};
  }
  // Gives back the lists' spare room (a worker's store, once its region
  // is scanned, under a budget).
  void fit() {
    edges.shrink_to_fit();
    texts.shrink_to_fit();
    properties.shrink_to_fit();
    property_texts.shrink_to_fit();
    property_text_ends.shrink_to_fit();
    numbers.shrink_to_fit();
    forms.shrink_to_fit();
  }
  // The store is full: its pages are all backed.
  void stop_backing() {
    pages_.reset();
    number_pages_.reset();
    text_pages_.reset();
  }

  // The text bytes an edge with these ids takes.
  static std::size_t text_size(std::optional<std::string_view> id, std::uint32_t id_number, std::string_view other,
                               std::uint32_t other_number) {
    const Form f = form_of(id, id_number, other, other_number);
    return f.text;
  }
  // Whether an edge of `text` bytes and that properties text still fits.
  bool fits(std::size_t text, std::size_t properties_text) const {
    return edges.empty() || (texts.size() + text <= text_bytes() && property_texts.size() + properties_text <= text_bytes());
  }

  // Adds an edge: `id` none for an edge without one, with what
  // decimal_id_number makes of the id and the other end (kNoIdNumber for
  // none); its properties as a map, or as the text of a scanned object
  // (scan_graphson_edge_properties). An edge whose only property is a
  // number may give it as `number_key` and `number` instead, with no map:
  // it then waits as that number under the key's code in `keys` (as does
  // an edge whose map holds only a number). `number_code` is that code
  // where the caller knows it (the key the edge before it had), else 0.
  // Answers the code the edge waits under, 0 for none.
  std::uint16_t append(PendingNumberKeys& keys, std::uint32_t holder, std::uint32_t label,
                       std::optional<std::string_view> id, std::uint32_t id_number, std::string_view other,
                       std::uint32_t other_number, value::PropertyMap properties, std::string_view properties_text,
                       std::optional<std::string_view> number_key, value::Number number, std::uint16_t number_code) {
    if (!number_key && properties.size() == 1) {
      if (const value::Number* n = properties.entry_at(0).value().as_number()) {
        number_key = properties.entry_at(0).key().view();
        number = *n;
      }
    }
    if (!number_key) {
      number_code = 0;
    } else if (number_code == 0) {
      number_code = keys.code(*number_key);
      if (number_code == 0 && properties.empty()) {
        properties = value::PropertyMap(1);
        properties.insert(value::ShortString(*number_key), value::Value::number(number));
      }
    }
    if (number_code != 0) properties = value::PropertyMap();
    if (properties_text.size() > kBlockTextBytes) {
      // Offsets in a store stay 32-bit; an object that large is built now.
      if (!scan_graphson_edge_properties(properties_text, properties)) properties = value::PropertyMap();
      properties_text = {};
    }
    const Form f = form_of(id, id_number, other, other_number);
    PendingEdge e;
    e.holder = holder;
    e.label = label;
    if (f.numbers) {
      e.first = id ? PendingEdge::kNumbers | id_number : PendingEdge::kNoNumber;
      e.second = other_number;
    } else {
      // Most stores of a file hold no texts at all. Where the room for
      // those that do is all the store may hold (a full store), it never
      // grows, and its pages are backed ahead as the edges' are; a smaller
      // store's texts may grow (their room is small beside the pages a
      // store of the bound would take).
      if (texts.empty()) {
        const std::size_t room = std::max(capacity_ * kTextBytesPerEdge, f.text);
        texts.reserve(room);
        if (back_ahead_ && room >= text_bytes()) text_pages_ = base::os::PagesAhead(texts.data(), room);
      }
      e.first = static_cast<std::uint32_t>(texts.size());
      const std::size_t id_size = id ? id->size() : 0;
      if (f.other_numbered) {
        e.second = static_cast<std::uint32_t>(id_size) | std::uint32_t{PendingEdge::kOtherNumber} << 16;
        append_length(other_number);
        texts.append(*id);
      } else {
        if (f.long_form) {
          e.second = PendingEdge::kLong;
          append_length(id ? static_cast<std::uint32_t>(id_size) : PendingEdge::kNoNumber);
          append_length(static_cast<std::uint32_t>(other.size()));
        } else {
          e.second = (id ? static_cast<std::uint32_t>(id_size) : PendingEdge::kNoId) |
                     static_cast<std::uint32_t>(other.size()) << 16;
        }
        if (id) texts.append(*id);
        texts.append(other);
      }
    }
    if (number_code != 0) {
      e.label |= PendingEdge::kHasProperties;
      if (numbers.empty()) {
        numbers.reserve(capacity_);
        forms.reserve(capacity_);
        if (back_ahead_) number_pages_ = base::os::PagesAhead(numbers.data(), capacity_ * sizeof(std::uint64_t));
      }
      numbers.push_back(number.bits);
      forms.push_back(number_form(number_code, number.kind));
    } else if (!properties_text.empty()) {
      e.label |= PendingEdge::kHasProperties;
      if (property_texts.empty()) {
        property_texts.reserve(std::min(text_bytes(), std::max(capacity_ * kTextBytesPerEdge, properties_text.size())));
        property_text_ends.reserve(capacity_);
        forms.reserve(capacity_);
      }
      property_texts.append(properties_text);
      property_text_ends.push_back(static_cast<std::uint32_t>(property_texts.size()));
      forms.push_back(kTextForm);
    } else if (!properties.empty()) {
      e.label |= PendingEdge::kHasProperties;
      if (this->properties.empty()) {
        this->properties.reserve(std::max<std::size_t>(capacity_ / 8, 16));
        forms.reserve(capacity_);
      }
      this->properties.push_back(std::move(properties));
      forms.push_back(kMapForm);
    }
    edges.push_back(e);
    return number_code;
  }

  // For each edge with properties, the form they wait in, in a byte: a
  // text, a map, or a number (its bits in `numbers`) under the key of a
  // code, of a kind: the bits then take 8 bytes where a record of them,
  // their key and their kind took 16, beside every copy of a weighted edge.
  static constexpr std::uint8_t kTextForm = 0;
  static constexpr std::uint8_t kMapForm = 1;
  static constexpr std::uint8_t kFirstNumberForm = 2;
  static std::uint8_t number_form(std::uint16_t code, value::NumberKind kind) {
    static_assert(kFirstNumberForm + 2 * (PendingNumberKeys::kMostKeys - 1) + 1 <= 0xFF);
    static_assert(static_cast<int>(value::NumberKind::Float64) == 1);
    return static_cast<std::uint8_t>(kFirstNumberForm + 2 * (code - 1) + static_cast<std::uint8_t>(kind));
  }
  static std::uint16_t number_key_code(std::uint8_t form) {
    return static_cast<std::uint16_t>((form - kFirstNumberForm) / 2 + 1);
  }
  static value::NumberKind number_kind(std::uint8_t form) {
    return static_cast<value::NumberKind>((form - kFirstNumberForm) % 2);
  }

  List<PendingEdge> edges;
  Text texts;
  List<value::PropertyMap> properties;
  // The objects' texts end to end, and where each ends.
  Text property_texts;
  List<std::uint32_t> property_text_ends;
  List<std::uint64_t> numbers;
  // For each edge with properties, the form above that holds them.
  List<std::uint8_t> forms;

 private:
  // Ids of a few digits each: most stores with texts never grow theirs.
  static constexpr std::size_t kTextBytesPerEdge = 16;
  // An edge's properties object larger than this is built at once.
  static constexpr std::size_t kBlockTextBytes = std::size_t{1} << 22;

  struct Form {
    bool numbers = false;         // both the id (or none) and the other end as numbers
    bool other_numbered = false;  // the id's text and the other end's number
    bool long_form = false;
    std::size_t text = 0;
  };
  static Form form_of(std::optional<std::string_view> id, std::uint32_t id_number, std::string_view other,
                      std::uint32_t other_number) {
    Form f;
    const bool id_numbered = id && id_number != kNoIdNumber;
    f.numbers = (!id || id_numbered) && other_number != kNoIdNumber;
    const std::size_t id_size = id ? id->size() : 0;
    f.long_form = id_size >= PendingEdge::kLong || other.size() >= PendingEdge::kLong;
    f.other_numbered = !f.numbers && id && !f.long_form && other_number != kNoIdNumber;
    f.text = f.numbers ? 0 : f.other_numbered ? id_size + 4 : id_size + other.size() + (f.long_form ? 8 : 0);
    return f;
  }
  void append_length(std::uint32_t n) {
    char bytes[4];
    std::memcpy(bytes, &n, 4);
    texts.append(bytes, 4);
  }

  std::size_t capacity_ = 0;
  bool back_ahead_ = false;
  // Back the room of `edges`, `numbers` and `texts` ahead of the thread
  // that fills them (declared after the lists, so that they stop before
  // the lists go).
  base::os::PagesAhead pages_;
  base::os::PagesAhead number_pages_;
  base::os::PagesAhead text_pages_;
};

// How the edges a worker stored for one region name their labels and
// number keys: labels and keys by their first appearance in it.
struct AheadNames {
  std::vector<value::ShortString> labels;
  PendingNumberKeys keys;
  // Filled by the reader as it takes the region's lines: each label's
  // number in its own table.
  std::vector<std::uint32_t> label_numbers;
};

// The waiting edges of the lines a worker scanned in one region, out-copies
// and in-copies apart, with the region's own numbers: holders count the
// region's lines with edge maps. Each store is freed once its edges are
// added (the out-copies' before the in-copies' pass), the names once both
// are.
struct AheadEdges {
  explicit AheadEdges(std::size_t capacity)
      : out(std::make_shared<PendingStore>(capacity)),
        in(std::make_shared<PendingStore>(capacity)),
        names(std::make_shared<AheadNames>()) {}
  std::shared_ptr<PendingStore> out;
  std::shared_ptr<PendingStore> in;
  std::shared_ptr<AheadNames> names;
  // What the worker allocated for the reader (these stores and the
  // region's vertex records), where it counted it; the reader charges it
  // to its budget once, as it takes the region's first line.
  std::uint64_t held_bytes = 0;
  bool charged = false;
};

// A scanned line's part of its region's AheadEdges.
struct AheadLine {
  std::uint32_t holder = 0;  // the region's holder number (with edge maps)
  std::uint32_t labels = 0;  // how many labels the region knows by its end
  PendingCursor out_from, out_to, in_from, in_to;
  std::uint32_t out_without_id = 0;
  std::uint32_t in_without_id = 0;
  // The largest numbered id of each map, kNoIdNumber for none.
  std::uint32_t out_largest = kNoIdNumber;
  std::uint32_t in_largest = kNoIdNumber;
};

}  // namespace knotwarden::io::internal
