// Schema inference: the schema a graph's data satisfies, from one pass over
// its elements. Each vertex label and edge label gets the properties seen on
// it, the types seen for each (nested objects and lists included), the keys
// every element of the label had (required), and for edges the endpoint
// label pairs seen. The result has mode none and no meta: storing it checks
// nothing until a mode is chosen.
//
// A SchemaInference is fed on one thread; labels and keys keep the order in
// which they were first seen.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "knotwarden/base/boxed.hpp"
#include "knotwarden/graph/element_records.hpp"
#include "knotwarden/graph/graph_schema.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}

namespace knotwarden::graph::schema {

class SchemaInference {
 public:
  void observe_vertex(std::span<const ShortString> labels, const PropertyMap& properties);
  // An edge without a label (an empty span) is ignored.
  void observe_edge(std::span<const ShortString> label, std::span<const ShortString> out_labels,
                    std::span<const ShortString> in_labels, const PropertyMap* properties);
  GraphSchema finish() &&;

  struct PropertyTally;
  // What kinds of value were seen at one position.
  struct TypeTally {
    bool saw_array = false;
    base::Boxed<TypeTally> items;
    base::Boxed<NamedMap<PropertyTally>> members;
    std::uint64_t objects = 0;
    bool saw_null = false;
    bool saw_boolean = false;
    bool saw_int64 = false;
    bool saw_float64 = false;
    bool saw_string = false;
    bool saw_uuid = false;
  };
  struct PropertyTally {
    std::uint64_t count = 0;
    TypeTally types;
  };
  struct LabelTally {
    NamedMap<PropertyTally> properties;
    std::uint64_t elements = 0;
    std::vector<std::pair<std::string, std::string>> connections;
  };

 private:
  NamedMap<LabelTally> vertex_labels_;
  NamedMap<LabelTally> edge_labels_;
};

// Every live vertex, then every live edge, in slot order.
GraphSchema infer_graph_schema(const TraversalGraph& graph);

}  // namespace knotwarden::graph::schema
