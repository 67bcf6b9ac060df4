// Arguments and outcomes that step tests build over and over: label lists,
// parsed JSON paths and a filter's verdict as a text. Not used by the library.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::traversal::step::testing {

inline std::optional<std::vector<value::ShortString>> labels(std::initializer_list<const char*> ls) {
  std::vector<value::ShortString> out;
  for (const char* l : ls) out.emplace_back(l);
  return out;
}

inline value::JsonPathRef jpath(std::string_view text) {
  return std::make_shared<const value::JsonPath>(*value::parse_json_path(text));
}

// "keep", "drop" or the error's message.
inline std::string outcome(const FilterStep& step, TraversalContext& ctx, const Traverser& t) {
  Result<bool> r = step.test(ctx, t);
  if (!r.has_value()) return r.error()->message();
  return *r ? "keep" : "drop";
}

}  // namespace knotwarden::traversal::step::testing
