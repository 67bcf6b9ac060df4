// The display limits of a rendering (traversal::RenderOptions) as scripts
// set them: the source's defaults (g.with("render.max_rows", n) and
// "render.max_items") and the optional argument of a rendering call, either
// a list of column names or an options map (#{max_rows: 20, no_limit:
// true, ...}). The argument overrides the source for that call only.
//
// Every refusal is an InvalidOption error naming the key that failed;
// nothing has run when one is given. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <string_view>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/run/terminal.hpp"
#include <utility>
#include <vector>

#include "knotwarden/value/value.hpp"

namespace knotwarden::script {

using traversal::RenderOptions;

// The option map of a traversal value (g.with() options), keys unique.
using SourceOptionList = std::vector<std::pair<value::ShortString, value::Value>>;

// `defaults` with max_rows and max_items replaced by the source's
// "render.max_rows" and "render.max_items" where present.
Result<RenderOptions> render_options_from_source(const SourceOptionList& source_options,
                                                 const RenderOptions& defaults);
// A source option value as a display limit: a positive 64-bit integer.
Result<std::uint64_t> positive_render_limit(std::string_view key, const value::Value& v);
// Applies the argument of a rendering call to `base` (the source's record).
Result<RenderOptions> parse_render_argument(const engine::Dynamic& argument, const RenderOptions& base);
// A limit of a call's options map: a positive integer.
Result<std::uint64_t> positive_count_argument(std::string_view key, const engine::Dynamic& v);

}  // namespace knotwarden::script
