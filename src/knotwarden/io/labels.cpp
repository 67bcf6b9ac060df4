/*
 * Splits a "::"-joined text into labels and joins labels back, with one loop behind both
 * splitters.
 */
#include "knotwarden/io/labels.hpp"

namespace knotwarden::io {

namespace {

graph::LabelList split_labels(std::string_view text, bool keep_empty) {
  graph::LabelList labels;
  for (;;) {
    const std::size_t at = text.find(kLabelDelimiter);
    // Once no delimiter is left, at is npos and this takes the whole rest, so empty text gives one
    // empty label when empties are kept and none otherwise.
    const std::string_view piece = text.substr(0, at);
    if (keep_empty || !piece.empty()) labels.emplace_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + kLabelDelimiter.size());
  }
  return labels;
}

}  // namespace

graph::LabelList split_labels_keeping_empty(std::string_view text) {
  return split_labels(text, true);
}
graph::LabelList split_labels_dropping_empty(std::string_view text) {
  return split_labels(text, false);
}

void append_joined_labels(const graph::LabelList& labels, std::string& out) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out.append(kLabelDelimiter);
    out.append(labels[i].view());
  }
}

}  // namespace knotwarden::io
