/*
 * Turns each dialect enum into its token text, using the enum's number as an index into a constant
 * table, so each table keeps its enum's declaration order: MergeLookup::kScan is 2 and finds
 * "scan". A number past the table gives empty text.
 */
#include "knotwarden/traversal/dialect_tokens.hpp"

#include <array>

#include "knotwarden/base/enum_text.hpp"

namespace knotwarden::traversal {

namespace {

constexpr std::array<std::string_view, 8> kVisualize = {
    "V.Auto", "V.Table", "V.Markdown", "V.Json", "V.JsonSchema", "V.Mermaid", "V.PlantUML",
    "V.Tree"};
constexpr std::array<std::string_view, 5> kMergeLookup = {"id", "label", "scan", "out-edges",
                                                           "in-edges"};
constexpr std::array<std::string_view, 4> kElementShape = {"vertex", "edge", "path", "graph"};

}  // namespace

std::string visualize_format_text(VisualizeFormat f) { return std::string(base::enum_text(kVisualize, f)); }
std::string_view merge_lookup_text(MergeLookup l) { return base::enum_text(kMergeLookup, l); }
std::string_view element_shape_text(ElementShape s) { return base::enum_text(kElementShape, s); }

}  // namespace knotwarden::traversal
