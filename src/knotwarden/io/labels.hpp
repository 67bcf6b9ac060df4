// A vertex's several labels as one text: both exchange formats join them
// with "::", which the graph refuses inside a label.
#pragma once

#include <string>
#include <string_view>

#include "knotwarden/graph/element_records.hpp"

namespace knotwarden::io {

inline constexpr std::string_view kLabelDelimiter = "::";

// Cut at every "::" from the left, without overlap. GraphML keeps empty
// pieces ("person::" gives person and ""); GraphSON drops them.
graph::LabelList split_labels_keeping_empty(std::string_view text);
graph::LabelList split_labels_dropping_empty(std::string_view text);

// The labels joined with "::" (appended to `out`).
void append_joined_labels(const graph::LabelList& labels, std::string& out);

}  // namespace knotwarden::io
