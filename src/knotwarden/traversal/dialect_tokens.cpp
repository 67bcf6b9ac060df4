#include "knotwarden/traversal/dialect_tokens.hpp"

#include <array>

namespace knotwarden::traversal {

namespace {

// A value outside the table (possible only through a bad cast) reads as the
// empty text.
template <typename E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& table, E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? table[i] : std::string_view();
}

constexpr std::array<std::string_view, 8> kVisualize = {
    "V.Auto", "V.Table", "V.Markdown", "V.Json", "V.JsonSchema", "V.Mermaid", "V.PlantUML",
    "V.Tree"};
constexpr std::array<std::string_view, 5> kMergeLookup = {"id", "label", "scan", "out-edges",
                                                           "in-edges"};
constexpr std::array<std::string_view, 4> kElementShape = {"vertex", "edge", "path", "graph"};

}  // namespace

std::string visualize_format_text(VisualizeFormat f) { return std::string(pick(kVisualize, f)); }
std::string_view merge_lookup_text(MergeLookup l) { return pick(kMergeLookup, l); }
std::string_view element_shape_text(ElementShape s) { return pick(kElementShape, s); }

}  // namespace knotwarden::traversal
