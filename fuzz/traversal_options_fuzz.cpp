// Traversal option values, as scripts set them with g.with(key, value) and
// graphs as their defaults: every key the reader knows, with any value,
// either in the query's map or in the graph's policy (possibly locked).
// Reading must answer options or a refusal, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "fuzz_value.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/traversal_options.hpp"

namespace {

constexpr std::string_view kKeys[] = {
    "evaluationTimeout", "repeat.order", "repeat.max_loops", "optimizer.disabled",
    "optimizer.enabled", "path.analysis", "bulk.merge", "bulk.one", "bulk.max_expansion",
    "traversal.max_traversers", "random.seed", "render.spelling", "traversal.max_value_depth",
    "traversal.max_materialized_bytes", "traversal.max_string_bytes", "memory.limit",
    "memory.headroom", "glob_path.max_depth"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace knotwarden;
  fuzz::FuzzInput in(data, size);
  value::PropertyMap options;
  graph::ExecutionPolicy policy;
  while (!in.empty()) {
    const std::uint8_t choice = in.byte();
    const std::string key = (choice & 0x80) != 0 ? fuzz::ascii(in.text())
                                                 : std::string(kKeys[choice % std::size(kKeys)]);
    switch (in.pick(3)) {
      case 0: options.insert(value::ShortString(key), fuzz::fuzz_value(in)); break;
      case 1: policy.defaults.insert(value::ShortString(key), fuzz::fuzz_value(in)); break;
      default: policy.locked.emplace_back(key); break;
    }
  }
  const Result<traversal::TraversalOptions> read =
      traversal::traversal_options_from_map(options, policy);
  if (!read.has_value()) (void)read.error()->message();
  (void)traversal::spelling_of_options(options);
  return 0;
}
