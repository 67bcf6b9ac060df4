#include "knotwarden/io/graphml/graphml_scan_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/internal/imported_vertices.hpp"
#include "knotwarden/io/labels.hpp"

namespace knotwarden::io::internal {

namespace {

// The offset the scan of a region starts from: before the first `<node` or
// `<edge` (and a white space) that follows a tag's '>' with only whitespace
// between, where the reader would start a scan too.
std::size_t next_start(std::string_view buf, std::size_t from, std::size_t own) {
  while (from < own) {
    const void* lt = std::memchr(buf.data() + from, '<', own - from);
    if (lt == nullptr) return own;
    const std::size_t c = static_cast<std::size_t>(static_cast<const char*>(lt) - buf.data());
    if (c + 6 <= buf.size() &&
        (std::memcmp(buf.data() + c + 1, "node", 4) == 0 || std::memcmp(buf.data() + c + 1, "edge", 4) == 0) &&
        is_scan_space(buf[c + 5])) {
      std::size_t after_tag = c;
      while (after_tag > 0 && is_scan_space(buf[after_tag - 1])) --after_tag;
      if (after_tag > 0 && buf[after_tag - 1] == '>' && after_tag >= from) return after_tag;
    }
    from = c + 1;
  }
  return own;
}

}  // namespace

GraphMLScanAhead::GraphMLScanAhead(ByteSource& source, std::uint64_t base, std::string_view read,
                                   const Options& options, std::unordered_map<std::string, ScanAheadKey> keys)
    : source_(source), options_(options), keys_(std::move(keys)), read_pos_(base + read.size()),
      // The reader's bytes are copied before it moves them.
      carry_(read), next_base_(base) {
  options_.region_bytes = std::max<std::size_t>(options_.region_bytes, 1);
  // A region scanned holds about two and a half times its bytes: one each
  // for the workers that joined and two more keep them busy. The reads of
  // the input, a good share of the reader's time, go on while it takes the
  // elements before them.
  workers_.start(
      options_.threads, [this](Region& r) { scan_or_leave(r); }, [this] { filler_.more_ahead(); });
  filler_.start(
      2, !workers_.empty(), base + read.size(),
      [this](Region& r) { return fill_region(r); }, [this](Region* r) { workers_.hand(r); });
}

GraphMLScanAhead::~GraphMLScanAhead() { filler_.stop(); }

void GraphMLScanAhead::scan_or_leave(Region& r) const {
  try {
    scan(r);
  } catch (...) {
    // Out of memory: the reader scans this region itself.
    r.elements.clear();
    r.data.clear();
    r.records.clear();
    r.edge_ids.clear();
    r.edge_records.clear();
  }
}

void GraphMLScanAhead::build_vertex_record(Region& r, AheadElement& a) {
  const std::span<const AheadData> data(r.data.data() + a.first_data, a.data_count);
  std::size_t properties = 0;
  for (const AheadData& d : data) {
    if (d.key_entry == nullptr || !d.value) return;
    const auto* key = static_cast<const std::pair<const std::string, ScanAheadKey>*>(d.key_entry);
    if (key->second.attr_name != kVertexLabelKey) ++properties;
  }
  AheadVertexRecord rec{graph::LabelList(), value::PropertyMap(properties)};
  const value::Value* label = nullptr;
  for (const AheadData& d : data) {
    const auto* key = static_cast<const std::pair<const std::string, ScanAheadKey>*>(d.key_entry);
    if (key->second.attr_name == kVertexLabelKey) {
      label = &*d.value;
    } else {
      // Typed values hold no heap text (see scan): the copy is the value's.
      rec.properties.insert(value::ShortString(key->second.attr_name), *d.value);
    }
  }
  if (label != nullptr) {
    // A label of another type is no label, as the reader takes it.
    if (const value::ShortString* text = label->as_string()) rec.labels = split_labels_keeping_empty(text->view());
  }
  a.record = static_cast<std::uint32_t>(r.records.size());
  r.records.push_back(std::move(rec));
}

void GraphMLScanAhead::build_edge_record(Region& r, AheadElement& a) {
  const std::span<const AheadData> data(r.data.data() + a.first_data, a.data_count);
  std::size_t labels = 0;
  const value::Value* only = nullptr;
  for (const AheadData& d : data) {
    if (d.key_entry == nullptr || !d.value) return;
    const auto* key = static_cast<const std::pair<const std::string, ScanAheadKey>*>(d.key_entry);
    if (key->second.attr_name == kEdgeLabelKey) {
      ++labels;
    } else {
      only = &*d.value;
    }
  }
  const std::size_t properties = data.size() - labels;
  if (labels > 1 || properties == 0 || (properties == 1 && only->as_number() != nullptr)) return;
  AheadEdgeRecord rec{value::PropertyMap(properties), a.data_count};
  for (std::uint32_t k = 0; k < a.data_count; ++k) {
    const AheadData& d = data[k];
    const auto* key = static_cast<const std::pair<const std::string, ScanAheadKey>*>(d.key_entry);
    if (key->second.attr_name == kEdgeLabelKey) {
      rec.label_data = k;
    } else {
      // Typed values hold no heap text (see scan): the copy is the value's.
      rec.properties.insert(value::ShortString(key->second.attr_name), *d.value);
    }
  }
  // Data of one key more than once may leave an only number after all.
  if (rec.properties.size() == 1 && rec.properties.entry_at(0).value().as_number() != nullptr) return;
  a.edge_record = static_cast<std::uint32_t>(r.edge_records.size());
  r.edge_records.push_back(std::move(rec));
}

void GraphMLScanAhead::scan(Region& r) const {
  const std::string_view buf(r.bytes.data(), r.bytes.size());
  // About one element in 48 bytes: room for all of them at once keeps the
  // blocks mapped rather than grown through the heap.
  r.elements.reserve(r.own_bytes / 48 + 16);
  r.data.reserve(r.own_bytes / 48 + 16);
  r.edge_ids.reserve(r.own_bytes / 48 + 16);
  // What the scan allocates beyond those blocks (the records, long ids) is
  // the reader's once it enters the region; the scan's own lists are gone
  // by the measure.
  const ScanAllocations held(options_.counted && workers_.on_helper());
  scan_elements(r);
  r.held_bytes = held.bytes();
}

void GraphMLScanAhead::scan_elements(Region& r) const {
  const std::string_view buf(r.bytes.data(), r.bytes.size());
  const GraphMLScanRules any_shape{
      .node = true, .edge = true, .edge_without_id = true, .data = true, .max_text_bytes = options_.max_text_bytes};
  ScannedGraphMLElement el;
  // Elements of a kind name the same keys in the same order.
  std::vector<std::pair<std::string, const std::pair<const std::string, ScanAheadKey>*>> key_cache;
  std::size_t pos = next_start(buf, 0, r.own_bytes);
  while (pos < r.own_bytes) {
    // The reader's view from an offset: as many bytes as its scan takes,
    // or what is left of the input.
    const std::string_view view = buf.substr(pos, std::min(options_.max_element_bytes, buf.size() - pos));
    if (scan_graphml_element(view, 0, any_shape, el) != GraphMLScan::kTaken) {
      pos = next_start(buf, pos + 1, r.own_bytes);
      continue;
    }
    const std::size_t decoded_base = r.decoded.size();
    r.decoded.append(el.decoded);
    const auto place = [&](ScannedText t) {
      return t.decoded ? AheadText{static_cast<std::uint32_t>(decoded_base + t.offset), t.size, true}
                       : AheadText{static_cast<std::uint32_t>(pos + t.offset), t.size, false};
    };
    AheadElement a;
    a.from = r.base + pos;
    a.length = static_cast<std::uint32_t>(el.end);
    a.start = static_cast<std::uint32_t>(el.start);
    a.first_data = static_cast<std::uint32_t>(r.data.size());
    a.data_count = static_cast<std::uint32_t>(el.data_count);
    a.is_edge = el.is_edge;
    a.has_id = el.has_id;
    a.id = place(el.id);
    a.source = place(el.source);
    a.target = place(el.target);
    if (el.is_edge) {
      const auto number = [&](ScannedText t) {
        const std::optional<std::uint64_t> n = decimal_id_number(el.view(view, t));
        return n ? static_cast<std::uint32_t>(*n) : kNoEndNumber;
      };
      a.source_number = number(el.source);
      a.target_number = number(el.target);
      if (a.source_number == kNoEndNumber) a.source_hash = graph::TraversalGraph::id_hash(el.view(view, el.source));
      if (a.target_number == kNoEndNumber) a.target_hash = graph::TraversalGraph::id_hash(el.view(view, el.target));
      if (el.has_id) {
        const std::string_view id = el.view(view, el.id);
        a.id_hash = graph::TraversalGraph::id_hash(id);
        a.id_number = number(el.id);
        AheadEdgeId& made = r.edge_ids.emplace_back();
        made.text = value::ShortString(id);
        if (const std::optional<std::uint64_t> n = graph::parse_sequence_number(id)) {
          made.number = *n;
          made.is_number = true;
        }
        a.edge_id = static_cast<std::uint32_t>(r.edge_ids.size() - 1);
      }
    }
    for (std::size_t k = 0; k < el.data_count; ++k) {
      AheadData d{place(el.data[k].key), place(el.data[k].text), std::nullopt, nullptr};
      const std::string_view key_id = el.view(view, el.data[k].key);
      if (k == key_cache.size()) key_cache.emplace_back();
      auto& [cached_id, key] = key_cache[k];
      if (cached_id != key_id || (key == nullptr && cached_id.empty())) {
        cached_id.assign(key_id);
        const auto it = keys_.find(cached_id);
        key = it == keys_.end() ? nullptr : &*it;
      }
      d.key_entry = key;
      // Texts a string value holds only on the heap stay for the reader to
      // make into values: one made here would be freed into this thread's
      // heap if the graph ever drops it, where the reader's allocations
      // would not reuse it. A short one is held inline and allocates nothing.
      const std::string_view text = el.view(view, el.data[k].text);
      if (key != nullptr && d.text.size > 0 &&
          (key->second.type != GraphMLAttrType::kString || text.size() <= value::ShortString::kInlineCapacity)) {
        Result<value::Value> v = parse_graphml_data_value(key->first, key->second.attr_name, key->second.type, text);
        if (v.has_value()) d.value.emplace(std::move(v).value());
      }
      r.data.push_back(std::move(d));
    }
    if (a.data_count > 0) {
      if (a.is_edge) {
        build_edge_record(r, a);
      } else {
        build_vertex_record(r, a);
      }
    }
    r.elements.push_back(a);
    pos += el.end;
  }
}

bool GraphMLScanAhead::fill_region(Region& region) {
  Region* const r = &region;
  const std::size_t overlap = options_.max_element_bytes;
  const std::size_t want = options_.region_bytes + overlap;
  r->base = next_base_;
  r->bytes.assign(carry_.begin(), carry_.end());
  std::size_t size = r->bytes.size();
  if (size < want) r->bytes.resize(want);
  while (size < want) {
    Result<std::size_t> got = source_.read(r->bytes.data() + size, want - size);
    if (!got.has_value()) {
      r->read_error.emplace(std::move(got).error());
      break;
    }
    if (*got == 0) break;
    size += *got;
  }
  r->bytes.resize(size);
  if (size < want) source_done_ = true;
  // An element starting in the region's own bytes is scanned with as many
  // bytes after it as the reader's scan would see.
  r->own_bytes = source_done_ ? size : size - overlap;
  carry_.assign(r->bytes.data() + r->own_bytes, size - r->own_bytes);
  next_base_ = r->base + r->own_bytes;
  return source_done_;
}

void GraphMLScanAhead::keep_regions_for(std::uint64_t pos) {
  // Regions far enough back that the reader can no longer ask for their
  // elements (nor read their bytes) are freed, once their worker is done
  // with them; the newest stays.
  filler_.reach(pos, [&] {
    std::deque<std::unique_ptr<Region>>& regions = filler_.regions();
    while (regions.size() > 1) {
      Region& front = *regions.front();
      if (front.end() + options_.reader_window_bytes > pos) break;
      workers_.release(front);
      if (current_ == &front) current_ = nullptr;
      filler_.free_front();
    }
  });
}

Result<std::size_t> GraphMLScanAhead::read(char* out, std::size_t n) { return read_or_skip(out, n); }

Result<std::size_t> GraphMLScanAhead::skip(std::size_t n) { return read_or_skip(nullptr, n); }

void GraphMLScanAhead::copy_at(std::uint64_t at, std::size_t n, char* out) const {
  const std::lock_guard lock(filler_.mutex());
  for (const std::unique_ptr<Region>& r : filler_.regions()) {
    if (n == 0) return;
    if (at < r->base || at - r->base >= r->bytes.size()) continue;
    const std::size_t from = static_cast<std::size_t>(at - r->base);
    const std::size_t take = std::min(n, r->bytes.size() - from);
    std::memcpy(out, r->bytes.data() + from, take);
    out += take;
    at += take;
    n -= take;
  }
}

Result<std::size_t> GraphMLScanAhead::read_or_skip(char* out, std::size_t n) {
  keep_regions_for(read_pos_);
  Region* r = nullptr;
  {
    const std::lock_guard lock(filler_.mutex());
    r = filler_.region_of(read_pos_);
    if (r == nullptr) {
      std::deque<std::unique_ptr<Region>>& regions = filler_.regions();
      if (!regions.empty() && regions.back()->read_error) {
        Error e = *std::exchange(regions.back()->read_error, std::nullopt);
        return fail(std::move(e));
      }
      return std::size_t{0};
    }
  }
  const std::size_t at = static_cast<std::size_t>(read_pos_ - r->base);
  const std::size_t take = std::min(n, r->own_bytes - at);
  if (out != nullptr) std::memcpy(out, r->bytes.data() + at, take);
  read_pos_ += take;
  return take;
}

AheadElement* GraphMLScanAhead::element_entering(std::uint64_t from) {
  if (workers_.empty()) return nullptr;
  Region* r = current_;
  if (r == nullptr || from < r->base || from - r->base >= r->own_bytes) {
    // The region of bytes the reader holds may still be on its way from
    // the filling thread.
    std::unique_lock lock(filler_.mutex());
    if (from < read_pos_) {
      filler_.wait_read(lock, [&] { return (r = filler_.region_of(from)) != nullptr; });
    } else {
      r = filler_.region_of(from);
    }
  }
  if (r == nullptr) return nullptr;
  if (r != current_) {
    workers_.wait_scanned(*r);
    current_ = r;
    cursor_ = 0;
    held_ += std::exchange(r->held_bytes, 0);
  }
  return element_in_current(from);
}

}  // namespace knotwarden::io::internal
