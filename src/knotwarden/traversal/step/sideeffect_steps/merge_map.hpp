// The maps of merge_v() and merge_e() and of their option(Merge.x, ..)
// arguments: what a map may hold, its resolved form (MergeMap), the argument
// a merge step keeps (resolved once when the traversal is built, or a child
// traversal resolved per traverser), the check that option(onCreate) only
// adds keys, the map an element is created from, and their script forms.
//
// Nothing here fails while a traversal is built: a map that does not resolve
// leaves a MergeMapError with the argument, which the step reports before
// the run and raises whenever it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/property_steps.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {
class TraversalContext;
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::step {

enum class MergeKind : std::uint8_t { kVertex = 0, kEdge = 1 };
// Where a map stands; each role has the text messages quote as its argument.
enum class MergeMapRole : std::uint8_t { kMain = 0, kOnCreate = 1, kOnMatch = 2, kEndpoint = 3 };

std::string_view merge_step_name(MergeKind kind);
std::string_view merge_token_name(Merge token);

// One end of an edge named in a map: absent, the placeholder Merge.outV /
// Merge.inV (an option supplies the vertex), or a vertex id.
struct MergeEndpoint {
  enum class State : std::uint8_t { kAbsent, kPlaceholder, kId };
  State state = State::kAbsent;
  value::ShortString id;

  bool absent() const { return state == State::kAbsent; }
};

struct MergeMap {
  std::vector<PropertyEntry> properties;  // written order, token keys removed
  std::optional<std::string> display_text;  // the argument as written, when it failed
  std::optional<value::ShortString> id;
  std::optional<value::ShortString> label;
  MergeEndpoint out;
  MergeEndpoint in;
};

// A map that did not resolve; copyable, turned into its error when raised.
struct MergeMapError {
  enum class Form : std::uint8_t { kInvalid, kCardinality, kOverride };
  Form form = Form::kInvalid;
  MergeKind kind = MergeKind::kVertex;
  std::string reason;    // kInvalid
  std::string argument;  // kInvalid: the role's or the option's text
  Cardinality cardinality = Cardinality::kSingle;  // kCardinality
  std::string key;                                 // kOverride
  std::string merge_value;
  std::string on_create_value;

  Error to_error() const;
};

template <typename T>
using MergeResult = std::expected<T, MergeMapError>;

// What the script gave as a merge argument: written entries, another
// constant, or a child traversal.
struct MergeMapSource {
  enum class Form : std::uint8_t { kEntries, kValue, kTraversal };
  Form form = Form::kEntries;
  std::vector<PropertyEntry> entries;
  value::Value value;
  std::unique_ptr<ChildTraversal> traversal;
};

// A merge step's main argument or an option's: constant (a resolved map and
// the error resolving it left, the map then empty with its written text) or
// dynamic (a child traversal run per traverser).
struct MergeArgument {
  MergeMap map;
  std::optional<MergeMapError> error;
  std::unique_ptr<ChildTraversal> traversal;  // set: dynamic
  std::optional<Cardinality> cardinality;     // an option's third argument

  MergeArgument() = default;
  MergeArgument(const MergeArgument& other);
  MergeArgument& operator=(const MergeArgument& other);
  MergeArgument(MergeArgument&&) noexcept = default;
  MergeArgument& operator=(MergeArgument&&) noexcept = default;

  bool dynamic() const { return traversal != nullptr; }
};

MergeResult<MergeMap> resolve_merge_map(const std::vector<PropertyEntry>& entries, MergeKind kind,
                                        MergeMapRole role);
// Null is the empty map, an object its entries; anything else is refused.
MergeResult<MergeMap> merge_argument_map(const value::Value& v, MergeKind kind, MergeMapRole role);
// A string itself, an int64 its decimal text; nothing else names a vertex.
std::optional<value::ShortString> merge_id_from_value(const value::Value& v);
std::string merge_value_type_name(const value::Value& v);
// option(onCreate) may only add keys to the main map: the first conflict.
std::optional<MergeMapError> check_merge_override(MergeKind kind, const MergeMap& main,
                                                  const MergeMap& on_create);
MergeMap merge_creation_map(const MergeMap& main, const MergeMap& on_create);
MergeArgument build_merge_argument(MergeMapSource source, MergeKind kind, MergeMapRole role,
                                   std::optional<Cardinality> cardinality);

void write_merge_map(std::string& out, const MergeMap& map);
void write_merge_argument(std::string& out, const MergeArgument& arg);

// A dynamic argument for one traverser: the child's first result as a map,
// none when it yields nothing; entries without a cardinality take the
// argument's.
Result<std::optional<MergeMap>> evaluate_merge_traversal(TraversalContext& ctx,
                                                         const MergeArgument& arg,
                                                         const Traverser& t, MergeKind kind,
                                                         MergeMapRole role);
// The option's map for one traverser: none when absent or when a dynamic
// option yields nothing; a constant option's map is copied.
Result<std::optional<MergeMap>> resolve_merge_option(TraversalContext& ctx,
                                                     const std::optional<MergeArgument>& option,
                                                     const Traverser& t, MergeKind kind,
                                                     MergeMapRole role);
// Whether `element`'s properties hold every entry of `map` with an equal value.
bool merge_properties_fit(const value::PropertyMap* element, const MergeMap& map);

}  // namespace knotwarden::traversal::step
