/*
 * Turns result rows into text and reports what was left out. render_results picks the layout, and
 * one ItemLimit travels through every row so that a cut anywhere sets the same flag. For the two
 * JSON layouts the rows are first copied with their collections cut by limit_value_items and then
 * written; the tree layout applies the limit while it draws. Pretty JSON fails as a whole on a
 * value it cannot write, while JSON lines fall back to another text for that row.
 */
#include "knotwarden/script/render/result_render.hpp"

#include <cmath>
#include <utility>

#include "knotwarden/error/error_cause.hpp"
#include "knotwarden/error/graph_io_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/render/tree_render.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::script {
namespace {

// With a limit of 2, three entries keep 2; with a limit of 5 or none they keep all 3. The cast is
// reached only when the limit is below total, so it fits.
std::size_t kept_count(std::size_t total, const ItemLimit& state) {
  if (state.limit && *state.limit < total) return static_cast<std::size_t>(*state.limit);
  return total;
}

// The first NaN or infinite number inside `v`, found without recursion.
std::optional<value::Number> first_non_finite(const value::Value& v) {
  // Children are pushed last first, so the walk follows reading order and the number returned is
  // the leftmost one. In a map, an entry's key is looked at before its value.
  std::vector<const value::Value*> pending{&v};
  while (!pending.empty()) {
    const value::Value* x = pending.back();
    pending.pop_back();
    if (const value::Number* n = x->as_number()) {
      if (n->is_float() && !std::isfinite(n->float_value())) return *n;
    } else if (const value::ValueList* l = x->as_list()) {
      for (auto it = l->rbegin(); it != l->rend(); ++it) pending.push_back(&*it);
    } else if (const value::PropertyMap* m = x->as_property_map()) {
      for (std::size_t i = m->size(); i-- > 0;) pending.push_back(&m->entry_at(i).value());
    } else if (const value::ValueMap* m = x->as_map()) {
      for (std::size_t i = m->size(); i-- > 0;) {
        pending.push_back(&m->entry_at(i).value());
        pending.push_back(&m->entry_at(i).key());
      }
    }
  }
  return std::nullopt;
}

Error json_render_error(std::string message) {
  return error::box_io_error(error::GraphIoError(error::GraphIoError::JsonParse{
      error::make_cause<error::TextCause>(std::move(message))}));
}

Result<std::string> pretty_json_array(const std::vector<value::Value>& values) {
  // All nodes are built before any text is written, so a value without a JSON form gives an error
  // and no partial output.
  value::JsonArray nodes;
  nodes.reserve(values.size());
  for (const value::Value& v : values) {
    auto node = value::value_to_json_node(v);
    if (!node) return fail(json_render_error(node.error().message()));
    nodes.push_back(std::move(*node));
  }
  std::string out;
  value::JsonPrettyState state{out};
  if (auto written = value::write_json_node_pretty(value::JsonNode::array(std::move(nodes)), state); !written) {
    return fail(json_render_error(std::string(value::JsonPrettyError::message())));
  }
  return out;
}

}  // namespace

value::Value limit_value_items(const value::Value& v, ItemLimit& state) {
  // Without a limit this is a plain deep copy and the truncated flag stays as it was.
  if (!state.limit) return value::clone_plain_value(v);
  // Each task copies one source container into its (already placed)
  // destination; children are placed before any of them is filled, so the
  // destinations never move.
  struct Task {
    const value::Value* from;
    value::Value* to;
  };
  value::Value root;
  std::vector<Task> pending{{&v, &root}};
  while (!pending.empty()) {
    // Taken by value, because `place` pushes onto `pending` and may move the vector's storage
    // while this task is still in use.
    const Task task = pending.back();
    pending.pop_back();
    const value::Value& from = *task.from;
    value::Value& to = *task.to;
    // Containers wait as tasks for a later turn; anything else is copied into its slot at once.
    const auto place = [&](const value::Value& child, value::Value& slot) {
      if (child.is_container()) {
        pending.push_back({&child, &slot});
      } else {
        slot = value::clone_plain_value(child);
      }
    };
    if (const value::ValueList* list = from.as_list()) {
      const std::size_t kept = kept_count(list->size(), state);
      if (kept < list->size()) state.truncated = true;
      // The list gets its final length before the address of any slot is taken; appending one by
      // one could reallocate and leave earlier tasks pointing at freed memory.
      to = value::Value::list(value::ValueList(kept));
      value::ValueList& out = *to.as_list();
      for (std::size_t i = 0; i < kept; ++i) place((*list)[i], out[i]);
    } else if (from.is_object() || from.is_vertex() || from.is_edge()) {
      const value::PropertyMap& m = *from.as_property_map();
      // Vertices and edges keep all their members, yet the members' values still go through
      // `place`. With a limit of 2, a vertex with id, tags [1, 2, 3] and age keeps three members
      // and its tags become [1, 2].
      const bool record = !from.is_object();
      const std::size_t kept = record ? m.size() : kept_count(m.size(), state);
      if (kept < m.size()) state.truncated = true;
      value::PropertyMap out(kept);
      // Keys go in first with empty values, in source order; the fill below relies on entry i of
      // the copy matching entry i of the source.
      for (std::size_t i = 0; i < kept; ++i) out.insert(m.entry_at(i).key(), value::Value());
      to = from.is_object() ? value::Value::object(std::move(out))
                            : from.is_vertex() ? value::Value::vertex(std::move(out)) : value::Value::edge(std::move(out));
      // Fetched again from `to` after the move, so the slots handed to `place` belong to the final
      // map and not to the moved-from local.
      value::PropertyMap& placed = *to.as_property_map();
      for (std::size_t i = 0; i < kept; ++i) place(m.entry_at(i).value(), placed.entry_at(i).value());
    } else if (const value::ValueMap* m = from.as_map()) {
      const std::size_t kept = kept_count(m->size(), state);
      if (kept < m->size()) state.truncated = true;
      value::ValueMap out(kept);
      // Keys are copied whole: the limit does not reach into a list or object used as a map key.
      for (std::size_t i = 0; i < kept; ++i) out.insert(m->entry_at(i).key(), value::Value());
      to = value::Value::map(std::move(out));
      value::ValueMap& placed = *to.as_map();
      for (std::size_t i = 0; i < kept; ++i) place(m->entry_at(i).value(), placed.entry_at(i).value());
    } else {
      // Reached by a top-level value that is no collection, as `place` has already copied such
      // children.
      to = value::clone_plain_value(from);
    }
  }
  return root;
}

std::string render_json_lines(const std::vector<value::Value>& values, ItemLimit& state) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += '\n';
    // Owns the cut copy for this turn so that `row` stays valid; without a limit, `row` points at
    // the caller's value and nothing is copied.
    value::Value limited;
    const value::Value* row = &values[i];
    if (state.limit) {
      limited = limit_value_items(values[i], state);
      row = &limited;
    }
    if (auto text = value::value_to_json_text_compact(*row)) {
      // One non-finite number stands in for the entire row: [1, -inf] prints as "-inf". The search
      // runs on the cut row, so a NaN beyond the limit has no effect. The lenient text serves rows
      // that fail for another reason.
      out += *text;
    } else if (std::optional<value::Number> n = first_non_finite(*row)) {
      out += value::number_script_text(*n);
    } else {
      out += value::value_to_json_text_lenient(*row);
    }
  }
  return out;
}

Result<RenderOutcome> render_results(const std::vector<value::Value>& values, VisualizeFormat format,
                                     const traversal::RenderOptions& options, std::uint64_t rows_shown,
                                     bool rows_cut) {
  // Shared by all rows, so a cut in any one of them marks the whole outcome.
  ItemLimit state{options.max_items, false};
  RenderOutcome outcome;
  if (format == VisualizeFormat::kJson) {
    if (state.limit) {
      std::vector<value::Value> limited;
      limited.reserve(values.size());
      for (const value::Value& v : values) limited.push_back(limit_value_items(v, state));
      KW_ASSIGN_OR_RETURN(outcome.text, pretty_json_array(limited));
    } else {
      KW_ASSIGN_OR_RETURN(outcome.text, pretty_json_array(values));
    }
  } else if (format == VisualizeFormat::kTree) {
    outcome.text = render_result_tree(values, state);
  } else {
    outcome.text = render_json_lines(values, state);
  }
  // An absent truncation record means that nothing was cut. The item limit is filled in only when
  // it took effect, so a cut of rows alone does not mention it, whereas rows_shown is passed on in
  // both cases.
  if (rows_cut || state.truncated) {
    RenderTruncation t;
    if (state.truncated) t.items_limit = state.limit;
    t.rows_shown = rows_shown;
    t.rows_cut = rows_cut;
    t.items_cut = state.truncated;
    outcome.truncation = t;
  }
  return outcome;
}

}  // namespace knotwarden::script
