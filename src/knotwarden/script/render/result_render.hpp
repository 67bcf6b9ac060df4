// The rendering of result rows as text: one pretty JSON array (format
// Json), a tree (format Tree, tree_render.hpp) or JSON lines (every other
// format: the table, Markdown, JSON Schema and diagram layouts exist for
// schemas only). max_items cuts every list, object and map inside a row, at
// every depth; the rows themselves arrive cut by the caller.
//
// Every walker over a value uses an explicit stack. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/dialect_tokens.hpp"
#include "knotwarden/traversal/run/terminal.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::script {

using traversal::RenderOutcome;
using traversal::RenderTruncation;
using traversal::VisualizeFormat;

// The running state of one rendering call: the cap on entries shown of
// each collection, and whether anything was cut.
struct ItemLimit {
  std::optional<std::uint64_t> limit;
  bool truncated = false;
};

Result<RenderOutcome> render_results(const std::vector<value::Value>& values, VisualizeFormat format,
                                     const traversal::RenderOptions& options, std::uint64_t rows_shown,
                                     bool rows_cut);

// One compact JSON text per value, joined by line feeds (none after the
// last); a value holding a NaN or an infinity shows that number's text.
std::string render_json_lines(const std::vector<value::Value>& values, ItemLimit& state);

// A copy with every collection cut to the limit (compressed strings as
// their text); vertex and edge records keep every member.
value::Value limit_value_items(const value::Value& v, ItemLimit& state);

}  // namespace knotwarden::script
