// Schema merge patches and validation, as set_schema / patch_schema and the
// validation of a graph's data meet them: the input is a schema document and
// a patch (JSON texts split at the first NUL). Patching accepts or refuses
// every patch without crashing, a schema it answers writes back to one that
// reads equal, and validating the modern sample graph against every schema
// read here ends with a report whatever the schema asks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/schema/schema_patch.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_validation.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/value/forms/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace knotwarden;
  using namespace knotwarden::graph;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!base::is_valid_utf8(input)) return 0;
  const std::size_t split = std::min(input.find('\0'), input.size());
  const std::string_view stored_text = input.substr(0, split);
  const std::string_view patch_text = split < input.size() ? input.substr(split + 1) : std::string_view();
  static const TraversalGraph modern = build_modern_graph();

  auto stored = schema::parse_schema_text(stored_text);
  if (stored) (void)schema::validate_graph_data(modern, *stored);
  auto patch_node = value::parse_json_text(patch_text, 64);
  if (!patch_node) return 0;
  const value::Value patch = value::json_node_to_value(std::move(*patch_node));
  auto patched = schema::apply_schema_merge_patch(patch, stored ? &*stored : nullptr);
  if (!patched) return 0;
  auto again = schema::parse_schema_text(schema::schema_document_json(*patched));
  if (!again || !graph_schema_eq(*patched, *again)) std::abort();
  (void)schema::validate_graph_data(modern, *patched);
  return 0;
}
