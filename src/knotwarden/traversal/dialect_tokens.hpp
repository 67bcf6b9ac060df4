// Tokens of the traversal dialect that only traversals read: the formats of
// the visualize token `V`, the ways merge_v()/merge_e() find existing
// elements, and the element shapes of type tokens. Error records never carry
// them, so they live here rather than with the shared tokens of base.
//
// Each enum is one byte and its declaration order is its numbering (it
// indexes the name tables), so values are only ever appended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace knotwarden::traversal {

enum class VisualizeFormat : std::uint8_t {
  kAuto,
  kTable,
  kMarkdown,
  kJson,
  kJsonSchema,
  kMermaid,
  kPlantUml,
  kTree,
};

enum class MergeLookup : std::uint8_t { kId, kLabel, kScan, kOutEdges, kInEdges };

enum class ElementShape : std::uint8_t { kVertex, kEdge, kPath, kGraph };

std::string visualize_format_text(VisualizeFormat f);  // "V.Auto", ..., "V.PlantUML"
std::string_view merge_lookup_text(MergeLookup l);     // "id", ..., "in-edges"
std::string_view element_shape_text(ElementShape s);   // "vertex", "edge", "path", "graph"

}  // namespace knotwarden::traversal
