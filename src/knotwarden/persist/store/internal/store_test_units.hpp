// Units the store tests commit, as a traversal makes them: shared by the
// store's test files (they run in one binary and may share a unity batch).
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"
#include "knotwarden/persist/store/store.hpp"

namespace knotwarden::persist::store_testing {

// The WAL's grow-ahead step of the tests whose segments are cut at a few
// hundred bytes: one step outgrows such a segment, as the default 1 MiB
// does, so a run makes the same writes, syncs and torn tails, with far
// fewer zeros to copy at each simulated crash. The tests with the default
// options keep the default step.
inline constexpr std::uint64_t kSmallSegmentGrowBytes = 4096;

// The options of the fault and power-loss sweeps: segments cut at a few
// hundred bytes, and no checkpoint the sweep did not ask for.
inline StoreOptions swept_store_options() {
  StoreOptions o;
  o.wal_grow_bytes = kSmallSegmentGrowBytes;
  o.wal_segment_limit = 300;
  o.checkpoint_threshold = 0;
  o.checkpoint_at_close = false;
  return o;
}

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

// What a store holds, comparably: its commit, its vertices' ids, its marks.
struct StoreContent {
  std::uint64_t commit = 0;
  std::set<std::string> vertices;
  std::vector<std::pair<std::string, std::uint64_t>> marks;
  // A store that starts at a later snapshot (a restored backup) does not
  // list the marks before it: only the marks both can reach are compared.
  std::uint64_t oldest_snapshot = 0;
  friend bool operator==(const StoreContent& a, const StoreContent& b) {
    const std::uint64_t from = std::max(a.oldest_snapshot, b.oldest_snapshot);
    const auto reachable = [from](const StoreContent& s) {
      std::vector<std::pair<std::string, std::uint64_t>> out;
      for (const auto& m : s.marks) {
        if (m.second >= from) out.push_back(m);
      }
      return out;
    };
    return a.commit == b.commit && a.vertices == b.vertices && reachable(a) == reachable(b);
  }
  friend std::ostream& operator<<(std::ostream& o, const StoreContent& s) {
    o << "commit " << s.commit << ", " << s.vertices.size() << " vertices, marks";
    for (const auto& [name, at] : s.marks) o << " " << name << "@" << at;
    return o;
  }
};

// Every file of `from` copied into `to`, all of it durable; false (with
// the name in `failed`) when a step fails.
inline bool copy_tree(StoreDir& from, StoreDir& to, std::string* failed = nullptr) {
  const auto fail = [&](const std::string& name) {
    if (failed != nullptr) *failed = name;
    return false;
  };
  if (!to.create_dir_all("")) return fail("");
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    const auto entries = from.list(dir);
    if (!entries) return fail(dir);
    for (const DirListEntry& e : *entries) {
      const std::string name = dir.empty() ? e.name : dir + "/" + e.name;
      if (e.is_dir) {
        if (!to.create_dir_all(name)) return fail(name);
        pending.push_back(name);
        continue;
      }
      auto w = to.create(name, true);
      const auto bytes = from.read(name, kNoLimit);
      if (!w || !bytes || !(*w)->write_all(*bytes) || !(*w)->sync()) return fail(name);
    }
    if (!to.sync_dir(dir)) return fail(dir);
  }
  return true;
}

inline StoreContent content_of(Store& s) {
  StoreContent out;
  {
    graph::ReadGuard g(*s.graph());
    out.commit = g->last_commit_seq();
    for (graph::ElementRef r : g->vertices()) out.vertices.insert(std::string(g->vertex(r)->id.view()));
  }
  const auto marks = s.marks();
  if (!marks) {
    out.marks.emplace_back("(marks unreadable: " + marks.error().message() + ")", 0);
    return out;
  }
  for (const Mark& m : *marks) out.marks.emplace_back(m.name, m.commit_seq);
  return out;
}

}  // namespace knotwarden::persist::store_testing
