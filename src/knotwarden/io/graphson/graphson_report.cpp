#include "knotwarden/io/graphson/graphson_report.hpp"

namespace knotwarden::io {

std::string GraphSONReportEntry::text() const {
  switch (kind) {
    case GraphSONReportKind::kDateTimeValues:
      return "skipped date/time values (" + payload + ", no date type yet)";
    case GraphSONReportKind::kUnsupportedType:
      return "skipped values of the unsupported type " + payload;
    case GraphSONReportKind::kMalformedValues:
      return "skipped malformed values";
    case GraphSONReportKind::kMalformedEntries:
      return "skipped malformed property or edge entries";
    case GraphSONReportKind::kDuplicateVertexId:
      return "skipped vertices with an id already used in the file";
    case GraphSONReportKind::kEdgeToMissingVertex:
      return "skipped edges to a vertex that does not exist";
    case GraphSONReportKind::kDuplicateEdgeId:
      return "skipped edges with an id already used in the file";
    case GraphSONReportKind::kMetaPropertiesSkipped:
      return "skipped '_meta' properties of vertices with meta-properties ('_meta' holds those)";
    case GraphSONReportKind::kMultiValuedAsArrays:
      return "multi-valued vertex properties imported as arrays";
    case GraphSONReportKind::kMetaPropertiesImported:
      return "meta-properties imported into '_meta'";
    case GraphSONReportKind::kLabelsSplit:
      return "'::' labels split into label sets";
    case GraphSONReportKind::kVertexIdsGiven:
      return "vertices without an id were given one";
    case GraphSONReportKind::kInECopyDisagrees:
      return "edges whose inE copy disagrees with the outE copy (outE kept)";
    case GraphSONReportKind::kUnknownKey:
      return "ignored the unknown key '" + payload + "'";
  }
  return {};
}

void GraphSONImportReport::add(GraphSONReportKind kind, std::string_view payload,
                               const std::function<std::string()>& sample) {
  std::string key(1, static_cast<char>(kind));
  key.append(payload);
  auto [it, fresh] = index_.try_emplace(std::move(key), entries.size());
  if (fresh) entries.push_back(GraphSONReportEntry{kind, std::string(payload), 0, {}});
  GraphSONReportEntry& e = entries[it->second];
  ++e.count;
  if (e.samples.size() < kReportSamples) e.samples.push_back(sample());
}

bool GraphSONImportReport::has_skips() const {
  for (const auto& e : entries) {
    if (e.is_skip() && e.count > 0) return true;
  }
  return false;
}

std::string GraphSONImportReport::render() const {
  std::string out = "imported " + std::to_string(vertices) + " vertices and " +
                    std::to_string(edges) + " edges";
  for (const auto& e : entries) {
    out += "\n- " + e.text() + ": " + std::to_string(e.count);
    if (e.samples.empty()) continue;
    out += " (e.g. ";
    for (std::size_t i = 0; i < e.samples.size(); ++i) {
      if (i > 0) out += "; ";
      out += e.samples[i];
    }
    out += ')';
  }
  return out;
}

}  // namespace knotwarden::io
