#include "knotwarden/engine/types/dynamic_json.hpp"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <iterator>
#include <map>
#include <utility>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "knotwarden/base/float_text.hpp"
#include "knotwarden/base/json_string.hpp"
#include "knotwarden/engine/internal/text_escape.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine {

namespace {

// Valid JSON numbers in the shortest digits that read back exactly: plain
// while the first digit's decimal exponent lies in -5..15 (a whole number
// keeping ".0"), else "1e+16", "1.5e-6"; NaN and the infinities are null.
void append_number(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  const base::FloatDigits d = x == 0.0 ? base::FloatDigits{} : base::shortest_float_digits(x);
  if (x == 0.0 || (d.exponent >= -5 && d.exponent <= 15)) {
    const std::size_t start = out.size();
    base::append_float_plain(out, x);
    if (out.find('.', start) == std::string::npos) out += ".0";
    return;
  }
  if (x < 0) out.push_back('-');
  const std::string_view digits = d.view();
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
}

void append_json_text(std::string& out, std::string_view text) {
  append_json_string(out, text, JsonEscapes::kNamedBackspaceAndFormFeed);
}

// One step of the walk: a value to write, a fixed text, a map key, or the
// end of a shared cell's content (after which the cell may be met again
// beside it without being a cycle).
struct Step {
  enum class Kind : std::uint8_t { Value, Text, Key, LeaveCell } kind;
  const void* item = nullptr;  // the Dynamic, or the cell left
  std::string_view text;       // the fixed text or the key
  std::size_t start = 0;       // LeaveCell: where the cell's text begins
};

}  // namespace

EngineResult<std::string, std::string> serialize_dynamic(const Dynamic& root, std::size_t max_bytes) {
  std::string out;
  std::vector<Step> todo{{Step::Kind::Value, &root, {}}};
  std::set<const void*> open_cells;  // the cells on the way from the root
  // Each cell is walked once: met again beside itself, its text is copied
  // from where it was first written.
  std::map<const void*, std::pair<std::size_t, std::size_t>> written_cells;
  // Items are pushed last to first so they come off the stack in order.
  const auto push_items = [&](std::span<const Dynamic> items, std::string_view close) {
    todo.push_back({Step::Kind::Text, nullptr, close});
    for (std::size_t i = items.size(); i-- > 0;) {
      todo.push_back({Step::Kind::Value, &items[i], {}});
      if (i > 0) todo.push_back({Step::Kind::Text, nullptr, ","});
    }
  };
  while (!todo.empty()) {
    if (max_bytes != 0 && out.size() > max_bytes) break;
    const Step step = todo.back();
    todo.pop_back();
    if (step.kind == Step::Kind::Text) {
      out += step.text;
      continue;
    }
    if (step.kind == Step::Kind::Key) {
      append_json_text(out, step.text);
      out.push_back(':');
      continue;
    }
    if (step.kind == Step::Kind::LeaveCell) {
      open_cells.erase(step.item);
      written_cells.emplace(step.item, std::pair{step.start, out.size() - step.start});
      continue;
    }
    const Dynamic& v = *static_cast<const Dynamic*>(step.item);
    switch (v.tag()) {
      case DynamicTag::Unit: out += "null"; break;
      case DynamicTag::Bool: out += v.as_bool() ? "true" : "false"; break;
      case DynamicTag::Str: append_json_text(out, v.as_string().view()); break;
      case DynamicTag::Char: {
        std::string c;
        internal::append_utf8(c, v.as_char());
        append_json_text(out, c);
        break;
      }
      case DynamicTag::Int: out += std::to_string(v.as_int()); break;
      case DynamicTag::Float: append_number(out, v.as_float()); break;
      case DynamicTag::Decimal: append_number(out, v.as_decimal().to_f64()); break;
      case DynamicTag::Array:
        out.push_back('[');
        push_items(v.as_array(), "]");
        break;
      case DynamicTag::Blob: {
        out.push_back('[');
        bool first = true;
        for (const std::uint8_t b : v.as_blob()) {
          if (!first) out.push_back(',');
          first = false;
          out += std::to_string(b);
        }
        out.push_back(']');
        break;
      }
      case DynamicTag::Map: {
        out.push_back('{');
        todo.push_back({Step::Kind::Text, nullptr, "}"});
        const Map& m = v.as_map();
        // Entries go on in reverse key order so they come off in key order.
        for (auto it = m.rbegin(); it != m.rend(); ++it) {
          todo.push_back({Step::Kind::Value, &it->second, {}});
          todo.push_back({Step::Kind::Key, nullptr, std::string_view(it->first)});
          if (std::next(it) != m.rend()) todo.push_back({Step::Kind::Text, nullptr, ","});
        }
        break;
      }
      case DynamicTag::FnPtr: {
        const FnPtr& f = v.as_fn_ptr();
        if (f.curry.empty()) {
          append_json_text(out, f.name.view());
          break;
        }
        out.push_back('[');
        append_json_text(out, f.name.view());
        out.push_back(',');
        push_items(f.curry, "]");
        break;
      }
      case DynamicTag::Timestamp:
      case DynamicTag::Custom: append_json_text(out, v.type_name()); break;
      case DynamicTag::Shared: {
        const SharedCell& cell = v.as_shared();
        if (cell.borrow < 0) return std::unexpected("a shared value is being written while it is serialised");
        if (const auto it = written_cells.find(&cell); it != written_cells.end()) {
          const auto [start, length] = it->second;
          out.append(out, start, std::min(length, max_bytes == 0 ? length : max_bytes + 1));
          break;
        }
        if (!open_cells.insert(&cell).second) return std::unexpected("a shared value contains itself");
        todo.push_back({Step::Kind::LeaveCell, &cell, {}, out.size()});
        todo.push_back({Step::Kind::Value, &cell.value, {}});
        break;
      }
    }
  }
  return out;
}

}  // namespace knotwarden::engine
