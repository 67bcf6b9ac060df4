#include "knotwarden/io/graphml/graphml_reader.hpp"

#include <expat.h>

#include <array>
#include <atomic>
#include <exception>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <algorithm>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "knotwarden/base/ascii.hpp"
#include "knotwarden/base/os/helper_threads.hpp"
#include "knotwarden/base/os/huge_pages.hpp"
#include "knotwarden/base/os/large_block_allocator.hpp"
#include "knotwarden/base/os/mapped_blocks.hpp"
#include "knotwarden/base/os/pages_ahead.hpp"
#include "knotwarden/base/os/usable_cores.hpp"
#include "knotwarden/base/white_space.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graphml/graphml_schema_step.hpp"
#include "knotwarden/io/import_budget.hpp"
#include "knotwarden/io/graphml/graphml_element_scan.hpp"
#include "knotwarden/io/graphml/graphml_scan_ahead.hpp"
#include "knotwarden/io/internal/imported_vertices.hpp"
#include "knotwarden/io/internal/io_error.hpp"
#include "knotwarden/io/labels.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::io {

namespace {

// The longest tag expat is handed.
// expat tokenizes an unfinished token again from its start with every buffer
// it is fed, so one tag holding an id or a name of many MiB costs the square
// of its length (64 MiB: a minute). Ids, keys and names are far below this;
// text between tags is bounded by max_text_bytes as expat reports it.
constexpr std::uint64_t kMaxMarkupBytes = std::uint64_t{1} << 20;

// Follows the input expat is fed and finds where a tag, from '<' to the '>'
// that ends it outside quoted values, passes kMaxMarkupBytes. It follows
// comments to "-->", processing instructions to "?>" and other declarations
// to their first '>' only to know that a '<' or quote in them opens no tag;
// their length is not bounded.
class MarkupBound {
 public:
  // The input offset of the start of a tag that passes the bound within the
  // next `n` bytes, if one does.
  std::optional<std::uint64_t> feed(const char* data, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      if (state_ == State::kText) {
        const void* lt = std::memchr(data + i, '<', n - i);
        if (lt == nullptr) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lt) - data);
        start_ = offset_ + at;
        state_ = State::kOpen;
        seen_ = 0;
        i = at + 1;
        continue;
      }
      const char c = data[i++];
      seen_ = (seen_ << 8) | static_cast<unsigned char>(c);
      switch (state_) {
        case State::kOpen:
          state_ = c == '?' ? State::kInstruction : c == '!' ? State::kBang : State::kTag;
          if (state_ == State::kTag) --i;  // the tag's first character
          break;
        case State::kBang:
          // "<!-" then '-' opens a comment.
          if (c == '-') {
            state_ = State::kBangDash;
          } else {
            state_ = c == '>' ? State::kText : State::kDeclaration;
          }
          break;
        case State::kBangDash: state_ = c == '-' ? State::kComment : State::kDeclaration; break;
        case State::kTag:
          if (c == '"' || c == '\'') {
            quote_ = c;
            state_ = State::kQuoted;
          } else if (c == '>') {
            state_ = State::kText;
          }
          break;
        case State::kQuoted:
          if (c == quote_) state_ = State::kTag;
          break;
        case State::kComment:
          if ((seen_ & 0xFFFFFF) == 0x2D2D3E) state_ = State::kText;  // "-->"
          break;
        case State::kInstruction:
          if ((seen_ & 0xFFFF) == 0x3F3E) state_ = State::kText;  // "?>"
          break;
        case State::kDeclaration:
          if (c == '>') state_ = State::kText;
          break;
        case State::kText: break;
      }
      if ((state_ == State::kTag || state_ == State::kQuoted) && offset_ + i - start_ > kMaxMarkupBytes) {
        return start_;
      }
    }
    offset_ += n;
    return std::nullopt;
  }

 private:
  enum class State : std::uint8_t {
    kText, kOpen, kBang, kBangDash, kTag, kQuoted, kComment, kInstruction, kDeclaration,
  };
  State state_ = State::kText;
  char quote_ = 0;
  std::uint32_t seen_ = 0;     // the last four bytes of the run
  std::uint64_t offset_ = 0;   // input offset of the next byte fed
  std::uint64_t start_ = 0;    // input offset of the run's '<'
};

using graph::ElementRef;
using graph::TraversalGraph;
using value::PropertyMap;
using value::ShortString;
using value::Value;

// GraphML's own name for booleans is "boolean", which the writer gives and
// the common graph libraries read; "bool" is read too (files of ours from
// before, and of writers that shortened it).
constexpr std::array<std::string_view, 6> kAttrTypeNames = {"boolean", "string", "float",
                                                            "double",  "int",    "long"};
constexpr std::array<std::string_view, 4> kDomainNames = {"graph", "node", "edge", "all"};

using internal::io_error;

Error missing_attribute(std::string_view element, std::string_view attribute) {
  return io_error(error::GraphIoError::MissingAttribute{std::string(element), std::string(attribute)});
}

Error invalid_value(std::string_view key, std::string_view attribute, std::string_view text,
                    std::string_view expected) {
  return io_error(error::GraphIoError::InvalidAttributeValue{
      std::string(key), std::string(attribute), std::string(text), std::string(expected)});
}

bool equals_ascii_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::optional<std::int64_t> parse_graphml_integer(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::nullopt;
  }
  const std::string_view digits = (!t.empty() && t.front() == '-') ? t.substr(1) : t;
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!base::is_ascii_digit(c)) return std::nullopt;
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Digits with an optional point (digits on one side at least) and an
// optional exponent; "inf", "infinity" and "nan" in any case. A number
// beyond the double range is an infinity, one below it a zero.
std::optional<double> parse_graphml_float(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ascii_lower(t, "inf") || equals_ascii_lower(t, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ascii_lower(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && base::is_ascii_digit(t[i])) ++i, ++int_digits;
  const std::size_t int_end = i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && base::is_ascii_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    while (i < t.size() && base::is_ascii_digit(t[i])) {
      if (exponent < 100000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != t.size()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return sign * v;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: the decimal magnitude decides between overflow and underflow.
  std::int64_t magnitude = exponent;
  std::size_t lead = 0;
  while (lead < int_end && t[lead] == '0') ++lead;
  if (lead < int_end) {
    magnitude += static_cast<std::int64_t>(int_end - lead);
  } else {
    std::size_t k = int_end + 1;
    while (k < mantissa_end && t[k] == '0') ++k, --magnitude;
  }
  return magnitude > 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
}

struct GraphMLKey {
  ShortString id;
  ShortString attr_name;
  GraphMLKeyDomain domain = GraphMLKeyDomain::kAll;
  GraphMLAttrType type = GraphMLAttrType::kString;
  std::optional<Value> default_value;
  // Whether attr_name is "labelE": an edge's data under it is the edge's
  // label (the readers ask it of every data of every edge).
  bool edge_label = false;
};

enum class ElementKind : std::uint8_t { kNone, kNode, kEdge };

// Accounting for expat's own allocations: the suite's functions take no
// context, so the import running on this thread keeps its count here.
struct ParserMemory {
  std::uint64_t in_use = 0;
  std::uint64_t limit = kXmlParserMemoryLimit;
};
thread_local ParserMemory* t_parser_memory = nullptr;

constexpr std::size_t kAllocHeader = alignof(std::max_align_t);

void* counted_malloc(std::size_t n) {
  ParserMemory* m = t_parser_memory;
  if (m != nullptr && m->in_use + n > m->limit) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(n + kAllocHeader));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  if (m != nullptr) m->in_use += n;
  return p + kAllocHeader;
}
void counted_free(void* ptr) {
  if (ptr == nullptr) return;
  auto* p = static_cast<unsigned char*>(ptr) - kAllocHeader;
  std::size_t n = 0;
  std::memcpy(&n, p, sizeof n);
  if (ParserMemory* m = t_parser_memory; m != nullptr) m->in_use -= std::min<std::uint64_t>(m->in_use, n);
  std::free(p);
}
void* counted_realloc(void* ptr, std::size_t n) {
  if (ptr == nullptr) return counted_malloc(n);
  auto* p = static_cast<unsigned char*>(ptr) - kAllocHeader;
  std::size_t old = 0;
  std::memcpy(&old, p, sizeof old);
  ParserMemory* m = t_parser_memory;
  if (m != nullptr && n > old && m->in_use + (n - old) > m->limit) return nullptr;
  auto* q = static_cast<unsigned char*>(std::realloc(p, n + kAllocHeader));
  if (q == nullptr) return nullptr;
  std::memcpy(q, &n, sizeof n);
  if (m != nullptr) m->in_use = m->in_use - std::min<std::uint64_t>(m->in_use, old) + n;
  return q + kAllocHeader;
}
const XML_Memory_Handling_Suite kCountedSuite = {counted_malloc, counted_realloc, counted_free};

struct ParserDeleter {
  void operator()(XML_Parser p) const noexcept { XML_ParserFree(p); }
};

class GraphMLReader {
 public:
  GraphMLReader(TraversalGraph& graph, ImportBudget& budget, const GraphMLLimits& limits)
      : graph_(graph), budget_(budget), limits_(limits),
        nodes_(graph, graph.live_vertex_count() == 0),
        schema_retypes_vertices_(schema_declares_labels(graph, GraphMLElement::kVertex)),
        schema_retypes_edges_(schema_declares_labels(graph, GraphMLElement::kEdge)),
        graph_had_edges_(graph.live_edge_count() != 0) {
    if (limits.held_back_block_edges_for_testing != 0) held_back_block_edges_ = limits.held_back_block_edges_for_testing;
    if (limits.waiting_for_testing != 0) {
      waiting_vertices_most_ = limits.waiting_for_testing;
      waiting_ends_most_ = limits.waiting_for_testing;
      waiting_id_edges_most_ = limits.waiting_for_testing;
    }
    // Under a budget a run ends where the budget next measures: never
    // longer than the measures are apart.
    if (budget.mode != ImportBudget::Mode::kOff) {
      waiting_vertices_most_ = std::min<std::size_t>(waiting_vertices_most_, kBudgetCheckInterval);
      waiting_id_edges_most_ = std::min<std::size_t>(waiting_id_edges_most_, kBudgetCheckInterval);
    }
    numbered_ends_wait_ = may_hand_off(waiting_ends_most_);
  }

  Status run(ByteSource& source);

 private:
  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** atts) {
    auto* r = static_cast<GraphMLReader*>(self);
    r->note_start(name, atts);
    r->guard([&](GraphMLReader& reader) { return reader.start(name, atts); });
  }
  static void XMLCALL on_end(void* self, const XML_Char* name) {
    auto* r = static_cast<GraphMLReader*>(self);
    r->note_end();
    r->guard([&](GraphMLReader& reader) { return reader.end(name); });
  }
  // A document type declaration may give attributes defaults and types that
  // change their values: the scan is off for such a document.
  static void XMLCALL on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<GraphMLReader*>(self)->doctype_ = true;
  }
  static void XMLCALL on_text(void* self, const XML_Char* s, int len) {
    static_cast<GraphMLReader*>(self)->guard(
        [&](GraphMLReader& r) { return r.text(std::string_view(s, static_cast<std::size_t>(len))); });
  }
  // Comments, processing instructions and CDATA sections carry nothing, but
  // end the character data before them.
  static void XMLCALL on_comment(void* self, const XML_Char*) { end_run_of(self); }
  static void XMLCALL on_pi(void* self, const XML_Char*, const XML_Char*) { end_run_of(self); }
  static void XMLCALL on_cdata_start(void* self) {
    end_run_of(self);
    static_cast<GraphMLReader*>(self)->in_cdata_ = true;
  }
  static void XMLCALL on_cdata_end(void* self) { static_cast<GraphMLReader*>(self)->in_cdata_ = false; }
  static void end_run_of(void* self) {
    static_cast<GraphMLReader*>(self)->guard([](GraphMLReader& r) { return r.end_text_run(); });
  }
  // Declared entities are refused outright: their expansion is how a small
  // file grows into gigabytes, and an external one would read another file.
  static void XMLCALL on_entity_decl(void* self, const XML_Char* name, int, const XML_Char*, int,
                                     const XML_Char*, const XML_Char*, const XML_Char*,
                                     const XML_Char*) {
    auto* r = static_cast<GraphMLReader*>(self);
    r->stop_with_xml_error("entity declarations are not supported (entity '" + std::string(name) + "')");
  }
  static void XMLCALL on_skipped_entity(void* self, const XML_Char* name, int) {
    auto* r = static_cast<GraphMLReader*>(self);
    r->stop_with_xml_error("undefined entity '" + std::string(name) + "'");
  }

  template <typename F>
  void guard(F&& f) {
    if (failure_) return;
    Status s = f(*this);
    if (!s.has_value()) {
      failure_.emplace(std::move(s).error());
      XML_StopParser(parser_, XML_FALSE);
    }
  }
  void stop_with_xml_error(std::string message) {
    if (failure_) return;
    failure_.emplace(io_error(error::GraphIoError::XmlParse{position(), std::move(message)}));
    XML_StopParser(parser_, XML_FALSE);
  }
  // Positions count the bytes of the input (a byte-order mark excluded),
  // those the scan took and expat never saw included.
  std::uint64_t position() const {
    const XML_Index i = XML_GetCurrentByteIndex(parser_);
    return (i < 0 ? 0 : static_cast<std::uint64_t>(i)) + skipped_;
  }
  void note_start(const XML_Char* name, const XML_Char** atts);
  void note_end();
  bool clean_at(std::uint64_t at) const;
  internal::GraphMLScanRules scan_rules() const;

  Status start(std::string_view name, const XML_Char** atts);
  Status end(std::string_view name);
  Status text(std::string_view s);
  Status end_text_run();
  Status read_key(const XML_Char** atts);
  Status start_node(const XML_Char** atts);
  Status start_edge(const XML_Char** atts);
  void begin_node(std::string_view id);
  // An empty `id` for an edge without one; `id_hash`, where not 0, the
  // id's hash as the graph's id index hashes it.
  void begin_edge(std::string_view id, std::uint64_t id_hash = 0);
  // The same for an edge whose id a worker made, with its number.
  void begin_edge(internal::AheadEdgeId& id, std::uint64_t id_hash);
  const GraphMLKey* find_key(std::string_view id) const;
  // The data of `key` (none for an undeclared one) with its text; an empty
  // data element (no text at all) holds the empty string for a string key.
  Status read_data(const GraphMLKey* key, std::string_view text, bool has_text);
  Status finish_data();
  // Called as each edge starts: a vertex run handed off goes in first
  // (the edge's ends are looked up in what it records).
  // (The common case inline: it runs for every edge.)
  Status reserve_edges(std::uint64_t at) {
    if (handed_ == HandedRun::kVertices) return reserve_edges_after_run(at);
    ++edges_started_;
    last_edge_at_ = at;
    if (edges_started_ == 1) first_edge_at_ = at;
    if (edges_started_ != kEdgesToMeasure + 1 || !size_hint_) return {};
    return reserve_guessed_edges(at);
  }
  Status reserve_edges_after_run(std::uint64_t at);
  Status reserve_guessed_edges(std::uint64_t at);
  Status finish_node();
  // Puts the vertices that wait into the graph, and records them; where
  // `may_hand_off`, the run may go in on a helper meanwhile (hand_off).
  Status add_waiting_vertices(bool may_hand_off = false);
  // add_vertices of `vertices`, each added one recorded in nodes_.
  Status put_vertices(std::span<graph::NewVertex> vertices, std::size_t& added);
  // The numbers, where given, are the ends' decimal_id_numbers (kNoEndNumber
  // for none, or not read); the hashes, where not 0, the ends' as the
  // graph's id index hashes them.
  Status finish_edge(std::string_view source, std::string_view target,
                     std::uint32_t source_number = internal::kNoEndNumber,
                     std::uint32_t target_number = internal::kNoEndNumber, std::uint64_t source_hash = 0,
                     std::uint64_t target_hash = 0);
  // An end found through its number (its decimal_id_number, or kNoEndNumber
  // for none) where the table holds it; any other id, or a number the table
  // lacks, is looked up as its text, which `text()` gives only then.
  template <typename Text>
  std::optional<ElementRef> find_end(std::uint32_t number, Text&& text, std::uint64_t hash = 0) const {
    if (number != internal::kNoEndNumber) {
      if (const std::optional<ElementRef> found = nodes_.find_numbered(number)) return found;
    }
    return nodes_.find(text(), hash);
  }
  std::optional<ElementRef> find_end(std::string_view id, std::uint32_t number, std::uint64_t hash = 0) const {
    return find_end(number, [id] { return id; }, hash);
  }
  // Starts loading the places of the ends of the edges a few ahead of
  // input offset `from`, as far as the window shows them.
  void prefetch_ends_ahead(std::uint64_t from);
  Status add_held_back_edges();
  bool is_pair_key(std::string_view id, ElementRef out, ElementRef in);
  // Copies the keys' defaults into the element read, each copy charged to
  // the budget as it is made.
  Status apply_defaults(GraphMLKeyDomain domain);
  // The label data (`labelV` of a node, `labelE` of an edge) is held apart
  // from the other data, which become the element's properties.
  bool is_label_key(std::string_view attr_name) const;
  void put_data(const ShortString& attr_name, Value v);
  std::optional<ShortString> take_label();
  void start_data(std::size_t expected);
  PropertyMap take_data(std::size_t& last_size);
  Status feed(const char* data, std::size_t n, bool final);
  // `lazily` (while the workers' elements are taken): the window moves on
  // over the input without its bytes being copied in, until
  // copy_window_in() copies in what it lacks.
  Status fill(ByteSource& source, std::uint64_t keep, bool lazily = false);
  void copy_window_in();
  const char* at(std::uint64_t offset) const { return window_.get() + (offset - window_base_); }
  std::uint64_t window_end() const { return window_base_ + window_size_; }
  std::string_view window_from(std::uint64_t offset, std::size_t most) const {
    return std::string_view(at(offset), std::min<std::uint64_t>(window_end() - offset, most));
  }
  std::optional<std::uint64_t> find_candidate(std::uint64_t from) const;
  Status apply_scanned(std::string_view input, std::uint64_t start);
  // Whether an element scanned ahead is taken under `rules`, as the
  // reader's own scan of it would be.
  static bool taken_under(const internal::GraphMLScanRules& rules, const internal::AheadElement& el);
  Status apply_ahead(internal::AheadElement& el);
  // The key of the k-th data of an element, remembered by its place.
  const GraphMLKey* key_at(std::size_t k, std::string_view key_id);
  // key_at for the k-th data of an element the workers scanned, by their
  // entry for its key where they knew it.
  const GraphMLKey* key_of(std::size_t k, const internal::AheadData& d);
  // finish_node's end: the vertex with its labels and properties.
  Status add_node(graph::LabelList labels, PropertyMap props);
  // An edge without an id whose data the workers typed as at most a label
  // and one number, held back from what the worker built without a map;
  // none when the edge is not of that shape (a default, a key the workers
  // did not know, other data) and takes the reader's own road.
  std::optional<Status> hold_back_typed_edge(internal::AheadElement& el);
  // The same for an edge with an id a worker made, where it waits for its
  // run (waiting_id_edges_) with its ends: finish_edge's road for it
  // without the edge's state built up datum by datum.
  std::optional<Status> wait_typed_id_edge(internal::AheadElement& el);
  // An edge's data the workers typed as at most a label and one number,
  // each under a declared key; none for any other data (a default, a key
  // the workers did not know, a label the schema retypes by).
  struct TypedEdgeData {
    const ShortString* label = nullptr;
    internal::AheadData* number = nullptr;
    const GraphMLKey* number_key = nullptr;
  };
  std::optional<TypedEdgeData> typed_edge_data(internal::AheadElement& el);
  // Keeps them in the waiting edge `e` as finish_edge would: the label by
  // its number, the number without a map (a map of its own when the table
  // of keys is full).
  void keep_typed_data(graph::IdLessEdge& e, const TypedEdgeData& typed, std::uint32_t data_count);
  // The data of an edge scanned ahead, where the workers typed them all
  // and they are at most a label and one other: put as put_data would, an
  // only number held in only_number_. False (nothing taken) otherwise.
  bool take_typed_edge_data(internal::AheadElement& el);
  // The record a worker built of an edge's data, where the keys stand as
  // the workers took them and nothing else comes into the edge's map (a
  // default, a schema's retyping): its label put as put_data would, its
  // map kept in ahead_properties_ for take_data. False (nothing taken)
  // otherwise.
  bool take_edge_record(internal::AheadElement& el);
  // Puts only_number_ into the map.
  void settle_only_number();
  void start_scan_ahead(ByteSource& source, std::uint64_t from);
  Status read_all(ByteSource& source);

  TraversalGraph& graph_;
  ImportBudget& budget_;
  GraphMLLimits limits_;
  XML_Parser parser_ = nullptr;
  std::optional<Error> failure_;

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, GraphMLKey, KeyHash, std::equal_to<>> key_table_;
  // The keys of the scanned data by their place in the element: elements
  // of one kind name the same keys in the same order. Cleared by every key
  // declaration (a key may be declared after data named it).
  std::vector<std::pair<std::string, const GraphMLKey*>> scan_keys_;
  // The same by the workers' entries for the keys (valid while no key is
  // declared after their scan began).
  std::vector<std::pair<const void*, const GraphMLKey*>> ahead_keys_;
  std::optional<std::string> current_key_id_;
  bool in_default_ = false;
  bool any_default_ = false;
  bool in_cdata_ = false;
  ElementKind element_kind_ = ElementKind::kNone;
  ShortString node_id_;
  std::optional<ShortString> edge_id_;
  ShortString edge_source_;
  ShortString edge_target_;
  PropertyMap data_map_;
  // An edge's map as its worker built it, which take_data gives in place
  // of data_map_ (left empty meanwhile, its block kept for the next).
  PropertyMap ahead_properties_;
  std::optional<Value> label_value_;
  // An edge's only property where it is a number its worker typed, held
  // apart from the map until the edge needs one (an edge that waits keeps
  // it in itself), and its key.
  std::optional<Value> only_number_;
  const GraphMLKey* only_number_key_ = nullptr;
  std::size_t node_data_size_ = 0;
  std::size_t edge_data_size_ = 0;
  std::optional<std::uint64_t> size_hint_;
  std::uint64_t edges_started_ = 0;
  std::uint64_t first_edge_at_ = 0;
  std::uint64_t last_edge_at_ = 0;
  std::uint64_t bytes_per_edge_ = 0;  // 0 until kEdgesToMeasure edges tell
  static constexpr std::uint64_t kEdgesToMeasure = 4096;
  std::optional<std::string> current_data_key_;
  std::string text_run_;
  bool run_pending_ = false;
  std::uint64_t run_start_ = 0;  // input offset of the pending text
  // The vertices of this document by GraphML id.
  internal::ImportedVertices nodes_;
  // Vertices read and not yet in the graph: they go in together, in runs
  // of this many, on the graph's threads, and always before anything reads
  // the graph's vertices (an edge's ends) or the read ends (an error
  // included: one the adds give comes first, as it would one by one).
  // Under a budget a run (with the edges with ids waiting before it) ends
  // where the budget next measures, so that it measures after the same adds
  // as one by one.
  static constexpr std::size_t kWaitingVertices = std::size_t{1} << 16;
  std::size_t waiting_vertices_most_ = kWaitingVertices;
  // Its room is taken whole at the first node, as waiting_id_edges_'s.
  std::vector<graph::NewVertex, base::os::LargeBlockAllocator<graph::NewVertex>> waiting_vertices_;
  std::vector<ElementRef> waiting_refs_;
  // Held-back edges whose ends are known without the reader (a plain
  // number, or an id a worker hashed) have them looked up together, a run
  // at a time, the places loaded well ahead; as with vertices, the run is
  // looked up before anything else reads the ends or the graph's vertices,
  // and before the read ends.
  struct WaitingEnd {
    std::uint32_t number = internal::kNoEndNumber;  // its decimal_id_number, if it has one
    std::uint32_t text_size = 0;
    // Else its hash as the graph's id index hashes it, and where its text
    // stands in the list's texts.
    std::uint64_t hash = 0;
    std::uint64_t text_at = 0;
  };
  struct WaitingEnds {
    std::uint64_t edge = 0;  // its place among the held-back edges (or the waiting edges with ids)
    WaitingEnd source;
    WaitingEnd target;
  };
  struct WaitingEndList {
    std::vector<WaitingEnds> ends;
    std::string texts;  // the ids of the ends without a number
    bool empty() const { return ends.empty(); }
    std::size_t size() const { return ends.size(); }
    void clear() {
      ends.clear();
      texts.clear();
    }
    // Whether an end can wait: a number, or an id a worker hashed while
    // the texts kept stay small (`texts_wait`: no budget measures them).
    bool can_wait(std::string_view id, std::uint32_t number, std::uint64_t hash, bool texts_wait) const {
      if (number != internal::kNoEndNumber) return true;
      return texts_wait && hash != 0 && texts.size() + id.size() <= kMostTextBytes;
    }
    static constexpr std::size_t kMostTextBytes = std::size_t{16} << 20;
    void push(std::uint64_t edge, std::string_view source, std::uint32_t source_number, std::uint64_t source_hash,
              std::string_view target, std::uint32_t target_number, std::uint64_t target_hash) {
      ends.push_back({edge, end(source, source_number, source_hash), end(target, target_number, target_hash)});
    }
    std::string_view text(const WaitingEnd& e) const { return std::string_view(texts).substr(e.text_at, e.text_size); }

   private:
    WaitingEnd end(std::string_view id, std::uint32_t number, std::uint64_t hash) {
      if (number != internal::kNoEndNumber) return WaitingEnd{number};
      WaitingEnd e{internal::kNoEndNumber, static_cast<std::uint32_t>(id.size()), hash, texts.size()};
      texts.append(id);
      return e;
    }
  };
  // Enough for the lookups to be shared out to a few threads.
  static constexpr std::size_t kWaitingEnds = std::size_t{1} << 16;
  std::size_t waiting_ends_most_ = kWaitingEnds;
  WaitingEndList waiting_ends_;
  // Looks the waiting ends up and puts them into their edges; where
  // `may_hand_off`, a long list may be looked up on a helper meanwhile
  // (hand_off), its ends put into the edges when it is joined.
  // (Every edge asks: the common answer, nothing to look up, inline.)
  Status find_waiting_ends(bool may_hand_off = false) {
    if (handed_ != HandedRun::kEnds && waiting_ends_.empty()) return {};
    return look_up_waiting_ends(may_hand_off);
  }
  Status look_up_waiting_ends(bool may_hand_off);
  // Whether ends named by plain numbers wait too (they are found in the
  // number table at once otherwise, their places loaded ahead): where
  // their runs go to a helper, the lookups leave the reader.
  bool numbered_ends_wait_ = false;
  // The same for waiting edges with ids (waiting_id_edges_) whose ends can
  // wait: looked up when their run goes in. An edge takes
  // this road only while the list above is empty (every edge's read looks
  // that list up first), and the run goes in before any error read after
  // it is answered (run()), so the first end the tables lack is the first
  // in the file. On such an end the edges with ids before it go in, and
  // its error is the answer.
  WaitingEndList waiting_id_ends_;
  // Looks up the ends `list` names, the stretches shared out to the
  // process's helpers, and puts each edge's into edge_of(w). The first end
  // the tables lack (in the list's order) ends it with that end's error,
  // `stopped` then the `edge` of its entry. The list is left empty.
  template <typename EdgeOf>
  Status find_ends_of(WaitingEndList& list, const EdgeOf& edge_of, std::uint64_t& stopped);
  // Edges with an id wait too, in runs of this many, to go into the graph
  // together: the ids are checked in order by the id index's insert, and the
  // records made on the graph's threads. They go in before anything else
  // reads the graph's edges (a pair key's holder) or adds to the graph
  // (vertices waiting, which were read after them), and before the read
  // ends (an error included: a repeat among them comes first, as it would
  // one by one), so that the graph and the first error are those of adds
  // made as each edge is read. Under a budget the runs end where it next
  // measures, as the vertices' do. An import into a graph that held edges
  // (whose own ids a pair key must not take) adds each at once.
  // A run is enough for a few threads (1 << 15 edges each), and small
  // beside the graph (10 MiB): the list's room is kept from run to run.
  static constexpr std::size_t kWaitingIdEdges = std::size_t{1} << 17;
  std::size_t waiting_id_edges_most_ = kWaitingIdEdges;
  // Its room is taken whole at the first edge, in huge pages where the
  // system has them: doubling its way there filled a fresh block at each
  // step, a page fault per 4 KiB on this thread.
  std::vector<graph::GivenIdEdge, base::os::LargeBlockAllocator<graph::GivenIdEdge>> waiting_id_edges_;
  std::uint64_t edge_id_hash_ = 0;  // of the edge read, where its scan gave it
  // The edge id's parse_sequence_number, where its scan gave it.
  bool edge_id_numbered_ = false;
  std::optional<std::uint64_t> edge_id_number_;
  // The room a waiting list takes at its first element: all of `most`,
  // unless the file is too small to fill it (an element takes some tens of
  // bytes of the file), so that a small load stays small.
  std::size_t waiting_room(std::size_t most) const {
    constexpr std::uint64_t kFewestBytesPerElement = 32;
    if (!size_hint_) return most;
    return static_cast<std::size_t>(std::min<std::uint64_t>(most, *size_hint_ / kFewestBytesPerElement + 16));
  }
  bool id_edges_wait() const { return !limits_.each_when_read && !graph_had_edges_; }
  // The threads a run goes in on: the test's choice, else the budget's.
  unsigned run_threads() const { return limits_.insert_threads ? *limits_.insert_threads : budget_.run_threads(); }
  // Whether the vertices and edges with ids waiting reach where the budget
  // next measures (never without one).
  bool waiting_reach_measure() const {
    return budget_.run_reaches_measure(waiting_vertices_.size() + waiting_id_edges_.size());
  }
  Status add_waiting_id_edges(bool may_hand_off = false);
  // The room of waiting_id_edges_ at its first edge, and of the list a run
  // handed off leaves for the next where runs may be (the two take turns),
  // their pages backed on the helpers: filling them would take a fault per
  // huge page, each a zeroing by the kernel, on this thread.
  void take_waiting_id_room();
  // The ends of `edges` that `ends` names looked up, then the edges put in
  // (on an end the tables lack, those before it, and its error).
  Status put_id_edges(std::span<graph::GivenIdEdge> edges, WaitingEndList& ends,
                      const graph::IdLessEdgeTexts& texts);

  // A run handed off: put into the graph on a helper while this thread
  // reads on, one at a time. Only where nothing the reader does meanwhile
  // reads or changes what the run changes: no budget measures (it would
  // read the graph's size), no schema retypes values (it would read the
  // schema), the run's label and key texts copied (the reader adds to its
  // own). It is joined before anything else changes the graph, before a
  // vertex run's records are read (an edge's ends), and before any error
  // met meanwhile is answered: its elements were read before everything
  // still waiting, so its refusal comes first and nothing read after it
  // goes in, as on the road that puts each run in at once.
  enum class HandedRun : std::uint8_t { kNone, kVertices, kIdEdges, kEnds };
  // Runs shorter than this go in at once: a hand-off costs a wake of a
  // helper, and a thread's share of a short run costs less.
  static constexpr std::size_t kLeastHandedRun = std::size_t{1} << 14;
  bool may_hand_off(std::size_t run) const {
    if (budget_.mode != ImportBudget::Mode::kOff || schema_retypes_vertices_ || schema_retypes_edges_) return false;
    return limits_.hand_off_runs.value_or(run >= kLeastHandedRun);
  }
  void hand_off(HandedRun run);
  // Runs the handed run where no thread has yet (a helper, or the reader
  // at the join); an exception it throws is kept for the join.
  void run_handed() noexcept;
  // Waits for the handed run, if any, and answers its outcome; on a
  // refusal what waits (read after it) is dropped.
  Status join_handed_run();

  // Edges without an id wait for the end of the document: the id the graph
  // would draw for one now may be one that a later edge of the document is
  // given, and that edge would then be refused as a repeat. Once every
  // given id is in, the graph's sequence is past them.
  // They wait in blocks of a fixed size, each freed once its edges are in:
  // the list is consumed as the graph grows, so the two never stand at
  // full size together, and it never doubles (a doubling copies the list
  // and holds both copies for a moment). The blocks are mapped, so that a
  // freed one goes back to the system rather than leave a hole in the heap.
  using HeldBackBlock =
      std::vector<graph::IdLessEdge, base::os::LargeBlockAllocator<graph::IdLessEdge, base::os::MappedBlocks>>;
  // A block after the first has its pages backed by a thread of its own
  // ahead of the reader's writes (a page fault per page on the reader's
  // thread otherwise, which in a large file is a good share of its time):
  // a block is just large enough for such a thread.
  static constexpr std::size_t kHeldBackBlockEdges =
      ((std::size_t{16} << 20) + sizeof(graph::IdLessEdge) - 1) / sizeof(graph::IdLessEdge);
  std::size_t held_back_block_edges_ = kHeldBackBlockEdges;
  std::vector<HeldBackBlock> held_back_edges_;
  base::os::PagesAhead held_back_pages_;  // of the newest block
  // The block after the newest, taken once the newest is half full where
  // the file looks to hold more edges than it has room left for, its pages
  // backed from then on. Backed only as the reader starts the block, its
  // thread raced the reader's writes: on a machine whose threads all zero
  // fresh pages at once, backing 16 MiB took about as long as the reader
  // takes to fill them, and the reader faulted in a good part itself. Not
  // taken under a budget, which would measure it a half block early.
  HeldBackBlock next_held_back_;
  base::os::PagesAhead next_held_back_pages_;  // of next_held_back_
  // How many of the rest of the file's edges, by the guess from the first
  // ones, need room past the `room_left` the newest block has; 0 without a
  // guess.
  std::uint64_t edges_past(std::size_t room_left) const {
    if (bytes_per_edge_ == 0 || !size_hint_ || *size_hint_ <= last_edge_at_) return 0;
    const std::uint64_t rest = (*size_hint_ - last_edge_at_) / bytes_per_edge_ + 1;
    return rest > room_left ? rest - room_left : 0;
  }
  // Takes next_held_back_ and backs its pages, as hold_back_edge's comments say.
  void ready_next_held_back_block();
  // The edge table's room guessed for edges added one by one, its pages
  // backed ahead of them, and how many more edges it is kept for.
  base::os::PagesAhead edge_pages_;
  std::uint64_t edge_pages_left_ = 0;
  std::uint64_t held_back_count_ = 0;
  graph::IdLessEdge& hold_back_edge();
  graph::IdLessEdge& held_back_edge_at(std::uint64_t k) {
    return held_back_edges_[k / held_back_block_edges_][k % held_back_block_edges_];
  }
  // Their labels, and the keys of their only numbers, by number.
  class HeldBackTexts {
   public:
    std::uint32_t label_number(std::string_view label) {
      if (last_label_ != 0 && same_text(labels_[last_label_ - 1].view(), label)) return last_label_;
      // A file's edges name a few labels, often in turn: those are searched
      // in order before the index.
      const std::size_t searched = std::min(labels_.size(), kLabelsSearched);
      for (std::size_t i = 0; i < searched; ++i) {
        if (same_text(labels_[i].view(), label)) return last_label_ = static_cast<std::uint32_t>(i + 1);
      }
      if (const auto it = label_index_.find(label); it != label_index_.end()) return last_label_ = it->second;
      label_index_.emplace(std::string(label), static_cast<std::uint32_t>(labels_.size() + 1));
      labels_.emplace_back(label);
      return last_label_ = static_cast<std::uint32_t>(labels_.size());
    }
    // 0 when the table is full: that edge keeps a map.
    std::uint16_t key_number(const ShortString& key) {
      if (last_key_ != 0 && keys_[last_key_ - 1].view() == key.view()) return last_key_;
      for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i].view() == key.view()) return last_key_ = static_cast<std::uint16_t>(i + 1);
      }
      if (keys_.size() >= kMostKeys) return 0;
      keys_.push_back(key);
      return last_key_ = static_cast<std::uint16_t>(keys_.size());
    }
    // The same for a declared key, which edge after edge names: looked up
    // again only when another key comes (a declared key stays where it is).
    std::uint16_t key_number(const GraphMLKey& key) {
      if (&key != numbered_key_) {
        numbered_key_ = &key;
        numbered_key_number_ = key_number(key.attr_name);
      }
      return numbered_key_number_;
    }
    // Keeps `n`, an edge's only property, in the waiting edge `e` under the
    // key of number `key`; false (nothing kept) for 0, a full table of keys,
    // where the edge keeps a map.
    static bool hold_number(graph::IdLessEdge& e, std::uint16_t key, const value::Number& n) {
      if (key == 0) return false;
      e.number_key = key;
      e.number_kind = n.kind;
      e.number_bits = n.bits;
      return true;
    }
    graph::IdLessEdgeTexts texts() const { return {labels_, keys_}; }

   private:
    // The keys are searched in turn: a file's edges name a few.
    static constexpr std::size_t kMostKeys = 64;
    static constexpr std::size_t kLabelsSearched = 8;
    // a == b, a short text compared by a word or two from each end (what
    // edge after edge compares: no call out).
    static bool same_text(std::string_view a, std::string_view b) noexcept {
      const std::size_t n = a.size();
      if (n != b.size()) return false;
      const auto words_equal = [&]<typename W>(W) {
        W a0, a1, b0, b1;
        std::memcpy(&a0, a.data(), sizeof(W));
        std::memcpy(&b0, b.data(), sizeof(W));
        std::memcpy(&a1, a.data() + n - sizeof(W), sizeof(W));
        std::memcpy(&b1, b.data() + n - sizeof(W), sizeof(W));
        return a0 == b0 && a1 == b1;
      };
      if (n >= 8 && n <= 16) return words_equal(std::uint64_t{});
      if (n >= 4 && n < 8) return words_equal(std::uint32_t{});
      return a == b;
    }
    std::vector<ShortString> labels_;
    std::unordered_map<std::string, std::uint32_t, KeyHash, std::equal_to<>> label_index_;
    std::uint32_t last_label_ = 0;
    std::vector<ShortString> keys_;
    std::uint16_t last_key_ = 0;
    const GraphMLKey* numbered_key_ = nullptr;
    std::uint16_t numbered_key_number_ = 0;
  };
  HeldBackTexts held_back_texts_;
  // The keys of the last edge hold_back_typed_edge took, by their places
  // and the workers' entries for them (valid while the keys stand as the
  // workers took them).
  struct HeldKey {
    const void* entry = nullptr;
    const GraphMLKey* key = nullptr;
    bool is_label = false;
  };
  HeldKey held_keys_[2];
  // Whether the graph's schema declares vertex or edge labels, and may
  // then retype a property read (restore_schema_types): an import's
  // caller holds the graph, and its schema stays as it is meanwhile.
  bool schema_retypes_vertices_ = false;
  bool schema_retypes_edges_ = false;
  // Whether the graph held edges before the import, and then the slots of
  // the edges this import added with an id of the document's.
  bool graph_had_edges_ = false;
  std::unordered_set<std::uint32_t> own_edge_slots_;
  // The largest decimal edge id this document gave, if any.
  bool any_numbered_edge_ = false;
  std::uint64_t largest_edge_number_ = 0;

  // The quick scan (graphml_element_scan.hpp) and where expat
  // stands: the scan takes whole elements only where expat is between two
  // children of a `graph` element with nothing pending, so that expat,
  // handed the bytes after them, goes on as if it had read them. What it
  // takes is never shown to expat: its positions are shifted by that much.
  std::unique_ptr<char[]> window_;
  std::uint64_t window_base_ = 0;  // input offset of window_[0]
  std::size_t window_size_ = 0;
  std::uint64_t copied_end_ = 0;   // input offset up to which the window holds the input's bytes
  bool input_done_ = false;
  std::uint64_t skipped_ = 0;
  MarkupBound markup_;  // over the bytes expat is handed
  bool doctype_ = false;
  std::uint64_t depth_ = 0;
  std::uint64_t deepest_ = 0;
  std::vector<std::uint64_t> graph_depths_;  // levels of the open `graph` elements
  std::uint64_t last_tag_end_ = 0;  // expat's count, past its last tag
  std::uint8_t names_met_ = 0;
  std::uint64_t peek_ = 0;  // input offset past the last edge prefetch_ends_ahead saw
  int peeked_ = 0;          // edges it saw ahead of the one read
  internal::ScannedGraphMLElement scanned_;
  // The workers' scan, once the reader reads by the scan (large inputs);
  // the types they gave data hold while no key is declared after it began.
  std::unique_ptr<internal::GraphMLScanAhead> ahead_;
  bool scan_ahead_tried_ = false;
  bool keys_changed_since_ahead_ = false;

  // The run handed off (hand_off) and what it puts in: the buffers trade
  // places with the waiting lists, so that each keeps its room.
  HandedRun handed_ = HandedRun::kNone;
  std::atomic<bool> handed_claimed_{false};
  Status handed_status_;
  std::exception_ptr handed_exception_;
  decltype(waiting_vertices_) handed_vertices_;
  decltype(waiting_id_edges_) handed_id_edges_;
  WaitingEndList handed_id_ends_;
  WaitingEndList handed_ends_;
  struct FoundEnds {
    std::uint64_t edge = 0;
    ElementRef out;
    ElementRef in;
  };
  std::vector<FoundEnds> handed_found_;
  std::vector<ShortString> handed_labels_;
  std::vector<ShortString> handed_keys_;
  // Last, so that a helper running the run is waited for before anything
  // it uses goes.
  std::optional<base::os::HelperOffer> handed_offer_;
};

enum NameMet : std::uint8_t {
  kMetNode = 1,
  kMetEdge = 2,
  kMetData = 4,
  kMetId = 8,
  kMetSource = 16,
  kMetTarget = 32,
  kMetKey = 64,
};

// The window holds the input from where expat stands; it takes as much
// memory as the reader always held for its input, which the import's
// budget counts. The scan takes elements (with the whitespace before them)
// of at most a quarter of it.
constexpr std::size_t kWindowBytes = kFileBufferBytes;
constexpr std::size_t kMaxScannedElement = kWindowBytes / 4;

// The local name of an attribute: everything after the first ':'.
std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The values of the attributes named `names` (by local name), null where
// one is absent. The parser refuses a repeated attribute, so each name
// stands once at most.
template <std::size_t N>
std::array<const XML_Char*, N> find_attributes(const XML_Char** atts,
                                               const std::array<std::string_view, N>& names) {
  std::array<const XML_Char*, N> found{};
  for (std::size_t i = 0; atts[i] != nullptr; i += 2) {
    const std::string_view n = local_name(atts[i]);
    for (std::size_t k = 0; k < N; ++k) {
      if (n == names[k]) found[k] = atts[i + 1];
    }
  }
  return found;
}

const XML_Char* find_attribute(const XML_Char** atts, std::string_view name) {
  return find_attributes<1>(atts, {name})[0];
}

Status GraphMLReader::start(std::string_view name, const XML_Char** atts) {
  KW_TRY(end_text_run());
  if (name == "key") return read_key(atts);
  if (name == "default") {
    in_default_ = true;
    return {};
  }
  if (name == "node") return start_node(atts);
  if (name == "edge") return start_edge(atts);
  if (name == "data") {
    const XML_Char* key = find_attribute(atts, "key");
    if (key == nullptr) return fail(missing_attribute("data", "key"));
    current_data_key_.emplace(key);
  }
  return {};
}

Status GraphMLReader::end(std::string_view name) {
  KW_TRY(end_text_run());
  if (name == "key") {
    current_key_id_.reset();
  } else if (name == "default") {
    in_default_ = false;
  } else if (name == "data") {
    return finish_data();
  } else if (name == "node" && element_kind_ == ElementKind::kNode) {
    KW_TRY(finish_node());
    element_kind_ = ElementKind::kNone;
  } else if (name == "edge" && element_kind_ == ElementKind::kEdge) {
    KW_TRY(finish_edge(edge_source_.view(), edge_target_.view()));
    element_kind_ = ElementKind::kNone;
  }
  return {};
}

Status GraphMLReader::text(std::string_view s) {
  if (in_cdata_) return {};
  // expat hands a text over in pieces that end where its input did (and at
  // each line break and reference): a text too long is reported where it
  // starts, which does not depend on how the input was cut.
  if (!run_pending_) run_start_ = position();
  if (text_run_.size() + s.size() > limits_.max_text_bytes) {
    return fail(io_error(error::GraphIoError::XmlParse{
        run_start_, "a text longer than " + std::to_string(limits_.max_text_bytes) + " bytes"}));
  }
  text_run_.append(s);
  run_pending_ = true;
  return {};
}

Status GraphMLReader::end_text_run() {
  if (!run_pending_) return {};
  run_pending_ = false;
  if (in_default_) {
    if (current_key_id_) {
      const auto it = key_table_.find(*current_key_id_);
      if (it != key_table_.end()) {
        GraphMLKey& key = it->second;
        KW_ASSIGN_OR_RETURN(Value v, parse_graphml_data_value(key.id.view(), key.attr_name.view(),
                                                             key.type, text_run_));
        key.default_value = std::move(v);
        any_default_ = true;
      }
    }
  } else if (current_data_key_) {
    const GraphMLKey* key = find_key(*current_data_key_);
    current_data_key_.reset();
    KW_TRY(read_data(key, text_run_, true));
  }
  text_run_.clear();
  return {};
}

Status GraphMLReader::read_key(const XML_Char** atts) {
  const auto [id, domain, attr_name, attr_type] =
      find_attributes<4>(atts, {"id", "for", "attr.name", "attr.type"});
  if (id == nullptr) return fail(missing_attribute("key", "id"));
  if (domain == nullptr) return fail(missing_attribute("key", "for"));
  if (attr_name == nullptr) return fail(missing_attribute("key", "attr.name"));
  GraphMLKey key{ShortString(id), ShortString(attr_name), GraphMLKeyDomain::kAll,
                 GraphMLAttrType::kString, std::nullopt};
  std::size_t d = 0;
  while (d < kDomainNames.size() && kDomainNames[d] != domain) ++d;
  if (d == kDomainNames.size()) return fail(invalid_value(id, "for", domain, "graph|node|edge|all"));
  key.domain = static_cast<GraphMLKeyDomain>(d);
  // attr.type is optional in GraphML, and a key without it holds strings
  // (editors write such keys).
  if (attr_type != nullptr) {
    const std::string_view type_name(attr_type);
    std::size_t t = 0;
    while (t < kAttrTypeNames.size() && kAttrTypeNames[t] != type_name) ++t;
    if (t == kAttrTypeNames.size() && type_name == "bool") t = static_cast<std::size_t>(GraphMLAttrType::kBool);
    if (t == kAttrTypeNames.size()) {
      return fail(invalid_value(id, "attr.type", attr_type, "boolean|bool|string|float|double|int|long"));
    }
    key.type = static_cast<GraphMLAttrType>(t);
  }
  // A second declaration would silently retype or rename the data of the
  // first.
  if (key_table_.contains(std::string_view(id))) {
    return fail(invalid_value(id, "id", id, "an id that no earlier key has"));
  }
  key.edge_label = key.attr_name.view() == kEdgeLabelKey;
  current_key_id_.emplace(id);
  key_table_.emplace(std::string(id), std::move(key));
  scan_keys_.clear();
  keys_changed_since_ahead_ = true;
  return {};
}

Status GraphMLReader::start_node(const XML_Char** atts) {
  element_kind_ = ElementKind::kNode;
  const XML_Char* id = find_attribute(atts, "id");
  if (id == nullptr) return fail(missing_attribute("node", "id"));
  begin_node(id);
  return {};
}

void GraphMLReader::begin_node(std::string_view id) {
  element_kind_ = ElementKind::kNode;
  node_id_ = ShortString(id);
  start_data(node_data_size_);
}

Status GraphMLReader::reserve_edges_after_run(std::uint64_t at) {
  KW_TRY(join_handed_run());
  return reserve_edges(at);
}

Status GraphMLReader::reserve_guessed_edges(std::uint64_t at) {
  // The room below is the graph's: a run handed off goes in first.
  KW_TRY(join_handed_run());
  // The edges so far tell how many bytes an edge takes, and so about how
  // many the rest of the file holds: the edge table gets that room now
  // rather than doubling its way there (each doubling copies the table into
  // fresh memory).
  if (*size_hint_ <= at || at <= first_edge_at_) return {};
  const std::uint64_t per_edge = std::max<std::uint64_t>((at - first_edge_at_) / kEdgesToMeasure, 1);
  bytes_per_edge_ = per_edge;
  const std::uint64_t rest = (*size_hint_ - at) / per_edge;
  // Files whose edges have no ids (those of most graph libraries) have all
  // of them wait: the edge table then gets its room from the run, which
  // knows the count (room guessed here and left over would be shrunk at the
  // load's end by copying the whole table).
  const bool all_wait = held_back_count_ == edges_started_ - 1;
  if (!all_wait) {
    // Edges added one by one fill that room on this thread: a thread of its
    // own backs its pages ahead of them, until they outgrow it.
    const std::uint64_t room = rest + rest / 64 + kEdgesToMeasure;
    if (budget_.reserve_guess(graph_, 0, room)) {
      try {
        edge_pages_ = graph_.reserve_edges_backed(static_cast<std::size_t>(std::min<std::uint64_t>(room, graph::kNoSlot)));
        edge_pages_left_ = room;
      } catch (const std::bad_alloc&) {
        // The pages are faulted in as the edges fill them.
      } catch (const std::length_error&) {
      }
    }
  } else if (held_back_edges_.size() == 1) {
    // The first block then takes the room the file looks to need at once,
    // rather than double its way there (each doubling a copy of it), and
    // where that is the whole block its pages are backed ahead as a later
    // block's are (it would not move again).
    HeldBackBlock& block = held_back_edges_.front();
    const std::uint64_t want = block.size() + rest + rest / 8;
    if (want > block.capacity()) {
      try {
        block.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, held_back_block_edges_)));
        // (Its few pages written so far are passed over.)
        if (block.capacity() == held_back_block_edges_) {
          held_back_pages_ = base::os::PagesAhead(block.data(), block.capacity() * sizeof(graph::IdLessEdge));
        }
      } catch (const std::bad_alloc&) {
        // It doubles as it fills, as without the guess.
      }
    }
  }
  return {};
}

void GraphMLReader::ready_next_held_back_block() {
  const std::size_t room_left = held_back_block_edges_ - held_back_edges_.back().size();
  const std::uint64_t past = edges_past(room_left);
  if (past == 0) return;
  try {
    next_held_back_.reserve(held_back_block_edges_);
  } catch (const std::bad_alloc&) {
    // The block is taken when it is needed, as without the guess.
    return;
  }
  const std::size_t backed =
      static_cast<std::size_t>(std::min<std::uint64_t>(next_held_back_.capacity(), past + past / 8));
  next_held_back_pages_ = base::os::PagesAhead(next_held_back_.data(), backed * sizeof(graph::IdLessEdge));
}

graph::IdLessEdge& GraphMLReader::hold_back_edge() {
  if (held_back_edges_.empty() || held_back_edges_.back().size() == held_back_block_edges_) {
    // The first block grows as it fills, so that a small document takes
    // little; every later one takes its full room at once.
    held_back_pages_.reset();
    if (next_held_back_.capacity() != 0) {
      // Its pages are still backed ahead of the reader where they are not
      // yet.
      held_back_edges_.push_back(std::move(next_held_back_));
      next_held_back_ = HeldBackBlock();
      held_back_pages_ = std::move(next_held_back_pages_);
    } else if (HeldBackBlock& block = held_back_edges_.emplace_back(); held_back_edges_.size() > 1) {
      block.reserve(held_back_block_edges_);
      // Only the room the rest of the file looks to need is backed: the
      // last block of a file is mostly left unused, and pages backed there
      // would be memory taken for nothing and a helper kept from other
      // work. Room past the guess is faulted in by this thread as written.
      std::size_t backed = block.capacity();
      if (bytes_per_edge_ != 0 && size_hint_ && *size_hint_ > last_edge_at_) {
        const std::uint64_t rest = (*size_hint_ - last_edge_at_) / bytes_per_edge_ + 1;
        backed = static_cast<std::size_t>(std::min<std::uint64_t>(backed, rest + rest / 8));
      }
      held_back_pages_ = base::os::PagesAhead(block.data(), backed * sizeof(graph::IdLessEdge));
    }
  } else if (HeldBackBlock& block = held_back_edges_.back(); block.size() == block.capacity()) {
    held_back_pages_.reset();  // the block moves
    block.reserve(std::min(held_back_block_edges_, std::max<std::size_t>(block.capacity() * 2, 64)));
  } else if (block.size() == held_back_block_edges_ / 2 && block.capacity() == held_back_block_edges_ &&
             next_held_back_.capacity() == 0 && budget_.mode == ImportBudget::Mode::kOff) {
    ready_next_held_back_block();
  }
  ++held_back_count_;
  return held_back_edges_.back().emplace_back();
}

Status GraphMLReader::start_edge(const XML_Char** atts) {
  element_kind_ = ElementKind::kEdge;
  KW_TRY(reserve_edges(position()));
  const auto [id, source, target] = find_attributes<3>(atts, {"id", "source", "target"});
  if (source == nullptr) return fail(missing_attribute("edge", "source"));
  if (target == nullptr) return fail(missing_attribute("edge", "target"));
  begin_edge(id != nullptr ? std::string_view(id) : std::string_view());
  edge_source_ = ShortString(source);
  edge_target_ = ShortString(target);
  // The ends are looked up when the edge ends, after its data: loading
  // their places now lets the misses overlap with the parsing of the data.
  nodes_.prefetch(edge_source_.view());
  nodes_.prefetch(edge_target_.view());
  return {};
}

void GraphMLReader::begin_edge(std::string_view id, std::uint64_t id_hash) {
  element_kind_ = ElementKind::kEdge;
  edge_id_.reset();
  edge_id_hash_ = id_hash;
  edge_id_numbered_ = false;
  if (!id.empty()) edge_id_.emplace(id);
  start_data(edge_data_size_);
}

void GraphMLReader::begin_edge(internal::AheadEdgeId& id, std::uint64_t id_hash) {
  element_kind_ = ElementKind::kEdge;
  edge_id_hash_ = id_hash;
  edge_id_numbered_ = true;
  edge_id_number_ = id.is_number ? std::optional<std::uint64_t>(id.number) : std::nullopt;
  // An empty id is no id, as the reader's own scan takes it.
  if (id.text.empty()) {
    edge_id_.reset();
  } else {
    edge_id_.emplace(std::move(id.text));
  }
  start_data(edge_data_size_);
}

void GraphMLReader::start_data(std::size_t expected) {
  data_map_.clear();
  data_map_.reserve(expected);
  if (!ahead_properties_.empty()) ahead_properties_ = PropertyMap();
  label_value_.reset();
  only_number_.reset();
}

const GraphMLKey* GraphMLReader::find_key(std::string_view id) const {
  const auto it = key_table_.find(id);
  return it == key_table_.end() ? nullptr : &it->second;
}

Status GraphMLReader::read_data(const GraphMLKey* key, std::string_view text, bool has_text) {
  if (key == nullptr) return {};
  if (has_text) {
    KW_ASSIGN_OR_RETURN(Value v, parse_graphml_data_value(key->id.view(), key->attr_name.view(), key->type, text));
    put_data(key->attr_name, std::move(v));
  } else if (key->type == GraphMLAttrType::kString) {
    put_data(key->attr_name, Value::string(ShortString()));
  }
  return {};
}

Status GraphMLReader::finish_data() {
  if (!current_data_key_) return {};
  const GraphMLKey* key = find_key(*current_data_key_);
  current_data_key_.reset();
  return read_data(key, {}, false);
}

Status GraphMLReader::apply_defaults(GraphMLKeyDomain domain) {
  if (!any_default_) return {};
  // A default is written once and copied into every element: a small file
  // can ask for far more memory than it holds, which the element count the
  // budget otherwise goes by does not tell.
  std::uint64_t copied = 0;
  for (const auto& [id, key] : key_table_) {
    if (!key.default_value) continue;
    if (key.domain != domain && key.domain != GraphMLKeyDomain::kAll) continue;
    if (is_label_key(key.attr_name.view())) {
      if (!label_value_) {
        label_value_ = *key.default_value;
        copied += value::value_heap_bytes(*label_value_);
      }
      continue;
    }
    if (data_map_.contains(key.attr_name.view())) continue;
    data_map_.insert(key.attr_name, *key.default_value);
    copied += value::value_heap_bytes(*key.default_value);
  }
  return budget_.note_copied(graph_, copied);
}

bool GraphMLReader::is_label_key(std::string_view attr_name) const {
  return (element_kind_ == ElementKind::kNode && attr_name == kVertexLabelKey) ||
         (element_kind_ == ElementKind::kEdge && attr_name == kEdgeLabelKey);
}

void GraphMLReader::put_data(const ShortString& attr_name, Value v) {
  if (is_label_key(attr_name.view())) {
    label_value_ = std::move(v);
  } else {
    data_map_.insert(attr_name, std::move(v));
  }
}

std::optional<ShortString> GraphMLReader::take_label() {
  std::optional<Value> v = std::exchange(label_value_, std::nullopt);
  if (!v) return std::nullopt;
  if (ShortString* s = v->as_string()) return std::move(*s);
  return std::nullopt;
}

PropertyMap GraphMLReader::take_data(std::size_t& last_size) {
  if (!ahead_properties_.empty()) return std::exchange(ahead_properties_, PropertyMap());
  // The next element of the kind likely has as many properties: its map
  // gets that room at once. A map left empty keeps its block for the next.
  last_size = data_map_.size();
  if (data_map_.empty()) return PropertyMap();
  PropertyMap props = std::move(data_map_);
  data_map_ = PropertyMap(last_size);
  return props;
}

Status GraphMLReader::finish_node() {
  KW_TRY(apply_defaults(GraphMLKeyDomain::kNode));
  std::optional<ShortString> label_text = take_label();
  graph::LabelList labels;
  if (label_text) labels = split_labels_keeping_empty(label_text->view());
  return add_node(std::move(labels), take_data(node_data_size_));
}

Status GraphMLReader::add_node(graph::LabelList labels, PropertyMap props) {
  if (schema_retypes_vertices_) KW_TRY(restore_schema_types(graph_, GraphMLElement::kVertex, labels, props));
  if (limits_.each_when_read) {
    // The ends of edges read before it are looked up before it is there.
    KW_TRY(join_handed_run());
    KW_TRY(find_waiting_ends());
    KW_ASSIGN_OR_RETURN(const ElementRef ref, graph_.add_vertex(node_id_, std::move(labels), std::move(props)));
    nodes_.add(node_id_.view(), ref);
    return budget_.note_added(graph_);
  }
  if (waiting_vertices_.capacity() == 0) waiting_vertices_.reserve(waiting_room(waiting_vertices_most_));
  waiting_vertices_.push_back(graph::NewVertex{node_id_, std::move(labels), std::move(props)});
  if (waiting_vertices_.size() >= waiting_vertices_most_ || waiting_reach_measure()) return add_waiting_vertices(true);
  return {};
}

Status GraphMLReader::look_up_waiting_ends(bool may_hand_off) {
  // A list handed off was read before this one.
  if (handed_ == HandedRun::kEnds) KW_TRY(join_handed_run());
  if (waiting_ends_.empty()) return {};
  if (may_hand_off && this->may_hand_off(waiting_ends_.size())) {
    KW_TRY(join_handed_run());
    std::swap(waiting_ends_, handed_ends_);
    hand_off(HandedRun::kEnds);
    return {};
  }
  const auto edge_of = [&](const WaitingEnds& w) -> graph::IdLessEdge& { return held_back_edge_at(w.edge); };
  std::uint64_t stopped = 0;
  Status s = find_ends_of(waiting_ends_, edge_of, stopped);
  // Every vertex waiting was read after the edge refused: none goes in.
  if (!s.has_value()) waiting_vertices_.clear();
  return s;
}

Status GraphMLReader::put_id_edges(std::span<graph::GivenIdEdge> edges, WaitingEndList& ends,
                                   const graph::IdLessEdgeTexts& texts) {
  std::uint64_t stopped = 0;
  Status found;
  if (!ends.empty()) {
    found = find_ends_of(ends, [&](const WaitingEnds& w) -> graph::IdLessEdge& { return edges[w.edge].edge; }, stopped);
  }
  if (found.has_value()) {
    const std::span<graph::GivenIdEdge> runs[] = {edges};
    return graph_.add_edges_with_ids(runs, texts, run_threads());
  }
  // The edges before the end refused go in (a refusal among them comes
  // first); none after it does.
  const std::span<graph::GivenIdEdge> runs[] = {edges.first(static_cast<std::size_t>(stopped))};
  KW_TRY(graph_.add_edges_with_ids(runs, texts, limits_.insert_threads.value_or(0)));
  return found;
}

template <typename EdgeOf>
Status GraphMLReader::find_ends_of(WaitingEndList& list, const EdgeOf& edge_of, std::uint64_t& stopped_at) {
  const std::size_t n = list.size();
  // Each end is a miss in the number table or the graph's id index: the
  // run is cut in stretches that the process's helpers look up beside this
  // thread, each with its loads started well ahead (an id's place in the
  // index twice as far ahead as the record it names). A stretch stops at
  // its first end not found, and the rest of it is looked up below, in
  // order, by the one rule every end follows: the first refusal is the one
  // met one by one.
  constexpr std::size_t kLeastPerThread = 8192;
  // A count given is taken as it stands (stretches of a few ends
  // included), so that every road is there to be tried.
  std::size_t threads = limits_.insert_threads.value_or(0);
  if (threads == 0) threads = std::min<std::size_t>(std::min(base::os::usable_cores(), 8u), n / kLeastPerThread);
  threads = std::clamp<std::size_t>(threads, 1, n);
  const auto stretch = [&](std::size_t t) { return std::pair<std::size_t, std::size_t>{n * t / threads, n * (t + 1) / threads}; };
  const auto prefetch_place = [&](const WaitingEnd& e) {
    if (e.number != internal::kNoEndNumber) {
      nodes_.prefetch_numbered(e.number);
    } else {
      nodes_.prefetch_text(e.hash);
    }
  };
  const auto prefetch_record = [&](const WaitingEnd& e) {
    if (e.number == internal::kNoEndNumber) nodes_.prefetch_text_record(e.hash);
  };
  const auto found = [&](const WaitingEnd& e) {
    if (e.number != internal::kNoEndNumber) return nodes_.numbered(e.number);
    return nodes_.find(list.text(e), e.hash).value_or(ElementRef{});
  };
  std::vector<std::size_t> stopped(threads);
  base::os::run_parts(threads, [&](std::size_t t) noexcept {
    constexpr std::size_t kAhead = 16;
    const auto [lo, hi] = stretch(t);
    for (std::size_t i = lo; i < std::min(hi, lo + 2 * kAhead); ++i) {
      prefetch_place(list.ends[i].source);
      prefetch_place(list.ends[i].target);
    }
    std::size_t i = lo;
    for (; i < hi; ++i) {
      if (i + 2 * kAhead < hi) {
        prefetch_place(list.ends[i + 2 * kAhead].source);
        prefetch_place(list.ends[i + 2 * kAhead].target);
      }
      if (i + kAhead < hi) {
        prefetch_record(list.ends[i + kAhead].source);
        prefetch_record(list.ends[i + kAhead].target);
      }
      const WaitingEnds& w = list.ends[i];
      const ElementRef out = found(w.source);
      const ElementRef in = found(w.target);
      if (out.is_null() || in.is_null()) break;
      auto& e = edge_of(w);
      e.out = out;
      e.in = in;
    }
    stopped[t] = i;
  });
  // A plain number's text is its decimal spelling: an end the table lacks
  // is looked for, and reported, by it.
  const auto text_of = [&](const WaitingEnd& e) {
    return e.number != internal::kNoEndNumber ? std::to_string(e.number) : std::string(list.text(e));
  };
  Status s;
  for (std::size_t t = 0; t < threads && s.has_value(); ++t) {
    for (std::size_t i = stopped[t]; i < stretch(t).second; ++i) {
      const WaitingEnds& w = list.ends[i];
      stopped_at = w.edge;
      const std::optional<ElementRef> out =
          find_end(w.source.number, [&] { return text_of(w.source); }, w.source.hash);
      if (!out) {
        s = fail(error::box_graph_error(error::GraphError::VertexNotFound{text_of(w.source)}));
        break;
      }
      const std::optional<ElementRef> in =
          find_end(w.target.number, [&] { return text_of(w.target); }, w.target.hash);
      if (!in) {
        s = fail(error::box_graph_error(error::GraphError::VertexNotFound{text_of(w.target)}));
        break;
      }
      auto& e = edge_of(w);
      e.out = *out;
      e.in = *in;
    }
  }
  list.clear();
  return s;
}

Status GraphMLReader::add_waiting_vertices(bool may_hand_off) {
  KW_TRY(join_handed_run());
  // The ends waiting were read before every vertex waiting, and so were
  // the edges with ids waiting.
  KW_TRY(find_waiting_ends());
  if (waiting_vertices_.empty()) return {};
  KW_TRY(add_waiting_id_edges());
  if (may_hand_off && this->may_hand_off(waiting_vertices_.size())) {
    std::swap(waiting_vertices_, handed_vertices_);
    hand_off(HandedRun::kVertices);
    return {};
  }
  std::size_t added = 0;
  Status s = put_vertices(waiting_vertices_, added);
  waiting_vertices_.clear();
  KW_TRY(std::move(s));
  return budget_.note_added_run(graph_, added);
}

Status GraphMLReader::put_vertices(std::span<graph::NewVertex> vertices, std::size_t& added) {
  waiting_refs_.resize(vertices.size());
  Status s = graph_.add_vertices(vertices, run_threads(), waiting_refs_, added);
  // The ids moved into the graph's records: the table reads them there.
  for (std::size_t i = 0; i < added; ++i) {
    const ElementRef ref = waiting_refs_[i];
    nodes_.add(graph_.vertex(ref)->id.view(), ref);
  }
  return s;
}

void GraphMLReader::hand_off(HandedRun run) {
  if (limits_.runs_handed_off_for_testing != nullptr) ++*limits_.runs_handed_off_for_testing;
  handed_ = run;
  handed_claimed_.store(false, std::memory_order_relaxed);
  handed_offer_.emplace(
      base::os::HelperTask{[](void* self, std::size_t) noexcept { static_cast<GraphMLReader*>(self)->run_handed(); },
                           this},
      1);
}

void GraphMLReader::run_handed() noexcept {
  if (handed_claimed_.exchange(true, std::memory_order_acq_rel)) return;
  try {
    if (handed_ == HandedRun::kVertices) {
      std::size_t added = 0;
      handed_status_ = put_vertices(handed_vertices_, added);
    } else if (handed_ == HandedRun::kEnds) {
      // The held-back edges are the reader's (it adds to them meanwhile):
      // the ends go into a list of the run's own, and into the edges at
      // the join.
      handed_found_.resize(handed_ends_.size());
      const WaitingEnds* const first = handed_ends_.ends.data();
      std::uint64_t stopped = 0;
      handed_status_ = find_ends_of(
          handed_ends_,
          [&](const WaitingEnds& w) -> FoundEnds& {
            FoundEnds& f = handed_found_[static_cast<std::size_t>(&w - first)];
            f.edge = w.edge;
            return f;
          },
          stopped);
    } else {
      handed_status_ = put_id_edges(handed_id_edges_, handed_id_ends_,
                                    graph::IdLessEdgeTexts{handed_labels_, handed_keys_});
    }
  } catch (...) {
    // Thrown again on the reader, as the run put in there would throw.
    handed_exception_ = std::current_exception();
  }
}

Status GraphMLReader::join_handed_run() {
  if (handed_ == HandedRun::kNone) return {};
  run_handed();
  (void)handed_offer_->finish();
  handed_offer_.reset();
  const HandedRun was = std::exchange(handed_, HandedRun::kNone);
  handed_vertices_.clear();
  handed_id_edges_.clear();
  handed_id_ends_.clear();
  if (handed_exception_) std::rethrow_exception(std::exchange(handed_exception_, nullptr));
  Status s = std::exchange(handed_status_, Status{});
  if (s.has_value() && was == HandedRun::kEnds) {
    for (const FoundEnds& f : handed_found_) {
      graph::IdLessEdge& e = held_back_edge_at(f.edge);
      e.out = f.out;
      e.in = f.in;
    }
  }
  handed_found_.clear();
  if (!s.has_value()) {
    // What waits was read after the run. (Edges with ids wait only before
    // a list of ends: the first of them read after one looks it up.)
    waiting_vertices_.clear();
    waiting_ends_.clear();
    if (was != HandedRun::kEnds) {
      waiting_id_edges_.clear();
      waiting_id_ends_.clear();
    }
  }
  return s;
}

Status GraphMLReader::finish_edge(std::string_view source, std::string_view target, std::uint32_t source_number,
                                  std::uint32_t target_number, std::uint64_t source_hash,
                                  std::uint64_t target_hash) {
  KW_TRY(apply_defaults(GraphMLKeyDomain::kEdge));
  std::optional<ShortString> label = take_label();
  if (!waiting_vertices_.empty()) KW_TRY(add_waiting_vertices());
  // Only a number this document gave before can be a pair's key: any other
  // id goes straight to the insert, whose own check refuses a repeat, and a
  // number above every number it gave is new.
  const std::optional<std::uint64_t> decimal_id =
      edge_id_ ? internal::decimal_id_number(edge_id_->view()) : std::nullopt;
  const bool id_numbered = decimal_id.has_value();
  const std::uint64_t id_number = decimal_id.value_or(0);
  const bool may_repeat = id_numbered && any_numbered_edge_ && id_number <= largest_edge_number_;
  // An edge whose ends can wait has them looked up with its run's: one
  // without an id with the held-back edges' (as long as no budget measures
  // between adds), one with an id that waits and needs no holder's ends
  // with its run's, after the held-back ends read before it.
  const bool no_budget = budget_.mode == ImportBudget::Mode::kOff;
  const auto ends_can_wait = [&](const WaitingEndList& list) {
    return list.can_wait(source, source_number, source_hash, no_budget) &&
           list.can_wait(target, target_number, target_hash, no_budget) && !(label && schema_retypes_edges_);
  };
  // (Plain numbers alone are found in the number table at once, their
  // places loaded ahead: such an edge waits only on the road that holds it
  // back whole, hold_back_typed_edge.)
  const bool any_text_end = source_number == internal::kNoEndNumber || target_number == internal::kNoEndNumber;
  const bool held_ends_later =
      !edge_id_ && no_budget && (any_text_end || numbered_ends_wait_) && ends_can_wait(waiting_ends_);
  if (!held_ends_later) KW_TRY(find_waiting_ends());
  const bool ends_later =
      held_ends_later || (edge_id_ && id_edges_wait() && !may_repeat && ends_can_wait(waiting_id_ends_));
  std::optional<ElementRef> out;
  std::optional<ElementRef> in;
  if (!ends_later) {
    out = find_end(source, source_number, source_hash);
    if (out) in = find_end(target, target_number, target_hash);
    if (!out || !in) {
      return fail(error::box_graph_error(error::GraphError::VertexNotFound{std::string(out ? target : source)}));
    }
  }
  if (label && schema_retypes_edges_) {
    settle_only_number();
    KW_TRY(restore_schema_types(graph_, GraphMLElement::kEdge, std::span(&*label, 1), data_map_));
  }
  if (edge_id_) {
    if (id_numbered) {
      if (!may_repeat) largest_edge_number_ = id_number;
      any_numbered_edge_ = true;
      if (may_repeat) {
        // The holder may be an edge still waiting.
        KW_TRY(add_waiting_id_edges());
        if (is_pair_key(edge_id_->view(), *out, *in)) edge_id_.reset();
      }
    }
  }
  // An edge that waits holds its label as a number into the texts, and an
  // only property that is a number in the edge, the map keeping its block
  // for the next edge.
  const auto wait = [&](graph::IdLessEdge& e) {
    if (!ends_later) {
      e.out = *out;
      e.in = *in;
    }
    if (label) e.label = held_back_texts_.label_number(label->view());
    if (only_number_) {
      if (HeldBackTexts::hold_number(e, held_back_texts_.key_number(*only_number_key_), *only_number_->as_number())) {
        edge_data_size_ = 1;
        only_number_.reset();
        return;
      }
      settle_only_number();
    }
    const value::Number* n = data_map_.size() == 1 ? data_map_.entry_at(0).value().as_number() : nullptr;
    if (n != nullptr && HeldBackTexts::hold_number(e, held_back_texts_.key_number(data_map_.entry_at(0).key()), *n)) {
      edge_data_size_ = 1;
      data_map_.clear();
    } else {
      e.properties = take_data(edge_data_size_);
    }
  };
  if (!edge_id_) {
    wait(hold_back_edge());
    if (held_ends_later) {
      waiting_ends_.push(held_back_count_ - 1, source, source_number, source_hash, target, target_number, target_hash);
      if (waiting_ends_.size() >= waiting_ends_most_) KW_TRY(find_waiting_ends(true));
    }
    return {};
  }
  if (id_edges_wait()) {
    if (waiting_id_edges_.capacity() == 0) take_waiting_id_room();
    graph::GivenIdEdge& e = waiting_id_edges_.emplace_back();
    if (ends_later) {
      waiting_id_ends_.push(waiting_id_edges_.size() - 1, source, source_number, source_hash, target, target_number,
                            target_hash);
    }
    wait(e.edge);
    e.id = std::move(*edge_id_);
    edge_id_.reset();
    if (const std::optional<std::uint64_t> n =
            edge_id_numbered_ ? edge_id_number_ : graph::parse_sequence_number(e.id.view())) {
      e.id_number = *n;
      e.id_is_number = true;
    }
    e.id_hash = edge_id_hash_ != 0 ? edge_id_hash_ : TraversalGraph::id_hash(e.id.view());
    if (waiting_id_edges_.size() >= waiting_id_edges_most_ || waiting_reach_measure()) return add_waiting_id_edges(true);
    return {};
  }
  settle_only_number();
  PropertyMap props = take_data(edge_data_size_);
  // The backed room ends before the edge table can grow past it.
  if (edge_pages_left_ > 0 && --edge_pages_left_ == 0) edge_pages_.reset();
  KW_ASSIGN_OR_RETURN(const ElementRef added,
                      graph_.add_edge(std::move(edge_id_), std::move(label), *out, *in, std::move(props)));
  if (graph_had_edges_) own_edge_slots_.insert(added.slot);
  edge_id_.reset();
  return budget_.note_added(graph_);
}

void GraphMLReader::take_waiting_id_room() {
  const std::size_t room = waiting_room(waiting_id_edges_most_);
  waiting_id_edges_.reserve(room);
  base::os::populate_pages_on_helpers(waiting_id_edges_.data(), room * sizeof(graph::GivenIdEdge));
  if (handed_id_edges_.capacity() == 0 && may_hand_off(waiting_id_edges_most_)) {
    handed_id_edges_.reserve(room);
    base::os::populate_pages_on_helpers(handed_id_edges_.data(), room * sizeof(graph::GivenIdEdge));
  }
}

Status GraphMLReader::add_waiting_id_edges(bool may_hand_off) {
  KW_TRY(join_handed_run());
  if (waiting_id_edges_.empty()) return {};
  // The backed room ends before the edge table can grow past it.
  if (edge_pages_left_ <= waiting_id_edges_.size()) {
    edge_pages_.reset();
    edge_pages_left_ = 0;
  } else {
    edge_pages_left_ -= waiting_id_edges_.size();
  }
  const graph::IdLessEdgeTexts texts = held_back_texts_.texts();
  // The run reads its texts while the reader may add to them: it takes a
  // copy, where they are few (a file's edges name a few labels and keys).
  constexpr std::size_t kMostCopiedTexts = 256;
  if (may_hand_off && this->may_hand_off(waiting_id_edges_.size()) &&
      texts.labels.size() + texts.keys.size() <= kMostCopiedTexts) {
    std::swap(waiting_id_edges_, handed_id_edges_);
    std::swap(waiting_id_ends_, handed_id_ends_);
    handed_labels_.assign(texts.labels.begin(), texts.labels.end());
    handed_keys_.assign(texts.keys.begin(), texts.keys.end());
    hand_off(HandedRun::kIdEdges);
    return {};
  }
  Status s = put_id_edges(waiting_id_edges_, waiting_id_ends_, texts);
  const std::size_t added = waiting_id_edges_.size();
  waiting_id_edges_.clear();
  // Every vertex waiting was read after the edge refused: none goes in.
  if (!s.has_value()) waiting_vertices_.clear();
  KW_TRY(std::move(s));
  return budget_.note_added_run(graph_, added);
}

// A multigraph's writers (NetworkX's among them) give an edge's id as its
// key among the edges between the same two ends: "0", "1", ... again for
// every pair. A plain decimal id that an earlier edge of this document
// holds between other ends is read so, and the edge takes a drawn id as an
// edge without one does; the same id between the same ends is a repeat,
// refused as the graph refuses it, and so is any other id given twice
// (such keys are numbers: "e1" twice is two edges claiming one id). An edge
// the graph held before the import keeps its id to itself.
bool GraphMLReader::is_pair_key(std::string_view id, ElementRef out, ElementRef in) {
  const std::optional<ElementRef> holder = graph_.edge_by_id_for_write(id);
  if (!holder) return false;
  if (graph_had_edges_ && !own_edge_slots_.contains(holder->slot)) return false;
  return graph_.edge_source(*holder) != out || graph_.edge_target(*holder) != in;
}

Status GraphMLReader::add_held_back_edges() {
  held_back_pages_.reset();
  next_held_back_pages_.reset();
  HeldBackBlock().swap(next_held_back_);
  edge_pages_.reset();
  edge_pages_left_ = 0;
  // They go in as runs that end where the budget next measures, so that
  // it measures after the same edges as it would after one-by-one adds.
  // The edge table takes its room for all of them at once, its pages
  // backed ahead of the adds: block by block it would grow by half each
  // time, copying itself, and fault its pages in on this thread.
  base::os::PagesAhead table_pages;
  if (held_back_edges_.size() > 1 && budget_.mode == ImportBudget::Mode::kOff) {
    try {
      table_pages = graph_.reserve_edges_backed(static_cast<std::size_t>(std::min<std::uint64_t>(held_back_count_, graph::kNoSlot)));
    } catch (const std::bad_alloc&) {
      // The table grows as the blocks fill it.
    } catch (const std::length_error&) {
    }
  }
  // Several blocks go in at once, so that the graph can spread their edges
  // over its threads; each is freed once its edges are in. An eighth of
  // them at a time keeps what waits beside the growing graph small.
  const std::size_t together = std::clamp<std::size_t>(static_cast<std::size_t>(held_back_count_ / 8),
                                                       std::size_t{1} << 16, std::size_t{1} << 21);
  std::vector<std::span<graph::IdLessEdge>> runs;
  std::size_t block = 0;
  std::size_t at = 0;
  while (block < held_back_edges_.size()) {
    const std::size_t want = budget_.mode == ImportBudget::Mode::kOff
                                 ? together
                                 : std::max<std::uint32_t>(budget_.countdown, 1);
    runs.clear();
    std::size_t taken = 0;
    std::size_t last = block;
    while (last < held_back_edges_.size() && taken < want) {
      const std::span<graph::IdLessEdge> rest = std::span(held_back_edges_[last]).subspan(at);
      const std::size_t take = std::min(rest.size(), want - taken);
      runs.push_back(rest.first(take));
      taken += take;
      at += take;
      if (at == held_back_edges_[last].size()) {
        ++last;
        at = 0;
      }
    }
    KW_TRY(graph_.add_id_less_edges(runs, held_back_texts_.texts(), run_threads()));
    KW_TRY(budget_.note_added_run(graph_, taken));
    for (; block < last; ++block) HeldBackBlock().swap(held_back_edges_[block]);
  }
  held_back_edges_.clear();
  held_back_count_ = 0;
  return {};
}

void GraphMLReader::note_start(const XML_Char* name, const XML_Char** atts) {
  ++depth_;
  deepest_ = std::max(deepest_, depth_);
  const std::string_view n(name);
  if (n == "graph") graph_depths_.push_back(depth_);
  else if (n == "node") names_met_ |= kMetNode;
  else if (n == "edge") names_met_ |= kMetEdge;
  else if (n == "data") names_met_ |= kMetData;
  for (std::size_t i = 0; atts[i] != nullptr; i += 2) {
    const std::string_view a(atts[i]);
    if (a == "id") names_met_ |= kMetId;
    else if (a == "source") names_met_ |= kMetSource;
    else if (a == "target") names_met_ |= kMetTarget;
    else if (a == "key") names_met_ |= kMetKey;
  }
  last_tag_end_ = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_) + XML_GetCurrentByteCount(parser_));
}

void GraphMLReader::note_end() {
  if (!graph_depths_.empty() && graph_depths_.back() == depth_) graph_depths_.pop_back();
  --depth_;
  // The end of an empty element has no bytes of its own: its start ended it.
  if (const int n = XML_GetCurrentByteCount(parser_); n > 0) {
    last_tag_end_ = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_) + n);
  }
}

// Whether expat, fed up to input offset `at`, stands right after a tag
// inside a `graph` element, with nothing of an element, a key or a text
// pending: the bytes of whole elements may then be taken from it.
bool GraphMLReader::clean_at(std::uint64_t at) const {
  return !doctype_ && !failure_ && !graph_depths_.empty() && graph_depths_.back() == depth_ &&
         last_tag_end_ + skipped_ == at && element_kind_ == ElementKind::kNone && !in_default_ &&
         !in_cdata_ && !run_pending_ && !current_data_key_ && !current_key_id_;
}

internal::GraphMLScanRules GraphMLReader::scan_rules() const {
  const auto met = [&](std::uint8_t bits) { return (names_met_ & bits) == bits; };
  const std::uint64_t room = deepest_ - depth_;
  return {.node = met(kMetNode | kMetId) && room >= 1,
          .edge = met(kMetEdge | kMetId | kMetSource | kMetTarget) && room >= 1,
          .edge_without_id = met(kMetEdge | kMetSource | kMetTarget) && room >= 1,
          .data = met(kMetData | kMetKey) && room >= 2,
          .max_text_bytes = static_cast<std::size_t>(limits_.max_text_bytes)};
}

Status GraphMLReader::apply_scanned(std::string_view input, std::uint64_t start) {
  const internal::ScannedGraphMLElement& el = scanned_;
  if (limits_.scanned_elements_for_testing != nullptr) ++*limits_.scanned_elements_for_testing;
  if (el.is_edge) {
    KW_TRY(reserve_edges(start));
    prefetch_ends_ahead(start);
    begin_edge(el.has_id ? el.view(input, el.id) : std::string_view());
  } else {
    begin_node(el.view(input, el.id));
  }
  for (std::size_t k = 0; k < el.data_count; ++k) {
    const internal::ScannedData& d = el.data[k];
    KW_TRY(read_data(key_at(k, el.view(input, d.key)), el.view(input, d.text), d.text.size > 0));
  }
  if (el.is_edge) {
    KW_TRY(finish_edge(el.view(input, el.source), el.view(input, el.target)));
  } else {
    KW_TRY(finish_node());
  }
  element_kind_ = ElementKind::kNone;
  return {};
}

bool GraphMLReader::taken_under(const internal::GraphMLScanRules& rules, const internal::AheadElement& el) {
  const bool met = el.is_edge ? (el.has_id ? rules.edge : rules.edge_without_id) : rules.node;
  return met && (el.data_count == 0 || rules.data);
}

void GraphMLReader::start_scan_ahead(ByteSource& source, std::uint64_t from) {
  scan_ahead_tried_ = true;
  unsigned workers = 0;
  if (limits_.scan_workers) {
    workers = *limits_.scan_workers;
  } else if (size_hint_ && *size_hint_ >= limits_.scan_ahead_from) {
    // A worker scans faster than the reader adds what it found: a few keep
    // it fed (on a busy machine too), and more would only hold memory.
    const unsigned cores = base::os::usable_cores();
    workers = cores > 2 ? std::min(cores - 1, 6u) : 0;
  }
  if (workers == 0) return;
  std::unordered_map<std::string, internal::ScanAheadKey> keys;
  for (const auto& [id, key] : key_table_) keys.emplace(id, internal::ScanAheadKey{std::string(key.attr_name.view()), key.type});
  ahead_ = std::make_unique<internal::GraphMLScanAhead>(
      source, from, std::string_view(at(from), static_cast<std::size_t>(window_end() - from)),
      internal::GraphMLScanAhead::Options{.threads = workers,
                                          .region_bytes = limits_.scan_region_bytes,
                                          .max_element_bytes = kMaxScannedElement,
                                          .max_text_bytes = static_cast<std::size_t>(limits_.max_text_bytes),
                                          .reader_window_bytes = kWindowBytes,
                                          .counted = budget_.mode == ImportBudget::Mode::kAllocator},
      std::move(keys));
  keys_changed_since_ahead_ = false;
  ahead_keys_.clear();
}

const GraphMLKey* GraphMLReader::key_of(std::size_t k, const internal::AheadData& d) {
  // The workers' entry names the key while the keys stand as they took
  // them: the reader compares no key ids then. (Data before k may have
  // taken their keys by their ids, key_at: the cache grows to k.)
  if (d.key_entry != nullptr && !keys_changed_since_ahead_) {
    if (k >= ahead_keys_.size()) ahead_keys_.resize(k + 1);
    auto& [entry, key] = ahead_keys_[k];
    if (entry != d.key_entry) {
      entry = d.key_entry;
      key = find_key(ahead_->text(d.key));
    }
    return key;
  }
  return key_at(k, ahead_->text(d.key));
}

const GraphMLKey* GraphMLReader::key_at(std::size_t k, std::string_view key_id) {
  // The data before k may have taken their keys by the workers' entries
  // (key_of), or from another cache (typed_edge_data's): this one grows to
  // k, its places before k looked up when they are asked for.
  if (k >= scan_keys_.size()) scan_keys_.resize(k + 1);
  auto& [cached_id, key] = scan_keys_[k];
  if (cached_id != key_id || (key == nullptr && cached_id.empty())) {
    cached_id.assign(key_id);
    key = find_key(key_id);
  }
  return key;
}

std::optional<GraphMLReader::TypedEdgeData> GraphMLReader::typed_edge_data(internal::AheadElement& el) {
  if (el.data_count > 2 || any_default_ || keys_changed_since_ahead_) return std::nullopt;
  internal::GraphMLScanAhead& ahead = *ahead_;
  // At most a label (a text under the edge label's key) and one number
  // (under another declared key), both typed by the workers.
  TypedEdgeData typed;
  for (std::uint32_t k = 0; k < el.data_count; ++k) {
    internal::AheadData& d = ahead.data(el, k);
    if (!d.value) return std::nullopt;
    // Such edges name the same keys one after the other: what the reader
    // needs of each is looked up once.
    HeldKey& held = held_keys_[k];
    if (d.key_entry == nullptr || d.key_entry != held.entry) {
      const GraphMLKey* found = key_at(k, ahead.text(d.key));
      held = {d.key_entry, found, found != nullptr && found->edge_label};
    }
    if (held.key == nullptr) return std::nullopt;
    if (held.is_label) {
      // (A label the schema retypes values by takes the reader's road.)
      if (typed.label != nullptr || schema_retypes_edges_) return std::nullopt;
      typed.label = d.value->as_string();
      if (typed.label == nullptr) return std::nullopt;
    } else {
      if (typed.number != nullptr || d.value->as_number() == nullptr) return std::nullopt;
      typed.number = &d;
      typed.number_key = held.key;
    }
  }
  return typed;
}

void GraphMLReader::keep_typed_data(graph::IdLessEdge& e, const TypedEdgeData& typed, std::uint32_t data_count) {
  edge_data_size_ = data_count;
  if (typed.label != nullptr) e.label = held_back_texts_.label_number(typed.label->view());
  if (typed.number == nullptr) return;
  if (!HeldBackTexts::hold_number(e, held_back_texts_.key_number(*typed.number_key), *typed.number->value->as_number())) {
    PropertyMap props(1);
    props.insert(typed.number_key->attr_name, std::move(*typed.number->value));
    e.properties = std::move(props);
  }
}

std::optional<Status> GraphMLReader::hold_back_typed_edge(internal::AheadElement& el) {
  if (!el.is_edge || el.has_id) return std::nullopt;
  const std::optional<TypedEdgeData> typed = typed_edge_data(el);
  if (!typed) return std::nullopt;
  internal::GraphMLScanAhead& ahead = *ahead_;
  // What finish_edge does for such an edge, in its order: the ends (or,
  // for two plain numbers, their place in the run looked up together),
  // then the number kept in the edge (or a map of its own when the table
  // of keys is full).
  element_kind_ = ElementKind::kNone;
  if (budget_.mode == ImportBudget::Mode::kOff &&
      waiting_ends_.can_wait(ahead.text(el.source), el.source_number, el.source_hash, true) &&
      waiting_ends_.can_wait(ahead.text(el.target), el.target_number, el.target_hash, true)) {
    if (!waiting_vertices_.empty()) KW_TRY(add_waiting_vertices());
    (void)hold_back_edge();  // its ends are filled in when the run is looked up
    waiting_ends_.push(held_back_count_ - 1, ahead.text(el.source), el.source_number, el.source_hash,
                       ahead.text(el.target), el.target_number, el.target_hash);
    if (waiting_ends_.size() >= waiting_ends_most_) KW_TRY(find_waiting_ends(true));
  } else {
    KW_TRY(add_waiting_vertices());
    const std::optional<ElementRef> out = find_end(ahead.text(el.source), el.source_number, el.source_hash);
    if (!out) return fail(error::box_graph_error(error::GraphError::VertexNotFound{std::string(ahead.text(el.source))}));
    const std::optional<ElementRef> in = find_end(ahead.text(el.target), el.target_number, el.target_hash);
    if (!in) return fail(error::box_graph_error(error::GraphError::VertexNotFound{std::string(ahead.text(el.target))}));
    graph::IdLessEdge& held = hold_back_edge();
    held.out = *out;
    held.in = *in;
  }
  keep_typed_data(held_back_edges_.back().back(), *typed, el.data_count);
  return Status{};
}

std::optional<Status> GraphMLReader::wait_typed_id_edge(internal::AheadElement& el) {
  if (!el.is_edge || el.edge_id == internal::kNoAheadRecord || !id_edges_wait()) return std::nullopt;
  internal::GraphMLScanAhead& ahead = *ahead_;
  // (An empty id is no id; a decimal id no greater than one this document
  // gave may be a pair's key, which finish_edge looks at.)
  if (el.id.size == 0) return std::nullopt;
  const bool numbered = el.id_number != internal::kNoEndNumber;
  if (numbered && any_numbered_edge_ && el.id_number <= largest_edge_number_) return std::nullopt;
  const std::optional<TypedEdgeData> typed = typed_edge_data(el);
  if (!typed) return std::nullopt;
  // What finish_edge does for such an edge, in its order: the runs read
  // before it go in or are looked up first, then the edge waits with its
  // ends for its own run. Where its ends cannot wait, finish_edge takes it
  // (the runs are in by then: it finds nothing to put in first).
  element_kind_ = ElementKind::kNone;
  if (!waiting_vertices_.empty()) KW_TRY(add_waiting_vertices());
  KW_TRY(find_waiting_ends());
  const bool no_budget = budget_.mode == ImportBudget::Mode::kOff;
  const std::string_view source = ahead.text(el.source);
  const std::string_view target = ahead.text(el.target);
  if (!waiting_id_ends_.can_wait(source, el.source_number, el.source_hash, no_budget) ||
      !waiting_id_ends_.can_wait(target, el.target_number, el.target_hash, no_budget)) {
    return std::nullopt;
  }
  if (numbered) {
    largest_edge_number_ = el.id_number;
    any_numbered_edge_ = true;
  }
  if (waiting_id_edges_.capacity() == 0) take_waiting_id_room();
  graph::GivenIdEdge& e = waiting_id_edges_.emplace_back();
  waiting_id_ends_.push(waiting_id_edges_.size() - 1, source, el.source_number, el.source_hash, target,
                        el.target_number, el.target_hash);
  keep_typed_data(e.edge, *typed, el.data_count);
  internal::AheadEdgeId& id = ahead.edge_id(el);
  e.id = std::move(id.text);
  e.id_number = id.number;
  e.id_is_number = id.is_number;
  e.id_hash = el.id_hash != 0 ? el.id_hash : TraversalGraph::id_hash(e.id.view());
  if (waiting_id_edges_.size() >= waiting_id_edges_most_ || waiting_reach_measure()) return add_waiting_id_edges(true);
  return Status{};
}

bool GraphMLReader::take_edge_record(internal::AheadElement& el) {
  if (el.edge_record == internal::kNoAheadRecord || keys_changed_since_ahead_ || any_default_ ||
      schema_retypes_edges_) {
    return false;
  }
  internal::AheadEdgeRecord& rec = ahead_->edge_record(el);
  if (rec.label_data < el.data_count) label_value_ = std::move(*ahead_->data(el, rec.label_data).value);
  ahead_properties_ = std::move(rec.properties);
  return true;
}

bool GraphMLReader::take_typed_edge_data(internal::AheadElement& el) {
  if (keys_changed_since_ahead_ || any_default_ || el.data_count > 2) return false;
  internal::GraphMLScanAhead& ahead = *ahead_;
  // Every data of a key the workers knew and typed, at most one label and
  // at most one other: what put_data would make of them, without the map
  // for an only number.
  const GraphMLKey* keys[2] = {nullptr, nullptr};
  std::size_t labels = 0;
  for (std::size_t k = 0; k < el.data_count; ++k) {
    const internal::AheadData& d = ahead.data(el, k);
    if (d.key_entry == nullptr || !d.value) return false;
    keys[k] = key_of(k, d);
    if (keys[k] == nullptr) return false;
    if (keys[k]->edge_label) ++labels;
  }
  if (el.data_count == 2 && labels != 1) return false;
  for (std::size_t k = 0; k < el.data_count; ++k) {
    internal::AheadData& d = ahead.data(el, k);
    if (keys[k]->edge_label) {
      label_value_ = std::move(*d.value);
    } else if (d.value->as_number() != nullptr) {
      only_number_key_ = keys[k];
      only_number_.emplace(std::move(*d.value));
    } else {
      data_map_.insert(keys[k]->attr_name, std::move(*d.value));
    }
  }
  return true;
}

void GraphMLReader::settle_only_number() {
  if (!only_number_) return;
  data_map_.insert(only_number_key_->attr_name, std::move(*only_number_));
  only_number_.reset();
}

Status GraphMLReader::apply_ahead(internal::AheadElement& el) {
  internal::GraphMLScanAhead& ahead = *ahead_;
  if (limits_.scanned_elements_for_testing != nullptr) ++*limits_.scanned_elements_for_testing;
  if (limits_.elements_scanned_ahead_for_testing != nullptr) ++*limits_.elements_scanned_ahead_for_testing;
  if (el.is_edge) {
    KW_TRY(reserve_edges(el.from + el.start));
    // The ends of an edge a few places on, and the place of its id in the
    // edge id index: their lookups miss the cache. An end without a number
    // is found through the graph's index: the index's place twice as far
    // ahead, so that the record it names can be loaded here.
    // (Not for an edge whose ends will wait: their run loads them.)
    const auto ends_looked_up_here = [&](const internal::AheadElement& e) {
      return budget_.mode != ImportBudget::Mode::kOff || (e.has_id && !id_edges_wait()) ||
             (!e.has_id && !numbered_ends_wait_ && e.source_hash == 0 && e.target_hash == 0);
    };
    // (Where every edge's ends and id wait for a run, none is.)
    if (budget_.mode != ImportBudget::Mode::kOff || !id_edges_wait() || !numbered_ends_wait_) {
      if (const internal::AheadElement* far = ahead.element_after(16);
          far != nullptr && far->is_edge && ends_looked_up_here(*far)) {
        if (far->source_hash != 0) nodes_.prefetch_text(far->source_hash);
        if (far->target_hash != 0) nodes_.prefetch_text(far->target_hash);
      }
      if (const internal::AheadElement* next = ahead.element_after(8); next != nullptr && next->is_edge) {
        if (ends_looked_up_here(*next)) {
          nodes_.prefetch_numbered(next->source_number);
          nodes_.prefetch_numbered(next->target_number);
          if (next->source_hash != 0) nodes_.prefetch_text_record(next->source_hash);
          if (next->target_hash != 0) nodes_.prefetch_text_record(next->target_hash);
        }
        // (An edge id that waits has its place loaded when its run goes in.)
        if (next->has_id && !id_edges_wait()) graph_.prefetch_edge_id(next->id_hash);
      }
    }
    if (std::optional<Status> taken = el.has_id ? wait_typed_id_edge(el) : hold_back_typed_edge(el)) {
      return std::move(*taken);
    }
    if (el.edge_id != internal::kNoAheadRecord) {
      begin_edge(ahead.edge_id(el), el.id_hash);
    } else {
      begin_edge(el.has_id ? ahead.text(el.id) : std::string_view(), el.has_id ? el.id_hash : 0);
    }
  } else if (el.record != internal::kNoAheadRecord && !keys_changed_since_ahead_ && !any_default_) {
    // The worker built the record as finish_node would.
    internal::AheadVertexRecord& rec = ahead.record(el);
    element_kind_ = ElementKind::kNode;
    node_id_ = ShortString(ahead.text(el.id));
    KW_TRY(add_node(std::move(rec.labels), std::move(rec.properties)));
    element_kind_ = ElementKind::kNone;
    return {};
  } else {
    begin_node(ahead.text(el.id));
  }
  if (el.is_edge && (take_edge_record(el) || take_typed_edge_data(el))) {
    KW_TRY(finish_edge(ahead.text(el.source), ahead.text(el.target), el.source_number, el.target_number,
                       el.source_hash, el.target_hash));
    element_kind_ = ElementKind::kNone;
    return {};
  }
  for (std::size_t k = 0; k < el.data_count; ++k) {
    internal::AheadData& d = ahead.data(el, k);
    const GraphMLKey* key = key_of(k, d);
    if (key != nullptr && d.value && !keys_changed_since_ahead_) {
      put_data(key->attr_name, std::move(*d.value));
    } else {
      KW_TRY(read_data(key, ahead.text(d.text), d.text.size > 0));
    }
  }
  if (el.is_edge) {
    KW_TRY(finish_edge(ahead.text(el.source), ahead.text(el.target), el.source_number, el.target_number,
                       el.source_hash, el.target_hash));
  } else {
    KW_TRY(finish_node());
  }
  element_kind_ = ElementKind::kNone;
  return {};
}

void GraphMLReader::prefetch_ends_ahead(std::uint64_t from) {
  // Each end is a miss in the number table; the scan reaches an edge's
  // lookup soon after its start, so the loads are started edges ahead. Only
  // edges of the plain shape are seen, and nothing here is checked: what is
  // read is only ever a place to load.
  constexpr int kEdgesAhead = 8;
  constexpr std::size_t kLookFor = 4096;
  if (peek_ <= from) {
    peek_ = from + 1;
    peeked_ = 0;
  } else if (peeked_ > 0) {
    --peeked_;
  }
  const char* const end = window_.get() + window_size_;
  const char* p = at(peek_);
  const char* const stop = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), kLookFor);
  while (peeked_ < kEdgesAhead && p < stop) {
    p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(stop - p)));
    if (p == nullptr) break;
    const std::string_view tag(p, static_cast<std::size_t>(end - p));
    if (tag.substr(1, 4) != "edge" || tag.size() < 6 || !internal::is_scan_space(tag[5])) {
      ++p;
      continue;
    }
    const std::optional<internal::EdgeEnds> ends = internal::peek_edge_ends(tag);
    if (!ends) break;
    nodes_.prefetch(ends->source);
    nodes_.prefetch(ends->target);
    p += ends->tag_size;
    ++peeked_;
  }
  if (p != nullptr) peek_ = window_base_ + static_cast<std::uint64_t>(p - window_.get());
}

Status GraphMLReader::feed(const char* data, std::size_t n, bool final) {
  if (const std::optional<std::uint64_t> start = markup_.feed(data, n)) {
    return fail(io_error(error::GraphIoError::XmlParse{
        *start + skipped_, "a tag longer than 1 MiB (ids, keys and names are far shorter)"}));
  }
  const int len = static_cast<int>(n);
  if (XML_Parse(parser_, data, len, final ? XML_TRUE : XML_FALSE) == XML_STATUS_OK) return {};
  if (failure_) return fail(std::move(*failure_));
  const XML_Error code = XML_GetErrorCode(parser_);
  // Input that ends between tags has lost whatever followed: a cut file
  // must not load as the part before the cut.
  if (final && code == XML_ERROR_NO_ELEMENTS) {
    return fail(io_error(error::GraphIoError::XmlParse{
        position(), deepest_ == 0 ? "the document has no root element"
                                  : "the document ends before its root element is closed"}));
  }
  if (code == XML_ERROR_NO_MEMORY) {
    return fail(io_error(error::GraphIoError::XmlParse{
        position(), "the XML reader needs more than " + std::to_string(limits_.parser_memory) +
                        " bytes (a name, an attribute or a text is too large)"}));
  }
  return fail(io_error(error::GraphIoError::XmlParse{position(), XML_ErrorString(code)}));
}

// Drops the window's bytes before `keep` (but the one just before it, which
// tells whether a tag ends there) and reads until the window is full or the
// input ends.
Status GraphMLReader::fill(ByteSource& source, std::uint64_t keep, bool lazily) {
  if (!lazily) copy_window_in();
  const std::uint64_t from = keep > window_base_ ? keep - 1 : window_base_;
  if (const std::size_t drop = static_cast<std::size_t>(from - window_base_); drop > 0) {
    copied_end_ = std::max(copied_end_, from);
    std::memmove(window_.get(), window_.get() + drop, static_cast<std::size_t>(copied_end_ - from));
    window_size_ -= drop;
    window_base_ = from;
  }
  while (!input_done_ && window_size_ < kWindowBytes) {
    char* const to = window_.get() + window_size_;
    const std::size_t room = kWindowBytes - window_size_;
    KW_ASSIGN_OR_RETURN(const std::size_t got, lazily  ? ahead_->skip(room)
                                               : ahead_ ? ahead_->read(to, room)
                                                        : source.read(to, room));
    if (got == 0) input_done_ = true;
    window_size_ += got;
  }
  if (!lazily) copied_end_ = window_end();
  return {};
}

void GraphMLReader::copy_window_in() {
  if (copied_end_ >= window_end()) {
    copied_end_ = window_end();
    return;
  }
  ahead_->copy_at(copied_end_, static_cast<std::size_t>(window_end() - copied_end_), window_.get() + (copied_end_ - window_base_));
  copied_end_ = window_end();
}

// The next `<node` or `<edge` and a white space at or after `from` whose
// first bytes are in the window.
std::optional<std::uint64_t> GraphMLReader::find_candidate(std::uint64_t from) const {
  const std::uint64_t end = window_end();
  while (from + 6 <= end) {
    const char* p = static_cast<const char*>(std::memchr(at(from), '<', static_cast<std::size_t>(end - from)));
    if (p == nullptr) return std::nullopt;
    const std::uint64_t c = window_base_ + static_cast<std::uint64_t>(p - window_.get());
    if (c + 6 > end) return std::nullopt;
    if ((std::memcmp(p + 1, "node", 4) == 0 || std::memcmp(p + 1, "edge", 4) == 0) && internal::is_scan_space(p[5])) {
      return c;
    }
    from = c + 1;
  }
  return std::nullopt;
}

Status GraphMLReader::read_all(ByteSource& source) {
  window_ = std::make_unique_for_overwrite<char[]>(kWindowBytes);
  KW_TRY(fill(source, 0));
  // A byte-order mark is not part of the document; positions do not count it.
  if (window_size_ >= 3 && std::memcmp(window_.get(), "\xEF\xBB\xBF", 3) == 0) {
    std::memmove(window_.get(), window_.get() + 3, window_size_ - 3);
    window_size_ -= 3;
    KW_TRY(fill(source, 0));
  }
  // expat has been handed the input up to `fed`, but for the bytes the scan
  // took; the scan reads on from `fed` while `scanning`.
  std::uint64_t fed = 0;
  std::uint64_t search = 0;
  bool scanning = false;
  internal::GraphMLScanRules rules;
  const internal::GraphMLScanRules any_shape{.node = true, .edge = true, .edge_without_id = true, .data = true,
                                             .max_text_bytes = static_cast<std::size_t>(limits_.max_text_bytes)};
  const auto feed_until = [&](std::uint64_t to) -> Status {
    while (fed < to) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - fed, kFileBufferBytes));
      KW_TRY(feed(at(fed), n, false));
      fed += n;
    }
    return {};
  };
  for (;;) {
    if (scanning) {
      if (window_end() < fed + kMaxScannedElement && !input_done_) KW_TRY(fill(source, fed, ahead_ != nullptr));
      if (fed == window_end()) break;
      if (ahead_) {
        internal::AheadElement* el = ahead_->element_at(fed);
        // What the workers built for a region is the import's once the
        // reader enters it.
        KW_TRY(budget_.note_held(graph_, ahead_->take_held()));
        if (el != nullptr && taken_under(rules, *el)) {
          KW_TRY(apply_ahead(*el));
          skipped_ += el->length;
          fed += el->length;
          continue;
        }
      }
      copy_window_in();
      const std::string_view input = window_from(fed, kMaxScannedElement);
      if (internal::scan_graphml_element(input, 0, rules, scanned_) == internal::GraphMLScan::kTaken) {
        KW_TRY(apply_scanned(input, fed + scanned_.start));
        skipped_ += scanned_.end;
        fed += scanned_.end;
        continue;
      }
      // expat reads on from here, as if it had read what the scan took.
      scanning = false;
      search = fed;
      continue;
    }
    const std::optional<std::uint64_t> c =
        limits_.element_scan && !doctype_ ? find_candidate(std::max(search, fed)) : std::nullopt;
    if (!c) {
      KW_TRY(feed_until(window_end()));
      search = fed;
      if (input_done_) break;
      KW_TRY(fill(source, fed));
      continue;
    }
    // The candidate may follow a tag, with whitespace between.
    std::uint64_t after_tag = *c;
    while (after_tag > fed && internal::is_scan_space(*at(after_tag - 1))) --after_tag;
    if (after_tag <= window_base_ || *at(after_tag - 1) != '>') {
      search = *c + 1;
      continue;
    }
    if (window_end() - after_tag < kMaxScannedElement && !input_done_ && after_tag > window_base_ + 1) {
      KW_TRY(feed_until(after_tag));
      KW_TRY(fill(source, fed));
      continue;
    }
    const std::string_view input = window_from(after_tag, kMaxScannedElement);
    if (internal::scan_graphml_element(input, 0, any_shape, scanned_) != internal::GraphMLScan::kTaken) {
      search = *c + 1;
      continue;
    }
    KW_TRY(feed_until(after_tag));
    if (!clean_at(after_tag)) {
      search = *c + 1;
      continue;
    }
    rules = scan_rules();
    const internal::GraphMLScan r = internal::scan_graphml_element(input, 0, rules, scanned_);
    if (r == internal::GraphMLScan::kUnmet) {
      // expat reads this one, and meets its names.
      KW_TRY(feed_until(after_tag + scanned_.end));
      search = fed;
      continue;
    }
    if (r != internal::GraphMLScan::kTaken) {
      search = *c + 1;
      continue;
    }
    scanning = true;
    if (!scan_ahead_tried_) start_scan_ahead(source, after_tag);
    KW_TRY(apply_scanned(input, after_tag + scanned_.start));
    skipped_ += scanned_.end;
    fed += scanned_.end;
  }
  return feed(nullptr, 0, true);
}

Status GraphMLReader::run(ByteSource& source) {
  ParserMemory memory;
  memory.limit = limits_.parser_memory;
  ParserMemory* const outer = t_parser_memory;
  t_parser_memory = &memory;
  struct Restore {
    ParserMemory* outer;
    ~Restore() { t_parser_memory = outer; }
  } restore{outer};
  // The reader decodes UTF-8 whatever the XML declaration names.
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(
      XML_ParserCreate_MM("UTF-8", &kCountedSuite, nullptr));
  if (!parser) return fail(io_error(error::GraphIoError::XmlParse{0, "out of memory"}));
  parser_ = parser.get();
  size_hint_ = source.size_hint();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, on_start, on_end);
  XML_SetCharacterDataHandler(parser_, on_text);
  XML_SetCommentHandler(parser_, on_comment);
  XML_SetProcessingInstructionHandler(parser_, on_pi);
  XML_SetCdataSectionHandler(parser_, on_cdata_start, on_cdata_end);
  XML_SetEntityDeclHandler(parser_, on_entity_decl);
  XML_SetSkippedEntityHandler(parser_, on_skipped_entity);
  XML_SetStartDoctypeDeclHandler(parser_, on_doctype);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  // expat's buffer takes at once the room that 128 KiB pieces grow it to
  // in a large input, whether it is handed every byte or only the few the
  // scan leaves it: its memory, which the limit counts, stays alike on both
  // roads. (A token larger than the buffer grows it by how the pieces fall
  // around it; a limit reached only by such growth plus many names may
  // trip a little earlier or later with the scan on. Anything alone larger
  // than the limit fails at the same place on both.)
  if ((!size_hint_ || *size_hint_ >= 2 * kFileBufferBytes) && limits_.parser_memory >= 8 * kFileBufferBytes) {
    (void)XML_GetBuffer(parser_, 2 * kFileBufferBytes);
  }

  Status read = read_all(source);
  if (read.has_value()) read = end_text_run();
  if (read.has_value() && failure_) read = fail(std::move(*failure_));
  // A run handed off came before everything read since: its refusal is the
  // answer, whatever was met after it (but the edges with ids read before
  // a list of ends, which go in first).
  if (Status handed = join_handed_run(); !handed.has_value()) read = std::move(handed);
  // The edges and vertices read before the end, or before an error, go in
  // first: a refusal among them comes before anything read after them.
  KW_TRY(add_waiting_id_edges());
  decltype(waiting_id_edges_)().swap(waiting_id_edges_);
  decltype(handed_id_edges_)().swap(handed_id_edges_);
  decltype(handed_vertices_)().swap(handed_vertices_);
  KW_TRY(add_waiting_vertices());
  KW_TRY(std::move(read));
  // The scan's regions and workers are done with: their memory goes before
  // the held-back edges grow the graph to its full size.
  ahead_.reset();
  return add_held_back_edges();
}

}  // namespace

std::string_view graphml_attr_type_name(GraphMLAttrType t) {
  return kAttrTypeNames[static_cast<std::size_t>(t)];
}

Result<Value> parse_graphml_data_value(std::string_view key_id, std::string_view attr_name,
                                       GraphMLAttrType type, std::string_view text) {
  if (type == GraphMLAttrType::kString) return Value::string(ShortString(text));
  const std::string_view trimmed = base::trim_white_space(text);
  switch (type) {
    case GraphMLAttrType::kString:
      break;
    case GraphMLAttrType::kBool:
      if (equals_ascii_lower(trimmed, "true") || trimmed == "1") return Value::boolean(true);
      if (equals_ascii_lower(trimmed, "false") || trimmed == "0") return Value::boolean(false);
      return fail(invalid_value(key_id, attr_name, text, "boolean (true/false/1/0)"));
    case GraphMLAttrType::kInt:
    case GraphMLAttrType::kLong:
      if (const auto n = parse_graphml_integer(trimmed)) return Value::integer(*n);
      return fail(invalid_value(key_id, attr_name, text, graphml_attr_type_name(type)));
    case GraphMLAttrType::kFloat:
    case GraphMLAttrType::kDouble:
      if (const auto x = parse_graphml_float(trimmed)) return Value::float64(*x);
      return fail(invalid_value(key_id, attr_name, text, graphml_attr_type_name(type)));
  }
  return fail(invalid_value(key_id, attr_name, text, "string"));
}

Status read_graphml(TraversalGraph& graph, ByteSource& source, ImportBudget& budget,
                    const GraphMLLimits& limits) {
  GraphMLReader reader(graph, budget, limits);
  return reader.run(source);
}

}  // namespace knotwarden::io
