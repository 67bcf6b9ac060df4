#include "knotwarden/io/graphml/graphml_scan_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/internal/imported_vertices.hpp"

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
      carry_(read), next_base_(base), reader_at_(base + read.size()) {
  options_.region_bytes = std::max<std::size_t>(options_.region_bytes, 1);
  workers_.start(options_.threads, [this](Region& r) { scan_or_leave(r); });
  // A region scanned holds about two and a half times its bytes: one each
  // for the workers and two more keep them busy.
  regions_wanted_ahead_ = workers_.size() + 2;
  // The reads of the input, a good share of the reader's time, go on while
  // it takes the elements before them.
  if (!workers_.empty()) {
    try {
      filler_ = std::thread([this] { fill_ahead(); });
    } catch (...) {
      // The reader reads the regions itself.
    }
  }
  if (!filler_.joinable()) read_region();
}

GraphMLScanAhead::~GraphMLScanAhead() {
  if (!filler_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  reader_moved_.notify_all();
  filler_.join();
}

void GraphMLScanAhead::fill_ahead() {
  try {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        reader_moved_.wait(lock, [&] { return stopping_ || regions_ahead_of(reader_at_) < regions_wanted_ahead_; });
        if (stopping_) return;
      }
      read_region();
      region_read_.notify_all();
      if (source_done_) return;
    }
  } catch (...) {
    {
      const std::lock_guard lock(mutex_);
      fill_failure_ = std::current_exception();
      all_read_ = true;
    }
    region_read_.notify_all();
  }
}

std::size_t GraphMLScanAhead::regions_ahead_of(std::uint64_t pos) const {
  std::size_t k = 0;
  for (auto it = regions_.rbegin(); it != regions_.rend() && (*it)->base + (*it)->own_bytes > pos; ++it) ++k;
  return k;
}

void GraphMLScanAhead::scan_or_leave(Region& r) const {
  try {
    scan(r);
  } catch (...) {
    // Out of memory: the reader scans this region itself.
    r.elements.clear();
    r.data.clear();
  }
}

void GraphMLScanAhead::scan(Region& r) const {
  const std::string_view buf(r.bytes.data(), r.bytes.size());
  // About one element in 48 bytes: room for all of them at once keeps the
  // blocks mapped rather than grown through the heap.
  r.elements.reserve(r.own_bytes / 48 + 16);
  r.data.reserve(r.own_bytes / 48 + 16);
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
      // Texts stay for the reader to make into values: one made here would
      // be freed into this thread's heap if the graph ever drops it, where
      // the reader's allocations would not reuse it.
      if (key != nullptr && d.text.size > 0 && key->second.type != GraphMLAttrType::kString) {
        Result<value::Value> v =
            parse_graphml_data_value(key->first, key->second.attr_name, key->second.type, el.view(view, el.data[k].text));
        if (v.has_value()) d.value.emplace(std::move(v).value());
      }
      r.data.push_back(std::move(d));
    }
    r.elements.push_back(a);
    pos += el.end;
  }
}

std::unique_ptr<GraphMLScanAhead::Region> GraphMLScanAhead::spare_region() {
  std::unique_ptr<Region> r;
  {
    const std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      r = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!r) return std::make_unique<Region>();
  r->bytes.clear();
  r->decoded.clear();
  r->elements.clear();
  r->data.clear();
  r->scanned = false;
  r->read_error.reset();
  return r;
}

void GraphMLScanAhead::read_region() {
  std::unique_ptr<Region> r = spare_region();
  fill_region(*r);
  Region* const raw = r.get();
  {
    const std::lock_guard lock(mutex_);
    regions_.push_back(std::move(r));
    all_read_ = source_done_;
  }
  workers_.hand(raw);
}

void GraphMLScanAhead::fill_region(Region& region) {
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
}

void GraphMLScanAhead::keep_regions_for(std::uint64_t pos) {
  // Regions far enough back that the reader can no longer ask for their
  // elements (nor read their bytes) are freed, once their worker is done
  // with them; the newest stays.
  const auto free_behind = [&] {
    while (regions_.size() > 1) {
      Region& front = *regions_.front();
      if (front.base + front.own_bytes + options_.reader_window_bytes > pos) break;
      workers_.wait_scanned(front);
      if (current_ == &front) current_ = nullptr;
      spare_.push_back(std::move(regions_.front()));
      regions_.pop_front();
    }
  };
  if (!filler_.joinable()) {
    free_behind();
    while (!all_read_ && (regions_ahead_of(pos) < regions_wanted_ahead_ || region_of(pos) == nullptr)) read_region();
    return;
  }
  std::unique_lock lock(mutex_);
  free_behind();
  reader_at_ = pos;
  reader_moved_.notify_one();
  region_read_.wait(lock, [&] { return region_of(pos) != nullptr || all_read_; });
  // The reader meets the failure where the region it could not read was
  // to start, as it would have met it reading that region itself.
  if (region_of(pos) == nullptr && fill_failure_) std::rethrow_exception(fill_failure_);
}

Result<std::size_t> GraphMLScanAhead::read(char* out, std::size_t n) { return read_or_skip(out, n); }

Result<std::size_t> GraphMLScanAhead::skip(std::size_t n) { return read_or_skip(nullptr, n); }

void GraphMLScanAhead::copy_at(std::uint64_t at, std::size_t n, char* out) const {
  const std::lock_guard lock(mutex_);
  for (const std::unique_ptr<Region>& r : regions_) {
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
    const std::lock_guard lock(mutex_);
    r = region_of(read_pos_);
    if (r == nullptr) {
      if (!regions_.empty() && regions_.back()->read_error) {
        Error e = *std::exchange(regions_.back()->read_error, std::nullopt);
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

GraphMLScanAhead::Region* GraphMLScanAhead::region_of(std::uint64_t offset) {
  for (const std::unique_ptr<Region>& r : regions_) {
    if (offset >= r->base && offset - r->base < r->own_bytes) return r.get();
  }
  return nullptr;
}

AheadElement* GraphMLScanAhead::element_at(std::uint64_t from) {
  if (workers_.empty()) return nullptr;
  Region* r = current_;
  if (r == nullptr || from < r->base || from - r->base >= r->own_bytes) {
    // The region of bytes the reader holds may still be on its way from
    // the filling thread.
    std::unique_lock lock(mutex_);
    if (from < read_pos_) {
      region_read_.wait(lock, [&] { return (r = region_of(from)) != nullptr || all_read_; });
    } else {
      r = region_of(from);
    }
  }
  if (r == nullptr) return nullptr;
  if (r != current_) {
    workers_.wait_scanned(*r);
    current_ = r;
    cursor_ = 0;
  }
  const auto& els = r->elements;
  while (cursor_ < els.size() && els[cursor_].from < from) ++cursor_;
  if (cursor_ < els.size() && els[cursor_].from == from) return &r->elements[cursor_];
  return nullptr;
}

const AheadElement* GraphMLScanAhead::element_after(std::size_t places) const {
  if (current_ == nullptr || cursor_ + places >= current_->elements.size()) return nullptr;
  return &current_->elements[cursor_ + places];
}

std::string_view GraphMLScanAhead::text(const AheadText& t) const {
  const std::string_view from = t.decoded ? std::string_view(current_->decoded)
                                          : std::string_view(current_->bytes.data(), current_->bytes.size());
  return from.substr(t.offset, t.size);
}

AheadData& GraphMLScanAhead::data(const AheadElement& el, std::size_t k) { return current_->data[el.first_data + k]; }

}  // namespace knotwarden::io::internal
