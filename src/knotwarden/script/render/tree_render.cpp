/*
 * Draws result rows as an indented tree in which objects and maps open into child lines and
 * everything else takes one line. render_result_tree decides on the headings and hands each entry
 * or row to render_tree_node, which keeps its own stack of nodes. Text within a line comes from
 * tree_value_text, and labels of map entries from map_key_text. One ItemLimit runs through the
 * drawing, so a cut at any level sets its truncated flag.
 */
#include "knotwarden/script/render/tree_render.hpp"

#include <cmath>
#include <optional>
#include <string_view>
#include <variant>

#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/uuid.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::script {
namespace {

// The four prefixes are all three columns wide, which keeps children aligned under their parent
// whichever pair is used.
constexpr std::string_view kBranch = "\u251c\u2500 ";
constexpr std::string_view kLast = "\u2514\u2500 ";
constexpr std::string_view kUnderBranch = "\u2502  ";
constexpr std::string_view kUnderLast = "   ";
constexpr std::string_view kCut = "\u2026";

std::size_t shown_count(std::size_t total, const ItemLimit& state) {
  if (state.limit && *state.limit < total) return static_cast<std::size_t>(*state.limit);
  return total;
}

// A record member's text, "-" when the member is missing.
std::string member_text(const value::PropertyMap& record, std::string_view key, ItemLimit& state) {
  // Goes back into tree_value_text with the same state, so a member that holds a list is cut and
  // reported like any other.
  const value::Value* v = record.find(key);
  return v != nullptr ? tree_value_text(*v, state) : std::string("-");
}

// An object or a map: the two shapes that open into children.
bool opens(const value::Value& v) { return v.is_object() || v.is_map(); }

std::size_t entry_count(const value::Value& v) {
  if (const value::PropertyMap* m = v.as_object()) return m->size();
  if (const value::ValueMap* m = v.as_map()) return m->size();
  return 0;
}

// The label and value of entry i of an object or a map.
std::pair<std::string, const value::Value*> entry_of(const value::Value& v, std::size_t i) {
  if (const value::PropertyMap* m = v.as_object()) {
    return {std::string(m->entry_at(i).key().view()), &m->entry_at(i).value()};
  }
  // Needs `v` to be an object or a map and `i` to be below entry_count, since the pointer is not
  // checked here. The value returned still belongs to `v`.
  const value::ValueMap& m = *v.as_map();
  return {map_key_text(m.entry_at(i).key()), &m.entry_at(i).value()};
}

// `prefix` is written before the node's own line, and `indent` starts the prefix of its children.
// Both are empty for a node at the left edge.
struct Node {
  std::optional<std::string> label;
  const value::Value* value = nullptr;  // null: the "…" line of a cut
  std::string prefix;
  std::string indent;
};

// Draws one node and its subtree.
void render_tree_node(Node root, ItemLimit& state, std::string& out) {
  std::vector<Node> pending;
  pending.push_back(std::move(root));
  while (!pending.empty()) {
    Node node = std::move(pending.back());
    pending.pop_back();
    out += node.prefix;
    if (node.value == nullptr) {
      out += kCut;
      out += '\n';
      continue;
    }
    const value::Value& v = *node.value;
    // Lists, vertices and edges count as leaves here: they are written inline after the label and
    // get no child lines.
    if (!opens(v)) {
      if (node.label) {
        out += *node.label;
        out += ": ";
      }
      out += tree_value_text(v, state);
      out += '\n';
      continue;
    }
    // A node without a label that opens is an empty object row; it prints as "{}" and has no
    // children. With a label, the heading is the label alone.
    out += node.label ? *node.label : tree_value_text(v, state);
    out += '\n';
    const std::size_t total = entry_count(v);
    const std::size_t shown = shown_count(total, state);
    const bool cut = shown < total;
    if (cut) {
      state.truncated = true;
      // Pushed before the children, so it is drawn after the last of them and everything beneath
      // it.
      pending.push_back({std::nullopt, nullptr, node.indent + std::string(kLast), {}});
    }
    for (std::size_t i = shown; i-- > 0;) {
      // When entries are cut, the "…" line takes the closing corner and no real entry is last:
      // with a limit of 2, three entries show two branch marks and then the corner.
      const bool last = !cut && i + 1 == shown;
      auto [label, child] = entry_of(v, i);
      // Lines under the last child get blanks and lines under the others a vertical bar, so the
      // bar runs on until the next sibling.
      pending.push_back({std::move(label), child, node.indent + std::string(last ? kLast : kBranch),
                         node.indent + std::string(last ? kUnderLast : kUnderBranch)});
    }
  }
}

}  // namespace

std::string map_key_text(const value::Value& key) {
  // Keys take no ItemLimit and are written in full, whatever the limit of the rendering.
  if (const value::ShortString* s = key.as_string()) return std::string(s->view());
  if (const value::PropertyMap* m = key.as_vertex()) {
    const value::Value* id = m->find("id");
    // The id goes through this function again, so a string id stands without quotes: v[1].
    return "v[" + (id != nullptr ? map_key_text(*id) : std::string("-")) + "]";
  }
  if (const value::PropertyMap* m = key.as_edge()) {
    const value::Value* id = m->find("id");
    return "e[" + (id != nullptr ? map_key_text(*id) : std::string("-")) + "]";
  }
  // Has to precede the JSON step, as JSON has no form for NaN or an infinity.
  if (const value::Number* n = key.as_number(); n != nullptr && n->is_float() && !std::isfinite(n->float_value())) {
    return value::number_script_text(*n);
  }
  if (auto text = value::value_to_json_text_compact(key)) return *text;
  return value::value_to_json_text_lenient(key);
}

std::string tree_value_text(const value::Value& v, ItemLimit& state) {
  // Pieces still to write, last first: a literal or a value.
  using Piece = std::variant<std::string, const value::Value*>;
  std::string out;
  std::vector<Piece> pending{&v};
  // Writes the opening bracket at once and leaves the rest on the stack. `push_entry` must push
  // the parts of an entry in reverse, and the separator goes on after them so that it comes off
  // before them. For {a: [1, 2], b: false} the pieces come off as "a: ", the list, ", ", "b: ",
  // false and "}".
  const auto open_collection = [&](char open, char close, std::size_t total, auto&& push_entry) {
    const std::size_t shown = shown_count(total, state);
    out += open;
    pending.emplace_back(std::string(1, close));
    if (shown < total) {
      state.truncated = true;
      pending.emplace_back(std::string(shown > 0 ? ", " : "") + std::string(kCut));
    }
    for (std::size_t i = shown; i-- > 0;) {
      push_entry(i);
      if (i > 0) pending.emplace_back(std::string(", "));
    }
  };
  while (!pending.empty()) {
    Piece piece = std::move(pending.back());
    pending.pop_back();
    if (std::string* literal = std::get_if<std::string>(&piece)) {
      out += *literal;
      continue;
    }
    const value::Value& x = *std::get<const value::Value*>(piece);
    // Null shares the "-" of a missing record member, so the two look the same in a line.
    if (x.is_null()) {
      out += '-';
    } else if (const value::ShortString* s = x.as_string()) {
      out += s->view();
    } else if (const value::CompressedText* c = x.as_compressed()) {
      // The decoded text is a temporary that lives to the end of this statement, long enough for
      // the append.
      out += value::DecodedText(*c).text();
    } else if (const value::Number* n = x.as_number()) {
      out += value::number_script_text(*n);
    } else if (const std::optional<bool> b = x.as_bool()) {
      out += *b ? "true" : "false";
    } else if (const std::optional<value::Uuid128> u = x.as_uuid()) {
      out += value::format_uuid(*u).view();
    } else if (const value::ValueList* l = x.as_list()) {
      open_collection('[', ']', l->size(), [&](std::size_t i) { pending.emplace_back(&(*l)[i]); });
    } else if (const value::PropertyMap* m = x.as_object()) {
      open_collection('{', '}', m->size(), [&](std::size_t i) {
        pending.emplace_back(&m->entry_at(i).value());
        pending.emplace_back(std::string(m->entry_at(i).key().view()) + ": ");
      });
    } else if (const value::ValueMap* m = x.as_map()) {
      open_collection('{', '}', m->size(), [&](std::size_t i) {
        pending.emplace_back(&m->entry_at(i).value());
        pending.emplace_back(map_key_text(m->entry_at(i).key()) + ": ");
      });
    } else if (const value::PropertyMap* vx = x.as_vertex()) {
      // Records are written straight away through member_text and not pushed, so an id that is
      // itself a record makes a nested call.
      out += "v[" + member_text(*vx, "id", state) + "]";
    } else if (const value::PropertyMap* e = x.as_edge()) {
      out += "e[" + member_text(*e, "id", state) + "][" + member_text(*e, "_from", state) + "-" +
             member_text(*e, "label", state) + "->" + member_text(*e, "_to", state) + "]";
    }
  }
  return out;
}

std::string render_result_tree(const std::vector<value::Value>& rows, ItemLimit& state) {
  std::string out;
  if (rows.empty()) return out;
  const value::Value& first = rows.front();
  // A single map or filled object is its own tree, with entries at the left edge and no "[0]". A
  // lone empty map therefore gives an empty text, while a lone empty object goes on to the loop
  // below and prints "{}".
  if (rows.size() == 1 && (first.is_map() || (first.is_object() && entry_count(first) > 0))) {
    const std::size_t total = entry_count(first);
    const std::size_t shown = shown_count(total, state);
    for (std::size_t i = 0; i < shown; ++i) {
      auto [label, child] = entry_of(first, i);
      render_tree_node({std::move(label), child, {}, {}}, state, out);
    }
    if (shown < total) {
      state.truncated = true;
      // Entries at this level have no branch marks, so the cut mark has none either.
      out += kCut;
      out += '\n';
    }
    return out;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const value::Value& row = rows[i];
    std::optional<std::string> label;
    // The label is the row's position among all rows, scalars included: a scalar followed by an
    // object gives a bare line and then "[1]". The item limit does not apply to the rows
    // themselves.
    if (row.is_map() || (row.is_object() && entry_count(row) > 0)) label = "[" + std::to_string(i) + "]";
    render_tree_node({std::move(label), &row, {}, {}}, state, out);
  }
  return out;
}

}  // namespace knotwarden::script
