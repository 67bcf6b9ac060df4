// The report of one GraphSON import: how many vertices and edges it added,
// and by kind what it left out (skips) or kept in an adapted form (notes),
// each kind with its count and the first five samples. The text is what the
// Python warning, the script method's answer and the loader's diagnostic
// event show.
//
// Plain data owned by one import; nothing here is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace knotwarden::io {

// Kinds 0 to 7 are skips, 8 to 13 notes; the numbers are fixed.
enum class GraphSONReportKind : std::uint8_t {
  kDateTimeValues = 0,  // payload: the type name
  kUnsupportedType = 1,  // payload: the type name
  kMalformedValues = 2,
  kMalformedEntries = 3,
  kDuplicateVertexId = 4,
  kEdgeToMissingVertex = 5,
  kDuplicateEdgeId = 6,
  kMetaPropertiesSkipped = 7,
  kMultiValuedAsArrays = 8,
  kMetaPropertiesImported = 9,
  kLabelsSplit = 10,
  kVertexIdsGiven = 11,
  kInECopyDisagrees = 12,
  kUnknownKey = 13,  // payload: the key
};

inline constexpr std::size_t kReportSamples = 5;

struct GraphSONReportEntry {
  GraphSONReportKind kind = GraphSONReportKind::kMalformedValues;
  std::string payload;
  std::uint64_t count = 0;
  std::vector<std::string> samples;  // at most kReportSamples

  bool is_skip() const { return static_cast<std::uint8_t>(kind) <= 7; }
  // "skipped date/time values (g:Date, no date type yet)" and the like.
  std::string text() const;
};

struct GraphSONImportReport {
  std::vector<GraphSONReportEntry> entries;  // in first-recorded order
  std::uint64_t vertices = 0;
  std::uint64_t edges = 0;

  // Records one occurrence; `sample` is called only while the entry still
  // keeps samples, so that a frequent kind costs no formatting.
  void add(GraphSONReportKind kind, std::string_view payload,
           const std::function<std::string()>& sample);
  bool has_skips() const;
  // "imported <v> vertices and <e> edges", then per entry a line
  // "- <text>: <count>" with " (e.g. <samples joined by '; '>)".
  std::string render() const;

 private:
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace knotwarden::io
