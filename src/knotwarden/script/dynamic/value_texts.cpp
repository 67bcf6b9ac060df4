/*
 * Writes the texts of script sets and of maps with keys of any kind. Keys and values take
 * different routes: a key goes through text_of_value, which quotes strings, while a value goes
 * through DisplayWriter, which shows them bare. DisplayWriter appends to one string and passes
 * from container to container with one level less each time, and all of them share one item limit.
 */
#include "knotwarden/script/dynamic/value_texts.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/uuid.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::script {

namespace {

// Text that cannot be decompressed shows its damage message in place of the content, so callers
// get a string in either case.
std::string compressed_text(const value::CompressedText& text) {
  auto plain = value::decompress_property_text(text);
  if (!plain) return std::string(value::compressed_damage_message(plain.error()));
  return std::string(plain->view());
}

// A value's text when it is not a string: a JSON string shows bare.
std::string plain_text_of_value(const value::Value& v) {
  // JSON has no literal for NaN or the infinities, so they are caught before the JSON writer sees
  // them.
  if (const value::Number* n = v.as_number(); n != nullptr && !n->is_int() && !std::isfinite(n->float_value())) {
    return engine::display_float(n->float_value());
  }
  if (const std::optional<value::Uuid128> u = v.as_uuid()) return std::string(value::format_uuid(*u).view());
  // Reached only for the id of a vertex or edge, since text_of_value quotes other strings first.
  // That is why a string id "a" shows as v[a]; a missing id shows as v[].
  if (const value::ShortString* s = v.as_string()) return std::string(s->view());
  if (const value::CompressedText* c = v.as_compressed()) return compressed_text(*c);
  if (v.is_vertex() || v.is_edge()) {
    const value::Value* id = v.as_property_map()->find("id");
    return std::string(v.is_vertex() ? "v[" : "e[") + (id != nullptr ? plain_text_of_value(*id) : "") + "]";
  }
  // The JSON writer recurses; a key nested beyond what any text here opens
  // shows in the script form, whose walk keeps its own stack.
  if (value::value_depth_exceeds(v, kValueTextDepth)) return value::value_script_text(v);
  // When the strict writer refuses the value, the lenient one supplies the text.
  auto json = value::value_to_json_text_compact(v);
  return json ? std::move(*json) : value::value_to_json_text_lenient(v);
}

// Keeps references to the caller's string and limit, so both must outlive it. The limit's most
// applies to each container on its own, not to the text as a whole.
class DisplayWriter {
 public:
  DisplayWriter(std::string& out, TextItemLimit& limit) : out_(out), limit_(limit) {}

  // The display text of the script value `v` converts to; `depth` is the
  // nesting still allowed to open.
  void value(const value::Value& v, std::uint64_t depth) {
    // There is no default case: a kind added to the enum writes nothing until it gets a line here.
    switch (v.kind()) {
      case value::ValueKind::Null: return;  // unit displays as nothing
      case value::ValueKind::Bool: out_ += *v.as_bool() ? "true" : "false"; return;
      case value::ValueKind::Number: {
        const value::Number n = *v.as_number();
        out_ += n.is_int() ? std::to_string(n.int_value()) : engine::display_float(n.float_value());
        return;
      }
      case value::ValueKind::String: out_ += v.as_string()->view(); return;
      case value::ValueKind::Compressed: out_ += compressed_text(*v.as_compressed()); return;
      case value::ValueKind::Uuid: value::write_uuid(*v.as_uuid(), out_); return;
      case value::ValueKind::List: list(*v.as_list(), depth); return;
      case value::ValueKind::Object:
      case value::ValueKind::Vertex:
      case value::ValueKind::Edge: record(*v.as_property_map(), depth); return;
      case value::ValueKind::Map: map(*v.as_map(), depth); return;
    }
  }

  void map(const value::ValueMap& m, std::uint64_t depth) {
    // Tested before anything is subtracted, because depth is unsigned and would wrap at 0.
    // Starting from 128, the first 128 nested containers open and the next one shows only the
    // ellipsis, even if it is empty.
    if (depth == 0) {
      out_ += "{\u2026}";
      return;
    }
    out_ += '{';
    const std::size_t shown = this->shown(m.size());
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) out_ += ", ";
      const value::ValueMap::Entry& e = m.entry_at(i);
      // Quoting string keys keeps the number 1 and the string "1" apart in the same map.
      out_ += text_of_value(e.key());
      out_ += ": ";
      value(e.value(), depth - 1);
    }
    close_items(shown, m.size(), '}');
  }

 private:
  void list(const value::ValueList& items, std::uint64_t depth) {
    if (depth == 0) {
      out_ += "[\u2026]";
      return;
    }
    out_ += '[';
    const std::size_t shown = this->shown(items.size());
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) out_ += ", ";
      value(items[i], depth - 1);
    }
    close_items(shown, items.size(), ']');
  }

  // As the engine's object map holds a record: its keys in byte order.
  void record(const value::PropertyMap& entries, std::uint64_t depth) {
    if (depth == 0) {
      out_ += "#{\u2026}";
      return;
    }
    std::vector<const value::PropertyMap::Entry*> sorted;
    sorted.reserve(entries.size());
    for (const value::PropertyMap::Entry& e : entries) sorted.push_back(&e);
    // Sorts pointers, as the map itself is const, and does so before the limit is applied. With
    // keys c, a, b and at most 2 shown, a and b appear, whatever order the map holds them in.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->key().view() < b->key().view(); });
    out_ += "#{";
    const std::size_t shown = this->shown(sorted.size());
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) out_ += ", ";
      // Record keys are strings by type, so they need no quotes, unlike the keys in map.
      out_ += sorted[i]->key().view();
      out_ += ": ";
      value(sorted[i]->value(), depth - 1);
    }
    close_items(shown, sorted.size(), '}');
  }

  std::size_t shown(std::size_t size) const { return limit_.most ? std::min(size, *limit_.most) : size; }

  // With 3 items and at most 2 shown, a list ends as "[1, 2, …]"; with at most 0 it is "[…]",
  // without a leading comma. An exact fit adds nothing.
  void close_items(std::size_t shown, std::size_t size, char closing) {
    if (shown < size) {
      if (shown > 0) out_ += ", ";
      out_ += "\u2026";
      // Only ever set, never cleared, so a limit reused for a second text still reports the first
      // one's cut.
      limit_.cut = true;
    }
    out_ += closing;
  }

  std::string& out_;
  TextItemLimit& limit_;
};

}  // namespace

std::string script_set_text(const ScriptSet& set) {
  std::string out = "Set.of(";
  out += value::render_value_list(set.members);
  out += ')';
  return out;
}

std::string text_of_value(const value::Value& v) {
  if (const value::ShortString* s = v.as_string()) return quote_json_string(s->view());
  return plain_text_of_value(v);
}

std::string script_map_text(const value::ValueMap& map, TextItemLimit& limit) {
  std::string out;
  DisplayWriter(out, limit).map(map, kValueTextDepth);
  return out;
}

// The default limit has no most, so no items are left out and its cut flag can be dropped.
std::string script_map_text(const value::ValueMap& map) {
  TextItemLimit unlimited;
  return script_map_text(map, unlimited);
}

}  // namespace knotwarden::script
