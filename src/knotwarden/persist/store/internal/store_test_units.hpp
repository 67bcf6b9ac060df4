// Units the store tests commit, as a traversal makes them: shared by the
// store's test files (they run in one binary and may share a unity batch).
#pragma once

#include <cstdint>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/persist/store/store.hpp"

namespace knotwarden::persist::store_testing {

// One committed unit adding one vertex; false when the unit was refused
// (`why`, when given, gets a refused commit's message).
inline bool add_vertex(Store& s, const std::string& id, std::string* why = nullptr) {
  graph::WriteGuard g(*s.graph());
  const std::uint64_t start = g->begin_unit();
  if (!g->add_vertex(value::ShortString(id), {}, {})) {
    g->rollback_unit(start, graph::RollbackReason::failed("refused"));
    return false;
  }
  auto r = g->commit_unit(start);
  if (!r && why != nullptr) *why = r.error()->message();
  return r.has_value();
}

inline std::uint64_t vertex_count(Store& s) {
  graph::ReadGuard g(*s.graph());
  return g->live_vertex_count();
}

}  // namespace knotwarden::persist::store_testing
